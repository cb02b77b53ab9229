"""kelvo.decode(): values read by their format text, and the types it returns."""

from __future__ import annotations

import copy
import datetime
import errno
import pickle
import struct
import sys
import time
from typing import ClassVar

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo
from kelvo import (
    EfiDescriptor,
    EfiMemoryMap,
    InputId,
    LoadAvg,
    SmapEntry,
    Sysctl,
    Temperature,
    Timeval,
    VmTotal,
    decode,
)
from simtools import call_delta

CLOCK = {"hz": 1000, "tick": 1000, "profhz": 8128, "stathz": 127}
CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)
BOOTTIME = Timeval(1735689600, 482113)
FIXED_WIDTH = {  # kind: (struct code, smallest, largest)
    kelvo.CTLTYPE_U8: ("B", 0, 2**8 - 1),
    kelvo.CTLTYPE_U16: ("H", 0, 2**16 - 1),
    kelvo.CTLTYPE_S8: ("b", -(2**7), 2**7 - 1),
    kelvo.CTLTYPE_S16: ("h", -(2**15), 2**15 - 1),
    kelvo.CTLTYPE_S32: ("i", -(2**31), 2**31 - 1),
    kelvo.CTLTYPE_U32: ("I", 0, 2**32 - 1),
}


def loadavg(*words: int, scale: int = 2048) -> bytes:
    return struct.pack("=3I4xq", *words, scale)


class TestDefaultTree:
    @pytest.mark.parametrize(
        ("name", "expected"),
        [
            ("kern.boottime", BOOTTIME),
            ("vm.loadavg", LoadAvg(860 / 2048, 757 / 2048, 634 / 2048)),
            ("hw.pagesizes", (4096, 2097152, 1073741824)),
            ("dev.cpu.0.temperature", Temperature(3231, 1)),
            ("hw.acpi.thermal.tz0.temperature", Temperature(3011, 1)),
            ("hw.acpi.thermal.tz0._PSV", -1),  # no trip point: sysctl(8) prints -1
            ("kern.clockrate", CLOCK),
            ("kern.ipc.tls.enable", 0),  # u8
            ("hw.usb.usb_lang_mask", 255),  # u16
            ("machdep.tsc_shift", 1),  # s8
            ("kern.ostype", "FreeBSD"),
            ("kern.osrevision", 199506),
        ],
    )
    def test_decoded_by_format(self, fresh_kernel, name, expected):
        assert decode(kelvo.lookup(name)) == expected

    def test_every_cpu_temperature(self, fresh_kernel):
        cpus = [obj for obj in kelvo.filter("dev.cpu") if obj.name.endswith(".temperature")]
        assert len(cpus) > 1
        assert all(decode(obj) == Temperature(3231) for obj in cpus)

    def test_vmtotal_is_freebsd_14_amd64_struct_vmtotal(self, kelvo_sim):
        # 88 bytes: nine 64-bit page counts, five 16-bit thread counts, three 16-bit
        # pads. Fields at their offsets, read here without the decoder's layout.
        raw = kelvo_sim.raw("vm.vmtotal")
        assert len(raw) == 88
        total = decode(kelvo.lookup("vm.vmtotal"))
        assert isinstance(total, VmTotal)
        assert total.t_vm == int.from_bytes(raw[0:8], sys.byteorder) == 318764410
        assert total.t_free == int.from_bytes(raw[64:72], sys.byteorder) == 7340116
        assert (total.t_rq, total.t_sl) == (1, 61)
        assert total.t_sl == int.from_bytes(raw[78:80], sys.byteorder, signed=True)
        assert raw[82:88] == bytes(6)
        # Active memory never exceeds its total: a shifted layout would break this.
        assert total.t_avm <= total.t_vm and total.t_arm <= total.t_rm
        assert total.t_avmshr <= total.t_vmshr and total.t_armshr <= total.t_rmshr

    @pytest.mark.parametrize(
        "name", ["kern.ostype", "kern.clockrate", "kern.cp_time", "vm.stats.vm.v_page_count"]
    )
    def test_other_values_are_what_value_returns(self, fresh_kernel, name):
        obj = kelvo.lookup(name)
        assert decode(obj) is obj.value

    def test_node_is_none(self, fresh_kernel):
        assert decode(kelvo.lookup("kern.ipc")) is None

    def test_text_forms(self, fresh_kernel):
        assert str(decode(kelvo.lookup("dev.cpu.0.temperature"))) == "50.0C"
        assert str(decode(kelvo.lookup("vm.loadavg"))) == "{ 0.42 0.37 0.31 }"
        assert str(decode(kelvo.lookup("kern.boottime"))) == (
            "{ sec = 1735689600, usec = 482113 } " + time.ctime(1735689600)
        )
        vmtotal = str(decode(kelvo.lookup("vm.vmtotal")))
        assert vmtotal.startswith("{ t_vm = 318764410, t_avm = 3025440, ")
        assert vmtotal.endswith(", t_sl = 61, t_sw = 0 }")


