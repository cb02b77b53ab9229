"""Reading `value`: the cache, the kernel calls behind a first read, and their failures."""

from __future__ import annotations

import errno
import struct
import threading
import time

import pytest

import kelvo

NAME = "reads.v"
CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)


def fresh(name: str = NAME) -> kelvo.Sysctl:
    [obj] = kelvo.filter(name)
    return obj


def value_calls(sim) -> tuple[int, int]:
    calls = sim.calls()
    return calls["size"], calls["fetch"]


# ---------------------------------------------------------------------------
# The cache

CACHED_SHAPES = [
    pytest.param(2, struct.pack("=3i", 1, 2, 3), None, id="int-list"),
    pytest.param(7, struct.pack("=q", 5), None, id="long-scalar"),
    pytest.param(3, b"text\0", None, id="string"),
    pytest.param(5, CLOCKINFO, "S,clockinfo", id="clockinfo"),
    pytest.param(5, b"\x01\x02", "S", id="opaque"),
    pytest.param(12, b"\x01", None, id="small-kind"),
]


@pytest.mark.parametrize(("kind", "data", "fmt"), CACHED_SHAPES)
def test_second_read_is_the_same_object_without_a_kernel_call(sim, kind, data, fmt):
    sim.add(NAME, kind, data, fmt=fmt)
    obj = fresh()
    first = obj.value
    before = value_calls(sim)
    sim.set_raw(NAME, data[::-1])  # the kernel changes; the object keeps what it read
    assert obj.value is first
    assert value_calls(sim) == before


@pytest.mark.parametrize(
    ("kind", "data", "fmt", "change"),
    [
        pytest.param(2, struct.pack("=2i", 1, 2), None, lambda v: v.append(99), id="list"),
        pytest.param(5, b"\x01\x02", "S", lambda v: v.extend(b"\xff"), id="bytearray"),
        pytest.param(5, CLOCKINFO, "S,clockinfo", lambda v: v.update(hz=1), id="dict"),
    ],
)
def test_a_changed_cached_value_is_returned_changed(sim, kind, data, fmt, change):
    sim.add(NAME, kind, data, fmt=fmt)
    obj = fresh()
    value = obj.value
    change(value)
    snapshot = type(value)(value)
    assert obj.value is value
    assert obj.value == snapshot


def test_first_read_makes_one_size_query_and_one_fetch(sim):
    sim.add(NAME, 2, 41)
    obj = fresh()
    assert obj.value == 41
    assert value_calls(sim) == (1, 1)


def test_a_new_object_sees_the_kernel_as_it_is_now(sim):
    sim.add(NAME, 2, 41)
    old = fresh()
    assert old.value == 41
    sim.set_raw(NAME, struct.pack("=i", 42))
    assert old.value == 41
    assert fresh().value == 42


# ---------------------------------------------------------------------------
# Nodes: EISDIR is the value None


def node_in_place_of_leaf(sim) -> kelvo.Sysctl:
    """An object discovered as a leaf whose numeric name now names a plain node."""
    number = sim.add(NAME, 2, 1)[-1]
    obj = fresh()
    sim.remove(NAME)
    sim.add(NAME, sim.NODE, number=number)
    sim.add(NAME + ".child", 2, 2)
    return obj


def test_a_node_reads_as_none_and_none_is_cached(sim):
    obj = node_in_place_of_leaf(sim)
    assert obj.value is None
    before = sim.calls()
    assert obj.value is None
    assert sim.calls() == before


@pytest.mark.parametrize("op", ["size", "fetch"])
def test_eisdir_from_either_call_is_none(sim, op):
    sim.add(NAME, 2, 1)
    obj = fresh()
    sim.fail(op, errno.EISDIR)
    assert obj.value is None
    before = sim.calls()
    assert obj.value is None
    assert sim.calls() == before


def test_eisdir_from_the_size_query_skips_the_fetch(sim):
    sim.add(NAME, 2, 1)
    obj = fresh()
    sim.fail("size", errno.EISDIR)
    assert obj.value is None
    assert sim.calls()["fetch"] == 0


