// The flags column of the tree file.
#include "treefile/words.hpp"

#include "treefile/entry.hpp"

#include <charconv>
#include <cstdio>

namespace kelvo::sim {
namespace {

struct FlagName {
    const char *name;
    uint32_t bits;
};

// The canonical order; RW comes first so that it is preferred over RD and WR.
constexpr FlagName flag_names[] = {
    {"RW", flag_rd | flag_wr}, {"RD", flag_rd},           {"WR", flag_wr},
    {"DORMANT", flag_dormant}, {"ANYBODY", flag_anybody}, {"SECURE", flag_secure},
    {"PRISON", flag_prison},   {"DYN", flag_dyn},         {"SKIP", flag_skip},
    {"TUN", flag_tun},         {"MPSAFE", flag_mpsafe},   {"VNET", flag_vnet},
    {"DYING", flag_dying},     {"CAPRD", flag_caprd},     {"CAPWR", flag_capwr},
    {"STATS", flag_stats},     {"NOFETCH", flag_nofetch}, {"NEEDGIANT", flag_needgiant},
};

// Accepted when reading, never written.
constexpr FlagName flag_aliases[] = {{"CAPRW", flag_caprd | flag_capwr}};

bool parse_hex_flags(std::string_view word, uint32_t &bits) {
    if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
        return false;
    }
    auto [end, ec] = std::from_chars(word.data() + 2, word.data() + word.size(), bits, 16);
    return ec == std::errc() && end == word.data() + word.size();
}

bool parse_flag_word(std::string_view word, uint32_t &bits) {
    for (const auto &flag : flag_names) {
        if (word == flag.name) {
            return bits = flag.bits, true;
        }
    }
    for (const auto &flag : flag_aliases) {
        if (word == flag.name) {
            return bits = flag.bits, true;
        }
    }
    return parse_hex_flags(word, bits);
}

}  // namespace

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
        if (bits & kind_mask) {
            problem = "flag bits in the kind's place: '" + std::string(word) + "'";
            return false;
        }
        flags |= bits;
        if (bar == std::string_view::npos) {
            return true;
        }
        start = bar + 1;
    }
}

std::string format_flags(uint32_t flags) {
    std::string text;
    uint32_t left = flags;
    for (const auto &flag : flag_names) {
        if ((left & flag.bits) != flag.bits) {
            continue;
        }
        if (!text.empty()) {
            text += '|';
        }
        text += flag.name;
        left &= ~flag.bits;
    }
    if (left != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(left));
        if (!text.empty()) {
            text += '|';
        }
        text += hex;
    }
    return text.empty() ? "-" : text;
}

}  // namespace kelvo::sim
