#include "kernel_call.hpp"

#include "kernel/kernel.hpp"

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

// An answer that keeps growing faster than we can follow is reported as ENOMEM after
// this many fetches.
constexpr int kMaxFetchAttempts = 8;

// The size the kernel reports for `name`, with the status of the size query.
KernelStatus query_size(const int *name, unsigned int namelen, size_t &size) noexcept {
    size = 0;
    return KernelStatus::of(kernel::sysctl(name, namelen, nullptr, &size, nullptr, 0));
}

}  // namespace

MetaKey::MetaKey(MetaQuery query, const int *name, unsigned int namelen) noexcept
    : length_(2 + namelen) {
    // Only the components in use are written: a key is made for every kernel call.
    key_[0] = 0;
    key_[1] = static_cast<int>(query);
    if (namelen > 0) {
        std::memcpy(key_ + 2, name, namelen * sizeof(int));
    }
}

KernelStatus meta_query(const MetaKey &key, void *out, size_t &len) noexcept {
    return KernelStatus::of(kernel::sysctl(key.data(), key.length(), out, &len, nullptr, 0));
}

KernelStatus query_format(const int *name, unsigned int namelen, EntryFormat &format) noexcept {
    char answer[kFormatAnswerSize];
    size_t len = sizeof answer;
    const KernelStatus status = meta_query(MetaKey(MetaQuery::format, name, namelen), answer, len);
    if (status.failed()) {
        return status;
    }
    // Never reads past the answer: bytes of the kind word the kernel did not return
    // count as zero.
    const size_t word_len = std::min(len, sizeof format.kind_word);
    format.kind_word = 0;
    std::memcpy(&format.kind_word, answer, word_len);
    const size_t text_len = len > word_len ? strnlen(answer + word_len, len - word_len) : 0;
    std::memcpy(format.text, answer + word_len, text_len);
    format.text[text_len] = '\0';
    return status;
}

KernelStatus next_entry(MetaQuery next, const NumericName &from, NumericName &entry,
                        unsigned int capacity) noexcept {
    size_t len = capacity * sizeof(int);
    const KernelStatus status =
        meta_query(MetaKey(next, from.components, from.length), entry.components, len);
    entry.length = status.ok() ? static_cast<unsigned int>(len / sizeof(int)) : 0;
    return status;
}

KernelStatus resolve_name(const char *dotted, NumericName &name) noexcept {
    size_t count = kMaxNameComponents;
    const KernelStatus status =
        KernelStatus::of(kernel::nametomib(dotted, name.components, &count));
    name.length = status.ok() ? static_cast<unsigned int>(count) : 0;
    return status;
}

KernelStatus fetch_value(const int *name, unsigned int namelen, void *out, size_t &len) noexcept {
    return KernelStatus::of(kernel::sysctl(name, namelen, out, &len, nullptr, 0));
}

KernelStatus write_value(const int *name, unsigned int namelen, const void *data,
                         size_t size) noexcept {
    return KernelStatus::of(kernel::sysctl(name, namelen, nullptr, nullptr, data, size));
}

KernelStatus start_kernel(int (*interrupted)()) noexcept {
    return KernelStatus::of(kernel::start(interrupted));
}

const char *kernel_start_error() noexcept { return kernel::start_error(); }

bool kernel_is_simulated() noexcept { return kernel::kSimulated; }

KernelStatus read_whole(const int *name, unsigned int namelen, NodeAnswer node_answer,
                        MallocBuffer &buffer, size_t &len) noexcept {
    size_t capacity = 0;
    const KernelStatus sized = query_size(name, namelen, capacity);
    if (node_answer == NodeAnswer::is_node && sized.failed_with(EISDIR)) {
        return sized;
    }
    // Any other size query failure is left for the fetch to report.
    for (int attempt = 1;; ++attempt) {
        if (!buffer.allocate(capacity + 1)) {
            return KernelStatus::failure(ENOMEM);
        }
        len = capacity;
        const KernelStatus fetched = fetch_value(name, namelen, buffer.data(), len);
        if (fetched.ok() || (!fetched.failed_with(ENOMEM) && !fetched.failed_with(0))) {
            return fetched;
        }
        if (attempt == kMaxFetchAttempts) {
            return KernelStatus::failure(ENOMEM);
        }
        // The failed fetch leaves the bytes copied in `len`, not the size needed.
        size_t reported = 0;
        (void)query_size(name, namelen, reported);
        capacity = std::max({reported, capacity * 2, size_t{16}});
    }
}

}  // namespace kelvo
