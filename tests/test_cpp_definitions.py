"""Each kind, flag and record layout is defined once in the C++ sources.

Kinds and flags live in src/kernel/kinds.hpp, the records C++ reads in
src/kernel/records.hpp; the simulator's C header (kelvo_sim.h) spells the kinds and
flags for C callers and is checked against kinds.hpp when the simulator compiles. The
scan below reads every other C and C++ source under src/, comments left out, and
refuses what a second definition would need:

- a hex literal equal to a named flag bit or the securelevel mask (flags are masks,
  written in hex wherever they are written);
- a string literal that is a kind's name ("int", "u64", ...): a second table of kinds;
- something named *kind* compared with or set to a literal kind number (1 to 15);
- a string literal in the form of a record's format ("S,clockinfo") or naming a field
  of a record ("hz", "t_vm"): a second layout.

The scan does not see a flag written in decimal or a kind number in a `case` label;
those forms are not used for kinds and flags anywhere.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import kelvo._native as native
import kelvo.sim as sim

SRC = Path(__file__).resolve().parent.parent / "src"
KINDS_HOME = SRC / "kernel" / "kinds.hpp"
RECORDS_HOME = SRC / "kernel" / "records.hpp"
C_HEADER = SRC / "kernel" / "sim" / "kelvo_sim.h"

TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<string>"(?:\\.|[^"\\\n])*")
      | (?P<char>'(?:\\.|[^'\\\n])+')
      | (?P<code>[^"'/]+|/)""",
    re.S | re.X,
)
HEX = re.compile(r"\b0[xX]([0-9a-fA-F]+)[uUlL]*\b")
KIND_NUMBER = r"(?:[1-9]|1[0-5])[uU]?\b"
KIND_RELATION = re.compile(
    rf"\b\w*kind\w*\s*(?:==|!=|<=|>=|<|>|=)\s*{KIND_NUMBER}(?!\s*[.\w])"
    rf"|\b{KIND_NUMBER}\s*(?:==|!=|<=|>=|<|>)\s*\w*kind\w*",
    re.I,
)
RECORD_FORMAT = re.compile(r"S,[A-Za-z_]\w*")


def split_source(text: str) -> tuple[str, list[str]]:
    """The code of a C or C++ source with comments and literals blanked (lines kept),
    and the contents of its string literals."""
    code, strings = [], []
    for match in TOKEN.finditer(text):
        kind, piece = match.lastgroup, match.group()
        if kind == "code":
            code.append(piece)
        else:
            if kind == "string":
                strings.append(piece[1:-1])
            code.append(" " * len(piece) if "\n" not in piece else "\n" * piece.count("\n"))
    return "".join(code), strings


def home_constants(prefix: str) -> dict[str, int]:
    """The constants kinds.hpp defines whose names start with `prefix`."""
    code, _ = split_source(KINDS_HOME.read_text())
    found = re.findall(rf"\b({prefix}\w+)\s*=\s*(0[xX][0-9a-fA-F]+|\d+)\s*;", code)
    return {name: int(value, 0) for name, value in found}


KINDS = {
    name: value
    for name, value in home_constants("kKind").items()
    if name not in {"kKindMask", "kKindCount"}
}
FLAGS = home_constants("kFlag")
MASKS = {**FLAGS, "kSecureLevelMask": home_constants("kSecureLevel")["kSecureLevelMask"]}


def kind_names() -> set[str]:
    return {native.kind_word_names(kind)[0] for kind in KINDS.values()}


def record_facts() -> tuple[set[str], set[str]]:
    """The format texts and the field names records.hpp defines."""
    _, strings = split_source(RECORDS_HOME.read_text())
    formats = {text for text in strings if RECORD_FORMAT.fullmatch(text)}
    return formats, set(strings) - formats


def problems(text: str, *, kinds_home: bool = False, records_home: bool = False) -> list[str]:
    """What in this source looks like a second definition of a kind, flag or record."""
    code, strings = split_source(text)
    found = []
    if not kinds_home:
        bits = set(MASKS.values())
        found += [f"flag literal {m.group()}" for m in HEX.finditer(code) if int(m[1], 16) in bits]
        found += [f"kind name {s!r}" for s in strings if s in kind_names()]
        found += [f"kind number in {m.group()!r}" for m in KIND_RELATION.finditer(code)]
    if not records_home:
        _, field_names = record_facts()
        found += [f"record format {s!r}" for s in strings if RECORD_FORMAT.fullmatch(s)]
        found += [f"record field {s!r}" for s in strings if s in field_names]
    return found


def sources() -> list[Path]:
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".c", ".h", ".cpp", ".hpp"})


class TestTheHomes:
    def test_every_kind_once_with_the_numbers_python_uses(self):
        assert sorted(KINDS.values()) == list(range(1, 16))
        for name, value in KINDS.items():
            word = native.kind_word_names(value)[0]
            assert getattr(sim, word.upper()) == value, name

    def test_every_flag_once_as_one_bit_with_its_tree_file_word(self):
        values = list(FLAGS.values())
        assert len(values) == 17 and len(set(values)) == 17
        for name, value in FLAGS.items():
            assert value.bit_count() == 1 and value & 0xF == 0, name
            word = native.kind_word_names(value)[1]
            assert getattr(sim, word) == value, name

    def test_the_records_name_their_formats_and_fields(self):
        formats, fields = record_facts()
        assert formats == {"S,clockinfo", "S,timeval", "S,loadavg", "S,vmtotal"}
        assert {"hz", "tick", "stathz", "profhz", "t_vm", "t_sw", "fscale"} <= fields


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_no_second_definition(path):
    if path == C_HEADER:
        pytest.skip("the C API's own spelling, checked against kinds.hpp when it compiles")
    text = path.read_text()
    assert problems(text, kinds_home=path == KINDS_HOME, records_home=path == RECORDS_HOME) == []


# The scan itself: definitions it must see, and text it must leave alone.
PLANTED = [
    "constexpr uint32_t kFlagStats = 0x00002000;  // statistics",
    'constexpr FlagName names[] = {{"RD", 0x80000000u}};',
    "#define SECURE_LEVELS 0x00F00000",
    'constexpr KindFacts kinds[] = {{"u64", 8, false, "QU"}};',
    "return kind == 9 || kind == 8;",
    "if (spec.kind > 15) {",
    "const int kind_node = 1;",
    'if (std::strcmp(fmt, "S,clockinfo") == 0) {',
    'constexpr Field kFields[] = {{"t_vm", 0, 8, false}};',
]
CLEAN = [
    '// a comment may say 0x80000000, kind == 9 and "S,clockinfo"',
    "/* RD is 0x80000000,\n   kind == 2 */",
    'const char doc[] = "RD|TUN|0x00000100";',
    "digits[byte & 0xf]; if (kind == kKindNode) {}",
    "unsigned int kind = 0; size_t width = kind_info(kind).width;",
    "constexpr size_t kFirstTry = 2048;",
]


@pytest.mark.parametrize("text", PLANTED)
def test_the_scan_sees_a_second_definition(text):
    assert problems(text) != []


@pytest.mark.parametrize("text", CLEAN)
def test_the_scan_leaves_other_text_alone(text):
    assert problems(text) == []
