// Kind widths, default formats and the names the tree file uses.
#include "treefile/entry.hpp"

#include <array>

namespace kelvo::sim {
namespace {

// Answers what the parser asks about an entry's kind and handler: widths, signedness, default
// formats, and the mapping between names and values in both directions. Kinds index one table
// directly, so lookups by number go through a range check first and give 0, false or an empty
// string outside it. Handlers are found by a linear search of a second table, and a separate
// switch says which kinds each may serve.
struct KindFacts {
    const char *name;
    size_t width;
    bool is_signed;
    const char *format;
};

// Indexed by kind, 1 to 15.
constexpr std::array<KindFacts, 16> kinds{{
    {"", 0, false, ""},
    {"node", 0, false, "N"},
    {"int", 4, true, "I"},
    {"string", 0, false, "A"},
    {"s64", 8, true, "Q"},
    {"opaque", 0, false, "S"},
    {"uint", 4, false, "IU"},
    {"long", 8, true, "L"},
    {"ulong", 8, false, "LU"},
    {"u64", 8, false, "QU"},
    {"u8", 1, false, "CU"},
    {"u16", 2, false, "SU"},
    {"s8", 1, true, "C"},
    {"s16", 2, true, "S"},
    {"s32", 4, true, "I"},
    {"u32", 4, false, "IU"},
}};

// Keeps the index inside the table and off its filler slot 0.
bool valid_kind(int kind) { return kind >= 1 && kind <= 15; }

struct HandlerName {
    Handler handler;
    const char *name;
};

// Handler::none has no row, so no text in a tree file yields it and handler_name gives "" for it.
constexpr HandlerName handler_names[] = {
    {Handler::proc_all, "proc_all"},     {Handler::proc_arg, "proc_arg"},
    {Handler::counter, "counter"},       {Handler::securelevel, "securelevel"},
    {Handler::overreport, "overreport"}, {Handler::ticks, "ticks"},
    {Handler::fails, "fails"},
};

}  // namespace

size_t kind_width(int kind) { return valid_kind(kind) ? kinds[kind].width : 0; }

// Width 0 marks node, string and opaque as well as invalid kinds, so giving one of them a width
// would make it count as an integer.
bool kind_is_integer(int kind) { return kind_width(kind) != 0; }

bool kind_is_signed(int kind) { return valid_kind(kind) && kinds[kind].is_signed; }

const char *default_format(int kind) { return valid_kind(kind) ? kinds[kind].format : ""; }

// Starts at 1 so that an empty name does not match slot 0; 0 means unknown.
int kind_from_name(std::string_view name) {
    for (int kind = 1; kind <= 15; ++kind) {
        if (name == kinds[kind].name) {
            return kind;
        }
    }
    return 0;
}

const char *kind_name(int kind) { return valid_kind(kind) ? kinds[kind].name : ""; }

std::optional<Handler> handler_from_name(std::string_view name) {
    for (const auto &entry : handler_names) {
        if (name == entry.name) {
            return entry.handler;
        }
    }
    return std::nullopt;
}

const char *handler_name(Handler handler) {
    for (const auto &entry : handler_names) {
        if (handler == entry.handler) {
            return entry.name;
        }
    }
    return "";
}

bool handler_fits_kind(Handler handler, int kind) {
    switch (handler) {
        case Handler::none:
        case Handler::fails: return valid_kind(kind);
        case Handler::proc_all: return kind == kind_node || kind == kind_opaque;
        case Handler::proc_arg: return kind == kind_node;
        // u64, ulong or uint by table index; u32 (15) is refused although it is as wide as uint.
        case Handler::counter: return kind == 9 || kind == 8 || kind == 6;
        case Handler::securelevel: return kind == 2;
        case Handler::overreport: return kind == kind_string;
        // int or long.
        case Handler::ticks: return kind == 2 || kind == 7;
    }
    return false;
}

}  // namespace kelvo::sim
