"""Tree files come from other hosts: reading one never crashes, hangs or takes the
machine's memory. Bounds refused with the line named, ranges that cannot wrap, a
reading that Ctrl-C stops, a KELVO_SIM_TREE that is not a file.

Each case runs in a bounded child process (tests/bounded.py: memory and stack caps, a
timeout), so that a regression fails the test instead of taking the machine down.
"""

from __future__ import annotations

import json
import signal
import time

import pytest

from bounded import run_kelvo, run_python, start_python

# Every case compares kelvo.sim.load with the package's reader, or starts the simulated
# kernel from a KELVO_SIM_TREE file.
pytestmark = pytest.mark.simulator

# Reads the tree file named by argv[1] with kelvo.sim.load and kelvo.fleet.read_tree and
# prints, for each, ["ok", entries] or [exception type, message].
READ_BOTH = """
import json, pathlib, sys
from kelvo import fleet, sim
path = pathlib.Path(sys.argv[1])
outcomes = {}
for reader, read in (("load", sim.load), ("read_tree", fleet.read_tree)):
    try:
        tree = read(path)
        outcomes[reader] = ["ok", len(fleet.parse_tree(sim.save())) if tree is None else len(tree)]
    except Exception as error:
        outcomes[reader] = [type(error).__name__, str(error)]
print(json.dumps(outcomes))
"""


