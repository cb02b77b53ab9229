// raw_value(): a discovered object's value as the kernel delivers it, undecoded.
#include "buffer.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "kernel_call.hpp"
#include "state.hpp"
#include "sysctl_object.hpp"

namespace kelvo::native {

namespace {

// One fetch into a buffer of exactly `size` bytes, as a caller that fixes the size
// in advance makes it: a longer value fails with ENOMEM.
KernelStatus read_with_size(const int *mib, unsigned int miblen, size_t size, MallocBuffer &buffer,
                            size_t &len) noexcept {
    if (!buffer.allocate(size)) {
        return KernelStatus::failure(ENOMEM);
    }
    len = size;
    return fetch_value(mib, miblen, buffer.data(), len);
}

}  // namespace

const char raw_value_doc[] =
    "raw_value($module, obj, bufsize=0, /)\n--\n\n"
    "The bytes the kernel delivers for the value of a Sysctl object made by discovery,\n"
    "undecoded and uncached. With bufsize 0 the value is read whole, however long; a\n"
    "positive bufsize offers the kernel exactly that many bytes, and a longer value\n"
    "fails with ENOMEM. OSError (EISDIR for a plain node) when the kernel refuses;\n"
    "ValueError for an object built by a script, which has no numeric name of its own.";

PyObject *raw_value(PyObject *module, PyObject *args) {
    PyTypeObject *type = sysctl_type(module);
    if (type == nullptr) {
        return nullptr;
    }
    PyObject *object = nullptr;
    Py_ssize_t bufsize = 0;
    if (!PyArg_ParseTuple(args, "O!|n:raw_value", type, &object, &bufsize)) {
        return nullptr;
    }
    if (bufsize < 0) {
        PyErr_SetString(PyExc_ValueError, "bufsize must not be negative");
        return nullptr;
    }
    const auto *self = reinterpret_cast<const SysctlObject *>(object);
    if (!is_discovered(self)) {
        PyErr_SetString(PyExc_ValueError,
                        "raw_value() needs an object made by filter() or lookup()");
        return nullptr;
    }
    // The object's private numeric name never changes once the factory has set it, and
    // the caller's reference keeps it alive while the lock is released.
    const int *mib = self->mib;
    const unsigned int miblen = self->miblen;
    MallocBuffer buffer;
    size_t len = 0;
    PyThreadState *saved = PyEval_SaveThread();
    const KernelStatus status =
        bufsize > 0 ? read_with_size(mib, miblen, static_cast<size_t>(bufsize), buffer, len)
                    : read_whole(mib, miblen, NodeAnswer::is_node, buffer, len);
    PyEval_RestoreThread(saved);
    if (status.failed()) {
        return raise_os_error(status.error());
    }
    return PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(len));
}

}  // namespace kelvo::native
