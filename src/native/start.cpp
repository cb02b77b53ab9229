// Whether the simulated kernel started, on builds that have one: start_error(), and the
// check that keeps this module from loading over a simulator that holds no tree.
#include "functions.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvo::native {

namespace {

PyObject *text(const char *bytes) {
    return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(std::strlen(bytes)),
                                "backslashreplace");
}

// Starts the kernel if it needs starting. The KELVO_SIM_TREE file may come from anywhere
// and take a while to read: signals are handled meanwhile, and false comes with the
// exception a handler raised (Ctrl-C), the kernel left unstarted.
bool start_interruptibly() {
    const KernelStatus started = start_kernel(PyErr_CheckSignals);
    return !(started.failed_with(EINTR) && PyErr_Occurred());
}

}  // namespace

const char start_error_doc[] =
    "start_error($module, /)\n--\n\n"
    "Why the simulated kernel could not load the tree file KELVO_SIM_TREE names, or\n"
    "None. Always None where kelvo talks to the real kernel, and when KELVO_SIM_TREE\n"
    "is unset or empty (the embedded tree is then asked for only when first used).\n"
    "Reading the file stops for a signal whose handler raises (Ctrl-C), with that\n"
    "exception; the simulated kernel then starts when next used.";

PyObject *start_error(PyObject *, PyObject *) {
    if (!start_interruptibly()) {
        return nullptr;
    }
    const char *error = kernel_start_error();
    if (error == nullptr) {
        Py_RETURN_NONE;
    }
    return text(error);
}

bool check_started() {
    if (!start_interruptibly()) {
        return false;
    }
    const char *error = kernel_start_error();
    if (error == nullptr) {
        return true;
    }
    // Only the KELVO_SIM_TREE file can keep the simulator from starting.
    const char *path = std::getenv("KELVO_SIM_TREE");
    PyRef reason = PyRef::steal(text(error));
    if (!reason) {
        return false;
    }
    PyRef message =
        PyRef::steal(PyUnicode_FromFormat("the simulated kernel did not start: %U", reason.get()));
    PyRef name = PyRef::steal(PyUnicode_FromString("kelvo._native"));
    PyRef file = PyRef::steal(text(path != nullptr ? path : ""));
    if (message && name && file) {
        // The path names the tree file, so that callers can tell this failure apart.
        PyErr_SetImportError(message.get(), name.get(), file.get());
    }
    return false;
}

}  // namespace kelvo::native
