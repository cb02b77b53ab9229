"""The command as a process: its output whole or an error, in any locale, under the
name it was called by, and quiet when interrupted."""

from __future__ import annotations

import os
import resource
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

KELVO = os.path.join(os.path.dirname(sys.executable), "kelvo")

# A host whose name is not ASCII, nor Latin-1.
HOSTNAME = "kelvo-hôst-ホスト"
TREE = f"""\
kern 1 node RW - - "Kernel"
kern.ostype 1 string RD - "FreeBSD" "Name of the operating system"
kern.maxfiles 7 int RW - 1000 "Most open files"
kern.hostname 10 string RW - "{HOSTNAME}" "Name of this host"
"""


def run(argv: list[str | bytes], **kwargs) -> subprocess.CompletedProcess[bytes]:
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([KELVO, *argv], timeout=120, **kwargs)


@pytest.fixture
def host_tree(tmp_path):
    path = tmp_path / "host.tree"
    path.write_text(TREE, encoding="utf-8")
    return path


# ---------------------------------------------------------------------------
# Output cut short: never a success


# Each prints far more than a pipe holds, so that it is still writing when the
# reader goes away.
LARGE_OUTPUTS = [["--save-tree", "-"], ["--json", "-a"], ["--prometheus"], ["-a"]]