class TestReadsThroughValue:
    def test_one_fetch_shared_with_value(self, kelvo_sim):
        obj = kelvo.lookup("kern.boottime")
        first, delta = call_delta(kelvo_sim, lambda: decode(obj))
        assert (first, delta) == (BOOTTIME, {"size": 1, "fetch": 1})
        again, delta = call_delta(kelvo_sim, lambda: (decode(obj), obj.value))
        assert (again[0], delta) == (BOOTTIME, {})

    def test_assigned_value_is_decoded(self, sim):
        sim.add("kern.stamp", sim.OPAQUE, struct.pack("=qq", 1, 2), flags=sim.RW, fmt="S,timeval")
        obj = kelvo.lookup("kern.stamp")
        obj.value = bytearray(struct.pack("=qq", 10, 20))
        assert decode(obj) == Timeval(10, 20)

    def test_failed_read_raises_and_caches_nothing(self, kelvo_sim):
        obj = kelvo.lookup("kern.boottime")
        kelvo_sim.fail("fetch", errno.EIO)
        with pytest.raises(OSError) as caught:
            decode(obj)
        assert caught.value.errno == errno.EIO
        assert decode(obj) == BOOTTIME


class TestRecords:
    @pytest.mark.parametrize(
        ("fmt", "data", "expected"),
        [
            ("S,timeval", struct.pack("=qq", -5, 999999), Timeval(-5, 999999)),
            ("S,loadavg", loadavg(1024, 2048, 0), LoadAvg(0.5, 1.0, 0.0)),
            ("S,loadavg", loadavg(3, 2, 1, scale=1), LoadAvg(3.0, 2.0, 1.0)),
            (
                "S,vmtotal",
                bytes(range(88)),
                VmTotal(*struct.unpack("=9Q5h6x", bytes(range(88)))),
            ),
            # Page sizes are read whole, up to the first zero; a partial one is ignored.
            ("S,pagesizes", struct.pack("=Q", 4096), (4096,)),
            ("S,pagesizes", struct.pack("=3Q", 4096, 0, 8192), (4096,)),
            ("S,pagesizes", struct.pack("=2Q", 4096, 65536) + b"\x01\x02\x03\x04", (4096, 65536)),
            ("S,pagesizes", bytes(8), ()),
            ("S,pagesizes", bytes(7), ()),
            ("S,clockinfo", CLOCKINFO, CLOCK),
            (
                "S,input_id",
                struct.pack("=4H", 3, 0x46D, 0xC52B, 0x111),
                InputId(3, 0x46D, 0xC52B, 0x111),
            ),
            (
                "S,bios_smap_xattr",
                struct.pack("=QQII", 0, 0x9F000, 1, 1) + struct.pack("=QQII", 2**20, 2**30, 2, 0),
                (SmapEntry(0, 0x9F000, 1, 1), SmapEntry(2**20, 2**30, 2, 0)),
            ),
            ("S,bios_smap_xattr", b"", ()),
            (
                "S,efi_map_header",
                struct.pack("=QQI4x", 40, 40, 1)
                + bytes(8)
                + struct.pack("=I4xQQQQ", 7, 2**20, 0, 16, 0xF),
                EfiMemoryMap(40, 40, 1, (EfiDescriptor(7, 2**20, 0, 16, 0xF),)),
            ),
            # A descriptor size of zero: no descriptors, whatever follows the header.
            ("S,efi_map_header", struct.pack("=QQI4x", 999, 0, 1), EfiMemoryMap(999, 0, 1, ())),
        ],
    )
    def test_record(self, sim, fmt, data, expected):
        sim.add("kern.record", sim.OPAQUE, data, fmt=fmt)
        assert decode(kelvo.lookup("kern.record")) == expected

    @pytest.mark.parametrize(
        ("fmt", "data"),
        [
            # Records whose bytes do not fit their layout, as the listing refuses them.
            ("S,timeval", struct.pack("=qq", 1, 2)[:15]),
            ("S,timeval", struct.pack("=qq", 7, 8) + b"\xff" * 8),
            ("S,timeval", b""),
            ("S,loadavg", loadavg(1, 2, 3)[:23]),
            ("S,loadavg", loadavg(3, 2, 1, scale=1) + b"\x01" * 8),
            ("S,loadavg", loadavg(1, 2, 3, scale=0)),  # no scale to read the loads with
            ("S,loadavg", loadavg(1, 2, 3, scale=-2048)),
            ("S,vmtotal", bytes(87)),
            ("S,vmtotal", bytes(80)),
            ("S,vmtotal", bytes(range(88)) + b"\xff"),
            ("S,clockinfo", CLOCKINFO[:19]),
            ("S,input_id", bytes(6)),
            ("S,bios_smap_xattr", bytes(25)),
            ("S,efi_map_header", bytes(10)),
            ("S,efi_map_header", struct.pack("=QQI4x", 48, 48, 1)),
            # Formats that name no record.
            ("S", bytes(16)),
            ("", bytes(16)),
            ("S,timeval ", bytes(16)),  # the format text must match exactly
            ("S,unknown", bytes(16)),
        ],
    )
    def test_refused_or_unknown_record_is_the_raw_bytes(self, sim, fmt, data):
        sim.add("kern.record", sim.OPAQUE, data, fmt=fmt)
        obj = kelvo.lookup("kern.record")
        decoded = decode(obj)
        assert decoded is obj.value
        assert decoded == bytearray(data)

    def test_record_formats_only_apply_to_opaque_kinds(self, sim):
        sim.add("kern.number", sim.LONG, [1, 2], fmt="S,timeval")
        assert decode(kelvo.lookup("kern.number")) == [1, 2]


