// The caller's buffers of one kernel call and how output lands in them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kelvo::sim {

struct Request {
    void *oldp = nullptr;
    size_t capacity = 0;  // of oldp, from *oldlenp
    bool has_oldlen = false;
    const unsigned char *newp = nullptr;
    size_t newlen = 0;
    size_t delivered = 0;  // what *oldlenp receives on success or ENOMEM

    bool is_write() const { return newp != nullptr; }
    bool wants_old() const { return oldp != nullptr || has_oldlen; }

    // Without a buffer: report `reported` bytes. With one: copy what fits, record the
    // bytes copied, and say ENOMEM if data did not fit.
    int deliver(const void *data, size_t size, size_t reported) {
        if (oldp == nullptr) {
            delivered = reported;
            return 0;
        }
        size_t copied = size < capacity ? size : capacity;
        if (copied) {
            std::memcpy(oldp, data, copied);
        }
        delivered = copied;
        return size > capacity ? ENOMEM : 0;
    }
    int deliver(const void *data, size_t size) { return deliver(data, size, size); }
};

}  // namespace kelvo::sim
