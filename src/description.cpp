// Reading `description`: the cache, or the kernel's description query, lock held.
#include "errors.hpp"
#include "kernel_read.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>
#include <cstring>

using kelvo::MallocBuffer;
using kelvo::PyRef;
using kelvo::SysctlObject;

namespace {

constexpr int kDescriptionQuery[] = {0, 5};

}  // namespace

PyObject *Sysctl_getdescr(PyObject *op, void *) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    if (self->description != nullptr) {
        return Py_NewRef(self->description);
    }
    if (self->miblen > kelvo::kMaxNameComponents) {
        return kelvo::raise_os_error(EINVAL);
    }
    int key[2 + kelvo::kMaxNameComponents];
    std::memcpy(key, kDescriptionQuery, sizeof kDescriptionQuery);
    if (self->miblen > 0) {
        std::memcpy(key + 2, self->mib, self->miblen * sizeof(int));
    }

    MallocBuffer buffer;
    size_t len = 0;
    const int err = kelvo::read_whole(key, self->miblen + 2, buffer, len);
    if (err != 0) {
        return kelvo::raise_os_error(err);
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
