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

Where kelvo runs on the simulated kernel and the environment variable
``KELVO_SIM_TREE`` names a tree file that does not load, importing kelvo raises
``ImportError`` naming the file, the line and the reason.
"""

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
from kelvo._native import start_error as _start_error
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

if (_reason := _start_error()) is not None:
    raise ImportError(f"the simulated kernel did not start: {_reason}", name=__name__)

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
