// lookup(): one entry by its exact dotted name, in three kernel calls at most.
#include "errors.hpp"
#include "factory.hpp"
#include "functions.hpp"
#include "kernel_call.hpp"
#include "state.hpp"

#include <cerrno>

using kelvo::EntryFormat;
using kelvo::KernelStatus;

namespace kelvo::native {

const char lookup_doc[] =
    "lookup($module, name, /)\n--\n\n"
    "The entry with this exact dotted name, leaf or node, as a Sysctl object.\n\n"
    "None when the kernel has no such name; OSError for any other failure of the\n"
    "kernel (with the name as its filename when the entry's format could not be\n"
    "read). The object is made as filter() makes its objects.";

PyObject *lookup(PyObject *module, PyObject *args) {
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "s:lookup", &name)) {
        return nullptr;
    }
    PyTypeObject *type = sysctl_type(module);
    if (type == nullptr) {
        return nullptr;
    }
    NumericName mib;
    const KernelStatus resolved = resolve_name(name, mib);
    if (resolved.failed_with(ENOENT)) {
        Py_RETURN_NONE;
    }
    if (resolved.failed()) {
        return raise_os_error(resolved.error());
    }
    EntryFormat format;
    const KernelStatus described = query_format(mib.components, mib.length, format);
    if (described.failed_with(ENOENT)) {
        Py_RETURN_NONE;  // gone since the name was resolved
    }
    if (described.failed()) {
        // The name itself was found: say which entry's format could not be read.
        return raise_os_error(described.error(), PyTuple_GET_ITEM(args, 0));
    }
    PyObject *object = make_sysctl(type, mib.components, mib.length, format.kind_word, format.text);
    if (object == nullptr && PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        // The name query's ENOENT: the entry went away in between, as above.
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return object;
}

}  // namespace kelvo::native
