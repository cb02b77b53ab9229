"""Type stubs for the _kelvo extension module: FreeBSD's sysctl tree as objects."""

from typing import Any, Final, NoReturn, final

# Mask of the kind bits of a kind word, and the kinds that have a name.
CTLTYPE: Final[int]
CTLTYPE_NODE: Final[int]
CTLTYPE_INT: Final[int]
CTLTYPE_STRING: Final[int]
CTLTYPE_OPAQUE: Final[int]
CTLTYPE_STRUCT: Final[int]
CTLTYPE_UINT: Final[int]
CTLTYPE_LONG: Final[int]
CTLTYPE_ULONG: Final[int]
CTLTYPE_S64: Final[int]
CTLTYPE_U64: Final[int]

@final
class Sysctl:
    """Sysctl objects"""

    def __init__(
        self,
        name: object,
        value: object = ...,
        description: object = ...,
        writable: object = ...,
        tuneable: object = ...,
        oid: object = ...,
        type: int = ...,
    ) -> None: ...
    @property
    def name(self) -> Any:
        """name: a str for nodes made by filter(), whatever was passed otherwise."""
    @property
    def writable(self) -> Any:
        """Can be written: a bool for nodes made by filter()."""
    @property
    def tuneable(self) -> Any:
        """Tuneable: a bool for nodes made by filter()."""
    @property
    def oid(self) -> Any:
        """OID MIB: the numeric name as a list of ints for nodes made by filter()."""
    @property
    def type(self) -> int:
        """Data type of sysctl: the kind, 0 to 15 for nodes made by filter()."""
    @property
    def value(self) -> Any:
        """sysctl value: fetched and decoded on first read, then cached."""
    @value.setter
    def value(self, new_value: Any) -> None: ...
    @property
    def description(self) -> Any:
        """sysctl description: a str read on first access, then cached."""

def filter(mib: str | None = None, writable: object = None) -> list[Sysctl]:
    """Sysctl all"""

def error_out() -> NoReturn: ...
