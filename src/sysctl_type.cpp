// The Sysctl type: record layout, members, construction, release and text form.
#include "sysctl_object.hpp"

#include "pyref.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

using kelvo::PyRef;
using kelvo::SysctlObject;

namespace {

// The constructor's arguments, in positional order; the last one is the kind.
const char *const kwlist[] = {"name",     "value", "description", "writable",
                              "tuneable", "oid",   "type",        nullptr};
constexpr Py_ssize_t kArgumentCount = 7;
constexpr Py_ssize_t kTypeArgument = 6;

// Replaces a field with a new reference to `arg` when the argument was given.
void replace_field(PyObject *&field, PyObject *arg) {
    if (arg != nullptr) {
        Py_INCREF(arg);
        Py_XSETREF(field, arg);
    }
}

// Stores the accepted arguments (null: not given, the field keeps what it holds).
void store_arguments(SysctlObject *self, PyObject *const (&given)[kArgumentCount],
                     unsigned int type) {
    replace_field(self->name, given[0]);
    replace_field(self->value, given[1]);
    replace_field(self->description, given[2]);
    replace_field(self->writable, given[3]);
    replace_field(self->tuneable, given[4]);
    replace_field(self->oid, given[5]);
    self->type = type;
}

// The position in kwlist of a keyword, or -1. Only exact ASCII text can match one.
Py_ssize_t keyword_index(PyObject *key) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key)) {
        return -1;
    }
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
    const char *text = static_cast<const char *>(PyUnicode_DATA(key));
    for (Py_ssize_t index = 0; index < kArgumentCount; ++index) {
        // The first letter rules most keywords out before any length or text compare.
        const char *keyword = kwlist[index];
        if (keyword[0] == text[0] && std::strlen(keyword) == length &&
            std::memcmp(keyword, text, length) == 0) {
            return index;
        }
    }
    return -1;
}

// Sorts a vectorcall's arguments by position. False for anything but the plain
// forms: too many arguments, a keyword that is not ours or given twice, no name.
bool collect_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyObject *(&given)[kArgumentCount]) {
    if (nargs > kArgumentCount) {
        return false;
    }
    for (Py_ssize_t index = 0; index < nargs; ++index) {
        given[index] = args[index];
    }
    const Py_ssize_t nkeywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        const Py_ssize_t index = keyword_index(PyTuple_GET_ITEM(kwnames, k));
        if (index < 0 || given[index] != nullptr) {
            return false;
        }
        given[index] = args[nargs + k];
    }
    return given[0] != nullptr;
}

// Calls the type the interpreter's generic way, with an argument tuple and a keyword
// dictionary, so that the creation slot and Sysctl_init see exactly what the caller
// passed.
PyObject *call_through_init(PyObject *type, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyRef positional = PyRef::steal(PyTuple_New(nargs));
    if (!positional) {
        return nullptr;
    }
    for (Py_ssize_t index = 0; index < nargs; ++index) {
        PyTuple_SET_ITEM(positional.get(), index, Py_NewRef(args[index]));
    }
    PyRef keywords;
    const Py_ssize_t nkeywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkeywords > 0) {
        keywords = PyRef::steal(PyDict_New());
        if (!keywords) {
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < nkeywords; ++k) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                return nullptr;
            }
        }
    }
    return PyType_Type.tp_call(type, positional.get(), keywords.get());
}

int Sysctl_init(PyObject *op, PyObject *args, PyObject *kwds) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    PyObject *given[kArgumentCount] = {};
    // The parser may convert "type" before it notices a stray keyword, so it converts
    // into a local and the field changes only once every argument has been accepted.
    unsigned int type = self->type;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOI", const_cast<char **>(kwlist), &given[0],
                                     &given[1], &given[2], &given[3], &given[4], &given[5],
                                     &type)) {
        return -1;
    }
    store_arguments(self, given, type);
    return 0;
}

