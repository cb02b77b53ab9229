"""Metrics for Prometheus: names as prometheus_sysctl_exporter(8) gives them, and an
exposition the official client's parser reads."""

from __future__ import annotations

import errno
import re
import shutil
import struct
import subprocess

import pytest
from prometheus_client.parser import text_string_to_metric_families

from kelvo import fleet
from simtools import call_delta

PROMTOOL = shutil.which("promtool")
VMTOTAL = struct.pack("=9Q5h6x", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)


@pytest.fixture
def tree(sim):
    """One entry of each shape the exporter reads, and of each it leaves out."""
    sim.load(
        r"""
kern                  1   node    RW      -              -            "Kernel"
kern.maxfiles         7   int     RW      -              1000         "Most open files"
kern.hostname         10  string  RW      -              "alpha"      "Host name"
kern.boottime         21  opaque  RD      "S,timeval"    timeval(1735689600,482113)  "Boot time"
kern.clockrate        12  opaque  RD      "S,clockinfo"  clockinfo(1000,1000,0,127,8128)  "Clock rates"
kern.cp_time          30  long    RD      "LU"           1,2,3,4,5    "CPU ticks"
kern.arandom          31  opaque  RD      ""             hex:00ff     "Random bytes"
kern.short            32  int     RD      -              hex:01       -
kern.gone             33  int     RD      -              @fails(EPERM)  "Unreadable"
kern.hidden           34  int     RD|SKIP -              5            "Skipped by the walk"
kern.old              35  int     RD      -              6            "Old name (LEGACY)"
kern.oldish           36  int     RD      -              7            "First line\n(LEGACY) on the second"
kern.events           37  u64     RD|STATS  -            18446744073709551615  "Events so far"
kern.features         38  node    RD      -              -            "Features"
kern.features.inet    1   int     RD      -              1            "IPv4"  label="feature"
kern.features.inet6   2   int     RD      -              1            "IPv6"  label="feature"
vm                    2   node    RW      -              -            "VM"
vm.loadavg            2   opaque  RD      "S,loadavg"    loadavg(0.5,0.25,0.125,2048)  "Load averages"
vm.vmtotal            1   opaque  RD      "S,vmtotal"    hex:{vmtotal}  "Totals"
vm.uma                3   node    RD      -              -            -
vm.uma.malloc-16      1   node    RD      -              -            -
vm.uma.malloc-16.size 1   u32     RD      -              16           "Item size"
hw                    6   node    RW      -              -            "Hardware"
hw.pagesizes          20  opaque  RD      "S,pagesizes"  pagesizes(4096,2097152)  "Page sizes"
hw.small              21  u8      RD      -              255          -
hw.neg8               22  s8      RD      -              -128         -
hw.u16                23  u16     RD      -              65535        -
hw.s16                24  s16     RD      -              -32768       -
hw.s32                25  s32     RD      -              -5           -
hw.u64                26  u64     RD      -              5            -
hw.s64                27  s64     RD      -              -9223372036854775808  -
hw.ulong              28  ulong   RD      -              7            -
hw.uint               29  uint    RD      -              4294967295   -
dev                   8   node    RW      -              -            "Devices"
dev.cpu               1   node    RD      -              -            -
dev.cpu.0             0   node    RD      -              -            -  label="device_index"
dev.cpu.0.temperature 1   int     RD      "IK"           3231         "Core temperature"
dev.cpu.0.freq        2   int     RD      -              3600         "Clock MHz"
dev.cpu.0.%domain     3   int     RD      -              0            "Memory domain"
dev.cpu.1             1   node    RD      -              -            -  label="device_index"
dev.cpu.1.temperature 1   int     RD      "IK"           -1           "Sensor of core 1"
dev.cpu.1.freq        2   int     RD      -              800          "Clock MHz"
dev.sensor            2   node    RD      -              -            -
dev.sensor.milli      1   uint    RD      "IK3"          323150       "Millikelvin"
""".replace("{vmtotal}", VMTOTAL.hex())
    )
    return sim


