// The value codec: kernel bytes of a kind to Python objects and back.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "buffer.hpp"
#include "kernel/kinds.hpp"
#include "pyref.hpp"

namespace kelvo {

// Integer kinds the codec reads and writes as Python ints: 2 and 4 to 9. The fixed-width
// kinds 10 to 15 have a width too, but are handed to Python as raw bytes.
constexpr bool is_numeric_kind(uint32_t kind) {
    return is_integer_kind(kind) && !is_fixed_width_kind(kind);
}

// Kinds a discovered object's assignment writes through the codec (2 to 9).
constexpr bool is_codec_kind(uint32_t kind) { return kind >= kKindInt && kind <= kKindU64; }

// Element size of the numeric kinds, indexed by kind 0 to 15; 0 for the others
// (the fixed-width kinds 10 to 15 included: they are handed out as raw bytes).
inline constexpr std::array<size_t, kKindCount> ctl_size = [] {
    std::array<size_t, kKindCount> sizes{};
    for (uint32_t kind = 0; kind < kKindCount; ++kind) {
        sizes[kind] = is_numeric_kind(kind) ? kKinds[kind].width : 0;
    }
    return sizes;
}();

// The bytes one write sends. Integers live inline; text keeps its encoded bytes object
// alive; opaque data is copied into an owned block. Valid until destroyed.
class EncodedValue {
public:
    EncodedValue() noexcept = default;
    // data() may point into this object, so it stays where it was made.
    EncodedValue(const EncodedValue &) = delete;
    EncodedValue &operator=(const EncodedValue &) = delete;

    const char *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

    void set_inline(const void *bytes, size_t size) noexcept;
    void set_text(PyRef encoded, size_t size) noexcept;
    void set_block(MallocBuffer block) noexcept;

private:
    unsigned char inline_[8] = {};
    PyRef text_;
    MallocBuffer block_;
    const char *data_ = reinterpret_cast<const char *>(inline_);
    size_t size_ = 0;
};

// Decodes `len` bytes of `data` by kind; `data[len]` must be a NUL. `fmt` may be null.
// Returns a new reference, or null with an exception set (text that is not UTF-8,
// memory).
PyObject *decode_value(uint32_t kind, const char *fmt, const char *data, size_t len);

// Encodes `value` for one of the kinds 2 to 9 into `out`. Returns false with TypeError
// "Invalid type" for an object of the wrong type, or OverflowError for an integer out
// of the kind's range.
bool encode_value(uint32_t kind, PyObject *value, EncodedValue &out);

// Width of the small integer kinds 10 to 15 (u8, u16, s8, s16, s32, u32); 0 otherwise.
size_t small_kind_width(uint32_t kind);

// Encodes a bytearray of exactly the small kind's width; false with TypeError
// "Invalid type" otherwise.
bool encode_small_kind(uint32_t kind, PyObject *value, EncodedValue &out);

}  // namespace kelvo
