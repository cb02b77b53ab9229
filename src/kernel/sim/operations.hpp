// What the kernel calls do, each run with the simulator's lock held.
#pragma once

#include "request.hpp"
#include "simulator.hpp"

namespace kelvo::sim {

// Where a numeric name leads for a read, write or meta query.
struct Lookup {
    Entry *entry = nullptr;
    int error = 0;                      // ENOENT, ENOTDIR or 0
    std::span<const int> handler_args;  // components left over for a handler node
};

// Follows name as the kernel does: a node ends the search when the name ends or when it
// has a handler (what is left are the handler's arguments); a leaf must be the last
// component (ENOTDIR otherwise) and is absent while dormant.
Lookup lookup(const Tree &tree, std::span<const int> name);

// The operation a meta query counts as; nullopt for numbers that are not meta queries.
std::optional<int> meta_query_op(int query);
int run_meta_query(Simulator &sim, int query, std::span<const int> name, Request &req);

// Reads and writes of entries. size_query says the call is a plain size query (the
// moment a pending growth happens).
int read_entry(Simulator &sim, const Lookup &found, Request &req, bool size_query);
int write_entry(Simulator &sim, const Lookup &found, Request &req);

// Built-in handlers: the value a read delivers and the size a size query reports.
int handler_read(Simulator &sim, Entry &entry, std::span<const int> args, bool fetching, Bytes &out,
                 size_t &reported);
int handler_write(Simulator &sim, Entry &entry, std::span<const int> args,
                  const unsigned char *data, size_t len);

}  // namespace kelvo::sim
