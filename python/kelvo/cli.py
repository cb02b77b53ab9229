"""The ``kelvo`` command: list and set kernel state variables like sysctl(8).

``kelvo [options] [name[=value] ...]`` prints the variables named (a leaf or a
whole subtree), or every variable when no name is given, and sets those given
as ``name=value``.  The exit status is 0 on success, 1 when any name, read or
write failed, and 2 for a usage error.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import re
import sys
from dataclasses import dataclass
from typing import IO, Any, Iterable, Sequence

import kelvo
from kelvo._decode import decode_value
from kelvo._kinds import FIXED_WIDTHS

PROG = "kelvo"

# Kind numbers: the low four bits of the kernel's kind word.
NODE, INT, STRING, S64, OPAQUE, UINT, LONG, ULONG, U64 = 1, 2, 3, 4, 5, 6, 7, 8, 9
U8, U16, S8, S16, S32, U32 = 10, 11, 12, 13, 14, 15

# The names sysctl(8) prints for each kind with -t.
KIND_NAMES = {
    0: "unknown",
    NODE: "node",
    INT: "integer",
    STRING: "string",
    S64: "int64_t",
    OPAQUE: "opaque",
    UINT: "unsigned integer",
    LONG: "long integer",
    ULONG: "unsigned long",
    U64: "uint64_t",
    U8: "uint8_t",
    U16: "uint16_t",
    S8: "int8_t",
    S16: "int16_t",
    S32: "int32_t",
    U32: "uint32_t",
}

# Accepted range of a value written from the command line, per numeric kind.
# Stricter than the binding, which also takes the unsigned spelling of a
# negative 32-bit number: here an "integer" must fit a C int.
INTEGER_RANGES = {
    INT: (-(2**31), 2**31 - 1),
    UINT: (0, 2**32 - 1),
    S64: (-(2**63), 2**63 - 1),
    LONG: (-(2**63), 2**63 - 1),
    ULONG: (0, 2**64 - 1),
    U64: (0, 2**64 - 1),
}

# Kinds the binding hands back as raw bytes although they hold fixed-width
# integers.
FIXED_WIDTH_KINDS = FIXED_WIDTHS

INTEGER_TEXT = re.compile(r"[+-]?(?:0[xX][0-9a-fA-F]+|[0-9]+)")

# Opaque bytes shown in a listing before the dump is cut short (-x shows all).
DUMP_PREVIEW_BYTES = 16


class UsageError(Exception):
    """A value from the command line that the variable cannot take."""


class _Reported(Exception):
    """A failure already reported to the user; the variable is left out."""


# ---------------------------------------------------------------------------
# Values to text


def _hex(data: bytes | bytearray) -> str:
    return "0x" + bytes(data).hex()


def _format_dump(data: bytes | bytearray, full_dump: bool) -> str:
    shown = data if full_dump else data[:DUMP_PREVIEW_BYTES]
    more = "..." if len(shown) < len(data) else ""
    return f"Length:{len(data)} Dump:{_hex(shown)}{more}"


def _format_plain(value: Any) -> str:
    if isinstance(value, tuple):  # page sizes
        return "{ " + ", ".join(str(item) for item in value) + " }"
    if isinstance(value, dict):
        fields = ", ".join(f"{key} = {item}" for key, item in value.items())
        return "{ " + fields + " }"
    if isinstance(value, list):
        return " ".join(str(item) for item in value)
    if value is None:
        return ""
    return str(value)


def format_value(kind: int, value: Any, fmt: str | None = None, *,
                 full_dump: bool = False) -> str:
    """The text sysctl(8) would print for a value of this kind and format text.

    With ``full_dump``, opaque data is shown in full in hex instead of decoded.
    """
    raw = isinstance(value, (bytes, bytearray)) and kind not in FIXED_WIDTH_KINDS
    if raw and full_dump:
        return _format_dump(value, full_dump=True)
    decoded = decode_value(kind, fmt, value)
    if isinstance(decoded, (bytes, bytearray)):
        return _format_dump(decoded, full_dump=False)
    return _format_plain(decoded)


def json_value(kind: int, value: Any) -> Any:
    """The value as JSON data: raw bytes become a hex string."""
    if isinstance(value, (bytes, bytearray)):
        if kind in FIXED_WIDTH_KINDS:
            return decode_value(kind, None, value)
        return bytes(value).hex()
    return value


# ---------------------------------------------------------------------------
# Text to values


def parse_integer(text: str, kind: int) -> int:
    """The number written in ``text`` (decimal or 0x hex), checked against the kind's
    range; UsageError otherwise."""
    if not INTEGER_TEXT.fullmatch(text):
        raise UsageError(f"invalid {KIND_NAMES[kind]} '{text}'")
    number = int(text, 0) if "x" in text.lower() else int(text, 10)
    if kind in FIXED_WIDTH_KINDS:
        width, signed, _ = FIXED_WIDTH_KINDS[kind]
        bits = width * 8
        low, high = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2**bits - 1)
    else:
        low, high = INTEGER_RANGES[kind]
    if not low <= number <= high:
        raise UsageError(
            f"{KIND_NAMES[kind]} '{text}' out of range ({low} to {high})"
        )
    return number


def parse_value(kind: int, text: str) -> Any:
    """The object to assign for text given on the command line, by kind."""
    if kind == STRING:
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            # Bytes the locale could not decode arrive as lone surrogates.
            raise UsageError(f"'{text}' is not valid UTF-8 text") from None
        return text
    if kind in INTEGER_RANGES:
        return parse_integer(text, kind)
    if kind in FIXED_WIDTH_KINDS:
        width, signed, _ = FIXED_WIDTH_KINDS[kind]
        number = parse_integer(text, kind)
        return bytearray(number.to_bytes(width, sys.byteorder, signed=signed))
    raise UsageError(f"cannot set a value of type {KIND_NAMES.get(kind, kind)}")


# ---------------------------------------------------------------------------
# Options and output


@dataclass
class Options:
    """The command line's options, as the parser read them."""

    names_only: bool
    values_only: bool
    equals: bool
    descriptions: bool
    types: bool
    writable_only: bool
    tunable_only: bool
    quiet: bool
    hex_dump: bool
    as_json: bool
    include_skipped: bool

    @property
    def shows_value(self) -> bool:
        """Whether lines show values (not names, descriptions or types)."""
        return not (self.names_only or self.descriptions or self.types)

    @property
    def separator(self) -> str:
        """What stands between a name and what is shown for it."""
        return "=" if self.equals else ": "


