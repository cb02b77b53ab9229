"""The fleet modes of the command line: --save-tree, --tree, --diff, --prometheus."""

from __future__ import annotations

import errno
import io
import json
import os
import subprocess
import sys

import pytest
from prometheus_client.parser import text_string_to_metric_families

from kelvo import fleet
from kelvo.cli import options
from kelvo.cli import run as run_cli

FLEET_USAGE = options.FLEET_USAGE.format(prog="kelvo")
FULL_USAGE = options.FULL_USAGE.format(prog="kelvo")


def run(*argv: str, err: io.StringIO | None = None) -> tuple[int, str, str]:
    out, err = io.StringIO(), err or io.StringIO()
    status = run_cli(list(argv), out, err)
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def workdir(kelvo_sim, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    ("argv", "message", "usage", "status"),
    [
        (
            ["--diff"],
            "--diff needs two saved trees, A and B (- for the running kernel)",
            FLEET_USAGE,
            2,
        ),
        (
            ["--diff", "a.tree"],
            "--diff needs two saved trees, A and B (- for the running kernel)",
            FLEET_USAGE,
            2,
        ),
        (["--diff", "-x", "a", "b"], "--diff takes none of the listing's options", FLEET_USAGE, 2),
        (
            ["--diff", "--prometheus", "a", "b"],
            "--diff and --prometheus cannot be used together",
            FLEET_USAGE,
            2,
        ),
        (["--save-tree"], "option requires an argument -- save-tree", FULL_USAGE, 1),
        (
            ["--save-tree", "f", "--json"],
            "--save-tree takes none of the listing's options",
            FLEET_USAGE,
            1,
        ),
        (
            ["-a", "--prometheus"],
            "--prometheus takes none of the listing's options",
            FLEET_USAGE,
            1,
        ),
        (
            ["--prometheus", "--include", "("],
            "bad regular expression '(': missing ), unterminated subpattern at position 0",
            FLEET_USAGE,
            1,
        ),
        (["--include", "x", "kern"], "--include needs --prometheus", FLEET_USAGE, 1),
        (["--output", "x", "-a"], "--output needs --prometheus", FLEET_USAGE, 1),
        (["--ignore-volatile", "-a"], "--ignore-volatile needs --diff", FLEET_USAGE, 1),
    ],
)
def test_usage_errors(workdir, argv, message, usage, status):
    assert run(*argv) == (status, "", f"kelvo: {message}\n{usage}")
    assert os.listdir(workdir) == []


def test_help_names_the_fleet_options(kelvo_sim):
    status, out, _ = run("--help")
    assert status == 0
    for option in (
        "--save-tree FILE",
        "--tree FILE",
        "--diff",
        "--ignore-volatile",
        "--prometheus",
        "--include RE",
        "--exclude RE",
        "--output FILE",
    ):
        assert f"  {option} " in out
    assert FLEET_USAGE.replace("usage:", "      ") in out


class TestSaveTree:
    def test_the_file_is_the_capture(self, workdir, kelvo_sim):
        assert run("--save-tree", "host.tree") == (0, "", "")
        kelvo_sim.reset()  # the simulator's counters count reads
        assert (workdir / "host.tree").read_text() == fleet.capture().text

    def test_names_and_standard_output(self, workdir):
        assert run("--save-tree", "-", "kern.ostype", "hw.ncpu") == (
            0,
            fleet.capture(["kern.ostype", "hw.ncpu"]).text,
            "",
        )

    @pytest.mark.parametrize(
        ("names", "unknown"),
        [
            (["kern.maxfile"], ["kern.maxfile"]),
            (["kern.ostype", "kern.maxfile", "no.such"], ["kern.maxfile", "no.such"]),
            (["kern.maxfiles=500000"], ["kern.maxfiles=500000"]),
        ],
    )
    @pytest.mark.parametrize("replayed", [False, True])
    def test_an_unknown_name_writes_nothing(self, workdir, names, unknown, replayed):
        fleet.save_tree(workdir / "host.tree")
        (workdir / "prod.tree").write_text("old capture\n")
        old = (workdir / "prod.tree").read_bytes()
        replay = ["--tree", "host.tree"] if replayed else []
        messages = "".join(f"kelvo: {name}: unknown oid\n" for name in unknown)
        assert run(*replay, "--save-tree", "prod.tree", *names) == (
            len(unknown),
            "",
            messages + "kelvo: prod.tree: nothing written\n",
        )
        assert (workdir / "prod.tree").read_bytes() == old
        assert sorted(os.listdir(workdir)) == ["host.tree", "prod.tree"]
        assert run(*replay, "--save-tree", "-", *names) == (
            len(unknown),
            "",
            messages + "kelvo: standard output: nothing written\n",
        )

    def test_a_failing_kernel_writes_nothing(self, workdir):
        (workdir / "host.tree").write_text("old\n")
        from kelvo import sim

        sim.fail("nextnoskip", errno.EIO, after=100)
        assert run("--save-tree", "host.tree") == (
            1,
            "",
            "kelvo: cannot read the tree: Input/output error\n",
        )
        assert os.listdir(workdir) == ["host.tree"]
        assert (workdir / "host.tree").read_text() == "old\n"

    def test_a_file_that_cannot_be_written(self, workdir):
        status, _, err = run("--save-tree", "missing/host.tree", "kern.ostype")
        assert (status, err) == (1, "kelvo: missing/host.tree: No such file or directory\n")

    def test_progress_on_a_terminal_only(self, workdir):
        class Terminal(io.StringIO):
            def isatty(self) -> bool:
                return True

        terminal = Terminal()
        assert run("--save-tree", "host.tree", err=terminal)[0] == 0
        shown = terminal.getvalue()
        assert shown.startswith("\rkelvo: saving the tree: 1024 entries read\r")
        assert "\rkelvo: saving the tree: 3072 entries read\r" in shown
        width = len("kelvo: saving the tree: 3072 entries read")
        assert shown.endswith("\r" + " " * width + "\r")
        assert run("--save-tree", "host.tree") == (0, "", "")  # StringIO is no terminal


class TestSaveAfterAConfFile:
    """--tree T -f sysctl.conf --save-tree OUT: a change rehearsed on a captured host."""

    @pytest.fixture
    def host(self, workdir):
        fleet.save_tree(workdir / "host.tree")
        (workdir / "good.conf").write_text("kern.maxfiles=200000\nnet.inet.ip.forwarding=1\n")
        (workdir / "bad.conf").write_text("kern.maxfiles=200000\nkern.nosuch=1\n")
        return workdir

    def test_the_saved_tree_holds_the_change(self, host):
        assert run("--tree", "host.tree", "-f", "good.conf", "--save-tree", "after.tree") == (
            0,
            "kern.maxfiles: 1032124 -> 200000\nnet.inet.ip.forwarding: 0 -> 1\n",
            "",
        )
        assert run("--diff", "host.tree", "after.tree") == (
            1,
            "kern.maxfiles: 1032124 -> 200000\nnet.inet.ip.forwarding: 0 -> 1\n",
            "",
        )

    def test_on_standard_output_the_changes_go_to_standard_error(self, host):
        status, out, err = run(
            "--tree", "host.tree", "-f", "good.conf", "--save-tree", "-", "kern.maxfiles"
        )
        assert (status, err) == (
            0,
            "kern.maxfiles: 1032124 -> 200000\nnet.inet.ip.forwarding: 0 -> 1\n",
        )
        assert "kern.maxfiles 7 int RW - 200000 " in out
        assert fleet.parse_tree(out)["kern.maxfiles"].value() == 200000

    def test_a_line_that_fails_writes_nothing(self, host):
        (host / "after.tree").write_text("old\n")
        assert run("--tree", "host.tree", "-f", "bad.conf", "--save-tree", "after.tree") == (
            1,
            "kern.maxfiles: 1032124 -> 200000\n",
            "kelvo: unknown oid 'kern.nosuch' at line 2\nkelvo: after.tree: nothing written\n",
        )
        assert (host / "after.tree").read_text() == "old\n"

    def test_a_conf_file_that_cannot_be_read(self, host):
        assert run("-f", "missing.conf", "--save-tree", "after.tree") == (
            66,
            "",
            "kelvo: missing.conf: No such file or directory\nkelvo: after.tree: nothing written\n",
        )
        assert not (host / "after.tree").exists()


class TestTree:
    def test_loaded_before_anything_else(self, workdir):
        (workdir / "host.tree").write_text(
            'kern 1 node RW - - -\nkern.hostname 10 string RW - "replayed" -\n'
        )
        assert run("--tree", "host.tree", "-a") == (0, "kern.hostname: replayed\n", "")
        assert run("--tree", "host.tree", "--save-tree", "-") == (
            0,
            (workdir / "host.tree").read_text(),
            "",
        )

    @pytest.mark.parametrize(
        ("content", "message", "status", "diff_status"),
        [
            (None, "host.tree: No such file or directory", 66, 2),
            ("kern 1 node RW - - - junk\n", "host.tree: line 1: unknown option 'junk'", 65, 2),
        ],
    )
    def test_a_tree_that_does_not_load(self, workdir, content, message, status, diff_status):
        if content is not None:
            (workdir / "host.tree").write_text(content)
        assert run("--tree", "host.tree", "kern.ostype") == (status, "", f"kelvo: {message}\n")
        assert run("--tree", "host.tree", "--diff", "-", "-") == (
            diff_status,
            "",
            f"kelvo: {message}\n",
        )

    def test_refused_without_the_simulated_kernel(self, workdir, monkeypatch):
        import kelvo

        monkeypatch.setitem(sys.modules, "kelvo.sim", None)
        monkeypatch.delattr(kelvo, "sim")
        assert run("--tree", "host.tree", "kern.ostype") == (
            1,
            "",
            "kelvo: --tree needs the simulated kernel; this kelvo talks to the real kernel\n",
        )


class TestDiff:
    @pytest.fixture
    def trees(self, workdir):
        fleet.save_tree(workdir / "a.tree", ["kern"])
        text = (workdir / "a.tree").read_text()
        tuned = text.replace("kern.maxfiles 7 int RW - 1032124 ", "kern.maxfiles 7 int RW - 20000 ")
        assert tuned != text
        (workdir / "b.tree").write_text(tuned)
        return workdir

    def test_nothing_differs(self, trees):
        assert run("--diff", "a.tree", "a.tree") == (0, "", "")
        assert run("--diff", "a.tree", "-", "kern") == (0, "", "")

    def test_something_differs(self, trees):
        assert run("--diff", "a.tree", "b.tree") == (1, "kern.maxfiles: 1032124 -> 20000\n", "")
        assert run("--diff", "b.tree", "-", "kern") == (1, "kern.maxfiles: 20000 -> 1032124\n", "")
        assert run("--tree", "b.tree", "--diff", "a.tree", "-", "kern.maxfiles") == (
            1,
            "kern.maxfiles: 1032124 -> 20000\n",
            "",
        )

    def test_names_limit_it(self, trees):
        assert run("--diff", "a.tree", "b.tree", "kern.ipc") == (0, "", "")
        status, out, _ = run("--diff", "a.tree", "-", "kern.maxfiles", "vm.loadavg")
        assert (status, out) == (1, "> vm.loadavg: { 0.42 0.37 0.31 }\n")

    def test_json(self, trees):
        status, out, err = run("--diff", "--json", "a.tree", "b.tree")
        assert (status, err) == (1, "")
        assert json.loads(out) == [
            difference.as_json()
            for difference in fleet.diff(
                fleet.read_tree(trees / "a.tree"), fleet.read_tree(trees / "b.tree")
            )
        ]
        assert run("--diff", "--json", "a.tree", "a.tree") == (0, "[]\n", "")

    def test_ignore_volatile(self, trees):
        text = (trees / "a.tree").read_text()
        moved = text.replace(
            '"LU" 118734,92,54210,3187,21894211 ', '"LU" 118735,92,54210,3187,21894300 '
        )
        assert moved != text
        (trees / "c.tree").write_text(moved)
        assert run("--diff", "a.tree", "c.tree")[0] == 1
        assert run("--diff", "--ignore-volatile", "a.tree", "c.tree") == (0, "", "")

    @pytest.mark.parametrize(
        ("content", "message"),
        [
            (None, "c.tree: No such file or directory"),
            ("kern 1 nod RW - - -\n", "c.tree: line 1: unknown kind 'nod'"),
        ],
    )
    def test_trouble(self, trees, content, message):
        if content is not None:
            (trees / "c.tree").write_text(content)
        assert run("--diff", "a.tree", "c.tree") == (2, "", f"kelvo: {message}\n")

    def test_a_failing_kernel_is_trouble(self, trees):
        from kelvo import sim

        sim.fail("nextnoskip", errno.EIO)
        assert run("--diff", "a.tree", "-") == (
            2,
            "",
            "kelvo: cannot read the tree: Input/output error\n",
        )


class TestPrometheus:
    def test_standard_output(self, workdir, kelvo_sim):
        status, out, err = run("--prometheus")
        assert (status, err) == (0, "")
        kelvo_sim.reset()  # the simulator's counters count reads
        assert out == fleet.prometheus()
        assert len(list(text_string_to_metric_families(out))) > 1000

    def test_names_include_exclude(self, workdir):
        status, out, _ = run(
            "--prometheus",
            "--include",
            "temperature",
            "--exclude",
            '"[1-7]"',
            "dev.cpu",
            "no.such.name",
        )
        assert (status, out) == (
            0,
            "# HELP sysctl_dev_cpu_temperature_celsius Temperature of the core\n"
            "# TYPE sysctl_dev_cpu_temperature_celsius gauge\n"
            'sysctl_dev_cpu_temperature_celsius{device_index="0"} 49.950000\n',
        )

    def test_output_file(self, workdir):
        (workdir / "kelvo.prom").write_text("old\n")
        assert run("--prometheus", "--output", "kelvo.prom", "vm.loadavg") == (0, "", "")
        assert (workdir / "kelvo.prom").read_text() == fleet.prometheus(["vm.loadavg"])
        assert os.listdir(workdir) == ["kelvo.prom"]

    def test_a_failing_kernel_leaves_the_file(self, workdir):
        from kelvo import sim

        (workdir / "kelvo.prom").write_text("old\n")
        sim.fail("next", errno.EIO, after=100)
        assert run("--prometheus", "--output", "kelvo.prom") == (
            1,
            "",
            "kelvo: cannot read the kernel: Input/output error\n",
        )
        assert (workdir / "kelvo.prom").read_text() == "old\n"
        assert os.listdir(workdir) == ["kelvo.prom"]

    @pytest.mark.parametrize("names", [["no.such"], ["no.such", "kern.maxfile", "a\udcff"]])
    def test_names_none_known_keep_the_file(self, workdir, names):
        (workdir / "kelvo.prom").write_text("old\n")
        message = f"kelvo: none of the names is known: {' '.join(names)}\n"
        message = message.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        assert run("--prometheus", "--output", "kelvo.prom", *names) == (1, "", message)
        assert (workdir / "kelvo.prom").read_text() == "old\n"
        assert os.listdir(workdir) == ["kelvo.prom"]
        assert run("--prometheus", *names) == (1, "", message)

    def test_a_known_name_with_nothing_to_export_is_no_failure(self, workdir):
        assert run("--prometheus", "--output", "kelvo.prom", "kern.ostype", "no.such") == (
            0,
            "",
            "",
        )
        assert (workdir / "kelvo.prom").read_text() == ""

    def test_a_file_that_cannot_be_written(self, workdir):
        assert run("--prometheus", "--output", "missing/kelvo.prom", "vm.loadavg") == (
            1,
            "",
            "kelvo: missing/kelvo.prom: No such file or directory\n",
        )


@pytest.mark.parametrize(
    "argv",
    [
        ["--save-tree", "host.tree"],
        ["--save-tree", "-", "kern"],
        ["--diff", "-", "-"],
        ["--diff", "--json", "--ignore-volatile", "-", "-", "kern"],
        ["--prometheus"],
        ["--prometheus", "--output", "kelvo.prom", "dev"],
    ],
)
def test_no_fleet_command_writes_to_the_kernel(workdir, argv):
    from kelvo import sim

    before = sim.calls()
    assert run(*argv)[0] in (0, 1)  # two captures differ in the counters they read
    after = sim.calls()
    assert after["write"] == before["write"]
    assert after["fetch"] > before["fetch"]


@pytest.mark.parametrize(
    "command",
    [[sys.executable, "-m", "kelvo"], [os.path.join(os.path.dirname(sys.executable), "kelvo")]],
)
@pytest.mark.parametrize(
    ("content", "reason", "status"),
    [
        ("kern 1 nod RW - - -\n", "line 1: unknown kind 'nod'", 65),
        (None, "cannot read: No such file or directory", 66),
    ],
)
def test_a_start_tree_that_does_not_load_is_reported(tmp_path, command, content, reason, status):
    """One line and the status --tree gives for the same file, not a traceback."""
    path = tmp_path / "host.tree"
    if content is not None:
        path.write_text(content)
    result = subprocess.run(
        [*command, "kern.ostype"],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, KELVO_SIM_TREE=str(path)),
    )
    assert (result.returncode, result.stdout) == (status, "")
    message = f"kelvo: the simulated kernel did not start: KELVO_SIM_TREE: {path}: {reason}\n"
    assert result.stderr == message
    # --diff says so too, with diff(1)'s status for trouble
    result = subprocess.run(
        [*command, "--diff", "-", "-"],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, KELVO_SIM_TREE=str(path)),
    )
    assert (result.returncode, result.stdout, result.stderr) == (2, "", message)
