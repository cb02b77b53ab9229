"""The metrics over HTTP: ``--http`` answers one request read from standard input, as
inetd(8) runs a service, and ``--listen [ADDR:]PORT`` serves ``/metrics`` itself.

Both answer GET and HEAD of ``/metrics`` with the metrics read afresh (what
``--prometheus`` prints), compressed with gzip when the client accepts it (or always
with ``--gzip``, unless the client refuses it); any other path gets 404, any other
method 405, and a kernel that fails (or names of which the kernel knows none) 500.
Every answer closes the connection.
"""

from __future__ import annotations

import gzip
import io
import os
import re
import signal
import socket
import socketserver
import stat
import struct
import sys
import threading
from collections.abc import Callable
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import IO, Final, cast

import kelvo
from kelvo.cli import EXIT_USAGE
from kelvo.cli.fleet import metrics_failure, metrics_text
from kelvo.cli.options import FLEET_USAGE, Options
from kelvo.cli.output import Output

METRICS_PATH: Final = "/metrics"
CONTENT_TYPE: Final = "text/plain; version=0.0.4"  # Prometheus' text format
# How long a client may take to send its request, or to take a part of the answer.
REQUEST_TIMEOUT: Final = 30.0
# After the answer under inetd: how much of what the client still sends is read
# (and dropped), so that closing the connection does not reset it under the answer.
DRAIN_LIMIT: Final = 1 << 20
DRAIN_TIMEOUT: Final = 1.0
STOP_SIGNALS: Final = frozenset({signal.SIGTERM, signal.SIGINT})

_QUALITY = re.compile(r"(?:0(?:\.\d{0,3})?|1(?:\.0{0,3})?)")


class Metrics:
    """What every request needs: the metrics, read afresh, and how to answer."""

    def __init__(self, options: Options, log: Callable[[str], None] | None = None) -> None:
        self.options = options
        self.always_gzip = options.gzip
        self.log = log  # where failures are reported; None to say nothing

    def read(self) -> str:
        return metrics_text(self.options)


def gzip_quality(values: list[str]) -> float | None:
    """The quality Accept-Encoding headers give gzip (by name or through ``*``): 0
    when they do not list it, None when there is no such header (any coding goes).
    An item with a malformed quality counts as not given."""
    if not values:
        return None
    anything = 0.0
    for value in values:
        for item in value.split(","):
            coding, *parameters = (part.strip() for part in item.split(";"))
            quality = 1.0
            for parameter in parameters:
                key, _, number = parameter.partition("=")
                if key.strip().lower() == "q":
                    number = number.strip()
                    quality = float(number) if _QUALITY.fullmatch(number) else -1.0
            if quality < 0:
                continue
            coding = coding.lower()
            if coding in ("gzip", "x-gzip"):
                return quality
            if coding == "*":
                anything = quality
    return anything


