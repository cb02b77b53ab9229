"""The value vocabulary: every output reads a value the same way, and each kind and
flag is defined once per language.

The agreement table loads one entry of each record and temperature shape into the
simulated kernel and reads it five ways: the listing, ``decode()``, ``--json``,
``--diff --json`` and ``--prometheus``. For each shape they must agree on the numbers
and on whether the value is taken, refused (a record whose bytes do not fit, a load
average without a positive scale), or left as bytes (a format that names no record).
"""

from __future__ import annotations

import ast
import io
import json
import math
import re
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import _kelvo
import kelvo
from kelvo import (
    EfiDescriptor,
    EfiMemoryMap,
    InputId,
    LoadAvg,
    SmapEntry,
    Temperature,
    Timeval,
    VmTotal,
    _kinds,
    _native,
    fleet,
)
from kelvo import sim as kelvo_sim_module
from kelvo._records import json_value
from kelvo.cli import run as run_cli

NAME = "kern.x"
METRIC = "sysctl_kern_x"

CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)
BOOTTIME = struct.pack("=qq", 1735689600, 482113)
LOADAVG = struct.pack("=3I4xq", 860, 757, 634, 2048)
VMTOTAL_FIELDS = (10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5)
VMTOTAL = struct.pack("=9Q5h6x", *VMTOTAL_FIELDS)
INPUT_ID = struct.pack("=4H", 3, 0x46D, 0xC52B, 0x111)
PAGESIZES = struct.pack("=3Q", 4096, 2097152, 1073741824)
EFI_MAP = struct.pack("=QQI4x", 40, 40, 1) + bytes(8) + struct.pack("=I4xQQQQ", 7, 2**20, 0, 16, 9)
SMAP = struct.pack("=QQII", 0x1000, 0x9F000, 1, 0)


def loadavg(scale: int) -> bytes:
    return struct.pack("=3I4xq", 860, 757, 634, scale)


@dataclass(frozen=True)
class Shape:
    """One entry and what every output makes of it.

    outcome "value": each output shows ``value`` (the listing as ``text``);
    "refused": the listing and --json warn with ``text`` and count a failure,
    decode() gives the raw bytes, --diff --json shows them as hex, Prometheus leaves
    the entry out; "bytes": nothing is shown without -o, decode() gives the raw bytes.
    ``metrics``: the samples --prometheus gives (series name: number).
    """

    id: str
    kind: int
    fmt: str
    data: bytes | list[int] | int
    outcome: str
    text: str = ""
    value: Any = None
    metrics: dict[str, float] = field(default_factory=dict)


def temperature(
    id: str, kind: int, fmt: str, raw: Any, text: str, value: Any, metrics: dict[str, float]
) -> Shape:
    return Shape(id, kind, fmt, raw, "value", text, value, metrics)


def refused(id: str, fmt: str, data: bytes, warning: str) -> Shape:
    return Shape(id, _kinds.OPAQUE, fmt, data, "refused", warning)


VMTOTAL_TEXT = "\n".join(
    [
        "",
        "System wide totals computed every five seconds: (values in kilobytes)",
        "=" * 47,
        "Processes:\t\t(RUNQ: 1 Disk Wait: 2 Page Wait: 3 Sleep: 4)",
        "Virtual Memory:\t\t(Total: 40K Active: 80K)",
        "Real Memory:\t\t(Total: 120K Active: 160K)",
        "Shared Virtual Memory:\t(Total: 200K Active: 240K)",
        "Shared Real Memory:\t(Total: 280K Active: 320K)",
        "Free Memory:\t360K",
    ]
)
VMTOTAL_NAMES = VmTotal.__match_args__

