"""A real Prometheus server (Debian's prometheus package) scrapes `kelvo --listen`, and
its promtool reads the whole tree's metrics.

scripts/test-all installs the package when it is missing; where it cannot be
installed these tests are skipped, saying so.
"""

from __future__ import annotations

import json
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

import kelvo
from kelvo import fleet
from test_fleet_http import Listener

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
NOT_INSTALLED = (
    "Debian's prometheus package is not installed (scripts/test-all installs it with "
    "apt-get where it can)"
)
README = Path(__file__).resolve().parent.parent / "README.md"
DEADLINE = 90.0  # seconds for the server to start and scrape


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class PrometheusServer:
    """A Prometheus server on a loopback port, its storage in a scratch directory,
    scraping one target every second."""

    def __init__(self, directory: Path, target: str) -> None:
        assert PROMETHEUS is not None
        config = directory / "prometheus.yml"
        config.write_text(
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "scrape_configs:\n"
            "  - job_name: kelvo\n"
            "    static_configs:\n"
            f"      - targets: ['{target}']\n"
        )
        self.port = free_port()
        self.log_path = directory / "prometheus.log"
        self.log = self.log_path.open("w")
        self.process = subprocess.Popen(
            [
                PROMETHEUS,
                f"--config.file={config}",
                f"--storage.tsdb.path={directory / 'data'}",
                f"--web.listen-address=127.0.0.1:{self.port}",
            ],
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )

    def query(self, expression: str) -> list[dict]:
        """The instant vector the HTTP API gives for the expression; [] until it has
        one, or while the server is starting."""
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode(
            {"query": expression}
        )
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                reply = json.load(answer)
        except OSError:
            return []
        assert reply["status"] == "success", reply
        return list(reply["data"]["result"])

    def wait_for(self, expression: str) -> list[dict]:
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            assert self.process.poll() is None, f"prometheus exited:\n{self.log_tail()}"
            if result := self.query(expression):
                return result
            time.sleep(0.5)
        pytest.fail(f"prometheus had no {expression} after {DEADLINE} s:\n{self.log_tail()}")

    def log_tail(self) -> str:
        self.log.flush()
        return "".join(self.log_path.read_text().splitlines(keepends=True)[-20:])

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


@pytest.mark.skipif(PROMETHEUS is None, reason=NOT_INSTALLED)
def test_prometheus_scrapes_what_the_kernel_holds(fresh_kernel, tmp_path):
    listener = Listener("kern", "dev.cpu")
    try:
        server = PrometheusServer(tmp_path, f"127.0.0.1:{listener.port}")
        try:
            (maxfiles,) = server.wait_for("sysctl_kern_maxfiles")
            (temperature,) = server.wait_for('sysctl_dev_cpu_temperature_celsius{device_index="0"}')
            (up,) = server.wait_for("up")
        finally:
            server.stop()
        assert listener.stop() == (0, "")
    finally:
        listener.kill()
    entry = kelvo.lookup("kern.maxfiles")
    assert entry is not None
    assert float(maxfiles["value"][1]) == entry.value
    assert maxfiles["metric"] == {
        "__name__": "sysctl_kern_maxfiles",
        "instance": f"127.0.0.1:{listener.port}",
        "job": "kelvo",
    }
    sensor = kelvo.lookup("dev.cpu.0.temperature")
    assert sensor is not None
    # The exposition writes six decimals.
    assert float(temperature["value"][1]) == round(kelvo.decode(sensor).celsius, 6)
    assert temperature["metric"]["device_index"] == "0"
    assert up["value"][1] == "1"


def promtool_warnings() -> set[str]:
    """What promtool's linter says of the whole tree's metrics, each kind once."""
    assert PROMTOOL is not None
    result = subprocess.run(
        [PROMTOOL, "check", "metrics"],
        input=fleet.prometheus(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    # 0: nothing to say, 3: warnings of the linter only; 1 would be a parse error.
    assert result.returncode in (0, 3), result.stdout + result.stderr
    lines = (result.stdout + result.stderr).splitlines()
    return {line.split(" ", 1)[1] for line in lines if line.strip()}


@pytest.mark.skipif(PROMTOOL is None, reason=NOT_INSTALLED)
def test_promtool_parses_the_whole_tree_and_the_readme_lists_its_warnings(fresh_kernel):
    warnings = promtool_warnings()
    assert warnings  # the exporter's names do not follow every naming convention
    readme = " ".join(README.read_text(encoding="utf-8").split())
    for warning in warnings:
        assert f"`{warning}`" in readme, warning