class Command:
    """One run of the command: options, output streams and the exit status."""

    def __init__(self, options: Options, out: IO[str], err: IO[str]) -> None:
        self.options = options
        self.out = out
        self.err = err
        self.failed = False
        self.json_records: list[dict[str, Any]] = []

    # -- errors

    def error(self, message: str) -> None:
        """Reports a failure (unless quiet); the exit status becomes 1."""
        self.failed = True
        if not self.options.quiet:
            # Names from the command line may carry undecodable bytes as lone
            # surrogates; show them escaped rather than fail to print.
            printable = message.encode("utf-8", "backslashreplace").decode("utf-8")
            print(f"{PROG}: {printable}", file=self.err)

    def unknown_oid(self, name: str) -> None:
        """Reports a name the kernel has no entry for."""
        self.error(f"unknown oid '{name}'")

    # -- listing

    def wanted(self, node: kelvo.Sysctl) -> bool:
        """Whether the options list this entry at all."""
        if self.options.writable_only and node.writable is not True:
            return False
        if self.options.tunable_only and node.tuneable is not True:
            return False
        # Nodes hold no value of their own: like sysctl(8), a value listing
        # leaves them out and never reads them.  Name, type and description
        # listings show the nodes the walk reports.
        if node.type == NODE and self.options.shows_value:
            return False
        return True

    def wants_value(self, node: kelvo.Sysctl) -> bool:
        """Whether the entry's value is read for its line or record."""
        # The JSON listing carries values next to descriptions and types;
        # the text listing shows one or the other, as sysctl(8) does.
        if node.type == NODE:
            return False
        if self.options.as_json:
            return not self.options.names_only
        return self.options.shows_value

    def list_nodes(self, nodes: Iterable[kelvo.Sysctl]) -> None:
        """Shows each wanted entry, in order."""
        for node in nodes:
            if self.wanted(node):
                self.show(node)

    def show(self, node: kelvo.Sysctl) -> None:
        """Prints (or records, for JSON) one entry as the options ask."""
        opts = self.options
        fields: list[str] = []
        record: dict[str, Any] = {
            "name": node.name,
            "oid": list(node.oid),
            "type": node.type,
            "writable": node.writable,
            "tuneable": node.tuneable,
        }
        if opts.types:
            kind_name = KIND_NAMES.get(node.type, str(node.type))
            fields.append(kind_name)
            record["type_name"] = kind_name
        if opts.descriptions:
            try:
                description = self.read_description(node)
            except _Reported:
                return
            # Text shows a missing description as an empty one, like sysctl(8);
            # JSON keeps the difference (null).
            fields.append(description or "")
            record["description"] = description
        if self.wants_value(node):
            try:
                value = node.value
            except (OSError, UnicodeDecodeError) as exc:
                self.error(f"{node.name}: {_reason(exc)}")
                return
            fields.append(format_value(node.type, value, kelvo.format_of(node),
                                       full_dump=opts.hex_dump))
            record["value"] = json_value(node.type, value)
        if opts.as_json:
            self.json_records.append(record)
        else:
            self.print_line(node.name, fields)

    def read_description(self, node: kelvo.Sysctl) -> str | None:
        """The description, None when the variable has none."""
        try:
            return node.description
        except FileNotFoundError:
            return None
        except (OSError, UnicodeDecodeError) as exc:
            self.error(f"{node.name}: {_reason(exc)}")
            raise _Reported from exc

    def print_line(self, name: str, fields: list[str]) -> None:
        """Prints one entry's line: its name, or fields, or both."""
        opts = self.options
        if opts.names_only:
            print(name, file=self.out)
        elif opts.values_only:
            print(": ".join(fields), file=self.out)
        else:
            print(name + opts.separator + ": ".join(fields), file=self.out)

    def flush_json(self) -> None:
        """Prints the JSON array of everything recorded, when JSON was asked for."""
        if not self.options.as_json:
            return
        # A JSON array with one variable per line: valid JSON for parsers,
        # still easy to grep.
        lines = ",\n".join(json.dumps(record) for record in self.json_records)
        self.out.write(f"[\n{lines}\n]\n" if lines else "[]\n")

    # -- walks

    def list_all(self) -> None:
        """Lists the whole tree."""
        writable = True if self.options.writable_only else None
        start = "" if self.options.include_skipped else None
        try:
            nodes = kelvo.filter(start, writable)
        except (OSError, UnicodeDecodeError) as exc:
            self.error(_reason(exc))
            return
        self.list_nodes(nodes)

    def find(self, name: str) -> kelvo.Sysctl | None:
        """The entry a name names, leaf or node, or None after reporting why not."""
        try:
            node = kelvo.lookup(name)
        except UnicodeDecodeError as exc:  # the kernel's name for it is not UTF-8
            self.error(f"{name}: {_reason(exc)}")
            return None
        except ValueError:
            # Text the kernel could never hold as a name (not encodable, a NUL).
            node = None
        except OSError as exc:
            if exc.errno != errno.ENAMETOOLONG:  # too long to name any entry
                self.error(f"{name}: {_reason(exc)}")
                return None
            node = None
        if node is None:
            self.unknown_oid(name)
        return node

    def list_name(self, name: str) -> None:
        """Lists a leaf, or every entry beneath a node."""
        node = self.find(name)
        if node is None:
            return
        if node.type != NODE:
            self.list_nodes([node])
            return
        writable = True if self.options.writable_only else None
        try:
            nodes = kelvo.filter(name, writable)
        except (OSError, UnicodeDecodeError) as exc:
            self.error(f"{name}: {_reason(exc)}")
            return
        self.list_nodes(nodes)

    # -- writes

    def set_value(self, name: str, text: str) -> None:
        """Writes ``text``, read by the variable's kind, and reports the change."""
        leaf = self.find(name)
        if leaf is None:
            return
        if leaf.type == NODE:
            self.error(f"oid '{name}' isn't a leaf node")
            return
        if leaf.writable is not True:
            if leaf.tuneable is True:
                self.error(f"oid '{leaf.name}' is a read only tunable; set it at boot in /boot/loader.conf")
            else:
                self.error(f"oid '{leaf.name}' is read only")
            return
        try:
            new_value = parse_value(leaf.type, text)
        except UsageError as exc:
            self.error(f"{leaf.name}: {exc}")
            return
        # Read the old value first: nothing is written when it cannot be shown.
        try:
            old_value = leaf.value
            leaf.value = new_value
        except (OSError, TypeError, OverflowError, UnicodeDecodeError) as exc:
            self.error(f"{leaf.name}={text}: {_reason(exc)}")
            return
        self.report_write(leaf, old_value, new_value)

    def report_write(self, leaf: kelvo.Sysctl, old_value: Any, new_value: Any) -> None:
        """Shows the old value and the one the kernel holds now."""
        # Like sysctl(8), show what the kernel holds now, read through a fresh
        # object (the written one caches the assigned value without reading).
        current = new_value
        try:
            fresh = kelvo.lookup(leaf.name)
            if fresh is not None:
                current = fresh.value
        except (OSError, ValueError):
            pass
        fmt = kelvo.format_of(leaf)

        def text(value: Any) -> str:
            return format_value(leaf.type, value, fmt, full_dump=self.options.hex_dump)

        change = f"{text(old_value)} -> {text(current)}"
        if self.options.as_json:
            self.json_records.append(
                {
                    "name": leaf.name,
                    "oid": list(leaf.oid),
                    "type": leaf.type,
                    "old": json_value(leaf.type, old_value),
                    "new": json_value(leaf.type, current),
                }
            )
        elif self.options.values_only:
            print(change, file=self.out)
        else:
            print(leaf.name + self.options.separator + change, file=self.out)


