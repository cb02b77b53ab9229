"""What the simulated kernel's embedded default tree holds.

The tree stands in for a FreeBSD 14.2 amd64 host; scripts written for FreeBSD rely on
the fixed numbers, kinds, flags, formats and values checked here. Everything is read
through the kernel calls, the way the module sees it.
"""

from __future__ import annotations

import errno
import struct

import pytest

# The simulator's own tree, read through its own calls.
pytestmark = pytest.mark.simulator

RD, WR, ANYBODY, SECURE, PRISON = 0x80000000, 0x40000000, 0x10000000, 0x08000000, 0x04000000
DYN, SKIP, TUN, MPSAFE, VNET = 0x02000000, 0x01000000, 0x00080000, 0x00040000, 0x00020000
CAPRD, STATS, NOFETCH = 0x00008000, 0x00002000, 0x00001000
RW = RD | WR
KIND_MASK = 0xF
NODE, INT, STRING, OPAQUE, UINT, LONG, ULONG, U64 = 1, 2, 3, 5, 6, 7, 8, 9

NCPU = 8


def native(fmt: str, *values: int) -> bytes:
    return struct.pack("=" + fmt, *values)


def text(value: str) -> bytes:
    return value.encode() + b"\0"


def is_multiline_banner(data: bytes) -> bool:
    return data.endswith(b"\0") and data.count(b"\n") >= 2 and data.startswith(b"FreeBSD 14.2")


# name, numeric name (None: counted down, so only checked to be large), kind, flags
# (None: not checked), format, and a check of the value (bytes or a predicate).
REFERENCE = [
    ("kern.ostype", [1, 1], STRING, RD, "A", text("FreeBSD")),
    ("kern.osrelease", [1, 2], STRING, RD, "A", text("14.2-RELEASE")),
    ("kern.osrevision", [1, 3], INT, RD, "I", native("i", 199506)),
    ("kern.version", [1, 4], STRING, RD, "A", is_multiline_banner),
    (
        "kern.maxproc",
        [1, 6],
        INT,
        RD | TUN | NOFETCH,
        "I",
        lambda v: struct.unpack("=i", v)[0] > 1000,
    ),
    ("kern.maxfiles", [1, 7], INT, RW, "I", lambda v: struct.unpack("=i", v)[0] > 100000),
    ("kern.argmax", [1, 8], INT, RD, "I", native("i", 524288)),
    ("kern.securelevel", [1, 9], INT, RW | PRISON, "I", native("i", -1)),
    (
        "kern.hostname",
        [1, 10],
        STRING,
        RW | PRISON,
        "A",
        lambda v: v.endswith(b"\0") and len(v) > 1,
    ),
    ("kern.clockrate", [1, 12], OPAQUE, RD, "S,clockinfo", native("5i", 1000, 1000, 0, 127, 8128)),
    ("kern.proc", [1, 14], NODE, None, "N", None),
    (
        "kern.proc.all",
        [1, 14, 0],
        OPAQUE,
        RD | MPSAFE,
        "S,proc",
        lambda v: len(v) % 1088 == 0 and v,
    ),
    (
        "kern.boottime",
        [1, 21],
        OPAQUE,
        RD,
        "S,timeval",
        lambda v: len(v) == 16 and struct.unpack("=q", v[:8])[0] > 0,
    ),
    ("kern.osreldate", [1, 24], INT, RD, "I", native("i", 1402000)),
    ("kern.cp_time", None, LONG, RD, "LU", lambda v: len(v) == 5 * 8),
    ("kern.cp_times", None, LONG, RD, "LU", lambda v: len(v) == 5 * 8 * NCPU),
    ("kern.bootfile", [1, 26], STRING, RW, "A", text("/boot/kernel/kernel")),
    ("kern.maxphys", [1, 38], ULONG, RD | TUN, "LU", native("Q", 1048576)),
    ("kern.hz", None, INT, RD | TUN | NOFETCH, "I", native("i", 1000)),
    ("kern.ipc.maxsockbuf", [1, 30, 1], ULONG, RW, "LU", native("Q", 2097152)),
    ("kern.ipc.sockbuf_waste_factor", [1, 30, 2], ULONG, RW, "LU", native("Q", 8)),
    ("kern.ipc.somaxconn", [1, 30, 3], UINT, RW | SKIP, "IU", None),
    ("kern.ipc.max_linkhdr", [1, 30, 4], INT, RD, "I", None),
    ("kern.ipc.max_protohdr", [1, 30, 5], INT, RW, "I", None),
    ("kern.ipc.max_hdr", [1, 30, 6], INT, RD, "I", None),
    ("kern.ipc.max_datalen", [1, 30, 7], INT, RD, "I", None),
    ("kern.pid_max", None, INT, RW | TUN, "I", native("i", 99999)),
    ("vm.vmtotal", [2, 1], OPAQUE, RD, "S,vmtotal", lambda v: len(v) == 88),
    (
        "vm.loadavg",
        [2, 2],
        OPAQUE,
        RD,
        "S,loadavg",
        lambda v: len(v) == 24 and struct.unpack("=q", v[16:])[0] == 2048,
    ),
    ("vm.stats.vm.v_page_count", None, UINT, RD, "IU", lambda v: len(v) == 4),
    ("vm.stats.sys.v_swtch", None, U64, RD | STATS, "QU", lambda v: len(v) == 8),
    ("hw.machine", [6, 1], STRING, RD, "A", text("amd64")),
    ("hw.model", [6, 2], STRING, RD, "A", lambda v: v.endswith(b"\0") and len(v) > 10),
    ("hw.ncpu", [6, 3], INT, RD, "I", native("i", NCPU)),
    ("hw.byteorder", [6, 4], INT, RD, "I", native("i", 1234)),
    ("hw.physmem", [6, 5], ULONG, RD, "LU", lambda v: struct.unpack("=Q", v)[0] > 30 * 2**30),
    ("hw.pagesize", [6, 7], INT, RD, "I", native("i", 4096)),
    ("hw.pagesizes", None, OPAQUE, RD, "S,pagesizes", native("3Q", 4096, 2097152, 1073741824)),
    ("hw.machine_arch", [6, 11], STRING, RD, "A", text("amd64")),
    ("machdep.tsc_freq", None, U64, RW, "QU", lambda v: struct.unpack("=Q", v)[0] > 10**9),
    ("net.inet.ip.forwarding", [4, 2, 0, 1], INT, RW | VNET, "I", native("i", 0)),
    ("net.inet.ip.ttl", [4, 2, 0, 3], INT, RW | VNET, "I", native("i", 64)),
    ("security.jail.jailed", None, INT, RD, "I", native("i", 0)),
    ("user.cs_path", [8, 1], STRING, RD, "A", lambda v: b"/usr/bin" in v and v.endswith(b"\0")),
    ("user.coll_weights_max", [8, 6], INT, RD, "I", native("i", 10)),
    ("p1003_1b.timer_max", [9, 25], INT, RD, "I", None),
    ("net.local.stream", [4, 1, 1], NODE, None, "N", None),
    ("net.local.dgram", [4, 1, 2], NODE, None, "N", None),
    ("net.local.seqpacket", [4, 1, 5], NODE, None, "N", None),
    ("net.inet.ip.portrange", [4, 2, 0, 0], NODE, None, "N", None),
    ("net.link.ether", [4, 18, 6], NODE, None, "N", None),
    ("net.inet.tcp.hostcache.list", None, STRING, RD | SKIP, "A", None),
] + [
    (f"dev.cpu.{cpu}.{leaf}", None, kind, RD | DYN, fmt, check)
    for cpu in range(NCPU)
    for leaf, kind, fmt, check in [
        ("temperature", INT, "IK", native("i", 3231)),
        ("%desc", STRING, "A", lambda v: v.endswith(b"\0") and len(v) > 1),
        ("freq_levels", STRING, "A", lambda v: b"/" in v and v.endswith(b"\0")),
    ]
]

