// filter(): resolve the start, then step through the tree with the next query.
#include "walk.hpp"

#include "errors.hpp"
#include "factory.hpp"
#include "kernel/kernel.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

using kelvo::PyRef;

namespace {

constexpr int kNextQuery = 2;
constexpr int kNextNoSkipQuery = 7;
constexpr int kFormatQuery = 4;
constexpr unsigned kEntryCapacity = 22;    // components the next query may return
constexpr size_t kFormatBufferSize = 1024;

struct NumericName {
    int components[kelvo::kMaxNameComponents] = {};
    unsigned int length = 0;

    void assign(const int *from, unsigned int count) {
        std::memcpy(components, from, count * sizeof(int));
        length = count;
    }
};

struct EntryFormat {
    uint32_t kind_word = 0;
    char text[kFormatBufferSize] = {};
};

// The errno of a failed kernel call; empty when the call succeeded. A failure may
// carry errno 0, so the code alone cannot tell success from failure.
using Failure = std::optional<int>;

// Sends a meta query {0, query, name...}.
Failure meta_query(int query, const NumericName &name, void *out, size_t &out_len) {
    int key[2 + kelvo::kMaxNameComponents] = {0, query};
    std::memcpy(key + 2, name.components, name.length * sizeof(int));
    if (kelvo::kernel::sysctl(key, name.length + 2, out, &out_len, nullptr, 0) == -1) {
        return errno;
    }
    return std::nullopt;
}

// The format query: the kind word, then the format text. Never reads past the answer.
Failure query_format(const NumericName &name, EntryFormat &format) {
    char answer[kFormatBufferSize] = {};
    size_t len = sizeof answer;
    if (Failure failure = meta_query(kFormatQuery, name, answer, len)) {
        return failure;
    }
    std::memcpy(&format.kind_word, answer, sizeof format.kind_word);
    const size_t text_len = len > sizeof(uint32_t) ? strnlen(answer + 4, len - 4) : 0;
    std::memcpy(format.text, answer + 4, text_len);
    format.text[text_len] = '\0';
    return std::nullopt;
}

bool starts_with(const NumericName &entry, const NumericName &prefix) {
    return entry.length >= prefix.length &&
           std::memcmp(entry.components, prefix.components, prefix.length * sizeof(int)) == 0;
}

// Only identity with True or False filters: anything else lists every entry.
bool excluded(PyObject *writable, uint32_t kind_word) {
    PyObject *not_wanted = (kind_word & kelvo::kFlagWritable) ? Py_False : Py_True;
    return writable == not_wanted;
}

bool append_entry(PyObject *list, const NumericName &entry, const EntryFormat &format) {
    PyRef object = PyRef::steal(
        new_sysctlobj(entry.components, entry.length, format.kind_word, format.text));
    return object && PyList_Append(list, object.get()) == 0;
}

bool is_root_walk(const char *mib) { return mib == nullptr || mib[0] == '\0' || mib[0] == '\n'; }

// Walks from `position` while entries stay under `prefix`. Returns false with an
// exception set; the caller then drops the list.
bool walk(PyObject *list, int query, const NumericName &prefix, NumericName position,
          PyObject *writable) {
    for (;;) {
        int entry_buffer[kEntryCapacity];
        size_t len = sizeof entry_buffer;
        if (Failure failure = meta_query(query, position, entry_buffer, len)) {
            if (*failure == ENOENT) {
                return true;  // past the last entry
            }
            kelvo::raise_os_error(*failure);
            return false;
        }
        NumericName entry;
        entry.assign(entry_buffer, static_cast<unsigned int>(len / sizeof(int)));
        if (!starts_with(entry, prefix)) {
            return true;  // left the subtree
        }
        EntryFormat format;
        if (Failure failure = query_format(entry, format)) {
            kelvo::raise_os_error(*failure);
            return false;
        }
        if (!excluded(writable, format.kind_word) && !append_entry(list, entry, format)) {
            return false;
        }
        position = entry;
    }
}

}  // namespace

PyObject *sysctl_filter(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *const kwlist[] = {"mib", "writable", nullptr};
    const char *mib = nullptr;
    PyObject *writable = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|zO", const_cast<char **>(kwlist), &mib,
                                     &writable)) {
        return nullptr;
    }
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    // Any text, even empty, asks for the walk that includes skipped entries.
    const int query = mib != nullptr ? kNextNoSkipQuery : kNextQuery;
    NumericName prefix;
    NumericName position;
    if (is_root_walk(mib)) {
        const int root[] = {1};
        position.assign(root, 1);
    } else {
        size_t count = kelvo::kMaxNameComponents;
        if (kelvo::kernel::nametomib(mib, prefix.components, &count) == -1) {
            const int err = errno;
            if (err == ENOENT || err == ENAMETOOLONG) {
                // A name the kernel has no entry for, or that no entry could have.
                return list.release();
            }
            // Any other refusal is a kernel failure, not an answer about the name.
            return kelvo::raise_os_error(err);
        }
        prefix.length = static_cast<unsigned int>(count);
        EntryFormat format;
        if (Failure failure = query_format(prefix, format)) {
            return kelvo::raise_os_error(*failure);
        }
        if ((format.kind_word & kelvo::kKindMask) != kelvo::kKindNode) {
            // A leaf start lists that leaf, whatever `writable` says.
            return append_entry(list.get(), prefix, format) ? list.release() : nullptr;
        }
        position = prefix;
    }
    if (!walk(list.get(), query, prefix, position, writable)) {
        return nullptr;
    }
    return list.release();
}
