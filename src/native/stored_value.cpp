// value_of(): stored bytes decoded as a Sysctl object's value decodes them.
#include "buffer.hpp"
#include "codec.hpp"
#include "functions.hpp"
#include "pyref.hpp"

#include <cstring>

namespace kelvo::native {

namespace {

// The kind argument: an integer from 0 to 15, or -1 with ValueError (TypeError for
// what is not an integer).
int kind_argument(PyObject *object) {
    PyRef number = PyRef::steal(PyNumber_Index(object));
    if (!number) {
        return -1;
    }
    int overflow = 0;
    const long kind = PyLong_AsLongAndOverflow(number.get(), &overflow);
    if (kind == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow != 0 || kind < 0 || kind >= static_cast<long>(kKindCount)) {
        PyErr_Format(PyExc_ValueError, "kind must be 0 to 15, not %S", number.get());
        return -1;
    }
    return static_cast<int>(kind);
}

// The format argument as the bytes it stands for: None, or a str whose undecodable
// bytes are lone surrogates (as a saved tree's formats are). Null with an exception
// set when it is neither, or holds a NUL.
bool format_argument(PyObject *object, PyRef &bytes) {
    if (object == Py_None) {
        return true;
    }
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "fmt must be str or None, not %.100s",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    bytes = PyRef::steal(PyUnicode_AsEncodedString(object, "utf-8", "surrogateescape"));
    if (!bytes) {
        return false;
    }
    if (std::strlen(PyBytes_AS_STRING(bytes.get())) !=
        static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    return true;
}

}  // namespace

const char value_of_doc[] =
    "value_of(kind, fmt, data, /)\n--\n\n"
    "What Sysctl.value gives for a value of this kind (0 to 15) and format text (a\n"
    "str or None) whose kernel bytes are data: an int or a list of ints, a str, the\n"
    "clock record's dict, or a bytearray. Raises UnicodeDecodeError for a string\n"
    "that is not UTF-8, as value does.";

PyObject *value_of(PyObject *, PyObject *args) {
    PyObject *kind_object = nullptr;
    PyObject *fmt_object = nullptr;
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "OOy*:value_of", &kind_object, &fmt_object, &data)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    PyRef fmt;
    const int kind = kind_argument(kind_object);
    if (kind >= 0 && format_argument(fmt_object, fmt)) {
        // The codec reads text up to a NUL, so the copy gets one past the bytes.
        MallocBuffer copy;
        const size_t len = static_cast<size_t>(data.len);
        if (!copy.allocate(len + 1)) {
            PyErr_NoMemory();
        } else {
            std::memcpy(copy.data(), data.buf, len);
            copy.data()[len] = '\0';
            result = decode_value(static_cast<unsigned int>(kind),
                                  fmt ? PyBytes_AS_STRING(fmt.get()) : nullptr, copy.data(), len);
        }
    }
    PyBuffer_Release(&data);
    return result;
}

}  // namespace kelvo::native