TOP_LEVEL = {
    "kern": 1,
    "vm": 2,
    "vfs": 3,
    "net": 4,
    "debug": 5,
    "hw": 6,
    "machdep": 7,
    "user": 8,
    "p1003_1b": 9,
    "compat": None,
    "security": None,
    "dev": None,
}
# What FreeBSD gives its top-level nodes: writable nodes, kern also readable in
# capability mode.
TOP_LEVEL_FLAGS = {name: RW | MPSAFE for name in TOP_LEVEL} | {"kern": RW | CAPRD | MPSAFE}

FORMATS = {
    "N",
    "A",
    "I",
    "IU",
    "IK",
    "L",
    "LU",
    "Q",
    "QU",
    "S,clockinfo",
    "S,timeval",
    "S,loadavg",
    "S,vmtotal",
    "S,pagesizes",
    "",
    "S",
}


class Kernel:
    """Meta queries and reads on the raw kernel calls."""

    def __init__(self, sim_kernel) -> None:
        self.k = sim_kernel

    def mib(self, name: str) -> list[int]:
        ok, error, mib = self.k.name2mib(name)
        assert ok, f"{name}: {errno.errorcode[error]}"
        return mib

    def kind_and_format(self, mib: list[int]) -> tuple[int, str]:
        reply = self.k.call([0, 4, *mib], 256)
        assert reply.ok, errno.errorcode[reply.errno]
        return struct.unpack("=I", reply.data[:4])[0], reply.data[4:].split(b"\0")[0].decode()

    def name(self, mib: list[int]) -> str:
        reply = self.k.call([0, 1, *mib], 1024)
        return reply.data.split(b"\0")[0].decode()

    def description(self, mib: list[int]) -> bytes | None:
        reply = self.k.call([0, 5, *mib], 4096)
        if not reply.ok:
            assert reply.errno == errno.ENOENT
            return None
        return reply.data

    def read(self, mib: list[int]) -> bytes:
        size = self.k.call(mib)
        assert size.ok, errno.errorcode[size.errno]
        reply = self.k.call(mib, size.length)
        assert reply.ok, errno.errorcode[reply.errno]
        return reply.data

    def walk(self, query: int) -> list[list[int]]:
        """Every numeric name the next (2) or next-no-skip (7) query reports."""
        found, current = [], []
        while True:
            reply = self.k.call([0, query, *current], 24 * 4)
            if not reply.ok:
                assert reply.errno == errno.ENOENT
                return found
            current = reply.ints()
            found.append(current)