def family(name: str, help_text: str | None, *lines: str, kind: str = "gauge") -> str:
    head = f"# HELP {name} {help_text}\n" if help_text is not None else ""
    return head + f"# TYPE {name} {kind}\n" + "".join(line + "\n" for line in lines)


VMTOTAL_FIELDS = [
    "t_vm",
    "t_avm",
    "t_rm",
    "t_arm",
    "t_vmshr",
    "t_avmshr",
    "t_rmshr",
    "t_armshr",
    "t_free",
    "t_rq",
    "t_dw",
    "t_pw",
    "t_sl",
    "t_sw",
]

EXPECTED = "".join(
    [
        family("sysctl_kern_maxfiles", "Most open files", "sysctl_kern_maxfiles 1000"),
        family("sysctl_kern_clockrate_hz", "Clock rates (hz)", "sysctl_kern_clockrate_hz 1000"),
        family(
            "sysctl_kern_clockrate_tick", "Clock rates (tick)", "sysctl_kern_clockrate_tick 1000"
        ),
        family(
            "sysctl_kern_clockrate_stathz",
            "Clock rates (stathz)",
            "sysctl_kern_clockrate_stathz 127",
        ),
        family(
            "sysctl_kern_clockrate_profhz",
            "Clock rates (profhz)",
            "sysctl_kern_clockrate_profhz 8128",
        ),
        family(
            "sysctl_kern_boottime_seconds",
            "Boot time",
            "sysctl_kern_boottime_seconds 1735689600.482113",
        ),
        # Only a description's first line counts, for help and for (LEGACY).
        family("sysctl_kern_oldish", "First line", "sysctl_kern_oldish 7"),
        family(
            "sysctl_kern_events",
            "Events so far",
            "sysctl_kern_events 18446744073709551615",
            kind="counter",
        ),
        family(
            "sysctl_kern_features",
            "IPv4",
            'sysctl_kern_features{feature="inet"} 1',
            'sysctl_kern_features{feature="inet6"} 1',
        ),
        *(
            family(
                f"sysctl_vm_vmtotal_{field}", f"Totals ({field})", f"sysctl_vm_vmtotal_{field} {n}"
            )
            for n, field in enumerate(VMTOTAL_FIELDS, 1)
        ),
        family("sysctl_vm_loadavg", "Load averages", "sysctl_vm_loadavg 0.500000"),
        family(
            "sysctl_vm_loadavg_5",
            "Load averages (5-minute average)",
            "sysctl_vm_loadavg_5 0.250000",
        ),
        family(
            "sysctl_vm_loadavg_15",
            "Load averages (15-minute average)",
            "sysctl_vm_loadavg_15 0.125000",
        ),
        family("sysctl_vm_uma_malloc_16_size", "Item size", "sysctl_vm_uma_malloc_16_size 16"),
        family("sysctl_hw_small", None, "sysctl_hw_small 255"),
        family("sysctl_hw_neg8", None, "sysctl_hw_neg8 -128"),
        family("sysctl_hw_u16", None, "sysctl_hw_u16 65535"),
        family("sysctl_hw_s16", None, "sysctl_hw_s16 -32768"),
        family("sysctl_hw_s32", None, "sysctl_hw_s32 -5"),
        family("sysctl_hw_u64", None, "sysctl_hw_u64 5"),
        family("sysctl_hw_s64", None, "sysctl_hw_s64 -9223372036854775808"),
        family("sysctl_hw_ulong", None, "sysctl_hw_ulong 7"),
        family("sysctl_hw_uint", None, "sysctl_hw_uint 4294967295"),
        # The walk gives cpu.0's entries, then cpu.1's: each family's lines are together.
        family(
            "sysctl_dev_cpu_temperature_celsius",
            "Core temperature",
            'sysctl_dev_cpu_temperature_celsius{device_index="0"} 49.950000',
            'sysctl_dev_cpu_temperature_celsius{device_index="1"} NaN',
        ),
        family(
            "sysctl_dev_cpu_freq",
            "Clock MHz",
            'sysctl_dev_cpu_freq{device_index="0"} 3600',
            'sysctl_dev_cpu_freq{device_index="1"} 800',
        ),
        family(
            "sysctl_dev_cpu__domain", "Memory domain", 'sysctl_dev_cpu__domain{device_index="0"} 0'
        ),
        family(
            "sysctl_dev_sensor_milli_celsius",
            "Millikelvin",
            "sysctl_dev_sensor_milli_celsius 50.000000",
        ),
    ]
)


