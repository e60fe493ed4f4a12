"""`kelvoq bench` runs end to end on a tiny load; no timing is judged here."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import kelvoq
import kelvoq_bench

TITLES = [
    "local: one thread",
    "local: one producer thread",
    "remote: fire-and-forget push",
    "remote: round trip",
    "remote: drain N queued messages",
    "remote: push N then pop N, 64 B",
    "remote: push N then pop N, 1 MiB",
    "remote: 4 producer + 4 consumer processes",
]

# What a peer's row may say instead of a figure when the peer is not here.
ABSENT = {
    "Redis": ("not installed", "did not start"),
    "ZeroMQ": ("not installed",),
    "NATS": ("not installed", "did not start"),
}

# Each batch row and the class whose push_many/pop_many it needs.
BATCH_ROWS = {
    kelvoq_bench.KELVOQ_LOCAL_MANY: kelvoq.KelvoQueue,
    kelvoq_bench.KELVOQ_PUSH_MANY: kelvoq.KelvoWQueue,
    kelvoq_bench.KELVOQ_POP_MANY: kelvoq.KelvoWQueue,
    kelvoq_bench.KELVOQ_PROCESSES_MANY: kelvoq.KelvoWQueue,
}


def _bench(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "kelvoq_cli", "bench", "--quick", *args],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )


def _rows(stdout: str, name: str) -> list[str]:
    return [line for line in stdout.splitlines() if line.strip().startswith(name)]


def test_quick_run_measures_every_workload() -> None:
    result = _bench("--scale", "0.5", "--markdown")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    for title in TITLES:
        assert title in out
        # One progress line per workload on standard error.
        assert title in result.stderr
    # kelvoq and the in-process peers and floors always have a figure and a
    # ratio; the other peers have one or say why they are not here.
    for name in ("queue.Queue", "queue.SimpleQueue", kelvoq_bench.FLOOR_SENDALL, kelvoq_bench.FLOOR_PINGPONG):
        rows = _rows(out, name)
        assert rows and all("kelvoq/peer" in row for row in rows), name
    for peer, reasons in ABSENT.items():
        rows = _rows(out, peer)
        assert rows, peer
        for row in rows:
            assert "kelvoq/peer" in row or any(reason in row for reason in reasons), row
    # Batch rows are measured exactly when this build has the batch calls.
    for name, queue_type in BATCH_ROWS.items():
        rows = _rows(out, name)
        assert len(rows) == 1, name
        measured = hasattr(queue_type, "push_many") and hasattr(queue_type, "pop_many")
        assert ("batched/single" in rows[0]) if measured else (kelvoq_bench.NO_BATCHES in rows[0]), rows[0]
    assert "targets (ratio kelvoq/peer in this run)" in out
    assert "| Workload | Contender | Figure | kelvoq/it |" in out
    assert "| Target | Ratio in this run | Bound | Verdict |" in out
    assert "Traceback" not in result.stderr


def _hide_package(tmp_path: Path, package: str) -> dict[str, str]:
    """An environment in which importing package fails, as if not installed."""
    shadow = tmp_path / "shadow" / package
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    path = os.pathsep.join(p for p in (str(shadow.parent), os.environ.get("PYTHONPATH", "")) if p)
    return {**os.environ, "PYTHONPATH": path}


@pytest.mark.parametrize(
    ("args", "hidden", "peer", "reason"),
    [
        (["--no-redis"], None, "Redis", "skipped (--no-redis)"),
        (["--no-zmq"], None, "ZeroMQ", "skipped (--no-zmq)"),
        (["--no-nats"], None, "NATS", "skipped (--no-nats)"),
        (["--nats-server", "/nonexistent/nats-server"], None, "NATS", "nats-server is not installed"),
        ([], "zmq", "ZeroMQ", "pyzmq is not installed"),
        ([], "nats", "NATS", "nats-py is not installed"),
    ],
)
def test_a_peer_left_out_or_missing_says_why(
    tmp_path: Path, args: list[str], hidden: str | None, peer: str, reason: str
) -> None:
    env = _hide_package(tmp_path, hidden) if hidden else None
    result = _bench(*args, "--only", "push,roundtrip,payload", env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    rows = _rows(result.stdout, peer)
    assert rows and all(reason in row for row in rows), rows
    # The rest of the run is not affected.
    assert all("kelvoq/peer" in row for row in _rows(result.stdout, kelvoq_bench.FLOOR_SENDALL))
    assert "Traceback" not in result.stderr


def test_without_batch_calls_the_batch_rows_are_skipped(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    # Stands in for a build that predates push_many/pop_many; the run must
    # skip those rows, say why, and still succeed.
    monkeypatch.setattr(kelvoq_bench, "_missing_batches", lambda queue_type: kelvoq_bench.NO_BATCHES)
    status = kelvoq_bench.main(["--quick", "--only", "local,drain", "--no-redis", "--no-zmq", "--no-nats"])
    out = capsys.readouterr().out
    assert status == 0, out
    batch_rows = [row for row in _rows(out, "kelvoq") if "_many" in row]
    assert len(batch_rows) == 2
    assert all(kelvoq_bench.NO_BATCHES in row for row in batch_rows), batch_rows
    assert "batched/single" not in out


@pytest.mark.parametrize(
    ("args", "expected"),
    [(["--only", "local,nope"], "unknown workload 'nope'"), (["--scale", "0"], "--scale must be positive")],
)
def test_bad_options_are_refused(args: list[str], expected: str) -> None:
    result = _bench(*args)
    assert result.returncode != 0
    assert expected in result.stderr
    assert "Traceback" not in result.stderr
