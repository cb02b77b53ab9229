#include "kernel_read.hpp"

#include "kernel/kernel.hpp"

#include <algorithm>
#include <cerrno>

namespace kelvo {

namespace {

// A kernel value that keeps growing faster than we can follow is reported as ENOMEM
// after this many fetches.
constexpr int kMaxFetchAttempts = 8;

// The size the kernel reports for `name`, or 0 when the size query fails.
size_t query_size(const int *name, unsigned int namelen, int &err) {
    size_t size = 0;
    err = 0;
    if (kernel::sysctl(name, namelen, nullptr, &size, nullptr, 0) == -1) {
        err = errno;
    }
    return size;
}

}  // namespace

int read_whole(const int *name, unsigned int namelen, MallocBuffer &buffer, size_t &len) {
    int err = 0;
    size_t capacity = query_size(name, namelen, err);
    if (err == EISDIR) {
        return EISDIR;
    }
    // Any other size query failure is left for the fetch to report.
    for (int attempt = 1;; ++attempt) {
        if (!buffer.allocate(capacity + 1)) {
            return ENOMEM;
        }
        len = capacity;
        if (kernel::sysctl(name, namelen, buffer.data(), &len, nullptr, 0) == 0) {
            return 0;
        }
        err = errno;
        if (err != ENOMEM && err != 0) {
            return err;
        }
        if (attempt == kMaxFetchAttempts) {
            return ENOMEM;
        }
        // The failed fetch leaves the bytes copied in `len`, not the size needed.
        int size_err = 0;
        const size_t reported = query_size(name, namelen, size_err);
        capacity = std::max({reported, capacity * 2, size_t{16}});
    }
}

}  // namespace kelvo
