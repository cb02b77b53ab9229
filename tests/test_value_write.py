"""Assigning `value`: refusals, kernel errors, addressing through `oid`, the cache."""

from __future__ import annotations

import errno
import struct
import subprocess
import sys
import threading
import time

import pytest

import kelvo

NAME = "writes.v"
OTHER = "writes.w"


def fresh(name: str = NAME) -> kelvo.Sysctl:
    [obj] = kelvo.filter(name)
    return obj


def int_variable(sim, value: int = 10, *, flags=None, name: str = NAME) -> kelvo.Sysctl:
    sim.add(name, 2, value, flags=sim.RW if flags is None else flags, description=f"about {name}")
    return fresh(name)


class IntChild(int):
    pass


class StrChild(str):
    pass


# ---------------------------------------------------------------------------
# A successful write


def test_write_reaches_the_kernel_and_caches_the_assigned_object(sim):
    sim.add(NAME, sim.UINT, 10, flags=sim.RW)
    obj = fresh()
    # The kernel reads the bits back as unsigned; the object keeps what was assigned.
    number = -(2**31)
    obj.value = number
    before = sim.calls()
    assert obj.value is number
    assert sim.calls() == before
    assert before["write"] == 1 and before["fetch"] == 0 and before["size"] == 0
    assert sim.raw(NAME) == struct.pack("=I", 2**31)
    assert fresh().value == 2**31


def test_write_replaces_a_cached_value(sim):
    obj = int_variable(sim, 10)
    assert obj.value == 10
    obj.value = 11
    assert obj.value == 11
    assert sim.raw(NAME) == struct.pack("=i", 11)


# ---------------------------------------------------------------------------
# Refusals: nothing reaches the kernel, the cache stays as it was


def refusal_cases():
    def int_obj(sim):
        return int_variable(sim)

    def text_obj(sim):
        sim.add(NAME, 3, "old", flags=sim.RW)
        return fresh()

    def opaque_obj(sim):
        sim.add(NAME, 5, b"\0\0", flags=sim.RW)
        return fresh()

    def u64_obj(sim):
        sim.add(NAME, 9, 3, flags=sim.RW)
        return fresh()

    def read_only(sim):
        return int_variable(sim, flags=sim.RD)

    def small_obj(sim):
        sim.add(NAME, 11, b"\0\0", flags=sim.RW)
        return fresh()

    invalid = (TypeError, "Invalid type")
    return [
        pytest.param(int_obj, "12", *invalid, id="text-for-int"),
        pytest.param(int_obj, None, *invalid, id="none-for-int"),
        pytest.param(int_obj, 1.0, *invalid, id="float-for-int"),
        pytest.param(int_obj, True, *invalid, id="bool"),
        pytest.param(int_obj, False, *invalid, id="false"),
        pytest.param(int_obj, IntChild(3), *invalid, id="int-subclass"),
        pytest.param(int_obj, 2**31, OverflowError, None, id="int-too-large"),
        pytest.param(int_obj, -(2**31) - 1, OverflowError, None, id="int-too-small"),
        pytest.param(u64_obj, 2**64, OverflowError, None, id="u64-too-large"),
        pytest.param(u64_obj, -(2**63) - 1, OverflowError, None, id="u64-too-small"),
        pytest.param(text_obj, "\ud800", *invalid, id="unencodable-text"),
        pytest.param(text_obj, StrChild("new"), *invalid, id="str-subclass"),
        pytest.param(text_obj, b"new", *invalid, id="bytes-for-text"),
        pytest.param(opaque_obj, b"\0\1", *invalid, id="bytes-for-opaque"),
        pytest.param(opaque_obj, memoryview(bytearray(2)), *invalid, id="memoryview"),
        pytest.param(small_obj, bytearray(1), *invalid, id="small-kind-short"),
        pytest.param(small_obj, bytearray(4), *invalid, id="small-kind-long"),
        pytest.param(small_obj, 3, *invalid, id="small-kind-int"),
        pytest.param(read_only, 11, TypeError, "Sysctl is not writable", id="read-only"),
        pytest.param(
            read_only, "x", TypeError, "Sysctl is not writable", id="read-only-checked-first"
        ),
    ]


