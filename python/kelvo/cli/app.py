"""From the command line to an exit status."""

from __future__ import annotations

from collections.abc import Sequence
from typing import IO

import kelvo
from kelvo._numberstyle import NumberStyle
from kelvo.cli.arguments import Argument, split_argument
from kelvo.cli.command import Command
from kelvo.cli.conffile import read_conf
from kelvo.cli.options import USAGE, UsageError, help_text, parse_options
from kelvo.cli.output import Output

EXIT_USAGE = 1
EXIT_NO_INPUT = 66  # sysexits(3) EX_NOINPUT: the -f file cannot be read
EXIT_MOST_FAILURES = 255  # an exit status is taken modulo 256: 256 failures must not read as 0


def _usage(
    output: Output, message: str, *, status: int = EXIT_USAGE, usage: str | None = None
) -> int:
    if message:
        output.warn(message)
    output.err.write(usage or USAGE)
    return status


def _jail_refusal() -> str:
    from kelvo._native import SIMULATED  # the kernel this kelvo is built for, not the host's

    if not SIMULATED:
        return "-j is not supported: run kelvo inside the jail instead (jexec JAIL kelvo ...)"
    return "-j needs FreeBSD jails; this kelvo talks to a simulated kernel, which has none"


def run(argv: Sequence[str], out: IO[str], err: IO[str]) -> int:
    """Runs the command with these arguments and streams; returns the exit status."""
    output = Output(out, err)
    try:
        options = parse_options(argv)
    except UsageError as exc:
        return _usage(output, str(exc), status=exc.status, usage=exc.usage)
    if options.help:
        out.write(help_text())
        return 0
    if options.version:
        out.write(f"kelvo {kelvo.__version__}\n")
        return 0
    if options.jail is not None:
        output.warn(_jail_refusal())
        return EXIT_USAGE
    output.newlines = not options.raw
    if options.tree is not None or options.fleet_modes:
        from kelvo.cli import fleet  # imported only when asked for: a listing starts faster

        status = fleet.run(options, output)
        if status is not None:
            return status

    arguments: list[Argument] = []
    if options.conf_file is not None and not (options.all and not options.operands):
        try:
            arguments = read_conf(options.conf_file)
        except OSError as exc:
            output.warn(f"{options.conf_file}: {exc.strerror or exc}")
            return EXIT_NO_INPUT
    arguments += [split_argument(operand) for operand in options.operands]
    if options.filters_entries and any(argument.value is not None for argument in arguments):
        in_use = "-T or -W" if options.tunable_only or options.writable_only else "-J or -V"
        return _usage(output, f"Can't set variables when using {in_use}")

    command = Command(options, output, NumberStyle.from_environment(options.human))
    if options.all and not options.operands:
        command.show_all()
    for argument in arguments:
        command.run_argument(argument)
    if options.json:
        output.flush_json()
    return min(command.failures, EXIT_MOST_FAILURES)
