// Turning errno values into Python exceptions, in one place.
#pragma once

#include <Python.h>

namespace kelvo {

// Sets OSError (the errno-specific subclass) for `err` and returns nullptr, so callers
// can write `return raise_os_error(err);`.
PyObject *raise_os_error(int err);

}  // namespace kelvo
