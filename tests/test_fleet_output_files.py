"""What --save-tree and --output do to the path they are given, and how much -f,
--tree and --diff read: never replace what is not a regular file, write any name the
directory allows, never read without bound.

Each case runs the command in a bounded child process (tests/bounded.py), so that a
regression fails the test instead of eating the machine's memory or hanging it.
The device nodes are made in the test's own directory, with the numbers of the
system's /dev/null and /dev/full: they behave as those do, and a regression that
replaces a node replaces this copy, never the system's.
"""

from __future__ import annotations

import os
import socket
import stat

import pytest

from bounded import run_kelvo
from kelvo import fleet

NULL_DEVICE = os.makedev(1, 3)  # Linux's numbers for /dev/null and /dev/full
FULL_DEVICE = os.makedev(1, 7)

# The two ways of writing a file, each with the text it writes.
WRITERS = {
    "--save-tree": (
        ["--save-tree", "{path}", "kern.ostype"],
        lambda: fleet.capture(["kern.ostype"]).text,
    ),
    "--output": (
        ["--prometheus", "--output", "{path}", "kern.maxfiles"],
        lambda: fleet.prometheus(["kern.maxfiles"]),
    ),
}


def write_to(path: str, writer: str, cwd) -> tuple[int, str, str]:
    arguments, _ = WRITERS[writer]
    result = run_kelvo([word.format(path=path) for word in arguments], cwd=cwd)
    return result.returncode, result.stdout, result.stderr


def expected_text(writer: str) -> str:
    return WRITERS[writer][1]()


def device_node(path, number: int):
    """A character device at path, or a skip where one cannot be made or opened."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, number)
    except PermissionError:
        pytest.skip("making a device node needs root (CAP_MKNOD)")
    try:
        os.close(os.open(path, os.O_WRONLY))
    except PermissionError:
        pytest.skip("the test directory's file system does not allow devices (nodev)")
    return path


@pytest.mark.parametrize("writer", WRITERS)
class TestWhatThePathNames:
    def test_a_character_device_is_written_in_place(self, fresh_kernel, tmp_path, writer):
        null = device_node(tmp_path / "null", NULL_DEVICE)
        assert write_to("null", writer, tmp_path) == (0, "", "")
        assert stat.S_ISCHR(os.lstat(null).st_mode)
        assert os.lstat(null).st_rdev == NULL_DEVICE
        assert sorted(os.listdir(tmp_path)) == ["null"]

    def test_a_full_device_is_reported(self, fresh_kernel, tmp_path, writer):
        full = device_node(tmp_path / "full", FULL_DEVICE)
        assert write_to("full", writer, tmp_path) == (
            1,
            "",
            "kelvo: full: No space left on device\n",
        )
        assert stat.S_ISCHR(os.lstat(full).st_mode)
        assert sorted(os.listdir(tmp_path)) == ["full"]

    def test_a_fifo_is_written_in_place(self, fresh_kernel, tmp_path, writer):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        # Open for reading first (without waiting for a writer), so that the
        # command's open for writing finds a reader; the text fits the pipe.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            assert write_to("fifo", writer, tmp_path) == (0, "", "")
            received = os.read(reader, 1 << 16).decode()
        finally:
            os.close(reader)
        assert received == expected_text(writer)
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)

    @pytest.mark.parametrize("points_to", ["target", "/dev/stdout"])
    def test_a_symbolic_link_is_neither_replaced_nor_followed(
        self, fresh_kernel, tmp_path, writer, points_to
    ):
        (tmp_path / "target").write_text("old\n")
        os.symlink(points_to, tmp_path / "link")
        assert write_to("link", writer, tmp_path) == (
            1,
            "",
            "kelvo: link: is a symbolic link, which is neither replaced nor followed\n",
        )
        assert os.readlink(tmp_path / "link") == points_to
        assert (tmp_path / "target").read_text() == "old\n"
        assert sorted(os.listdir(tmp_path)) == ["link", "target"]

    def test_a_directory_or_a_socket_is_refused(self, fresh_kernel, tmp_path, writer):
        (tmp_path / "directory").mkdir()
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(str(tmp_path / "socket"))
            assert write_to("directory", writer, tmp_path) == (
                1,
                "",
                "kelvo: directory: Is a directory\n",
            )
            assert write_to("socket", writer, tmp_path) == (
                1,
                "",
                "kelvo: socket: is not a regular file, a character device or a FIFO\n",
            )
            assert stat.S_ISSOCK(os.lstat(tmp_path / "socket").st_mode)
        assert sorted(os.listdir(tmp_path)) == ["directory", "socket"]

    def test_the_longest_name_the_directory_allows(self, fresh_kernel, tmp_path, writer):
        longest = "k" * os.pathconf(tmp_path, "PC_NAME_MAX")
        assert write_to(longest, writer, tmp_path) == (0, "", "")
        assert (tmp_path / longest).read_text() == expected_text(writer)
        assert os.listdir(tmp_path) == [longest]


@pytest.mark.parametrize(
    ("arguments", "status", "message"),
    [
        (
            ["-f", "/dev/zero", "kern.ostype"],
            66,
            "/dev/zero: more than 16 MiB, the most kelvo reads as a sysctl.conf file",
        ),
        pytest.param(
            ["--tree", "/dev/zero", "kern.ostype"],
            66,
            "/dev/zero: more than 64 MiB, the most kelvo reads as a tree file",
            marks=pytest.mark.simulator,
        ),
        (
            ["--diff", "/dev/urandom", "-"],
            2,
            "/dev/urandom: more than 64 MiB, the most kelvo reads as a tree file",
        ),
        (
            ["--diff", "-", "/dev/zero"],
            2,
            "/dev/zero: more than 64 MiB, the most kelvo reads as a tree file",
        ),
    ],
)
def test_an_endless_input_is_read_with_a_bound(tmp_path, arguments, status, message):
    result = run_kelvo(arguments, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (status, "", f"kelvo: {message}\n")