def exposition_families(text: str) -> dict[str, tuple[str, str, list[tuple[str, dict, float]]]]:
    """The families the official parser reads, checked to be each given once."""
    families = list(text_string_to_metric_families(text))
    names = [family.name for family in families]
    assert len(names) == len(set(names)), "a family's lines are not together"
    return {
        family.name: (
            family.type,
            family.documentation,
            [(sample.name, sample.labels, sample.value) for sample in family.samples],
        )
        for family in families
    }


def test_the_exposition(tree):
    # Strings, arrays, raw opaques, page sizes, short and unreadable values, skipped
    # entries and legacy aliases give nothing.
    assert fleet.prometheus() == EXPECTED


def test_help_once_per_family_even_with_labels(tree):
    families = exposition_families(fleet.prometheus())
    assert families["sysctl_dev_cpu_temperature_celsius"] == (
        "gauge",
        "Core temperature",
        [
            ("sysctl_dev_cpu_temperature_celsius", {"device_index": "0"}, pytest.approx(49.95)),
            (
                "sysctl_dev_cpu_temperature_celsius",
                {"device_index": "1"},
                pytest.approx(float("nan"), nan_ok=True),
            ),
        ],
    )
    assert families["sysctl_kern_events"][0] == "counter"
    assert families["sysctl_kern_events"][2] == [("sysctl_kern_events_total", {}, 2**64 - 1)]


def test_the_default_tree_parses(fresh_kernel):
    text = fleet.prometheus()
    families = exposition_families(text)
    samples = [sample for family in families.values() for sample in family[2]]
    assert len(samples) == len([line for line in text.splitlines() if not line.startswith("#")])
    assert len(samples) > 2000
    assert len({(name, tuple(sorted(labels.items()))) for name, labels, _ in samples}) == len(
        samples
    )
    assert text.count("# TYPE ") == len(families)
    assert families["sysctl_kern_features"][2][0][1] == {"feature": "kvm"}
    assert {kind for kind, _, _ in families.values()} == {"gauge", "counter"}


def test_no_kernel_writes(kelvo_sim):
    _, calls = call_delta(kelvo_sim, fleet.prometheus)
    assert "write" not in calls and calls["fetch"] > 2000


