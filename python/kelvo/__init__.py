"""The FreeBSD kernel's sysctl tree as Python objects.

    >>> import kelvo
    >>> kelvo.lookup("kern.ostype").value
    'FreeBSD'
    >>> print(kelvo.decode(kelvo.lookup("dev.cpu.0.temperature")))
    50.0C

On FreeBSD kelvo reads and sets the running kernel through sysctl(3). Everywhere else
it talks to a simulated FreeBSD kernel that ships with it (``kelvo.sim``), so that the
same scripts, and their tests, run anywhere.

From the ``_kelvo`` extension module, whose names and terse docstrings are a fixed
contract (``help(filter)`` says only "Sysctl all"):

filter(mib=None, writable=None) -> list[Sysctl]
    The whole tree (``mib`` None, leaving out the entries the kernel marks to be
    skipped), or every entry of the subtree or leaf named by the dotted name ``mib``
    (a name the kernel does not know gives ``[]``), in the kernel's order.
    ``writable=True`` keeps only writable entries, ``False`` only read-only ones. A
    kernel failure raises ``OSError``; there is never a partial list.

Sysctl(name, value, description, writable, tuneable, oid, type)
    One kernel variable: ``name`` (dotted), ``oid`` (the numeric name, a list of
    ints), ``type`` (the kind, a ``CTLTYPE_*`` number), ``writable`` and ``tuneable``;
    ``value`` is fetched once and cached, and assigning to it writes the kernel;
    ``description`` is fetched once and cached. Objects come from ``filter()`` and
    ``lookup()``; a script may build its own with these keywords.

error_out()
    Always raises the extension's own ``Error`` ("something bad happened"): a check
    that its exception machinery works. Scripts have no use for it.

CTLTYPE, CTLTYPE_NODE, CTLTYPE_INT, CTLTYPE_STRING, CTLTYPE_S64, CTLTYPE_OPAQUE,
CTLTYPE_STRUCT, CTLTYPE_UINT, CTLTYPE_LONG, CTLTYPE_ULONG, CTLTYPE_U64
    The mask of the kind bits and the kinds (1 to 9) of a ``Sysctl``'s ``type``.

Added by this package:

lookup(name) -> Sysctl | None
    The one entry with exactly this dotted name, in at most three kernel calls.
format_of(obj) -> str | None, kind_word(obj) -> int | None
    The format text and the full kind word (kind and flags) the kernel reported.
decode(obj)
    The value read by its format text, as sysctl(8) reads it: ``Temperature``,
    ``Timeval``, ``LoadAvg``, ``VmTotal``, ``InputId``, ``EfiMemoryMap`` (of
    ``EfiDescriptor``), a tuple of ``SmapEntry``, a tuple of page sizes, the
    fixed-width integer kinds as ints.
CTLTYPE_U8, CTLTYPE_U16, CTLTYPE_S8, CTLTYPE_S16, CTLTYPE_S32, CTLTYPE_U32
    The kinds 10 to 15, which ``_kelvo`` has no name for.
__version__
    The version of kelvo.

Also: ``kelvo.fleet`` (capture a host's tree, replay it, compare trees, Prometheus
metrics), ``kelvo.sim`` (the simulated kernel, for tests; with the ``kelvo_sim`` pytest
fixture) and ``kelvo.cli`` (the ``kelvo`` command, which behaves as sysctl(8); see
``man kelvo``). The README documents every behaviour.

Each name is loaded when it is first used, so that ``import kelvo`` costs next to
nothing (the ``kelvo`` command starts faster for it). Where kelvo runs on the
simulated kernel and the environment variable ``KELVO_SIM_TREE`` names a tree file
that does not load, or ``KELVO_SIM_STATE`` a state file that does not load, the
first use of a name that needs the kernel (``from kelvo import filter``,
``kelvo.lookup``, ...) raises ``ImportError`` naming the file, the line and the
reason. Where kelvo talks to the real kernel, which has no simulated host, either
variable when not empty makes that first use raise ``ImportError`` too, saying so.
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
