#include "codec.hpp"

#include "kernel/records.hpp"
#include "sysctl_object.hpp"

#include <climits>
#include <cstring>

namespace kelvo {

static_assert(ctl_size ==
                  std::array<size_t, kKindCount>{0, 0, 4, 0, 8, 0, 4, 8, 8, 8, 0, 0, 0, 0, 0, 0},
              "element sizes of the numeric kinds on amd64");

namespace {

template <typename T>
T load(const char *at) {
    T result;
    std::memcpy(&result, at, sizeof result);
    return result;
}

PyObject *decode_integer(uint32_t kind, const char *at) {
    switch (kind) {
        case kKindInt: return PyLong_FromLong(load<int32_t>(at));
        case kKindUint: return PyLong_FromLong(static_cast<long>(load<uint32_t>(at)));
        case kKindS64: return PyLong_FromLongLong(load<int64_t>(at));
        case kKindLong: return PyLong_FromLong(load<long>(at));
        case kKindUlong: return PyLong_FromUnsignedLong(load<unsigned long>(at));
        default:  // kKindU64
            return PyLong_FromUnsignedLongLong(load<uint64_t>(at));
    }
}

// One element gives an integer; more give a list; less than one gives an empty list,
// so nothing past the data is ever read.
PyObject *decode_numeric(uint32_t kind, const char *data, size_t len) {
    const size_t element = ctl_size[kind];
    if (len == element) {
        return decode_integer(kind, data);
    }
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (size_t offset = 0; len - offset >= element; offset += element) {
        PyRef item = PyRef::steal(decode_integer(kind, data + offset));
        if (!item || PyList_Append(list.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

PyObject *decode_string(const char *data, size_t len) {
    return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(strnlen(data, len)), "strict");
}

// One field of the clock record, under its own name.
bool put_clock_field(PyObject *dict, const records::Field &field, const char *record) {
    PyRef item = PyRef::steal(PyLong_FromLong(load<int32_t>(record + field.offset)));
    return item && PyDict_SetItemString(dict, field.name, item.get()) == 0;
}

PyObject *decode_clockinfo(const char *data) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    // Keys in this order; the spare word is not part of the record's view.
    using namespace records::clockinfo;
    static_assert(kHz.width == 4 && kTick.width == 4 && kProfhz.width == 4 && kStathz.width == 4);
    if (!put_clock_field(dict.get(), kHz, data) || !put_clock_field(dict.get(), kTick, data) ||
        !put_clock_field(dict.get(), kProfhz, data) ||
        !put_clock_field(dict.get(), kStathz, data)) {
        return nullptr;
    }
    return dict.release();
}

bool is_clockinfo(const char *fmt, size_t len) {
    return fmt != nullptr && std::strcmp(fmt, records::kClockinfo.format) == 0 &&
           len >= records::kClockinfo.size;
}

PyObject *decode_bytes(const char *data, size_t len) {
    return PyByteArray_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
}

bool invalid_type() {
    PyErr_SetString(PyExc_TypeError, "Invalid type");
    return false;
}

// What an assignment to an integer kind accepts: a signed kind its C type's range; an
// unsigned kind 0 to its maximum and also the negatives of the signed type of its
// width, written as two's complement, so that -1 still means all ones. Both ranges
// start at -2**(bits-1); they differ only at the top.
bool fits_32_bits(const KindInfo &info, long long number) {
    const long long high = info.is_signed ? INT32_MAX : static_cast<long long>(UINT32_MAX);
    return number >= INT32_MIN && number <= high;
}

bool out_of_range(const KindInfo &info) {
    const int bits = static_cast<int>(8 * info.width);
    PyErr_Format(PyExc_OverflowError, "value out of range for kind %s (-2**%d to 2**%d-1)",
                 info.name, bits - 1, info.is_signed ? bits - 1 : bits);
    return false;
}

// The bits an exact int stands for in an integer kind, or false with OverflowError
// naming the kind and its range.
bool integer_bits(const KindInfo &info, PyObject *value, uint64_t &bits) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow == 0) {
        // Every signed 64-bit number is in both 64-bit ranges.
        if (info.width == 8 || fits_32_bits(info, number)) {
            bits = static_cast<uint64_t>(number);
            return true;
        }
        return out_of_range(info);
    }
    if (overflow > 0 && info.width == 8 && !info.is_signed) {
        // Above 2**63-1: only an unsigned 64-bit kind goes on, up to 2**64-1.
        const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(value);
        if (!(unsigned_number == ULLONG_MAX && PyErr_Occurred())) {
            bits = unsigned_number;
            return true;
        }
        PyErr_Clear();
    }
    return out_of_range(info);
}

bool encode_integer(uint32_t kind, PyObject *value, EncodedValue &out) {
    if (!PyLong_CheckExact(value)) {
        return invalid_type();
    }
    const KindInfo info = kind_info(kind);
    uint64_t bits = 0;
    if (!integer_bits(info, value, bits)) {
        return false;
    }
    if (info.width == 8) {
        out.set_inline(&bits, sizeof bits);
    } else {
        const uint32_t low = static_cast<uint32_t>(bits);
        out.set_inline(&low, sizeof low);
    }
    return true;
}

bool encode_string(PyObject *value, EncodedValue &out) {
    if (!PyUnicode_CheckExact(value)) {
        return invalid_type();
    }
    PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(value, "utf-8", "strict"));
    if (!encoded) {
        PyErr_Clear();
        return invalid_type();
    }
    // The kernel gets no terminator, and nothing from the first NUL on.
    const size_t size = strnlen(PyBytes_AS_STRING(encoded.get()),
                                static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    out.set_text(std::move(encoded), size);
    return true;
}

bool copy_bytearray(PyObject *value, EncodedValue &out) {
    const size_t size = static_cast<size_t>(PyByteArray_GET_SIZE(value));
    MallocBuffer block;
    if (!block.allocate(size)) {
        PyErr_NoMemory();
        return false;
    }
    if (size > 0) {
        std::memcpy(block.data(), PyByteArray_AS_STRING(value), size);
    }
    out.set_block(std::move(block));
    return true;
}

bool encode_opaque(PyObject *value, EncodedValue &out) {
    if (!PyByteArray_Check(value)) {
        return invalid_type();
    }
    return copy_bytearray(value, out);
}

}  // namespace

void EncodedValue::set_inline(const void *bytes, size_t size) noexcept {
    std::memcpy(inline_, bytes, size);
    data_ = reinterpret_cast<const char *>(inline_);
    size_ = size;
}

void EncodedValue::set_text(PyRef encoded, size_t size) noexcept {
    text_ = std::move(encoded);
    data_ = PyBytes_AS_STRING(text_.get());
    size_ = size;
}

void EncodedValue::set_block(MallocBuffer block) noexcept {
    block_ = std::move(block);
    data_ = block_.data();
    size_ = block_.size();
}

PyObject *decode_value(uint32_t kind, const char *fmt, const char *data, size_t len) {
    if (is_numeric_kind(kind)) {
        return decode_numeric(kind, data, len);
    }
    if (kind == kKindString) {
        return decode_string(data, len);
    }
    if (kind == kKindOpaque && is_clockinfo(fmt, len)) {
        return decode_clockinfo(data);
    }
    return decode_bytes(data, len);
}

bool encode_value(uint32_t kind, PyObject *value, EncodedValue &out) {
    if (kind == kKindString) {
        return encode_string(value, out);
    }
    if (kind == kKindOpaque) {
        return encode_opaque(value, out);
    }
    if (is_numeric_kind(kind)) {
        return encode_integer(kind, value, out);
    }
    return invalid_type();
}

size_t small_kind_width(uint32_t kind) {
    return is_fixed_width_kind(kind) ? kKinds[kind].width : 0;
}

bool encode_small_kind(uint32_t kind, PyObject *value, EncodedValue &out) {
    const size_t width = small_kind_width(kind);
    if (width == 0 || !PyByteArray_Check(value) ||
        static_cast<size_t>(PyByteArray_GET_SIZE(value)) != width) {
        return invalid_type();
    }
    return copy_bytearray(value, out);
}

}  // namespace kelvo