@pytest.mark.parametrize("argv", LARGE_OUTPUTS, ids=" ".join)
def test_a_reader_that_goes_away_fails_the_command_quietly(argv):
    process = subprocess.Popen([KELVO, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None
    assert process.stdout.read(100)
    process.stdout.close()  # as kelvo ... | head -c 100 does
    _, error = process.communicate(timeout=120)
    assert (process.returncode, error) == (1, b"")


def _diff_of_everything(tmp_path: Path) -> list[str]:
    """--diff --json of the running kernel and an empty tree: every entry differs."""
    empty = tmp_path / "empty.tree"
    empty.write_text("")
    return ["--diff", "--json", "-", str(empty)]


def _limited_file_size(size: int):
    def limit() -> None:
        # Past the limit a write is cut short, then fails with EFBIG, as on a disk
        # that fills up; the signal would end the process before it could say so.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return limit


@pytest.mark.parametrize("argv", [*LARGE_OUTPUTS, None], ids=lambda a: " ".join(a or ["--diff"]))
def test_output_that_does_not_fit_is_a_write_error(tmp_path, argv):
    argv = argv or _diff_of_everything(tmp_path)
    status = 2 if "--diff" in argv else 1  # diff(1)'s trouble: 1 says "they differ"
    with open(tmp_path / "out", "wb") as out:
        result = run(argv, stdout=out, preexec_fn=_limited_file_size(100_000))
    assert (result.returncode, result.stderr) == (status, b"kelvo: write error: File too large\n")
    assert (tmp_path / "out").stat().st_size == 100_000


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "argv", [["kern.ostype"], *LARGE_OUTPUTS, None], ids=lambda a: " ".join(a or ["--diff"])
)
def test_a_full_disk_is_a_write_error(tmp_path, argv):
    argv = argv or _diff_of_everything(tmp_path)
    status = 2 if "--diff" in argv else 1
    with open("/dev/full", "wb") as full:
        result = run(argv, stdout=full)
    assert (result.returncode, result.stderr) == (
        status,
        b"kelvo: write error: No space left on device\n",
    )


# ---------------------------------------------------------------------------
# Locales: the kernel's bytes, whatever the locale


@pytest.fixture(scope="session")
def latin1_locale(tmp_path_factory):
    """The environment of a locale whose encoding is ISO-8859-1, generated here."""
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("needs localedef (Debian's locales package) to make a Latin-1 locale")
    directory = tmp_path_factory.mktemp("locales")
    made = subprocess.run(
        [localedef, "-i", "en_US", "-f", "ISO-8859-1", str(directory / "en_US.ISO-8859-1")],
        capture_output=True,
        timeout=120,
    )
    if made.returncode not in (0, 1) or not (directory / "en_US.ISO-8859-1").exists():
        pytest.skip(f"localedef could not make en_US.ISO-8859-1: {made.stderr.decode()}")
    return {"LOCPATH": str(directory), "LC_ALL": "en_US.ISO-8859-1"}


LOCALES = [
    pytest.param({"LC_ALL": "C", "PYTHONUTF8": "0"}, id="C, no UTF-8 mode"),
    pytest.param("latin1", id="en_US.ISO-8859-1"),
]


@pytest.fixture(params=LOCALES)
def locale_environment(request, host_tree):
    variables = request.param
    if variables == "latin1":
        variables = request.getfixturevalue("latin1_locale")
    return {**os.environ, "PYTHONUTF8": "0", "KELVO_SIM_TREE": str(host_tree), **variables}


def test_values_are_written_as_the_kernel_holds_them(locale_environment, host_tree):
    name = HOSTNAME.encode()
    reads = [
        (["kern.hostname"], b"kern.hostname: " + name + b"\n", 0),
        (["-a"], b"kern.ostype: FreeBSD\nkern.maxfiles: 1000\nkern.hostname: " + name + b"\n", 0),
        (["--save-tree", "-"], host_tree.read_bytes(), 0),
        (["--json", "kern.hostname"], None, 0),
    ]
    for argv, printed, status in reads:
        result = run(argv, env=locale_environment)
        assert (result.returncode, result.stderr) == (status, b""), argv
        if printed is not None:
            assert result.stdout == printed, argv
    other = host_tree.with_name("other.tree")
    other.write_bytes(host_tree.read_bytes().replace(name, b"build-07"))
    result = run(["--diff", str(other), "-"], env=locale_environment)
    assert (result.returncode, result.stderr) == (1, b"")
    assert result.stdout == b"kern.hostname: build-07 -> " + name + b"\n"


def test_names_and_values_typed_are_their_bytes(locale_environment):
    # UTF-8 typed in a locale that is not UTF-8 is still the kernel's UTF-8, and bytes
    # that are not UTF-8 are shown escaped.
    result = run(
        ["kern.caf\xe9".encode("latin-1"), "kern.hôte".encode(), "kern.hostname=hôte".encode()],
        env=locale_environment,
    )
    assert result.returncode == 2
    assert result.stderr == (
        b"kelvo: unknown oid 'kern.caf\\xe9'\n" + "kelvo: unknown oid 'kern.hôte'\n".encode()
    )
    assert result.stdout == f"kern.hostname: {HOSTNAME} -> hôte\n".encode()
    # the fleet modes read their names so too
    result = run(["--save-tree", "-", "kern.ostype", "kern.hôte".encode()], env=locale_environment)
    assert (result.returncode, result.stderr) == (
        1,
        "kelvo: kern.hôte: unknown oid\nkelvo: standard output: nothing written\n".encode(),
    )
    result = run(["--prometheus", "kern.caf\xe9".encode("latin-1")], env=locale_environment)
    assert (result.returncode, result.stderr) == (
        1,
        b"kelvo: none of the names is known: kern.caf\\xe9\n",
    )


# ---------------------------------------------------------------------------
# The name it was called by


def test_a_link_named_sysctl_speaks_as_sysctl(tmp_path):
    link = tmp_path / "sysctl"
    link.symlink_to(KELVO)
    result = subprocess.run(
        [str(link), "no.such", "-x"], capture_output=True, text=True, timeout=120
    )
    assert (result.returncode, result.stderr) == (
        2,
        lines_of("sysctl: unknown oid 'no.such'", "sysctl: unknown oid '-x'"),
    )
    result = subprocess.run([str(link), "-Z"], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stderr.startswith("sysctl: illegal option -- Z\nusage: sysctl [-bdeF")
    assert "kelvo" not in result.stderr
    result = subprocess.run([str(link), "--version"], capture_output=True, text=True, timeout=120)
    assert result.stdout.startswith("kelvo ")  # the version is kelvo's


def test_kelvo_and_python_m_kelvo_are_kelvo():
    for command in ([KELVO], [sys.executable, "-m", "kelvo"]):
        result = subprocess.run([*command, "no.such"], capture_output=True, text=True, timeout=120)
        assert result.stderr == "kelvo: unknown oid 'no.such'\n", command


def lines_of(*text: str) -> str:
    return "".join(line + "\n" for line in text)


# ---------------------------------------------------------------------------
# Ctrl-C while the command starts


def test_an_interrupt_while_starting_exits_130_quietly(tmp_path):
    # Ctrl-C arrives while the extension module loads: the start-up of every command.
    (tmp_path / "sitecustomize.py").write_text(
        "import sys\n"
        "class Interrupt:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == '_kelvo':\n"
        "            raise KeyboardInterrupt\n"
        "sys.meta_path.insert(0, Interrupt())\n"
    )
    environment = dict(os.environ, PYTHONPATH=str(tmp_path))
    for command in ([KELVO], [sys.executable, "-m", "kelvo"]):
        result = subprocess.run(
            [*command, "kern.ostype"], capture_output=True, env=environment, timeout=120
        )
        assert (result.returncode, result.stdout, result.stderr) == (130, b"", b""), command


# ---------------------------------------------------------------------------
# Start-up: what a command loads


# Standard modules that each cost the command's start-up more than a small module of
# its own; a plain read needs none of them.
HEAVY_MODULES = {
    "ast",
    "collections",
    "dataclasses",
    "decimal",
    "enum",
    "fractions",
    "inspect",
    "json",
    "locale",
    "re",
    "typing",
}


@pytest.mark.parametrize(
    ("argv", "unwanted"),
    [
        (["kern.ostype"], HEAVY_MODULES | {"kelvo._records", "kelvo._decode"}),
        (["-d", "kern.maxfiles"], HEAVY_MODULES | {"kelvo._records", "kelvo._decode"}),
        (["kern.maxfiles", "kern.boottime"], HEAVY_MODULES),  # numbers and records
        (["--version"], HEAVY_MODULES | {"_kelvo", "kelvo._native"}),
    ],
    ids=" ".join,
)
def test_a_command_loads_only_what_it_needs(argv, unwanted):
    code = (
        "import sys\n"
        "from kelvo.cli import main\n"
        f"status = main({argv!r})\n"
        f"print(status, sorted({unwanted!r} & set(sys.modules)), file=sys.stderr)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.stderr == "0 []\n"