class TestNames:
    @pytest.mark.parametrize(
        ("line", "metric"),
        [
            ("x.café 1 int RD - 1 -", "sysctl_x_caf__ 1"),  # each byte of é
            ('"x.a b-c" 1 int RD - 1 -', "sysctl_x_a_b_c 1"),
            ("x.9 1 int RD - 1 -", "sysctl_x_9 1"),
        ],
    )
    def test_characters_other_than_letters_and_digits(self, sim, line, metric):
        sim.load("x 1 node RD - - -\n" + line + "\n")
        assert fleet.prometheus().splitlines()[-1] == metric

    def test_label_values_are_escaped(self, sim):
        sim.load(
            'x 1 node RD - - -\n"x.a\\"b\\\\c\\nd" 1 node RD - - - label="unit"\n'
            '"x.a\\"b\\\\c\\nd.v" 1 int RD - 1 "Help with \\\\ in it"\n'
        )
        text = fleet.prometheus()
        assert text.splitlines() == [
            "# HELP sysctl_x_v Help with \\\\ in it",
            "# TYPE sysctl_x_v gauge",
            'sysctl_x_v{unit="a\\"b\\\\c\\nd"} 1',
        ]
        family = exposition_families(text)["sysctl_x_v"]
        assert family == ("gauge", "Help with \\ in it", [("sysctl_x_v", {"unit": 'a"b\\c\nd'}, 1)])

    def test_label_names_the_format_accepts(self, sim):
        sim.load(
            'x 1 node RD - - -\nx.a 1 node RD - - - label="my-label"\n'
            'x.a.b 1 node RD - - - label="2nd"\nx.a.b.c 1 node RD - - - label="my-label"\n'
            "x.a.b.c.v 1 int RD - 1 -\n"
        )
        (line,) = [line for line in fleet.prometheus().splitlines() if not line.startswith("#")]
        assert line == 'sysctl_x_v{my_label="a",_2nd="b",my_label_2="c"} 1'
        exposition_families(line + "\n")

    @pytest.mark.parametrize(
        ("label", "name"),
        [
            ("__name__", "_name__"),  # Prometheus' own label for the metric's name
            ("__", "_"),
            ("..x", "_x"),
            ("_x", "_x"),
            ("caf\\xc3\\xa9", "caf__"),  # a _ for each byte of é
            ("\\xc3\\xa9t\\xc3\\xa9", "_t__"),
            ("9", "_9"),
        ],
    )
    def test_reserved_label_names_are_made_unreserved(self, sim, label, name):
        sim.load(
            f'x 1 node RD - - -\nx.a 1 node RD - - - label="{label}"\n'
            'x.a.v 1 int RD - 1 -\nx.b 2 node RD - - - label="__"\nx.b.c 1 node RD - - - label="__"\n'
            "x.b.c.w 1 int RD - 2 -\n"
        )
        samples = [line for line in fleet.prometheus().splitlines() if not line.startswith("#")]
        assert samples == [f'sysctl_x_v{{{name}="a"}} 1', 'sysctl_x_w{_="b",_2="c"} 2']
        assert exposition_families("\n".join(samples) + "\n")
        if PROMTOOL is not None:  # Prometheus' own parser refuses a reserved name
            checked = subprocess.run(
                [PROMTOOL, "check", "metrics"],
                input="\n".join(samples) + "\n",
                capture_output=True,
                text=True,
                timeout=60,
            )
            assert checked.returncode in (0, 3), checked.stdout + checked.stderr

    def test_a_series_is_given_once(self, sim):
        sim.load(
            'x 1 node RD - - -\nx.a_b 1 int RD - 1 "first"\nx.a 2 node RD - - -\n'
            'x.a.b 1 int RD - 2 "second"\n'
        )
        assert fleet.prometheus().splitlines() == [
            "# HELP sysctl_x_a_b first",
            "# TYPE sysctl_x_a_b gauge",
            "sysctl_x_a_b 1",
        ]

    @pytest.mark.parametrize(
        ("entry", "record", "metric"),
        [
            (
                'x.load_5 {n} int RD - 7 "real"',
                'x.load {n} opaque RD "S,loadavg" loadavg(0.5,0.25,0.125,2048) "record"',
                "sysctl_x_load_5",
            ),
            (
                'x.clock_hz {n} int RD - 7 "real"',
                'x.clock {n} opaque RD "S,clockinfo" clockinfo(1000,1000,0,127,8128) "record"',
                "sysctl_x_clock_hz",
            ),
            (
                'x.t_t_free {n} int RD - 7 "real"',
                'x.t {n} opaque RD "S,vmtotal" hex:' + VMTOTAL.hex() + ' "record"',
                "sysctl_x_t_t_free",
            ),
        ],
    )
    @pytest.mark.parametrize("entry_first", [True, False], ids=["entry first", "record first"])
    def test_a_made_up_field_never_replaces_an_entry(self, sim, entry, record, metric, entry_first):
        first, second = (1, 2) if entry_first else (2, 1)
        sim.load(
            "x 1 node RD - - -\n" + entry.format(n=first) + "\n" + record.format(n=second) + "\n"
        )
        text = fleet.prometheus()
        lines = text.splitlines()
        assert [line for line in lines if line.startswith(metric + " ")] == [f"{metric} 7"]
        assert f"# HELP {metric} real" in lines
        assert exposition_families(text)[metric] == ("gauge", "real", [(metric, {}, 7)])

    def test_an_integer_of_format_timeval_is_in_seconds(self, sim):
        sim.load('x 1 node RD - - -\nx.uptime 1 long RD "S,timeval" 86400 "Up"\n')
        assert fleet.prometheus().splitlines() == [
            "# HELP sysctl_x_uptime_seconds Up",
            "# TYPE sysctl_x_uptime_seconds gauge",
            "sysctl_x_uptime_seconds 86400",
        ]

    def test_a_family_is_a_counter_only_when_all_of_it_counts(self, sim):
        sim.load(
            'x 1 node RD - - -\nx.0 1 node RD - - - label="unit"\nx.0.n 1 int RD|STATS - 1 -\n'
            'x.1 2 node RD - - - label="unit"\nx.1.n 1 int RD - 2 -\n'
        )
        assert "# TYPE sysctl_x_n gauge" in fleet.prometheus()


