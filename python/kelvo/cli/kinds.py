"""What the command line knows about kinds and flags of the kernel's kind word."""

from __future__ import annotations

from dataclasses import dataclass

KIND_MASK = 0xF

NODE, INT, STRING, S64, OPAQUE, UINT, LONG, ULONG, U64 = 1, 2, 3, 4, 5, 6, 7, 8, 9
U8, U16, S8, S16, S32, U32 = 10, 11, 12, 13, 14, 15

# Flags of the kind word that change what the command shows or refuses.
FLAG_WRITABLE = 0x40000000
FLAG_PRISON = 0x04000000
FLAG_SKIP = 0x01000000
FLAG_TUNABLE = 0x00080000
FLAG_VNET = 0x00020000
FLAG_STATS = 0x00002000

# The names sysctl(8) prints with -t and in its messages.
TYPE_NAMES = {
    NODE: "node",
    INT: "integer",
    STRING: "string",
    S64: "int64_t",
    OPAQUE: "opaque",
    UINT: "unsigned integer",
    LONG: "long integer",
    ULONG: "unsigned long",
    U64: "uint64_t",
    U8: "uint8_t",
    U16: "uint16_t",
    S8: "int8_t",
    S16: "int16_t",
    S32: "int32_t",
    U32: "uint32_t",
}


def type_name(kind: int) -> str:
    return TYPE_NAMES.get(kind, "unknown")


@dataclass(frozen=True)
class IntegerLayout:
    """How one element of an integer kind sits in memory on amd64."""

    width: int  # bytes
    signed: bool

    @property
    def low(self) -> int:
        return -(1 << (self.width * 8 - 1)) if self.signed else 0

    @property
    def high(self) -> int:
        bits = self.width * 8 - (1 if self.signed else 0)
        return (1 << bits) - 1

    def fits(self, number: int) -> bool:
        return self.low <= number <= self.high


INTEGER_LAYOUTS = {
    INT: IntegerLayout(4, True),
    UINT: IntegerLayout(4, False),
    LONG: IntegerLayout(8, True),
    ULONG: IntegerLayout(8, False),
    S8: IntegerLayout(1, True),
    S16: IntegerLayout(2, True),
    S32: IntegerLayout(4, True),
    S64: IntegerLayout(8, True),
    U8: IntegerLayout(1, False),
    U16: IntegerLayout(2, False),
    U32: IntegerLayout(4, False),
    U64: IntegerLayout(8, False),
}

# Kinds 10 to 15, which the binding reads and writes as bytes of their width.
FIXED_WIDTH_KINDS = frozenset({U8, U16, S8, S16, S32, U32})


def is_integer(kind: int) -> bool:
    return kind in INTEGER_LAYOUTS