def read_both(tmp_path, text: str) -> dict[str, list]:
    """What kelvo.sim.load and kelvo.fleet.read_tree make of a tree file, in a bounded
    child."""
    (tmp_path / "t.tree").write_text(text)
    result = run_python(["-c", READ_BOTH, "t.tree"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def refused(tmp_path, text: str) -> str:
    """The message both readers refuse the text with (the same, naming the file)."""
    outcomes = read_both(tmp_path, text)
    assert outcomes["load"] == outcomes["read_tree"], outcomes
    kind, message = outcomes["load"]
    assert kind == "ValueError", outcomes
    assert message.startswith("t.tree: line ")
    return message.removeprefix("t.tree: ")


def nested(depth: int, body: str = "") -> str:
    return "@for A in 0..0\n" * depth + body + "@end\n" * depth


NESTED = "\n".join(f"@for V{depth} in 0..100000" for depth in range(3)) + "\n@end" * 3 + "\n"


class TestBounds:
    @pytest.mark.parametrize(
        ("text", "message"),
        [
            # 3,000 nested blocks once overflowed the C stack.
            (nested(3000), "line 17: @for blocks nested more than 16 deep"),
            # 75 bytes that repeat a block 10**15 times once never finished.
            (NESTED, "line 1: blocks repeated more than 1000000 times in all"),
            (
                "x 1 node RD - - -\n@for N in 0..100000\nx.{N} auto opaque RD - zero(1048576) -\n"
                "@end\n",
                "line 3: the entries would hold more than 256 MiB",
            ),
            ("@for A in 0..1000\n@for B in 0..999\n# {A}.{B}\n@end\n@end\n", "line 1: more than"),
            ("@for A in 1..5000\n#" + "x" * 65536 + "\n@end\n", "line 2: more than 256 MiB"),
            ("@for A in 0..100001\n@end\n", "line 1: bad @for range"),
            ("@for A in 5..4\n@end\n", "line 1: bad @for range"),
            ("\n" * 3_000_001, "line 3000001: more lines than a tree file may have"),
            ("@for A in" + " w" * 100002 + "\n@end\n", "line 1: @for takes at most 100001 words"),
            # Each column costs far more than its two bytes of text.
            ("x 1 node RD - - -" + " x" * 16_000_000 + "\n", "line 1: unknown option 'x'"),
            # A name of braces would make each search go over the line again and again.
            ("@for {{{{ in a\n" + "{" * 1_000_000 + "\n@end\n", "line 1: a @for variable's"),
        ],
        ids=[
            "nesting",
            "repetitions",
            "values",
            "lines",
            "text",
            "range",
            "backwards",
            "file",
            "words",
            "columns",
            "variable",
        ],
    )
    def test_refused_before_the_work_with_the_line(self, tmp_path, text, message):
        assert refused(tmp_path, text).startswith(message)

    @pytest.mark.parametrize(
        ("text", "entries"),
        [
            (nested(16, "a auto node RD - - -\n"), 1),
            ("@for N in 0..100000\n# {N}\n@end\n", 0),
            # 1000 x 500 x 2 comment lines: exactly the most lines.
            ("@for A in 1..1000\n@for B in 1..500\n#a\n#b\n@end\n@end\n", 0),
            # 1000 + 1000 x 999: exactly the most repetitions.
            ("@for A in 1..1000\n@for B in 1..999\n@end\n@end\n", 0),
        ],
        ids=["nesting", "range", "lines", "repetitions"],
    )
    def test_up_to_the_bounds(self, tmp_path, text, entries):
        assert read_both(tmp_path, text) == {"load": ["ok", entries], "read_tree": ["ok", entries]}

    @pytest.mark.parametrize(
        ("text", "message"),
        [
            ("@for A in 1..1000\n@for B in 1..500\n#a\n#b\n#c\n@end\n@end\n", "line 1: more than"),
            ("@for A in 1..1000\n@for B in 1..1000\n@end\n@end\n", "line 1: blocks repeated"),
        ],
        ids=["lines", "repetitions"],
    )
    def test_one_past_the_bounds(self, tmp_path, text, message):
        assert refused(tmp_path, text).startswith(message)

    def test_a_block_whose_words_come_from_another_is_counted_as_it_runs(self, tmp_path):
        # The inner range is known only when it is reached: the bound stops it there.
        text = "@for A in 0..100000\n@for B in 0..{A}\n@end\n@end\n"
        assert refused(tmp_path, text).startswith("line 2: blocks repeated more than 1000000")

    def test_a_range_that_ends_at_the_largest_number_ends(self, tmp_path):
        text = (
            "x 1 node RD - - -\n"
            "@for N in 18446744073709551614..18446744073709551615\n"
            "x.n{N} auto int RD - 1 -\n@end\n"
        )
        assert read_both(tmp_path, text) == {"load": ["ok", 3], "read_tree": ["ok", 3]}

    def test_every_reader_names_the_file_and_the_line(self, tmp_path):
        (tmp_path / "hostile.tree").write_text(NESTED)
        expected = "hostile.tree: line 1: blocks repeated more than 1000000 times in all"
        tree = run_kelvo(["--tree", "hostile.tree", "kern.ostype"], cwd=tmp_path)
        assert (tree.returncode, tree.stdout) == (65, "")
        assert expected in tree.stderr
        diff = run_kelvo(["--diff", "hostile.tree", "-"], cwd=tmp_path)
        assert (diff.returncode, diff.stdout) == (2, "")
        assert expected in diff.stderr
        started = run_python(
            ["-c", "import kelvo.fleet"], cwd=tmp_path, env={"KELVO_SIM_TREE": "hostile.tree"}
        )
        assert started.returncode == 1
        assert f"KELVO_SIM_TREE: {expected}" in started.stderr
        command = run_kelvo(["kern.ostype"], cwd=tmp_path, env={"KELVO_SIM_TREE": "hostile.tree"})
        assert (command.returncode, command.stdout) == (65, "")
        assert f"KELVO_SIM_TREE: {expected}" in command.stderr


class TestStartTreeThatIsNotAFile:
    """KELVO_SIM_TREE must name a file that can be read whole."""

    @pytest.mark.parametrize(
        ("path", "reason"),
        [
            (".", "cannot read: Is a directory"),
            ("/dev/zero", "cannot read: more than 64 MiB, the most kelvo reads as a tree file"),
            ("missing.tree", "cannot read: No such file or directory"),
        ],
    )
    def test_the_kernel_is_not_started_naming_the_reason(self, tmp_path, path, reason):
        result = run_python(
            ["-c", "import kelvo.fleet"], cwd=tmp_path, env={"KELVO_SIM_TREE": path}
        )
        assert result.returncode == 1
        assert f"ImportError: the simulated kernel did not start: KELVO_SIM_TREE: {path}: " in (
            result.stderr
        )
        assert reason in result.stderr

    def test_the_command_fails_as_for_a_missing_file(self, tmp_path):
        directory = run_kelvo(["-a"], cwd=tmp_path, env={"KELVO_SIM_TREE": "."})
        missing = run_kelvo(["-a"], cwd=tmp_path, env={"KELVO_SIM_TREE": "missing.tree"})
        assert directory.returncode == missing.returncode == 66  # EX_NOINPUT
        assert directory.stdout == missing.stdout == ""
        assert directory.stderr == (
            "kelvo: the simulated kernel did not start: KELVO_SIM_TREE: .: cannot read: "
            "Is a directory\n"
        )


def slow_tree(repeats: int) -> str:
    """A tree that takes long to read, well within the bounds: entries of 100,000
    one-byte numbers each."""
    items = ",".join(["0"] * 100000)
    return f"x 1 node RD - - -\n@for N in 1..{repeats}\nx.{{N}} auto u8 RD - {items} -\n@end\n"


@pytest.fixture
def slow_trees(tmp_path):
    """tenth.tree and whole.tree: the whole takes ten times as long to read."""
    (tmp_path / "tenth.tree").write_text(slow_tree(100))
    (tmp_path / "whole.tree").write_text(slow_tree(1000))
    return tmp_path


# Times the reading of tenth.tree, says so, then reads whole.tree, which the parent
# interrupts with SIGINT; prints how the reading ended and what the simulator then
# holds.
INTERRUPTED_READING = """
import json, pathlib, sys, time
from kelvo import _native, sim
read = {"load": sim.load, "read_tree": _native.read_tree}[sys.argv[1]]
tenth, whole = (pathlib.Path(name).read_text() for name in ("tenth.tree", "whole.tree"))
started = time.monotonic()
read(tenth)
took = time.monotonic() - started
sim.load("kern 1 node RD - - -\\n")
print(json.dumps(took), flush=True)
try:
    read(whole)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps([outcome, sim.save()]), flush=True)
"""

# Says it is ready once the simulator's library is loaded (not yet started), then
# imports kelvo._native, which starts it: it reads the KELVO_SIM_TREE file.
INTERRUPTED_START = """
import _kelvo
print("0", flush=True)
import kelvo._native
"""


def interrupt_when_ready(child, *, delay: float = 0.5) -> tuple[str, float, str]:
    """Waits for the child's first line, sends it SIGINT `delay` seconds later, and
    returns that line, the seconds the child took to end after the signal, and the
    rest of what it wrote."""
    try:
        first = child.stdout.readline()
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        rest, errors = child.communicate(timeout=120)
        took = time.monotonic() - signalled
    finally:
        child.kill()
        child.wait()
    return first, took, rest + errors


def import_time(cwd, tree: str) -> float:
    started = time.monotonic()
    result = run_python(["-c", "import kelvo._native"], cwd=cwd, env={"KELVO_SIM_TREE": tree})
    assert result.returncode == 0, result.stderr
    return time.monotonic() - started


class TestCtrlCStopsTheReading:
    """Reading the whole slow tree takes about ten times the tenth: stopped within five,
    the reading was interrupted, not waited for."""

    @pytest.mark.parametrize("reader", ["load", "read_tree"])
    def test_within_a_reading(self, slow_trees, reader):
        child = start_python(["-c", INTERRUPTED_READING, reader], cwd=slow_trees)
        tenth, took, output = interrupt_when_ready(child)
        outcome, tree = json.loads(output.splitlines()[0])
        assert outcome == "interrupted"
        assert took < 5 * json.loads(tenth), (took, tenth)
        assert tree == "kern 1 node RD - - -\n"  # nothing loaded

    def test_while_import_reads_the_start_tree(self, slow_trees):
        (slow_trees / "empty.tree").write_text("")
        tenth = import_time(slow_trees, "tenth.tree") - import_time(slow_trees, "empty.tree")
        child = start_python(
            ["-c", INTERRUPTED_START], cwd=slow_trees, env={"KELVO_SIM_TREE": "whole.tree"}
        )
        _, took, output = interrupt_when_ready(child)
        assert "KeyboardInterrupt" in output
        assert took < 5 * tenth, (took, tenth)
