"""`kelvoq bench` runs end to end on a tiny load; no timing is judged here."""

from __future__ import annotations

import importlib.util
import os
import shutil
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
    "local: one thread, push N then reserve+ack",
    "remote: reserve+ack one queued message at a time",
    "remote: reserve+ack queued messages by 100",
    "remote: round trip over a Unix socket",
    "remote: fire-and-forget push over TLS",
    "remote: round trip over TLS",
    "remote: connect, then one request",
]

# What a peer's row may say instead of a figure when the peer is not here.
ABSENT = {
    "Redis": ("not installed", "did not start", "built without TLS"),
    "ZeroMQ": ("not installed",),
    "NATS": ("not installed", "did not start"),
    "beanstalkd": ("not installed", "did not start", kelvoq_bench.BEANSTALKD_NO_BATCH),
}


def _has_leases(queue_type: type) -> bool:
    return all(hasattr(queue_type, name) for name in ("reserve", "reserve_many", "ack", "ack_many"))


def _engine_accepts(url: str, **settings: str) -> bool:
    """Whether this build builds an engine for url with settings at all."""
    try:
        engine = kelvoq.KelvoEngine(url, 1, **settings)
    except TypeError:
        return False
    except kelvoq.KelvoException as exc:
        return "is invalid" not in str(exc)
    engine.destroy()
    return True


# Each row of a feature that is being built, and whether this build has it
# (None: the row may be measured or skipped, whichever holds).
FEATURE_ROWS = {
    kelvoq_bench.KELVOQ_LOCAL_RESERVE: (_has_leases(kelvoq.KelvoQueue), kelvoq_bench.NO_LEASES),
    kelvoq_bench.KELVOQ_RESERVE: (_has_leases(kelvoq.KelvoWQueue), kelvoq_bench.NO_LEASES),
    kelvoq_bench.KELVOQ_RESERVE_MANY: (_has_leases(kelvoq.KelvoWQueue), kelvoq_bench.NO_LEASES),
    kelvoq_bench.KELVOQ_UNIX_RT: (None, kelvoq_bench.NO_UNIX),
    kelvoq_bench.KELVOQ_TLS_PUSH: (None, kelvoq_bench.NO_TLS),
    kelvoq_bench.KELVOQ_TLS_RT: (None, kelvoq_bench.NO_TLS),
    kelvoq_bench.KELVOQ_AUTH_CONNECT: (
        _engine_accepts("tcp://127.0.0.1:0", auth_token="secret"),
        kelvoq_bench.NO_AUTH,
    ),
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


UNITS = (" msg/s", " round trips/s", " connects/s")


def _blocks(stdout: str) -> list[tuple[list[str], bool]]:
    """Each workload's lines, and whether its kelvoq row is skipped for a
    feature this build lacks."""
    blocks = []
    for chunk in stdout.split("\n\n"):
        lines = chunk.splitlines()
        if lines and "(N=" in lines[0]:
            mine = next((line for line in lines[1:] if line.strip().startswith("kelvoq")), "")
            blocks.append((lines, "skipped: this kelvoq has no" in mine))
    return blocks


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
    # Where kelvoq's own row is skipped for a feature this build lacks, a
    # peer shows its figure without a ratio.
    for peer, reasons in ABSENT.items():
        rows = [(row, lacking) for block, lacking in _blocks(out) for row in _rows("\n".join(block), peer)]
        assert rows, peer
        for row, lacking in rows:
            shown = "kelvoq/peer" in row or (lacking and any(unit in row for unit in UNITS))
            assert shown or any(reason in row for reason in reasons), row
    # Batch rows are measured exactly when this build has the batch calls.
    for name, queue_type in BATCH_ROWS.items():
        rows = _rows(out, name)
        assert len(rows) == 1, name
        measured = hasattr(queue_type, "push_many") and hasattr(queue_type, "pop_many")
        assert ("batched/single" in rows[0]) if measured else (kelvoq_bench.NO_BATCHES in rows[0]), rows[0]
    # A row of a feature in the making is measured exactly when this build
    # has the feature, and otherwise says which feature it lacks; the
    # baseline beside it is always measured.
    for name, (present, reason) in FEATURE_ROWS.items():
        rows = _rows(out, name)
        assert len(rows) == 1, name
        if present is None:
            present = reason not in rows[0]
        assert (reason not in rows[0]) if present else rows[0].strip().endswith(reason), rows[0]
    for name in (
        kelvoq_bench.KELVOQ_LOCAL_PUSH_POP,
        kelvoq_bench.KELVOQ_POP_MANY_UNLEASED,
        kelvoq_bench.KELVOQ_TCP_RT,
        kelvoq_bench.KELVOQ_TCP_PUSH,
        kelvoq_bench.KELVOQ_PLAIN_CONNECT,
    ):
        rows = _rows(out, name)
        assert rows and all(any(unit in row for unit in UNITS) for row in rows), name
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
        (["--no-beanstalkd"], None, "beanstalkd", "skipped (--no-beanstalkd)"),
        (["--beanstalkd", "/nonexistent/beanstalkd"], None, "beanstalkd", "beanstalkd is not installed"),
        ([], "greenstalk", "beanstalkd", "greenstalk is not installed"),
    ],
)
def test_a_peer_left_out_or_missing_says_why(
    tmp_path: Path, args: list[str], hidden: str | None, peer: str, reason: str
) -> None:
    env = _hide_package(tmp_path, hidden) if hidden else None
    result = _bench(*args, "--only", "push,roundtrip,payload,lease", env=env)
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


