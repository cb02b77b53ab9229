// Turning errno values into Python exceptions, in one place.
#pragma once

#include <Python.h>

namespace kelvo {

// Sets OSError (the errno-specific subclass) for `err` and returns nullptr, so callers
// can write `return raise_os_error(err);`.
PyObject *raise_os_error(int err);

// The same, with `filename` (a str, borrowed) naming what the failed call was about.
PyObject *raise_os_error(int err, PyObject *filename);

}  // namespace kelvo
