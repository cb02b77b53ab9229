// value_of(): stored bytes decoded as a Sysctl object's value decodes them.
#include "buffer.hpp"
#include "codec.hpp"
#include "functions.hpp"

#include <cstring>

namespace kelvo::native {

const char value_of_doc[] =
    "value_of(kind, fmt, data, /)\n--\n\n"
    "What Sysctl.value gives for a value of this kind (0 to 15) and format text (a\n"
    "str or None) whose kernel bytes are data: an int or a list of ints, a str, the\n"
    "clock record's dict, or a bytearray. Raises UnicodeDecodeError for a string\n"
    "that is not UTF-8, as value does.";

PyObject *value_of(PyObject *, PyObject *args) {
    unsigned int kind = 0;
    const char *fmt = nullptr;
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "Izy*:value_of", &kind, &fmt, &data)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (kind >= kKindCount) {
        PyErr_Format(PyExc_ValueError, "kind must be 0 to 15, not %u", kind);
    } else {
        // The codec reads text up to a NUL, so the copy gets one past the bytes.
        MallocBuffer copy;
        const size_t len = static_cast<size_t>(data.len);
        if (!copy.allocate(len + 1)) {
            PyErr_NoMemory();
        } else {
            std::memcpy(copy.data(), data.buf, len);
            copy.data()[len] = '\0';
            result = decode_value(kind, fmt, copy.data(), len);
        }
    }
    PyBuffer_Release(&data);
    return result;
}

}  // namespace kelvo::native