# ---------------------------------------------------------------------------
# Failures are raised and not cached


@pytest.mark.parametrize("code", [errno.EIO, errno.EPERM, errno.ENOENT, errno.EINVAL])
def test_failed_fetch_raises_the_kernel_code_and_caches_nothing(sim, code):
    sim.add(NAME, 2, 7)
    obj = fresh()
    sim.fail("fetch", code)
    with pytest.raises(OSError) as raised:
        obj.value
    assert raised.value.errno == code
    assert obj.value == 7
    assert sim.calls()["fetch"] == 2


def test_removed_variable_fails_with_enoent_and_is_retried(sim):
    sim.add(NAME, 2, 7)
    number = kelvo.filter(NAME)[0].oid[-1]
    obj = fresh()
    sim.remove(NAME)
    for _ in range(2):
        with pytest.raises(FileNotFoundError) as raised:
            obj.value
        assert raised.value.errno == errno.ENOENT
    sim.add(NAME, 2, 8, number=number)
    assert obj.value == 8


def test_decoding_failure_caches_nothing(sim):
    sim.add(NAME, 3, b"\xff\0")
    obj = fresh()
    with pytest.raises(UnicodeDecodeError):
        obj.value
    sim.set_raw(NAME, b"ok\0")
    assert obj.value == "ok"


def test_failed_size_query_is_left_to_the_fetch(sim):
    sim.add(NAME, 7, [1, 2, 3])
    obj = fresh()
    sim.fail("size", errno.EIO)
    assert obj.value == [1, 2, 3]


# ---------------------------------------------------------------------------
# Sizes that do not match the data


@pytest.mark.parametrize(
    ("kind", "data", "expected"),
    [
        pytest.param(2, struct.pack("=i", -3), -3, id="int"),
        pytest.param(3, b"abc\0", "abc", id="string"),
        pytest.param(5, b"\x01\x02\x03", bytearray(b"\x01\x02\x03"), id="opaque"),
    ],
)
def test_over_reported_size_decodes_only_the_returned_bytes(sim, kind, data, expected):
    sim.add(NAME, kind, data)
    sim.overreport(NAME, 13)
    obj = fresh()
    value = obj.value
    assert type(value) is type(expected)
    assert value == expected


@pytest.mark.parametrize(
    ("kind", "data", "extra", "expected"),
    [
        pytest.param(2, struct.pack("=i", 5), 8, [5, 0, 0], id="int-array"),
        pytest.param(3, b"ab\0", 3, "abxxx", id="string"),
        pytest.param(5, b"\x07", 4000, bytearray(b"\x07" + b"\0" * 4000), id="opaque-large"),
    ],
)
def test_value_that_grows_after_the_size_query_is_read_whole(sim, kind, data, extra, expected):
    sim.add(NAME, kind, data)
    obj = fresh()
    sim.grow(NAME, extra)
    assert obj.value == expected


@pytest.mark.parametrize("code", [errno.ENOMEM, 0])
def test_fetch_that_keeps_asking_for_more_gives_up_with_enomem(sim, code):
    sim.add(NAME, 2, 7)
    obj = fresh()
    sim.fail("fetch", code, times=10**9)
    with pytest.raises(OSError) as raised:
        obj.value
    assert raised.value.errno == errno.ENOMEM
    fetches = sim.calls()["fetch"]
    assert 1 < fetches <= 16
    sim.fail("fetch", 0, times=0)
    assert obj.value == 7


@pytest.mark.parametrize("code", [errno.ENOMEM, 0])
def test_fetch_asking_for_more_a_few_times_then_succeeds(sim, code):
    sim.add(NAME, 5, bytes(range(10)))
    obj = fresh()
    sim.fail("fetch", code, times=3)
    assert obj.value == bytearray(range(10))


