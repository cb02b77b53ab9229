"""What a FreeBSD user meets: kelvo built for FreeBSD's sysctl(3), with no simulated
kernel in the package.

These tests run in the FreeBSD build (scripts/test-freebsd-build: on Linux, against the
libc stand-in of tests/libc_standin, preloaded as libc would be there), and are skipped
where kelvo has the simulated kernel.
"""

from __future__ import annotations

import ctypes
import io
import os
import shutil
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

import _kelvo
import kelvo
import kelvo._native
import kelvo.cli
from kelvo import fleet
from kelvo._native import SIMULATED

if SIMULATED:
    pytest.skip(
        "checks a build for FreeBSD's sysctl(3); this one has the simulated kernel",
        allow_module_level=True,
    )

KELVO = str(Path(sys.executable).with_name("kelvo"))
STANDIN = "libsysctl_standin"
ON_THE_STANDIN = STANDIN in os.environ.get("LD_PRELOAD", "")
needs_the_standin = pytest.mark.skipif(
    not ON_THE_STANDIN, reason="checks the build against the preloaded libc stand-in"
)

KELVO_SIM_MESSAGE = (
    "kelvo.sim exists only where kelvo is built with its simulated kernel "
    "(KELVO_KERNEL=sim, the default everywhere but FreeBSD); this kelvo is built for "
    "FreeBSD's sysctl(3) and talks to the real kernel"
)
KELVO_SIM_TREE_REFUSAL = (
    "KELVO_SIM_TREE is set, but this kelvo is built for FreeBSD's sysctl(3) and has no "
    "simulated kernel to load a tree into; unset KELVO_SIM_TREE to use the running kernel"
)
KELVO_SIM_STATE_REFUSAL = (
    "KELVO_SIM_STATE is set, but this kelvo is built for FreeBSD's sysctl(3) and has no "
    "simulated kernel to keep a state for; unset KELVO_SIM_STATE to use the running kernel"
)
TREE_REFUSAL = "kelvo: --tree needs the simulated kernel; this kelvo talks to the real kernel\n"


def run(
    *command: str, cwd: Path | None = None, **env: str | None
) -> subprocess.CompletedProcess[str]:
    """A command in the test run's environment without KELVO_SIM_TREE, changed by env
    (None removes a name)."""
    environment = {name: value for name, value in os.environ.items() if name != "KELVO_SIM_TREE"}
    for name, value in env.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run(
        list(command), capture_output=True, text=True, cwd=cwd, env=environment, timeout=120
    )


def python(code: str, **env: str | None) -> subprocess.CompletedProcess[str]:
    return run(sys.executable, "-c", textwrap.dedent(code), **env)


# -- the package: no simulator in it, the kernel calls left to libc


def test_the_package_holds_no_simulator_library():
    installed = [str(path) for path in metadata.files("kelvo") or ()]
    assert [path for path in installed if "kelvo_sim" in path or STANDIN in path] == []
    libraries = sorted(Path(path).name.split(".")[0] for path in installed if ".so" in path)
    assert libraries == ["_kelvo", "_native"]
    package = Path(kelvo.__file__).parent
    assert [path.name for path in package.rglob("*.so*")] == [Path(kelvo._native.__file__).name]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("module", ["_kelvo", "kelvo._native"])
def test_the_modules_call_sysctl_as_they_call_libc(module):
    path = _kelvo.__file__ if module == "_kelvo" else kelvo._native.__file__
    undefined = run("nm", "-D", "--undefined-only", path).stdout.split()
    assert {"sysctl", "sysctlnametomib"} <= set(undefined)
    assert [symbol for symbol in undefined if "kelvo_sim" in symbol] == []
    needed = run("readelf", "-d", path).stdout if shutil.which("readelf") else ""
    assert "kelvo_sim" not in needed and STANDIN not in needed


@needs_the_standin
def test_without_libc_calls_the_modules_do_not_load():
    # The stand-in is the only sysctl(3) of the process: the package brings none.
    result = python("import _kelvo", LD_PRELOAD=None)
    assert result.returncode == 1
    assert "undefined symbol: sysctl" in result.stderr


@needs_the_standin
def test_the_calls_reach_libc(fresh_kernel):
    calls = ctypes.CDLL(None).kelvo_sim_calls  # the stand-in's own count
    counts = (ctypes.c_uint64 * 16)()
    calls(counts)
    before = list(counts)
    assert kelvo.lookup("kern.ostype").value == "FreeBSD"
    calls(counts)
    assert list(counts) != before


# -- what a user meets


