// One entry of the simulated tree and the facts about kinds it relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
inline constexpr uint32_t flag_dying = 0x00010000u;
inline constexpr uint32_t flag_caprd = 0x00008000u;
inline constexpr uint32_t flag_capwr = 0x00004000u;
inline constexpr uint32_t flag_stats = 0x00002000u;
inline constexpr uint32_t flag_nofetch = 0x00001000u;
inline constexpr uint32_t flag_needgiant = 0x00000800u;
// A SECURE entry refuses writes once the securelevel exceeds the level in these bits.
inline constexpr uint32_t secure_level_mask = 0x00f00000u;
inline constexpr unsigned secure_level_shift = 20;

// Bytes of one element of an integer kind on amd64; 0 for node, string and opaque.
size_t kind_width(int kind);
bool kind_is_integer(int kind);
bool kind_is_signed(int kind);
// The format text an entry of this kind gets when none is given.
const char *default_format(int kind);
// Kind names as the tree file spells them ("node", "int", ...); 0 if unknown.
int kind_from_name(std::string_view name);
const char *kind_name(int kind);

// Built-in code that produces an entry's value at read time. `fails` stands for an
// entry whose value could not be read when its tree was captured.
enum class Handler { none, proc_all, proc_arg, counter, securelevel, overreport, ticks, fails };

std::optional<Handler> handler_from_name(std::string_view name);
const char *handler_name(Handler handler);
// Whether a handler may sit on an entry of this kind.
bool handler_fits_kind(Handler handler, int kind);

// Hashing that lets a child be found by a string_view without building a string.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

struct Entry {
    int32_t number = 0;
    std::string name;
    Entry *parent = nullptr;
    uint32_t kind_word = 0;  // kind in the low bits, flags above
    std::string format;
    std::optional<std::string> description;
    std::optional<std::string> label;
    Bytes value;
    size_t capacity = 0;  // strings: the largest stored size, terminator included
    Handler handler = Handler::none;
    int handler_error = 0;    // the error of a `fails` handler
    size_t overreport = 0;    // persistent extra bytes in size queries
    size_t grow_pending = 0;  // one-shot growth after the next size query

    std::map<int32_t, std::unique_ptr<Entry>> children;
    std::unordered_map<std::string, Entry *, NameHash, std::equal_to<>> children_by_name;

    int kind() const { return static_cast<int>(kind_word & kind_mask); }
    bool has_flag(uint32_t flag) const { return (kind_word & flag) != 0; }
    bool is_node() const { return kind() == kind_node; }
    bool is_plain_node() const { return is_node() && handler == Handler::none; }
};

}  // namespace kelvo::sim
