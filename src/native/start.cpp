// Whether the simulated kernel started, on builds that have one: start_error(), and the
// check that keeps this module from loading over a simulator that holds no tree.
#include "functions.hpp"
#include "pyref.hpp"

#include "kernel/kernel.hpp"

#include <cstdlib>
#include <cstring>

namespace kelvo::native {

namespace {

// The KELVO_SIM_TREE file, when one is named: only a tree file can keep the simulator
// from starting, and asking without one would parse the embedded tree for nothing.
const char *start_tree_path() {
#if defined(KELVO_KERNEL_SIM)
    const char *path = std::getenv("KELVO_SIM_TREE");
    if (path != nullptr && *path != '\0') {
        return path;
    }
#endif
    return nullptr;
}

// Why the simulator could not load its start tree, or null.
const char *start_failure() {
#if defined(KELVO_KERNEL_SIM)
    if (start_tree_path() != nullptr) {
        return kelvo_sim_start_error();
    }
#endif
    return nullptr;
}

PyObject *text(const char *bytes) {
    return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(std::strlen(bytes)),
                                "backslashreplace");
}

}  // namespace

const char start_error_doc[] =
    "start_error($module, /)\n--\n\n"
    "Why the simulated kernel could not load the tree file KELVO_SIM_TREE names, or\n"
    "None. Always None where kelvo talks to the real kernel, and when KELVO_SIM_TREE\n"
    "is unset or empty (the embedded tree is then asked for only when first used).";

PyObject *start_error(PyObject *, PyObject *) {
    const char *error = start_failure();
    if (error == nullptr) {
        Py_RETURN_NONE;
    }
    return text(error);
}

bool check_started() {
    const char *error = start_failure();
    if (error == nullptr) {
        return true;
    }
    PyRef reason = PyRef::steal(text(error));
    if (!reason) {
        return false;
    }
    PyRef message =
        PyRef::steal(PyUnicode_FromFormat("the simulated kernel did not start: %U", reason.get()));
    PyRef name = PyRef::steal(PyUnicode_FromString("kelvo._native"));
    PyRef path = PyRef::steal(text(start_tree_path()));
    if (message && name && path) {
        // The path names the tree file, so that callers can tell this failure apart.
        PyErr_SetImportError(message.get(), name.get(), path.get());
    }
    return false;
}

}  // namespace kelvo::native
