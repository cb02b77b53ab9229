// One entry of the simulated tree and the facts about kinds it relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::sim {

using Bytes = std::vector<unsigned char>;

inline constexpr uint32_t kind_mask = 0xf;
inline constexpr int kind_node = 1;
inline constexpr int kind_string = 3;
inline constexpr int kind_opaque = 5;
inline constexpr int max_name_components = 24;

inline constexpr uint32_t flag_rd = 0x80000000u;
inline constexpr uint32_t flag_wr = 0x40000000u;
inline constexpr uint32_t flag_dormant = 0x20000000u;
inline constexpr uint32_t flag_anybody = 0x10000000u;
inline constexpr uint32_t flag_secure = 0x08000000u;
inline constexpr uint32_t flag_prison = 0x04000000u;
inline constexpr uint32_t flag_dyn = 0x02000000u;
inline constexpr uint32_t flag_skip = 0x01000000u;
inline constexpr uint32_t flag_tun = 0x00080000u;
inline constexpr uint32_t flag_mpsafe = 0x00040000u;
inline constexpr uint32_t flag_vnet = 0x00020000u;
inline constexpr uint32_t flag_nofetch = 0x00001000u;
inline constexpr uint32_t all_flags = flag_rd | flag_wr | flag_dormant | flag_anybody |
                                      flag_secure | flag_prison | flag_dyn | flag_skip |
                                      flag_tun | flag_mpsafe | flag_vnet | flag_nofetch;

// Bytes of one element of an integer kind on amd64; 0 for node, string and opaque.
size_t kind_width(int kind);
bool kind_is_integer(int kind);
// The format text an entry of this kind gets when none is given.
const char *default_format(int kind);
// Kind names as the tree file spells them ("node", "int", ...); 0 if unknown.
int kind_from_name(std::string_view name);

// Built-in code that produces an entry's value at read time.
enum class Handler { none, proc_all, proc_arg, counter, securelevel, overreport, ticks };

std::optional<Handler> handler_from_name(std::string_view name);
// Whether a handler may sit on an entry of this kind.
bool handler_fits_kind(Handler handler, int kind);

struct Entry {
    int32_t number = 0;
    std::string name;
    Entry *parent = nullptr;
    uint32_t kind_word = 0;  // kind in the low bits, flags above
    std::string format;
    std::optional<std::string> description;
    Bytes value;
    size_t capacity = 0;  // strings: the largest stored size, terminator included
    Handler handler = Handler::none;
    size_t overreport = 0;    // persistent extra bytes in size queries
    size_t grow_pending = 0;  // one-shot growth after the next size query

    std::map<int32_t, std::unique_ptr<Entry>> children;
    std::unordered_map<std::string, Entry *> children_by_name;

    int kind() const { return static_cast<int>(kind_word & kind_mask); }
    bool has_flag(uint32_t flag) const { return (kind_word & flag) != 0; }
    bool is_node() const { return kind() == kind_node; }
    bool is_plain_node() const { return is_node() && handler == Handler::none; }
};

}  // namespace kelvo::sim
