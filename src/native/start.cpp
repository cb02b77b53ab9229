// start_error(): why the kernel must not be used, when KELVO_SIM_TREE names a tree file.
#include "functions.hpp"
#include "kernel_call.hpp"

#include <cstring>

namespace kelvo::native {

const char start_error_doc[] =
    "start_error($module, /)\n--\n\n"
    "Why the simulated kernel could not load the tree file KELVO_SIM_TREE names, or\n"
    "why a build for FreeBSD's sysctl(3), which has no simulated kernel, refuses the\n"
    "variable; None otherwise, and always when KELVO_SIM_TREE is unset or empty (the\n"
    "embedded tree is then asked for only when first used).";

PyObject *start_error(PyObject *, PyObject *) {
    const char *error = kernel_start_error();
    if (error == nullptr) {
        Py_RETURN_NONE;
    }
    return PyUnicode_DecodeUTF8(error, static_cast<Py_ssize_t>(std::strlen(error)),
                                "backslashreplace");
}

}  // namespace kelvo::native
