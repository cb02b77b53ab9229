"""Reading and assigning `value` many times, successfully and not, leaks nothing."""

from __future__ import annotations

import errno
import struct

import pytest

import kelvo
from leakcheck import assert_no_leak

CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)


@pytest.fixture
def objects(kelvo_sim):
    sim = kelvo_sim
    sim.clear()
    sim.add("leak.int", sim.INT, [1, 2, 3], flags=sim.RW)
    sim.add("leak.u64", sim.U64, 2**64 - 1, flags=sim.RW)
    sim.add("leak.text", sim.STRING, "some text", flags=sim.RW)
    sim.add("leak.bad", sim.STRING, b"\xff\xfe\0")
    sim.add("leak.clock", sim.OPAQUE, CLOCKINFO, fmt="S,clockinfo")
    sim.add("leak.blob", sim.OPAQUE, bytes(64), flags=sim.RW)
    sim.add("leak.small", sim.U16, b"\0\0", flags=sim.RW)
    sim.add("leak.ro", sim.INT, 1)
    sim.add("leak.grows", sim.OPAQUE, bytes(8))
    return sim, {obj.name.split(".")[1]: obj for obj in kelvo.filter("leak")}


def fresh_reads(sim, found):
    for obj in found.values():
        try:
            kelvo.filter(obj.name)[0].value
        except UnicodeDecodeError:
            pass
    # Growth between the size query and the fetch takes the longer path.
    sim.grow("leak.grows", 32)
    kelvo.filter("leak.grows")[0].value


def test_reads_leak_nothing(objects):
    sim, found = objects
    assert_no_leak(lambda: fresh_reads(sim, found), repeats=300)


def test_failed_reads_leak_nothing(objects):
    sim, found = objects
    sim.fail("fetch", errno.EIO, times=10**12)
    obj = found["int"]

    def failing_read():
        try:
            obj.value
        except OSError:
            pass
        else:
            raise AssertionError("the read did not fail")

    assert_no_leak(failing_read)


def test_writes_leak_nothing(objects):
    _sim, found = objects
    blob = bytearray(range(64))

    def writes():
        found["int"].value = 7
        found["u64"].value = 2**64 - 1
        found["text"].value = "text \u20ac"
        found["blob"].value = blob
        found["small"].value = bytearray(b"\1\2")
        found["int"].value  # cached

    assert_no_leak(writes)


def test_refused_and_failed_writes_leak_nothing(objects):
    sim, found = objects

    def refused():
        for obj, value in (
            (found["int"], "x"),
            (found["int"], 2**40),
            (found["text"], "\ud800"),
            (found["blob"], b"x"),
            (found["small"], bytearray(3)),
            (found["ro"], 1),
        ):
            try:
                obj.value = value
            except (TypeError, OverflowError):
                pass
            else:
                raise AssertionError("the assignment was not refused")
        sim.fail("write", errno.EIO)
        try:
            found["text"].value = "refused by the kernel"
        except OSError:
            pass
        sim.fail("write", errno.ENOMEM)
        try:
            found["blob"].value = bytearray(64)
        except TypeError:
            pass

    assert_no_leak(refused, repeats=500)