def _reason(exc: BaseException) -> str:
    """The system's message for a kernel error, the text of any other."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


# ---------------------------------------------------------------------------
# Entry point


def build_parser() -> argparse.ArgumentParser:
    """The command line's options, as sysctl(8) names them."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show and set kernel state variables, like sysctl(8).",
        epilog="Exit status: 0 on success, 1 if any name, read or write failed, 2 on a usage error.",
    )
    add = parser.add_argument
    add("-a", dest="all", action="store_true", help="list every variable (the default without names)")
    add("-A", dest="include_skipped", action="store_true", help="list every variable, entries the kernel hides from -a included")
    add("-N", dest="names_only", action="store_true", help="show names only")
    add("-n", dest="values_only", action="store_true", help="show values only, without names")
    add("-e", dest="equals", action="store_true", help="separate name and value with '=' (name=value)")
    add("-d", dest="descriptions", action="store_true", help="show descriptions instead of values")
    add("-t", dest="types", action="store_true", help="show each variable's type instead of its value")
    add("-W", dest="writable_only", action="store_true", help="only writable variables")
    add("-T", dest="tunable_only", action="store_true", help="only tunable variables (settable at boot)")
    add("-q", dest="quiet", action="store_true", help="do not print error messages (the exit status still tells)")
    add("-x", dest="hex_dump", action="store_true", help="show opaque data in full, in hex")
    add("--json", dest="as_json", action="store_true", help="print a JSON array, one object per variable")
    add("--version", action="version", version=f"{PROG} {kelvo.__version__}")
    add("names", nargs="*", metavar="name[=value]", help="a variable or subtree to show, or a variable to set")
    return parser


