"""The fleet modes of the command: --tree, --save-tree, --diff and --prometheus.

Each takes the parsed options and the output, does its work through kelvo.fleet and
returns the exit status.
"""

from __future__ import annotations

from kelvo import fleet
from kelvo.cli.failures import (
    EXIT_DATA_ERROR,
    EXIT_DIFF_TROUBLE,
    EXIT_MOST_FAILURES,
    EXIT_NO_INPUT,
    EXIT_USAGE,
)
from kelvo.cli.failures import reason as _reason
from kelvo.cli.options import Options
from kelvo.cli.output import Output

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


def save_tree(options: Options, output: Output) -> int:
    """--save-tree FILE [name ...]: the exit status is the number of names not found
    and entries left out (at most 255), 1 when nothing could be saved."""
    assert options.save_tree is not None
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
    return min(len(captured.problems), EXIT_MOST_FAILURES)


def _tree(source: str, names: list[str] | None, output: Output) -> fleet.SavedTree:
    if source != RUNNING_KERNEL:
        return fleet.read_tree(source)
    tree, problems = fleet.running_tree(names)
    for problem in problems:
        if problem.reason != "unknown oid":  # a name the kernel lacks: nothing to compare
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
            output.line(str(difference))
    return 1 if differences else 0


def prometheus(options: Options, output: Output) -> int:
    """--prometheus [name ...]: the metrics on standard output, or in the --output
    file, replaced whole; 1 when the kernel or the file fails."""
    try:
        text = fleet.prometheus(
            options.operands or None, include=options.include, exclude=options.exclude
        )
    except OSError as exc:
        output.warn(f"cannot read the kernel: {_reason(exc)}")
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
    if options.prometheus:
        return prometheus(options, output)
    return None