class TestSelection:
    def test_names_are_prefixes_and_unknown_ones_are_ignored(self, tree):
        text = fleet.prometheus(["dev.cpu.1", "no.such.name", "kern.maxfiles", "dev.cpu"])
        assert [line for line in text.splitlines() if not line.startswith("#")] == [
            'sysctl_dev_cpu_temperature_celsius{device_index="1"} NaN',
            'sysctl_dev_cpu_temperature_celsius{device_index="0"} 49.950000',
            'sysctl_dev_cpu_freq{device_index="1"} 800',
            'sysctl_dev_cpu_freq{device_index="0"} 3600',
            "sysctl_kern_maxfiles 1000",
            'sysctl_dev_cpu__domain{device_index="0"} 0',
        ]
        assert fleet.prometheus(["no.such.name"]) == ""

    @pytest.mark.parametrize(
        ("include", "exclude", "kept"),
        [
            (
                "_celsius",
                None,
                [
                    'sysctl_dev_cpu_temperature_celsius{device_index="0"}',
                    'sysctl_dev_cpu_temperature_celsius{device_index="1"}',
                    "sysctl_dev_sensor_milli_celsius",
                ],
            ),
            (
                'device_index="1"',
                None,
                [
                    'sysctl_dev_cpu_temperature_celsius{device_index="1"}',
                    'sysctl_dev_cpu_freq{device_index="1"}',
                ],
            ),
            (
                "^sysctl_dev_cpu",
                "temperature|domain",
                ['sysctl_dev_cpu_freq{device_index="0"}', 'sysctl_dev_cpu_freq{device_index="1"}'],
            ),
            (
                re.compile("DEV_CPU_FREQ", re.IGNORECASE),
                '"0"',
                ['sysctl_dev_cpu_freq{device_index="1"}'],
            ),
        ],
    )
    def test_include_and_exclude_match_the_series(self, tree, include, exclude, kept):
        text = fleet.prometheus(include=include, exclude=exclude)
        assert [
            line.rsplit(" ", 1)[0] for line in text.splitlines() if not line.startswith("#")
        ] == kept

    def test_a_bad_pattern(self, tree):
        with pytest.raises(re.error):
            fleet.prometheus(include="(")

    def test_names_must_be_strings(self, tree):
        with pytest.raises(TypeError):
            fleet.prometheus("kern")


class TestKernelFailures:
    def test_an_unreadable_value_is_left_out(self, tree):
        tree.fail("fetch", errno.EIO)  # the first value the walk reads: kern.maxfiles
        assert "sysctl_kern_maxfiles" not in fleet.prometheus()

    @pytest.mark.parametrize("op", ["next", "name", "format", "description", "label"])
    def test_any_other_failure_is_an_error(self, tree, op):
        tree.fail(op, errno.EIO, after=3)
        with pytest.raises(OSError) as raised:
            fleet.prometheus()
        assert raised.value.errno == errno.EIO

    def test_a_name_that_vanishes_while_it_is_read(self, tree):
        tree.fail("format", errno.ENOENT, after=1)  # kern, then kern.maxfiles
        assert "sysctl_kern_maxfiles" not in fleet.prometheus()