class TestTemperatures:
    @pytest.mark.parametrize(
        ("kind", "fmt", "value", "expected"),
        [
            ("INT", "IK", [3231, -1, 2731], [Temperature(3231), -1, Temperature(2731)]),
            ("INT", "IK", 0, Temperature(0)),
            ("INT", "IK3", 323150, Temperature(323150, 3)),
            ("INT", "IK0", 323, Temperature(323, 0)),
            ("INT", "IK", b"", []),
            ("INT", "IK", struct.pack("=i", 3000) + b"\x01\x02", [Temperature(3000)]),
            ("LONG", "IK", 3231, Temperature(3231)),
            ("S64", "IK2", 32315, Temperature(32315, 2)),
            ("S16", "IK", 3231, Temperature(3231)),
            ("LONG", "LK", 3231, Temperature(3231)),  # any format with K second
            ("S64", "QK3", 323150, Temperature(323150, 3)),
            ("S32", "IK", [3231, -40], [Temperature(3231), -40]),
            ("S8", "IK0", 100, Temperature(100, 0)),
            # Unsigned kinds are printed as plain numbers, as sysctl(8) does.
            ("UINT", "IK", 3231, 3231),
            ("U32", "IK", 3231, 3231),
            # The third character counts as a digit, whatever it is; the rest is ignored.
            ("INT", "IK12", 3231, Temperature(3231, 1)),
            ("INT", "IKx", 3231, Temperature(3231, ord("x") - ord("0"))),
            ("INT", "IK/", 3231, Temperature(3231, -1)),
            ("INT", "I", 3231, 3231),
            ("INT", "K", 3231, 3231),
            ("INT", "KI", 3231, 3231),
        ],
    )
    def test_formats(self, sim, kind, fmt, value, expected):
        sim.add("dev.t", getattr(sim, kind), value, fmt=fmt)
        assert decode(kelvo.lookup("dev.t")) == expected

    @pytest.mark.parametrize(
        ("raw", "precision", "text"),
        [
            # The last digit as sysctl(8) prints it: it divides in single precision, and
            # 3229, 3233 and 4 come out differently in double precision.
            (3231, 1, "50.0C"),
            (3229, 1, "49.7C"),
            (3233, 1, "50.1C"),
            (4, 1, "-272.7C"),
            (0, 1, "-273.1C"),
            (3732, 1, "100.1C"),
            (323, 0, "50C"),
            (323150, 3, "50.000C"),
            (273150, 3, "-0.000C"),
            # IKx: 72 decimals, and a divisor past single precision's range, so the
            # reading divides to zero.
            (3231, 72, "-273.149999999999977262632455676794052124023437500000" + "0" * 24 + "C"),
            # A third character below '0': no divisor, and printf's default six decimals.
            (3231, -1, "2957.850000C"),
        ],
    )
    def test_text_is_what_sysctl_prints(self, raw, precision, text):
        assert str(Temperature(raw, precision)) == text

    def test_units(self):
        assert Temperature(3231).kelvin == pytest.approx(323.1)
        assert Temperature(3231).celsius == pytest.approx(49.95)
        assert Temperature(323150, 3).kelvin == pytest.approx(323.15)
        assert Temperature(323150, 3).celsius == pytest.approx(50.0)
        assert Temperature(2731, 1) == Temperature(raw=2731)


