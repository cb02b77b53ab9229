// Py_BuildValue's "s#" takes a Py_ssize_t length only with this defined (3.12).
#define PY_SSIZE_T_CLEAN
#include "factory.hpp"

#include "errors.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using kelvo::KernelStatus;
using kelvo::MetaKey;
using kelvo::MetaQuery;
using kelvo::PyRef;
using kelvo::SysctlObject;

namespace {

constexpr size_t kNameBufferSize = 1024;

// Asks the kernel for the dotted name; returns its length (up to the first NUL or the
// bytes returned), or -1 with OSError set.
Py_ssize_t query_name(const int *mib, unsigned int miblen, char (&name)[kNameBufferSize]) {
    std::memset(name, 0, sizeof name);
    size_t len = sizeof name;
    const KernelStatus status = kelvo::meta_query(MetaKey(MetaQuery::name, mib, miblen), name, len);
    if (status.failed()) {
        kelvo::raise_os_error(status.error());
        return -1;
    }
    return static_cast<Py_ssize_t>(strnlen(name, len));
}

PyObject *oid_list(const int *mib, unsigned int miblen) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (unsigned int i = 0; i < miblen; ++i) {
        PyRef component = PyRef::steal(PyLong_FromLong(mib[i]));
        if (!component || PyList_Append(list.get(), component.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

// Builds the object through the type's own constructor, as a script would.
PyObject *construct(PyTypeObject *type, const char *name, Py_ssize_t name_len,
                    uint32_t kind_word, PyObject *oid) {
    PyRef writable = PyRef::new_ref((kind_word & kelvo::kFlagWritable) ? Py_True : Py_False);
    PyRef tuneable = PyRef::new_ref((kind_word & kelvo::kFlagTunable) ? Py_True : Py_False);
    PyRef args = PyRef::steal(PyTuple_New(0));
    if (!args) {
        return nullptr;
    }
    // Fails with UnicodeDecodeError when the kernel's name is not UTF-8.
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:s#,s:O,s:O,s:O}", "name", name, name_len,
                                              "writable", writable.get(), "tuneable",
                                              tuneable.get(), "oid", oid));
    if (!kwargs) {
        return nullptr;
    }
    return PyObject_Call(reinterpret_cast<PyObject *>(type), args.get(), kwargs.get());
}

// Attaches the private copies; false with OSError (ENOMEM) when a copy cannot be made.
bool attach_private_fields(SysctlObject *self, const int *mib, unsigned int miblen,
                           uint32_t kind_word, const char *fmt) {
    self->miblen = miblen;
    self->type = kind_word & kelvo::kKindMask;
    self->mib = static_cast<int32_t *>(std::malloc(miblen > 0 ? miblen * sizeof(int32_t) : 1));
    if (self->mib == nullptr) {
        kelvo::raise_os_error(ENOMEM);
        return false;
    }
    std::memcpy(self->mib, mib, miblen * sizeof(int32_t));
    self->fmt = kelvo::new_format_block(fmt, kind_word);
    if (self->fmt == nullptr) {
        kelvo::raise_os_error(ENOMEM);
        return false;
    }
    return true;
}

}  // namespace

PyObject *make_sysctl(PyTypeObject *type, const int *mib, unsigned int miblen,
                      uint32_t kind_word, const char *fmt) {
    if (miblen > kelvo::kMaxNameComponents) {
        return kelvo::raise_os_error(EINVAL);
    }
    char name[kNameBufferSize];
    const Py_ssize_t name_len = query_name(mib, miblen, name);
    if (name_len < 0) {
        return nullptr;
    }
    PyRef oid = PyRef::steal(oid_list(mib, miblen));
    if (!oid) {
        return nullptr;
    }
    PyRef object = PyRef::steal(construct(type, name, name_len, kind_word, oid.get()));
    if (!object) {
        return nullptr;
    }
    // Releasing the object on failure frees whichever copy it already holds.
    if (!attach_private_fields(reinterpret_cast<SysctlObject *>(object.get()), mib, miblen,
                               kind_word, fmt)) {
        return nullptr;
    }
    return object.release();
}
