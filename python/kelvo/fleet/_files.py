"""Files written whole or not at all, without replacing what is not a file."""

from __future__ import annotations

import errno
import os
import stat

__all__ = ["write_atomically"]

_ATTEMPTS = 100


def _temporary_beside(path: str) -> tuple[int, str]:
    """A new, empty file in the directory of ``path``, open for writing.

    Its name starts with a dot and ends with ``.tmp``, so that collectors that read
    ``*.prom`` files never pick it up half-written, and its length does not depend on
    ``path``'s, so that any name the directory allows can be written. It is created
    with mode 0666 less the umask, as the shell creates a file.
    """
    directory = os.path.dirname(path)
    for _ in range(_ATTEMPTS):
        candidate = os.path.join(directory, f".kelvo.{os.urandom(6).hex()}.tmp")
        try:
            return os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), candidate
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {path}")


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(descriptor, view)
        if written <= 0:  # no progress: give up rather than loop
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        view = view[written:]


def _replace(target: str, data: bytes, durable: bool) -> None:
    """A temporary file beside ``target``, renamed over it."""
    descriptor, temporary = _temporary_beside(target)
    try:
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except FileNotFoundError:
            pass
        else:
            os.fchmod(descriptor, mode)
        _write_all(descriptor, data)
        if durable:
            os.fsync(descriptor)
        os.close(descriptor)
        descriptor = -1
        os.replace(temporary, target)
    except BaseException:
        if descriptor >= 0:
            os.close(descriptor)
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _write_in_place(target: str) -> int:
    """A character device or FIFO opened for writing, as the shell's ``>`` opens it,
    without following a link that took its place meanwhile."""
    descriptor = os.open(target, os.O_WRONLY | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC)
    mode = os.fstat(descriptor).st_mode
    if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        os.close(descriptor)
        raise OSError(errno.EAGAIN, "was replaced while it was opened", target)
    return descriptor


def _refusal(target: str, mode: int) -> OSError:
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    if stat.S_ISLNK(mode):
        return OSError(
            errno.ELOOP, "is a symbolic link, which is neither replaced nor followed", target
        )
    return OSError(errno.EINVAL, "is not a regular file, a character device or a FIFO", target)


def write_atomically(path: str | os.PathLike[str], text: str, *, durable: bool = True) -> None:
    """Write ``text`` (UTF-8) to ``path`` so that a reader sees the old file or the
    whole new one, never a part.

    What ``path`` names decides how:

    - nothing, or a regular file: the text goes to a temporary file in the same
      directory, which is then renamed over ``path``. With ``durable`` (the default)
      the file is flushed to the disk before the rename, so that it also survives a
      power failure whole; a file that is written again every few seconds anyway
      (metrics) can skip that. An existing file's permission bits are kept.
    - a character device (``/dev/null``, a terminal) or a FIFO: the text is written
      into it, as the shell's ``>`` writes it; the device or FIFO stays what it is.
    - a symbolic link (``/dev/stdout``), a directory, a block device or a socket:
      refused with ``OSError``. A link is neither replaced (that would change it for
      every other program) nor followed (in a directory others may write to, a link
      could point a root cron job at any file of the system).

    On any failure a temporary file is removed, a regular file at ``path`` is left as
    it was, and the error (``OSError``) is raised.
    """
    target = os.fspath(path)
    data = text.encode("utf-8")
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        mode = 0
    if mode == 0 or stat.S_ISREG(mode):
        _replace(target, data, durable)
        return
    if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        raise _refusal(target, mode)
    descriptor = _write_in_place(target)
    try:
        _write_all(descriptor, data)
    finally:
        os.close(descriptor)
