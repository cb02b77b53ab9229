"""The metrics over HTTP: --http (one request on standard input, as inetd runs it) and
--listen (a server of its own)."""

from __future__ import annotations

import errno
import gzip
import http.client
import io
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from kelvo import fleet
from kelvo.cli.exporter import Metrics, answer_one, gzip_quality, parse_address
from kelvo.cli.options import FLEET_USAGE, parse_options

CONTENT_TYPE = "text/plain; version=0.0.4"
NAMES = ("kern.maxfiles", "dev.cpu.0.temperature")


class _Canned:
    """What http.client reads an answer from."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def makefile(self, mode: str) -> io.BytesIO:
        return io.BytesIO(self.data)


def parse_answer(raw: bytes, method: str = "GET") -> tuple[int, dict[str, str], bytes]:
    response = http.client.HTTPResponse(_Canned(raw), method=method)  # type: ignore[arg-type]
    response.begin()
    body = response.read()
    return response.status, dict(response.getheaders()), body


def exchange(
    request: str, *arguments: str, names: tuple[str, ...] = NAMES
) -> tuple[int, int, dict[str, str], bytes]:
    """(exit status, HTTP status, headers, body) of --http for one request."""
    options = parse_options(["--http", *arguments, *names])
    answer = io.BytesIO()
    status = answer_one(io.BytesIO(request.encode()), answer, Metrics(options))
    method = request.split(" ", 1)[0]
    return (status, *parse_answer(answer.getvalue(), method))


def get(path: str = "/metrics", *headers: str, method: str = "GET") -> str:
    return "".join(f"{line}\r\n" for line in (f"{method} {path} HTTP/1.1", *headers, ""))


class TestAnswers:
    def test_the_metrics(self, kelvo_sim):
        status, code, headers, body = exchange(get("/metrics", "Host: h"))
        assert (status, code) == (0, 200)
        assert body.decode() == fleet.prometheus(NAMES)
        assert headers["Content-Type"] == CONTENT_TYPE
        assert headers["Content-Length"] == str(len(body))
        assert headers["Connection"] == "close"
        assert "Content-Encoding" not in headers

    def test_head_gives_the_headers_alone(self, kelvo_sim):
        raw = io.BytesIO()
        options = parse_options(["--http", *NAMES])
        assert answer_one(io.BytesIO(get(method="HEAD").encode()), raw, Metrics(options)) == 0
        head, _, rest = raw.getvalue().partition(b"\r\n\r\n")
        assert rest == b""
        assert b"Content-Length: %d\r\n" % len(fleet.prometheus(NAMES).encode()) in head

    @pytest.mark.parametrize(
        ("request_text", "code", "allow"),
        [
            (get("/"), 404, None),
            (get("/metrics/x"), 404, None),
            (get("/metrics?x=1"), 200, None),
            (get("/metrics", method="POST"), 405, "GET, HEAD"),
            (get("/metrics", method="DELETE"), 405, "GET, HEAD"),
            ("GARBAGE\r\n\r\n", 400, None),
            ("GET /metrics HTTP/1.1\r\nX: " + "y" * 70000 + "\r\n\r\n", 431, None),
        ],
    )
    def test_other_requests(self, kelvo_sim, request_text, code, allow):
        status, answered, headers, _ = exchange(request_text)
        assert (status, answered) == (0 if code == 200 else 1, code)
        assert headers.get("Allow") == allow
        assert headers["Connection"] == "close"

    def test_no_request_no_answer(self, kelvo_sim):
        answer = io.BytesIO()
        options = parse_options(["--http"])
        assert answer_one(io.BytesIO(b""), answer, Metrics(options)) == 1
        assert answer.getvalue() == b""

    def test_a_failing_kernel_is_a_server_error(self, kelvo_sim):
        kelvo_sim.fail("next", errno.EIO)
        status, code, _, body = exchange(get())
        assert (status, code, body) == (1, 500, b"cannot read the kernel: Input/output error\n")

    def test_names_none_known_are_a_server_error(self, kelvo_sim):
        status, code, _, body = exchange(get(), names=("no.such", "kern.maxfile"))
        assert (status, code, body) == (
            1,
            500,
            b"none of the names is known: no.such kern.maxfile\n",
        )

    def test_unknown_names_among_known_ones_are_ignored(self, kelvo_sim):
        _, code, _, body = exchange(get(), names=("no.such", "kern.maxfiles"))
        assert (code, body.decode()) == (200, fleet.prometheus(["kern.maxfiles"]))


class TestCompression:
    @pytest.mark.parametrize(
        ("accept", "always", "compressed"),
        [
            (None, False, False),
            (None, True, True),  # the exporter's -g
            ("gzip", False, True),
            ("deflate, gzip;q=0.5", False, True),
            ("*", False, True),
            ("x-gzip", False, True),
            ("gzip;q=0", True, False),  # refused, even with --gzip
            ("identity", True, False),  # not listed: not acceptable
            ("br, *;q=0", True, False),
            ("gzip;q=2", False, False),  # a malformed quality counts as not given
        ],
    )
    def test_gzip_when_asked_for_or_accepted(self, kelvo_sim, accept, always, compressed):
        headers = [] if accept is None else [f"Accept-Encoding: {accept}"]
        arguments = ["--gzip"] if always else []
        _, code, answer_headers, body = exchange(get("/metrics", *headers), *arguments)
        assert code == 200
        assert answer_headers["Content-Length"] == str(len(body))
        assert answer_headers["Vary"] == "Accept-Encoding"
        if compressed:
            assert answer_headers["Content-Encoding"] == "gzip"
            body = gzip.decompress(body)
        else:
            assert "Content-Encoding" not in answer_headers
        assert body.decode() == fleet.prometheus(NAMES)

    def test_errors_are_not_compressed(self, kelvo_sim):
        _, code, headers, body = exchange(get("/x", "Accept-Encoding: gzip"), "--gzip")
        assert (code, body) == (404, b"The metrics are at /metrics\n")
        assert "Content-Encoding" not in headers

    @pytest.mark.parametrize(
        ("values", "quality"),
        [([], None), (["gzip"], 1.0), (["br", "gzip;q=0.25"], 0.25), (["GZIP ; Q=0.5"], 0.5)],
    )
    def test_quality(self, values, quality):
        assert gzip_quality(values) == quality


def kelvo_command(*arguments: str) -> list[str]:
    return [sys.executable, "-m", "kelvo", *arguments]


def child_env() -> dict[str, str]:
    return {key: value for key, value in os.environ.items() if key != "KELVO_SIM_TREE"}


class TestHttpUnderInetd:
    def test_through_pipes(self, kelvo_sim):
        result = subprocess.run(
            kelvo_command("--http", *NAMES),
            input=get("/metrics", "Accept-Encoding: gzip").encode(),
            capture_output=True,
            env=child_env(),
            timeout=60,
        )
        assert (result.returncode, result.stderr) == (0, b"")
        code, headers, body = parse_answer(result.stdout)
        assert (code, headers["Content-Encoding"]) == (200, "gzip")
        assert gzip.decompress(body).decode() == fleet.prometheus(NAMES)

    def test_through_a_connection_as_inetd_passes_it(self, kelvo_sim):
        # Standard input, output and error are all the connection: nothing but the
        # answer may come back, and the client's extra bytes must not reset it.
        client, served = socket.socketpair()
        with client, served:
            child = subprocess.Popen(
                kelvo_command("--http", *NAMES),
                stdin=served,
                stdout=served,
                stderr=served,
                env=child_env(),
            )
            served.close()
            client.sendall(get("/metrics").encode() + b"some bytes the server never reads")
            client.settimeout(60)
            received = b""
            while chunk := client.recv(65536):
                received += chunk
            assert child.wait(timeout=60) == 0
        code, _, body = parse_answer(received)
        assert (code, body.decode()) == (200, fleet.prometheus(NAMES))
        assert received.endswith(body)


@pytest.mark.parametrize(
    ("text", "address"),
    [
        ("9124", ("", 9124)),
        (":9124", ("", 9124)),
        ("127.0.0.1:0", ("127.0.0.1", 0)),
        ("localhost:80", ("localhost", 80)),
        ("[::1]:9124", ("::1", 9124)),
    ],
)
def test_listen_addresses(text, address):
    assert parse_address(text) == address


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("99999", "invalid port '99999'"),
        ("", "invalid port ''"),
        ("host:", "invalid port ''"),
        ("host:http", "invalid port 'http'"),
        ("::1:80", "an IPv6 address goes in brackets: '[::1]:80'"),
    ],
)
def test_a_bad_listen_address_is_a_usage_error(kelvo_sim, text, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        parse_address(text)
    result = subprocess.run(
        kelvo_command("--listen", text), capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"kelvo: --listen: {message}\n{FLEET_USAGE.format(prog='kelvo')}"


class Listener:
    """`kelvo --listen 127.0.0.1:0 ...` in a child process, and its URL."""

    def __init__(self, *arguments: str) -> None:
        self.process = subprocess.Popen(
            kelvo_command("--listen", "127.0.0.1:0", *arguments),
            stderr=subprocess.PIPE,
            text=True,
            env=child_env(),
        )
        assert self.process.stderr is not None
        announced = self.process.stderr.readline()
        prefix = "kelvo: serving the metrics at "
        if not announced.startswith(prefix):
            self.kill()
            pytest.fail(f"kelvo --listen did not start: {announced}")
        self.url = announced[len(prefix) :].strip()
        self.port = int(self.url.rsplit(":", 1)[1].split("/")[0])

    def scrape(self, path: str = "/metrics") -> str:
        base = self.url.removesuffix("/metrics")
        with urllib.request.urlopen(base + path, timeout=30) as answer:
            return answer.read().decode()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self) -> tuple[int, str]:
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        assert self.process.stderr is not None
        return status, self.process.stderr.read()


@pytest.fixture
def listener(kelvo_sim):
    started = Listener("kern.maxfiles", "vm.stats.sys.v_swtch")
    yield started
    started.kill()


def switches(text: str) -> int:
    (line,) = [
        line for line in text.splitlines() if line.startswith("sysctl_vm_stats_sys_v_swtch ")
    ]
    return int(line.split()[1])


class TestListen:
    def test_every_scrape_reads_afresh(self, listener):
        first, second = listener.scrape(), listener.scrape()
        assert "sysctl_kern_maxfiles 1032124\n" in first
        assert switches(second) > switches(first)  # a counter that counts its reads

    def test_several_scrapes_at_once(self, listener):
        # A client that connects and says nothing holds one connection open; the
        # others are answered meanwhile.
        with socket.create_connection(("127.0.0.1", listener.port), timeout=30):
            answers: list[str] = []

            def scrape() -> None:
                answers.append(listener.scrape())

            scrapers = [threading.Thread(target=scrape) for _ in range(8)]
            for scraper in scrapers:
                scraper.start()
            for scraper in scrapers:
                scraper.join(timeout=60)
            assert len(answers) == 8
            assert all("sysctl_kern_maxfiles 1032124\n" in answer for answer in answers)

    def test_another_path(self, listener):
        with pytest.raises(urllib.error.HTTPError) as raised:
            listener.scrape("/")
        assert raised.value.code == 404

    def test_sigterm_stops_it_cleanly(self, listener):
        listener.scrape()
        # A connection that never sends its request does not hold the stop up.
        with socket.create_connection(("127.0.0.1", listener.port), timeout=30) as idle:
            time.sleep(0.2)  # let the server take it
            started = time.monotonic()
            assert listener.stop() == (0, "")
            assert time.monotonic() - started < 10
            assert idle.recv(1) == b""  # hung up
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", listener.port), timeout=30).close()

    def test_a_port_in_use(self, kelvo_sim):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = subprocess.run(
                kelvo_command("--listen", f"127.0.0.1:{port}"),
                capture_output=True,
                text=True,
                env=child_env(),
                timeout=60,
            )
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == (
            f"kelvo: cannot listen on 127.0.0.1:{port}: {os.strerror(errno.EADDRINUSE)}\n"
        )