def test_import_kelvo_works_without_kelvo_sim():
    result = python("""
        import sys
        import kelvo, kelvo.cli, kelvo.fleet
        print(kelvo.lookup("kern.ostype").value, kelvo.decode(kelvo.lookup("hw.pagesizes")))
        print(sorted(name for name in sys.modules if name.startswith("kelvo.sim")))
    """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "FreeBSD (4096, 2097152, 1073741824)\n[]\n"


def test_kelvo_sim_says_it_exists_only_with_the_simulated_kernel():
    with pytest.raises(ImportError) as raised:
        import kelvo.sim  # noqa: F401
    assert str(raised.value) == KELVO_SIM_MESSAGE
    assert raised.value.name == "kelvo.sim"


def test_the_kelvo_sim_fixture_says_the_same(tmp_path):
    # A user's own test suite, with kelvo's pytest plugin, as installed.
    (tmp_path / "test_user.py").write_text(
        textwrap.dedent("""
        import kelvo

        def test_with_the_simulator(kelvo_sim):
            pass

        def test_without_it():
            assert kelvo.lookup("kern.ostype").value == "FreeBSD"
        """)
    )
    result = run(
        sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_user.py",
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 1, result.stdout
    assert f"ImportError: {KELVO_SIM_MESSAGE}" in result.stdout
    assert "1 passed, 1 error" in result.stdout


@pytest.fixture
def saved_tree(tmp_path) -> Path:
    assert run(KELVO, "--save-tree", "host.tree", cwd=tmp_path).returncode == 0
    return tmp_path / "host.tree"


@pytest.mark.parametrize(
    ("argv", "status"),
    [
        (["--tree", "host.tree", "kern.ostype"], 1),
        (["--tree", "host.tree", "--save-tree", "-"], 1),
        (["--tree", "host.tree", "--diff", "host.tree", "-"], 2),  # diff(1)'s trouble
    ],
)
def test_tree_is_refused(saved_tree, argv, status):
    result = run(KELVO, *argv, cwd=saved_tree.parent)
    assert (result.returncode, result.stdout, result.stderr) == (status, "", TREE_REFUSAL)


def test_kelvo_sim_tree_is_refused_by_the_package(saved_tree):
    # Going on would read, or let the script set, the running kernel in place of the
    # replayed tree.
    result = python(
        """
        import kelvo
        print("imported")
        kelvo.lookup("kern.hostname")
        """,
        KELVO_SIM_TREE=str(saved_tree),
    )
    assert (result.returncode, result.stdout) == (1, "imported\n")
    assert result.stderr.splitlines()[-1] == f"ImportError: {KELVO_SIM_TREE_REFUSAL}"


@pytest.mark.parametrize(
    ("argv", "status"),
    [
        (["kern.hostname"], 1),
        (["kern.hostname=replayed"], 1),
        (["--save-tree", "-"], 1),
        (["--diff", "host.tree", "-"], 2),  # diff(1)'s trouble
    ],
)
@pytest.mark.parametrize(
    ("variable", "refusal"),
    [("KELVO_SIM_TREE", KELVO_SIM_TREE_REFUSAL), ("KELVO_SIM_STATE", KELVO_SIM_STATE_REFUSAL)],
)
def test_a_simulator_file_is_refused_by_the_command(saved_tree, argv, status, variable, refusal):
    # A rehearsal meant for a simulated host must never set the running kernel.
    result = run(KELVO, *argv, cwd=saved_tree.parent, **{variable: "host.tree"})
    assert (result.returncode, result.stdout, result.stderr) == (status, "", f"kelvo: {refusal}\n")
    assert not (saved_tree.parent / "host.tree").read_text().count("replayed")


def test_an_empty_kelvo_sim_tree_is_no_tree():
    result = run(KELVO, "kern.ostype", KELVO_SIM_TREE="")
    assert (result.returncode, result.stdout, result.stderr) == (0, "kern.ostype: FreeBSD\n", "")


def test_jail_is_refused_as_on_freebsd():
    result = run(KELVO, "-j", "web", "kern.ostype")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "kelvo: -j is not supported: run kelvo inside the jail instead (jexec JAIL kelvo ...)\n"
    )


# -- the fleet modes and the listing, through libc's calls


def test_the_listing(fresh_kernel):
    result = run(KELVO, "-a")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert "kern.ostype: FreeBSD" in lines and "hw.ncpu: 8" in lines
    here = io.StringIO()  # the same command in this process, on its own kernel
    assert kelvo.cli.run(["-a"], here, here) == 0
    assert result.stdout == here.getvalue()


def test_save_tree_diff_and_prometheus(fresh_kernel, tmp_path):
    saved = run(KELVO, "--save-tree", "host.tree", cwd=tmp_path)
    assert (saved.returncode, saved.stdout, saved.stderr) == (0, "", "")
    assert (tmp_path / "host.tree").read_text() == fleet.capture().text

    tuned = (tmp_path / "host.tree").read_text().replace('"kelvo-host"', '"build-07"')
    (tmp_path / "build-07.tree").write_text(tuned)
    differs = run(KELVO, "--diff", "build-07.tree", "-", cwd=tmp_path)
    assert (differs.returncode, differs.stdout) == (1, "kern.hostname: build-07 -> kelvo-host\n")
    same = run(KELVO, "--diff", "--ignore-volatile", "host.tree", "-", cwd=tmp_path)
    assert (same.returncode, same.stdout, same.stderr) == (0, "", "")

    metrics = run(KELVO, "--prometheus", "kern.maxfiles", "dev.cpu.0.temperature")
    assert metrics.returncode == 0
    assert "sysctl_kern_maxfiles 1032124\n" in metrics.stdout
    assert 'sysctl_dev_cpu_temperature_celsius{device_index="0"} 49.950000\n' in metrics.stdout
