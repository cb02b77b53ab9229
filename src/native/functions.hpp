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

}  // namespace kelvo::native