@pytest.fixture
def kernel(sim_kernel) -> Kernel:
    """For tests that change something: a tree reset around the test."""
    return Kernel(sim_kernel)


@pytest.fixture(scope="module")
def default_kernel() -> Kernel:
    """For tests that only look: the default tree, reset once for the module (the
    function-scoped fixtures used in between reset it again when they finish)."""
    from conftest import SimKernel
    from kelvo import sim

    sim.reset()
    return Kernel(SimKernel(sim._lib))


@pytest.fixture(scope="module")
def whole_tree(default_kernel):
    """(mib, name, kind word, format, description) of every visible entry, read once."""
    entries = []
    for mib in default_kernel.walk(7):
        kind, fmt = default_kernel.kind_and_format(mib)
        entries.append((mib, default_kernel.name(mib), kind, fmt, default_kernel.description(mib)))
    return entries


@pytest.mark.parametrize(
    "name, number, kind, flags, fmt, check", REFERENCE, ids=[row[0] for row in REFERENCE]
)
def test_reference_entries(default_kernel, name, number, kind, flags, fmt, check):
    mib = default_kernel.mib(name)
    if number is not None:
        assert mib == number
    else:
        assert mib[-1] >= 0x100
    word, actual_fmt = default_kernel.kind_and_format(mib)
    assert word & KIND_MASK == kind
    if flags is not None:
        assert word & ~KIND_MASK == flags
    assert actual_fmt == fmt
    if isinstance(check, bytes):
        assert default_kernel.read(mib) == check
    elif check is not None:
        assert check(default_kernel.read(mib))


@pytest.mark.parametrize("name, number", TOP_LEVEL.items())
def test_top_level_nodes(default_kernel, name, number):
    mib = default_kernel.mib(name)
    assert (mib == [number]) if number is not None else (len(mib) == 1 and mib[0] >= 0x100)
    assert default_kernel.kind_and_format(mib)[0] == NODE | TOP_LEVEL_FLAGS[name]


def test_size_and_variety(whole_tree):
    kinds = {kind & KIND_MASK for _, _, kind, _, _ in whole_tree}
    formats = {fmt for _, _, _, fmt, _ in whole_tree}
    assert len(whole_tree) >= 3000
    assert kinds == set(range(1, 16))
    assert formats >= FORMATS


@pytest.mark.parametrize(
    "what, predicate",
    [
        ("writable", lambda kind, description: kind & WR),
        ("read-only leaf", lambda kind, description: kind & KIND_MASK != NODE and not kind & WR),
        ("tunable", lambda kind, description: kind & TUN),
        ("skipped", lambda kind, description: kind & SKIP),
        ("anybody-writable", lambda kind, description: kind & ANYBODY),
        ("secure", lambda kind, description: kind & SECURE),
        ("without a description", lambda kind, description: description is None),
        ("with an empty description", lambda kind, description: description == b"\0"),
    ],
)
def test_entries_of_every_sort(whole_tree, what, predicate):
    assert any(predicate(kind, description) for _, _, kind, _, description in whole_tree), what


def test_skip_entries_are_hidden_from_next_only(default_kernel, whole_tree):
    listed = {tuple(mib) for mib in default_kernel.walk(2)}
    skipped = [(mib, name) for mib, name, kind, _, _ in whole_tree if kind & SKIP]
    assert any(name == "net.inet.tcp.hostcache.list" for _, name in skipped)
    assert not any(tuple(mib) in listed for mib, _ in skipped)