class MetricsHandler(BaseHTTPRequestHandler):
    """Answers one request for the metrics; `metrics` is set before it handles one."""

    server_version = f"kelvo/{kelvo.__version__}"
    protocol_version = "HTTP/1.1"
    default_request_version = "HTTP/1.0"  # so that an answer to a malformed line has headers
    error_message_format = "%(code)d %(message)s\n"
    error_content_type = "text/plain; charset=utf-8"
    timeout = REQUEST_TIMEOUT
    metrics: Metrics
    status = 0  # of the answer given, 0 before

    def parse_request(self) -> bool:
        if not super().parse_request():
            return False
        if self.command in ("GET", "HEAD"):
            return True
        self.answer(
            HTTPStatus.METHOD_NOT_ALLOWED,
            b"Only GET and HEAD are answered\n",
            extra={"Allow": "GET, HEAD"},
        )
        return False

    def do_GET(self) -> None:
        self.serve()

    def do_HEAD(self) -> None:
        self.serve()

    def serve(self) -> None:
        if self.path.partition("?")[0] != METRICS_PATH:
            self.answer(HTTPStatus.NOT_FOUND, f"The metrics are at {METRICS_PATH}\n".encode())
            return
        try:
            text = self.metrics.read()
        except (OSError, LookupError) as exc:
            message = metrics_failure(exc)
            if self.metrics.log is not None:
                self.metrics.log(message)
            self.answer(HTTPStatus.INTERNAL_SERVER_ERROR, f"{message}\n".encode())
            return
        self.answer(HTTPStatus.OK, text.encode(), content_type=CONTENT_TYPE, compressible=True)

    def compresses(self) -> bool:
        quality = gzip_quality(self.headers.get_all("Accept-Encoding") or [])
        if quality is None:
            return self.metrics.always_gzip
        return quality > 0

    def answer(
        self,
        status: HTTPStatus,
        body: bytes,
        *,
        content_type: str = "text/plain; charset=utf-8",
        compressible: bool = False,
        extra: dict[str, str] | None = None,
    ) -> None:
        headers = {"Content-Type": content_type, **(extra or {})}
        if compressible:
            headers["Vary"] = "Accept-Encoding"
            if self.compresses():
                body = gzip.compress(body, mtime=0)
                headers["Content-Encoding"] = "gzip"
        headers["Content-Length"] = str(len(body))
        headers["Connection"] = "close"
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def version_string(self) -> str:
        return self.server_version

    def send_response(self, code: int, message: str | None = None) -> None:
        self.status = code
        super().send_response(code, message)

    def log_message(self, format: str, *args: object) -> None:
        pass  # no line per scrape

    def log_error(self, format: str, *args: object) -> None:
        if self.metrics.log is not None:
            self.metrics.log(format % args)


# -- --http: one request on standard input, the answer on standard output


class _StreamHandler(MetricsHandler):
    """A handler on two streams instead of a server's connection."""

    def __init__(self, rfile: IO[bytes], wfile: IO[bytes], metrics: Metrics) -> None:
        # Not the base class's: it would run the whole exchange at once.
        self.rfile = cast(io.BufferedIOBase, rfile)
        self.wfile = cast(io.BufferedIOBase, wfile)
        self.metrics = metrics
        self.client_address = ("", 0)
        self.close_connection = True


def answer_one(rfile: IO[bytes], wfile: IO[bytes], metrics: Metrics) -> int:
    """Reads one request from rfile and writes the answer to wfile. 0 when the
    metrics were sent, 1 otherwise (another answer, or none)."""
    handler = _StreamHandler(rfile, wfile, metrics)
    handler.handle_one_request()
    return 0 if handler.status == HTTPStatus.OK else 1


def _a_socket(descriptor: int) -> socket.socket | None:
    """A socket object for a descriptor that is a socket (inetd's connection)."""
    try:
        if not stat.S_ISSOCK(os.fstat(descriptor).st_mode):
            return None
        return socket.socket(fileno=os.dup(descriptor))
    except OSError:
        return None


def _limit_waiting(connection: socket.socket) -> None:
    # Without changing the descriptor's blocking mode, which standard output shares.
    timeval = struct.pack("ll", int(REQUEST_TIMEOUT), 0)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeval)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeval)


def _close_gently(connection: socket.socket) -> None:
    """Ends the answer and drops what the client still sends, so that closing the
    connection with unread data does not reset it before the client has read."""
    try:
        connection.shutdown(socket.SHUT_WR)
        connection.settimeout(DRAIN_TIMEOUT)
        drained = 0
        while drained < DRAIN_LIMIT:
            data = connection.recv(65536)
            if not data:
                return
            drained += len(data)
    except OSError:
        pass


def answer_inetd(options: Options) -> int:
    """--http: the standard streams are the connection, as inetd(8) passes it.

    Nothing goes to standard error, which inetd connects to the client too."""
    if sys.stdin is None or sys.stdout is None:
        return 1
    sys.stdout.flush()
    connection = _a_socket(sys.stdin.fileno())
    try:
        if connection is not None:
            _limit_waiting(connection)
        try:
            status = answer_one(sys.stdin.buffer, sys.stdout.buffer, Metrics(options))
        except OSError:
            return 1  # the client went away or took too long: nobody to tell
        if connection is not None:
            _close_gently(connection)
        return status
    finally:
        if connection is not None:
            connection.close()


# -- --listen: a server of its own