SHAPES = [
    # Every record, well formed.
    Shape(
        "clockinfo",
        _kinds.OPAQUE,
        "S,clockinfo",
        CLOCKINFO,
        "value",
        "{ hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
        {"hz": 1000, "tick": 1000, "profhz": 8128, "stathz": 127},
        {f"{METRIC}_hz": 1000, f"{METRIC}_tick": 1000, f"{METRIC}_stathz": 127}
        | {f"{METRIC}_profhz": 8128},
    ),
    Shape(
        "timeval",
        _kinds.OPAQUE,
        "S,timeval",
        BOOTTIME,
        "value",
        "{ sec = 1735689600, usec = 482113 } " + time.ctime(1735689600),
        Timeval(1735689600, 482113),
        {f"{METRIC}_seconds": 1735689600.482113},
    ),
    Shape(
        "loadavg",
        _kinds.OPAQUE,
        "S,loadavg",
        LOADAVG,
        "value",
        "{ 0.42 0.37 0.31 }",
        LoadAvg(860 / 2048, 757 / 2048, 634 / 2048),
        {METRIC: 860 / 2048, f"{METRIC}_5": 757 / 2048, f"{METRIC}_15": 634 / 2048},
    ),
    Shape(
        "vmtotal",
        _kinds.OPAQUE,
        "S,vmtotal",
        VMTOTAL,
        "value",
        VMTOTAL_TEXT,
        VmTotal(*VMTOTAL_FIELDS),
        {f"{METRIC}_{name}": n for name, n in zip(VMTOTAL_NAMES, VMTOTAL_FIELDS, strict=True)},
    ),
    Shape(
        "input_id",
        _kinds.OPAQUE,
        "S,input_id",
        INPUT_ID,
        "value",
        "{ bustype = 0x0003, vendor = 0x046d, product = 0xc52b, version = 0x0111 }",
        InputId(3, 0x46D, 0xC52B, 0x111),
    ),
    Shape(
        "pagesizes",
        _kinds.OPAQUE,
        "S,pagesizes",
        PAGESIZES,
        "value",
        "{ 4096, 2097152, 1073741824 }",
        (4096, 2097152, 1073741824),
    ),
    Shape(
        "efi_map_header",
        _kinds.OPAQUE,
        "S,efi_map_header",
        EFI_MAP,
        "value",
        "\n                   Type     Physical      Virtual   #Pages Attr"
        "\n     ConventionalMemory 000000100000          0x0 00000010 UC WB ",
        EfiMemoryMap(40, 40, 1, (EfiDescriptor(7, 2**20, 0, 16, 9),)),
    ),
    Shape(
        "bios_smap_xattr",
        _kinds.OPAQUE,
        "S,bios_smap_xattr",
        SMAP,
        "value",
        "\nSMAP type=01, xattr=00, base=0000000000001000, len=000000000009f000",
        (SmapEntry(0x1000, 0x9F000, 1, 0),),
    ),
    # Records whose bytes do not fit: sysctl(8)'s warning, everywhere a refusal.
    refused("clockinfo_short", "S,clockinfo", CLOCKINFO[:16], "S_clockinfo 16 != 20"),
    refused("timeval_short", "S,timeval", BOOTTIME[:8], "S_timeval 8 != 16"),
    refused("timeval_long", "S,timeval", BOOTTIME + bytes(8), "S_timeval 24 != 16"),
    refused("loadavg_short", "S,loadavg", LOADAVG[:23], "S_loadavg 23 != 24"),
    refused("loadavg_long", "S,loadavg", LOADAVG + bytes(1), "S_loadavg 25 != 24"),
    refused("vmtotal_80", "S,vmtotal", VMTOTAL[:80], "S_vmtotal 80 != 88"),
    refused("vmtotal_long", "S,vmtotal", VMTOTAL + bytes(8), "S_vmtotal 96 != 88"),
    refused("input_id_short", "S,input_id", INPUT_ID[:6], "S_input_id 6 != 8"),
    refused("efi_no_header", "S,efi_map_header", EFI_MAP[:20], "S_efi_map length less than header"),
    refused("efi_mismatch", "S,efi_map_header", EFI_MAP[:-8], "S_efi_map length mismatch 64 vs 72"),
    refused(
        "smap_partial",
        "S,bios_smap_xattr",
        SMAP + bytes(1),
        "S_bios_smap_xattr 25 is not a multiple of 24",
    ),
    # Load averages without a positive scale mean nothing.
    refused("loadavg_zero_scale", "S,loadavg", loadavg(0), "S_loadavg scale 0 is not positive"),
    refused(
        "loadavg_negative_scale",
        "S,loadavg",
        loadavg(-2048),
        "S_loadavg scale -2048 is not positive",
    ),
    # Temperatures. The listing, decode(), JSON and diff follow sysctl(8)'s rule (a
    # signed kind, K second, the third character as the digit count); Prometheus
    # follows the exporter's (a format that starts with IK, a digit or 1).
    temperature(
        "IK", _kinds.INT, "IK", 3231, "50.0C", Temperature(3231), {f"{METRIC}_celsius": 49.95}
    ),
    temperature(
        "IK3",
        _kinds.INT,
        "IK3",
        323150,
        "50.000C",
        Temperature(323150, 3),
        {f"{METRIC}_celsius": 50.0},
    ),
    temperature(
        "IK12",
        _kinds.INT,
        "IK12",
        3231,
        "50.0C",
        Temperature(3231, 1),
        {f"{METRIC}_celsius": 49.95},
    ),
    temperature(
        "IKx",
        _kinds.INT,
        "IKx",
        3231,
        f"{-273.15:.72f}C",
        Temperature(3231, ord("x") - ord("0")),
        {f"{METRIC}_celsius": 49.95},
    ),
    temperature("LK", _kinds.LONG, "LK", 3231, "50.0C", Temperature(3231), {METRIC: 3231}),
    temperature("IK_uint", _kinds.UINT, "IK", 3231, "3231", 3231, {f"{METRIC}_celsius": 49.95}),
    temperature("IK_negative", _kinds.INT, "IK", -1, "-1", -1, {f"{METRIC}_celsius": math.nan}),
    temperature("IK_array", _kinds.INT, "IK", [3731, -1], "100.0C -1", [Temperature(3731), -1], {}),
    # Formats that name no record: bytes, shown only with -o, never exported.
    Shape("unknown_format", _kinds.OPAQUE, "S,unknown", bytes(range(16)), "bytes"),
    Shape("bare_S", _kinds.OPAQUE, "S", LOADAVG, "bytes"),
]


