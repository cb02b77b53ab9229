// The tree file's words for kinds, flags and handlers.
#include "treefile/words.hpp"

#include <charconv>
#include <cstdio>

namespace kelvo::treefile {
namespace {

// bits may hold more than one flag, as for RW; format_flags uses such a name only when all of its
// bits are set.
struct FlagName {
    const char *name;
    uint32_t bits;
};

// The canonical order; RW comes first so that it is preferred over RD and WR.
constexpr FlagName kFlagNames[] = {
    {"RW", kFlagReadable | kFlagWritable},
    {"RD", kFlagReadable},
    {"WR", kFlagWritable},
    {"DORMANT", kFlagDormant},
    {"ANYBODY", kFlagAnybody},
    {"SECURE", kFlagSecure},
    {"PRISON", kFlagPrison},
    {"DYN", kFlagDynamic},
    {"SKIP", kFlagSkip},
    {"TUN", kFlagTunable},
    {"MPSAFE", kFlagMpsafe},
    {"VNET", kFlagVnet},
    {"DYING", kFlagDying},
    {"CAPRD", kFlagCapRead},
    {"CAPWR", kFlagCapWrite},
    {"STATS", kFlagStatistics},
    {"NOFETCH", kFlagNoFetch},
    {"NEEDGIANT", kFlagNeedGiant},
};

// Accepted when reading, never written.
constexpr FlagName kFlagAliases[] = {{"CAPRW", kFlagCapRead | kFlagCapWrite}};

struct HandlerName {
    Handler handler;
    const char *name;
};

// Serves both directions of the lookup. Handler::none has no row, so handler_name gives "" for it
// and no word reads as it.
constexpr HandlerName kHandlerNames[] = {
    {Handler::proc_all, "proc_all"},     {Handler::proc_arg, "proc_arg"},
    {Handler::counter, "counter"},       {Handler::securelevel, "securelevel"},
    {Handler::overreport, "overreport"}, {Handler::ticks, "ticks"},
    {Handler::fails, "fails"},
};

// At least one digit must follow the prefix, which from_chars does not accept itself and so is
// skipped. The end check refuses "0x1g", and a value over 32 bits such as "0x100000000" fails
// through ec.
bool parse_hex_flags(std::string_view word, uint32_t &bits) {
    if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
        return false;
    }
    auto [end, ec] = std::from_chars(word.data() + 2, word.data() + word.size(), bits, 16);
    return ec == std::errc() && end == word.data() + word.size();
}

// Names are matched exactly, including case, before the word is tried as a hex literal. On false,
// bits may have been changed and must not be used.
bool parse_flag_word(std::string_view word, uint32_t &bits) {
    for (const auto &flag : kFlagNames) {
        if (word == flag.name) {
            return bits = flag.bits, true;
        }
    }
    for (const auto &flag : kFlagAliases) {
        if (word == flag.name) {
            return bits = flag.bits, true;
        }
    }
    return parse_hex_flags(word, bits);
}

}  // namespace

// The search starts at kKindNode, which leaves 0 free to mean no match.
uint32_t kind_from_name(std::string_view name) {
    for (uint32_t kind = kKindNode; kind < kKindCount; ++kind) {
        if (name == kKinds[kind].name) {
            return kind;
        }
    }
    return 0;
}

// "-" stands for no flags only as the whole text; "RD|-" is refused. An empty text or a trailing
// bar, as in "RD|", yields an empty word and fails as an unknown flag. On failure flags keeps the
// words read so far, so use it only after true.
bool parse_flags(std::string_view text, uint32_t &flags, std::string &problem) {
    flags = 0;
    if (text == "-") {
        return true;
    }
    size_t start = 0;
    while (true) {
        size_t bar = text.find('|', start);
        std::string_view word =
            text.substr(start, bar == std::string_view::npos ? bar : bar - start);
        uint32_t bits = 0;
        if (!parse_flag_word(word, bits)) {
            problem = "unknown flag '" + std::string(word) + "'";
            return false;
        }
        // Kind and flags share one word, so a hex literal reaching into the kind's bits would
        // alter the kind once combined with it.
        if (bits & kKindMask) {
            problem = "flag bits in the kind's place: '" + std::string(word) + "'";
            return false;
        }
        // Repeats and overlaps are harmless: "RD|WR" gives the same bits as "RW".
        flags |= bits;
        if (bar == std::string_view::npos) {
            return true;
        }
        start = bar + 1;
    }
}

// Each name written clears its bits from left, so no bit is spelled twice. Readable, writable and
// tunable together match RW first; RD and WR then no longer match, and the result is "RW|TUN".
// Both capability bits come out as "CAPRD|CAPWR", since aliases are not searched here.
std::string format_flags(uint32_t flags) {
    std::string text;
    uint32_t left = flags;
    for (const auto &flag : kFlagNames) {
        if ((left & flag.bits) != flag.bits) {
            continue;
        }
        if (!text.empty()) {
            text += '|';
        }
        text += flag.name;
        left &= ~flag.bits;
    }
    // Bits without a name are kept as one hex word, which parse_hex_flags can read back. It takes
    // ten characters and a NUL, within the buffer.
    if (left != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(left));
        if (!text.empty()) {
            text += '|';
        }
        text += hex;
    }
    // An empty column could not be read back; parse_flags takes "-" as no flags.
    return text.empty() ? "-" : text;
}

std::optional<Handler> handler_from_name(std::string_view name) {
    for (const auto &entry : kHandlerNames) {
        if (name == entry.name) {
            return entry.handler;
        }
    }
    return std::nullopt;
}

// The pointer refers to a string literal, so it stays valid and need not be freed.
const char *handler_name(Handler handler) {
    for (const auto &entry : kHandlerNames) {
        if (handler == entry.handler) {
            return entry.name;
        }
    }
    return "";
}

// A new handler needs a case here as well as a row in kHandlerNames; without the case it fits no
// kind.
bool handler_fits_kind(Handler handler, uint32_t kind) {
    switch (handler) {
        case Handler::none:
        case Handler::fails: return is_kind(kind);
        case Handler::proc_all: return kind == kKindNode || kind == kKindOpaque;
        case Handler::proc_arg: return kind == kKindNode;
        case Handler::counter: return kind == kKindU64 || kind == kKindUlong || kind == kKindUint;
        case Handler::securelevel: return kind == kKindInt;
        case Handler::overreport: return kind == kKindString;
        case Handler::ticks: return kind == kKindInt || kind == kKindLong;
    }
    // Reached only by a value that matches no case, since each case returns.
    return false;
}

}  // namespace kelvo::treefile
