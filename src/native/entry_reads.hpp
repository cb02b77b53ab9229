// One entry's name, texts and value, read from the kernel without Python: what the
// capture and the metrics walks share.
#pragma once

#include "kernel_call.hpp"

#include <string>
#include <vector>

namespace kelvo::native {

// The answer of a text query (name, description, label) about `mib`, cut at its first
// NUL. A long answer is read whole. Throws std::bad_alloc when memory runs out.
KernelStatus read_text(MetaQuery query, const NumericName &mib, std::string &text);

// The whole value of `mib`: EISDIR for a plain node, the kernel's error otherwise.
// Throws std::bad_alloc when memory runs out.
KernelStatus read_value(const NumericName &mib, std::vector<unsigned char> &value);

// Fetches exactly `size` bytes of the value of `mib` into `out`. A value of another
// size is refused: ENOMEM when it is longer (the kernel's answer), EINVAL when shorter.
KernelStatus read_exact(const NumericName &mib, void *out, size_t size) noexcept;

}  // namespace kelvo::native
