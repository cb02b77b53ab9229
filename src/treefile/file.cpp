// Reading a tree file from a path, bounded.
#include "treefile/file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kelvo::treefile {
namespace {

// Closes the descriptor on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A copy would close the same descriptor number twice, and the second close could hit a file
    // opened in between.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        // A failed open leaves -1 here, which is not closed.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// After a call failed with EINTR: whether the caller wants the reading stopped.
bool stop_after_signal(InterruptCheck interrupted) {
    return interrupted != nullptr && interrupted() != 0;
}

}  // namespace

std::optional<std::string> read_tree_file(const char *path, ReadFailure &failure,
                                          InterruptCheck interrupted) {
    failure = {};
    int fd;
    // Opening a FIFO waits for a writer.
    while ((fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR) {
        // Only EINTR gets here; with no check, or one that answers 0, the open is tried again.
        if (stop_after_signal(interrupted)) {
            failure.interrupted = true;
            return std::nullopt;
        }
    }
    Descriptor file(fd);
    if (file.get() < 0) {
        failure.message = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    constexpr size_t kChunk = size_t{1} << 16;
    while (true) {
        const size_t had = text.size();
        // Tested before each read, so the text overshoots the bound by at most one 64 KiB chunk. A
        // file of exactly 64 MiB passes and needs one more read to see its end.
        if (had > kMaxTreeFileBytes) {
            failure.message = "more than " + std::to_string(kMaxTreeFileBytes >> 20) +
                              " MiB, the most kelvo reads as a tree file";
            return std::nullopt;
        }
        text.resize(had + kChunk);
        const ssize_t got = ::read(file.get(), text.data() + had, kChunk);
        // Saved at once, because the resize below may change errno.
        const int error = errno;
        // Drops the part of the chunk that was not filled. A failed read adds 0, so a retry after
        // EINTR goes on at the same offset.
        text.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
        // Only 0 means the end; a short read, as from a pipe, just loops.
        if (got == 0) {
            return text;
        }
        if (got < 0 && error != EINTR) {
            failure.message = std::strerror(error);  // EISDIR for a directory
            return std::nullopt;
        }
        if (got < 0 && stop_after_signal(interrupted)) {
            failure.interrupted = true;
            return std::nullopt;
        }
    }
}

}  // namespace kelvo::treefile
