// Whether the simulated kernel started, on builds that have one: start_error(), and the
// check that keeps this module from loading over a simulator that holds no tree.
#include "functions.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvo::native {

namespace {

PyObject *text(const char *bytes) {
    return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(std::strlen(bytes)),
                                "backslashreplace");
}

}  // namespace

const char start_error_doc[] =
    "start_error($module, /)\n--\n\n"
    "Why the simulated kernel could not load the tree file KELVO_SIM_TREE names, or\n"
    "the state file KELVO_SIM_STATE names, or None. Always None where kelvo talks to\n"
    "the real kernel, and when both are unset or empty (the embedded tree is then\n"
    "asked for only when first used).";

PyObject *start_error(PyObject *, PyObject *) {
    const char *error = kernel_start_error();
    if (error == nullptr) {
        Py_RETURN_NONE;
    }
    return text(error);
}

bool check_started() {
    const char *error = kernel_start_error();
    if (error == nullptr) {
        return true;
    }
    // Only the KELVO_SIM_TREE or KELVO_SIM_STATE file can keep the simulator from
    // starting, and the start error begins with the variable that named it.
    const std::string variable(error, std::strcspn(error, ":"));
    const char *path = std::getenv(variable.c_str());
    PyRef reason = PyRef::steal(text(error));
    if (!reason) {
        return false;
    }
    PyRef message =
        PyRef::steal(PyUnicode_FromFormat("the simulated kernel did not start: %U", reason.get()));
    PyRef name = PyRef::steal(PyUnicode_FromString("kelvo._native"));
    PyRef file = PyRef::steal(text(path != nullptr ? path : ""));
    if (message && name && file) {
        // The path names the file, so that callers can tell this failure apart.
        PyErr_SetImportError(message.get(), name.get(), file.get());
    }
    return false;
}

}  // namespace kelvo::native