// Calling the type. The plain forms (the factory's among them) are sorted here straight
// from the caller's arguments, with no tuple or dictionary in between; every other
// form, refusals included, goes the generic way through Sysctl_init, so a call is
// accepted or refused exactly as the initialiser accepts or refuses it.
PyObject *Sysctl_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *given[kArgumentCount] = {};
    if (!collect_arguments(args, nargs, kwnames, given)) {
        return call_through_init(type, args, nargs, kwnames);
    }
    PyObject *kind = given[kTypeArgument];
    unsigned int converted = 0;
    if (kind != nullptr) {
        // An int converts without running any code; anything else is the parser's.
        if (!PyLong_Check(kind)) {
            return call_through_init(type, args, nargs, kwnames);
        }
        converted = static_cast<unsigned int>(PyLong_AsUnsignedLongMask(kind));
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    // The creation slot, as a generic call makes it; it looks at no argument.
    PyRef no_arguments = PyRef::steal(PyTuple_New(0));
    if (!no_arguments) {
        return nullptr;
    }
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    PyRef self = PyRef::steal(cls->tp_new(cls, no_arguments.get(), nullptr));
    if (!self) {
        return nullptr;
    }
    store_arguments(reinterpret_cast<SysctlObject *>(self.get()), given, converted);
    return self.release();
}

// Nodes take part in cycle collection: a script may store anything in a field,
// the node itself included.
int Sysctl_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    Py_VISIT(self->name);
    Py_VISIT(self->value);
    Py_VISIT(self->description);
    Py_VISIT(self->writable);
    Py_VISIT(self->tuneable);
    Py_VISIT(self->oid);
    return 0;
}

int Sysctl_clear(PyObject *op) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->value);
    Py_CLEAR(self->description);
    Py_CLEAR(self->writable);
    Py_CLEAR(self->tuneable);
    Py_CLEAR(self->oid);
    return 0;
}

void Sysctl_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    PyObject_GC_UnTrack(op);
    // Releasing a long chain of nodes (each the value of the next) would nest one
    // release per link on the C stack; the trashcan defers the deeper ones.
    Py_TRASHCAN_BEGIN(op, Sysctl_dealloc)
        std::free(self->mib);
        std::free(self->fmt);
        Sysctl_clear(op);
        Py_TYPE(op)->tp_free(op);
    Py_TRASHCAN_END
}

PyObject *Sysctl_repr(PyObject *op) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    if (self->name == nullptr) {
        // Made by the creation slot alone: there is no name to format.
        return PyUnicode_FromString("<Sysctl: (no name)>");
    }
    // Formatting may run the name's own code, which may re-initialise this node and
    // drop the node's reference to the name: hold one of our own meanwhile.
    PyRef name = PyRef::new_ref(self->name);
    PyRef format = PyRef::steal(PyUnicode_FromString("<Sysctl: %s>"));
    if (!format) {
        return nullptr;
    }
    return PyUnicode_Format(format.get(), name.get());
}

PyMemberDef Sysctl_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(SysctlObject, name), Py_READONLY, "name"},
    {"writable", Py_T_OBJECT_EX, offsetof(SysctlObject, writable), Py_READONLY, "Can be written"},
    {"tuneable", Py_T_OBJECT_EX, offsetof(SysctlObject, tuneable), Py_READONLY, "Tuneable"},
    {"oid", Py_T_OBJECT_EX, offsetof(SysctlObject, oid), Py_READONLY, "OID MIB"},
    {"type", Py_T_UINT, offsetof(SysctlObject, type), Py_READONLY, "Data type of sysctl"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef Sysctl_getseters[] = {
    {"value", Sysctl_getvalue, Sysctl_setvalue, "sysctl value", nullptr},
    {"description", Sysctl_getdescr, nullptr, "sysctl description", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The creation slot stays empty here; module start-up fills it before readying the type.
// Slots not named are meant to be empty; GCC warns about each omitted designator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The formatter would join the first two lines: the head macro brings its own comma.
// clang-format off
PyTypeObject SysctlType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Sysctl",
    .tp_basicsize = sizeof(SysctlObject),
    .tp_itemsize = 0,
    .tp_dealloc = Sysctl_dealloc,
    .tp_repr = Sysctl_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Sysctl objects",
    .tp_traverse = Sysctl_traverse,
    .tp_clear = Sysctl_clear,
    .tp_members = Sysctl_members,
    .tp_getset = Sysctl_getseters,
    .tp_init = Sysctl_init,
    .tp_vectorcall = Sysctl_vectorcall,
};
// clang-format on
#pragma GCC diagnostic pop
