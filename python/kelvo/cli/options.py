"""The command's options: one table, read the way getopt(3) reads them.

Options come first, as with sysctl(8): the first argument that is not an option
(or ``--``) ends them.  Short options may be grouped (``-Nd``) and take their
argument attached or as the next word (``-B4096``, ``-B 4096``).  Long options
(``--json``) take theirs as ``--name=value`` or as the next word.

To add a long option, add a row to ``LONG_OPTIONS`` (and a field to ``Options``
if it carries state); a mode that replaces the listing reads its field in
``app.run``. The fleet modes (``--save-tree``, ``--diff``, ``--prometheus``,
``--http``, ``--listen``) and ``--tree`` are such options; ``kelvo.cli.fleet``
runs them.
"""

from __future__ import annotations

import sys

from kelvo.cli import EXIT_DIFF_TROUBLE, EXIT_USAGE

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence


class UsageError(Exception):
    """A command line the command refuses; the message goes before the usage text.

    ``status`` is the exit status and ``usage`` the usage text to show (with
    ``{prog}`` where the program's name goes).
    """

    def __init__(self, message: str, *, status: int = EXIT_USAGE, usage: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.usage = usage


class Options:
    """The options of one command line. Each starts with the default written here;
    ``changed()`` names those the command line set to something else."""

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
    tree: str | None = None  # --tree FILE: replay a saved tree first
    save_tree: str | None = None  # --save-tree FILE
    diff: bool = False  # --diff A B
    ignore_volatile: bool = False  # --ignore-volatile
    prometheus: bool = False  # --prometheus
    include: str | None = None  # --include RE
    exclude: str | None = None  # --exclude RE
    output: str | None = None  # --output FILE
    http: bool = False  # --http: answer one HTTP request on standard input
    listen: str | None = None  # --listen [ADDR:]PORT
    gzip: bool = False  # --gzip
    operands: list[str]  # the names (and values) after the options

    def __init__(self) -> None:
        self.operands = []

    def changed(self) -> list[str]:
        """The options (not the operands) that differ from their default."""
        return [
            name
            for name, value in vars(self).items()
            if name != "operands" and value != getattr(Options, name)
        ]

    @property
    def metadata(self) -> bool:
        """-t, -F or -d: lines about the variable instead of its value."""
        return self.types or self.formats or self.descriptions

    @property
    def separator(self) -> str:
        return "=" if self.equals else ": "

    @property
    def fleet_modes(self) -> list[str]:
        """The fleet modes asked for, as spelled on the command line."""
        asked = {
            "--save-tree": self.save_tree is not None,
            "--diff": self.diff,
            "--prometheus": self.prometheus and not (self.http or self.listen is not None),
            "--http": self.http,
            "--listen": self.listen is not None,
        }
        return [mode for mode, on in asked.items() if on]

    @property
    def filters_entries(self) -> bool:
        """-W, -T, -J or -V: only some variables are listed, so none may be set."""
        return self.writable_only or self.tunable_only or self.prison_only or self.vnet_only


def _set(**changes: object) -> Callable[[Options, str | None], None]:
    def apply(options: Options, _argument: str | None) -> None:
        for name, value in changes.items():
            setattr(options, name, value)

    return apply


def _buffer_size(options: Options, argument: str | None) -> None:
    from kelvo.cli.numbers import c_integer

    size = c_integer(argument or "")
    if size is None or not 0 <= size <= sys.maxsize:  # no buffer is larger
        raise UsageError(f"invalid buffer size '{argument}'")
    options.buffer_size = size


def _conf_file(options: Options, argument: str | None) -> None:
    options.conf_file = argument


def _jail(options: Options, argument: str | None) -> None:
    options.jail = argument


def _store(name: str) -> Callable[[Options, str | None], None]:
    """Keeps an option's argument in the field `name`."""

    def apply(options: Options, argument: str | None) -> None:
        setattr(options, name, argument)

    return apply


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


class LongOption:
    """What a long option takes and does, and its line in the help text."""

    __slots__ = ("action", "argument_name", "help", "takes_argument")

    def __init__(
        self,
        takes_argument: bool,
        action: Callable[[Options, str | None], None],
        help: str,
        argument_name: str = "",
    ) -> None:
        self.takes_argument = takes_argument
        self.action = action
        self.help = help
        self.argument_name = argument_name  # how the help text names its argument


# Long options by name.

LONG_OPTIONS = {
    "json": LongOption(False, _set(json=True), "print a JSON array, one object per variable"),
    "tree": LongOption(
        True, _store("tree"), "first load this saved tree into the simulated kernel", "FILE"
    ),
    "save-tree": LongOption(
        True, _store("save_tree"), "save the tree (or the names' subtrees) to FILE", "FILE"
    ),
    "diff": LongOption(
        False, _set(diff=True), "compare saved trees A and B (- is the running kernel)"
    ),
    "ignore-volatile": LongOption(
        False, _set(ignore_volatile=True), "--diff: leave out values that change by themselves"
    ),
    "prometheus": LongOption(
        False, _set(prometheus=True), "print the numeric variables as Prometheus metrics"
    ),
    "include": LongOption(
        True, _store("include"), "--prometheus: only series this regular expression finds", "RE"
    ),
    "exclude": LongOption(
        True, _store("exclude"), "--prometheus: no series this regular expression finds", "RE"
    ),
    "output": LongOption(
        True, _store("output"), "--prometheus: write to FILE, replacing it whole", "FILE"
    ),
    "http": LongOption(
        False, _set(http=True), "answer one HTTP request for the metrics (under inetd)"
    ),
    "listen": LongOption(
        True, _store("listen"), "serve the metrics over HTTP at /metrics", "[ADDR:]PORT"
    ),
    "gzip": LongOption(False, _set(gzip=True), "--http, --listen: compress every answer"),
    "help": LongOption(False, _set(help=True), "show this help and exit"),
    "version": LongOption(False, _set(version=True), "show kelvo's version and exit"),
}

# The usage texts, with {prog} where the program's name goes.
USAGE = """\
usage: {prog} [-bdeFhiJlNnoqTtVWx] [-B bufsize] [-f filename] [-j jail] [--json] name[=value] ...
       {prog} [-bdeFhJlNnoqTtVWx] [-B bufsize] [-j jail] [--json] -a
       {prog} --help | --version
"""

FLEET_USAGE = """\
usage: {prog} [--tree FILE] [-f filename] --save-tree FILE [name ...]
       {prog} [--tree FILE] --diff [--json] [--ignore-volatile] A B [name ...]
       {prog} [--tree FILE] --prometheus [--include RE] [--exclude RE] [--output FILE] [name ...]
       {prog} [--tree FILE] --http [--gzip] [--include RE] [--exclude RE] [name ...]
       {prog} [--tree FILE] --listen [ADDR:]PORT [--gzip] [--include RE] [--exclude RE] [name ...]
"""

# Both: what a long option that is not one of them gets.
FULL_USAGE = USAGE + FLEET_USAGE.replace("usage:", "      ")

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
  -w           accepted and ignored, as by sysctl(8)
{long_options}

Exit status: the number of arguments and -f lines that failed (at most 255),
0 when all succeeded; 1 for a usage error and when no name is given; 65 when
the --tree file (or KELVO_SIM_TREE's or KELVO_SIM_STATE's) is not a saved tree,
66 when it or the -f file cannot be read. --save-tree: the number of entries left out and names
not found; --prometheus: 1 when the kernel or the --output file fails; --diff,
as diff(1): 0 when nothing differs, 1 when something does, 2 on trouble.
Output that cannot be written whole exits 1 (--diff: 2), Ctrl-C 130.
"""


def help_text(prog: str) -> str:
    spelled = {
        name: f"--{name} {option.argument_name}".rstrip() for name, option in LONG_OPTIONS.items()
    }
    width = max(len(text) for text in spelled.values()) + 2
    long_lines = "\n".join(
        f"  {spelled[name]:<{width}}{option.help}" for name, option in LONG_OPTIONS.items()
    )
    return FULL_USAGE.format(prog=prog) + "\n" + HELP.format(long_options=long_lines)


def _long_option(options: Options, word: str, rest: list[str]) -> None:
    name, has_value, value = word[2:].partition("=")
    option = LONG_OPTIONS.get(name)
    if option is None:
        raise UsageError(f"unrecognized option '--{name}'", usage=FULL_USAGE)
    if option.takes_argument and not has_value:
        if not rest:
            raise UsageError(f"option requires an argument -- {name}", usage=FULL_USAGE)
        value = rest.pop(0)
    elif has_value and not option.takes_argument:
        raise UsageError(f"option '--{name}' doesn't allow an argument", usage=FULL_USAGE)
    option.action(options, value if option.takes_argument else None)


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


def _read_words(options: Options, rest: list[str]) -> None:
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


def parse_options(argv: Sequence[str]) -> Options:
    """The options and operands of argv; raises UsageError."""
    options = Options()
    try:
        _read_words(options, list(argv))
        check_combinations(options)
    except UsageError as exc:
        if options.diff:
            exc.status = EXIT_DIFF_TROUBLE
        raise
    return options


def check_combinations(options: Options) -> None:
    """The combinations sysctl(8) refuses, and kelvo's own."""
    if options.help or options.version:
        return
    if options.fleet_modes:
        check_fleet_mode(options)
        return
    for name in _FLEET_ONLY:
        if getattr(options, name) not in (None, False):
            option = "--" + name.replace("_", "-")
            raise UsageError(f"{option} needs {_FLEET_ONLY[name]}", usage=FLEET_USAGE)
    if options.names_only and options.values_only:
        raise UsageError("")
    if options.json and options.raw:
        raise UsageError("--json and -b cannot be used together")
    if not options.operands and not options.all and options.conf_file is None:
        raise UsageError("")


# Options that only a fleet mode takes, and which.
_FLEET_ONLY = {
    "ignore_volatile": "--diff",
    "include": "--prometheus",
    "exclude": "--prometheus",
    "output": "--prometheus",
    "gzip": "--http or --listen",
}
# What each mode takes besides --tree and its operands.
_MODE_OPTIONS = {
    "--save-tree": {"save_tree", "conf_file"},
    "--diff": {"diff", "json", "ignore_volatile"},
    "--prometheus": {"prometheus", "include", "exclude", "output"},
    "--http": {"http", "prometheus", "include", "exclude", "gzip"},
    "--listen": {"listen", "prometheus", "include", "exclude", "gzip"},
}


def check_fleet_mode(options: Options) -> None:
    """A fleet mode: alone, with only its own options, its operands and its patterns
    valid."""
    modes = options.fleet_modes
    if len(modes) > 1:
        raise UsageError(f"{' and '.join(modes)} cannot be used together", usage=FLEET_USAGE)
    (mode,) = modes
    allowed = _MODE_OPTIONS[mode] | {"tree"}
    if any(name not in allowed for name in options.changed()):
        raise UsageError(f"{mode} takes none of the listing's options", usage=FLEET_USAGE)
    if options.diff and len(options.operands) < 2:
        raise UsageError(
            "--diff needs two saved trees, A and B (- for the running kernel)", usage=FLEET_USAGE
        )
    for pattern in (options.include, options.exclude):
        if pattern is not None:
            import re

            try:
                re.compile(pattern)
            except re.error as exc:
                raise UsageError(
                    f"bad regular expression '{pattern}': {exc}", usage=FLEET_USAGE
                ) from None
