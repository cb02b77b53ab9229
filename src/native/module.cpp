// kelvo._native: definition and start-up.
//
// A helper module of the kelvo package. It makes and reads _kelvo's own Sysctl objects,
// whose record it knows from the same header, so at start-up it takes the type from
// _kelvo and refuses to load if the record there is not the one it was built with.
#include "functions.hpp"
#include "pyref.hpp"
#include "state.hpp"
#include "sysctl_object.hpp"

using kelvo::PyRef;
using kelvo::native::module_state;
using kelvo::native::ModuleState;

namespace {

int native_traverse(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = module_state(module);
    if (state != nullptr) {
        Py_VISIT(state->sysctl_type);
    }
    return 0;
}

int native_clear(PyObject *module) {
    ModuleState *state = module_state(module);
    if (state != nullptr) {
        Py_CLEAR(state->sysctl_type);
    }
    return 0;
}

// A function taking keywords, in the method table's one pointer type.
template <PyObject *(*function)(PyObject *, PyObject *, PyObject *)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

namespace native = kelvo::native;

PyMethodDef native_methods[] = {
    {"lookup", native::lookup, METH_VARARGS, native::lookup_doc},
    {"format_of", native::format_of, METH_VARARGS, native::format_of_doc},
    {"kind_word", native::kind_word, METH_VARARGS, native::kind_word_doc},
    {"start_error", native::start_error, METH_NOARGS, native::start_error_doc},
    {"capture", with_keywords<native::capture>(), METH_VARARGS | METH_KEYWORDS,
     native::capture_doc},
    {"read_tree", native::read_tree, METH_VARARGS, native::read_tree_doc},
    {"kind_word_names", native::kind_word_names, METH_VARARGS, native::kind_word_names_doc},
    {"value_of", native::value_of, METH_VARARGS, native::value_of_doc},
    {"raw_value", native::raw_value, METH_VARARGS, native::raw_value_doc},
    {"prometheus_text", with_keywords<native::prometheus_text>(), METH_VARARGS | METH_KEYWORDS,
     native::prometheus_text_doc},
    {"walk_next", native::walk_next, METH_VARARGS, native::walk_next_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kelvo._native",
    .m_doc =
        "Lookups, object details, captures, saved trees and metrics behind the kelvo\n"
        "package; use the names of kelvo and kelvo.fleet.",
    .m_size = sizeof(ModuleState),
    .m_methods = native_methods,
    .m_slots = nullptr,
    .m_traverse = native_traverse,
    .m_clear = native_clear,
    .m_free = nullptr,
};

// _kelvo.Sysctl, checked to be a type with the record this module reads; null with
// ImportError set otherwise.
PyObject *take_sysctl_type() {
    PyRef kelvo_module = PyRef::steal(PyImport_ImportModule("_kelvo"));
    if (!kelvo_module) {
        return nullptr;
    }
    PyRef type = PyRef::steal(PyObject_GetAttrString(kelvo_module.get(), "Sysctl"));
    if (!type) {
        PyErr_Clear();
    } else if (PyType_Check(type.get()) &&
               reinterpret_cast<PyTypeObject *>(type.get())->tp_basicsize ==
                   static_cast<Py_ssize_t>(sizeof(kelvo::SysctlObject))) {
        return type.release();
    }
    PyErr_SetString(PyExc_ImportError,
                    "kelvo._native: _kelvo.Sysctl is not the Sysctl type this module was "
                    "built for; reinstall kelvo");
    return nullptr;
}

}  // namespace

namespace kelvo::native {

PyTypeObject *sysctl_type(PyObject *module) {
    ModuleState *state = module_state(module);
    if (state == nullptr || state->sysctl_type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "kelvo._native module state is gone");
        return nullptr;
    }
    return state->sysctl_type;
}

}  // namespace kelvo::native

PyMODINIT_FUNC PyInit__native(void) {
    if (!kelvo::native::check_started()) {
        return nullptr;
    }
    PyRef type = PyRef::steal(take_sysctl_type());
    if (!type) {
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_Create(&native_module));
    if (!module) {
        return nullptr;
    }
    module_state(module.get())->sysctl_type = reinterpret_cast<PyTypeObject *>(type.release());
    return module.release();
}
