// filter(): resolve the start, then step through the tree with the next query.
#include "walk.hpp"

#include "errors.hpp"
#include "factory.hpp"
#include "kernel/kinds.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>
#include <cstdint>

using kelvo::EntryFormat;
using kelvo::KernelStatus;
using kelvo::MetaQuery;
using kelvo::NumericName;
using kelvo::PyRef;

namespace {

// Only identity with True or False filters: anything else lists every entry.
bool excluded(PyObject *writable, uint32_t kind_word) {
    PyObject *not_wanted = (kind_word & kelvo::kFlagWritable) ? Py_False : Py_True;
    return writable == not_wanted;
}

bool append_entry(PyObject *list, const NumericName &entry, const EntryFormat &format) {
    PyRef object =
        PyRef::steal(new_sysctlobj(entry.components, entry.length, format.kind_word, format.text));
    return object && PyList_Append(list, object.get()) == 0;
}

bool is_root_walk(const char *mib) { return mib == nullptr || mib[0] == '\0' || mib[0] == '\n'; }

// Walks from `position` while entries stay under `prefix`. Returns false with an
// exception set; the caller then drops the list.
bool walk(PyObject *list, MetaQuery next, const NumericName &prefix, NumericName position,
          PyObject *writable) {
    NumericName entry;
    for (;;) {
        const KernelStatus stepped =
            kelvo::next_entry(next, position, entry, kelvo::kWalkNameComponents);
        if (stepped.failed_with(ENOENT)) {
            return true;  // past the last entry
        }
        if (stepped.failed()) {
            kelvo::raise_os_error(stepped.error());
            return false;
        }
        if (!entry.starts_with(prefix)) {
            return true;  // left the subtree
        }
        EntryFormat format;
        const KernelStatus described = kelvo::query_format(entry.components, entry.length, format);
        if (described.failed()) {
            kelvo::raise_os_error(described.error());
            return false;
        }
        if (!excluded(writable, format.kind_word) && !append_entry(list, entry, format)) {
            return false;
        }
        position.assign(entry.components, entry.length);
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
    const MetaQuery next = mib != nullptr ? MetaQuery::next_no_skip : MetaQuery::next;
    NumericName prefix;
    NumericName position;
    if (is_root_walk(mib)) {
        const int root[] = {1};
        position.assign(root, 1);
    } else {
        const KernelStatus resolved = kelvo::resolve_name(mib, prefix);
        if (resolved.failed_with(ENOENT) || resolved.failed_with(ENAMETOOLONG)) {
            // A name the kernel has no entry for, or that no entry could have.
            return list.release();
        }
        if (resolved.failed()) {
            // Any other refusal is a kernel failure, not an answer about the name.
            return kelvo::raise_os_error(resolved.error());
        }
        EntryFormat format;
        const KernelStatus described =
            kelvo::query_format(prefix.components, prefix.length, format);
        if (described.failed()) {
            return kelvo::raise_os_error(described.error());
        }
        if ((format.kind_word & kelvo::kKindMask) != kelvo::kKindNode) {
            // A leaf start lists that leaf, whatever `writable` says.
            return append_entry(list.get(), prefix, format) ? list.release() : nullptr;
        }
        position = prefix;
    }
    if (!walk(list.get(), next, prefix, position, writable)) {
        return nullptr;
    }
    return list.release();
}
