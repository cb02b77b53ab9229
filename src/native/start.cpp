// start_error(): why the simulated kernel could not start, on builds that have one.
#include "functions.hpp"
#include "kernel_call.hpp"

#include <cerrno>
#include <cstring>

namespace kelvo::native {

const char start_error_doc[] =
    "start_error($module, /)\n--\n\n"
    "Why the simulated kernel could not load the tree file KELVO_SIM_TREE names, or\n"
    "None. Always None where kelvo talks to the real kernel, and when KELVO_SIM_TREE\n"
    "is unset or empty (the embedded tree is then asked for only when first used).\n"
    "Reading the file stops for a signal whose handler raises (Ctrl-C), with that\n"
    "exception; the simulated kernel then starts when next used.";

PyObject *start_error(PyObject *, PyObject *) {
    // The file may come from anywhere and take a while: signals are handled meanwhile.
    if (const KernelStatus started = start_kernel(PyErr_CheckSignals);
        started.failed_with(EINTR) && PyErr_Occurred()) {
        return nullptr;
    }
    const char *error = kernel_start_error();
    if (error == nullptr) {
        Py_RETURN_NONE;
    }
    return PyUnicode_DecodeUTF8(error, static_cast<Py_ssize_t>(std::strlen(error)),
                                "backslashreplace");
}

}  // namespace kelvo::native
