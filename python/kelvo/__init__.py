"""The FreeBSD kernel's sysctl tree as Python objects.

``kelvo`` re-exports the public names of the ``_kelvo`` extension module (``filter``,
``Sysctl``, ``error_out`` and the ``CTLTYPE*`` kind constants) and adds:

- ``lookup(name)``: one entry by its exact dotted name, in at most three kernel calls;
- ``format_of(obj)`` and ``kind_word(obj)``: the format text and the full kind word
  the kernel reported for an object;
- ``decode(obj)``: the value read by its format text (``Temperature``, ``Timeval``,
  ``LoadAvg``, ``VmTotal``, ``InputId``, ``EfiMemoryMap``, ``SmapEntry``, page sizes,
  the fixed-width integer kinds);
- the kind constants ``CTLTYPE_U8``, ``CTLTYPE_U16``, ``CTLTYPE_S8``, ``CTLTYPE_S16``,
  ``CTLTYPE_S32`` and ``CTLTYPE_U32``;
- ``__version__``.

The fleet commands (capture, replay, compare, Prometheus) are in ``kelvo.fleet``.

Each name is loaded when it is first used, so that ``import kelvo`` costs next to
nothing (the ``kelvo`` command starts faster for it). Where kelvo runs on the
simulated kernel and the environment variable ``KELVO_SIM_TREE`` names a tree file
that does not load, the first use of a name that needs the kernel (``from kelvo
import filter``, ``kelvo.lookup``, ...) raises ``ImportError`` naming the file, the
line and the reason.
"""

# Checkers read the names from here; at run time they come from __getattr__ below.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from _kelvo import (
        CTLTYPE,
        CTLTYPE_INT,
        CTLTYPE_LONG,
        CTLTYPE_NODE,
        CTLTYPE_OPAQUE,
        CTLTYPE_S64,
        CTLTYPE_STRING,
        CTLTYPE_STRUCT,
        CTLTYPE_U64,
        CTLTYPE_UINT,
        CTLTYPE_ULONG,
        Sysctl,
        error_out,
        filter,
    )
    from kelvo._decode import decode
    from kelvo._kinds import (
        CTLTYPE_S8,
        CTLTYPE_S16,
        CTLTYPE_S32,
        CTLTYPE_U8,
        CTLTYPE_U16,
        CTLTYPE_U32,
    )
    from kelvo._native import format_of, kind_word, lookup
    from kelvo._records import (
        EfiDescriptor,
        EfiMemoryMap,
        InputId,
        LoadAvg,
        SmapEntry,
        Temperature,
        Timeval,
        VmTotal,
    )
    from kelvo._version import __version__

# Where each public name is defined.
_SOURCES = {
    **dict.fromkeys(
        (
            "CTLTYPE",
            "CTLTYPE_INT",
            "CTLTYPE_LONG",
            "CTLTYPE_NODE",
            "CTLTYPE_OPAQUE",
            "CTLTYPE_S64",
            "CTLTYPE_STRING",
            "CTLTYPE_STRUCT",
            "CTLTYPE_U64",
            "CTLTYPE_UINT",
            "CTLTYPE_ULONG",
            "Sysctl",
            "error_out",
            "filter",
        ),
        "_kelvo",
    ),
    "decode": "kelvo._decode",
    **dict.fromkeys(
        (
            "EfiDescriptor",
            "EfiMemoryMap",
            "InputId",
            "LoadAvg",
            "SmapEntry",
            "Temperature",
            "Timeval",
            "VmTotal",
        ),
        "kelvo._records",
    ),
    **dict.fromkeys(
        ("CTLTYPE_S8", "CTLTYPE_S16", "CTLTYPE_S32", "CTLTYPE_U8", "CTLTYPE_U16", "CTLTYPE_U32"),
        "kelvo._kinds",
    ),
    **dict.fromkeys(("format_of", "kind_word", "lookup"), "kelvo._native"),
    "__version__": "kelvo._version",
}
# The modules whose names need no kernel: kinds, the records' types, the version.
_WITHOUT_KERNEL = ("kelvo._kinds", "kelvo._records", "kelvo._version")

__all__ = [
    "CTLTYPE",
    "CTLTYPE_INT",
    "CTLTYPE_LONG",
    "CTLTYPE_NODE",
    "CTLTYPE_OPAQUE",
    "CTLTYPE_S8",
    "CTLTYPE_S16",
    "CTLTYPE_S32",
    "CTLTYPE_S64",
    "CTLTYPE_STRING",
    "CTLTYPE_STRUCT",
    "CTLTYPE_U8",
    "CTLTYPE_U16",
    "CTLTYPE_U32",
    "CTLTYPE_U64",
    "CTLTYPE_UINT",
    "CTLTYPE_ULONG",
    "EfiDescriptor",
    "EfiMemoryMap",
    "InputId",
    "LoadAvg",
    "SmapEntry",
    "Sysctl",
    "Temperature",
    "Timeval",
    "VmTotal",
    "__version__",
    "decode",
    "error_out",
    "filter",
    "format_of",
    "kind_word",
    "lookup",
]


def __getattr__(name: str) -> object:
    source = _SOURCES.get(name)
    if source is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if source not in _WITHOUT_KERNEL:
        # kelvo._native refuses to load over a simulated kernel that did not start,
        # with the ImportError that says why: nothing that needs the kernel is handed
        # out before that check.
        __import__("kelvo._native")
    value = getattr(__import__(source, fromlist=[name]), name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_SOURCES})
