"""The kinds of the kernel's kind word that ``_kelvo`` has no constant for.

``_kelvo`` names kinds 1 to 9; the fixed-width integer kinds 10 to 15 are named here,
with what the package needs to know about each.
"""

from __future__ import annotations

from typing import Final, NamedTuple

CTLTYPE_U8: Final = 10
CTLTYPE_U16: Final = 11
CTLTYPE_S8: Final = 12
CTLTYPE_S16: Final = 13
CTLTYPE_S32: Final = 14
CTLTYPE_U32: Final = 15


class FixedWidth(NamedTuple):
    """How one integer of a fixed-width kind is stored."""

    width: int  # bytes
    signed: bool
    code: str  # the struct module's format character


#: The fixed-width kinds, whose values ``Sysctl.value`` hands out as raw bytes.
FIXED_WIDTHS: Final[dict[int, FixedWidth]] = {
    CTLTYPE_U8: FixedWidth(1, False, "B"),
    CTLTYPE_U16: FixedWidth(2, False, "H"),
    CTLTYPE_S8: FixedWidth(1, True, "b"),
    CTLTYPE_S16: FixedWidth(2, True, "h"),
    CTLTYPE_S32: FixedWidth(4, True, "i"),
    CTLTYPE_U32: FixedWidth(4, False, "I"),
}
