// A block from the system allocator with exactly one owner, freed on every path.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace kelvo {

class MallocBuffer {
public:
    MallocBuffer() noexcept = default;
    MallocBuffer(const MallocBuffer &) = delete;
    MallocBuffer &operator=(const MallocBuffer &) = delete;
    MallocBuffer(MallocBuffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MallocBuffer &operator=(MallocBuffer &&other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~MallocBuffer() { std::free(data_); }

    // Replaces the block with a fresh one of `size` bytes (contents are not kept).
    // Returns false, with errno set by the allocator and no block held, on failure.
    bool allocate(size_t size) noexcept {
        std::free(data_);
        size_ = 0;
        // A zero-byte request still yields a usable pointer, so callers never pass null.
        data_ = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
        if (data_ == nullptr) {
            return false;
        }
        size_ = size;
        return true;
    }

    char *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    // Hands the block to a new owner, who frees it with std::free.
    char *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    char *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kelvo
