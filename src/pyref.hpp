// A move-only owner of one strong reference to a Python object.
//
// Borrowed references stay raw PyObject*; anything this code owns lives in a PyRef, so
// every early return releases what was made so far.
#pragma once

#include <Python.h>

#include <utility>

namespace kelvo {

class PyRef {
public:
    PyRef() noexcept = default;

    // Takes over a reference the caller owns (the result of a "new reference" API).
    static PyRef steal(PyObject *obj) noexcept { return PyRef(obj); }

    // Takes a new reference to a borrowed object.
    static PyRef new_ref(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef &operator=(PyRef &&other) noexcept {
        if (this != &other) {
            Py_XSETREF(obj_, std::exchange(other.obj_, nullptr));
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject *get() const noexcept { return obj_; }
    // Hands the reference to the caller; this holder is empty afterwards.
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

}  // namespace kelvo
