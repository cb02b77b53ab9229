#include "errors.hpp"

#include <cerrno>

namespace kelvo {

PyObject *raise_os_error(int err) {
    // PyErr_SetFromErrno reads errno; the caller captured `err` right after the failing
    // call, so hand exactly that code over.
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
}

PyObject *raise_os_error(int err, PyObject *filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    return nullptr;
}

}  // namespace kelvo
