"""The ``kelvo`` command: show and set kernel state variables as sysctl(8) does.

``kelvo [options] name[=value] ...`` shows each variable or subtree named and
sets those given a value; ``kelvo -a`` lists them all.  The exit status is the
number of arguments that failed (at most 255), or 1 for a usage error.

The command takes its name from how it was called: a link named ``sysctl``
says ``sysctl:`` in its messages and usage.
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import IO

__all__ = ["main", "run"]

# The command's name, and how it reports failure: its exit statuses and the words for
# an error. Every part of the command reads them from here.
PROG = "kelvo"

EXIT_USAGE = 1  # a command line the command refuses, and no name given
EXIT_DIFF_TROUBLE = 2  # diff(1)'s status for trouble: --diff's 1 says "the trees differ"
EXIT_DATA_ERROR = 65  # sysexits(3) EX_DATAERR: a tree file that is not a saved tree
EXIT_NO_INPUT = 66  # sysexits(3) EX_NOINPUT: a -f or tree file that cannot be read
EXIT_INTERRUPTED = 130  # the shell's status for a command stopped by SIGINT
# An exit status is taken modulo 256: 256 failures must not read as success.
EXIT_MOST_FAILURES = 255


def reason(exc: BaseException) -> str:
    """The system's message for a kernel or file error, the text of any other."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


def program_name(path: str) -> str:
    """The name the command was called by: the last part of argv[0], except for
    ``python -m kelvo``, which is kelvo too."""
    name = os.path.basename(path)
    return PROG if name in ("", "-c", "__main__.py") else name


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status.

    Without argv, the process's own arguments, and the name it was called by.
    """
    # Everything else is loaded inside the try, so that Ctrl-C while the command
    # starts is the quiet exit it is afterwards.
    try:
        from kelvo.cli import app

        if argv is None:
            return app.main(sys.argv[1:], program_name(sys.argv[0]))
        return app.main(list(argv), PROG)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def run(argv: Sequence[str], out: IO[str], err: IO[str], *, prog: str = PROG) -> int:
    """Runs the command with these arguments and streams; returns the exit status.

    Raises OSError when `out` cannot be written whole.
    """
    from kelvo.cli import app

    return app.run(argv, out, err, prog=prog)
