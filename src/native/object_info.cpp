// format_of() and kind_word(): what discovery kept in a Sysctl object's record.
#include "functions.hpp"
#include "state.hpp"
#include "sysctl_object.hpp"

#include <cstring>

using kelvo::SysctlObject;

namespace kelvo::native {

namespace {

// The object's record, or null with TypeError set when `args` holds anything but one
// Sysctl object.
const SysctlObject *sysctl_argument(PyObject *module, PyObject *args, const char *format) {
    PyTypeObject *type = sysctl_type(module);
    // The exception is already set here, as sysctl_type() sets SystemError once the module has
    // been cleared, so callers just return null.
    if (type == nullptr) {
        return nullptr;
    }
    PyObject *object = nullptr;
    // "O!" takes two arguments, the type and then where to store the object, and the text after
    // the colon names the function in error messages. The stored pointer is borrowed from `args`.
    if (!PyArg_ParseTuple(args, format, type, &object)) {
        return nullptr;
    }
    return reinterpret_cast<const SysctlObject *>(object);
}

}  // namespace

const char format_of_doc[] =
    "format_of($module, obj, /)\n--\n\n"
    "The kernel's format text of a Sysctl object made by discovery (\"I\", \"IK\",\n"
    "\"S,timeval\", \"A\", ...); None for one built by a script.";

PyObject *format_of(PyObject *module, PyObject *args) {
    const SysctlObject *self = sysctl_argument(module, args, "O!:format_of");
    if (self == nullptr) {
        return nullptr;
    }
    if (self->fmt == nullptr) {
        Py_RETURN_NONE;
    }
    // A format that is not valid UTF-8 raises UnicodeDecodeError instead of being altered.
    return PyUnicode_DecodeUTF8(self->fmt, static_cast<Py_ssize_t>(std::strlen(self->fmt)),
                                "strict");
}

const char kind_word_doc[] =
    "kind_word($module, obj, /)\n--\n\n"
    "The full kind word the kernel reported for a Sysctl object made by discovery:\n"
    "the kind in the low four bits and every flag (skip, dynamic, tunable, ...)\n"
    "above them. None for one built by a script.";

PyObject *kind_word(PyObject *module, PyObject *args) {
    const SysctlObject *self = sysctl_argument(module, args, "O!:kind_word");
    if (self == nullptr) {
        return nullptr;
    }
    // The kind word is reached through `fmt`, so this test must come before the call below.
    if (self->fmt == nullptr) {
        Py_RETURN_NONE;
    }
    // No bits are masked off: for 0x45, a caller gets the kind as 0x45 & 15 = 5.
    return PyLong_FromUnsignedLong(format_block_kind_word(self->fmt));
}

}  // namespace kelvo::native
