// The binding's vocabulary for kernel calls: one result type, numeric names, meta
// queries, walks, fetches and whole reads. _kelvo and kelvo._native reach the kernel
// only through here; this is the only code outside src/kernel/ that includes kernel.hpp.
//
// Nothing here touches a Python object, so every call may run without the interpreter
// lock.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "buffer.hpp"
#include "kernel/names.hpp"

namespace kelvo {

// Components a walk offers the next query room for, as sysctl(8) does: meeting a
// deeper entry ends the walk with ENOMEM, as it would on FreeBSD.
inline constexpr unsigned kWalkNameComponents = 22;

// The outcome of one kernel call. A failed call may leave errno 0, so success is a
// flag of its own and never read from the error code.
class [[nodiscard]] KernelStatus {
public:
    static KernelStatus success() noexcept { return KernelStatus(true, 0); }
    static KernelStatus failure(int error) noexcept { return KernelStatus(false, error); }
    // The status of a call in the sysctl(3) shape that has just returned `result`;
    // reads errno before anything else can change it.
    static KernelStatus of(int result) noexcept { return result == 0 ? success() : failure(errno); }

    bool ok() const noexcept { return ok_; }
    bool failed() const noexcept { return !ok_; }
    bool failed_with(int error) const noexcept { return !ok_ && error_ == error; }
    // The error code of a failure (possibly 0); 0 after a success.
    int error() const noexcept { return error_; }

private:
    KernelStatus(bool ok, int error) noexcept : ok_(ok), error_(error) {}
    bool ok_;
    int error_;
};

// The numeric name {0, query, name...} that asks a meta query about `name`.
class MetaKey {
public:
    // `namelen` must not exceed kMaxNameComponents; callers check it first.
    MetaKey(MetaQuery query, const int *name, unsigned int namelen) noexcept;

    const int *data() const noexcept { return key_; }
    unsigned int length() const noexcept { return length_; }

private:
    int key_[2 + kMaxNameComponents];
    unsigned int length_;
};

// One meta query: the answer goes into `out`, which holds `len` bytes; `len` becomes
// the bytes the kernel delivered (or reported).
KernelStatus meta_query(const MetaKey &key, void *out, size_t &len) noexcept;

// Room for the format query's answer: the kind word, the format text and its NUL.
inline constexpr size_t kFormatAnswerSize = 1024;

// What the format query says about an entry.
struct EntryFormat {
    uint32_t kind_word = 0;        // kind in the low four bits, then the flags
    char text[kFormatAnswerSize];  // the format text, NUL-terminated by query_format
};

// The format query for `name`. The text is cut where the kernel's answer ends if no NUL
// comes first; nothing past the answer is read.
KernelStatus query_format(const int *name, unsigned int namelen, EntryFormat &format) noexcept;

// The entry after `from` in the kernel's pre-order, by the walk `next` (the next query
// or the next-no-skip query), offering the kernel room for `capacity` components.
// ENOENT past the last entry; `entry` is empty unless the query succeeded.
KernelStatus next_entry(MetaQuery next, const NumericName &from, NumericName &entry,
                        unsigned int capacity = kMaxNameComponents) noexcept;

// Resolves a dotted name (sysctlnametomib(3)) into `name`.
KernelStatus resolve_name(const char *dotted, NumericName &name) noexcept;

// One fetch of the value of `name` into `out`, which holds `len` bytes; `len` becomes
// the bytes the kernel delivered (or, without `out`, the size it reported).
KernelStatus fetch_value(const int *name, unsigned int namelen, void *out, size_t &len) noexcept;

// Writes `size` bytes to the variable `name`; nothing is read back.
KernelStatus write_value(const int *name, unsigned int namelen, const void *data,
                         size_t size) noexcept;

// What a size query that fails with EISDIR means to a whole read.
enum class NodeAnswer {
    is_node,     // values: the name is a node without a value; the read stops there
    no_meaning,  // meta answers: a size query failure is left for the fetch to report
};

// Reads a whole value or meta answer whose size is not known in advance. Sizes the
// buffer with a size query, then fetches; when the answer turns out larger than the
// buffer (ENOMEM, or errno 0), asks the size again and grows to at least the larger
// of that size and twice the buffer, a bounded number of times. The buffer always has
// one byte more than was offered to the kernel, for a terminating NUL.
//
// On success `len` holds the bytes delivered. Fails with ENOMEM when growing gave up
// or the allocator failed, with EISDIR at once when `node_answer` is is_node and the
// size query says so, otherwise with the fetch's own error.
KernelStatus read_whole(const int *name, unsigned int namelen, NodeAnswer node_answer,
                        MallocBuffer &buffer, size_t &len) noexcept;

// Starts the kernel if it needs starting (the simulated kernel reading the tree file
// KELVO_SIM_TREE names), asking `interrupted` now and then while it does; fails with
// EINTR when the check stopped it, which leaves the kernel unstarted.
KernelStatus start_kernel(int (*interrupted)()) noexcept;

// Why the kernel must not be used, or null: set only when KELVO_SIM_TREE names a tree
// file, and the simulated kernel could not load it or this build has none.
const char *kernel_start_error() noexcept;

// Whether the kernel calls go to the simulated kernel (false where they are FreeBSD's).
bool kernel_is_simulated() noexcept;

}  // namespace kelvo
