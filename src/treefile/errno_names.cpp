// FreeBSD's error names, in FreeBSD's numeric order, as far as this system has them.
#include "treefile/errno_names.hpp"

#include <cerrno>

namespace kelvo::treefile {
namespace {

// One row of the table. The name points to a string literal, which lives as long as the program,
// so a lookup can hand the pointer out without a copy.
struct ErrnoName {
    const char *name;
    int number;
};

// The # operator takes the argument as it is spelled, while the second use expands to the system's
// number, so KELVO_ERRNO(ENOENT) gives {"ENOENT", 2}, with its comma. Wrapping it in another macro
// that passes the name on would expand the name first and turn the text into "2". The comma inside
// the macro lets rows follow each other without separators, so a conditional group can drop out
// without breaking the list.
#define KELVO_ERRNO(name) {#name, name},
// The numbers come from this system's <cerrno> and differ between systems: 11 is EDEADLK on
// FreeBSD but EAGAIN on Linux, and 35 is the other way round. The rows are therefore not sorted by
// number everywhere, and a binary search would not work. Names that some systems lack sit inside
// #ifdef; where one test guards several rows, as EBADRPC does for the RPC errors, the first name
// stands for the whole group. A name added without a guard must exist on every system this is
// built for.
constexpr ErrnoName errno_names[] = {
    KELVO_ERRNO(EPERM) KELVO_ERRNO(ENOENT) KELVO_ERRNO(ESRCH) KELVO_ERRNO(EINTR) KELVO_ERRNO(
        EIO) KELVO_ERRNO(ENXIO) KELVO_ERRNO(E2BIG) KELVO_ERRNO(ENOEXEC) KELVO_ERRNO(EBADF)
        KELVO_ERRNO(ECHILD) KELVO_ERRNO(EDEADLK) KELVO_ERRNO(ENOMEM) KELVO_ERRNO(
            EACCES) KELVO_ERRNO(EFAULT) KELVO_ERRNO(ENOTBLK) KELVO_ERRNO(EBUSY) KELVO_ERRNO(EEXIST)
            KELVO_ERRNO(EXDEV) KELVO_ERRNO(ENODEV) KELVO_ERRNO(ENOTDIR) KELVO_ERRNO(
                EISDIR) KELVO_ERRNO(EINVAL) KELVO_ERRNO(ENFILE) KELVO_ERRNO(EMFILE)
                KELVO_ERRNO(ENOTTY) KELVO_ERRNO(ETXTBSY) KELVO_ERRNO(EFBIG) KELVO_ERRNO(
                    ENOSPC) KELVO_ERRNO(ESPIPE) KELVO_ERRNO(EROFS) KELVO_ERRNO(EMLINK)
                    KELVO_ERRNO(EPIPE) KELVO_ERRNO(EDOM) KELVO_ERRNO(ERANGE) KELVO_ERRNO(
                        EAGAIN) KELVO_ERRNO(EINPROGRESS) KELVO_ERRNO(EALREADY) KELVO_ERRNO(ENOTSOCK)
                        KELVO_ERRNO(EDESTADDRREQ) KELVO_ERRNO(EMSGSIZE) KELVO_ERRNO(EPROTOTYPE)
                            KELVO_ERRNO(ENOPROTOOPT) KELVO_ERRNO(EPROTONOSUPPORT) KELVO_ERRNO(
                                ESOCKTNOSUPPORT) KELVO_ERRNO(EOPNOTSUPP) KELVO_ERRNO(EPFNOSUPPORT)
                                KELVO_ERRNO(EAFNOSUPPORT) KELVO_ERRNO(EADDRINUSE) KELVO_ERRNO(
                                    EADDRNOTAVAIL) KELVO_ERRNO(ENETDOWN) KELVO_ERRNO(ENETUNREACH)
                                    KELVO_ERRNO(ENETRESET) KELVO_ERRNO(ECONNABORTED) KELVO_ERRNO(
                                        ECONNRESET) KELVO_ERRNO(ENOBUFS)
                                        KELVO_ERRNO(EISCONN) KELVO_ERRNO(ENOTCONN) KELVO_ERRNO(
                                            ESHUTDOWN) KELVO_ERRNO(ETOOMANYREFS) KELVO_ERRNO(ETIMEDOUT)
                                            KELVO_ERRNO(ECONNREFUSED) KELVO_ERRNO(ELOOP) KELVO_ERRNO(ENAMETOOLONG) KELVO_ERRNO(
                                                EHOSTDOWN) KELVO_ERRNO(EHOSTUNREACH) KELVO_ERRNO(ENOTEMPTY)
#ifdef EPROCLIM
                                                KELVO_ERRNO(EPROCLIM)
#endif
                                                    KELVO_ERRNO(
                                                        EUSERS) KELVO_ERRNO(EDQUOT)
                                                        KELVO_ERRNO(
                                                            ESTALE) KELVO_ERRNO(EREMOTE)
#ifdef EBADRPC
                                                            KELVO_ERRNO(
                                                                EBADRPC) KELVO_ERRNO(ERPCMISMATCH)
                                                                KELVO_ERRNO(EPROGUNAVAIL) KELVO_ERRNO(
                                                                    EPROGMISMATCH) KELVO_ERRNO(EPROCUNAVAIL)
#endif
                                                                    KELVO_ERRNO(
                                                                        ENOLCK) KELVO_ERRNO(ENOSYS)
#ifdef EFTYPE
                                                                        KELVO_ERRNO(EFTYPE)
#endif
#ifdef EAUTH
                                                                            KELVO_ERRNO(EAUTH) KELVO_ERRNO(
                                                                                ENEEDAUTH)
#endif
                                                                                KELVO_ERRNO(EIDRM) KELVO_ERRNO(
                                                                                    ENOMSG) KELVO_ERRNO(EOVERFLOW)
                                                                                    KELVO_ERRNO(ECANCELED) KELVO_ERRNO(
                                                                                        EILSEQ)
#ifdef ENOATTR
                                                                                        KELVO_ERRNO(
                                                                                            ENOATTR)
#endif
#ifdef EDOOFUS
                                                                                            KELVO_ERRNO(
                                                                                                EDOOFUS)
#endif
                                                                                                KELVO_ERRNO(EBADMSG) KELVO_ERRNO(
                                                                                                    EMULTIHOP)
                                                                                                    KELVO_ERRNO(ENOLINK) KELVO_ERRNO(
                                                                                                        EPROTO)
#ifdef ENOTCAPABLE
                                                                                                        KELVO_ERRNO(
                                                                                                            ENOTCAPABLE)
                                                                                                            KELVO_ERRNO(
                                                                                                                ECAPMODE)
#endif
                                                                                                                KELVO_ERRNO(
                                                                                                                    ENOTRECOVERABLE)
                                                                                                                    KELVO_ERRNO(
                                                                                                                        EOWNERDEAD)
#ifdef EINTEGRITY
                                                                                                                        KELVO_ERRNO(
                                                                                                                            EINTEGRITY)
#endif
};
#undef KELVO_ERRNO

}  // namespace

// The match is exact and case-sensitive over the whole name: "ENOENT" is found, while "enoent",
// "ENOENT " and an empty name are not. An alias that has no row of its own, such as EWOULDBLOCK,
// is not found either, even though EAGAIN has the same number on FreeBSD and Linux.
std::optional<int> errno_from_name(std::string_view name) {
    for (const auto &entry : errno_names) {
        // Comparing a string_view with a C string compares lengths as well as characters, so
        // `name` may be a slice of a longer text with no NUL after it, and a mere prefix such as
        // "ENO" does not match.
        if (name == entry.name) {
            return entry.number;
        }
    }
    // A FreeBSD name whose row was left out by its #ifdef ends here as well, as EDOOFUS does on
    // Linux, so a name that is valid on one system can be unknown on another.
    return std::nullopt;
}

// The reverse lookup, over the same rows. A name it returns leads back to the same number through
// errno_from_name() on the same system, but may lead to a different number on another, which is
// why the text and not the number is fit to be stored. The caller must not free the result.
const char *errno_name(int error) {
    for (const auto &entry : errno_names) {
        // If two names shared a number on some system, the earlier row would win, so the order of
        // the table decides which spelling is returned.
        if (error == entry.number) {
            return entry.name;
        }
    }
    // 0 ends up here, since no error has that number, and so do negative values and errors outside
    // the list, such as Linux's own additions. Callers have to test for null before they build a
    // string from the result.
    return nullptr;
}

}  // namespace kelvo::treefile
