"""/metrics: the engine's stats in the Prometheus text format, read back with
prometheus-client's own parser."""

from __future__ import annotations

import signal
import subprocess
import urllib.request
from typing import Any

import pytest

prometheus_client = pytest.importorskip("prometheus_client")
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

import kelvoq  # noqa: E402
import kelvoq_metrics  # noqa: E402
from test_cli import _console_script, _read_line, _run  # noqa: E402


def scrape(url: str) -> dict[str, tuple[str, float]]:
    """Sample name -> (family type, value) of one scrape of `url`."""
    with urllib.request.urlopen(url, timeout=10) as response:
        assert response.status == 200
        assert response.headers["Content-Type"].startswith("text/plain")
        text = response.read().decode()
    return {
        sample.name: (family.type, sample.value)
        for family in text_string_to_metric_families(text)
        for sample in family.samples
        # prometheus-client adds a _created sample beside each counter.
        if not sample.name.endswith("_created")
    }


def expected(stats: dict[str, int]) -> dict[str, tuple[str, float]]:
    return {
        kelvoq_metrics.metric_name(name): ("gauge" if kelvoq_metrics.is_gauge(name) else "counter", float(value))
        for name, value in stats.items()
    }


def test_scrape_matches_stats(server: Any) -> None:
    client = kelvoq.KelvoClient(server.url)
    try:
        queue = client.get_queue("jobs")
        queue.push_many("t", [b"a", b"bb", b"ccc"])
        assert queue.pop("t", 1) is not None
        metrics = kelvoq_metrics.serve_metrics(server.engine, "127.0.0.1", 0)
        try:
            scraped = scrape(metrics.url)
            # Nothing moves between the scrape and this read: the client is idle.
            stats = server.engine.stats()
        finally:
            metrics.close()
    finally:
        client.close()
    assert scraped == expected(stats)
    # Spot checks of the naming, against figures this test made.
    assert scraped["kelvoq_pushes_total"] == ("counter", 3.0)
    assert scraped["kelvoq_messages"] == ("gauge", 2.0)
    assert scraped["kelvoq_bytes"] == ("gauge", 5.0)
    assert scraped["kelvoq_connections"] == ("gauge", 1.0)
    assert scraped["kelvoq_max_connections"] == ("gauge", 65536.0)


def test_figures_the_collector_has_never_seen_are_mapped_by_kind() -> None:
    figures = {"leased": 4, "acks": 9, "max_leases": 100, "something_new": 1, "messages": 2}
    metrics = kelvoq_metrics.serve_metrics(lambda: figures, "127.0.0.1", 0)
    try:
        scraped = scrape(metrics.url)
    finally:
        metrics.close()
    assert scraped == {
        "kelvoq_leased": ("gauge", 4.0),
        "kelvoq_acks_total": ("counter", 9.0),
        "kelvoq_max_leases": ("gauge", 100.0),
        "kelvoq_something_new_total": ("counter", 1.0),
        "kelvoq_messages": ("gauge", 2.0),
    }


def test_serve_metrics_port(free_port: int) -> None:
    cmd = _console_script()
    url = f"tcp://127.0.0.1:{free_port}"
    proc = subprocess.Popen(
        [*cmd, "serve", url, "--threads", "1", "--metrics-port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        assert url in _read_line(proc.stdout, 15)
        # Printed with the first line, so it may already sit in the buffer.
        assert proc.stdout is not None
        line = proc.stdout.readline()
        assert line.startswith("kelvoq: metrics on http://127.0.0.1:"), line
        metrics_url = line.split(" on ", 1)[1].strip()
        assert _run(cmd, "push", url, "jobs", "t", "hello").returncode == 0
        scraped = scrape(metrics_url)
        with kelvoq.KelvoClient(url) as client:
            stats = client.stats()
        assert scraped["kelvoq_pushes_total"] == ("counter", 1.0)
        assert scraped["kelvoq_messages"] == ("gauge", 1.0)
        assert {name for name in scraped if name.startswith("kelvoq_")} == set(expected(stats))
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    assert proc.returncode == 0, err


def test_serve_refuses_a_metrics_port_in_use(free_port: int) -> None:
    busy = kelvoq_metrics.serve_metrics(lambda: {}, "127.0.0.1", 0)
    try:
        done = subprocess.run(
            [*_console_script(), "serve", f"tcp://127.0.0.1:{free_port}", "--metrics-port", str(busy.port)],
            capture_output=True,
            text=True,
            timeout=30,
        )
    finally:
        busy.close()
    assert done.returncode == 3
    assert done.stderr.strip().splitlines() == [
        f"kelvoq serve: error: cannot serve metrics on 127.0.0.1:{busy.port}: address already in use"
    ]
