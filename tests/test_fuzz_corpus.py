"""The seed corpus of the tree reader's fuzz target (tests/fuzz, run by scripts/test-all
under libFuzzer): every seed is a tree file, and together they use every word and form
TREE_FORMAT.md describes, so that the fuzzer starts from each of them."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from kelvo import fleet

TESTS = Path(__file__).resolve().parent
CORPUS = TESTS / "fuzz" / "corpus"
FORMAT = (TESTS.parent / "python" / "kelvo" / "TREE_FORMAT.md").read_text(encoding="utf-8")
SEEDS = sorted(CORPUS.iterdir())

# The forms of the format that are not words of a list: options, escapes, repeats.
FORMS = [
    "auto", "-", '""', "hex:", "hex: ", "0x", "cap=", 'label="', "@fails(", "#", "\t",
    "\r\n", '\\"', "\\\\", "\\n", "\\t", "\\x", "@for", "@end", "..", "{",
]  # fmt: skip


def documented_words() -> list[str]:
    """The kinds, flag names, handlers and record builders TREE_FORMAT.md lists."""
    kinds = re.search(r"\*\*kind\*\*: `([^`]*)`", FORMAT)
    flags = re.search(r"Names, highest bit first:\s*`([^`]*)`", FORMAT)
    assert kinds is not None and flags is not None
    handlers = re.findall(r"^\| `(@\w+)", FORMAT, re.M)
    builders = re.findall(r"`(\w+)\([^)`]+\)`", FORMAT)  # clockinfo(hz,...), not reset()
    assert len(handlers) > 5 and {"clockinfo", "zero"} <= set(builders)
    aliases = re.findall(r"`(\w+)` is `\w+\|\w+`", FORMAT)  # RW, CAPRW
    return [*kinds[1].split(), *flags[1].split(), *aliases, *handlers, *builders]


@pytest.mark.parametrize("seed", SEEDS, ids=[seed.name for seed in SEEDS])
def test_every_seed_is_a_tree_file(seed):
    assert len(fleet.read_tree(seed)) > 0


def test_the_seeds_use_every_form():
    text = b"\n".join(seed.read_bytes() for seed in SEEDS).decode("utf-8", "surrogateescape")
    missing = [word for word in [*documented_words(), *FORMS] if word not in text]
    assert missing == []
    assert "\udcff" in text  # a byte that is not UTF-8
