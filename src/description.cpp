// Reading `description`: the cache, or the kernel's description query, lock held.
#include "errors.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>
#include <cstring>

using kelvo::KernelStatus;
using kelvo::MallocBuffer;
using kelvo::MetaKey;
using kelvo::MetaQuery;
using kelvo::NodeAnswer;
using kelvo::PyRef;
using kelvo::SysctlObject;

PyObject *Sysctl_getdescr(PyObject *op, void *) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    if (self->description != nullptr) {
        return Py_NewRef(self->description);
    }
    if (self->miblen > kelvo::kMaxNameComponents) {
        return kelvo::raise_os_error(EINVAL);
    }
    const MetaKey key(MetaQuery::description, self->mib, self->miblen);

    MallocBuffer buffer;
    size_t len = 0;
    // The size query only sizes the buffer: whatever it answers, EISDIR included,
    // the fetch reports the outcome.
    const KernelStatus status =
        kelvo::read_whole(key.data(), key.length(), NodeAnswer::no_meaning, buffer, len);
    if (status.failed()) {
        return kelvo::raise_os_error(status.error());
    }
    // The text ends at its NUL, or at the end of what the kernel returned.
    const size_t text_len = strnlen(buffer.data(), len);
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(buffer.data(), static_cast<Py_ssize_t>(text_len), "strict"));
    if (!text) {
        return nullptr;
    }
    Py_XSETREF(self->description, Py_NewRef(text.get()));
    return text.release();
}
