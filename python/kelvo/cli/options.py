"""The command's options: one table, read the way getopt(3) reads them.

Options come first, as with sysctl(8): the first argument that is not an option
(or ``--``) ends them.  Short options may be grouped (``-Nd``) and take their
argument attached or as the next word (``-B4096``, ``-B 4096``).  Long options
(``--json``) take theirs as ``--name=value`` or as the next word.

To add a long option, add a row to ``LONG_OPTIONS`` (and a field to ``Options``
if it carries state); a mode that replaces the listing reads its field in
``command.run``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Sequence

from kelvo.cli.numbers import c_integer


class UsageError(Exception):
    """A command line the command refuses; the message goes before the usage text."""


@dataclass
class Options:
    all: bool = False  # -a, -A, -X
    raw: bool = False  # -b
    buffer_size: int = 0  # -B; 0: ask the kernel for each value's size
    descriptions: bool = False  # -d
    equals: bool = False  # -e
    formats: bool = False  # -F
    conf_file: str | None = None  # -f
    human: bool = False  # -h
    ignore_unknown: bool = False  # -i
    jail: str | None = None  # -j
    prison_only: bool = False  # -J
    lengths: bool = False  # -l
    names_only: bool = False  # -N
    values_only: bool = False  # -n
    show_opaque: bool = False  # -o, -A
    quiet: bool = False  # -q
    types: bool = False  # -t
    tunable_only: bool = False  # -T
    vnet_only: bool = False  # -V
    writable_only: bool = False  # -W
    hex_dump: bool = False  # -x, -X
    json: bool = False  # --json
    help: bool = False  # --help
    version: bool = False  # --version
    operands: list[str] = field(default_factory=list)

    @property
    def metadata(self) -> bool:
        """-t, -F or -d: lines about the variable instead of its value."""
        return self.types or self.formats or self.descriptions

    @property
    def separator(self) -> str:
        return "=" if self.equals else ": "

    @property
    def filters_entries(self) -> bool:
        """-W, -T, -J or -V: only some variables are listed, so none may be set."""
        return self.writable_only or self.tunable_only or self.prison_only or self.vnet_only


Action = Callable[["Options", "str | None"], None]


def _set(**changes: object) -> Action:
    def apply(options: Options, _argument: str | None) -> None:
        for name, value in changes.items():
            setattr(options, name, value)

    return apply


def _buffer_size(options: Options, argument: str | None) -> None:
    size = c_integer(argument or "")
    if size is None or size < 0:
        raise UsageError(f"invalid buffer size '{argument}'")
    options.buffer_size = size


def _conf_file(options: Options, argument: str | None) -> None:
    options.conf_file = argument


def _jail(options: Options, argument: str | None) -> None:
    options.jail = argument


# Short options: letter -> (takes an argument, action).
SHORT_OPTIONS = {
    "A": (False, _set(all=True, show_opaque=True)),
    "a": (False, _set(all=True)),
    "b": (False, _set(raw=True)),
    "B": (True, _buffer_size),
    "d": (False, _set(descriptions=True)),
    "e": (False, _set(equals=True)),
    "F": (False, _set(formats=True)),
    "f": (True, _conf_file),
    "h": (False, _set(human=True)),
    "i": (False, _set(ignore_unknown=True)),
    "J": (False, _set(prison_only=True)),
    "j": (True, _jail),
    "l": (False, _set(lengths=True)),
    "N": (False, _set(names_only=True)),
    "n": (False, _set(values_only=True)),
    "o": (False, _set(show_opaque=True)),
    "q": (False, _set(quiet=True)),
    "T": (False, _set(tunable_only=True)),
    "t": (False, _set(types=True)),
    "V": (False, _set(vnet_only=True)),
    "w": (False, _set()),  # accepted and ignored, as by sysctl(8)
    "W": (False, _set(writable_only=True)),
    "X": (False, _set(all=True, hex_dump=True)),
    "x": (False, _set(hex_dump=True)),
}

# Long options: name -> (takes an argument, action, help text).
LONG_OPTIONS = {
    "json": (False, _set(json=True), "print a JSON array, one object per variable"),
    "help": (False, _set(help=True), "show this help and exit"),
    "version": (False, _set(version=True), "show kelvo's version and exit"),
}

USAGE = """\
usage: kelvo [-bdeFhiJlNnoqTtVWx] [-B bufsize] [-f filename] [-j jail] [--json] name[=value] ...
       kelvo [-bdeFhJlNnoqTtVWx] [-B bufsize] [-j jail] [--json] -a
       kelvo --help | --version
