#include "factory.hpp"

#include "errors.hpp"
#include "kernel/kinds.hpp"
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

// Asks the kernel for the dotted name; on success `len` is its length (up to the
// first NUL or the bytes returned: nothing past the answer is read).
KernelStatus query_name(const int *mib, unsigned int miblen, char (&name)[kNameBufferSize],
                        size_t &len) {
    size_t returned = sizeof name;
    const KernelStatus status =
        kelvo::meta_query(MetaKey(MetaQuery::name, mib, miblen), name, returned);
    len = status.ok() ? strnlen(name, returned) : 0;
    return status;
}

PyObject *oid_list(const int *mib, unsigned int miblen) {
    PyRef list = PyRef::steal(PyList_New(miblen));
    if (!list) {
        return nullptr;
    }
    for (unsigned int i = 0; i < miblen; ++i) {
        PyObject *component = PyLong_FromLong(mib[i]);
        if (component == nullptr) {
            return nullptr;  // the list releases the items it already holds
        }
        PyList_SET_ITEM(list.get(), i, component);
    }
    return list.release();
}

// The constructor's keywords, in the order construct() passes their values. A
// constant: made on first use and kept, like the text of the names themselves.
PyObject *constructor_keywords() {
    static PyObject *keywords = nullptr;
    if (keywords == nullptr) {
        keywords = Py_BuildValue("(ssss)", "name", "writable", "tuneable", "oid");
    }
    return keywords;
}

// Builds the object by calling the type with the four keywords, as a script would.
PyObject *construct(PyTypeObject *type, PyObject *name, uint32_t kind_word, PyObject *oid) {
    PyObject *keywords = constructor_keywords();
    if (keywords == nullptr) {
        return nullptr;
    }
    PyObject *const values[] = {
        name,
        (kind_word & kelvo::kFlagWritable) ? Py_True : Py_False,
        (kind_word & kelvo::kFlagTunable) ? Py_True : Py_False,
        oid,
    };
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(type), values, 0, keywords);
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

PyObject *make_sysctl(PyTypeObject *type, const int *mib, unsigned int miblen, uint32_t kind_word,
                      const char *fmt) {
    if (miblen > kelvo::kMaxNameComponents) {
        return kelvo::raise_os_error(EINVAL);
    }
    // The name query comes before anything else.
    char name_buffer[kNameBufferSize];
    size_t name_len = 0;
    if (const KernelStatus status = query_name(mib, miblen, name_buffer, name_len);
        status.failed()) {
        return kelvo::raise_os_error(status.error());
    }
    // Fails with UnicodeDecodeError when the kernel's name is not UTF-8.
    PyRef name =
        PyRef::steal(PyUnicode_DecodeUTF8(name_buffer, static_cast<Py_ssize_t>(name_len), nullptr));
    if (!name) {
        return nullptr;
    }
    PyRef oid = PyRef::steal(oid_list(mib, miblen));
    if (!oid) {
        return nullptr;
    }
    PyRef object = PyRef::steal(construct(type, name.get(), kind_word, oid.get()));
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