def _workload(key: str, *figures: kelvoq_bench.Figure) -> kelvoq_bench.Workload:
    return kelvoq_bench.Workload(key, key, "msg/s", 100, 1, figures=list(figures))


def _fig(name: str, role: str, ops: float | None = None, missing: str = "") -> kelvoq_bench.Figure:
    return kelvoq_bench.Figure(name, role, ops=ops, missing=missing)


@pytest.mark.parametrize(
    ("workload", "label", "expected"),
    [
        # The batch target takes the fastest peer that has a figure.
        (
            _workload(
                "lease-batch",
                _fig(kelvoq_bench.KELVOQ_RESERVE_MANY, "kelvoq", 1000.0),
                _fig(kelvoq_bench.KELVOQ_POP_MANY_UNLEASED, "baseline", 1500.0),
                _fig(kelvoq_bench.NATS_PULL_BATCH, "peer", 50.0),
                _fig(kelvoq_bench.REDIS_STREAM_BATCH, "peer", 80.0),
                _fig(kelvoq_bench.BEANSTALKD_BATCH, "peer", missing=kelvoq_bench.BEANSTALKD_NO_BATCH),
            ),
            "reserve_many+ack_many vs the best peer's batches",
            (12.5, "met"),
        ),
        (
            _workload(
                "lease-batch",
                _fig(kelvoq_bench.KELVOQ_RESERVE_MANY, "kelvoq", 1000.0),
                _fig(kelvoq_bench.KELVOQ_POP_MANY_UNLEASED, "baseline", 1500.0),
                _fig(kelvoq_bench.NATS_PULL_BATCH, "peer", missing="skipped (--no-nats)"),
                _fig(kelvoq_bench.REDIS_STREAM_BATCH, "peer", missing="skipped (--no-redis)"),
            ),
            "reserve_many+ack_many vs the best peer's batches",
            (None, "skipped (--no-nats)"),
        ),
        (
            _workload(
                "lease-batch",
                _fig(kelvoq_bench.KELVOQ_RESERVE_MANY, "kelvoq", 600.0),
                _fig(kelvoq_bench.KELVOQ_POP_MANY_UNLEASED, "baseline", 1500.0),
            ),
            "reserve_many+ack_many vs pop_many",
            (0.4, "MISSED"),
        ),
        # A kelvoq row without its feature skips every target it is in.
        (
            _workload(
                "lease",
                _fig(kelvoq_bench.KELVOQ_RESERVE, "kelvoq", missing=kelvoq_bench.NO_LEASES),
                _fig(kelvoq_bench.BEANSTALKD_RESERVE, "peer", 10.0),
            ),
            "remote reserve+ack vs beanstalkd reserve+delete",
            (None, kelvoq_bench.NO_LEASES),
        ),
        (
            _workload(
                "tls-push",
                _fig(kelvoq_bench.KELVOQ_TLS_PUSH, "kelvoq", 100.0),
                _fig(kelvoq_bench.REDIS_TLS_PUSH, "peer", missing="this redis-server was built without TLS"),
            ),
            "TLS push vs Redis LPUSH over TLS",
            (None, "skipped: this redis-server was built without TLS"),
        ),
        (
            _workload(
                "redis-shards",
                _fig(kelvoq_bench.KR_THREE_SHARDS, "kelvoq", 300.0),
                _fig(kelvoq_bench.KR_ONE_SHARD, "baseline", 200.0),
            ),
            "kelvoq_redis 3 shards vs 1 server",
            (1.5, "figure only"),
        ),
    ],
)
def test_target_verdicts(workload: kelvoq_bench.Workload, label: str, expected: tuple[float | None, str]) -> None:
    rows = {target.label: (value, verdict) for target, value, verdict in kelvoq_bench.target_rows([workload])}
    value, verdict = rows[label]
    assert verdict == expected[1]
    assert value == (None if expected[0] is None else pytest.approx(expected[0]))


