// Reads the tree file format described in python/kelvo/TREE_FORMAT.md.
#pragma once

#include "treefile/tree.hpp"

namespace kelvo::treefile {

// What reading one tree file may cost. A tree file may come from another host, so a
// file that would go beyond a bound is refused at the line that would, before the
// work is done. TREE_FORMAT.md ("Bounds") states the defaults.
struct Limits {
    size_t nesting = 16;                    // @for blocks inside one another
    uint64_t range_numbers = 100001;        // numbers one A..B range counts
    uint64_t lines = 1'000'000;             // lines once the repeats are written out
    uint64_t repetitions = 1'000'000;       // repetitions of all blocks together
    size_t text_bytes = size_t{256} << 20;  // the text of those lines, {VAR} replaced
    size_t held_bytes = size_t{256} << 20;  // values, names and texts the entries hold
};

// The caller's check that a reading should stop (a signal arrived): nonzero to stop.
// Python's PyErr_CheckSignals has this shape.
using InterruptCheck = int (*)();

struct ParseOptions {
    Limits limits;
    // Asked every so often while the text is read, never more than a few thousand
    // lines or a MiB of text apart; null for none.
    InterruptCheck interrupted = nullptr;
};

// Why no tree came out of a reading.
struct ReadFailure {
    std::string message;       // what is wrong ("line N: ..."); empty when interrupted
    bool interrupted = false;  // the caller's check stopped the reading
};

// The tree that text describes; nullopt and the failure otherwise. Allocation failures
// propagate as std::bad_alloc.
std::optional<Tree> parse_tree(std::string_view text, ReadFailure &failure,
                               const ParseOptions &options = {});

// Stores an integer into width bytes, little-endian two's complement, if it fits the
// signed or the unsigned range of that width.
bool pack_integer(bool negative, uint64_t magnitude, size_t width, Bytes &out);

}  // namespace kelvo::treefile
