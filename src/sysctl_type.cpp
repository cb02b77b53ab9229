// The Sysctl type: record layout, members, construction, release and text form.
#include "sysctl_object.hpp"

#include "pyref.hpp"

#include <cstddef>
#include <cstdlib>

using kelvo::PyRef;
using kelvo::SysctlObject;

namespace {

const char *const kwlist[] = {"name", "value", "description", "writable",
                              "tuneable", "oid", "type", nullptr};

// Replaces a field with a new reference to `arg` when the argument was given.
void replace_field(PyObject *&field, PyObject *arg) {
    if (arg != nullptr) {
        Py_INCREF(arg);
        Py_XSETREF(field, arg);
    }
}

}  // namespace

static int Sysctl_init(PyObject *op, PyObject *args, PyObject *kwds) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    PyObject *name = nullptr, *value = nullptr, *description = nullptr;
    PyObject *writable = nullptr, *tuneable = nullptr, *oid = nullptr;
    // The parser may convert "type" before it notices a stray keyword, so it converts
    // into a local and the field changes only once every argument has been accepted.
    unsigned int type = self->type;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOI", const_cast<char **>(kwlist), &name,
                                     &value, &description, &writable, &tuneable, &oid, &type)) {
        return -1;
    }
    replace_field(self->name, name);
    replace_field(self->value, value);
    replace_field(self->description, description);
    replace_field(self->writable, writable);
    replace_field(self->tuneable, tuneable);
    replace_field(self->oid, oid);
    self->type = type;
    return 0;
}

static void Sysctl_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    std::free(self->mib);
    std::free(self->fmt);
    Py_XDECREF(self->name);
    Py_XDECREF(self->value);
    Py_XDECREF(self->description);
    Py_XDECREF(self->writable);
    Py_XDECREF(self->tuneable);
    Py_XDECREF(self->oid);
    Py_TYPE(op)->tp_free(op);
}

static PyObject *Sysctl_repr(PyObject *op) {
    auto *self = reinterpret_cast<SysctlObject *>(op);
    if (self->name == nullptr) {
        // Made by the creation slot alone: there is no name to format.
        return PyUnicode_FromString("<Sysctl: (no name)>");
    }
    PyRef format = PyRef::steal(PyUnicode_FromString("<Sysctl: %s>"));
    if (!format) {
        return nullptr;
    }
    return PyUnicode_Format(format.get(), self->name);
}

static PyMemberDef Sysctl_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(SysctlObject, name), Py_READONLY, "name"},
    {"writable", Py_T_OBJECT_EX, offsetof(SysctlObject, writable), Py_READONLY, "Can be written"},
    {"tuneable", Py_T_OBJECT_EX, offsetof(SysctlObject, tuneable), Py_READONLY, "Tuneable"},
    {"oid", Py_T_OBJECT_EX, offsetof(SysctlObject, oid), Py_READONLY, "OID MIB"},
    {"type", Py_T_UINT, offsetof(SysctlObject, type), Py_READONLY, "Data type of sysctl"},
    {nullptr, 0, 0, 0, nullptr},
};

static PyGetSetDef Sysctl_getseters[] = {
    {"value", Sysctl_getvalue, Sysctl_setvalue, "sysctl value", nullptr},
    {"description", Sysctl_getdescr, nullptr, "sysctl description", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The creation slot stays empty here; module start-up fills it before readying the type.
// Slots not named are meant to be empty; GCC warns about each omitted designator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject SysctlType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Sysctl",
    .tp_basicsize = sizeof(SysctlObject),
    .tp_itemsize = 0,
    .tp_dealloc = Sysctl_dealloc,
    .tp_repr = Sysctl_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Sysctl objects",
    .tp_members = Sysctl_members,
    .tp_getset = Sysctl_getseters,
    .tp_init = Sysctl_init,
};
#pragma GCC diagnostic pop
