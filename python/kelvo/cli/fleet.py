"""The fleet modes of the command: --tree, --save-tree, --diff, --prometheus, and
the HTTP modes of the metrics, --http and --listen.

Each takes the parsed options and the output, does its work through kelvo.fleet and
returns the exit status.
"""

from __future__ import annotations

import errno

import kelvo
from kelvo import fleet
from kelvo._numberstyle import NumberStyle
from kelvo.cli import (
    EXIT_DATA_ERROR,
    EXIT_DIFF_TROUBLE,
    EXIT_MOST_FAILURES,
    EXIT_NO_INPUT,
    EXIT_USAGE,
)
from kelvo.cli import reason as _reason
from kelvo.cli.arguments import Argument
from kelvo.cli.command import Command
from kelvo.cli.conffile import read_conf
from kelvo.cli.options import Options
from kelvo.cli.output import Output, shown

STANDARD_OUTPUT = "-"  # --save-tree -: the tree on standard output
RUNNING_KERNEL = "-"  # --diff A -: compare with the running kernel


def load_tree(options: Options, output: Output) -> int:
    """--tree FILE: the simulated kernel runs with this saved tree from now on.
    0, or the exit status after reporting why it could not."""
    assert options.tree is not None
    trouble = EXIT_DIFF_TROUBLE if options.diff else None
    try:
        fleet.replay(options.tree)
    except RuntimeError:
        output.warn("--tree needs the simulated kernel; this kelvo talks to the real kernel")
        return trouble or EXIT_USAGE
    except OSError as exc:
        output.warn(f"{options.tree}: {_reason(exc)}")
        return trouble or EXIT_NO_INPUT
    except ValueError as exc:
        output.warn(str(exc))
        return trouble or EXIT_DATA_ERROR
    return 0


