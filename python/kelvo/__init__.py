"""The FreeBSD kernel's sysctl tree as Python objects.

``kelvo`` re-exports the public names of the ``_kelvo`` extension module:
``filter``, ``Sysctl``, ``error_out`` and the ``CTLTYPE*`` kind constants.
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

__all__ = [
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
]
