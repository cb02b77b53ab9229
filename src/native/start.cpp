// Whether the kernel may be used when KELVO_SIM_TREE or KELVO_SIM_STATE names a file:
// start_error(), and the check that keeps this module from loading over a simulator that
// holds no tree, or in a build that has no simulator to load the file into.
#include "functions.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
    "the state file KELVO_SIM_STATE names, or why a build for FreeBSD's sysctl(3),\n"
    "which has no simulated kernel, refuses the variable; None otherwise, and always\n"
    "when both are unset or empty (the embedded tree is then asked for only when\n"
    "first used). Reading the file stops for a signal whose handler raises (Ctrl-C),\n"
    "with that exception; the simulated kernel then starts when next used.";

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
    PyRef reason = PyRef::steal(text(error));
    PyRef name = PyRef::steal(PyUnicode_FromString("kelvo._native"));
    if (!reason || !name) {
        return false;
    }
    if (!kernel_is_simulated()) {
        // A build without the simulated kernel refuses the variable itself: no file
        // failed, so the error names none, and the reason says it all.
        PyErr_SetImportError(reason.get(), name.get(), nullptr);
        return false;
    }
    // Only the KELVO_SIM_TREE or KELVO_SIM_STATE file can keep the simulator from
    // starting, and the start error begins with the variable that named it.
    const std::string variable(error, std::strcspn(error, ":"));
    const char *path = std::getenv(variable.c_str());
    PyRef message =
        PyRef::steal(PyUnicode_FromFormat("the simulated kernel did not start: %U", reason.get()));
    PyRef file = PyRef::steal(text(path != nullptr ? path : ""));
    if (message && file) {
        // The path names the file, so that callers can tell this failure apart.
        PyErr_SetImportError(message.get(), name.get(), file.get());
    }
    return false;
}

}  // namespace kelvo::native
