"""The README's console examples, run as a user runs them: each `$ command` by the
shell in a process of its own, one after the other in one directory, against the
default tree, so that what one command leaves for the next is what a shell session
would leave (files), nothing more."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from bounded import environment

README = Path(__file__).resolve().parent.parent / "README.md"

# The sections whose console blocks a test runs: (start marker, end marker). The first
# screen is what comes before the first section, all a package index shows at first.
SECTIONS = {
    "first screen": ("# kelvo\n", "\n## Quick start\n"),
    "cli": ("<!-- cli:start -->", "<!-- cli:end -->"),
    "fleet": ("<!-- fleet:start -->", "<!-- fleet:end -->"),
    "shared": ("<!-- shared:start -->", "<!-- shared:end -->"),
}


def section(name: str) -> str:
    text = README.read_text(encoding="utf-8")
    start, end = SECTIONS[name]
    return text[text.index(start) : text.index(end)]


def fenced_blocks(text: str, kind: str) -> list[str]:
    """The fenced blocks of text whose info string is kind, in order."""
    blocks: list[str] = []
    current: list[str] | None = None
    current_kind = ""
    for line in text.splitlines(keepends=True):
        if not line.startswith("```"):
            if current is not None:
                current.append(line)
        elif current is None:
            current, current_kind = [], line[3:].strip()
        else:
            if current_kind == kind:
                blocks.append("".join(current))
            current = None
    return blocks


def examples(block: str) -> list[tuple[str, str]]:
    """(command, what it prints) for each `$ command` line of a console block."""
    found: list[tuple[str, str]] = []
    for line in block.splitlines(keepends=True):
        if line.startswith("$ "):
            found.append((line[2:].strip(), ""))
        else:
            command, printed = found[-1]
            found[-1] = (command, printed + line)
    return found


def shell_environment() -> dict[str, str]:
    """The default tree and no shared state, UTC, the C locale, and the kelvo command
    on PATH."""
    bin_directory = os.path.dirname(sys.executable)  # where the kelvo command is installed
    return environment(PATH=bin_directory + os.pathsep + os.environ.get("PATH", ""))


def run_examples(blocks: list[str], directory: Path) -> None:
    """Runs every command of the blocks in order; each must print (on standard output
    and standard error together) what the README shows."""
    env = shell_environment()
    for block in blocks:
        for command, printed in examples(block):
            result = subprocess.run(
                ["bash", "-c", command],
                cwd=directory,
                env=env,
                text=True,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=120,
            )
            assert result.stdout == printed, command
