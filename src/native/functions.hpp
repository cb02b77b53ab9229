// The functions of kelvo._native, with the docstrings the method table hands out.
//
// Each takes the module as `module`, so it reaches the Sysctl type through the module
// state. A new function goes here, in its own source file, and into the method table in
// module.cpp.
#pragma once

#include <Python.h>

namespace kelvo::native {

PyObject *lookup(PyObject *module, PyObject *args);
extern const char lookup_doc[];

PyObject *format_of(PyObject *module, PyObject *args);
extern const char format_of_doc[];

PyObject *kind_word(PyObject *module, PyObject *args);
extern const char kind_word_doc[];

PyObject *start_error(PyObject *module, PyObject *unused);
extern const char start_error_doc[];

// False with ImportError set, naming the file as its path, when the simulated kernel
// could not load the KELVO_SIM_TREE or KELVO_SIM_STATE file: nothing this module does
// could work then. Reading the file stops for a signal whose handler raises: false with
// its exception.
bool check_started();

PyObject *capture(PyObject *module, PyObject *args, PyObject *kwds);
extern const char capture_doc[];

PyObject *read_tree(PyObject *module, PyObject *args);
extern const char read_tree_doc[];

PyObject *kind_word_names(PyObject *module, PyObject *args);
extern const char kind_word_names_doc[];

PyObject *value_of(PyObject *module, PyObject *args);
extern const char value_of_doc[];

PyObject *raw_value(PyObject *module, PyObject *args);
extern const char raw_value_doc[];

PyObject *prometheus_text(PyObject *module, PyObject *args, PyObject *kwds);
extern const char prometheus_text_doc[];

PyObject *walk_next(PyObject *module, PyObject *args);
extern const char walk_next_doc[];

}  // namespace kelvo::native