# The module's agreed surface on plain lists, for a build without it: enough
# for the Redis backend's rows to take every path of their own.
STAND_IN = '''
import redis, redis.cluster, kelvoq

class _Queue:
    def __init__(self, server, name):
        self.server, self.name = server, name
    def _key(self, topic):
        topic = topic.encode() if isinstance(topic, str) else topic
        return b"{" + self.name + b":" + topic + b"}"
    def push(self, topic, content):
        self.server.rpush(self._key(topic), content)
    def push_many(self, topic, contents):
        self.server.rpush(self._key(topic), *contents)
    def pop(self, topic, timeout):
        got = self.server.blpop([self._key(topic)], timeout=timeout)
        return None if got is None else kelvoq.KelvoMessage(0, 0, got[1])
    def pop_many(self, topic, max_count, timeout):
        return [kelvoq.KelvoMessage(0, 0, c) for c in self.server.lpop(self._key(topic), max_count) or []]
    def size(self, topic):
        return self.server.llen(self._key(topic))
    def reserve(self, topic, timeout, lease=30.0):
        return self.pop(topic, timeout)
    def reserve_many(self, topic, max_count, timeout, lease=30.0):
        return self.pop_many(topic, max_count, timeout)
    def ack(self, message):
        return True
    def ack_many(self, messages):
        return len(messages)

class _Client:
    def __init__(self, server):
        self.server = server
    def get_queue(self, name):
        return _Queue(self.server, name.encode())
    def close(self):
        self.server.close()

def connect(url, *, cluster=False, **options):
    kind = redis.cluster.RedisCluster if cluster else redis.Redis
    return _Client(kind.from_url(url, **options))
'''

REDIS_BACKEND_ROWS = (
    kelvoq_bench.KR_PUSH_POP,
    kelvoq_bench.KR_BATCHES,
    kelvoq_bench.KR_RESERVE,
    kelvoq_bench.KR_ONE_SHARD,
    kelvoq_bench.KR_THREE_SHARDS,
    kelvoq_bench.RAW_PUSH_POP,
    kelvoq_bench.RAW_BATCHES,
    kelvoq_bench.RAW_VARIADIC,
)


@pytest.mark.skipif(shutil.which("redis-server") is None, reason="redis-server is not installed")
def test_redis_backend(tmp_path: Path) -> None:
    env = None
    if importlib.util.find_spec("kelvoq_redis") is None:
        # Without the module its rows say so, and raw redis-py still runs.
        result = _bench("--backend", "redis", "--only", "single")
        assert result.returncode == 0, result.stdout + result.stderr
        assert _rows(result.stdout, kelvoq_bench.KR_PUSH_POP)[0].strip().endswith(kelvoq_bench.NO_REDIS_BACKEND)
        assert " msg/s" in _rows(result.stdout, kelvoq_bench.RAW_PUSH_POP)[0]
        (tmp_path / "kelvoq_redis.py").write_text(STAND_IN)
        path = os.pathsep.join(p for p in (str(tmp_path), os.environ.get("PYTHONPATH", "")) if p)
        env = {**os.environ, "PYTHONPATH": path}
    result = _bench("--backend", "redis", "--markdown", env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    for name in REDIS_BACKEND_ROWS:
        rows = _rows(result.stdout, name)
        assert rows, name
        for row in rows:
            no_cluster = name == kelvoq_bench.KR_THREE_SHARDS and "redis-cli is not installed" in row
            assert " msg/s" in row or no_cluster, row
    assert "Traceback" not in result.stderr
