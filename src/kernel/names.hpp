// Numeric names as the kernel takes them, and the meta queries, whose names start with
// 0. Shared by the binding, the tree-file engine and the simulator; no Python.
#pragma once

#include <cstring>
#include <span>

namespace kelvo {

// Components of a numeric name the kernel accepts.
inline constexpr unsigned kMaxNameComponents = 24;

// The meta queries: the second component of a numeric name that starts with 0.
enum class MetaQuery : int {
    name = 1,
    next = 2,
    name_to_number = 3,
    format = 4,
    description = 5,
    label = 6,
    next_no_skip = 7,
};

// A numeric name held without allocating: up to kMaxNameComponents components.
struct NumericName {
    int components[kMaxNameComponents] = {};  // the first `length` are set
    unsigned int length = 0;

    // Makes this the name `name[0..count)`; `count` must not exceed kMaxNameComponents.
    void assign(const int *name, unsigned int count) noexcept {
        std::memcpy(components, name, count * sizeof(int));
        length = count;
    }

    // The first `count` components of this name (all of them if it has fewer).
    NumericName prefix(unsigned int count) const noexcept {
        NumericName part;
        part.assign(components, count < length ? count : length);
        return part;
    }

    // Whether this name is `root` or lies beneath it.
    bool starts_with(const NumericName &root) const noexcept {
        return length >= root.length &&
               std::memcmp(components, root.components, root.length * sizeof(int)) == 0;
    }

    std::span<const int> view() const noexcept { return {components, length}; }
};

}  // namespace kelvo
