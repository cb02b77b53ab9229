// The Sysctl instance record and the functions bound into its type.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvo {

struct SysctlObject {
    PyObject_HEAD
    PyObject *name;         // dotted name (text from discovery, anything from a script)
    PyObject *value;        // value cache: empty, or the last value read or assigned
    PyObject *description;  // description cache
    PyObject *writable;
    PyObject *tuneable;
    PyObject *oid;  // numeric name as a list of ints; writes are addressed by it
    int32_t *mib;   // private numeric name, set by discovery only
    char *fmt;      // private format block, set by discovery only (see below)
    uint32_t miblen;
    uint32_t type;  // kind, 0 to 15 from discovery
};

// True for objects made by discovery, which carry a private numeric name.
inline bool is_discovered(const SysctlObject *self) { return self->mib != nullptr; }

// The format block behind `fmt` is one allocation: the format text, its NUL, then the
// full kind word the format query returned (4 bytes, native order, unaligned), flags
// included. Everything that reads `fmt` as text stops at the NUL and never sees the
// word; the release frees the whole block with one free().

// A new format block for `text` and `kind_word`, or null when the allocator fails.
inline char *new_format_block(const char *text, uint32_t kind_word) {
    const size_t text_size = std::strlen(text) + 1;
    char *block = static_cast<char *>(std::malloc(text_size + sizeof kind_word));
    if (block != nullptr) {
        std::memcpy(block, text, text_size);
        std::memcpy(block + text_size, &kind_word, sizeof kind_word);
    }
    return block;
}

// The kind word stored after the text of a format block.
inline uint32_t format_block_kind_word(const char *block) {
    uint32_t kind_word;
    std::memcpy(&kind_word, block + std::strlen(block) + 1, sizeof kind_word);
    return kind_word;
}

}  // namespace kelvo

extern PyTypeObject SysctlType;

PyObject *Sysctl_getvalue(PyObject *self, void *closure);
int Sysctl_setvalue(PyObject *self, PyObject *value, void *closure);
PyObject *Sysctl_getdescr(PyObject *self, void *closure);
