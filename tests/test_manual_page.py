"""The manual page, kelvo(1): it has an entry for every option the command takes, lints
clean, renders every option, and is installed where man(1) finds it."""

from __future__ import annotations

import importlib.metadata
import io
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from kelvo.cli import run
from kelvo.cli.options import LONG_OPTIONS, SHORT_OPTIONS

PAGE = Path(__file__).resolve().parent.parent / "man" / "kelvo.1"
MANDOC = shutil.which("mandoc")
needs_mandoc = pytest.mark.skipif(
    MANDOC is None,
    reason="mandoc is not installed (scripts/test-all installs it: apt-get install mandoc)",
)

# An option as a help text or a rendered page spells it: -a, --save-tree.
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
# An entry of the page's option lists: ".It Fl a", ".It Fl -tree Ar file".
ENTRY = re.compile(r"^\.It Fl (\S+)", re.MULTILINE)


def options_named(text: str) -> set[str]:
    """The options a text names; a group of letters (-bdeF) names each of them."""
    named: set[str] = set()
    for word in OPTION.findall(text):
        if word.startswith("--") or len(word) == 2:
            named.add(word)
        else:
            named.update(f"-{letter}" for letter in word[1:])
    return named


def help_text() -> str:
    out = io.StringIO()
    assert run(["--help"], out, out) == 0
    return out.getvalue()


def options_taken() -> set[str]:
    """Every option the command line parser accepts."""
    return {f"-{letter}" for letter in SHORT_OPTIONS} | {f"--{name}" for name in LONG_OPTIONS}


def entries() -> list[str]:
    return [f"-{word}" for word in ENTRY.findall(PAGE.read_text(encoding="utf-8"))]


def test_every_option_in_the_help_has_an_entry():
    named = options_named(help_text())
    assert named, "the help text names no option"
    assert sorted(named - set(entries())) == []


def test_the_entries_are_the_options_the_command_takes():
    assert len(entries()) == len(set(entries())), "an option with two entries"
    assert sorted(set(entries()) ^ options_taken()) == []


def mandoc(*arguments: str) -> subprocess.CompletedProcess[str]:
    assert MANDOC is not None
    return subprocess.run(
        [MANDOC, *arguments, str(PAGE)], capture_output=True, text=True, timeout=60
    )


@needs_mandoc
def test_lints_clean():
    # Warnings and errors; the style level also reports every page it refers to that
    # this host lacks (sysctl(3) and the rest of FreeBSD's), which says nothing of ours.
    result = mandoc("-Tlint", "-Wwarning")
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


@needs_mandoc
def test_renders_every_option():
    result = mandoc("-Tascii")
    assert result.returncode == 0, result.stderr
    text = re.sub(r".\x08", "", result.stdout)  # the overstrikes of bold and underline
    assert text.startswith("KELVO(1)")
    assert sorted(options_taken() - options_named(text)) == []
    for section in ("SYNOPSIS", "OPTIONS", "FLEET MODES", "ENVIRONMENT", "EXIT STATUS"):
        assert f"\n{section}\n" in text
    assert "\nCOMPATIBILITY\n" in text  # where kelvo differs from sysctl(8)


def installed_page() -> Path:
    distribution = importlib.metadata.distribution("kelvo")
    (page,) = [
        path
        for path in distribution.files or ()
        if path.parts[-4:] == ("share", "man", "man1", "kelvo.1")
    ]
    return Path(str(distribution.locate_file(page))).resolve()


def test_installed_with_the_package():
    page = installed_page()
    assert page.read_bytes() == PAGE.read_bytes()
    # Beside the command: <prefix>/bin/kelvo and <prefix>/share/man/man1/kelvo.1.
    prefix = page.parents[3]
    assert (prefix / "bin" / "kelvo").is_file()


@pytest.mark.skipif(shutil.which("man") is None, reason="man is not installed")
def test_man_finds_it_from_the_path_of_the_command():
    # man derives <prefix>/share/man from each <prefix>/bin on PATH.
    bin_directory = os.path.dirname(sys.executable)
    env = {key: value for key, value in os.environ.items() if key != "MANPATH"}
    env["PATH"] = bin_directory + os.pathsep + "/usr/bin:/bin"
    result = subprocess.run(
        ["man", "-w", "kelvo"], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.strip()).resolve() == installed_page()