def assert_refused(sim, obj, value, exc, text, *, name=NAME):
    raw, calls = sim.raw(name), sim.calls()
    with pytest.raises(exc) as raised:
        obj.value = value
    assert type(raised.value) is exc
    if text is not None:
        assert str(raised.value) == text
    assert sim.raw(name) == raw
    assert sim.calls() == calls


@pytest.mark.parametrize(("make", "value", "exc", "text"), refusal_cases())
def test_refusal_with_cached_value(sim, make, value, exc, text):
    obj = make(sim)
    cached = obj.value
    assert_refused(sim, obj, value, exc, text)
    assert obj.value is cached


@pytest.mark.parametrize(("make", "value", "exc", "text"), refusal_cases())
def test_refusal_with_empty_cache(sim, make, value, exc, text):
    obj = make(sim)
    raw = sim.raw(NAME)
    assert_refused(sim, obj, value, exc, text)
    # Nothing was cached: the next read asks the kernel, which still holds the old bytes.
    assert fresh().value == obj.value
    assert sim.calls()["fetch"] == 2
    assert sim.raw(NAME) == raw


@pytest.mark.parametrize("writable", [True, False])
def test_deleting_value_is_refused(sim, writable):
    obj = int_variable(sim, flags=sim.RW if writable else sim.RD)
    cached = obj.value
    raw, calls = sim.raw(NAME), sim.calls()
    with pytest.raises(TypeError) as raised:
        del obj.value
    if not writable:
        assert str(raised.value) == "Sysctl is not writable"
    assert obj.value is cached
    assert (sim.raw(NAME), sim.calls()) == (raw, calls)


def test_deleting_value_of_a_script_object_is_refused(sim):
    obj = kelvo.Sysctl("made.up", value=5)
    with pytest.raises(TypeError):
        del obj.value
    assert obj.value == 5


@pytest.mark.parametrize(
    ("oid", "exc"),
    [
        pytest.param(None, TypeError, id="absent"),
        pytest.param((1, 2), TypeError, id="tuple"),
        pytest.param("1.2", TypeError, id="text"),
        pytest.param([1, "2"], TypeError, id="text-item"),
        pytest.param([1, 2.0], TypeError, id="float-item"),
        pytest.param([1, 2**63], OverflowError, id="item-too-large"),
        pytest.param([1, -(2**63) - 1], OverflowError, id="item-too-small"),
    ],
)
def test_broken_oid_is_refused_before_any_kernel_call(sim, oid, exc):
    int_variable(sim)
    kwargs = {} if oid is None else {"oid": oid}
    obj = kelvo.Sysctl("made.up", value=1, writable=True, type=2, **kwargs)
    assert_refused(sim, obj, 2, exc, None)
    assert obj.value == 1


def test_broken_oid_after_a_bad_value_still_reports_the_value(sim):
    obj = kelvo.Sysctl("made.up", value=1, type=2, oid="nonsense")
    with pytest.raises(TypeError, match="Invalid type"):
        obj.value = "x"


def test_broken_oid_on_a_discovered_object(sim):
    obj = int_variable(sim)
    obj.oid.append("x")
    raw, calls = sim.raw(NAME), sim.calls()
    with pytest.raises(TypeError):
        obj.value = 5
    assert (sim.raw(NAME), sim.calls()) == (raw, calls)


# ---------------------------------------------------------------------------
# Errors from the kernel

KERNEL_ERRORS = [
    pytest.param(errno.ENOMEM, TypeError, "Type is unknown to this program", id="ENOMEM"),
    pytest.param(errno.ENOTDIR, TypeError, "Specification is incomplete", id="ENOTDIR"),
    pytest.param(errno.EOPNOTSUPP, TypeError, "Value is not available", id="EOPNOTSUPP"),
    pytest.param(errno.EPERM, PermissionError, None, id="EPERM"),
    pytest.param(errno.ENOENT, FileNotFoundError, None, id="ENOENT"),
    pytest.param(errno.EINVAL, OSError, None, id="EINVAL"),
    pytest.param(errno.EIO, OSError, None, id="EIO"),
    pytest.param(0, OSError, None, id="no-code"),
]


