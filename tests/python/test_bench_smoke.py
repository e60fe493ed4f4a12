"""`kelvoq bench` runs end to end on a tiny load; no timing is judged here."""

from __future__ import annotations

import subprocess
import sys

import pytest

import kelvoq_bench

TITLES = [
    "local: one thread",
    "local: one producer thread",
    "remote: fire-and-forget push",
    "remote: round trip",
    "remote: push N then pop N, 64 B",
    "remote: push N then pop N, 1 MiB",
    "remote: 4 producer + 4 consumer processes",
]


def _bench(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "kelvoq_cli", "bench", "--quick", *args],
        capture_output=True,
        text=True,
        timeout=600,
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
    # ratio; Redis rows have one or say why not.
    for name in ("queue.Queue", "queue.SimpleQueue", kelvoq_bench.FLOOR_SENDALL, kelvoq_bench.FLOOR_PINGPONG):
        rows = _rows(out, name)
        assert rows and all("kelvoq/peer" in row for row in rows), name
    for row in _rows(out, "Redis"):
        assert "kelvoq/peer" in row or "not installed" in row or "did not start" in row, row
    assert "targets (ratio kelvoq/peer in this run)" in out
    assert "| Workload | kelvoq | Compared with |" in out
    assert "Traceback" not in result.stderr


def test_without_redis_the_redis_rows_say_so() -> None:
    result = _bench("--no-redis", "--only", "push,payload")
    assert result.returncode == 0, result.stdout + result.stderr
    redis_rows = _rows(result.stdout, "Redis")
    assert redis_rows and all("skipped (--no-redis)" in row for row in redis_rows)
    assert all("kelvoq/peer" in row for row in _rows(result.stdout, kelvoq_bench.FLOOR_SENDALL))


@pytest.mark.parametrize(
    ("args", "expected"),
    [(["--only", "local,nope"], "unknown workload 'nope'"), (["--scale", "0"], "--scale must be positive")],
)
def test_bad_options_are_refused(args: list[str], expected: str) -> None:
    result = _bench(*args)
    assert result.returncode != 0
    assert expected in result.stderr
    assert "Traceback" not in result.stderr
