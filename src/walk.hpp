// Tree discovery: the module function behind filter().
#pragma once

#include <Python.h>

PyObject *sysctl_filter(PyObject *module, PyObject *args, PyObject *kwds);
