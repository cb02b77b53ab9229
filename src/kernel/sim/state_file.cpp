// The shared state's file: reading it, replacing it whole, and the lock its changes
// are made under.
#include "state_file.hpp"

#include "treefile/allocation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kelvo::sim {
namespace {

// A state is a tree file, and no tree file is larger: a host of 100,000 entries takes
// about 9 MiB. The bound keeps a state path that names something endless from taking
// all memory.
constexpr off_t kMaxStateBytes = 64 * 1024 * 1024;
constexpr int kTemporaryNameAttempts = 100;

std::string system_error(int error) { return std::strerror(error); }

std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::string directory(4096, '\0');
    while (getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE) {
            return path;  // no current directory to name: the path stays relative
        }
        directory.resize(directory.size() * 2);
    }
    directory.resize(std::strlen(directory.c_str()));
    return directory + (directory.back() == '/' ? "" : "/") + path;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Everything the file holds, at most kMaxStateBytes. false and error otherwise.
bool read_all(int fd, std::string &text, std::string &error) {
    treefile::allocation_checkpoint();
    std::string data;
    char chunk[65536];
    while (true) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot read: " + system_error(errno);
            return false;
        }
        if (got == 0) {
            break;
        }
        if (data.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxStateBytes)) {
            error = "cannot read: more than 64 MiB, the most a tree file may hold";
            return false;
        }
        data.append(chunk, static_cast<size_t>(got));
    }
    text = std::move(data);
    return true;
}

bool write_all(int fd, std::string_view text, std::string &error) {
    while (!text.empty()) {
        ssize_t done = ::write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            error = "cannot save: " + system_error(done < 0 ? errno : EIO);
            return false;
        }
        text.remove_prefix(static_cast<size_t>(done));
    }
    return true;
}

// A name no other writer picks at the same moment; O_EXCL settles the rare clash.
std::string temporary_name(const std::string &directory) {
    static std::atomic<uint64_t> sequence{0};
    uint64_t mix =
        static_cast<uint64_t>(getpid()) << 40 ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        sequence.fetch_add(0x9e3779b97f4a7c15u);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mix));
    return directory + "/.kelvo." + hex + ".tmp";
}

// A new file beside the state, as the shell creates one (mode 0666 less the umask).
UniqueFd create_temporary(const std::string &directory, std::string &name, std::string &error) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        name = temporary_name(directory);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EEXIST) {
            error =
                "cannot save: cannot create a file in " + directory + ": " + system_error(errno);
            return UniqueFd();
        }
    }
    error = "cannot save: no free temporary name in " + directory;
    return UniqueFd();
}

}  // namespace

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        UniqueFd old(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileIdentity FileIdentity::of(const struct stat &status) {
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    return identity;
}

bool FileIdentity::operator==(const FileIdentity &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

StateFile::StateFile(std::string path)
    : shown_(std::move(path)),
      path_(absolute(shown_)),
      directory_(directory_of(path_)),
      lock_path_(path_ + ".lock") {}

StateFile::Lock::Lock(const StateFile &file, std::string &error) {
    // Created if need be, never followed if it is a link: the lock file is only ever
    // opened, never written.
    UniqueFd fd(::open(file.lock_path_.c_str(),
                       O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
        error = "cannot open the lock file " + file.lock_path_ + ": " + system_error(errno);
        return;
    }
    // Opened for each change, never kept: a descriptor shared with a forked child
    // would share the lock too.
    int result;
    while ((result = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        error = "cannot lock " + file.lock_path_ + ": " + system_error(errno);
        return;
    }
    fd_ = std::move(fd);
}

bool StateFile::is_current() const {
    if (!current_) {
        return false;
    }
    struct stat status;
    return ::lstat(path_.c_str(), &status) == 0 && FileIdentity::of(status) == *current_;
}

std::optional<StateVersion> StateFile::read(bool &missing, std::string &error) const {
    missing = false;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            missing = true;
        } else if (errno == ELOOP) {
            error = "is a symbolic link, which is neither followed nor replaced";
        } else {
            error = "cannot read: " + system_error(errno);
        }
        return std::nullopt;
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
        error = "cannot read: " + system_error(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "is not a regular file";
        return std::nullopt;
    }
    StateVersion version;
    if (!read_all(fd.get(), version.text, error)) {
        return std::nullopt;
    }
    // What was read is what this identity names: the file is never written in place.
    version.identity = FileIdentity::of(status);
    version.fd = std::move(fd);
    return version;
}

std::optional<StateVersion> StateFile::write(std::string_view text, std::string &error) const {
    std::string name;
    UniqueFd fd = create_temporary(directory_, name, error);
    if (!fd) {
        return std::nullopt;
    }
    struct stat old;
    bool ok = true;
    // The file keeps the permissions it was given.
    if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
        error = "cannot save: " + system_error(errno);
        ok = false;
    }
    ok = ok && write_all(fd.get(), text, error);
    if (ok && ::rename(name.c_str(), path_.c_str()) != 0) {
        error = "cannot save: " + system_error(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(name.c_str());
        return std::nullopt;
    }
    StateVersion version;
    struct stat status;
    if (::fstat(fd.get(), &status) == 0) {
        version.identity = FileIdentity::of(status);
        version.fd = std::move(fd);
    }  // else the new file is in place, but which one it is is unknown: see adopt()
    return version;
}

void StateFile::adopt(StateVersion version) {
    if (!version.fd) {
        forget();  // read again on the next call
        return;
    }
    current_fd_ = std::move(version.fd);
    current_ = version.identity;
    changed_here_ = false;
}

void StateFile::forget() {
    current_.reset();
    current_fd_ = UniqueFd();
}

}  // namespace kelvo::sim
