#include "native/entry_reads.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace kelvo::native {

namespace {

// Most answers fit here, so they cost one kernel call; longer ones are read whole.
constexpr size_t kFirstTry = 2048;

// A fetch that did not fit: the kernel says ENOMEM, or fails without an error code.
bool too_small(const KernelStatus &status) noexcept {
    return status.failed_with(ENOMEM) || status.failed_with(0);
}

// Reads `name` whole into `out` when it did not fit the first try.
KernelStatus read_long(const int *name, unsigned int namelen, NodeAnswer node_answer,
                       std::string &out) {
    MallocBuffer buffer;
    size_t len = 0;
    const KernelStatus status = read_whole(name, namelen, node_answer, buffer, len);
    if (status.failed()) {
        if (status.failed_with(ENOMEM) && buffer.data() == nullptr) {
            throw std::bad_alloc();  // our allocator, not the kernel, ran out
        }
        return status;
    }
    out.assign(buffer.data(), len);
    return status;
}

}  // namespace

KernelStatus read_text(MetaQuery query, const NumericName &mib, std::string &text) {
    const MetaKey key(query, mib.components, mib.length);
    char answer[kFirstTry];
    size_t len = sizeof answer;
    KernelStatus status = meta_query(key, answer, len);
    if (status.ok()) {
        text.assign(answer, strnlen(answer, len));
        return status;
    }
    if (!too_small(status)) {
        return status;
    }
    status = read_long(key.data(), key.length(), NodeAnswer::no_meaning, text);
    if (status.ok()) {
        text.resize(strnlen(text.data(), text.size()));
    }
    return status;
}

KernelStatus read_value(const NumericName &mib, std::vector<unsigned char> &value) {
    unsigned char answer[kFirstTry];
    size_t len = sizeof answer;
    const KernelStatus status = fetch_value(mib.components, mib.length, answer, len);
    if (status.ok()) {
        value.assign(answer, answer + len);
        return status;
    }
    if (!too_small(status)) {
        return status;
    }
    std::string whole;
    const KernelStatus long_status =
        read_long(mib.components, mib.length, NodeAnswer::is_node, whole);
    if (long_status.ok()) {
        value.assign(whole.begin(), whole.end());
    }
    return long_status;
}

KernelStatus read_exact(const NumericName &mib, void *out, size_t size) noexcept {
    size_t len = size;
    const KernelStatus status = fetch_value(mib.components, mib.length, out, len);
    if (status.ok() && len != size) {
        return KernelStatus::failure(EINVAL);
    }
    return status;
}

}  // namespace kelvo::native