def _options(args: argparse.Namespace) -> Options:
    return Options(
        names_only=args.names_only,
        values_only=args.values_only,
        equals=args.equals,
        descriptions=args.descriptions,
        types=args.types,
        writable_only=args.writable_only,
        tunable_only=args.tunable_only,
        quiet=args.quiet,
        hex_dump=args.hex_dump,
        as_json=args.as_json,
        include_skipped=args.include_skipped,
    )


def run(argv: Sequence[str], out: IO[str], err: IO[str]) -> int:
    """Runs the command with these arguments, writing to ``out`` and ``err``; returns
    the exit status."""
    try:
        args = build_parser().parse_intermixed_args(argv)
    except SystemExit as exc:  # usage error or --help, already printed
        return exc.code if isinstance(exc.code, int) else 2
    command = Command(_options(args), out, err)
    if not args.names:
        command.list_all()
    for argument in args.names:
        name, is_write, text = argument.partition("=")
        if is_write:
            command.set_value(name, text)
        else:
            command.list_name(name)
    command.flush_json()
    return 1 if command.failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if sys.stdout is None:  # started with standard output closed
        if sys.stderr is not None:
            print(f"{PROG}: standard output is closed", file=sys.stderr)
        return 1
    try:
        status = run(arguments, sys.stdout, sys.stderr)
        sys.stdout.flush()  # report a failed write here, not at interpreter exit
        return status
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (kelvo -a | head): stop quietly, and keep the
        # interpreter from complaining again when it flushes stdout at exit.
        _silence_stdout()
        return 1
    except OSError as exc:
        # Output that cannot be written (a full disk, a closed descriptor).
        print(f"{PROG}: write error: {exc.strerror or exc}", file=sys.stderr)
        _silence_stdout()
        return 1


def _silence_stdout() -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