class _Progress:
    """A count of the entries read, on a terminal's last line, rewritten in place."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.width = 0

    def __call__(self, entries: int) -> None:
        text = f"{self.output.prog}: saving the tree: {entries} entries read"
        self.width = max(self.width, len(text))
        self.output.message(f"\r{text}")

    def clear(self) -> None:
        if self.width:
            self.output.message("\r" + " " * self.width + "\r")


def _apply_conf(options: Options, output: Output) -> int:
    """-f FILE before --save-tree: sets its variables as -f does, reporting on standard
    output, or on standard error when the tree goes to standard output. The number of
    lines that failed, or EXIT_NO_INPUT when the file cannot be read."""
    assert options.conf_file is not None
    try:
        arguments: list[Argument] = read_conf(options.conf_file)
    except OSError as exc:
        output.warn(f"{options.conf_file}: {_reason(exc)}")
        return EXIT_NO_INPUT
    report = output
    if options.save_tree == STANDARD_OUTPUT:
        report = Output(
            output.err, output.err, prog=output.prog, out_is_terminal=output.err_is_terminal
        )
        report.replayed = output.replayed
    command = Command(options, report, NumberStyle.from_environment(False))
    for argument in arguments:
        command.run_argument(argument)
    return min(command.failures, EXIT_MOST_FAILURES)


def _not_written(options: Options, output: Output, status: int) -> int:
    where = "standard output" if options.save_tree == STANDARD_OUTPUT else options.save_tree
    output.warn(f"{where}: nothing written")
    return status


def save_tree(options: Options, output: Output) -> int:
    """[-f FILE] --save-tree FILE [name ...]: nothing is written when a line of the
    -f file fails (the exit status is their number), when a name is not found (the
    number of names not found and entries left out) or when the kernel fails (1);
    otherwise the exit status is the number of entries left out. At most 255."""
    assert options.save_tree is not None
    if options.conf_file is not None:
        failures = _apply_conf(options, output)
        if failures:
            return _not_written(options, output, failures)
    names = options.operands or None
    progress = _Progress(output) if output.err_is_terminal else None
    try:
        captured = fleet.capture(names, progress=progress)
    except OSError as exc:
        if progress is not None:
            progress.clear()
        output.warn(f"cannot read the tree: {_reason(exc)}")
        return 1
    if progress is not None:
        progress.clear()
    problems = min(len(captured.problems), EXIT_MOST_FAILURES)
    if any(problem.unknown_name for problem in captured.problems):
        # A mistyped name must not turn a good capture into a partial one.
        for problem in captured.problems:
            output.warn(str(problem))
        return _not_written(options, output, problems)
    try:
        if options.save_tree == STANDARD_OUTPUT:
            output.write(captured.text)
        else:
            fleet.write_atomically(options.save_tree, captured.text)
    except OSError as exc:
        if options.save_tree == STANDARD_OUTPUT:
            raise  # a write error of standard output, which main() reports
        output.warn(f"{options.save_tree}: {_reason(exc)}")
        return 1
    for problem in captured.problems:
        output.warn(str(problem))
    return problems


def _tree(source: str, names: list[str] | None, output: Output) -> fleet.SavedTree:
    if source != RUNNING_KERNEL:
        return fleet.read_tree(source)
    tree, problems = fleet.running_tree(names)
    for problem in problems:
        if not problem.unknown_name:  # a name the kernel lacks: nothing to compare
            output.warn(str(problem))
    return tree


def diff(options: Options, output: Output) -> int:
    """--diff A B [name ...]: 0 when nothing differs, 1 when something does, 2 on
    trouble (a file that cannot be read or is not a saved tree, a failing kernel)."""
    first, second, *names = options.operands
    roots = names or None
    try:
        a = _tree(first, roots, output)
        b = _tree(second, roots, output)
    except OSError as exc:
        where = getattr(exc, "filename", None)
        output.warn(
            f"{where}: {_reason(exc)}" if where else f"cannot read the tree: {_reason(exc)}"
        )
        return EXIT_DIFF_TROUBLE
    except ValueError as exc:
        output.warn(str(exc))
        return EXIT_DIFF_TROUBLE
    differences = fleet.diff(a, b, roots, ignore_volatile=options.ignore_volatile)
    if options.json:
        for difference in differences:
            output.record(difference.as_json())
        output.flush_json()
    else:
        for difference in differences:
            # A report for people: bytes that are not UTF-8 as \xNN, as in messages.
            output.line(shown(str(difference)))
    return 1 if differences else 0


def _is_known(name: str) -> bool:
    try:
        return kelvo.lookup(name) is not None
    except ValueError:
        return False  # not a name the kernel could have (a NUL, not UTF-8)
    except OSError as exc:
        if exc.errno == errno.ENAMETOOLONG:
            return False
        raise


def metrics_text(options: Options) -> str:
    """The metrics that --prometheus, --http and --listen give, read afresh.

    Names the kernel does not have are ignored, as the exporter ignores them, but
    when names are given and the kernel has none of them there is nothing to export:
    LookupError says so. Raises OSError when the kernel fails.
    """
    names = options.operands or None
    text = fleet.prometheus(names, include=options.include, exclude=options.exclude)
    if names and not text and not any(_is_known(name) for name in names):
        raise LookupError(f"none of the names is known: {' '.join(names)}")
    return text


def metrics_failure(exc: OSError | LookupError) -> str:
    """What to say when metrics_text() failed."""
    if isinstance(exc, LookupError):
        return str(exc.args[0])
    return f"cannot read the kernel: {_reason(exc)}"


def prometheus(options: Options, output: Output) -> int:
    """--prometheus [name ...]: the metrics on standard output, or in the --output
    file, replaced whole; 1 when the kernel or the file fails, or when names are
    given and none is known (the --output file then keeps what it held)."""
    try:
        text = metrics_text(options)
    except (OSError, LookupError) as exc:
        output.warn(metrics_failure(exc))
        return 1
    if options.output is None:
        output.write(text)
        return 0
    try:
        # Rewritten on every scrape interval: a rename is all a collector needs.
        fleet.write_atomically(options.output, text, durable=False)
    except OSError as exc:
        output.warn(f"{options.output}: {_reason(exc)}")
        return 1
    return 0


def run(options: Options, output: Output) -> int | None:
    """Runs --tree, then the fleet mode asked for; None when no mode was asked for
    and the listing should go on (with the loaded tree)."""
    if options.tree is not None:
        status = load_tree(options, output)
        if status:
            return status
    if options.save_tree is not None:
        return save_tree(options, output)
    if options.diff:
        return diff(options, output)
    if options.http or options.listen is not None:
        from kelvo.cli import exporter  # the HTTP machinery, only when asked for

        return exporter.run(options, output)
    if options.prometheus:
        return prometheus(options, output)
    return None
