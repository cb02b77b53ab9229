// The words a tree file spells kinds, flags and handlers with: "int", "RW|TUN",
// "@counter". The numbers behind them are the kernel's (kernel/kinds.hpp).
#pragma once

#include "treefile/entry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::treefile {

// The kind a tree file names "node", "int", ...; 0 for a word that names none. The
// names themselves are kind_info(kind).name.
uint32_t kind_from_name(std::string_view name);

// Reads "RD|TUN|0x00000100" or "-" into flags; false and a problem text if a word is
// neither a flag name nor a hex literal, or sets bits of the kind.
bool parse_flags(std::string_view text, uint32_t &flags, std::string &problem);

// The canonical spelling: names in a fixed order (RW for RD and WR together), then the
// unnamed bits as 0x and eight lower-case hex digits; "-" for none.
std::string format_flags(uint32_t flags);

// Handlers by the name after the '@' ("counter"), and back.
std::optional<Handler> handler_from_name(std::string_view name);
const char *handler_name(Handler handler);
// Whether a handler may sit on an entry of this kind.
bool handler_fits_kind(Handler handler, uint32_t kind);

}  // namespace kelvo::treefile