class TestFixedWidthKinds:
    @settings(
        suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=80, deadline=None
    )
    @given(data=st.data(), kind=st.sampled_from(sorted(FIXED_WIDTH)))
    def test_integers_shaped_as_value_shapes_them(self, sim, data, kind):
        _, low, high = FIXED_WIDTH[kind]
        numbers = data.draw(st.lists(st.integers(low, high), max_size=4))
        sim.clear()
        sim.add("hw.n", kind, numbers)
        expected = numbers[0] if len(numbers) == 1 else numbers
        assert decode(kelvo.lookup("hw.n")) == expected

    @pytest.mark.parametrize(
        ("kind", "data", "expected"),
        [
            ("U8", b"", []),
            ("U16", b"\x01", []),
            ("U16", b"\x01\x02\x03", [int.from_bytes(b"\x01\x02", sys.byteorder)]),
            ("S8", b"\xff\x80", [-1, -128]),
            ("S16", b"\x00\x80", -32768 if sys.byteorder == "little" else 128),
            ("U32", b"\xff\xff\xff\xff\x00", [2**32 - 1]),
            ("S32", b"\xff\xff\xff\xff", -1),
        ],
    )
    def test_odd_sizes(self, sim, kind, data, expected):
        sim.add("hw.n", getattr(sim, kind), data)
        assert decode(kelvo.lookup("hw.n")) == expected

    def test_constants(self):
        assert list(range(10, 16)) == [
            kelvo.CTLTYPE_U8,
            kelvo.CTLTYPE_U16,
            kelvo.CTLTYPE_S8,
            kelvo.CTLTYPE_S16,
            kelvo.CTLTYPE_S32,
            kelvo.CTLTYPE_U32,
        ]
        import _kelvo

        assert not hasattr(_kelvo, "CTLTYPE_U8")


