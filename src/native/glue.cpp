/*
 * Turns the Python arguments of a walk into C++ data, and kernel text into Python strings. The
 * callback is checked before the names are read, and each name is copied, while the callback stays
 * a borrowed reference. On failure a Python exception is set, and names read before the bad one
 * stay in the output.
 */
#include "native/glue.hpp"

#include "pyref.hpp"

#include <cstring>

namespace kelvo::native {

namespace {

// Reads `names` (None, or a sequence of str without NUL characters) into `out`.
bool names_argument(PyObject *names, std::vector<std::string> &out) {
    if (names == Py_None) {
        return true;
    }
    // A str is itself a sequence, so "kern" would otherwise pass as the names k, e, r and n.
    if (PyUnicode_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "names must be a sequence of str, not a str");
        return false;
    }
    PyRef items = PyRef::steal(PySequence_Fast(names, "names must be a sequence of str"));
    if (!items) {
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "a name must be a str, not %.100s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) {
            return false;
        }
        // walk_names passes each name on as a C string, so "kern\0x" would be looked up as "kern".
        if (std::memchr(text, '\0', static_cast<size_t>(size)) != nullptr) {
            PyErr_SetString(PyExc_ValueError, "a name must not contain NUL characters");
            return false;
        }
        out.emplace_back(text, static_cast<size_t>(size));
    }
    return true;
}

}  // namespace

bool parse_walk_arguments(PyObject *args, PyObject *kwds, const char *const kwlist[3],
                          const char *format, WalkArguments &out) {
    PyObject *names = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char **>(kwlist), &names,
                                     &out.callback)) {
        return false;
    }
    if (out.callback != Py_None && !PyCallable_Check(out.callback)) {
        PyErr_Format(PyExc_TypeError, "%s must be callable or None", kwlist[1]);
        return false;
    }
    // Keeps None, which walks everything, apart from an empty sequence, which walks nothing; both
    // leave the list empty.
    out.named = names != Py_None;
    return names_argument(names, out.names);
}

PyObject *text_object(const std::string &text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                "backslashreplace");
}

}  // namespace kelvo::native
