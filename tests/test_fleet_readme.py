"""The README's Fleets section: its console examples, run as a user runs them, by the
shell, one after the other in one directory, against the default tree."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from test_cli_readme import _examples as examples  # the same `$ command` blocks

README = Path(__file__).resolve().parent.parent / "README.md"


def section() -> str:
    text = README.read_text(encoding="utf-8")
    return text[text.index("<!-- fleet:start -->") : text.index("<!-- fleet:end -->")]


def console_blocks() -> list[str]:
    blocks: list[str] = []
    current: list[str] | None = None
    kind = ""
    for line in section().splitlines(keepends=True):
        if not line.startswith("```"):
            if current is not None:
                current.append(line)
        elif current is None:
            current, kind = [], line[3:].strip()
        else:
            if kind == "console":
                blocks.append("".join(current))
            current = None
    return blocks


def test_the_section_shows_each_command():
    commands = [command for block in console_blocks() for command, _ in examples(block)]
    for option in (
        "--save-tree",
        "--tree",
        "KELVO_SIM_TREE=",
        "--diff",
        "--json",
        "--prometheus",
        "--include",
        "--output",
    ):
        assert any(option in command for command in commands), option


def assert_shell_prints_what_they_show(blocks: list[str], directory: Path) -> None:
    """Runs each `$ command` of the console blocks as a user does, in a shell with the
    installed kelvo command on PATH, one after the other in directory."""
    bin_directory = os.path.dirname(sys.executable)  # where the kelvo command is installed
    env = {key: value for key, value in os.environ.items() if key != "KELVO_SIM_TREE"}
    env.update(PATH=bin_directory + os.pathsep + env.get("PATH", ""), TZ="UTC", LC_ALL="C")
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


def test_the_examples_print_what_they_show(tmp_path):
    assert_shell_prints_what_they_show(console_blocks(), tmp_path)
