"""kelvo._native's functions behind kelvo.fleet: saved trees read by the simulator's own
parser, kinds and flags named, stored values decoded, the start error."""

from __future__ import annotations

import errno
import os
import subprocess
import sys

import pytest

import kelvo._native as native
from leakcheck import assert_no_leak
from test_sim_save import RICH_TREE


class TestReadTree:
    def test_entries_in_the_kernels_order(self):
        entries = native.read_tree(
            'kern 1 node RW - - "Kernel"\n'
            'kern.b 9 int RD|STATS "IU" 1,2 - label="x"\n'
            'kern.a 3 string RD - "caf\\xc3\\xa9" ""\n'
            "kern.c 4 u64 RD - @counter -\n"
            "kern.d 5 node RD - @fails(EPERM) -\n"
        )
        assert entries == [
            ("kern", 0xC0000001, "N", b"", None, "Kernel", None),
            ("kern.a", 0x80000003, "A", "café".encode() + b"\0", None, "", None),
            ("kern.c", 0x80000009, "QU", b"", "@counter", None, None),
            ("kern.d", 0x80000001, "N", b"", "@fails(EPERM)", None, None),
            ("kern.b", 0x80002002, "IU", b"\1\0\0\0\2\0\0\0", None, None, "x"),
        ]

    def test_repeats_are_expanded(self):
        names = [
            entry[0]
            for entry in native.read_tree(
                "x 1 node RD - - -\n@for N in 0..2\nx.{N} auto int RD - 1 -\n@end\n"
            )
        ]
        assert names == ["x", "x.2", "x.1", "x.0"]  # numbers count down from the top

    def test_bytes_are_read_as_the_simulator_reads_them(self):
        (_, entry) = native.read_tree(b'x 1 node RD - - -\nx.s 1 string RD - "\xff" -\n')
        assert entry[3] == b"\xff\0"

    def test_text_that_is_not_utf8_keeps_its_bytes(self):
        (_, entry) = native.read_tree(b'x 1 node RD - - -\n"x.\xff" 1 int RD - 1 "\xfe"\n')
        assert entry[0] == "x.\udcff" and entry[5] == "\udcfe"  # as os.fsdecode gives them
        assert entry[0].encode("utf-8", "surrogateescape") == b"x.\xff"

    def test_names_stay_distinct_however_they_are_spelled(self):
        # The byte 0xff, and a backslash followed by "xff": two names.
        entries = native.read_tree(
            'x 1 node RD - - -\n"x.\\xff" 1 int RD - 1 -\n"x.\\\\xff" 2 int RD - 2 -\n'
        )
        assert [entry[0] for entry in entries] == ["x", "x.\udcff", "x.\\xff"]

    @pytest.mark.parametrize(
        ("text", "message"),
        [
            ("kern 1 nod RD - - -\n", "line 1: unknown kind 'nod'"),
            (
                "kern 1 node RD - - -\nx.y 1 int RD - 1 -\n",
                "line 2: the parent must come before its children",
            ),
            ("kern 1 node RD - - - bogus\n", "line 1: unknown option 'bogus'"),
        ],
    )
    def test_a_bad_tree_names_the_line(self, text, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            native.read_tree(text)

    def test_rich_tree(self, sim):
        sim.load(RICH_TREE)
        entries = {entry[0]: entry for entry in native.read_tree(sim.save())}
        assert entries["r.gone"][4] == "@fails(EPERM)"
        assert entries["r.rawstr"][3] == b"ab\0bc\0"
        assert entries["r.sub.deep.x"][6] == "x\ty"
        assert entries["r.u32"][1] == 0x80000000 | 0x20000000 | 15

    def test_no_leaks(self, sim):
        sim.load(RICH_TREE)
        text = sim.save()
        assert_no_leak(lambda: native.read_tree(text), repeats=500)
        assert_no_leak(
            lambda: pytest.raises(ValueError, native.read_tree, "x 1 y - - -\n"), repeats=500
        )


@pytest.mark.parametrize(
    ("word", "names"),
    [
        (0xC0000001, ("node", "RW")),
        (0x80000002 | 0x00080000 | 0x00001000, ("int", "RD|TUN|NOFETCH")),
        (0x0000000F, ("u32", "-")),
        (0x80000005 | 0x00000100, ("opaque", "RD|0x00000100")),
        (0x08100003, ("string", "SECURE|0x00100000")),
        (0, ("", "-")),
    ],
)
def test_kind_word_names(word, names):
    assert native.kind_word_names(word) == names


@pytest.mark.parametrize("word", [-1, 2**32])
def test_kind_word_names_takes_32_bits(word):
    with pytest.raises(OverflowError):
        native.kind_word_names(word)


class TestValueOf:
    @pytest.mark.parametrize(
        ("kind", "fmt", "data", "value"),
        [
            (2, "I", (-5).to_bytes(4, "little", signed=True), -5),
            (2, "I", b"\1\0\0\0\2\0\0\0", [1, 2]),
            (2, "I", b"\1\0", []),
            (3, "A", b"FreeBSD\0junk", "FreeBSD"),
            (
                5,
                "S,clockinfo",
                (1000).to_bytes(4, "little") * 5,
                {"hz": 1000, "tick": 1000, "profhz": 1000, "stathz": 1000},
            ),
            (5, "S,timeval", b"\1" * 16, bytearray(b"\1" * 16)),
            (10, "CU", b"\xff", bytearray(b"\xff")),
            (9, None, (2**64 - 1).to_bytes(8, "little"), 2**64 - 1),
        ],
    )
    def test_as_sysctl_value_decodes(self, kind, fmt, data, value):
        assert native.value_of(kind, fmt, data) == value

    def test_a_string_that_is_not_utf8(self):
        with pytest.raises(UnicodeDecodeError):
            native.value_of(3, "A", b"\xff\0")

    @pytest.mark.parametrize("kind", [16, -1, 2**32 + 2, 2**64 + 2])
    def test_kinds_are_0_to_15(self, kind):
        with pytest.raises(ValueError, match=f"kind must be 0 to 15, not {kind}"):
            native.value_of(kind, None, b"\1\0\0\0")

    def test_a_format_keeps_bytes_that_are_not_utf8(self):
        # A saved tree's format text may hold them, as lone surrogates.
        assert native.value_of(2, "I\udcff", b"\5\0\0\0") == 5
        with pytest.raises(ValueError, match="null character"):
            native.value_of(2, "I\0", b"\5\0\0\0")
        with pytest.raises(TypeError):
            native.value_of(2, b"I", b"\5\0\0\0")

    def test_no_leaks(self):
        assert_no_leak(lambda: native.value_of(2, "I", b"\1\0\0\0\2\0\0\0"), repeats=2000)
        assert_no_leak(
            lambda: pytest.raises(UnicodeDecodeError, native.value_of, 3, "A", b"\xff\0"),
            repeats=500,
        )


class TestStartError:
    """A KELVO_SIM_TREE file that does not load: ``import kelvo`` works, and the first
    use of anything that needs the kernel raises ImportError saying why."""

    USES = (
        "from kelvo import filter",
        "kelvo.lookup",
        "kelvo.decode",
        "import kelvo.fleet",
        "import kelvo._native",
    )

    def run(self, tree_variable: str) -> subprocess.CompletedProcess[str]:
        script = "\n".join(
            [
                "import kelvo",
                "print(kelvo.__version__ is not None)",
                f"for use in {self.USES!r}:",
                "    try:",
                "        exec(use)",
                "    except ImportError as error:",
                "        print(error)",
            ]
        )
        return subprocess.run(
            [sys.executable, "-c", script],
            capture_output=True,
            text=True,
            env=dict(os.environ, KELVO_SIM_TREE=tree_variable),
            timeout=60,
        )

    @pytest.mark.parametrize(
        ("content", "reason"),
        [
            ("kern 1 node RD - - -\nkern.x 1 nod RD - - -\n", "line 2: unknown kind 'nod'"),
            (None, "cannot read: No such file or directory"),
        ],
    )
    def test_the_first_use_fails_naming_the_file(self, tmp_path, content, reason):
        path = tmp_path / "host.tree"
        if content is not None:
            path.write_text(content)
        result = self.run(str(path))
        message = f"the simulated kernel did not start: KELVO_SIM_TREE: {path}: {reason}"
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout.splitlines() == ["True"] + [message] * len(self.USES)

    def test_a_good_tree_file_or_none(self, tmp_path):
        path = tmp_path / "host.tree"
        path.write_text("kern 1 node RD - - -\n")
        assert self.run(str(path)).stdout == "True\n"
        assert self.run("").stdout == "True\n"
        assert native.start_error() is None


def test_prometheus_text_makes_no_writes(kelvo_sim):
    before = kelvo_sim.calls()
    native.prometheus_text()
    assert kelvo_sim.calls()["write"] == before["write"]


def test_prometheus_text_no_leaks(kelvo_sim):
    assert_no_leak(lambda: native.prometheus_text(["dev.cpu.0", "vm.loadavg"]), repeats=200)
    assert_no_leak(
        lambda: native.prometheus_text(["dev.cpu"], lambda series: "1" in series), repeats=200
    )

    def refuse(series: str) -> bool:
        raise LookupError(series)

    assert_no_leak(
        lambda: pytest.raises(LookupError, native.prometheus_text, ["dev.cpu"], refuse), repeats=200
    )
    kelvo_sim.fail("name", errno.EIO, after=2, times=10**9)
    assert_no_leak(
        lambda: pytest.raises(OSError, native.prometheus_text, ["dev.cpu.0"]), repeats=200
    )