class TestScriptObjects:
    @pytest.mark.parametrize(
        ("obj", "expected"),
        [
            (Sysctl("x", value=bytearray(b"\x05"), type=10), 5),
            (
                Sysctl("x", value=bytearray(b"\xfe\xff"), type=13),
                -2 if sys.byteorder == "little" else -257,
            ),
            # No format text: a record stays bytes, an int stays an int.
            (
                Sysctl("x", value=bytearray(struct.pack("=qq", 1, 2)), type=5),
                bytearray(struct.pack("=qq", 1, 2)),
            ),
            (Sysctl("x", value=3231, type=2), 3231),
            (Sysctl("x", value="text", type=3), "text"),
            (Sysctl("x", value=[1, 2], type=99), [1, 2]),
            (Sysctl("x", value="not bytes", type=10), "not bytes"),
        ],
    )
    def test_only_the_kind_counts(self, obj, expected):
        assert decode(obj) == expected

    @pytest.mark.parametrize("not_a_sysctl", [5, None, "kern.ostype", b"", Sysctl])
    def test_anything_else_is_refused(self, not_a_sysctl):
        with pytest.raises(TypeError, match="decode\\(\\) needs a Sysctl"):
            decode(not_a_sysctl)


class TestResultTypes:
    INSTANCES: ClassVar = [
        Temperature(3231),
        BOOTTIME,
        LoadAvg(0.5, 0.25, 0.125),
        VmTotal(*range(14)),
        InputId(3, 0x46D, 0xC52B, 0x111),
        EfiMemoryMap(40, 40, 1, (EfiDescriptor(7, 2**20, 0, 16, 0xF),)),
        SmapEntry(0, 0x9F000, 1, 1),
    ]

    @pytest.mark.parametrize("value", INSTANCES)
    def test_frozen_hashable_without_instance_dict(self, value):
        field = value.__match_args__[0]
        with pytest.raises(AttributeError):
            setattr(value, field, 1)
        with pytest.raises(AttributeError):
            delattr(value, field)
        with pytest.raises(AttributeError):
            value.other = 1
        twin = copy.copy(value)
        assert twin is not value and twin == value and hash(twin) == hash(value)
        assert pickle.loads(pickle.dumps(value)) == value
        assert not hasattr(value, "__dict__")

    @pytest.mark.parametrize("value", INSTANCES)
    def test_compared_by_value_and_class(self, value):
        first, *rest = value.__match_args__
        changed = value.__replace__(**{first: 12345})
        assert changed != value and getattr(changed, first) == 12345
        assert all(getattr(changed, name) == getattr(value, name) for name in rest)
        assert value != tuple(getattr(value, name) for name in value.__match_args__)
        with pytest.raises(TypeError, match="no field 'nope'"):
            value.__replace__(nope=1)

    def test_repr_and_match(self):
        assert repr(Temperature(3231)) == "Temperature(raw=3231, precision=1)"
        assert repr(SmapEntry(1, 2, 3, 4)) == "SmapEntry(base=1, length=2, type=3, xattr=4)"
        match LoadAvg(0.5, 0.25, 0.125):
            case LoadAvg(one, five, fifteen=fifteen):
                assert (one, five, fifteen) == (0.5, 0.25, 0.125)
            case _:
                pytest.fail("no match")

    def test_timeval_datetime(self):
        moment = BOOTTIME.datetime()
        assert moment == datetime.datetime(2025, 1, 1, 0, 0, 0, 482113, tzinfo=datetime.UTC)
        assert moment.utcoffset() == datetime.timedelta(0)
        assert Timeval(0, -1).datetime() == datetime.datetime(
            1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.UTC
        )
        assert Timeval(1, 2_500_000).datetime().second == 3

    @pytest.mark.parametrize("sec", [2**62, -(2**62), 10**12])
    def test_timeval_outside_datetime(self, sec):
        with pytest.raises(OverflowError):
            Timeval(sec, 0).datetime()

    def test_timeval_text_without_local_time(self):
        assert str(Timeval(2**62, 0)) == f"{{ sec = {2**62}, usec = 0 }}"

    def test_loadavg_text_rounds_like_printf(self):
        assert str(LoadAvg(0.125, 1.005, 12.5)) == "{ 0.12 1.00 12.50 }"
