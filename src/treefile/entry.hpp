// One entry of a tree: its place, its kind word, its texts and its value.
#pragma once

#include "kernel/kinds.hpp"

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

namespace kelvo::treefile {

using Bytes = std::vector<unsigned char>;

// Built-in code that produces an entry's value at read time. `fails` stands for an
// entry whose value could not be read when its tree was captured.
enum class Handler { none, proc_all, proc_arg, counter, securelevel, overreport, ticks, fails };

// Hashing that lets a child be found by a string_view without building a string.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

// The capacity of a string entry that was not given one: room for 255 characters, or
// for the value it holds.
inline size_t default_string_capacity(size_t value_size) {
    return value_size > 256 ? value_size : 256;
}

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
    int handler_error = 0;  // the error of a `fails` handler

    std::map<int32_t, std::unique_ptr<Entry>> children;
    std::unordered_map<std::string, Entry *, NameHash, std::equal_to<>> children_by_name;

    uint32_t kind() const { return kind_word & kKindMask; }
    bool has_flag(uint32_t flag) const { return (kind_word & flag) != 0; }
    bool is_node() const { return kind() == kKindNode; }
    bool is_plain_node() const { return is_node() && handler == Handler::none; }
};

}  // namespace kelvo::treefile
