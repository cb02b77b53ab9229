// One entry's name, texts and value, read from the kernel without Python: what the
// capture and the metrics walks share.
#pragma once

#include "kernel_call.hpp"

#include <string>
#include <vector>

namespace kelvo::native {

// A numeric name as the kernel gives it: up to 24 components.
struct Mib {
    int components[kMaxNameComponents] = {};
    unsigned int length = 0;

    // The first `count` components of this name.
    Mib prefix(unsigned int count) const noexcept;
    // Whether this name is `root` or lies beneath it.
    bool is_beneath(const Mib &root) const noexcept;
};

// The entry after `from` in the kernel's pre-order, by the walk `next` (the next query
// or the next-no-skip query). ENOENT past the last entry.
KernelStatus next_entry(MetaQuery next, const Mib &from, Mib &entry) noexcept;

// The answer of a text query (name, description, label) about `mib`, cut at its first
// NUL. A long answer is read whole. Throws std::bad_alloc when memory runs out.
KernelStatus read_text(MetaQuery query, const Mib &mib, std::string &text);

// The whole value of `mib`: EISDIR for a plain node, the kernel's error otherwise.
// Throws std::bad_alloc when memory runs out.
KernelStatus read_value(const Mib &mib, std::vector<unsigned char> &value);

// Fetches exactly `size` bytes of the value of `mib` into `out`. A value of another
// size is refused: ENOMEM when it is longer (the kernel's answer), EINVAL when shorter.
KernelStatus read_exact(const Mib &mib, void *out, size_t size) noexcept;

}  // namespace kelvo::native
