// The flags part of a kind word as the tree file writes it: flag names joined by '|',
// with one hex literal for set bits that have no name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::sim {

// Reads "RD|TUN|0x00000100" or "-" into flags; false and a problem text if a word is
// neither a flag name nor a hex literal, or sets bits of the kind.
bool parse_flags(std::string_view text, uint32_t &flags, std::string &problem);

// The canonical spelling: names in a fixed order (RW for RD and WR together), then the
// unnamed bits as 0x and eight lower-case hex digits; "-" for none.
std::string format_flags(uint32_t flags);

}  // namespace kelvo::sim
