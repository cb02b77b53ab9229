// The kinds of the kernel's kind word and what the binding knows about each.
//
// One table: the element sizes of the codec, the widths of the fixed-width kinds and
// the module's kind constants all come from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvo {

// Kinds: the low four bits of the kind word.
inline constexpr uint32_t kKindMask = 0xF;
inline constexpr uint32_t kKindNode = 1;
inline constexpr uint32_t kKindInt = 2;
inline constexpr uint32_t kKindString = 3;
inline constexpr uint32_t kKindS64 = 4;
inline constexpr uint32_t kKindOpaque = 5;
inline constexpr uint32_t kKindUint = 6;
inline constexpr uint32_t kKindLong = 7;
inline constexpr uint32_t kKindUlong = 8;
inline constexpr uint32_t kKindU64 = 9;
inline constexpr uint32_t kKindU8 = 10;
inline constexpr uint32_t kKindU16 = 11;
inline constexpr uint32_t kKindS8 = 12;
inline constexpr uint32_t kKindS16 = 13;
inline constexpr uint32_t kKindS32 = 14;
inline constexpr uint32_t kKindU32 = 15;
inline constexpr size_t kKindCount = 16;

// Flags of the kind word that discovery reports.
inline constexpr uint32_t kFlagWritable = 0x40000000;
inline constexpr uint32_t kFlagTunable = 0x00080000;

struct KindInfo {
    const char *name;  // as error messages name the kind
    size_t width;      // bytes of one integer element on amd64; 0 for the other kinds
    bool is_signed;    // for integer kinds
    bool decoded;      // the codec turns it into Python integers (kinds 2 and 4 to 9)
};

// Indexed by kind. The fixed-width kinds 10 to 15 have a width but are handed to
// Python as raw bytes; only the numeric kinds 2 and 4 to 9 are decoded.
inline constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {"kind 0", 0, false, false},
    {"node", 0, false, false},
    {"int", 4, true, true},
    {"string", 0, false, false},
    {"s64", 8, true, true},
    {"opaque", 0, false, false},
    {"uint", 4, false, true},
    {"long", 8, true, true},
    {"ulong", 8, false, true},
    {"u64", 8, false, true},
    {"u8", 1, false, false},
    {"u16", 2, false, false},
    {"s8", 1, true, false},
    {"s16", 2, true, false},
    {"s32", 4, true, false},
    {"u32", 4, false, false},
}};

// The facts about a kind; kinds above 15 (a script may store any number) have none.
constexpr KindInfo kind_info(uint32_t kind) {
    return kind < kKindCount ? kKinds[kind] : KindInfo{"unknown kind", 0, false, false};
}

// Integer kinds the codec reads and writes as Python ints.
constexpr bool is_numeric_kind(uint32_t kind) { return kind_info(kind).decoded; }

// Kinds a discovered object's assignment writes through the codec (2 to 9).
constexpr bool is_codec_kind(uint32_t kind) { return kind >= kKindInt && kind <= kKindU64; }

// Fixed-width kinds 10 to 15, written from a bytearray of exactly their width.
constexpr bool is_fixed_width_kind(uint32_t kind) { return kind >= kKindU8 && kind <= kKindU32; }

// The module's kind constants, in the order they become module attributes.
struct KindConstant {
    const char *name;
    uint32_t value;
};
inline constexpr KindConstant kKindConstants[] = {
    {"CTLTYPE", kKindMask},          {"CTLTYPE_NODE", kKindNode},
    {"CTLTYPE_INT", kKindInt},       {"CTLTYPE_STRING", kKindString},
    {"CTLTYPE_OPAQUE", kKindOpaque}, {"CTLTYPE_STRUCT", kKindOpaque},
    {"CTLTYPE_UINT", kKindUint},     {"CTLTYPE_LONG", kKindLong},
    {"CTLTYPE_ULONG", kKindUlong},   {"CTLTYPE_S64", kKindS64},
    {"CTLTYPE_U64", kKindU64},
};

}  // namespace kelvo
