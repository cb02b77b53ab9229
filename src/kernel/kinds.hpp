// The kernel's kind word: an entry's kind in the low four bits, its flags above them.
//
// The one C++ definition of the kinds, the flags and what the code knows about each
// kind: the binding, the tree-file engine, the simulator and kelvo._native all read them
// from here. No Python. The simulator's C header (kelvo_sim.h) spells the same numbers
// for C callers, and the simulator checks at compile time that they agree.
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

// Flags: the bits above the kind. Any other bit may be set too; these have names.
inline constexpr uint32_t kFlagReadable = 0x80000000;
inline constexpr uint32_t kFlagWritable = 0x40000000;
inline constexpr uint32_t kFlagDormant = 0x20000000;     // absent for calls and walks
inline constexpr uint32_t kFlagAnybody = 0x10000000;     // any user may write it
inline constexpr uint32_t kFlagSecure = 0x08000000;      // writes depend on the securelevel
inline constexpr uint32_t kFlagPrison = 0x04000000;      // a jail's root may write it
inline constexpr uint32_t kFlagDynamic = 0x02000000;     // added at run time
inline constexpr uint32_t kFlagSkip = 0x01000000;        // the next query passes it by
inline constexpr uint32_t kFlagTunable = 0x00080000;     // also a loader tunable
inline constexpr uint32_t kFlagMpsafe = 0x00040000;      // its handler needs no Giant
inline constexpr uint32_t kFlagVnet = 0x00020000;        // one per network stack
inline constexpr uint32_t kFlagDying = 0x00010000;       // being removed
inline constexpr uint32_t kFlagCapRead = 0x00008000;     // readable in capability mode
inline constexpr uint32_t kFlagCapWrite = 0x00004000;    // writable in capability mode
inline constexpr uint32_t kFlagStatistics = 0x00002000;  // counts events
inline constexpr uint32_t kFlagNoFetch = 0x00001000;     // the tunable is not fetched
inline constexpr uint32_t kFlagNeedGiant = 0x00000800;   // its handler needs Giant
// A secure entry refuses writes while the securelevel is above the level held in these
// bits (0 to 2 in use).
inline constexpr uint32_t kSecureLevelMask = 0x00F00000;
inline constexpr unsigned kSecureLevelShift = 20;

struct KindInfo {
    const char *name;            // as tree files and error messages name the kind
    size_t width;                // bytes of one integer element on amd64; 0 for the others
    bool is_signed;              // for integer kinds
    const char *default_format;  // the format text an entry of the kind has unless given one
};

// Indexed by kind; kind 0 is no kind.
inline constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {"", 0, false, ""},
    {"node", 0, false, "N"},
    {"int", 4, true, "I"},
    {"string", 0, false, "A"},
    {"s64", 8, true, "Q"},
    {"opaque", 0, false, "S"},
    {"uint", 4, false, "IU"},
    {"long", 8, true, "L"},
    {"ulong", 8, false, "LU"},
    {"u64", 8, false, "QU"},
    {"u8", 1, false, "CU"},
    {"u16", 2, false, "SU"},
    {"s8", 1, true, "C"},
    {"s16", 2, true, "S"},
    {"s32", 4, true, "I"},
    {"u32", 4, false, "IU"},
}};

// Kinds 1 to 15; 0 and the numbers above 15 (a script may store any) are none.
constexpr bool is_kind(uint32_t kind) { return kind >= kKindNode && kind < kKindCount; }

// The facts about a kind; anything that is no kind has none.
constexpr KindInfo kind_info(uint32_t kind) { return kind < kKindCount ? kKinds[kind] : kKinds[0]; }

// Kinds whose value is an array of integers of one width.
constexpr bool is_integer_kind(uint32_t kind) { return kind_info(kind).width != 0; }

// The fixed-width kinds 10 to 15 (u8 to u32), which came after the others.
constexpr bool is_fixed_width_kind(uint32_t kind) { return kind >= kKindU8 && kind <= kKindU32; }

}  // namespace kelvo
