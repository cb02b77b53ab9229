// Assigning `value`: refusals first, then one write with the interpreter lock released.
#include "codec.hpp"
#include "errors.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>

using kelvo::EncodedValue;
using kelvo::KernelStatus;
using kelvo::NumericName;
using kelvo::PyRef;
using kelvo::SysctlObject;

namespace {

bool refuse(PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    return false;
}

// Builds the numeric name of a write from `oid`: each item's low 32 bits. Refuses an
// absent or non-list oid and items that are not ints or do not fit 64 bits; a list
// longer than any name the kernel accepts gets the kernel's own answer, EINVAL,
// before anything is read from it.
bool numeric_name_from_oid(PyObject *oid, NumericName &name) {
    if (oid == nullptr || !PyList_Check(oid)) {
        return refuse(PyExc_TypeError, "oid is not a list of integers");
    }
    const Py_ssize_t count = PyList_GET_SIZE(oid);
    if (count > static_cast<Py_ssize_t>(kelvo::kMaxNameComponents)) {
        kelvo::raise_os_error(EINVAL);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyList_GET_ITEM(oid, i);
        if (!PyLong_Check(item)) {
            return refuse(PyExc_TypeError, "oid is not a list of integers");
        }
        long component = PyLong_AsLong(item);
        if (component == -1 && PyErr_Occurred()) {
            return false;  // OverflowError: beyond the signed 64-bit range
        }
        name.components[i] = static_cast<int>(static_cast<uint32_t>(component));
    }
    name.length = static_cast<unsigned int>(count);
    return true;
}

void raise_write_error(KernelStatus status) {
    switch (status.error()) {
        case ENOMEM: PyErr_SetString(PyExc_TypeError, "Type is unknown to this program"); break;
        case ENOTDIR: PyErr_SetString(PyExc_TypeError, "Specification is incomplete"); break;
        case EOPNOTSUPP: PyErr_SetString(PyExc_TypeError, "Value is not available"); break;
        default: kelvo::raise_os_error(status.error()); break;
    }
}

// Encodes by kind. Kinds 2 to 9 go through the codec; on a discovered object the small
// integer kinds take a bytearray of their exact width; everything else on a discovered
// object is refused, since the kernel would not be written.
bool encode_for_kernel(uint32_t kind, PyObject *value, EncodedValue &out) {
    if (kelvo::is_codec_kind(kind)) {
        return kelvo::encode_value(kind, value, out);
    }
    return kelvo::encode_small_kind(kind, value, out);
}

bool write_kernel(SysctlObject *self, const EncodedValue &encoded) {
    // Held while it is read, whatever the conversions of its items do.
    PyRef oid = PyRef::new_ref(self->oid);
    NumericName name;
    if (!numeric_name_from_oid(oid.get(), name)) {
        return false;
    }
    PyThreadState *saved = PyEval_SaveThread();
    const KernelStatus status =
        kelvo::write_value(name.components, name.length, encoded.data(), encoded.size());
    PyEval_RestoreThread(saved);
    if (status.failed()) {
        raise_write_error(status);
        return false;
    }
    return true;
}

}  // namespace

int Sysctl_setvalue(PyObject *op, PyObject *value, void *) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    if (self->writable == Py_False) {
        PyErr_SetString(PyExc_TypeError, "Sysctl is not writable");
        return -1;
    }
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Sysctl value cannot be deleted");
        return -1;
    }
    // Taken once, before anything else runs: neither the encoding nor the oid's
    // conversion runs any Python code, and while the write waits in the kernel
    // another thread may re-initialise the object without changing this assignment.
    const uint32_t kind = self->type;
    // A script-built object of a kind the kernel is never asked about keeps the value
    // in its cache only.
    const bool cache_only = !kelvo::is_codec_kind(kind) && !kelvo::is_discovered(self);
    if (!cache_only) {
        EncodedValue encoded;
        if (!encode_for_kernel(kind, value, encoded) || !write_kernel(self, encoded)) {
            return -1;
        }
    }
    Py_XSETREF(self->value, Py_NewRef(value));
    return 0;
}
