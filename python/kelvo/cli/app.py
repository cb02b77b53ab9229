"""From the command line to an exit status."""

from __future__ import annotations

import os
import sys

from kelvo.cli import (
    EXIT_DATA_ERROR,
    EXIT_DIFF_TROUBLE,
    EXIT_MOST_FAILURES,
    EXIT_NO_INPUT,
    EXIT_USAGE,
    PROG,
    reason,
)
from kelvo.cli.arguments import from_command_line, split_argument
from kelvo.cli.options import USAGE, UsageError, help_text, parse_options
from kelvo.cli.output import Output

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import IO

    from kelvo.cli.arguments import Argument


def _usage(
    output: Output, message: str, *, status: int = EXIT_USAGE, usage: str | None = None
) -> int:
    if message:
        output.warn(message)
    output.message((usage or USAGE).format(prog=output.prog))
    return status


def _jail_refusal(prog: str) -> str:
    from kelvo._native import SIMULATED  # the kernel this kelvo is built for, not the host's

    if not SIMULATED:
        return f"-j is not supported: run {prog} inside the jail instead (jexec JAIL {prog} ...)"
    return f"-j needs FreeBSD jails; this {prog} talks to a simulated kernel, which has none"


def run(argv: Sequence[str], out: IO[str], err: IO[str], *, prog: str = PROG) -> int:
    """Runs the command with these arguments and streams; returns the exit status.

    Raises OSError when standard output cannot be written whole.
    """
    output = Output.to_streams(out, err, prog=prog)
    status = execute(argv, output)
    output.flush()
    return status


def main(argv: Sequence[str], prog: str) -> int:
    """The command on the process's own standard output and error."""
    if sys.stdout is None:  # started with standard output closed
        if sys.stderr is not None:
            print(f"{prog}: standard output is closed", file=sys.stderr)
        return 1
    output = Output.to_streams(sys.stdout, sys.stderr, prog=prog)
    try:
        status = execute(argv, output)
        output.flush()
    except BrokenPipeError:
        # The reader went away (kelvo -a | head): the output is cut short, which the
        # status says; the reader, gone, needs no message.
        output.discard()
        return output.failure_status
    except OSError as exc:
        # Output that cannot be written whole (a full disk, a closed descriptor).
        output.discard()
        output.warn(f"write error: {reason(exc)}")
        return output.failure_status
    except ImportError as exc:
        start_status = _start_failure(exc)
        if start_status is None:
            raise
        output.discard()
        output.warn(str(exc))
        # --diff keeps to diff(1)'s statuses, where any trouble is 2.
        return EXIT_DIFF_TROUBLE if output.failure_status == EXIT_DIFF_TROUBLE else start_status
    if output.messages_lost:
        return max(status, output.failure_status)
    return status


def _start_failure(exc: ImportError) -> int | None:
    """The exit status for a simulated kernel whose KELVO_SIM_TREE or KELVO_SIM_STATE
    file did not load, as for a file given to --tree, and for either variable refused
    where there is no simulated kernel, as --tree is refused; None for any other
    ImportError."""
    if exc.name != "kelvo._native":
        return None
    path = exc.path
    if path is None:  # no file failed: the variable itself is refused
        variables = ("KELVO_SIM_TREE", "KELVO_SIM_STATE")
        return EXIT_USAGE if any(os.environ.get(name) for name in variables) else None
    if not path:
        return None
    # Asked without opening it: a FIFO would keep the command waiting.
    if path == os.environ.get("KELVO_SIM_TREE"):
        readable = os.path.isfile(path)
    elif path == os.environ.get("KELVO_SIM_STATE"):
        readable = os.path.isfile(path) and not os.path.islink(path)  # a link is refused
    else:
        return None
    return EXIT_DATA_ERROR if readable and os.access(path, os.R_OK) else EXIT_NO_INPUT


def execute(argv: Sequence[str], output: Output) -> int:
    """Runs the command with these arguments; returns the exit status."""
    try:
        options = parse_options(argv)
    except UsageError as exc:
        return _usage(output, str(exc), status=exc.status, usage=exc.usage)
    if options.help:
        output.write(help_text(output.prog))
        return 0
    if options.version:
        from kelvo import __version__

        output.write(f"kelvo {__version__}\n")
        return 0
    if options.jail is not None:
        output.warn(_jail_refusal(output.prog))
        return EXIT_USAGE
    output.newlines = not options.raw
    output.replayed = options.tree is not None or any(
        os.environ.get(variable) for variable in ("KELVO_SIM_TREE", "KELVO_SIM_STATE")
    )
    if options.diff:
        output.failure_status = EXIT_DIFF_TROUBLE  # 1 would say "the trees differ"
    if options.tree is not None or options.fleet_modes:
        from kelvo.cli import fleet  # imported only when asked for: a listing starts faster

        if options.fleet_modes:
            # The names, as typed (--diff's first two operands are files).
            first_name = 2 if options.diff else 0
            options.operands[first_name:] = map(from_command_line, options.operands[first_name:])
        status = fleet.run(options, output)
        if status is not None:
            return status

    arguments: list[Argument] = []
    if options.conf_file is not None and not (options.all and not options.operands):
        from kelvo.cli.conffile import read_conf

        try:
            arguments = read_conf(options.conf_file)
        except OSError as exc:
            output.warn(f"{options.conf_file}: {reason(exc)}")
            return EXIT_NO_INPUT
    arguments += [split_argument(from_command_line(operand)) for operand in options.operands]
    if options.filters_entries and any(argument.value is not None for argument in arguments):
        in_use = "-T or -W" if options.tunable_only or options.writable_only else "-J or -V"
        return _usage(output, f"Can't set variables when using {in_use}")

    from kelvo._numberstyle import NumberStyle
    from kelvo.cli.command import Command

    command = Command(options, output, NumberStyle.from_environment(options.human))
    if options.all and not options.operands:
        command.show_all()
    for argument in arguments:
        command.run_argument(argument)
    if options.json:
        output.flush_json()
    return min(command.failures, EXIT_MOST_FAILURES)
