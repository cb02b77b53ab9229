"""The README's Python examples, run against the simulated kernel's default tree.

``python`` blocks must run; the ``test_*`` functions such a block defines (the
examples of the pytest fixture) are called as pytest would. ``pycon`` blocks are
sessions whose output must be what they show.
"""

from __future__ import annotations

import contextlib
import doctest
import io
import re
from dataclasses import dataclass
from pathlib import Path

import pytest

from readme_examples import SECTIONS, fenced_blocks, section

README = Path(__file__).resolve().parent.parent / "README.md"
FENCED_BLOCK = re.compile(r"^```(python|pycon)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


@dataclass(frozen=True)
class Block:
    language: str
    line: int  # of the opening fence
    text: str

    def __str__(self) -> str:
        return f"README.md:{self.line}"


def readme_blocks(language: str) -> list[Block]:
    text = README.read_text(encoding="utf-8")
    return [
        Block(match.group(1), text.count("\n", 0, match.start()) + 1, match.group(2))
        for match in FENCED_BLOCK.finditer(text)
        if match.group(1) == language
    ]


PYTHON_BLOCKS = readme_blocks("python")
CONSOLE_BLOCKS = readme_blocks("pycon")


def test_the_readme_has_both_kinds_of_example():
    assert PYTHON_BLOCKS and CONSOLE_BLOCKS


def test_every_shell_session_is_run_as_a_user_runs_it():
    # Console blocks are run command by command, each in a process of its own, by
    # the tests of the sections that hold them (readme_examples.SECTIONS): a block
    # outside those sections would never run.
    text = README.read_text(encoding="utf-8")
    for name in SECTIONS:
        text = text.replace(section(name), "")
    assert fenced_blocks(text, "console") == []


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=str)
def test_python_example_runs(kelvo_sim, block):
    namespace: dict[str, object] = {"__name__": "readme_example"}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block.text, str(block), "exec"), namespace)
    for name, function in namespace.items():
        if name.startswith("test_") and callable(function):
            kelvo_sim.reset()
            function(kelvo_sim)


@pytest.mark.parametrize("block", CONSOLE_BLOCKS, ids=str)
def test_console_example_shows_what_it_says(kelvo_sim, block):
    example = doctest.DocTestParser().get_doctest(
        block.text, {}, str(block), str(README), block.line
    )
    assert example.examples
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(example, out=report.append)
    assert result.failed == 0, "".join(report)