def parse_address(text: str) -> tuple[str, int]:
    """[ADDR:]PORT as (host, port); host "" for every address. IPv6 addresses go in
    brackets. Raises ValueError."""
    host, _, port_text = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ValueError(f"an IPv6 address goes in brackets: '[{host}]:{port_text}'")
    if not (port_text.isascii() and port_text.isdigit()) or int(port_text) > 65535:
        raise ValueError(f"invalid port '{port_text}'")
    return host, int(port_text)


class _ListenHandler(MetricsHandler):
    server: MetricsServer

    def setup(self) -> None:
        super().setup()
        self.metrics = self.server.metrics
        self.server.waiting(self.connection, True)

    def parse_request(self) -> bool:
        self.server.waiting(self.connection, False)  # the request line has come
        return super().parse_request()

    def finish(self) -> None:
        self.server.waiting(self.connection, False)
        super().finish()


class MetricsServer(ThreadingHTTPServer):
    """A thread per connection; stopping waits for the answers in flight."""

    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(
        self, family: socket.AddressFamily, address: tuple[str, int], metrics: Metrics
    ) -> None:
        self.address_family = family
        self.metrics = metrics
        self._lock = threading.Lock()
        self._idle: set[socket.socket] = set()  # connections with no request yet
        self._stopping = False
        super().__init__(address, _ListenHandler)

    def waiting(self, connection: socket.socket, idle: bool) -> None:
        """Notes whether a connection is still waiting for its request."""
        with self._lock:
            if not idle:
                self._idle.discard(connection)
            elif self._stopping:
                _hang_up(connection)
            else:
                self._idle.add(connection)

    def stop(self) -> None:
        """Stops accepting, hangs up on the connections that have not sent a request,
        and lets those being answered finish (server_close() waits for them)."""
        self.shutdown()
        with self._lock:
            self._stopping = True
            for connection in self._idle:
                _hang_up(connection)

    def server_bind(self) -> None:
        if self.address_family == socket.AF_INET6 and self.server_address[0] == "::":
            # Every address: IPv4 ones too, where the system allows it.
            try:
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            except OSError:
                pass
        # Not HTTPServer's: it asks the resolver for this host's name, which can hang.
        socketserver.TCPServer.server_bind(self)
        host, port = self.socket.getsockname()[:2]
        self.server_name = host
        self.server_port = port

    def url(self) -> str:
        host = self.server_name
        return f"http://{f'[{host}]' if ':' in host else host}:{self.server_port}{METRICS_PATH}"


def _hang_up(connection: socket.socket) -> None:
    # Its handler, waiting for a request line, reads the end of the stream.
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def open_server(host: str, port: int, metrics: Metrics) -> MetricsServer:
    """A server bound to host:port (every address when host is ""). Raises OSError."""
    if not host:
        if socket.has_dualstack_ipv6():
            return MetricsServer(socket.AF_INET6, ("::", port), metrics)
        return MetricsServer(socket.AF_INET, ("0.0.0.0", port), metrics)
    family, _, _, _, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    )[0]
    return MetricsServer(family, (str(address[0]), int(address[1])), metrics)


def listen(options: Options, output: Output) -> int:
    """--listen: serves until SIGTERM or SIGINT, then finishes the answers in flight,
    closes the socket and returns 0; 1 when it cannot listen."""
    assert options.listen is not None
    try:
        host, port = parse_address(options.listen)
    except ValueError as exc:
        output.warn(f"--listen: {exc}")
        output.message(FLEET_USAGE.format(prog=output.prog))
        return EXIT_USAGE
    # Blocked before any thread starts, so that every thread inherits the mask and
    # the signals wait for sigwait() below.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        try:
            server = open_server(host, port, Metrics(options, output.warn))
        except OSError as exc:
            output.warn(f"cannot listen on {options.listen}: {exc.strerror or exc}")
            return 1
        with server:
            output.warn(f"serving the metrics at {server.url()}")
            serving = threading.Thread(target=server.serve_forever, name="kelvo-listen")
            serving.start()
            signal.sigwait(STOP_SIGNALS)
            server.stop()
            serving.join()
        return 0
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def run(options: Options, output: Output) -> int:
    if options.http:
        output.out.flush()
        return answer_inetd(options)
    return listen(options, output)