@pytest.mark.parametrize(("code", "exc", "text"), KERNEL_ERRORS)
def test_kernel_refusal_maps_to_exception(sim, code, exc, text):
    obj = int_variable(sim, 10)
    cached = obj.value
    sim.fail("write", code)
    with pytest.raises(exc) as raised:
        obj.value = 20
    assert type(raised.value) is exc
    if text is None:
        assert raised.value.errno == code
    else:
        assert str(raised.value) == text
    assert obj.value is cached
    assert sim.raw(NAME) == struct.pack("=i", 10)
    assert sim.calls()["write"] == 1


def test_kernel_refusal_with_empty_cache_leaves_it_empty(sim):
    obj = int_variable(sim, 10)
    sim.fail("write", errno.EIO)
    with pytest.raises(OSError):
        obj.value = 20
    assert obj.value == 10
    assert sim.calls()["fetch"] == 1


def test_kernel_rejects_a_value_too_long_for_the_text(sim):
    sim.add(NAME, 3, "abc", flags=sim.RW, capacity=4)
    obj = fresh()
    with pytest.raises(OSError) as raised:
        obj.value = "abcd"
    assert raised.value.errno == errno.EINVAL
    assert sim.raw(NAME) == b"abc\0"


def test_non_root_is_refused_unless_anybody_may_write(sim):
    obj = int_variable(sim, 1)
    anybody = int_variable(sim, 1, flags=sim.RW | sim.ANYBODY, name=OTHER)
    sim.set_uid(1001)
    with pytest.raises(PermissionError) as raised:
        obj.value = 2
    assert raised.value.errno == errno.EPERM
    assert sim.raw(NAME) == struct.pack("=i", 1)
    anybody.value = 2
    assert sim.raw(OTHER) == struct.pack("=i", 2)
    sim.set_uid(0)
    obj.value = 3
    assert sim.raw(NAME) == struct.pack("=i", 3)


def test_secure_variable_above_the_securelevel(sim):
    obj = int_variable(sim, 1, flags=sim.RW | sim.SECURE)
    sim.set_securelevel(1)
    with pytest.raises(PermissionError):
        obj.value = 2
    assert sim.raw(NAME) == struct.pack("=i", 1)
    sim.set_securelevel(-1)
    obj.value = 2
    assert sim.raw(NAME) == struct.pack("=i", 2)


def test_kernel_read_only_variable_discovered_as_writable_is_refused(sim):
    obj = int_variable(sim, 1, flags=sim.RD)
    # A script-built object with the same numeric name claims to be writable.
    impostor = kelvo.Sysctl("made.up", writable=True, type=2, oid=list(obj.oid))
    with pytest.raises(PermissionError):
        impostor.value = 5
    assert sim.raw(NAME) == struct.pack("=i", 1)


# ---------------------------------------------------------------------------
# Writes are addressed by `oid`; reads by the name discovery gave


def test_oid_edited_in_place_redirects_writes_but_not_reads(sim):
    obj = int_variable(sim, 1)
    other = int_variable(sim, 2, name=OTHER)
    obj.oid[:] = other.oid
    obj.value = 99
    assert sim.raw(OTHER) == struct.pack("=i", 99)
    assert sim.raw(NAME) == struct.pack("=i", 1)

    reader = fresh()
    reader.oid[:] = other.oid
    assert reader.value == 1
    assert reader.description == f"about {NAME}"


def test_oid_item_wider_than_32_bits_addresses_its_low_bits(sim):
    obj = int_variable(sim, 1)
    other = int_variable(sim, 2, name=OTHER)
    obj.oid[-1] = other.oid[-1] + 2**32
    obj.value = 77
    assert sim.raw(OTHER) == struct.pack("=i", 77)


