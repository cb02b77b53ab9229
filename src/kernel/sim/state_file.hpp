// The file that holds a simulated host shared by several processes: a tree file that
// each process reads when it changed, and that a change replaces whole (a temporary
// file beside it, renamed over it) under an exclusive lock on a second file beside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::sim {

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Which file a path named when it was looked at. While a descriptor of that file stays
// open its inode cannot be reused, so a file put in its place always differs; size and
// modification time catch a file edited where it stands.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileIdentity of(const struct stat &status);
    bool operator==(const FileIdentity &other) const;
};

// One version of the state file, open: its text and which file it is.
struct StateVersion {
    UniqueFd fd;
    FileIdentity identity;
    std::string text;
};

class StateFile {
public:
    // path: as the user gave it, for messages; a relative one is taken from the
    // current directory now, so that a later chdir() does not move the state.
    explicit StateFile(std::string path);

    const std::string &shown_path() const { return shown_; }

    // The exclusive lock that every change of the file is made under. Blocks until it
    // is free; a lock that cannot be taken leaves the object false and error set.
    class Lock {
    public:
        explicit Lock(const StateFile &file, std::string &error);
        explicit operator bool() const { return static_cast<bool>(fd_); }

    private:
        UniqueFd fd_;  // closing it releases the lock
    };

    // Whether the tree in use is the one the path names now: false when it was never
    // read, was forgotten, or another file (or a changed one) stands there.
    bool is_current() const;

    // Reads the file the path names now. nullopt with `missing` set when there is none;
    // nullopt with error set when it cannot be read or is not a regular file.
    std::optional<StateVersion> read(bool &missing, std::string &error) const;

    // Writes text as the new file, atomically: readers see the old file or the new
    // one, never a part. The caller holds the lock. nullopt and error on failure, when
    // the file is as it was.
    std::optional<StateVersion> write(std::string_view text, std::string &error) const;

    // The tree in use is now the one `version` holds.
    void adopt(StateVersion version);
    // The tree in use no longer matches any file: the next call reads it again.
    void forget();

    // The tree in use was changed by something other than a change of the state (an
    // injected growth): reads go on with it, but a change starts from the file.
    void mark_changed_here() { changed_here_ = true; }
    bool changed_here() const { return changed_here_; }

private:
    std::string shown_;
    std::string path_;       // absolute
    std::string directory_;  // absolute, where temporary files go
    std::string lock_path_;
    UniqueFd current_fd_;  // the file the tree in use came from, held open
    std::optional<FileIdentity> current_;
    bool changed_here_ = false;
};

}  // namespace kelvo::sim
