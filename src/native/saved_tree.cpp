// read_tree() and kind_word_names(): saved trees read by the tree-file engine, the one
// the simulated kernel loads its trees with.
#include "functions.hpp"
#include "native/glue.hpp"
#include "pyref.hpp"

#include "treefile/errno_names.hpp"
#include "treefile/parser.hpp"
#include "treefile/words.hpp"

namespace kelvo::native {

namespace {

// Text of a tree file as a str: bytes that are not UTF-8 become lone surrogates, as
// Python decodes the command line and file names, so that two different texts never
// become the same str (escapes would make the byte 0xff and the four characters
// "\xff" one name).
PyObject *tree_text(const std::string &text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                "surrogateescape");
}

PyObject *optional_text(const std::optional<std::string> &text) {
    if (!text) {
        Py_RETURN_NONE;
    }
    return tree_text(*text);
}

// Signals are handled every this many entries while the list is made.
constexpr size_t kEntriesBetweenChecks = 4096;

// "@counter", "@fails(EPERM)", or None for a value the entry holds itself.
PyObject *handler_text(const treefile::Entry &entry) {
    if (entry.handler == treefile::Handler::none) {
        Py_RETURN_NONE;
    }
    std::string text = std::string("@") + treefile::handler_name(entry.handler);
    if (entry.handler == treefile::Handler::fails) {
        const char *error = treefile::errno_name(entry.handler_error);
        text += std::string("(") + (error != nullptr ? error : "EIO") + ")";
    }
    return tree_text(text);
}

// (name, kind_word, format, value, handler, description, label) of one entry.
PyObject *entry_tuple(const treefile::Entry &entry) {
    const bool computed = entry.handler != treefile::Handler::none;
    PyRef fields[] = {
        PyRef::steal(tree_text(treefile::Tree::dotted_name(entry))),
        PyRef::steal(PyLong_FromUnsignedLong(entry.kind_word)),
        PyRef::steal(tree_text(entry.format)),
        PyRef::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(entry.value.data()),
                                      static_cast<Py_ssize_t>(computed ? 0 : entry.value.size()))),
        PyRef::steal(handler_text(entry)),
        PyRef::steal(optional_text(entry.description)),
        PyRef::steal(optional_text(entry.label)),
    };
    constexpr Py_ssize_t kCount = sizeof fields / sizeof fields[0];
    PyRef tuple = PyRef::steal(PyTuple_New(kCount));
    if (!tuple) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < kCount; ++i) {
        if (!fields[i]) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), i, fields[i].release());
    }
    return tuple.release();
}

// Appends the entries below `node` in pre-order (the recursion is as deep as a name
// has components, at most 24).
bool append_subtree(PyObject *list, const treefile::Entry &node) {
    for (const auto &[number, child] : node.children) {
        PyRef item = PyRef::steal(entry_tuple(*child));
        if (!item || PyList_Append(list, item.get()) < 0) {
            return false;
        }
        if (static_cast<size_t>(PyList_GET_SIZE(list)) % kEntriesBetweenChecks == 0 &&
            PyErr_CheckSignals() < 0) {
            return false;
        }
        if (!append_subtree(list, *child)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char read_tree_doc[] =
    "read_tree(text, /)\n--\n\n"
    "The entries of a tree file's text (str or bytes), in the kernel's order\n"
    "(pre-order, children by number), read by the parser the simulated kernel uses.\n\n"
    "Each entry is a tuple (name, kind_word, format, value, handler, description,\n"
    "label): value is the stored bytes (empty for a node or a handler), handler is\n"
    "None or the value column's @name (\"@counter\", \"@fails(EPERM)\"), description\n"
    "and label are None when the entry has none; bytes of a text that are not UTF-8\n"
    "are lone surrogates (\"surrogateescape\"). Raises ValueError naming the line\n"
    "when the text is not a tree file or goes beyond the bounds of one. Signals are\n"
    "handled while the text is read: a handler's exception (KeyboardInterrupt) stops\n"
    "the reading.";

PyObject *read_tree(PyObject *, PyObject *args) {
    Py_buffer text;
    if (!PyArg_ParseTuple(args, "s*:read_tree", &text)) {
        return nullptr;
    }
    PyObject *entries = guarded([&]() -> PyObject * {
        treefile::ReadFailure failure;
        const std::optional<treefile::Tree> tree = treefile::parse_tree(
            std::string_view(static_cast<const char *>(text.buf), static_cast<size_t>(text.len)),
            failure, {{}, PyErr_CheckSignals});
        if (failure.interrupted) {
            return nullptr;  // with the exception the signal's handler raised
        }
        if (!tree) {
            PyRef message = PyRef::steal(text_object(failure.message));
            if (message) {
                PyErr_SetObject(PyExc_ValueError, message.get());
            }
            return nullptr;
        }
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list || !append_subtree(list.get(), tree->root())) {
            return nullptr;
        }
        return list.release();
    });
    PyBuffer_Release(&text);
    return entries;
}

const char kind_word_names_doc[] =
    "kind_word_names(kind_word, /)\n--\n\n"
    "The kind and the flags of a kind word as a tree file writes them: for example\n"
    "(\"int\", \"RW|TUN\"), (\"node\", \"-\") when no flag is set; bits without a\n"
    "name as one hex literal (\"RD|0x00000100\"). The kind is \"\" for kind 0.";

PyObject *kind_word_names(PyObject *, PyObject *args) {
    PyObject *word = nullptr;
    if (!PyArg_ParseTuple(args, "O!:kind_word_names", &PyLong_Type, &word)) {
        return nullptr;
    }
    const unsigned long kind_word = PyLong_AsUnsignedLong(word);
    if (kind_word == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (kind_word > 0xFFFFFFFFul) {
        PyErr_SetString(PyExc_OverflowError, "a kind word has 32 bits");
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const auto bits = static_cast<uint32_t>(kind_word);
        PyRef kind = PyRef::steal(text_object(kind_info(bits & kKindMask).name));
        PyRef flags = PyRef::steal(text_object(treefile::format_flags(bits & ~kKindMask)));
        if (!kind || !flags) {
            return nullptr;
        }
        return PyTuple_Pack(2, kind.get(), flags.get());
    });
}

}  // namespace kelvo::native
