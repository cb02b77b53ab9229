"""The README's command-line examples, run against the default tree."""

from __future__ import annotations

import io
import shlex
import time
from pathlib import Path

import pytest

from kelvo.cli import run as run_cli

README = Path(__file__).resolve().parent.parent / "README.md"


def _section() -> str:
    text = README.read_text(encoding="utf-8")
    return text[text.index("<!-- cli:start -->") : text.index("<!-- cli:end -->")]


def _blocks(kind: str) -> list[str]:
    """The fenced blocks whose info string is kind, in order."""
    blocks: list[str] = []
    current: list[str] | None = None
    current_kind = ""
    for line in _section().splitlines(keepends=True):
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


def _examples(block: str) -> list[tuple[str, str]]:
    """(command, what it prints) for each `$ kelvo ...` line of a console block."""
    examples: list[tuple[str, str]] = []
    for line in block.splitlines(keepends=True):
        if line.startswith("$ "):
            examples.append((line[2:].strip(), ""))
        else:
            command, printed = examples[-1]
            examples[-1] = (command, printed + line)
    return examples


CONSOLE_BLOCKS = _blocks("console")


@pytest.fixture
def readme_setting(kelvo_sim, monkeypatch, tmp_path):
    """The default tree, UTC, the C locale, and the README's sysctl.conf in the
    working directory."""
    monkeypatch.setenv("TZ", "UTC")
    monkeypatch.setenv("LC_ALL", "C")
    time.tzset()
    (conf,) = [block for block in _blocks("") if block.startswith("# sysctl.conf\n")]
    (tmp_path / "sysctl.conf").write_text(conf)
    monkeypatch.chdir(tmp_path)
    yield kelvo_sim
    monkeypatch.undo()
    time.tzset()


def test_the_readme_has_examples():
    assert len(CONSOLE_BLOCKS) >= 5
    assert all(block.startswith("$ kelvo ") for block in CONSOLE_BLOCKS)


@pytest.mark.parametrize("block", CONSOLE_BLOCKS, ids=[b.splitlines()[0] for b in CONSOLE_BLOCKS])
def test_readme_console_block(readme_setting, block):
    readme_setting.reset()
    for command, printed in _examples(block):
        words = shlex.split(command)
        assert words[0] == "kelvo"
        stream = io.StringIO()
        run_cli(words[1:], stream, stream)
        assert stream.getvalue() == printed, command
