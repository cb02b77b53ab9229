// start_error(): why the simulated kernel could not start, on builds that have one.
#include "functions.hpp"

#include "kernel/kernel.hpp"

#include <cstdlib>
#include <cstring>

namespace kelvo::native {

const char start_error_doc[] =
    "start_error($module, /)\n--\n\n"
    "Why the simulated kernel could not load the tree file KELVO_SIM_TREE names, or\n"
    "None. Always None where kelvo talks to the real kernel, and when KELVO_SIM_TREE\n"
    "is unset or empty (the embedded tree is then asked for only when first used).";

PyObject *start_error(PyObject *, PyObject *) {
#if defined(KELVO_KERNEL_SIM)
    // Only a tree file can keep the simulator from starting; asking without one would
    // parse the embedded tree at import time for nothing.
    const char *path = std::getenv("KELVO_SIM_TREE");
    if (path != nullptr && *path != '\0') {
        const char *error = kelvo_sim_start_error();
        if (error != nullptr) {
            return PyUnicode_DecodeUTF8(error, static_cast<Py_ssize_t>(std::strlen(error)),
                                        "backslashreplace");
        }
    }
#endif
    Py_RETURN_NONE;
}

}  // namespace kelvo::native