# writes: the write calls the simulator counts (None: not checked; it counts no call
# whose name is too short to look up).
@pytest.mark.parametrize(
    ("oid", "code", "writes"),
    [
        pytest.param([], errno.EINVAL, None, id="empty"),
        pytest.param([2**31 - 1] * 5, errno.ENOENT, 1, id="unknown"),
        pytest.param([1] * 24, errno.ENOENT, 1, id="longest"),
        # Longer than any name the kernel takes: its own answer, without asking it.
        pytest.param([1] * 25, errno.EINVAL, 0, id="one-too-long"),
        pytest.param([1] * 30 + ["x"], errno.EINVAL, 0, id="too-long-with-a-bad-item"),
    ],
)
def test_oid_the_kernel_does_not_know_is_the_kernels_error(sim, oid, code, writes):
    obj = int_variable(sim, 1)
    obj.oid[:] = oid
    with pytest.raises(OSError) as raised:
        obj.value = 2
    assert raised.value.errno == code
    assert sim.raw(NAME) == struct.pack("=i", 1)
    if writes is not None:
        assert sim.calls()["write"] == writes


# A list whose length field claims 2**32 + 2 items: a count cut to 32 bits would
# address a name of 2 components, and reading the items would run past the list.
HUGE_OID_SCRIPT = r"""
import ctypes, errno, sys
import kelvo, kelvo.sim as sim
sim.clear()
sim.add("huge.v", sim.INT, 1, flags=sim.RW)
target = kelvo.filter("huge.v")[0]
oid = list(target.oid)
obj = kelvo.Sysctl("made.up", type=2, writable=True, oid=oid)
# ob_size follows the reference count and the type.
size = ctypes.c_ssize_t.from_address(id(oid) + 2 * ctypes.sizeof(ctypes.c_ssize_t))
assert size.value == len(target.oid)
size.value = 2**32 + len(target.oid)
try:
    obj.value = 5
except OSError as error:
    outcome = error.errno
else:
    outcome = "written"
size.value = len(target.oid)
assert outcome == errno.EINVAL, outcome
assert sim.raw("huge.v") == (1).to_bytes(4, sys.byteorder)
assert sim.calls()["write"] == 0
print("refused")
"""


@pytest.mark.simulator  # its script sets up the tree with kelvo.sim
def test_oid_with_more_items_than_32_bits_count_is_refused():
    result = subprocess.run(
        [sys.executable, "-c", HUGE_OID_SCRIPT], capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout) == (0, "refused\n"), result.stderr[-2000:]


def test_reinitialising_during_a_slow_write_changes_nothing_it_decided(sim):
    obj = int_variable(sim, 1)
    other = int_variable(sim, 2, name=OTHER)
    sim.delay("write", 0.5)
    worker = start_assignment(obj, 77)
    # While the write waits in the kernel: read-only, another kind, another oid.
    obj.__init__(obj.name, writable=False, type=3, oid=list(other.oid))
    sim.delay("write", 0)
    worker.join()
    assert sim.raw(NAME) == struct.pack("=i", 77)
    assert sim.raw(OTHER) == struct.pack("=i", 2)
    assert obj.value == 77


def test_script_object_of_a_kernel_kind_writes_through_its_oid(sim):
    target = int_variable(sim, 1)
    obj = kelvo.Sysctl("made.up", type=2, oid=list(target.oid))
    obj.value = 5
    assert sim.raw(NAME) == struct.pack("=i", 5)
    assert obj.value == 5


# ---------------------------------------------------------------------------
# Kinds the codec has no integer encoding for


@pytest.mark.parametrize(("kind", "width"), [(10, 1), (11, 2), (12, 1), (13, 2), (14, 4), (15, 4)])
def test_small_kinds_on_discovered_objects_write_their_bytes(sim, kind, width):
    sim.add(NAME, kind, b"\0" * width, flags=sim.RW)
    obj = fresh()
    data = bytearray(range(1, width + 1))
    obj.value = data
    assert sim.raw(NAME) == bytes(data)
    assert obj.value is data
    for wrong in (bytearray(width + 1), bytes(width), 1, None):
        assert_refused(sim, obj, wrong, TypeError, "Invalid type")


@pytest.mark.parametrize("kind", [0, 1, 10, 13, 15, 16, 2**32 - 1])
def test_script_objects_of_other_kinds_keep_values_in_the_cache_only(sim, kind):
    obj = kelvo.Sysctl("made.up", type=kind, oid=[1, 1])
    for value in (None, [1, 2], "x", bytearray(1)):
        obj.value = value
        assert obj.value is value
    assert sim.calls() == {op: 0 for op in sim.OPS}


