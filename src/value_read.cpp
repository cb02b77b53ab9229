// Reading `value`: the cache, or one fetch with the interpreter lock released.
#include "codec.hpp"
#include "errors.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"
#include "sysctl_object.hpp"

#include <cerrno>

using kelvo::KernelStatus;
using kelvo::MallocBuffer;
using kelvo::NodeAnswer;
using kelvo::PyRef;
using kelvo::SysctlObject;

namespace {

// Stores `result` in the value cache (whatever another thread put there meanwhile is
// released) and returns a second reference to it.
PyObject *cache_value(SysctlObject *self, PyRef result) {
    Py_XSETREF(self->value, Py_NewRef(result.get()));
    return result.release();
}

}  // namespace

PyObject *Sysctl_getvalue(PyObject *op, void *) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    if (self->value != nullptr) {
        return Py_NewRef(self->value);
    }
    // Taken once: the decoding must match the element size even if another thread
    // re-initialises the object while the lock is released.
    const uint32_t kind = self->type;
    const int *mib = self->mib;
    const unsigned int miblen = self->miblen;

    MallocBuffer buffer;
    size_t len = 0;
    PyThreadState *saved = PyEval_SaveThread();
    const KernelStatus status = kelvo::read_whole(mib, miblen, NodeAnswer::is_node, buffer, len);
    PyEval_RestoreThread(saved);

    if (status.failed_with(EISDIR)) {
        // A node holds no value of its own: None, cached like any value.
        return cache_value(self, PyRef::new_ref(Py_None));
    }
    if (status.failed()) {
        return kelvo::raise_os_error(status.error());
    }
    buffer.data()[len] = '\0';
    PyRef decoded = PyRef::steal(kelvo::decode_value(kind, self->fmt, buffer.data(), len));
    if (!decoded) {
        return nullptr;
    }
    return cache_value(self, std::move(decoded));
}
