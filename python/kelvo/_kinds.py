"""The kernel's kind word: the kind in its low four bits, the flags above them.

Everything in the package that needs a kind's width, signedness or name, or a flag's
bit, reads it here: the command line, ``decode()``, the fleet commands and
``kelvo.sim``. ``_kelvo`` names kinds 1 to 9 itself; the fixed-width kinds 10 to 15
get their public names (``CTLTYPE_U8`` ...) here.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Final

#: The kind's bits of the kind word.
KIND_MASK: Final = 0xF

NODE: Final = 1
INT: Final = 2
STRING: Final = 3
S64: Final = 4
OPAQUE: Final = 5
UINT: Final = 6
LONG: Final = 7
ULONG: Final = 8
U64: Final = 9
U8: Final = 10
U16: Final = 11
S8: Final = 12
S16: Final = 13
S32: Final = 14
U32: Final = 15

CTLTYPE_U8: Final = U8
CTLTYPE_U16: Final = U16
CTLTYPE_S8: Final = S8
CTLTYPE_S16: Final = S16
CTLTYPE_S32: Final = S32
CTLTYPE_U32: Final = U32

# Flags. SECURE refuses writes while the securelevel is above 0; SECURE2 and SECURE3
# add the level in bits 20 and 21. Any other bit above the kind's four round-trips.
RD: Final = 0x80000000  # readable
WR: Final = 0x40000000  # writable
RW: Final = RD | WR
DORMANT: Final = 0x20000000  # registered, not active (some tunables)
ANYBODY: Final = 0x10000000  # any user may write it
SECURE: Final = 0x08000000
SECURE2: Final = SECURE | 0x00100000
SECURE3: Final = SECURE | 0x00200000
PRISON: Final = 0x04000000  # a jail may write it
DYN: Final = 0x02000000  # made at run time
SKIP: Final = 0x01000000  # walks without skip entries leave it out
TUN: Final = 0x00080000  # a loader tunable
MPSAFE: Final = 0x00040000
VNET: Final = 0x00020000  # one per virtual network stack
DYING: Final = 0x00010000
CAPRD: Final = 0x00008000  # readable in capability mode
CAPWR: Final = 0x00004000  # writable in capability mode
STATS: Final = 0x00002000  # a statistics counter
NOFETCH: Final = 0x00001000  # a tunable the kernel does not fetch itself
NEEDGIANT: Final = 0x00000800


class Kind:
    """One kind of the kind word, as amd64 stores its values."""

    __slots__ = ("code", "name", "number", "signed", "type_name", "width")

    number: int
    name: str  # kelvo.sim's constant, lower case
    type_name: str  # what sysctl(8) prints with -t and in its messages
    width: int  # bytes of one integer element; 0 for the kinds that hold no integers
    signed: bool
    code: str  # the struct module's character for one element; "" without integers

    def __init__(
        self,
        number: int,
        name: str,
        type_name: str,
        width: int = 0,
        signed: bool = False,
        code: str = "",
    ) -> None:
        self.number = number
        self.name = name
        self.type_name = type_name
        self.width = width
        self.signed = signed
        self.code = code

    @property
    def low(self) -> int:
        """The smallest number the C type holds."""
        return -(1 << (self.width * 8 - 1)) if self.signed else 0

    @property
    def high(self) -> int:
        """The largest number the C type holds."""
        value_bits = self.width * 8 - (1 if self.signed else 0)
        return (1 << value_bits) - 1

    def fits(self, number: int) -> bool:
        """Whether the C type holds ``number``."""
        return self.low <= number <= self.high

    def __repr__(self) -> str:
        return f"<Kind {self.number} {self.name}>"


#: Every kind, by number.
KINDS: Final[dict[int, Kind]] = {
    kind.number: kind
    for kind in (
        Kind(NODE, "node", "node"),
        Kind(INT, "int", "integer", 4, True, "i"),
        Kind(STRING, "string", "string"),
        Kind(S64, "s64", "int64_t", 8, True, "q"),
        Kind(OPAQUE, "opaque", "opaque"),
        Kind(UINT, "uint", "unsigned integer", 4, False, "I"),
        Kind(LONG, "long", "long integer", 8, True, "q"),
        Kind(ULONG, "ulong", "unsigned long", 8, False, "Q"),
        Kind(U64, "u64", "uint64_t", 8, False, "Q"),
        Kind(U8, "u8", "uint8_t", 1, False, "B"),
        Kind(U16, "u16", "uint16_t", 2, False, "H"),
        Kind(S8, "s8", "int8_t", 1, True, "b"),
        Kind(S16, "s16", "int16_t", 2, True, "h"),
        Kind(S32, "s32", "int32_t", 4, True, "i"),
        Kind(U32, "u32", "uint32_t", 4, False, "I"),
    )
}

#: The kinds whose values are integers (one or several).
INTEGER_KINDS: Final = frozenset(number for number, kind in KINDS.items() if kind.width)
#: The integer kinds sysctl(8) reads as signed.
SIGNED_KINDS: Final = frozenset(number for number, kind in KINDS.items() if kind.signed)
#: Kinds 10 to 15, whose values ``Sysctl.value`` hands out (and takes) as raw bytes.
FIXED_WIDTH_KINDS: Final = frozenset(range(U8, U32 + 1))


def kind_of(kind_word: int) -> int:
    """The kind in a kind word."""
    return kind_word & KIND_MASK


def type_name(kind: int) -> str:
    """sysctl(8)'s name for a kind: ``integer``, ``string``, ``uint8_t``, ...; ``unknown``
    for a kind it has no name for."""
    known = KINDS.get(kind)
    return known.type_name if known is not None else "unknown"


class KindAndFlagNames:
    """The kinds and flags above as class attributes, for a handle that carries them
    beside its functions (``kelvo.sim.Simulator``)."""

    __slots__ = ()

    NODE: Final = NODE
    INT: Final = INT
    STRING: Final = STRING
    S64: Final = S64
    OPAQUE: Final = OPAQUE
    UINT: Final = UINT
    LONG: Final = LONG
    ULONG: Final = ULONG
    U64: Final = U64
    U8: Final = U8
    U16: Final = U16
    S8: Final = S8
    S16: Final = S16
    S32: Final = S32
    U32: Final = U32
    RD: Final = RD
    WR: Final = WR
    RW: Final = RW
    DORMANT: Final = DORMANT
    ANYBODY: Final = ANYBODY
    SECURE: Final = SECURE
    SECURE2: Final = SECURE2
    SECURE3: Final = SECURE3
    PRISON: Final = PRISON
    DYN: Final = DYN
    SKIP: Final = SKIP
    TUN: Final = TUN
    MPSAFE: Final = MPSAFE
    VNET: Final = VNET
    DYING: Final = DYING
    CAPRD: Final = CAPRD
    CAPWR: Final = CAPWR
    STATS: Final = STATS
    NOFETCH: Final = NOFETCH
    NEEDGIANT: Final = NEEDGIANT