def test_discovered_node_refuses_every_value(kelvo_sim):
    # Handler nodes come back from discovery as kind 1; the default tree has some.
    nodes = [obj for obj in kelvo.filter("kern.proc") if obj.type == 1]
    if not nodes:
        pytest.skip("the default tree has no handler node")
    obj = nodes[0]
    # Running the initialiser again keeps what discovery attached: still kind 1, and
    # now past the writability test.
    obj.__init__(obj.name, writable=True)
    assert obj.type == 1
    calls = kelvo_sim.calls()
    for value in (bytearray(4), None, 1):
        with pytest.raises(TypeError, match="Invalid type"):
            obj.value = value
    assert kelvo_sim.calls() == calls


# ---------------------------------------------------------------------------
# Threads


def start_assignment(obj, value, errors=None) -> threading.Thread:
    """Assigns on another thread and returns once that assignment waits in the kernel."""
    started = threading.Event()

    def assign():
        started.set()
        try:
            obj.value = value
        except OSError as error:
            if errors is None:
                raise
            errors.append(error)

    worker = threading.Thread(target=assign)
    worker.start()
    started.wait()
    time.sleep(0.15)  # the delayed write is now asleep in the kernel
    return worker


def test_overlapping_assignments_cache_the_last_one_back(sim):
    obj = int_variable(sim, 0)
    slow, quick = 1001, 2002
    sim.delay("write", 0.5)
    worker = start_assignment(obj, slow)
    sim.delay("write", 0)
    obj.value = quick  # finishes while the slow write still waits
    assert obj.value is quick
    worker.join()
    # The slow assignment came back last: the kernel and the cache both hold it.
    assert obj.value is slow
    assert sim.raw(NAME) == struct.pack("=i", slow)
    assert sim.calls()["write"] == 2


def test_failed_overlapping_assignment_leaves_the_other_cached(sim):
    obj = int_variable(sim, 0)
    sim.delay("write", 0.5)
    errors: list[OSError] = []
    worker = start_assignment(obj, 1001, errors)
    sim.delay("write", 0)
    quick = 2002
    obj.value = quick
    sim.fail("write", errno.EIO)  # the waiting write fails when it reaches the kernel
    worker.join()
    assert [error.errno for error in errors] == [errno.EIO]
    assert obj.value is quick
    assert sim.raw(NAME) == struct.pack("=i", quick)


def test_other_threads_run_during_a_slow_write(sim):
    obj = int_variable(sim, 0)
    sim.delay("write", 0.4)
    ticks: list[float] = []
    window: list[float] = []

    def write():
        window.append(time.monotonic())
        obj.value = 5
        window.append(time.monotonic())

    worker = threading.Thread(target=write)
    worker.start()
    deadline = time.monotonic() + 5
    while worker.is_alive() and time.monotonic() < deadline:
        ticks.append(time.monotonic())
        sum(range(200))  # pure Python work: needs the interpreter lock
    worker.join()
    start, end = window
    assert end - start >= 0.4
    assert [t for t in ticks if start + 0.1 < t < end - 0.1], (
        "no Python code ran while the write was waiting"
    )
    assert sim.raw(NAME) == struct.pack("=i", 5)


# ---------------------------------------------------------------------------
# Development mode checks the names of error handlers

DEV_MODE_SCRIPT = r"""
import kelvo, kelvo.sim as sim
sim.clear()
sim.add("dev.text", sim.STRING, "old", flags=sim.RW)
(obj,) = kelvo.filter("dev.text")
obj.value = "new \u20ac"
assert sim.raw("dev.text") == "new \u20ac\0".encode(), sim.raw("dev.text")
try:
    obj.value = "\ud800"
except TypeError as error:
    assert str(error) == "Invalid type", error
else:
    raise AssertionError("a lone surrogate was encoded")
assert sim.raw("dev.text") == "new \u20ac\0".encode()
print("ok")
"""


@pytest.mark.simulator  # its script sets up the tree with kelvo.sim
def test_string_writes_work_in_development_mode():
    result = subprocess.run(
        [sys.executable, "-X", "dev", "-c", DEV_MODE_SCRIPT],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr
