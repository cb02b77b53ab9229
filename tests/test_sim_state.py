"""One simulated host shared by several processes: KELVO_SIM_STATE.

Every test runs its processes in children of its own, each with the state file it
names; the suite's own simulated kernel never has one.
"""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from bounded import environment, limits
from kelvo import fleet
from readme_examples import fenced_blocks, run_examples, section

# Every test here runs processes that share a simulated host.
pytestmark = pytest.mark.simulator

TIMEOUT = 120.0

START_TREE = """\
kern 1 node RW - - "Kernel"
kern.hostname 10 string RW - "start-host" "Name of this host"
kern.maxfiles 7 int RW - 100 -
"""


def python(code: str, state: Path, **variables: str) -> subprocess.CompletedProcess[str]:
    """Runs code in a child that shares the simulated host kept in `state`."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=environment(KELVO_SIM_STATE=str(state), **variables),
        preexec_fn=limits,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def kelvo(*arguments: str, state: Path) -> subprocess.CompletedProcess[str]:
    """The kelvo command on the simulated host kept in `state`."""
    return subprocess.run(
        [sys.executable, "-m", "kelvo", *arguments],
        env=environment(KELVO_SIM_STATE=str(state)),
        preexec_fn=limits,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def succeeds(result: subprocess.CompletedProcess[str]) -> str:
    assert result.returncode == 0, result.stderr
    return result.stdout


def leftovers(directory: Path) -> list[str]:
    """Temporary files a save left behind."""
    return sorted(path.name for path in directory.iterdir() if path.name.endswith(".tmp"))


class Watcher:
    """A process that keeps running while others change the state: each name written
    to it is looked up afresh, and its value (or the error) printed."""

    CODE = """
        import errno, sys
        import kelvo
        from kelvo import sim
        for line in sys.stdin:
            name = line.strip()
            try:
                if name == "save":
                    print(len(sim.save()), flush=True)
                    continue
                entry = kelvo.lookup(name)
                print(entry.value if entry is not None else None, flush=True)
            except OSError as error:
                print(errno.errorcode[error.errno], error.strerror, flush=True)
    """

    def __init__(self, state: Path, **variables: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(self.CODE)],
            env=environment(KELVO_SIM_STATE=str(state), **variables),
            preexec_fn=limits,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def ask(self, name: str) -> str:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        assert self.process.wait(timeout=TIMEOUT) == 0


@pytest.fixture
def watcher_factory():
    started: list[Watcher] = []

    def start(state: Path, **variables: str) -> Watcher:
        started.append(Watcher(state, **variables))
        return started[-1]

    yield start
    for watcher in started:
        if watcher.process.poll() is None:
            watcher.process.kill()
            watcher.process.wait()


class TestOneHost:
    def test_each_command_sees_what_the_one_before_set(self, tmp_path):
        state = tmp_path / "host.state"
        assert succeeds(kelvo("kern.maxfiles=8", state=state)) == "kern.maxfiles: 1032124 -> 8\n"
        state.chmod(0o640)
        assert succeeds(kelvo("-n", "kern.maxfiles=0x4000", state=state)) == "8 -> 16384\n"
        assert succeeds(kelvo("kern.maxfiles", state=state)) == "kern.maxfiles: 16384\n"
        assert fleet.read_tree(state)["kern.maxfiles"].value() == 16384
        assert stat.S_IMODE(state.stat().st_mode) == 0o640  # a save keeps the permissions
        assert leftovers(tmp_path) == []

    def test_the_state_file_is_a_saved_tree(self, tmp_path, kelvo_sim):
        state = tmp_path / "host.state"
        succeeds(kelvo("kern.hostname=build-07", state=state))
        text = state.read_text()
        kelvo_sim.load(text)
        assert kelvo_sim.save() == text

    def test_a_missing_state_starts_from_the_start_tree(self, tmp_path, kelvo_sim):
        start = tmp_path / "start.tree"
        start.write_text(START_TREE)
        state = tmp_path / "host.state"
        code = "import kelvo; print(kelvo.lookup('kern.hostname').value)"
        assert succeeds(python(code, state, KELVO_SIM_TREE=str(start))) == "start-host\n"
        kelvo_sim.load(START_TREE)
        assert state.read_text() == kelvo_sim.save()

        embedded = tmp_path / "embedded.state"
        assert succeeds(python(code, embedded)) == "kelvo-host\n"
        kelvo_sim.reset()
        assert embedded.read_text() == kelvo_sim.save()

    def test_a_relative_path_names_the_file_where_the_kernel_started(self, tmp_path):
        code = """
            import os, kelvo
            entry = kelvo.lookup("kern.maxfiles")  # the simulated kernel starts here
            os.chdir("/")
            entry.value = 8
        """
        subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            env=environment(KELVO_SIM_STATE="host.state"),
            check=True,
            timeout=TIMEOUT,
        )
        assert fleet.read_tree(tmp_path / "host.state")["kern.maxfiles"].value() == 8

    def test_a_running_process_sees_every_saved_change(self, tmp_path, watcher_factory):
        state = tmp_path / "host.state"
        start = tmp_path / "start.tree"
        start.write_text(START_TREE)
        watcher = watcher_factory(state, KELVO_SIM_TREE=str(start))
        assert watcher.ask("kern.hostname") == "start-host"
        succeeds(kelvo("kern.hostname=build-07", state=state))
        assert watcher.ask("kern.hostname") == "build-07"
        succeeds(python("from kelvo import sim; sim.add('kern.extra', sim.INT, 7)", state))
        assert watcher.ask("kern.extra") == "7"
        # A state file removed is made again from the start tree, by whoever comes next.
        state.unlink()
        assert watcher.ask("kern.hostname") == "start-host"
        assert watcher.ask("kern.extra") == "None"
        assert state.exists()
        watcher.close()


class TestWhatIsShared:
    def test_the_tree_is_shared_and_the_machine_is_not(self, tmp_path):
        state = tmp_path / "host.state"
        succeeds(
            python(
                """
                import errno
                from kelvo import sim
                sim.add("kern.extra", sim.INT, 5, flags=sim.RW)
                sim.set_raw("kern.hostname", b"build-07\\0")
                sim.remove("kern.ipc")
                sim.set_uid(1001)
                sim.set_securelevel(3)
                sim.fail("fetch", errno.EIO, times=1000)
                """,
                state,
            )
        )
        shown = python(
            """
            import kelvo
            from kelvo import sim
            print(kelvo.lookup("kern.extra").value, kelvo.lookup("kern.hostname").value)
            print(kelvo.lookup("kern.ipc"), kelvo.lookup("kern.securelevel").value)
            kelvo.lookup("kern.maxfiles").value = 9  # as root: the uid stayed behind
            print(sim.calls()["write"])
            """,
            state,
        )
        # Values are fetched (the injected failures stayed behind too), the
        # securelevel is the start's, and the calls are counted from 0.
        assert succeeds(shown).split() == ["5", "build-07", "None", "-1", "1"]

    def test_injected_sizes_stay_with_the_process(self, tmp_path):
        state = tmp_path / "host.state"
        code = """
            import ctypes, os, shutil
            import kelvo
            from kelvo import sim

            def reported_size(name):
                mib = (ctypes.c_int * 24)()
                count = ctypes.c_size_t(24)
                assert sim._lib.kelvo_sim_nametomib(name.encode(), mib, ctypes.byref(count)) == 0
                size = ctypes.c_size_t(0)
                sim._lib.kelvo_sim_sysctl(mib, count.value, None, ctypes.byref(size), None, 0)
                return size.value

            sim.overreport("kern.ostype", 100)
            sim.grow("kern.hostname", 3)
            print(reported_size("kern.hostname"), kelvo.lookup("kern.hostname").value)
            # The grown value is this process's fault: the write saves the state
            # without it.
            kelvo.lookup("kern.maxfiles").value = 8
            # Another process saves a change (a copy renamed over the state, as a save
            # does): the tree is read again, and the over-report goes on.
            shutil.copyfile(STATE, STATE + ".new")
            os.replace(STATE + ".new", STATE)
            print(reported_size("kern.ostype"))
        """
        result = python(code.replace("STATE", repr(str(state))), state)
        assert succeeds(result).split() == ["11", "kelvo-hostxxx", "108"]
        saved = fleet.read_tree(state)
        assert (saved["kern.hostname"].value(), saved["kern.maxfiles"].value()) == ("kelvo-host", 8)

    @pytest.mark.parametrize(
        ("change", "shown"),
        [
            ("sim.clear()", "[None, None, None]"),
            (
                "sim.load('kern 1 node RD - - -\\nkern.ostype 1 string RD - \"X\" -\\n')",
                "['X', None, None]",
            ),
            ("sim.reset()", "['FreeBSD', 'kelvo-host', None]"),
        ],
    )
    def test_whole_tree_changes_are_shared(self, tmp_path, change, shown):
        state = tmp_path / "host.state"
        succeeds(
            python(
                """
                from kelvo import sim
                sim.set_raw("kern.hostname", b"build-07\\0")
                sim.add("kern.extra", sim.INT, 5)
                """,
                state,
            )
        )
        succeeds(python(f"from kelvo import sim; {change}", state))
        code = """
            import kelvo
            names = ("kern.ostype", "kern.hostname", "kern.extra")
            found = [kelvo.lookup(name) for name in names]
            print([entry.value if entry is not None else None for entry in found])
        """
        assert succeeds(python(code, state)).strip() == shown

    def test_writes_a_state_file_cannot_hold_are_refused(self, tmp_path):
        state = tmp_path / "host.state"
        result = python(
            """
            import kelvo
            from kelvo import sim
            try:
                kelvo.lookup("kern.securelevel").value = 1
            except TypeError as error:  # how _kelvo reports EOPNOTSUPP
                print(error)
            try:
                sim.set_raw("vm.stats.sys.v_swtch", bytes(8))
            except ValueError as error:
                print(error)
            print(kelvo.lookup("kern.securelevel").value)
            """,
            state,
        )
        assert succeeds(result).splitlines() == [
            "Value is not available",
            "vm.stats.sys.v_swtch is a counter; a state file does not keep its count",
            "-1",
        ]
        assert kelvo("kern.securelevel=1", state=state).stderr == (
            "kelvo: kern.securelevel=1: value is not available\n"
        )


WRITERS = """
import os, sys, time
import kelvo

directory, mode, *names = sys.argv[1:]


def write(who):
    open(os.path.join(directory, "ready." + who), "w").close()
    while not os.path.exists(os.path.join(directory, "go")):
        time.sleep(0.001)
    for i in range(50):
        kelvo.lookup(f"test.{who}.e{i}").value = i + 1  # an entry of its own each time
        kelvo.lookup(f"test.{who}.last").value = i + 1  # the same entry again and again


if mode == "spawn":
    write(names[0])
else:
    # The state (and its lock) in use before the fork: the children inherit it all.
    kelvo.lookup("kern.maxfiles").value = 7
    children = []
    for who in names:
        pid = os.fork()
        if pid == 0:
            try:
                write(who)
            except BaseException:
                import traceback

                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        children.append(pid)
    sys.exit(max(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children))
"""


def wait_for(paths: list[Path]) -> None:
    deadline = time.monotonic() + TIMEOUT
    while not all(path.exists() for path in paths):
        assert time.monotonic() < deadline, "the writers did not start"
        time.sleep(0.01)


@pytest.mark.parametrize("mode", ["spawn", "fork"])
def test_writers_at_once_lose_nothing(tmp_path, mode):
    start = tmp_path / "start.tree"
    start.write_text(START_TREE)
    state = tmp_path / "host.state"
    writers = ("a", "b")
    seed = """
        from kelvo import sim
        for who in ("a", "b"):
            sim.add(f"test.{who}.last", sim.INT, 0, flags=sim.RW)
            for i in range(50):
                sim.add(f"test.{who}.e{i}", sim.INT, 0, flags=sim.RW)
    """
    succeeds(python(seed, state, KELVO_SIM_TREE=str(start)))
    script = tmp_path / "writers.py"
    script.write_text(WRITERS)
    commands = (
        [[str(script), str(tmp_path), "spawn", who] for who in writers]
        if mode == "spawn"
        else [[str(script), str(tmp_path), "fork", *writers]]
    )
    processes = [
        subprocess.Popen(
            [sys.executable, *command],
            env=environment(KELVO_SIM_STATE=str(state)),
            preexec_fn=limits,
            stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        for command in commands
    ]
    try:
        wait_for([tmp_path / f"ready.{who}" for who in writers])
        (tmp_path / "go").touch()
        for process in processes:
            _, errors = process.communicate(timeout=TIMEOUT)
            assert process.returncode == 0, errors
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    saved = fleet.read_tree(state)
    for who in writers:
        assert [saved[f"test.{who}.e{i}"].value() for i in range(50)] == list(range(1, 51))
        assert saved[f"test.{who}.last"].value() == 50
    assert leftovers(tmp_path) == []


class TestFailures:
    @pytest.mark.parametrize(
        ("make", "reason", "status"),
        [
            (
                lambda path: path.write_text("kern 1 nod RD - - -\n"),
                "line 1: unknown kind 'nod'",
                65,
            ),
            (lambda path: path.mkdir(), "is not a regular file", 66),
            (os.mkfifo, "is not a regular file", 66),
            (
                lambda path: path.symlink_to(path.with_name("elsewhere.tree")),
                "is a symbolic link, which is neither followed nor replaced",
                66,
            ),
        ],
        ids=["not a tree", "a directory", "a FIFO", "a link"],
    )
    def test_a_state_that_does_not_load_stops_everything(self, tmp_path, make, reason, status):
        (tmp_path / "elsewhere.tree").write_text("kern 1 node RD - - -\n")
        state = tmp_path / "host.state"
        make(state)
        before = os.lstat(state)
        message = f"the simulated kernel did not start: KELVO_SIM_STATE: {state}: {reason}"
        result = python("import kelvo; kelvo.lookup('kern.ostype')", state)
        assert result.returncode == 1
        assert result.stderr.splitlines()[-1] == f"ImportError: {message}"
        # The command says it in one line, with the status --tree gives such a file.
        result = kelvo("kern.ostype", state=state)
        assert (result.returncode, result.stdout, result.stderr) == (
            status,
            "",
            f"kelvo: {message}\n",
        )
        after = os.lstat(state)
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)

    def test_a_save_that_fails_changes_nothing(self, tmp_path):
        state = tmp_path / "host.state"
        succeeds(kelvo("kern.maxfiles=8", state=state))
        before = state.read_bytes()
        failing = """
            import errno, resource
            import kelvo
            from kelvo import sim
            entry = kelvo.lookup("kern.maxfiles")
            soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))  # the state no longer fits
            try:
                entry.value = 9
            except OSError as error:
                print(errno.errorcode[error.errno])
            try:
                sim.add("kern.extra", sim.INT, 1)
            except OSError as error:
                print(errno.errorcode[error.errno], error.strerror)
            print(entry.value, kelvo.lookup("kern.maxfiles").value, kelvo.lookup("kern.extra"))
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            entry.value = 10
            print(kelvo.lookup("kern.maxfiles").value)
        """
        assert succeeds(python(failing, state)).splitlines() == [
            "EIO",
            f"EIO KELVO_SIM_STATE: {state}: cannot save: File too large",
            "8 8 None",
            "10",
        ]
        assert state.read_bytes() == before.replace(b" 8 ", b" 10 ", 1)
        assert leftovers(tmp_path) == []

    def test_without_the_lock_reads_go_on_and_changes_fail(self, tmp_path):
        state = tmp_path / "host.state"
        succeeds(kelvo("kern.maxfiles=8", state=state))
        (tmp_path / "host.state.lock").unlink()
        (tmp_path / "host.state.lock").mkdir()  # cannot be opened as the lock
        result = kelvo("kern.maxfiles", "kern.maxfiles=9", state=state)
        assert result.stdout == "kern.maxfiles: 8\n" * 2  # the read, the old value of the write
        assert result.stderr == "kelvo: kern.maxfiles=9: Input/output error\n"
        added = python(
            """
            from kelvo import sim
            try:
                sim.add("kern.extra", sim.INT, 1)
            except OSError as error:
                print(error.strerror)
            """,
            state,
        )
        assert succeeds(added) == (
            f"KELVO_SIM_STATE: {state}: cannot open the lock file {state}.lock: Is a directory\n"
        )
        assert fleet.read_tree(state)["kern.maxfiles"].value() == 8

    def test_a_state_broken_while_in_use_fails_each_call_until_mended(
        self, tmp_path, watcher_factory
    ):
        state = tmp_path / "host.state"
        watcher = watcher_factory(state)
        assert watcher.ask("kern.maxfiles") == "1032124"
        good = state.read_bytes()
        broken = tmp_path / "broken"
        broken.write_bytes(good.replace(b"kern.maxfiles 7 int", b"kern.maxfiles 7 nit"))
        os.replace(broken, state)
        assert watcher.ask("kern.maxfiles") == "EIO Input/output error"
        line = good[: good.index(b"kern.maxfiles 7 int")].count(b"\n") + 1
        assert watcher.ask("save") == (
            f"EIO KELVO_SIM_STATE: {state}: line {line}: unknown kind 'nit'"
        )
        mended = tmp_path / "mended"
        mended.write_bytes(good.replace(b" 1032124 ", b" 8 ", 1))
        os.replace(mended, state)
        assert watcher.ask("kern.maxfiles") == "8"
        watcher.close()

    def test_allocation_failures_change_nothing(self, tmp_path):
        # A small tree: every allocation of a save and of a reading is tried in turn.
        start = tmp_path / "start.tree"
        start.write_text(START_TREE)
        state = tmp_path / "host.state"
        sweep = """
            import itertools
            import kelvo
            from kelvo import sim
            entry = kelvo.lookup("kern.maxfiles")
            before = open(STATE, "rb").read()
            for action in ("write", "add"):
                for nth in itertools.count(1):
                    sim.fail_allocation(nth)
                    try:
                        if action == "write":
                            entry.value = 8
                        else:
                            sim.add("kern.extra", sim.INT, 1)
                    except (TypeError, MemoryError) as error:
                        # ENOMEM: a write raises TypeError (as _kelvo reports it), the
                        # control call MemoryError.
                        assert sim.allocation_failed(), error
                        assert str(error) in ("Type is unknown to this program", "out of memory")
                        assert open(STATE, "rb").read() == before
                        assert kelvo.lookup("kern.extra") is None
                        continue
                    sim.fail_allocation(0)
                    assert not sim.allocation_failed()
                    print(action, nth > 1)
                    before = open(STATE, "rb").read()
                    break
            print(kelvo.lookup("kern.maxfiles").value, kelvo.lookup("kern.extra").value)
        """
        result = python(sweep.replace("STATE", repr(str(state))), state, KELVO_SIM_TREE=str(start))
        assert succeeds(result).splitlines() == ["write True", "add True", "8 1"]


def test_the_readme_recipe_runs_as_shown(tmp_path):
    # A shell script calling sysctl several times, two of them at once, then the
    # commands that read what it set: each command a process of its own.
    text = section("shared")
    (script,) = [block for block in fenced_blocks(text, "sh") if "# tune.sh\n" in block]
    assert script.count(" &\n") == 2
    (tmp_path / "tune.sh").write_text(script)
    run_examples(fenced_blocks(text, "console"), tmp_path)