def run(*argv: str) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    status = run_cli(list(argv), out, err)
    return status, out.getvalue(), err.getvalue()


def metrics(text: str) -> dict[str, float]:
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, number = line.rsplit(" ", 1)
            samples[series] = float(number)
    return samples


@pytest.fixture
def entry(sim, tmp_path, request):
    """The shape's entry in an otherwise small tree; the tree saved with it as a.tree
    and without it as b.tree."""
    shape: Shape = request.param
    sim.add("hw.pagesize", sim.INT, 4096)
    sim.add(NAME, shape.kind, shape.data, fmt=shape.fmt)
    (tmp_path / "a.tree").write_text(sim.save())
    sim.remove(NAME)
    (tmp_path / "b.tree").write_text(sim.save())
    sim.add(NAME, shape.kind, shape.data, fmt=shape.fmt)
    return shape


def raw_bytes(shape: Shape) -> bytes:
    assert isinstance(shape.data, bytes)
    return shape.data


@pytest.mark.parametrize("entry", SHAPES, ids=[shape.id for shape in SHAPES], indirect=True)
def test_every_output_agrees(entry, tmp_path):
    shape: Shape = entry
    listing = run(NAME)
    obj = kelvo.lookup(NAME)
    decoded = kelvo.decode(obj)
    status, out, err = run("--json", NAME)
    json_records = json.loads(out)
    diff_status, diff_out, _ = run(
        "--diff", "--json", str(tmp_path / "a.tree"), str(tmp_path / "b.tree")
    )
    (difference,) = json.loads(diff_out)
    diffed = difference["a"]["value"]
    prometheus_status, prometheus_out, _ = run("--prometheus", NAME)
    samples = metrics(prometheus_out)
    assert (diff_status, prometheus_status) == (1, 0)

    if shape.outcome == "value":
        assert listing == (0, f"{NAME}: {shape.text}\n", "")
        assert decoded == shape.value
        assert (status, err) == (0, "")
        assert [record["value"] for record in json_records] == [json_value(shape.value)]
        assert diffed == json_value(shape.value)
    elif shape.outcome == "refused":
        warning = f"kelvo: {shape.text}\n"
        assert listing == (1, "", warning)
        assert decoded is obj.value and decoded == bytearray(raw_bytes(shape))
        assert (status, json_records, err) == (1, [], warning)
        assert diffed == raw_bytes(shape).hex()
    else:
        assert listing == (0, "", "")
        assert decoded is obj.value and decoded == bytearray(raw_bytes(shape))
        assert (status, json_records, err) == (0, [], "")
        assert diffed == raw_bytes(shape).hex()
        assert run("-o", NAME)[1].startswith(f"{NAME}: Format:{shape.fmt} Length:")

    assert samples.keys() == shape.metrics.keys()
    for series, number in shape.metrics.items():
        assert samples[series] == pytest.approx(number, abs=1e-6, nan_ok=True), series


def test_the_table_covers_every_record():
    covered = {shape.fmt for shape in SHAPES if shape.outcome == "value"}
    assert set(kelvo._records.RECORDS) <= covered
    refused_formats = {shape.fmt for shape in SHAPES if shape.outcome == "refused"}
    fixed_size = set(kelvo._records.RECORDS) - {"S,pagesizes"}
    assert fixed_size <= refused_formats


