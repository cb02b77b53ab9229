// Kind widths, default formats and the names the tree file uses.
#include "entry.hpp"

#include <array>

namespace kelvo::sim {
namespace {

struct KindFacts {
    const char *name;
    // Bytes of one value; 0 marks a kind without a fixed size (node, string, opaque) and the
    // unused slot at index 0.
    size_t width;
    const char *format;
};

// Indexed by kind, 1 to 15.
constexpr std::array<KindFacts, 16> kinds{{
    {"", 0, ""},
    {"node", 0, "N"},
    {"int", 4, "I"},
    {"string", 0, "A"},
    {"s64", 8, "Q"},
    {"opaque", 0, "S"},
    {"uint", 4, "IU"},
    {"long", 8, "L"},
    {"ulong", 8, "LU"},
    {"u64", 8, "QU"},
    {"u8", 1, "CU"},
    {"u16", 2, "SU"},
    {"s8", 1, "C"},
    {"s16", 2, "S"},
    {"s32", 4, "I"},
    {"u32", 4, "IU"},
}};

// Guards every lookup by number in the 16-slot table, so kind 16 or -1 yields width 0 and an empty
// format instead of an out-of-range read.
bool valid_kind(int kind) { return kind >= 1 && kind <= 15; }

}  // namespace

size_t kind_width(int kind) { return valid_kind(kind) ? kinds[kind].width : 0; }

// Relies on the integer kinds being exactly those with a nonzero width, so an invalid kind is no
// integer either.
bool kind_is_integer(int kind) { return kind_width(kind) != 0; }

const char *default_format(int kind) { return valid_kind(kind) ? kinds[kind].format : ""; }

int kind_from_name(std::string_view name) {
    // Starts at 1 so that an empty name cannot match the empty name in slot 0; 0 therefore always
    // means unknown.
    for (int kind = 1; kind <= 15; ++kind)
        if (name == kinds[kind].name) return kind;
    return 0;
}

std::optional<Handler> handler_from_name(std::string_view name) {
    if (name == "proc_all") return Handler::proc_all;
    if (name == "proc_arg") return Handler::proc_arg;
    if (name == "counter") return Handler::counter;
    if (name == "securelevel") return Handler::securelevel;
    if (name == "overreport") return Handler::overreport;
    if (name == "ticks") return Handler::ticks;
    return std::nullopt;
}

bool handler_fits_kind(Handler handler, int kind) {
    switch (handler) {
    case Handler::none: return true;
    case Handler::proc_all:
    case Handler::proc_arg: return kind == kind_node;
    // In table order these are u64, ulong and uint; below, 2 is int and 7 is long.
    case Handler::counter: return kind == 9 || kind == 8 || kind == 6;
    case Handler::securelevel: return kind == 2;
    case Handler::overreport: return kind == kind_string;
    case Handler::ticks: return kind == 2 || kind == 7;
    }
    return false;
}

}  // namespace kelvo::sim