def test_dormant_entry_resolves_by_name_but_is_otherwise_absent(kernel, kelvo_sim):
    assert len(kelvo_sim.raw("hw.vmm.maxcpu")) == 4
    ok, _, mib = kernel.k.name2mib("hw.vmm.maxcpu")
    assert ok and mib[:-1] == kernel.mib("hw.vmm")
    for query in ([0, 4, *mib], [0, 5, *mib], mib):
        assert kernel.k.call(query, 64).errno == errno.ENOENT
    # Its parent is a plain node whose only child is the dormant one.
    vmm = kernel.mib("hw.vmm")
    following = kernel.k.call([0, 7, *vmm], 24 * 4).ints()
    assert following[: len(vmm)] != vmm


@pytest.mark.parametrize("name", ["net.inet.accf", "debug.fail_point"])
def test_empty_nodes(default_kernel, name):
    mib = default_kernel.mib(name)
    assert default_kernel.kind_and_format(mib) == (RD | NODE, "N")
    following = default_kernel.k.call([0, 7, *mib], 24 * 4).ints()
    assert following[: len(mib)] != mib


@pytest.mark.parametrize("name", ["kern.proc.pid", "kern.proc.args"])
def test_handler_nodes_are_listed_like_leaves(default_kernel, name):
    mib = default_kernel.mib(name)
    assert default_kernel.kind_and_format(mib)[0] & KIND_MASK == NODE
    before = default_kernel.k.call([0, 2, *mib[:-1], mib[-1] - 1], 24 * 4)
    assert before.ints() == mib


def test_handler_behaviour(kernel):
    assert len(kernel.read(kernel.mib("kern.proc.all"))) > 0
    assert kernel.k.call(kernel.mib("kern.proc.pid"), 4096).errno == errno.EINVAL
    swtch = kernel.mib("vm.stats.sys.v_swtch")
    first, second = (struct.unpack("=Q", kernel.read(swtch))[0] for _ in range(2))
    assert second > first
    hostcache = kernel.mib("net.inet.tcp.hostcache.list")
    assert kernel.k.call(hostcache).length > len(kernel.read(hostcache))


def test_per_cpu_structure_matches_cpu_count(default_kernel, whole_tree):
    cpus = {
        name.split(".")[2]
        for _, name, _, _, _ in whole_tree
        if name.startswith("dev.cpu.") and name.count(".") == 2
    }
    assert cpus == {str(cpu) for cpu in range(NCPU)}
    assert len(default_kernel.read(default_kernel.mib("kern.cp_times"))) == 5 * 8 * NCPU


@pytest.mark.parametrize(
    "name, length, error",
    [
        ("kern.hostname", 255, None),
        ("kern.hostname", 256, errno.EINVAL),
        ("kern.bootfile", 1023, None),
        ("kern.bootfile", 1024, errno.EINVAL),
    ],
)
def test_string_capacity(kernel, name, length, error):
    reply = kernel.k.call(kernel.mib(name), new=b"h" * length)
    assert (reply.errno if not reply.ok else None) == error
    if error is None:
        assert kernel.read(kernel.mib(name)) == b"h" * length + b"\0"


def test_feature_flags_are_set(whole_tree):
    features = [
        (name, kind, fmt)
        for _, name, kind, fmt, _ in whole_tree
        if name.startswith("kern.features.")
    ]
    assert len(features) >= 30
    assert all(kind == RD | CAPRD | MPSAFE | INT and fmt == "I" for _, kind, fmt in features)


def test_labels_mark_features_and_device_units(default_kernel, whole_tree):
    labels = {}
    for mib, name, _, _, _ in whole_tree:
        reply = default_kernel.k.call([0, 6, *mib], 64)
        if reply.ok:
            labels[name] = reply.data
        else:
            assert reply.errno == errno.ENOENT
    device_units = {
        name
        for _, name, kind, _, _ in whole_tree
        if name.startswith("dev.")
        and name.count(".") == 2
        and name.split(".")[2].isdigit()
        and kind & KIND_MASK == NODE
    }
    features = {name for _, name, _, _, _ in whole_tree if name.startswith("kern.features.")}
    assert {"dev.cpu.0", "dev.em.1", "dev.nvme.0"} <= device_units
    assert labels == (
        dict.fromkeys(device_units, b"device_index\0") | dict.fromkeys(features, b"feature\0")
    )


@pytest.mark.parametrize(
    "name, stats",
    [
        ("vm.stats.vm.v_vm_faults", True),
        ("vm.uma.mbuf.stats.allocs", True),
        ("vfs.cache.stats.nummiss", True),
        ("vm.stats.vm.v_free_count", False),  # a level, not a count of events
        ("kern.maxfiles", False),
    ],
)
def test_statistics_counters_carry_stats(default_kernel, name, stats):
    kind, _ = default_kernel.kind_and_format(default_kernel.mib(name))
    assert bool(kind & STATS) == stats
