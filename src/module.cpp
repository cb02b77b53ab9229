// The _kelvo module: definition, start-up, module state and module functions.
#include "kernel/kinds.hpp"
#include "sysctl_object.hpp"
#include "walk.hpp"

namespace {

// The module's kind constants, in the order they become module attributes.
struct KindConstant {
    const char *name;
    uint32_t value;
};
constexpr KindConstant kKindConstants[] = {
    {"CTLTYPE", kelvo::kKindMask},          {"CTLTYPE_NODE", kelvo::kKindNode},
    {"CTLTYPE_INT", kelvo::kKindInt},       {"CTLTYPE_STRING", kelvo::kKindString},
    {"CTLTYPE_OPAQUE", kelvo::kKindOpaque}, {"CTLTYPE_STRUCT", kelvo::kKindOpaque},
    {"CTLTYPE_UINT", kelvo::kKindUint},     {"CTLTYPE_LONG", kelvo::kKindLong},
    {"CTLTYPE_ULONG", kelvo::kKindUlong},   {"CTLTYPE_S64", kelvo::kKindS64},
    {"CTLTYPE_U64", kelvo::kKindU64},
};

struct ModuleState {
    PyObject *error;  // the module's Error class; not a module attribute
};

ModuleState *module_state(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

PyObject *error_out(PyObject *module, PyObject *) {
    ModuleState *state = module_state(module);
    if (state == nullptr || state->error == nullptr) {
        // Only after the module has been cleared; there is no class left to raise.
        PyErr_SetString(PyExc_SystemError, "_kelvo module state is gone");
        return nullptr;
    }
    PyErr_SetString(state->error, "something bad happened");
    return nullptr;
}

int sysctl_traverse(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = module_state(module);
    if (state != nullptr) {
        Py_VISIT(state->error);
    }
    return 0;
}

int sysctl_clear(PyObject *module) {
    ModuleState *state = module_state(module);
    if (state != nullptr) {
        Py_CLEAR(state->error);
    }
    return 0;
}

PyMethodDef SysctlMethods[] = {
    {"filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(sysctl_filter)),
     METH_VARARGS | METH_KEYWORDS, "Sysctl all"},
    {"error_out", error_out, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_kelvo",
    .m_doc = nullptr,
    .m_size = sizeof(ModuleState),
    .m_methods = SysctlMethods,
    .m_slots = nullptr,
    .m_traverse = sysctl_traverse,
    .m_clear = sysctl_clear,
    .m_free = nullptr,
};

// Adds the type and the kind constants. Start-up goes on whatever these report; a
// reference that PyModule_AddObject did not take over is given back.
void add_module_attributes(PyObject *module) {
    Py_INCREF(&SysctlType);
    if (PyModule_AddObject(module, "Sysctl", reinterpret_cast<PyObject *>(&SysctlType)) < 0) {
        Py_DECREF(&SysctlType);
        PyErr_Clear();
    }
    for (const KindConstant &constant : kKindConstants) {
        if (PyModule_AddIntConstant(module, constant.name, static_cast<long>(constant.value)) < 0) {
            PyErr_Clear();
        }
    }
}

}  // namespace

PyMODINIT_FUNC PyInit__kelvo(void) {
    SysctlType.tp_new = PyType_GenericNew;
    if (PyType_Ready(&SysctlType) < 0) {
        return nullptr;
    }
    PyObject *module = PyModule_Create2(&moduledef, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    ModuleState *state = module_state(module);
    state->error = PyErr_NewException("_kelvo.Error", nullptr, nullptr);
    if (state->error == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    add_module_attributes(module);
    return module;
}