def test_an_overlong_clock_record_is_refused_but_value_reads_it(sim):
    # Sysctl.value reads a clock record from 20 bytes up (the binding's fixed
    # contract), and decode() reads through value: the one place that cannot see the
    # extra bytes. Every output that has the bytes refuses them.
    sim.add(NAME, sim.OPAQUE, CLOCKINFO + bytes(4), fmt="S,clockinfo")
    warning = "kelvo: S_clockinfo 24 != 20\n"
    assert run(NAME) == (1, "", warning)
    status, out, err = run("--json", NAME)
    assert (status, json.loads(out), err) == (1, [], warning)
    assert METRIC not in run("--prometheus", NAME)[1]
    assert fleet.parse_tree(sim.save())[NAME].value() == bytearray(CLOCKINFO + bytes(4))
    obj = kelvo.lookup(NAME)
    assert kelvo.decode(obj) is obj.value and obj.value["hz"] == 1000


# ---------------------------------------------------------------------------
# One table per language

PACKAGE = Path(kelvo.__file__).parent
KIND_NAMES = {kind.name.upper(): kind for kind in _kinds.KINDS.values()}
FLAG_NAMES = [
    "RD",
    "WR",
    "DORMANT",
    "ANYBODY",
    "SECURE",
    "PRISON",
    "DYN",
    "SKIP",
    "TUN",
    "MPSAFE",
    "VNET",
    "DYING",
    "CAPRD",
    "CAPWR",
    "STATS",
    "NOFETCH",
    "NEEDGIANT",
]
# Names of module-level constants that would be a second copy of a kind or flag fact.
COPY_NAMES = re.compile(
    r"_?(?:\w+_)?(?:FLAGS?|KINDS?|KIND_\w+|WIDTHS?|TYPE_NAMES|LAYOUTS?)(?:_\w+)?"
)


def module_constants(path: Path) -> set[str]:
    """The names a module assigns at its top level or in its classes' bodies, tuple
    unpacking included."""
    tree = ast.parse(path.read_text(), filename=str(path))
    bodies = [tree.body] + [node.body for node in tree.body if isinstance(node, ast.ClassDef)]
    targets = []
    for node in (node for body in bodies for node in body):
        if isinstance(node, ast.Assign):
            targets.extend(node.targets)
        elif isinstance(node, ast.AnnAssign):
            targets.append(node.target)
    return {n.id for target in targets for n in ast.walk(target) if isinstance(n, ast.Name)}


@pytest.mark.parametrize(
    "path",
    sorted(p for p in PACKAGE.rglob("*.py") if p.name != "_kinds.py"),
    ids=lambda p: str(p.relative_to(PACKAGE)),
)
def test_no_module_but_the_table_defines_a_kind_or_flag(path):
    defined = module_constants(path)
    vocabulary = set(KIND_NAMES) | set(FLAG_NAMES) | {"RW", "SECURE2", "SECURE3"}
    assert not defined & vocabulary
    assert not {name for name in defined if name.isupper() and COPY_NAMES.fullmatch(name)}


def test_the_public_constants_are_the_tables():
    for name, kind in KIND_NAMES.items():
        assert getattr(kelvo_sim_module, name) == kind.number
        ctltype = f"CTLTYPE_{name}"
        assert getattr(kelvo, ctltype, kind.number) == kind.number
        assert getattr(_kelvo, ctltype, kind.number) == kind.number  # the C++ table
    for name in [*FLAG_NAMES, "RW", "SECURE2", "SECURE3"]:
        assert getattr(kelvo_sim_module, name) == getattr(_kinds, name)


def test_the_python_table_matches_the_cpp_table():
    # The tree-file engine names kinds and flags in C++; its words are the table's.
    for kind in _kinds.KINDS.values():
        assert _native.kind_word_names(kind.number) == (kind.name, "-")
    for name in FLAG_NAMES:
        assert _native.kind_word_names(_kinds.INT | getattr(_kinds, name)) == ("int", name)
    # The codec's widths and signedness, through the kinds it decodes into ints.
    for kind in _kinds.KINDS.values():
        if kind.width and kind.number not in _kinds.FIXED_WIDTH_KINDS:
            all_ones = _native.value_of(kind.number, None, b"\xff" * kind.width)
            assert all_ones == (-1 if kind.signed else kind.high)
            assert _native.value_of(kind.number, None, b"\xff" * (kind.width - 1)) == []


def test_import_kelvo_loads_no_dataclasses_inspect_ast_or_enum():
    # They cost the command line's start-up more than all of kelvo's own modules.
    code = "import sys, kelvo; print(sorted({'dataclasses', 'inspect', 'ast', 'enum'} & set(sys.modules)))"
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout == "[]\n"
