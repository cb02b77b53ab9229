"""How the command reports failure: its exit statuses, and the words for an error."""

from __future__ import annotations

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