def test_unsatisfiable_size_is_an_enomem_error_not_a_crash(sim):
    with open("/proc/self/maps") as maps:
        sanitized = "asan" in maps.read()
    if sanitized:
        pytest.skip("the sanitizer's allocator aborts on an impossible request")
    sim.add(NAME, 2, 7)
    obj = fresh()
    sim.overreport(NAME, 2**62)
    with pytest.raises(OSError) as raised:
        obj.value
    assert raised.value.errno == errno.ENOMEM
    sim.overreport(NAME, 0)
    assert obj.value == 7


# ---------------------------------------------------------------------------
# Zero bytes, per kind


@pytest.mark.parametrize(
    ("kind", "fmt", "expected"),
    [
        *(pytest.param(kind, None, [], id=f"numeric-{kind}") for kind in (2, 4, 6, 7, 8, 9)),
        pytest.param(3, None, "", id="string"),
        pytest.param(5, "S,clockinfo", bytearray(), id="clockinfo"),
        pytest.param(5, "", bytearray(), id="opaque"),
        *(pytest.param(kind, None, bytearray(), id=f"small-{kind}") for kind in range(10, 16)),
    ],
)
def test_zero_length_value(sim, kind, fmt, expected):
    sim.add(NAME, kind, fmt=fmt)
    sim.set_raw(NAME, b"")
    value = fresh().value
    assert type(value) is type(expected)
    assert value == expected


# ---------------------------------------------------------------------------
# Objects built by a script


def test_script_object_with_a_value_never_asks_the_kernel(sim):
    marker = object()
    obj = kelvo.Sysctl("made.up", value=marker, type=2)
    assert obj.value is marker
    assert sim.calls() == {op: 0 for op in sim.OPS}


def test_script_object_without_numeric_name_reads_through_the_kernel(sim):
    # The kernel refuses an empty numeric name; the refusal is not cached.
    obj = kelvo.Sysctl("made.up", oid=[1, 1], type=3)
    for _ in range(2):
        with pytest.raises(OSError) as raised:
            obj.value
        assert raised.value.errno == errno.EINVAL


def test_script_object_value_given_as_none_is_cached_none(sim):
    obj = kelvo.Sysctl("made.up", value=None)
    assert obj.value is None
    assert sim.calls() == {op: 0 for op in sim.OPS}


# ---------------------------------------------------------------------------
# The interpreter lock is released during the kernel calls


def ticks_during(action, seconds: float) -> tuple[list[float], float, float]:
    """Runs `action` on a second thread while this one counts loop passes."""
    ticks: list[float] = []
    window: list[float] = []

    def run():
        window.append(time.monotonic())
        action()
        window.append(time.monotonic())

    worker = threading.Thread(target=run)
    worker.start()
    deadline = time.monotonic() + seconds + 5
    while worker.is_alive() and time.monotonic() < deadline:
        ticks.append(time.monotonic())
        sum(range(200))  # pure Python work: needs the interpreter lock
    worker.join()
    return ticks, window[0], window[1]


def test_other_threads_run_during_a_slow_fetch(sim):
    sim.add(NAME, 2, 7)
    obj = fresh()
    sim.delay("fetch", 0.4)
    results = []
    ticks, start, end = ticks_during(lambda: results.append(obj.value), 0.4)
    assert results == [7]
    assert end - start >= 0.4
    inside = [t for t in ticks if start + 0.1 < t < end - 0.1]
    assert inside, "no Python code ran while the fetch was waiting"


def test_kind_is_taken_before_the_fetch(sim):
    # Another thread changes `type` while the fetch waits: the bytes are still decoded
    # by the kind the read started with.
    sim.add(NAME, 2, [5, 6])
    obj = fresh()
    sim.delay("fetch", 0.4)
    results = []
    started = threading.Event()

    def read():
        started.set()
        results.append(obj.value)

    worker = threading.Thread(target=read)
    worker.start()
    started.wait()
    time.sleep(0.15)
    obj.__init__(obj.name, type=5)
    worker.join()
    assert results == [[5, 6]]
    assert obj.type == 5
