// capture(): the running kernel's tree as the text of a saved tree.
#include "errors.hpp"
#include "functions.hpp"
#include "native/glue.hpp"
#include "native/tree_capture.hpp"
#include "pyref.hpp"

namespace kelvo::native {

namespace {

// Tells `progress` (or nobody) how far the capture got; false once it raised or a
// signal handler did, which stops the capture with that exception.
bool report_progress(PyObject *progress, size_t entries) {
    // `progress` must be a real object here: None means no callback, while a null pointer would
    // fail this test and be called.
    if (progress != Py_None) {
        PyRef count = PyRef::steal(PyLong_FromSize_t(entries));
        if (!count) {
            return false;
        }
        // The callback's return value is dropped, so returning False does not stop the capture;
        // only raising does.
        PyRef result = PyRef::steal(PyObject_CallOneArg(progress, count.get()));
        if (!result) {
            return false;
        }
    }
    // Runs with or without a callback, so Ctrl-C can interrupt a capture that reports to nobody. A
    // nonzero result means a signal handler raised and its exception is set.
    return PyErr_CheckSignals() == 0;
}

// Builds a list of (name, reason) tuples and returns a new reference, or null on failure; an empty
// vector gives an empty list, not None.
PyObject *problem_list(const std::vector<CaptureProblem> &problems) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (const CaptureProblem &problem : problems) {
        PyRef name = PyRef::steal(text_object(problem.name));
        PyRef reason = PyRef::steal(text_object(problem.reason));
        if (!name || !reason) {
            return nullptr;
        }
        PyRef pair = PyRef::steal(PyTuple_Pack(2, name.get(), reason.get()));
        // The tuple and the list each take references of their own, so the PyRefs still drop
        // theirs on every path, including the early returns.
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

// `progress` is borrowed from `arguments`, which must outlive the walk because the lambda keeps
// only the bare pointer.
PyObject *run_capture(const WalkArguments &arguments) {
    PyObject *progress = arguments.callback;
    TreeCapture capture([progress](size_t entries) { return report_progress(progress, entries); });
    const KernelStatus status = walk_names(capture, arguments);
    // Comes before the status check: raising an OSError here would replace the exception that the
    // callback or signal handler left set.
    if (capture.stopped()) {
        return nullptr;  // the exception that stopped it is set
    }
    if (status.failed()) {
        return raise_os_error(status.error());
    }
    const std::string text = capture.text();
    // Strict decoding makes bytes that are not valid UTF-8 raise an error instead of being
    // silently replaced in the saved tree.
    PyRef tree_text = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    PyRef problems = PyRef::steal(problem_list(capture.problems()));
    if (!tree_text || !problems) {
        return nullptr;
    }
    return PyTuple_Pack(2, tree_text.get(), problems.get());
}

}  // namespace

// The first line and the "--" after it are the form from which CPython takes `__text_signature__`,
// so keep their layout.
const char capture_doc[] =
    "capture(names=None, progress=None)\n--\n\n"
    "The running kernel's tree as the text of a saved tree, and what it left out.\n\n"
    "Walks with the query that includes skipped entries and plain nodes, and reads\n"
    "each entry's name, kind word, format, description, label and value; it never\n"
    "writes. A value that cannot be read is written as @fails(ERRNAME), with the\n"
    "error the read gave; so is a node with a handler (EOPNOTSUPP when its read\n"
    "succeeds, since its answer depends on the components after it).\n\n"
    "names: None for the whole tree, or dotted names, each captured with the nodes\n"
    "above it and everything beneath it. progress: None, or a callable given the\n"
    "number of entries read so far every 1024 entries; what it raises stops the\n"
    "capture.\n\n"
    "Returns (text, problems): problems lists (name, reason) for each entry that a\n"
    "tree file cannot hold and each unknown name. Raises OSError when the walk\n"
    "itself fails.";

PyObject *capture(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *const kwlist[] = {"names", "progress", nullptr};
    return guarded([&]() -> PyObject * {
        WalkArguments arguments;
        if (!parse_walk_arguments(args, kwds, kwlist, "|OO:capture", arguments)) {
            return nullptr;
        }
        return run_capture(arguments);
    });
}

}  // namespace kelvo::native