"""

HELP = """\
Show and set kernel state variables, as FreeBSD's sysctl(8) does.

  -a           list every variable (-A: with -o, -X: with -x)
  -b           the values' raw bytes, without names or newlines
  -B bufsize   read each value into a buffer of this size
  -d           descriptions instead of values (nothing is set)
  -e           name=value instead of name: value
  -F           format texts instead of values
  -f filename  set the name=value lines of a sysctl.conf(5) file first
  -h           group digits as the locale does
  -i           ignore unknown names
  -J, -V       only jail (prison) or only vnet variables
  -j jail      refused: run kelvo inside the jail instead
  -l           the length of each value before it
  -N, -n       names only, values only
  -o, -x       opaque values too: their first 16 bytes, or all in hex (-x also
               shows integers in hex)
  -q           no message for unknown names
  -T, -W       only tunable variables, only writable ones (no statistics)
  -t           type names instead of values
{long_options}

Exit status: the number of arguments that failed (at most 255), 1 for a
usage error.
"""


def help_text() -> str:
    long_lines = "\n".join(
        f"  --{name:<11}{text}" for name, (_arg, _action, text) in LONG_OPTIONS.items()
    )
    return USAGE + "\n" + HELP.format(long_options=long_lines)


def _long_option(options: Options, word: str, rest: list[str]) -> None:
    name, has_value, value = word[2:].partition("=")
    if name not in LONG_OPTIONS:
        raise UsageError(f"unrecognized option '--{name}'")
    takes_argument, action, _help = LONG_OPTIONS[name]
    if takes_argument and not has_value:
        if not rest:
            raise UsageError(f"option requires an argument -- {name}")
        value = rest.pop(0)
    elif has_value and not takes_argument:
        raise UsageError(f"option '--{name}' doesn't allow an argument")
    action(options, value if takes_argument else None)


def _short_options(options: Options, word: str, rest: list[str]) -> None:
    position = 1
    while position < len(word):
        letter = word[position]
        position += 1
        if letter not in SHORT_OPTIONS:
            raise UsageError(f"illegal option -- {letter}")
        takes_argument, action = SHORT_OPTIONS[letter]
        argument = None
        if takes_argument:
            if position < len(word):
                argument = word[position:]
            elif rest:
                argument = rest.pop(0)
            else:
                raise UsageError(f"option requires an argument -- {letter}")
            position = len(word)
        action(options, argument)


def parse_options(argv: Sequence[str]) -> Options:
    """The options and operands of argv; raises UsageError."""
    options = Options()
    rest = list(argv)
    while rest:
        word = rest[0]
        if word == "--":
            rest.pop(0)
            break
        if not word.startswith("-") or word == "-":
            break
        rest.pop(0)
        if word.startswith("--"):
            _long_option(options, word, rest)
        else:
            _short_options(options, word, rest)
    options.operands = rest
    check_combinations(options)
    return options


def check_combinations(options: Options) -> None:
    """The combinations sysctl(8) refuses, and kelvo's own."""
    if options.help or options.version:
        return
    if options.names_only and options.values_only:
        raise UsageError("")
    if options.json and options.raw:
        raise UsageError("--json and -b cannot be used together")
    if not options.operands and not options.all and options.conf_file is None:
        raise UsageError("")
