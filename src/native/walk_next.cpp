// walk_next(): one step of a walk, so that a caller can show each entry as it comes and
// knows exactly where a walk that fails stopped.
#include "errors.hpp"
#include "factory.hpp"
#include "functions.hpp"
#include "kernel_call.hpp"
#include "pyref.hpp"
#include "state.hpp"

#include <cerrno>
#include <climits>

using kelvo::EntryFormat;
using kelvo::KernelStatus;
using kelvo::MetaQuery;
using kelvo::NumericName;
using kelvo::PyRef;

namespace kelvo::native {

namespace {

// Reads a sequence of ints into `name`; false with TypeError, ValueError or
// OverflowError set when it is not a numeric name the kernel could take.
bool numeric_name_argument(PyObject *sequence, NumericName &name) {
    // A list or tuple comes back as itself with one more reference, and any other iterable is
    // first copied into a new list. The items read below are borrowed from this object, so the
    // holder has to outlive the loop.
    PyRef items = PyRef::steal(PySequence_Fast(sequence, "after must be a sequence of int"));
    if (!items) {
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The count is checked before the loop, which writes components by index. An empty sequence
    // passes and gives a name of length 0.
    if (count > static_cast<Py_ssize_t>(kMaxNameComponents)) {
        PyErr_Format(PyExc_ValueError, "a numeric name has at most %u components",
                     kMaxNameComponents);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.get(), i);
        // Subclasses of int pass too, so True is taken as 1.
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "a component must be an int, not %.100s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        const long component = PyLong_AsLong(item);
        // -1 is also a legal component, so only a pending exception tells a failed conversion from
        // a real -1.
        if (component == -1 && PyErr_Occurred()) {
            return false;
        }
        // Where long has 64 bits, 2147483648 converts without an error and is refused here, while
        // negative values down to INT_MIN are accepted.
        if (component < INT_MIN || component > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "a component must fit 32 bits");
            return false;
        }
        name.components[i] = static_cast<int>(component);
    }
    // The length is set last, so after a failure the name may hold some components without a
    // matching length, and the caller must drop it.
    name.length = static_cast<unsigned int>(count);
    return true;
}

}  // namespace

const char walk_next_doc[] =
    "walk_next($module, after, include_skipped, /)\n--\n\n"
    "The entry that follows the numeric name `after` in the kernel's order, as a\n"
    "Sysctl object made as filter() makes its objects; None past the last entry.\n\n"
    "Without include_skipped it steps as filter() does without a name (leaves and\n"
    "handler nodes, skip subtrees left out), with it as filter() does with one\n"
    "(every entry). OSError when the kernel fails (ENOMEM for an entry deeper than\n"
    "22 components, a format or a dotted name that does not fit), and\n"
    "UnicodeDecodeError for a dotted name that is not UTF-8.";

PyObject *walk_next(PyObject *module, PyObject *args) {
    PyObject *after = nullptr;
    int include_skipped = 0;
    // The "p" format takes the truth value of any object, and `after` stays a borrowed reference.
    if (!PyArg_ParseTuple(args, "Op:walk_next", &after, &include_skipped)) {
        return nullptr;
    }
    PyTypeObject *type = sysctl_type(module);
    if (type == nullptr) {
        return nullptr;
    }
    NumericName position;
    if (!numeric_name_argument(after, position)) {
        return nullptr;
    }
    const MetaQuery next = include_skipped ? MetaQuery::next_no_skip : MetaQuery::next;
    NumericName entry;
    const KernelStatus stepped = next_entry(next, position, entry, kWalkNameComponents);
    // The end of the walk arrives as an error too, so it has to be tested before the general
    // failure check, or a finished walk would raise OSError.
    if (stepped.failed_with(ENOENT)) {
        Py_RETURN_NONE;  // past the last entry
    }
    if (stepped.failed()) {
        return raise_os_error(stepped.error());
    }
    EntryFormat format;
    // ENOENT gets no special treatment here: once the step has found an entry, a failure to
    // describe it raises OSError rather than looking like the end of the walk.
    const KernelStatus described = query_format(entry.components, entry.length, format);
    if (described.failed()) {
        return raise_os_error(described.error());
    }
    return make_sysctl(type, entry.components, entry.length, format.kind_word, format.text);
}

}  // namespace kelvo::native
