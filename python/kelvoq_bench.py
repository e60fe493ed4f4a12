"""Benchmark kelvoq against its peers on this machine.

Every workload is measured for kelvoq and for its peers in the same run, with
the repeats of all contenders interleaved so that drift of the machine hits
them alike; each figure is the median of the repeats. Only ratios within one
run mean much: absolute figures move with the machine's load.

Peers: queue.Queue and queue.SimpleQueue for in-process use; for remote use
Redis through redis-py (Debian's redis-server, persistence off), ZeroMQ
through pyzmq (PUSH -> PULL, and through a forwarder process) and NATS
through nats-py (Debian's nats-server with JetStream in a temporary store
directory), each server started here on a free loopback port; and two
floors, plain Python sockets over loopback, that show how close each remote
figure is to what one Python thread can push through a socket at all.
kelvoq's batch calls (push_many, pop_many) have rows of their own beside the
one-message calls.

Leases (reserve + ack) are measured against beanstalkd's reserve + delete
(Debian's beanstalkd without a binlog, through greenstalk), a JetStream
work-queue stream read by a pull consumer with explicit acks, and a Redis
stream read by a consumer group (XREADGROUP + XACK). kelvoq over a Unix
socket, over TLS (certificates made with the openssl command at run time)
and with authentication is measured against itself over plain TCP, and TLS
against Redis over TLS. Rows of a feature that this build of kelvoq lacks say
so and the rest runs. --backend redis measures the kelvoq_redis module
against raw redis-py on the same server, and one server against a cluster of
three.

A peer counts a message only once its receiving side has it: a figure that
lost or duplicated messages is replaced by the reason. Everything talks to
127.0.0.1 only, every wait is bounded, and the servers and helper processes
started here are stopped at the end, also on errors.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import ctypes
import datetime
import functools
import multiprocessing
import multiprocessing.connection
import os
import platform
import queue
import secrets
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import kelvoq

SMALL = 64
KIB = 1024
MIB = 1024 * 1024

# Message counts of a full run; --quick divides them by QUICK_DIVISOR.
COUNTS: dict[str, int] = {
    "local": 200_000,
    "threads": 200_000,
    "push": 40_000,
    "roundtrip": 10_000,
    "processes": 40_000,
    "drain": 40_000,
    "lease-local": 200_000,
    "lease": 4_000,
    "lease-batch": 20_000,
    "connect": 1_000,
    "redis-single": 10_000,
    "redis-batch": 40_000,
    "redis-shards": 40_000,
}
PAYLOAD_COUNTS: dict[int, int] = {SMALL: 20_000, 4 * KIB: 10_000, 64 * KIB: 2_000, MIB: 200}
QUICK_DIVISOR = 50
MIN_COUNT = 8
REPEATS = 5
# queue.Queue's two-thread figure is bimodal (it depends on how the threads
# happen to hand the interpreter lock to each other), so it needs more tries.
THREADS_REPEATS = 9
PIPELINE_BATCH = 100
# Messages per push_many / pop_many call in kelvoq's batch rows.
BATCH = 100
PROCESSES_EACH_SIDE = 4
# Each connection waiting in a remote pop holds a server worker, so the
# server gets more workers than the benchmark ever has connections.
SERVER_THREADS = 16
# Upper bound for every single wait on a peer; a healthy run never gets near.
WAIT_SECONDS = 10
# The lease every reserve takes; each message is acknowledged long before.
LEASE_SECONDS = 60.0
AUTH_TOKEN_VARIABLE = "KELVOQ_AUTH_TOKEN"
WORKLOAD_DEADLINE_SECONDS = 300
# A latency loop that runs into stalls stops at this budget and reports the
# round trips it completed, so that one slow contender cannot hold up a run.
SAMPLE_BUDGET_NS = 20 * 10**9
# Bound of one whole timed run of an asyncio or multi-process peer, whose
# single waits are bounded by WAIT_SECONDS already.
RUN_SECONDS = 120
# Members of the NATS queue group that the publish row delivers to.
NATS_SUBSCRIBERS = 2

GROUPS = (
    "local",
    "threads",
    "lease-local",
    "push",
    "roundtrip",
    "drain",
    "payload",
    "lease",
    "lease-batch",
    "unix",
    "tls",
    "auth",
    "processes",
)
# The workloads of --backend redis: kelvoq_redis against redis-py on the
# same server, and one server against a cluster of three.
REDIS_GROUPS = ("single", "batch", "reserve", "shards")


# --------------------------------------------------------------------------
# Results


@dataclass
class Figure:
    name: str
    # "kelvoq"; "baseline", kelvoq itself on another path (plain TCP, one
    # shard) that a kelvoq row is judged against; "peer"; or "floor".
    role: str
    ops: float | None = None  # median operations per second
    p50: float | None = None  # seconds, for latency workloads
    p99: float | None = None
    missing: str = ""  # why there is no figure
    note: str = ""

    @property
    def measured(self) -> bool:
        return self.ops is not None


@dataclass
class Workload:
    key: str
    title: str
    unit: str
    count: int
    repeats: int
    payload: int = SMALL
    figures: list[Figure] = field(default_factory=list)

    def kelvoq(self) -> Figure:
        """The workload's first kelvoq row, which the kelvoq/peer column divides by."""
        return next(f for f in self.figures if f.role == "kelvoq")

    def figure(self, name: str) -> Figure | None:
        return next((f for f in self.figures if f.name == name), None)


@dataclass(frozen=True)
class Target:
    workload: str
    peer: str
    metric: str  # "ops": kelvoq/peer must be >= bound; "p50": <= bound
    bound: float | None  # None: a figure to report, with no verdict
    label: str
    # The kelvoq row compared, when it is not the workload's first one.
    mine: str = ""
    # When set, the peer is whichever of these rows measured the most
    # operations per second (peer then only names the group).
    best_of: tuple[str, ...] = ()


# Batch rows are skipped with this reason on a build without the batch calls.
NO_BATCHES = "push_many/pop_many not available in this build"


def lacking(feature: str) -> str:
    """Why a kelvoq row is skipped on a build without feature."""
    return f"skipped: this kelvoq has no {feature}"


NO_LEASES = lacking("leases")
NO_UNIX = lacking("Unix sockets")
NO_TLS = lacking("TLS")
NO_AUTH = lacking("authentication")
NO_REDIS_BACKEND = lacking("Redis backend (kelvoq_redis)")
LEASE_METHODS = ("reserve", "reserve_many", "ack", "ack_many")

KELVOQ_LOCAL = "kelvoq KelvoQueue"
KELVOQ_LOCAL_MANY = f"kelvoq KelvoQueue push_many/pop_many by {BATCH}"
KELVOQ_PUSH = "kelvoq KelvoWQueue.push"
KELVOQ_PUSH_MANY = f"kelvoq KelvoWQueue.push_many by {BATCH}"
KELVOQ_POP = "kelvoq KelvoWQueue.pop, one at a time"
KELVOQ_POP_MANY = f"kelvoq KelvoWQueue.pop_many by {BATCH}"
KELVOQ_PROCESSES = "kelvoq push/pop"
KELVOQ_PROCESSES_MANY = f"kelvoq push_many/pop_many by {BATCH}"
REDIS_PUSH = "Redis LPUSH (redis-py)"
REDIS_PUSH_PIPELINED = f"Redis LPUSH (redis-py, pipelined by {PIPELINE_BATCH})"
REDIS_ROUNDTRIP = "Redis LPUSH+BRPOP (redis-py)"
REDIS_PROCESSES = "Redis LPUSH/BRPOP (redis-py)"
REDIS_PAYLOAD = "Redis LPUSH, then BRPOP (redis-py)"
ZMQ_PUSH = "ZeroMQ PUSH->PULL (pyzmq, end to end)"
ZMQ_FORWARDER = "ZeroMQ PUSH->forwarder->PULL (pyzmq)"
NATS_PUBLISH = f"NATS publish -> queue group of {NATS_SUBSCRIBERS} (nats-py, end to end)"
NATS_REQUEST = "NATS request/reply (nats-py)"
NATS_JETSTREAM = f"NATS JetStream work queue (nats-py, publish, then fetch by {BATCH} + ack)"
FLOOR_SENDALL = "floor: socket sendall stream"
FLOOR_PINGPONG = "floor: socket ping-pong"

KELVOQ_LOCAL_RESERVE = "kelvoq KelvoQueue push, then reserve+ack"
KELVOQ_LOCAL_PUSH_POP = "kelvoq KelvoQueue push, then pop"
KELVOQ_RESERVE = "kelvoq KelvoWQueue.reserve+ack, one at a time"
KELVOQ_RESERVE_MANY = f"kelvoq KelvoWQueue.reserve_many+ack_many by {BATCH}"
KELVOQ_POP_MANY_UNLEASED = f"kelvoq pop_many by {BATCH}, no lease"
BEANSTALKD_RESERVE = "beanstalkd reserve+delete (greenstalk, no binlog)"
BEANSTALKD_BATCH = "beanstalkd (greenstalk)"
BEANSTALKD_NO_BATCH = "beanstalkd has no batch reserve or delete"
NATS_PULL_ONE = "NATS JetStream pull consumer, fetch 1 + ack (nats-py)"
NATS_PULL_BATCH = f"NATS JetStream pull consumer, fetch {BATCH} + ack each (nats-py)"
REDIS_STREAM_ONE = "Redis stream group XREADGROUP+XACK (redis-py)"
REDIS_STREAM_BATCH = f"Redis stream group XREADGROUP COUNT {BATCH} + XACK of {BATCH} (redis-py)"

KELVOQ_UNIX_RT = "kelvoq push+pop over a Unix socket"
KELVOQ_TCP_RT = "kelvoq push+pop over TCP loopback"
KELVOQ_TLS_RT = "kelvoq push+pop over TLS"
KELVOQ_TLS_PUSH = "kelvoq KelvoWQueue.push over TLS"
KELVOQ_TCP_PUSH = "kelvoq KelvoWQueue.push over TCP"
REDIS_TLS_PUSH = "Redis LPUSH over TLS (redis-py)"
REDIS_TLS_RT = "Redis LPUSH+BRPOP over TLS (redis-py)"
KELVOQ_AUTH_CONNECT = "kelvoq connect + first request, with auth"
KELVOQ_PLAIN_CONNECT = "kelvoq connect + first request, without auth"

KR_PUSH_POP = "kelvoq_redis push N, then pop N"
RAW_PUSH_POP = "redis-py LPUSH N, then BRPOP N"
KR_BATCHES = f"kelvoq_redis push_many/pop_many by {BATCH}"
RAW_BATCHES = f"redis-py LPUSH pipelined by {BATCH}, then RPOP count {BATCH}"
RAW_VARIADIC = f"redis-py LPUSH of {BATCH} values, then RPOP count {BATCH}"
KR_RESERVE = "kelvoq_redis push N, then reserve+ack N"
KR_ONE_SHARD = "kelvoq_redis on 1 server"
KR_THREE_SHARDS = "kelvoq_redis on a 3-shard cluster"

TARGETS = (
    Target("local", "queue.Queue", "ops", 1.5, "local one thread vs queue.Queue"),
    Target("local", "queue.Queue", "ops", 1.9, "local one thread vs queue.Queue"),
    Target("local", "queue.SimpleQueue", "ops", 0.25, "local one thread vs SimpleQueue"),
    Target(
        "local", "queue.SimpleQueue", "ops", 1.0, "local push_many/pop_many vs SimpleQueue", mine=KELVOQ_LOCAL_MANY
    ),
    Target("threads", "queue.Queue", "ops", 1.5, "local producer->consumer vs queue.Queue"),
    Target("threads", "queue.SimpleQueue", "ops", 0.25, "local producer->consumer vs SimpleQueue"),
    Target("push", REDIS_PUSH, "ops", 4.0, "remote push vs Redis LPUSH"),
    Target("push", FLOOR_SENDALL, "ops", 0.9, "remote push vs sendall floor"),
    Target("push", FLOOR_SENDALL, "ops", 1.0, "remote push vs sendall floor"),
    Target("push", ZMQ_PUSH, "ops", 1.5, "remote push_many vs ZeroMQ PUSH->PULL", mine=KELVOQ_PUSH_MANY),
    Target("roundtrip", REDIS_ROUNDTRIP, "p50", 0.4, "round-trip p50 vs Redis"),
    Target("roundtrip", FLOOR_PINGPONG, "p50", 1.3, "round-trip p50 vs ping-pong floor"),
    Target("drain", KELVOQ_POP, "ops", 20.0, "drain: pop_many vs one pop at a time", mine=KELVOQ_POP_MANY),
    Target(f"payload-{MIB}", REDIS_PAYLOAD, "ops", 1.5, "1 MiB push+pop vs Redis"),
    Target(f"payload-{MIB}", FLOOR_PINGPONG, "ops", 0.8, "1 MiB push+pop vs ping-pong floor"),
    Target("processes", REDIS_PROCESSES, "ops", 3.0, "4+4 processes vs Redis"),
    Target(
        "processes",
        ZMQ_FORWARDER,
        "ops",
        1.0,
        "4+4 processes, batches, vs ZeroMQ forwarder",
        mine=KELVOQ_PROCESSES_MANY,
    ),
    Target("lease-local", KELVOQ_LOCAL_PUSH_POP, "ops", 0.5, "local reserve+ack vs local push+pop"),
    Target("lease", BEANSTALKD_RESERVE, "ops", 3.0, "remote reserve+ack vs beanstalkd reserve+delete"),
    Target("lease", NATS_PULL_ONE, "ops", 3.0, "remote reserve+ack vs JetStream fetch+ack"),
    Target("lease", REDIS_STREAM_ONE, "ops", 3.0, "remote reserve+ack vs Redis XREADGROUP+XACK"),
    Target("lease-batch", KELVOQ_POP_MANY_UNLEASED, "ops", 0.5, "reserve_many+ack_many vs pop_many"),
    Target(
        "lease-batch",
        "the best peer's batches",
        "ops",
        10.0,
        "reserve_many+ack_many vs the best peer's batches",
        best_of=(NATS_PULL_BATCH, REDIS_STREAM_BATCH),
    ),
    Target("unix", KELVOQ_TCP_RT, "p50", 0.8, "Unix socket round-trip p50 vs TCP loopback"),
    Target("tls-push", KELVOQ_TCP_PUSH, "ops", 0.5, "TLS push vs plain TCP push"),
    Target("tls-push", REDIS_TLS_PUSH, "ops", 2.0, "TLS push vs Redis LPUSH over TLS"),
    Target("tls-roundtrip", KELVOQ_TCP_RT, "p50", 1.5, "TLS round-trip p50 vs plain TCP"),
    Target("tls-roundtrip", REDIS_TLS_RT, "ops", 2.0, "TLS round trips vs Redis over TLS"),
    Target("auth", KELVOQ_PLAIN_CONNECT, "p50", 2.0, "connect + first request p50, auth vs none"),
    Target("redis-single", RAW_PUSH_POP, "ops", 0.9, "kelvoq_redis push+pop vs raw redis-py"),
    Target("redis-batch", RAW_BATCHES, "ops", 0.9, "kelvoq_redis batches vs raw pipelined redis-py"),
    Target("redis-batch", RAW_VARIADIC, "ops", 0.9, "kelvoq_redis batches vs raw LPUSH of 100 values"),
    Target("redis-reserve", KR_PUSH_POP, "ops", 0.5, "kelvoq_redis reserve+ack vs push+pop"),
    Target("redis-shards", KR_ONE_SHARD, "ops", None, "kelvoq_redis 3 shards vs 1 server"),
)


def ratio(target: Target, kelvoq_figure: Figure, peer: Figure) -> float | None:
    if target.metric == "p50":
        if kelvoq_figure.p50 is None or not peer.p50:
            return None
        return kelvoq_figure.p50 / peer.p50
    if kelvoq_figure.ops is None or not peer.ops:
        return None
    return kelvoq_figure.ops / peer.ops


def target_mine(work: Workload, target: Target) -> Figure | None:
    """The kelvoq row a target judges; None when the workload has no such row."""
    return work.figure(target.mine) if target.mine else work.kelvoq()


def target_peer(work: Workload, target: Target) -> Figure | None:
    """The row a target compares with: its peer, or the fastest of best_of
    (when none of those has a figure, the first of them, which says why)."""
    if not target.best_of:
        return work.figure(target.peer)
    rows = [f for f in (work.figure(name) for name in target.best_of) if f is not None]
    measured = [f for f in rows if f.ops is not None]
    if measured:
        return max(measured, key=lambda f: f.ops or 0.0)
    return rows[0] if rows else None


def _missing_batches(queue_type: type) -> str:
    """NO_BATCHES when this build's queue type lacks the batch calls, else ""."""
    return "" if hasattr(queue_type, "push_many") and hasattr(queue_type, "pop_many") else NO_BATCHES


@dataclass
class Sample:
    elapsed: float
    latencies_ns: list[int] | None = None
    # Operations done, when a loop stopped early at its time budget.
    done: int | None = None


Measure = Callable[[int], Sample]


class BenchError(Exception):
    """A contender misbehaved (lost a message, a server died)."""


def _percentile(sorted_values: list[int], fraction: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(fraction * (len(sorted_values) - 1))))
    return float(sorted_values[index])


def measure(workload: Workload, contenders: list[tuple[Figure, Measure | None]]) -> None:
    """Run every contender workload.repeats times, interleaved, and keep medians."""
    samples: dict[str, list[Sample]] = {figure.name: [] for figure, _ in contenders}
    deadline = time.monotonic() + WORKLOAD_DEADLINE_SECONDS
    for _ in range(workload.repeats):
        for figure, run in contenders:
            if run is None or figure.missing:
                continue
            if time.monotonic() > deadline:
                figure.missing = figure.missing or "not finished within the time limit"
                continue
            try:
                samples[figure.name].append(run(workload.count))
            except (BenchError, OSError) as exc:
                figure.missing = f"failed: {exc}"
            except Exception as exc:  # a peer library's own error type
                figure.missing = f"failed: {type(exc).__name__}: {exc}"
    for figure, _ in contenders:
        taken = samples[figure.name]
        if figure.missing or not taken:
            figure.missing = figure.missing or "not measured"
            continue
        figure.ops = statistics.median((workload.count if s.done is None else s.done) / s.elapsed for s in taken)
        shortest = min(workload.count if s.done is None else s.done for s in taken)
        if shortest < workload.count:
            figure.note = f"(stopped at the time budget after {shortest} of {workload.count})"
        if all(s.latencies_ns for s in taken):
            p50s, p99s = [], []
            for s in taken:
                ordered = sorted(s.latencies_ns or [])
                p50s.append(_percentile(ordered, 0.50) / 1e9)
                p99s.append(_percentile(ordered, 0.99) / 1e9)
            figure.p50 = statistics.median(p50s)
            figure.p99 = statistics.median(p99s)
    workload.figures = [figure for figure, _ in contenders]


# --------------------------------------------------------------------------
# In-process workloads


def _payload(size: int) -> bytes:
    return b"k" * size


def _expect_message(message: Any, size: int, who: str) -> None:
    if message is None:
        raise BenchError(f"{who}: a message did not arrive within {WAIT_SECONDS} s")
    content = getattr(message, "content", message)
    if len(content) != size:
        raise BenchError(f"{who}: got {len(content)} bytes instead of {size}")


def kelvoq_local_one_thread(kqueue: kelvoq.KelvoQueue) -> Measure:
    counter = iter(range(1 << 62))

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = b"one-%d" % next(counter)
        push, pop = kqueue.push, kqueue.pop
        last = None
        start = time.perf_counter()
        for _ in range(n):
            push(topic, payload)
        for _ in range(n):
            last = pop(topic, WAIT_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_message(last, SMALL, "kelvoq")
        return Sample(elapsed)

    return run


def _push_batches(push_many: Callable[[bytes, list[bytes]], Any], topic: bytes, payload: bytes, n: int) -> None:
    batch = [payload] * BATCH
    full, rest = divmod(n, BATCH)
    for _ in range(full):
        push_many(topic, batch)
    if rest:
        push_many(topic, batch[:rest])


def _pop_batches(pop_many: Callable[[bytes, int, int], Any], topic: bytes, n: int, size: int, who: str) -> None:
    """Pop n messages by BATCH; raises BenchError when fewer arrive in time."""
    got = 0
    last: Any = None
    while got < n:
        messages = pop_many(topic, min(BATCH, n - got), WAIT_SECONDS)
        if not messages:
            break
        got += len(messages)
        last = messages[-1]
    if got != n:
        raise BenchError(f"{who}: pop_many returned {got} of {n} messages within {WAIT_SECONDS} s")
    _expect_message(last, size, who)


def kelvoq_local_batches(kqueue: kelvoq.KelvoQueue) -> Measure:
    counter = iter(range(1 << 62))

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = b"many-%d" % next(counter)
        queue_any: Any = kqueue
        start = time.perf_counter()
        _push_batches(queue_any.push_many, topic, payload, n)
        _pop_batches(queue_any.pop_many, topic, n, SMALL, "kelvoq")
        return Sample(time.perf_counter() - start)

    return run


def _missing_leases(queue_type: type) -> str:
    """NO_LEASES when this build's queue type lacks the lease calls, else ""."""
    return "" if all(hasattr(queue_type, name) for name in LEASE_METHODS) else NO_LEASES


def _reserve_and_ack(queue_any: Any, topic: bytes, n: int, size: int, who: str) -> None:
    """Reserves and acknowledges n messages of topic one at a time; raises
    BenchError when one does not come or an ack is refused."""
    reserve, ack = queue_any.reserve, queue_any.ack
    acked = 0
    last = None
    for _ in range(n):
        message = reserve(topic, WAIT_SECONDS, lease=LEASE_SECONDS)
        if message is None:
            break
        acked += ack(message)
        last = message
    if acked != n:
        raise BenchError(f"{who}: {acked} of {n} messages reserved and acknowledged within {WAIT_SECONDS} s")
    _expect_message(last, size, who)


def kelvoq_local_reserve(kqueue: kelvoq.KelvoQueue) -> Measure:
    """Push N, then reserve and ack them one at a time: a message's whole
    life under a lease, against push N then pop N."""
    counter = iter(range(1 << 62))

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = b"lease-%d" % next(counter)
        push = kqueue.push
        start = time.perf_counter()
        for _ in range(n):
            push(topic, payload)
        _reserve_and_ack(kqueue, topic, n, SMALL, "kelvoq")
        elapsed = time.perf_counter() - start
        _expect_empty(kqueue, topic, "kelvoq")
        return Sample(elapsed)

    return run


def _expect_empty(queue_any: Any, topic: bytes, who: str) -> None:
    """Raises BenchError when topic still holds messages, ready or leased."""
    ready = queue_any.size(topic)
    leased = queue_any.leased(topic) if hasattr(queue_any, "leased") else 0
    if ready or leased:
        raise BenchError(f"{who}: {ready} ready and {leased} leased messages left after every ack")


def stdlib_local_one_thread(factory: Callable[[], Any]) -> Measure:
    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        fifo = factory()
        put, get = fifo.put, fifo.get
        last = None
        start = time.perf_counter()
        for _ in range(n):
            put(payload)
        for _ in range(n):
            last = get()
        elapsed = time.perf_counter() - start
        _expect_message(last, SMALL, type(fifo).__name__)
        return Sample(elapsed)

    return run


def _two_threads(produce: Callable[[], None], consume: Callable[[], int], n: int, who: str) -> Sample:
    gate = threading.Barrier(3)
    received: list[int] = []

    def producer() -> None:
        gate.wait()
        produce()

    def consumer() -> None:
        gate.wait()
        received.append(consume())

    threads = [threading.Thread(target=producer), threading.Thread(target=consumer)]
    for thread in threads:
        thread.start()
    gate.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if received != [n]:
        raise BenchError(f"{who}: the consumer received {received[0] if received else 0} of {n} messages")
    return Sample(elapsed)


def kelvoq_local_two_threads(kqueue: kelvoq.KelvoQueue) -> Measure:
    counter = iter(range(1 << 62))

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = b"two-%d" % next(counter)

        def produce() -> None:
            push = kqueue.push
            for _ in range(n):
                push(topic, payload)

        def consume() -> int:
            pop = kqueue.pop
            got = 0
            for _ in range(n):
                if pop(topic, WAIT_SECONDS) is None:
                    break
                got += 1
            return got

        return _two_threads(produce, consume, n, "kelvoq")

    return run


def stdlib_local_two_threads(factory: Callable[[], Any]) -> Measure:
    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        fifo = factory()

        def produce() -> None:
            put = fifo.put
            for _ in range(n):
                put(payload)

        def consume() -> int:
            get = fifo.get
            for _ in range(n):
                get()
            return n

        return _two_threads(produce, consume, n, type(fifo).__name__)

    return run


# --------------------------------------------------------------------------
# Servers: a kelvoq engine, Redis and the plain-socket floor, each in its own
# process so that the client side of every contender has a core to itself.


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def _exit_when_parent_goes(conn: multiprocessing.connection.Connection) -> None:
    # A server process must not outlive the benchmark, even one that was
    # killed before it could stop its servers.
    def watch() -> None:
        try:
            while True:
                conn.recv()
        except (EOFError, OSError):
            os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def kelvoq_server_main(
    url: str, threads: int, conn: multiprocessing.connection.Connection, settings: dict[str, Any] | None = None
) -> None:
    """Serves url until the parent goes; answers run()'s status first, or
    the text of the error when the engine cannot even be built."""
    try:
        engine = kelvoq.KelvoEngine(url, threads, **(settings or {}))
    except Exception as exc:  # an unknown setting or address form on this build
        conn.send(f"{type(exc).__name__}: {exc}")
        return
    status = engine.run()
    conn.send(status)
    if status != 0:
        engine.destroy()
        return
    try:
        while True:
            try:
                command = conn.recv()
            except (EOFError, OSError):
                break
            if command[0] == "drain":
                _, name, topic, n = command
                local = engine.get_queue(name)
                got = 0
                while got < n and local.pop(topic, 1) is not None:
                    got += 1
                conn.send(got)
            else:
                break
    finally:
        engine.stop()
        engine.destroy()


def floor_server_main(conn: multiprocessing.connection.Connection) -> None:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    conn.send(listener.getsockname()[1])
    _exit_when_parent_goes(conn)
    while True:
        peer, _ = listener.accept()
        threading.Thread(target=_floor_connection, args=(peer,), daemon=True).start()


def _recv_exact(sock: socket.socket, size: int) -> bytes:
    data = sock.recv(size)
    while data and len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            return b""
        data += more
    return data


def _recv_into_exact(sock: socket.socket, buffer: memoryview) -> bool:
    """Fill buffer from sock; False when the stream ended first."""
    filled = 0
    while filled < len(buffer):
        got = sock.recv_into(buffer[filled:])
        if not got:
            return False
        filled += got
    return True


def _floor_connection(sock: socket.socket) -> None:
    # First byte E: echo 64-byte messages until end of stream.
    # First byte P: an 8-byte message size, then echo messages of that size.
    # First byte S: per batch, an 8-byte byte count, that many bytes, one
    # byte back once all of them are in.
    # A client that goes away mid-message (an interrupted run) just ends
    # its connection.
    with sock, contextlib.suppress(ConnectionError):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mode = _recv_exact(sock, 1)
        if mode == b"E":
            while message := _recv_exact(sock, SMALL):
                sock.sendall(message)
        elif mode == b"P":
            header = _recv_exact(sock, 8)
            if not header:
                return
            echo = memoryview(bytearray(struct.unpack("<Q", header)[0]))
            while _recv_into_exact(sock, echo):
                sock.sendall(echo)
        elif mode == b"S":
            sink = memoryview(bytearray(MIB))
            while header := _recv_exact(sock, 8):
                left = struct.unpack("<Q", header)[0]
                while left:
                    got = sock.recv_into(sink[: min(left, MIB)])
                    if not got:
                        return
                    left -= got
                sock.sendall(b"k")


@dataclass
class Servers:
    kelvoq_url: str
    kelvoq_control: multiprocessing.connection.Connection
    floor_port: int
    redis_port: int | None
    redis_missing: str
    nats_url: str | None = None
    nats_missing: str = ""
    # ZeroMQ needs no server; its helper processes start per workload.
    zmq_missing: str = ""
    beanstalkd_port: int | None = None
    beanstalkd_missing: str = ""

    def drain(self, name: bytes, topic: bytes, n: int) -> None:
        """Empty a topic on the server in-process, outside the timed part;
        raises BenchError unless it held exactly n messages."""
        _drain_engine(self.kelvoq_control, name, topic, n)


def _drain_engine(control: multiprocessing.connection.Connection, name: bytes, topic: bytes, n: int) -> None:
    control.send(("drain", name, topic, n))
    if not control.poll(n + WAIT_SECONDS):
        raise BenchError("the kelvoq server did not answer")
    held = control.recv()
    if held != n:
        raise BenchError(f"the kelvoq server held {held} of {n} pushed messages")


class EngineUnavailable(Exception):
    """This build cannot serve the address or settings asked for."""


class EngineProcess:
    """A kelvoq engine with settings of its own (a Unix socket, TLS, a
    token), served in a process of its own as the main one is."""

    def __init__(self, url: str, **settings: Any) -> None:
        """Raises EngineUnavailable when this build rejects url or settings,
        BenchError when the engine does not come up."""
        context = multiprocessing.get_context("spawn")
        self.url = url
        self.control, child_end = context.Pipe()
        self.process = context.Process(
            target=kelvoq_server_main,
            args=(url, SERVER_THREADS, child_end, settings),
            name="kelvoq-server",
            daemon=True,
        )
        self.process.start()
        child_end.close()
        try:
            if not self.control.poll(WAIT_SECONDS * 3):
                raise BenchError(f"the kelvoq server on {url} did not start")
            status = self.control.recv()
        except EOFError:
            self.close()
            raise BenchError(f"the kelvoq server on {url} ended at start") from None
        except BaseException:
            self.close()
            raise
        if isinstance(status, str):
            self.close()
            raise EngineUnavailable(status)
        if status != 0:
            self.close()
            raise BenchError(f"the kelvoq server's run() returned {status} on {url}")

    def drain(self, name: bytes, topic: bytes, n: int) -> None:
        _drain_engine(self.control, name, topic, n)

    def close(self) -> None:
        if not self.control.closed:
            _stop_process(self.process, self.control)


def _set_parent_death_signal() -> None:
    # Redis must not outlive the benchmark if the benchmark is killed.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _redis_missing_reason(redis_server: str | None) -> str:
    if redis_server is None:
        return "redis-server is not installed (Debian: apt-get install redis-server)"
    try:
        import redis  # noqa: F401
    except ImportError:
        return "redis-py is not installed (pip install 'redis[hiredis]')"
    return ""


@contextlib.contextmanager
def start_servers(options: argparse.Namespace) -> Iterator[Servers]:
    context = multiprocessing.get_context("spawn")
    with contextlib.ExitStack() as stack:
        port = _free_port()
        url = f"tcp://127.0.0.1:{port}"
        control, child_end = context.Pipe()
        server = context.Process(
            target=kelvoq_server_main, args=(url, SERVER_THREADS, child_end), name="kelvoq-server", daemon=True
        )
        server.start()
        stack.callback(_stop_process, server, control)
        if not control.poll(WAIT_SECONDS) or control.recv() != 0:
            raise BenchError(f"the kelvoq server could not start on {url}")

        floor_control, floor_end = context.Pipe()
        floor = context.Process(target=floor_server_main, args=(floor_end,), name="floor-server", daemon=True)
        floor.start()
        stack.callback(_stop_process, floor, floor_control)
        if not floor_control.poll(WAIT_SECONDS):
            raise BenchError("the socket floor server did not start")
        floor_port = floor_control.recv()

        redis_port, missing = _start_redis(options, stack)
        servers = Servers(url, control, floor_port, redis_port, missing)
        servers.zmq_missing = "skipped (--no-zmq)" if options.no_zmq else _zmq_missing_reason()
        servers.nats_url, servers.nats_missing = _start_nats(options, stack)
        servers.beanstalkd_port, servers.beanstalkd_missing = _start_beanstalkd(options, stack)
        yield servers


def _start_redis(
    options: argparse.Namespace, stack: contextlib.ExitStack, extra: list[str] | None = None, port: int = 0
) -> tuple[int | None, str]:
    """Start redis-server on port (0: a free one) of 127.0.0.1 with
    persistence off (and the extra arguments), stopped by stack; returns
    its port, or None and the reason why there is none."""
    redis_server = None if options.no_redis else shutil.which(options.redis_server)
    missing = "skipped (--no-redis)" if options.no_redis else _redis_missing_reason(redis_server)
    if missing or redis_server is None:
        return None, missing
    port = port or _free_port()
    process = subprocess.Popen(
        [redis_server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"]
        + ["--daemonize", "no", "--protected-mode", "yes", "--loglevel", "warning"]
        + (extra or []),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=_set_parent_death_signal,
    )
    stack.callback(_stop_subprocess, process)
    if not _wait_for_redis(port, process):
        return None, "redis-server did not start"
    return port, ""


def _zmq_missing_reason() -> str:
    try:
        import zmq  # noqa: F401
    except ImportError:
        return "pyzmq is not installed (pip install pyzmq)"
    return ""


def _start_nats(options: argparse.Namespace, stack: contextlib.ExitStack) -> tuple[str | None, str]:
    """Start nats-server with JetStream on a free loopback port, stopped by
    stack; returns its URL, or None and the reason why there is none."""
    if options.no_nats:
        return None, "skipped (--no-nats)"
    nats_server = shutil.which(options.nats_server)
    if nats_server is None:
        return None, "nats-server is not installed (Debian: apt-get install nats-server)"
    try:
        import nats  # noqa: F401
    except ImportError:
        return None, "nats-py is not installed (pip install nats-py)"
    # Registered before the server's own stop, so it runs after it.
    store = stack.enter_context(
        tempfile.TemporaryDirectory(prefix="kelvoq-bench-nats-", ignore_cleanup_errors=True)
    )
    port = _free_port()
    process = subprocess.Popen(
        [nats_server, "--addr", "127.0.0.1", "--port", str(port), "--jetstream", "--store_dir", store],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=_set_parent_death_signal,
    )
    stack.callback(_stop_subprocess, process)
    if not _wait_for_nats(port, process):
        return None, "nats-server did not start"
    return f"nats://127.0.0.1:{port}", ""


def _start_beanstalkd(options: argparse.Namespace, stack: contextlib.ExitStack) -> tuple[int | None, str]:
    """Start beanstalkd on a free loopback port without a binlog (jobs in
    memory only, as kelvoq's), stopped by stack; returns its port, or None
    and the reason why there is none."""
    if options.no_beanstalkd:
        return None, "skipped (--no-beanstalkd)"
    beanstalkd = shutil.which(options.beanstalkd)
    if beanstalkd is None:
        return None, "beanstalkd is not installed (Debian: apt-get install beanstalkd)"
    try:
        import greenstalk  # noqa: F401
    except ImportError:
        return None, "greenstalk is not installed (pip install greenstalk)"
    port = _free_port()
    process = subprocess.Popen(
        [beanstalkd, "-l", "127.0.0.1", "-p", str(port)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=_set_parent_death_signal,
    )
    stack.callback(_stop_subprocess, process)
    if not _wait_for_port(port, process):
        return None, "beanstalkd did not start"
    return port, ""


def _wait_for_port(port: int, process: subprocess.Popen[bytes]) -> bool:
    """True once something accepts connections on port while process runs."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def _wait_for_nats(port: int, process: subprocess.Popen[bytes]) -> bool:
    # A ready server greets every new connection with an INFO line.
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as probe:
                if probe.recv(4) == b"INFO":
                    return True
        except OSError:
            time.sleep(0.05)
    return False


def _wait_for_redis(port: int, process: subprocess.Popen[bytes], ssl_ca_certs: str | None = None) -> bool:
    import redis

    if ssl_ca_certs is None:
        client = redis.Redis(host="127.0.0.1", port=port)
    else:
        client = redis.Redis(host="127.0.0.1", port=port, ssl=True, ssl_ca_certs=ssl_ca_certs)
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        try:
            if client.ping():
                client.close()
                return True
        except redis.exceptions.ConnectionError:
            time.sleep(0.05)
    client.close()
    return False


def _stop_process(process: multiprocessing.process.BaseProcess, control: multiprocessing.connection.Connection) -> None:
    with contextlib.suppress(OSError):
        control.send(("stop",))
    control.close()
    process.join(WAIT_SECONDS)
    if process.is_alive():
        process.terminate()
        process.join(WAIT_SECONDS)


def _stop_subprocess(process: subprocess.Popen[bytes]) -> None:
    process.terminate()
    try:
        process.wait(WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# --------------------------------------------------------------------------
# Remote workloads


def _topics(prefix: str) -> Iterator[bytes]:
    number = 0
    while True:
        number += 1
        yield f"{prefix}-{number}".encode()


def kelvoq_remote_push(servers: Servers | EngineProcess, client: kelvoq.KelvoClient) -> Measure:
    name = b"bench-push"
    remote = client.get_queue(name)
    topics = _topics("push")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = next(topics)
        fence = topic + b"-fence"
        push = remote.push
        start = time.perf_counter()
        for _ in range(n):
            push(topic, payload)
        # Pushes get no answer; the pop behind them on the same connection
        # returns only after the server has executed every one of them.
        push(fence, b"f")
        arrived = remote.pop(fence, WAIT_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_message(arrived, 1, "kelvoq")
        servers.drain(name, topic, n)
        return Sample(elapsed)

    return run


def redis_push(redis_client: Any, batch: int) -> Measure:
    keys = _topics("push")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        key = next(keys)
        if batch <= 1:
            lpush = redis_client.lpush
            start = time.perf_counter()
            for _ in range(n):
                lpush(key, payload)
            elapsed = time.perf_counter() - start
        else:
            pipe = redis_client.pipeline(transaction=False)
            start = time.perf_counter()
            for first in range(0, n, batch):
                for _ in range(min(batch, n - first)):
                    pipe.lpush(key, payload)
                pipe.execute()
            elapsed = time.perf_counter() - start
        stored = redis_client.llen(key)
        redis_client.delete(key)
        if stored != n:
            raise BenchError(f"Redis holds {stored} of {n} pushed messages")
        return Sample(elapsed)

    return run


def _floor_socket(servers: Servers, mode: bytes) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", servers.floor_port), timeout=WAIT_SECONDS)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(mode)
    return sock


def floor_sendall(sock: socket.socket) -> Measure:
    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        sock.sendall(struct.pack("<Q", n * SMALL))
        sendall = sock.sendall
        start = time.perf_counter()
        for _ in range(n):
            sendall(payload)
        ack = sock.recv(1)
        elapsed = time.perf_counter() - start
        if ack != b"k":
            raise BenchError("the sink closed the connection")
        return Sample(elapsed)

    return run


def kelvoq_round_trip(client: kelvoq.KelvoClient) -> Measure:
    remote = client.get_queue(b"bench-rt")
    topics = _topics("rt")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = next(topics)
        push, pop, clock = remote.push, remote.pop, time.perf_counter_ns
        latencies: list[int] = []
        record = latencies.append
        start = time.perf_counter()
        budget_end = clock() + SAMPLE_BUDGET_NS
        for _ in range(n):
            began = clock()
            push(topic, payload)
            message = pop(topic, WAIT_SECONDS)
            ended = clock()
            record(ended - began)
            if message is None:
                raise BenchError(f"kelvoq: a message did not come back within {WAIT_SECONDS} s")
            if ended > budget_end:
                break
        return Sample(time.perf_counter() - start, latencies, len(latencies))

    return run


def redis_round_trip(redis_client: Any) -> Measure:
    keys = _topics("rt")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        key = next(keys)
        lpush, brpop, clock = redis_client.lpush, redis_client.brpop, time.perf_counter_ns
        latencies: list[int] = []
        record = latencies.append
        start = time.perf_counter()
        budget_end = clock() + SAMPLE_BUDGET_NS
        for _ in range(n):
            began = clock()
            lpush(key, payload)
            reply = brpop(key, timeout=WAIT_SECONDS)
            ended = clock()
            record(ended - began)
            if reply is None:
                raise BenchError(f"Redis: a message did not come back within {WAIT_SECONDS} s")
            if ended > budget_end:
                break
        return Sample(time.perf_counter() - start, latencies, len(latencies))

    return run


def floor_ping_pong(sock: socket.socket) -> Measure:
    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        sendall, recv, clock = sock.sendall, sock.recv, time.perf_counter_ns
        latencies: list[int] = []
        record = latencies.append
        start = time.perf_counter()
        budget_end = clock() + SAMPLE_BUDGET_NS
        for _ in range(n):
            began = clock()
            sendall(payload)
            answer = recv(SMALL)
            while 0 < len(answer) < SMALL:
                answer += recv(SMALL - len(answer))
            ended = clock()
            record(ended - began)
            if not answer:
                raise BenchError("the echo server closed the connection")
            if ended > budget_end:
                break
        return Sample(time.perf_counter() - start, latencies, len(latencies))

    return run


def kelvoq_payload(servers: Servers, client: kelvoq.KelvoClient, size: int) -> Measure:
    remote = client.get_queue(b"bench-size")
    topics = _topics(f"size-{size}")

    def run(n: int) -> Sample:
        payload = _payload(size)
        topic = next(topics)
        push, pop = remote.push, remote.pop
        last = None
        start = time.perf_counter()
        for _ in range(n):
            push(topic, payload)
        for _ in range(n):
            last = pop(topic, WAIT_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_message(last, size, "kelvoq")
        return Sample(elapsed)

    return run


def redis_payload(redis_client: Any, size: int) -> Measure:
    keys = _topics(f"size-{size}")

    def run(n: int) -> Sample:
        payload = _payload(size)
        key = next(keys)
        lpush, brpop = redis_client.lpush, redis_client.brpop
        last = None
        start = time.perf_counter()
        for _ in range(n):
            lpush(key, payload)
        for _ in range(n):
            last = brpop(key, timeout=WAIT_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_message(None if last is None else last[1], size, "Redis")
        return Sample(elapsed)

    return run


def floor_echo(sock: socket.socket, size: int) -> Measure:
    """Ping-pong of size-byte messages: the floor under kelvoq's push-then-pop."""

    def run(n: int) -> Sample:
        payload = _payload(size)
        echo = memoryview(bytearray(size))
        sendall = sock.sendall
        start = time.perf_counter()
        for _ in range(n):
            sendall(payload)
            if not _recv_into_exact(sock, echo):
                raise BenchError("the echo server closed the connection")
        return Sample(time.perf_counter() - start)

    return run


# --------------------------------------------------------------------------
# kelvoq's batch calls over the network


def kelvoq_remote_push_many(servers: Servers, client: kelvoq.KelvoClient) -> Measure:
    name = b"bench-push"
    remote: Any = client.get_queue(name)
    topics = _topics("push-many")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = next(topics)
        fence = topic + b"-fence"
        start = time.perf_counter()
        _push_batches(remote.push_many, topic, payload, n)
        # As for single pushes: the pop returns once every batch before it
        # on this connection has been executed.
        remote.push(fence, b"f")
        arrived = remote.pop(fence, WAIT_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_message(arrived, 1, "kelvoq")
        servers.drain(name, topic, n)
        return Sample(elapsed)

    return run


def kelvoq_drain(client: kelvoq.KelvoClient, batched: bool) -> Measure:
    """Times emptying a topic that already holds n messages."""
    remote: Any = client.get_queue(b"bench-drain")
    topics = _topics("drain-many" if batched else "drain")
    fill_in_batches = not _missing_batches(type(remote))

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = next(topics)
        if fill_in_batches:
            _push_batches(remote.push_many, topic, payload, n)
        else:
            for _ in range(n):
                remote.push(topic, payload)
        # Waits until the server has queued all of them, so that the timed
        # part below is pops only.
        remote.push(topic + b"-fence", b"f")
        _expect_message(remote.pop(topic + b"-fence", WAIT_SECONDS), 1, "kelvoq")
        start = time.perf_counter()
        if batched:
            _pop_batches(remote.pop_many, topic, n, SMALL, "kelvoq")
        else:
            pop = remote.pop
            got = 0
            last = None
            for _ in range(n):
                message = pop(topic, WAIT_SECONDS)
                if message is None:
                    break
                got += 1
                last = message
            if got != n:
                raise BenchError(f"kelvoq: pop returned {got} of {n} messages within {WAIT_SECONDS} s")
            _expect_message(last, SMALL, "kelvoq")
        return Sample(time.perf_counter() - start)

    return run


# --------------------------------------------------------------------------
# Reach: Unix sockets, TLS and authentication, each against kelvoq over
# plain TCP and, for TLS, against Redis over TLS


def make_certificates(directory: str) -> dict[str, str]:
    """A CA and a server certificate for localhost and 127.0.0.1, signed by
    it, made with the openssl command; raises BenchError when that fails."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise BenchError("openssl is not installed (Debian: apt-get install openssl)")
    files = {name: os.path.join(directory, name) for name in ("ca.crt", "ca.key", "server.crt", "server.key")}
    csr = os.path.join(directory, "server.csr")
    extensions = os.path.join(directory, "server.ext")
    with open(extensions, "w", encoding="ascii") as out:
        out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        ["req", "-x509", *key, "-keyout", files["ca.key"], "-out", files["ca.crt"], "-days", "2"]
        + ["-subj", "/CN=kelvoq bench CA"],
        ["req", *key, "-keyout", files["server.key"], "-out", csr, "-subj", "/CN=localhost"],
        ["x509", "-req", "-in", csr, "-CA", files["ca.crt"], "-CAkey", files["ca.key"], "-CAcreateserial"]
        + ["-out", files["server.crt"], "-days", "2", "-extfile", extensions],
    ]
    for step in steps:
        try:
            done = subprocess.run([openssl, *step], capture_output=True, text=True, timeout=WAIT_SECONDS)
        except (OSError, subprocess.SubprocessError) as exc:
            raise BenchError(f"openssl {step[0]} failed: {exc}") from None
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["?"])[-1]
            raise BenchError(f"openssl {step[0]} failed: {last}")
    return files


def _start_redis_tls(
    options: argparse.Namespace, stack: contextlib.ExitStack, certificates: dict[str, str]
) -> tuple[int | None, str]:
    """Start redis-server with only a TLS port, on a free loopback port and
    with persistence off, stopped by stack; returns the port, or None and
    why there is none (among the reasons: a build without TLS)."""
    if options.no_redis:
        return None, "skipped (--no-redis)"
    redis_server = shutil.which(options.redis_server)
    missing = _redis_missing_reason(redis_server)
    if missing or redis_server is None:
        return None, missing
    port = _free_port()
    log = stack.enter_context(tempfile.TemporaryFile(prefix="kelvoq-bench-redis-tls-"))
    process = subprocess.Popen(
        [redis_server, "--port", "0", "--tls-port", str(port), "--bind", "127.0.0.1"]
        + ["--tls-cert-file", certificates["server.crt"], "--tls-key-file", certificates["server.key"]]
        + ["--tls-ca-cert-file", certificates["ca.crt"], "--tls-auth-clients", "no"]
        + ["--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"],
        stdin=subprocess.DEVNULL,
        stdout=log,
        stderr=subprocess.STDOUT,
        preexec_fn=_set_parent_death_signal,
    )
    stack.callback(_stop_subprocess, process)
    if _wait_for_redis(port, process, ssl_ca_certs=certificates["ca.crt"]):
        return port, ""
    log.seek(0)
    said = log.read().decode(errors="replace")
    if process.poll() is not None and "tls" in said.lower():
        return None, "this redis-server was built without TLS"
    last = (said.strip().splitlines() or ["no output"])[-1]
    return None, f"redis-server with TLS did not start ({last})"


def _redis_tls_client(port: int, certificates: dict[str, str]) -> Any:
    import redis

    return redis.Redis(host="127.0.0.1", port=port, ssl=True, ssl_ca_certs=certificates["ca.crt"])


def kelvoq_connect(url: str, settings: dict[str, Any]) -> Measure:
    """Connect, then one request with an answer (the size of a topic); the
    clock stops at the answer, and the connection is closed after it."""

    def run(n: int) -> Sample:
        clock = time.perf_counter_ns
        latencies: list[int] = []
        record = latencies.append
        start = time.perf_counter()
        budget_end = clock() + SAMPLE_BUDGET_NS
        for _ in range(n):
            began = clock()
            client = kelvoq.KelvoClient(url, **settings)
            try:
                size = client.get_queue(b"bench-connect").size(b"first")
                ended = clock()
            finally:
                client.close()
            record(ended - began)
            if size != 0:
                raise BenchError(f"kelvoq: an empty topic has size {size}")
            if ended > budget_end:
                break
        return Sample(time.perf_counter() - start, latencies, len(latencies))

    return run


# --------------------------------------------------------------------------
# Leases: reserve and acknowledge, against the peers' own ways of doing it.
# Each round fills a topic outside the timed part and times taking every
# message out of it under a lease; afterwards the queue must be empty.


def _fill(remote: Any, topic: bytes, payload: bytes, n: int) -> None:
    """Queues n messages on a remote topic and waits until the server holds them."""
    if _missing_batches(type(remote)):
        for _ in range(n):
            remote.push(topic, payload)
    else:
        _push_batches(remote.push_many, topic, payload, n)
    remote.push(topic + b"-fence", b"f")
    _expect_message(remote.pop(topic + b"-fence", WAIT_SECONDS), 1, "kelvoq")


def kelvoq_remote_reserve(client: kelvoq.KelvoClient, batched: bool) -> Measure:
    """Reserve + ack one at a time, or reserve_many + ack_many by BATCH."""
    remote: Any = client.get_queue(b"bench-lease")
    topics = _topics("lease-many" if batched else "lease")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = next(topics)
        _fill(remote, topic, payload, n)
        start = time.perf_counter()
        if batched:
            reserve_many, ack_many = remote.reserve_many, remote.ack_many
            acked = 0
            while acked < n:
                messages = reserve_many(topic, min(BATCH, n - acked), WAIT_SECONDS, lease=LEASE_SECONDS)
                if not messages:
                    break
                got = ack_many(messages)
                acked += got
                if got != len(messages):
                    break
            if acked != n:
                raise BenchError(f"kelvoq: {acked} of {n} messages reserved and acknowledged")
        else:
            _reserve_and_ack(remote, topic, n, SMALL, "kelvoq")
        elapsed = time.perf_counter() - start
        _expect_empty(remote, topic, "kelvoq")
        return Sample(elapsed)

    return run


BEANSTALKD_TUBE = "kelvoq-bench"


class BeanstalkdQueue:
    """beanstalkd through greenstalk: put n jobs, then reserve and delete
    them one at a time (beanstalkd has no batch reserve or delete)."""

    def __init__(self, port: int) -> None:
        import greenstalk

        self.client = greenstalk.Client(
            ("127.0.0.1", port), encoding=None, use=BEANSTALKD_TUBE, watch=BEANSTALKD_TUBE
        )

    def __call__(self, n: int) -> Sample:
        import greenstalk

        payload = _payload(SMALL)
        put, reserve, delete = self.client.put, self.client.reserve, self.client.delete
        for _ in range(n):
            put(payload, ttr=int(LEASE_SECONDS))
        last = None
        start = time.perf_counter()
        try:
            for _ in range(n):
                last = reserve(timeout=WAIT_SECONDS)
                delete(last)
        except greenstalk.TimedOutError:
            raise BenchError(f"beanstalkd: a job did not come within {WAIT_SECONDS} s") from None
        elapsed = time.perf_counter() - start
        _expect_message(None if last is None else last.body, SMALL, "beanstalkd")
        tube = self.client.stats_tube(BEANSTALKD_TUBE)
        left = sum(int(tube[key]) for key in ("current-jobs-ready", "current-jobs-reserved"))
        if left:
            raise BenchError(f"beanstalkd still holds {left} of {n} deleted jobs")
        return Sample(elapsed)

    def close(self) -> None:
        self.client.close()


REDIS_GROUP = "kelvoq-bench"


def redis_stream_group(redis_client: Any, batched: bool) -> Measure:
    """A Redis stream read by a consumer group: XADD n entries, then
    XREADGROUP and XACK them one at a time, or by BATCH."""
    keys = _topics("stream")
    count = BATCH if batched else 1

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        key = next(keys)
        pipe = redis_client.pipeline(transaction=False)
        for first in range(0, n, PIPELINE_BATCH):
            for _ in range(min(PIPELINE_BATCH, n - first)):
                pipe.xadd(key, {b"m": payload})
            pipe.execute()
        redis_client.xgroup_create(key, REDIS_GROUP, id="0")
        readgroup, xack = redis_client.xreadgroup, redis_client.xack
        acked = 0
        last = None
        try:
            start = time.perf_counter()
            while acked < n:
                reply = readgroup(
                    REDIS_GROUP, "bench", {key: ">"}, count=min(count, n - acked), block=WAIT_SECONDS * 1000
                )
                if not reply:
                    break
                entries = reply[0][1]
                acked += xack(key, REDIS_GROUP, *(entry_id for entry_id, _ in entries))
                last = entries[-1][1][b"m"]
            elapsed = time.perf_counter() - start
            pending = redis_client.xpending(key, REDIS_GROUP)["pending"]
        finally:
            redis_client.delete(key)
        if acked != n or pending:
            raise BenchError(f"Redis streams: {acked} of {n} entries acknowledged, {pending} still pending")
        _expect_message(last, SMALL, "Redis streams")
        return Sample(elapsed)

    return run


NATS_LEASE_STREAM = "KELVOQ_BENCH_LEASE"
NATS_LEASE_SUBJECT = "kelvoq.bench.lease"


class NatsPullConsumer:
    """A JetStream work-queue stream in memory with a pull consumer and
    explicit acks: publish n (untimed), then fetch and ack them one at a
    time, or fetch by BATCH and ack each. JetStream's ack is a publish that
    gets no answer, so this row waits for no acknowledgement, unlike
    kelvoq's, beanstalkd's and Redis's; the stream must be empty afterwards."""

    def __init__(self, connection: NatsConnection, batched: bool) -> None:
        from nats.js.api import RetentionPolicy, StorageType

        self.connection = connection
        self.batched = batched
        self.js = connection.client.jetstream()
        self.rounds = iter(range(1, 1 << 62))
        connection.run(
            self.js.add_stream(
                name=NATS_LEASE_STREAM,
                subjects=[f"{NATS_LEASE_SUBJECT}.>"],
                retention=RetentionPolicy.WORK_QUEUE,
                storage=StorageType.MEMORY,
            ),
            WAIT_SECONDS,
        )

    def __call__(self, n: int) -> Sample:
        from nats.js.api import AckPolicy, ConsumerConfig

        number = next(self.rounds)
        subject = f"{NATS_LEASE_SUBJECT}.{number}"
        durable = f"lease-{number}"
        payload = _payload(SMALL)
        js = self.js
        size = BATCH if self.batched else 1
        subscription = self.connection.run(
            js.pull_subscribe(
                subject,
                durable=durable,
                stream=NATS_LEASE_STREAM,
                config=ConsumerConfig(ack_policy=AckPolicy.EXPLICIT, ack_wait=LEASE_SECONDS),
            ),
            WAIT_SECONDS,
        )

        async def fill() -> None:
            pending = [await js.publish_async(subject, payload) for _ in range(n)]
            await asyncio.wait_for(js.publish_async_completed(), WAIT_SECONDS)
            refused = sum(1 for future in pending if not future.done() or future.exception() is not None)
            if refused:
                raise BenchError(f"NATS JetStream did not store {refused} of {n} messages")

        async def work() -> Any:
            got = 0
            last = None
            fetch = subscription.fetch
            while got < n:
                messages = await fetch(min(size, n - got), timeout=WAIT_SECONDS)
                for message in messages:
                    await message.ack()
                got += len(messages)
                last = messages[-1]
            return last

        try:
            self.connection.run(fill())
            start = time.perf_counter()
            last = self.connection.run(work())
            elapsed = time.perf_counter() - start
            _expect_message(last.data, SMALL, "NATS JetStream")
            left = self.connection.run(_nats_settle(self.connection, self.js, NATS_LEASE_STREAM), WAIT_SECONDS * 2)
            if left:
                raise BenchError(f"NATS JetStream still holds {left} of {n} acknowledged messages")
        finally:
            with contextlib.suppress(Exception):
                self.connection.run(subscription.unsubscribe(), WAIT_SECONDS)
            with contextlib.suppress(Exception):
                self.connection.run(js.delete_consumer(NATS_LEASE_STREAM, durable), WAIT_SECONDS)
        return Sample(elapsed)

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.connection.run(self.js.delete_stream(NATS_LEASE_STREAM), WAIT_SECONDS)


# --------------------------------------------------------------------------
# Helper processes: the far side of a peer's workload


def _join_or_kill(process: multiprocessing.process.BaseProcess) -> None:
    process.join(WAIT_SECONDS)
    if process.is_alive():
        process.terminate()
        process.join(WAIT_SECONDS)
    if process.is_alive():
        process.kill()
        process.join(WAIT_SECONDS)


def _next_command(conn: multiprocessing.connection.Connection) -> Any:
    """The parent's next command; None for stop, also when the parent is gone."""
    try:
        return conn.recv()
    except (EOFError, OSError):
        return None


class Helper:
    """One spawned process running target(conn, *args).

    The process answers ("ready", detail) once it is set up, or ("error",
    text); afterwards each side speaks the protocol of its workload. None
    asks it to stop, and it also stops when the pipe closes, so close() and
    the death of this process both end it.
    """

    def __init__(self, name: str, target: Callable[..., None], *args: Any, wait: bool = True) -> None:
        """Starts the process and, unless wait is false, waits until it is
        ready; raises BenchError (having stopped it) when it does not get ready."""
        context = multiprocessing.get_context("spawn")
        self.name = name
        self.detail: Any = None
        self.conn, child_end = context.Pipe()
        self.process = context.Process(target=target, args=(child_end, *args), name=name, daemon=True)
        self.process.start()
        # The child holds the only other end now, so its death reads as end
        # of file here instead of as silence.
        child_end.close()
        if wait:
            self.wait_ready()

    def wait_ready(self) -> None:
        """Waits for the ready answer; raises BenchError (having stopped the
        process) when it does not come."""
        try:
            reply = self.receive(WAIT_SECONDS * 3)
            if not isinstance(reply, tuple) or reply[0] != "ready":
                detail = reply[1] if isinstance(reply, tuple) and len(reply) > 1 else reply
                raise BenchError(f"the {self.name} process did not start: {detail}")
        except BaseException:
            self.close()
            raise
        self.detail = reply[1]

    def send(self, message: Any) -> None:
        try:
            self.conn.send(message)
        except OSError as exc:
            raise BenchError(f"the {self.name} process is gone ({exc})") from None

    def receive(self, timeout: float) -> Any:
        """The next answer; raises BenchError when none comes within timeout."""
        try:
            if self.conn.poll(timeout):
                return self.conn.recv()
        except (EOFError, OSError):
            raise BenchError(f"the {self.name} process ended unexpectedly") from None
        raise BenchError(f"the {self.name} process did not answer within {timeout:.0f} s")

    def close(self) -> None:
        """Stops the process; safe to call again."""
        close_helpers([self])

    def _ask_to_stop(self) -> None:
        if not self.conn.closed:
            with contextlib.suppress(OSError):
                self.conn.send(None)
            self.conn.close()


def close_helpers(helpers: list[Helper]) -> None:
    """Stops all of them, asking every one before waiting for any."""
    for helper in helpers:
        helper._ask_to_stop()
    for helper in helpers:
        _join_or_kill(helper.process)


def _helper_failed(conn: multiprocessing.connection.Connection, exc: BaseException) -> None:
    _answer(conn, ("error", f"{type(exc).__name__}: {exc}"))


def _answer(conn: multiprocessing.connection.Connection, message: Any) -> bool:
    """Sends to the parent; False when it is gone (an interrupted run), in
    which case the helper just ends."""
    try:
        conn.send(message)
    except OSError:
        return False
    return True


def _arm(receiver: Helper, n: int, who: str) -> None:
    """Announces a round of n messages to a counting receiver and waits
    until it is ready; raises BenchError when the last round left strays."""
    receiver.send(("expect", n))
    strays = receiver.receive(WAIT_SECONDS)
    if strays:
        raise BenchError(f"{who}: {strays} more messages arrived than were sent")


def _expect_count(got: Any, n: int, who: str) -> None:
    if got != n:
        raise BenchError(f"{who} received {got} of {n} messages")


# --------------------------------------------------------------------------
# ZeroMQ through pyzmq: PUSH -> PULL, and PUSH -> forwarder -> PULL


def _zmq_socket(context: Any, kind: int) -> Any:
    import zmq

    sock = context.socket(kind)
    # Unsent messages must not hold up closing; every send waits at most
    # WAIT_SECONDS for room below the high-water mark.
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.SNDTIMEO, WAIT_SECONDS * 1000)
    return sock


def _zmq_take_waiting(sock: Any, limit: int) -> int:
    """Receives what is there without waiting, at most limit messages."""
    import zmq

    recv = sock.recv
    got = 0
    try:
        while got < limit:
            recv(zmq.NOBLOCK)
            got += 1
    except zmq.Again:
        pass
    return got


def zmq_receiver_main(conn: multiprocessing.connection.Connection) -> None:
    """Far side of the PUSH -> PULL row: counts each announced round."""
    import zmq

    context = zmq.Context()
    pull = _zmq_socket(context, zmq.PULL)
    try:
        try:
            port = pull.bind_to_random_port("tcp://127.0.0.1")
        except zmq.ZMQError as exc:
            _helper_failed(conn, exc)
            return
        conn.send(("ready", port))
        while (command := _next_command(conn)) is not None:
            n = command[1]
            if not _answer(conn, _zmq_take_waiting(pull, 1 << 62)):
                return
            got = 0
            while got < n and pull.poll(WAIT_SECONDS * 1000):
                got += _zmq_take_waiting(pull, n - got)
            if not _answer(conn, got):
                return
    finally:
        pull.close()
        context.term()


class ZmqPushPull:
    """A PUSH socket here; the PULL side counts in a helper process."""

    def __init__(self) -> None:
        import zmq

        self.receiver = Helper("ZeroMQ PULL", zmq_receiver_main)
        self.context = zmq.Context()
        try:
            self.push = _zmq_socket(self.context, zmq.PUSH)
            self.push.connect(f"tcp://127.0.0.1:{self.receiver.detail}")
        except BaseException:
            self.context.destroy(linger=0)
            self.receiver.close()
            raise

    def __call__(self, n: int) -> Sample:
        payload = _payload(SMALL)
        _arm(self.receiver, n, "ZeroMQ")
        send = self.push.send
        start = time.perf_counter()
        for _ in range(n):
            send(payload)
        got = self.receiver.receive(RUN_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_count(got, n, "ZeroMQ: the PULL side")
        return Sample(elapsed)

    def close(self) -> None:
        self.push.close()
        self.context.term()
        self.receiver.close()


def zmq_forwarder_main(conn: multiprocessing.connection.Connection) -> None:
    """PULL from the producers, PUSH to the consumers, until the parent goes."""
    import zmq

    context = zmq.Context()
    front = _zmq_socket(context, zmq.PULL)
    back = _zmq_socket(context, zmq.PUSH)
    try:
        ports = (front.bind_to_random_port("tcp://127.0.0.1"), back.bind_to_random_port("tcp://127.0.0.1"))
    except zmq.ZMQError as exc:
        _helper_failed(conn, exc)
        return
    conn.send(("ready", ports))
    # zmq.proxy never returns; this thread ends the process instead.
    _exit_when_parent_goes(conn)
    zmq.proxy(front, back)


def zmq_producer_main(conn: multiprocessing.connection.Connection, port: int) -> None:
    import zmq

    context = zmq.Context()
    push = _zmq_socket(context, zmq.PUSH)
    try:
        push.connect(f"tcp://127.0.0.1:{port}")
        conn.send(("ready", None))
        payload = _payload(SMALL)
        while (command := _next_command(conn)) is not None:
            sent = 0
            with contextlib.suppress(zmq.Again):
                for _ in range(command[1]):
                    push.send(payload)
                    sent += 1
            if not _answer(conn, sent):
                return
    finally:
        push.close()
        context.term()


def zmq_consumer_main(conn: multiprocessing.connection.Connection, port: int, counts: Any, index: int) -> None:
    """Counts into counts[index] whatever the forwarder hands it.

    The forwarder decides which consumer gets how many, so no consumer knows
    when a round is complete; the parent watches the sum of all four.
    """
    import zmq

    context = zmq.Context()
    pull = _zmq_socket(context, zmq.PULL)
    try:
        pull.connect(f"tcp://127.0.0.1:{port}")
        poller = zmq.Poller()
        poller.register(pull, zmq.POLLIN)
        poller.register(conn.fileno(), zmq.POLLIN)
        conn.send(("ready", None))
        while True:
            events = dict(poller.poll(WAIT_SECONDS * 1000))
            if pull in events:
                counts[index] += _zmq_take_waiting(pull, 1 << 62)
            if conn.fileno() in events and _next_command(conn) is None:
                return
    finally:
        pull.close()
        context.term()


def _wait_for_total(counts: Any, base: int, total: int) -> int:
    """Waits until the counters have grown by total, or stopped growing for
    WAIT_SECONDS; returns by how much they grew."""
    got: int = sum(counts) - base
    progress_at = time.monotonic()
    while got < total:
        time.sleep(0.0005)
        now_got: int = sum(counts) - base
        if now_got != got:
            got, progress_at = now_got, time.monotonic()
        elif time.monotonic() - progress_at > WAIT_SECONDS:
            break
    return got


class ZmqTeam:
    """Four producer processes -> a forwarder process -> four consumer processes."""

    def __init__(self) -> None:
        context = multiprocessing.get_context("spawn")
        self.counts = context.RawArray("q", PROCESSES_EACH_SIDE)
        self.delivered = 0
        self.helpers: list[Helper] = []
        self.producers: list[Helper] = []
        try:
            forwarder = self._start("ZeroMQ forwarder", zmq_forwarder_main)
            forwarder.wait_ready()
            front, back = forwarder.detail
            for index in range(PROCESSES_EACH_SIDE):
                self._start("ZeroMQ consumer", zmq_consumer_main, back, self.counts, index)
            self.producers = [
                self._start("ZeroMQ producer", zmq_producer_main, front) for _ in range(PROCESSES_EACH_SIDE)
            ]
            for helper in self.helpers[1:]:
                helper.wait_ready()
        except BaseException:
            self.close()
            raise

    def _start(self, name: str, target: Callable[..., None], *args: Any) -> Helper:
        helper = Helper(name, target, *args, wait=False)
        self.helpers.append(helper)
        return helper

    def __call__(self, n: int) -> Sample:
        each = n // PROCESSES_EACH_SIDE
        total = each * PROCESSES_EACH_SIDE
        base = sum(self.counts)
        if base != self.delivered:
            raise BenchError(f"ZeroMQ: {base - self.delivered} more messages arrived than were sent")
        start = time.perf_counter()
        for producer in self.producers:
            producer.send(("send", each))
        got = _wait_for_total(self.counts, base, total)
        elapsed = time.perf_counter() - start
        sent = sum(producer.receive(RUN_SECONDS) for producer in self.producers)
        self.delivered = base + got
        if sent != total:
            raise BenchError(f"ZeroMQ: the producers could send {sent} of {total} messages")
        _expect_count(got, total, "ZeroMQ: the consumers")
        return Sample(elapsed)

    def close(self) -> None:
        close_helpers(self.helpers)


# --------------------------------------------------------------------------
# NATS through nats-py (asyncio)

NATS_PUSH_SUBJECT = "kelvoq.bench.push"
NATS_QUEUE_GROUP = "kelvoq-bench"
NATS_REQUEST_SUBJECT = "kelvoq.bench.request"
NATS_STREAM = "KELVOQ_BENCH"
NATS_WORK_SUBJECT = "kelvoq.bench.work"


async def _nats_ignore_error(exc: Exception) -> None:
    # Lost or refused messages show as short counts, which fail the row;
    # the library's own report of them would only repeat that.
    pass


async def _nats_connect(url: str) -> Any:
    import nats

    return await nats.connect(
        url, allow_reconnect=False, connect_timeout=WAIT_SECONDS, error_cb=_nats_ignore_error, name="kelvoq-bench"
    )


def nats_helper_main(conn: multiprocessing.connection.Connection, url: str, role: str) -> None:
    """Far side of a NATS row: role "queue-group" counts each announced
    round over NATS_SUBSCRIBERS queue subscribers; "responder" echoes requests."""
    asyncio.run(_nats_helper(conn, url, role))


async def _nats_helper(conn: multiprocessing.connection.Connection, url: str, role: str) -> None:
    loop = asyncio.get_running_loop()
    commands: asyncio.Queue[Any] = asyncio.Queue()
    counted = 0
    wanted = 0
    arrived = asyncio.Event()

    def readable() -> None:
        command = _next_command(conn)
        if command is None:
            loop.remove_reader(conn.fileno())
        commands.put_nowait(command)

    async def count(message: Any) -> None:
        nonlocal counted
        counted += 1
        if counted == wanted:
            arrived.set()

    try:
        client = await _nats_connect(url)
    except Exception as exc:
        _helper_failed(conn, exc)
        return
    try:
        if role == "queue-group":
            for _ in range(NATS_SUBSCRIBERS):
                await client.subscribe(NATS_PUSH_SUBJECT, queue=NATS_QUEUE_GROUP, cb=count)
        else:

            async def answer(message: Any) -> None:
                await client.publish(message.reply, message.data)

            await client.subscribe(NATS_REQUEST_SUBJECT, cb=answer)
        # Once the server has answered a ping after the subscriptions, it
        # routes to them.
        await client.flush(timeout=WAIT_SECONDS)
        loop.add_reader(conn.fileno(), readable)
        conn.send(("ready", None))
        reported = 0
        while (command := await commands.get()) is not None:
            if not _answer(conn, counted - reported):
                return
            counted, wanted = 0, command[1]
            arrived.clear()
            while counted < wanted:
                seen = counted
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(arrived.wait(), WAIT_SECONDS)
                if counted == seen:
                    break
            reported = counted
            if not _answer(conn, counted):
                return
    finally:
        loop.remove_reader(conn.fileno())
        await client.close()


class NatsConnection:
    """A nats-py connection driven from this thread by an event loop of its own."""

    def __init__(self, url: str) -> None:
        self.loop = asyncio.new_event_loop()
        try:
            self.client = self.run(_nats_connect(url), WAIT_SECONDS * 2)
        except BaseException:
            self.loop.close()
            raise

    def run(self, work: Any, timeout: float = RUN_SECONDS) -> Any:
        """Runs a coroutine to its end; raises TimeoutError after timeout."""
        return self.loop.run_until_complete(asyncio.wait_for(work, timeout))

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.run(self.client.close(), WAIT_SECONDS)
        # The client's own tasks must end before their loop does.
        leftover = asyncio.all_tasks(self.loop)
        for task in leftover:
            task.cancel()
        with contextlib.suppress(Exception):
            self.loop.run_until_complete(asyncio.gather(*leftover, return_exceptions=True))
        self.loop.close()


def nats_publish(connection: NatsConnection, group: Helper) -> Measure:
    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        _arm(group, n, "NATS")
        client = connection.client

        async def publish() -> None:
            send = client.publish
            for _ in range(n):
                await send(NATS_PUSH_SUBJECT, payload)
            await client.flush(timeout=WAIT_SECONDS)

        start = time.perf_counter()
        connection.run(publish())
        got = group.receive(RUN_SECONDS)
        elapsed = time.perf_counter() - start
        _expect_count(got, n, "NATS: the queue group")
        return Sample(elapsed)

    return run


def nats_request(connection: NatsConnection) -> Measure:
    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        client = connection.client

        async def round_trips() -> list[int]:
            request, clock = client.request, time.perf_counter_ns
            latencies: list[int] = []
            record = latencies.append
            budget_end = clock() + SAMPLE_BUDGET_NS
            for _ in range(n):
                began = clock()
                reply = await request(NATS_REQUEST_SUBJECT, payload, timeout=WAIT_SECONDS)
                ended = clock()
                record(ended - began)
                _expect_message(reply.data, SMALL, "NATS")
                if ended > budget_end:
                    break
            return latencies

        start = time.perf_counter()
        latencies = connection.run(round_trips(), SAMPLE_BUDGET_NS / 1e9 + RUN_SECONDS)
        return Sample(time.perf_counter() - start, latencies, len(latencies))

    return run


async def _nats_settle(connection: NatsConnection, js: Any, stream: str) -> int:
    """Messages left in the stream once acks have had WAIT_SECONDS to land."""
    await connection.client.flush(timeout=WAIT_SECONDS)
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        left: int = (await js.stream_info(stream)).state.messages
        if left == 0 or time.monotonic() > deadline:
            return left
        await asyncio.sleep(0.01)


class NatsWorkQueue:
    """JetStream stream with work-queue retention: publish n, then fetch and
    ack n through a pull consumer of their own subject."""

    def __init__(self, connection: NatsConnection) -> None:
        from nats.js.api import RetentionPolicy, StorageType

        self.connection = connection
        self.js = connection.client.jetstream()
        self.rounds = iter(range(1, 1 << 62))
        connection.run(
            self.js.add_stream(
                name=NATS_STREAM,
                subjects=[f"{NATS_WORK_SUBJECT}.>"],
                retention=RetentionPolicy.WORK_QUEUE,
                storage=StorageType.FILE,
            ),
            WAIT_SECONDS,
        )

    def __call__(self, n: int) -> Sample:
        number = next(self.rounds)
        subject = f"{NATS_WORK_SUBJECT}.{number}"
        durable = f"bench-{number}"
        payload = _payload(SMALL)
        js = self.js
        # A work-queue stream keeps what it gets only while a consumer is
        # interested, so the consumer exists before the first publish.
        subscription = self.connection.run(
            js.pull_subscribe(subject, durable=durable, stream=NATS_STREAM), WAIT_SECONDS
        )

        async def work() -> Any:
            # Publishes are acknowledged by the server; up to the library's
            # limit of them are in flight at once.
            pending = [await js.publish_async(subject, payload) for _ in range(n)]
            await asyncio.wait_for(js.publish_async_completed(), WAIT_SECONDS)
            refused = sum(1 for future in pending if not future.done() or future.exception() is not None)
            if refused:
                raise BenchError(f"NATS JetStream did not store {refused} of {n} messages")
            got = 0
            last = None
            while got < n:
                messages = await subscription.fetch(min(BATCH, n - got), timeout=WAIT_SECONDS)
                for message in messages:
                    await message.ack()
                got += len(messages)
                last = messages[-1]
            return last

        try:
            start = time.perf_counter()
            last = self.connection.run(work())
            elapsed = time.perf_counter() - start
            _expect_message(last.data, SMALL, "NATS JetStream")
            left = self.connection.run(_nats_settle(self.connection, js, NATS_STREAM), WAIT_SECONDS * 2)
            if left:
                raise BenchError(f"NATS JetStream still holds {left} of {n} acknowledged messages")
        finally:
            with contextlib.suppress(Exception):
                self.connection.run(subscription.unsubscribe(), WAIT_SECONDS)
            with contextlib.suppress(Exception):
                self.connection.run(js.delete_consumer(NATS_STREAM, durable), WAIT_SECONDS)
        return Sample(elapsed)

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.connection.run(self.js.delete_stream(NATS_STREAM), WAIT_SECONDS)


# --------------------------------------------------------------------------
# Four producer and four consumer processes


def process_worker_main(conn: multiprocessing.connection.Connection, kind: str, role: str, address: str | int) -> None:
    """One producer or consumer; runs the rounds its parent sends.

    A round is (topic, n, batched): a producer pushes n messages, a consumer
    pops until it has n or a pop times out, then answers how many; kelvoq
    workers use push_many/pop_many by BATCH when batched is true.
    """
    payload = _payload(SMALL)
    try:
        if kind == "kelvoq":
            client = kelvoq.KelvoClient(str(address))
            remote: Any = client.get_queue(b"bench-processes")
        else:
            import redis

            server = redis.Redis(host="127.0.0.1", port=int(address))
            server.ping()
    except Exception as exc:
        _helper_failed(conn, exc)
        return
    conn.send(("ready", None))
    while (command := _next_command(conn)) is not None:
        topic, n, batched = command
        done = 0
        if kind == "kelvoq" and role == "producer":
            if batched:
                _push_batches(remote.push_many, topic, payload, n)
            else:
                push = remote.push
                for _ in range(n):
                    push(topic, payload)
            done = n
        elif kind == "kelvoq" and batched:
            pop_many = remote.pop_many
            while done < n and (messages := pop_many(topic, min(BATCH, n - done), WAIT_SECONDS)):
                done += len(messages)
        elif kind == "kelvoq":
            pop = remote.pop
            while done < n and pop(topic, WAIT_SECONDS) is not None:
                done += 1
        elif role == "producer":
            lpush = server.lpush
            for _ in range(n):
                lpush(topic, payload)
            done = n
        else:
            brpop = server.brpop
            while done < n and brpop(topic, timeout=WAIT_SECONDS) is not None:
                done += 1
        if not _answer(conn, done):
            return


class ProcessTeam:
    """Four producer and four consumer processes for one contender."""

    def __init__(self, kind: str, address: str | int) -> None:
        self.kind = kind
        self.members: list[tuple[str, Helper]] = []
        try:
            # Consumers connect first, so that every waiting pop has a server
            # worker of its own before the producers arrive.
            for role in ("consumer", "producer"):
                started = [
                    Helper(f"{kind} {role}", process_worker_main, kind, role, address, wait=False)
                    for _ in range(PROCESSES_EACH_SIDE)
                ]
                self.members += [(role, helper) for helper in started]
                for helper in started:
                    helper.wait_ready()
        except BaseException:
            self.close()
            raise
        self.topics = _topics(f"{kind}-processes")

    def __call__(self, n: int) -> Sample:
        return self.round(n, batched=False)

    def measure(self, batched: bool) -> Measure:
        return functools.partial(self.round, batched=batched)

    def round(self, n: int, batched: bool) -> Sample:
        each = n // PROCESSES_EACH_SIDE
        topic = next(self.topics)
        start = time.perf_counter()
        for _, helper in self.members:
            helper.send((topic, each, batched))
        received = 0
        for role, helper in self.members:
            done = helper.receive(WAIT_SECONDS * 6)
            if role == "consumer":
                received += done
        elapsed = time.perf_counter() - start
        _expect_count(received, each * PROCESSES_EACH_SIDE, f"{self.kind}: the consumers")
        return Sample(elapsed)

    def close(self) -> None:
        close_helpers([helper for _, helper in self.members])


# --------------------------------------------------------------------------
# The Redis backend (--backend redis): kelvoq_redis against raw redis-py
# doing the same work on the same server, and one server against a cluster


def _redis_backend_missing() -> str:
    try:
        import kelvoq_redis  # noqa: F401
    except ImportError:
        return NO_REDIS_BACKEND
    return ""


def kelvoq_redis_push_pop(redis_queue: Any, how: str) -> Measure:
    """Push N, then take them one at a time: how is "pop" or "reserve"
    (reserve and ack), or "batches" (push_many, then pop_many, by BATCH)."""
    topics = _topics(f"redis-{how}")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        topic = next(topics)
        start = time.perf_counter()
        if how == "batches":
            _push_batches(redis_queue.push_many, topic, payload, n)
            _pop_batches(redis_queue.pop_many, topic, n, SMALL, "kelvoq_redis")
        else:
            push = redis_queue.push
            for _ in range(n):
                push(topic, payload)
            if how == "reserve":
                _reserve_and_ack(redis_queue, topic, n, SMALL, "kelvoq_redis")
            else:
                pop = redis_queue.pop
                last = None
                for _ in range(n):
                    last = pop(topic, WAIT_SECONDS)
                    if last is None:
                        break
                _expect_message(last, SMALL, "kelvoq_redis")
        elapsed = time.perf_counter() - start
        _expect_empty(redis_queue, topic, "kelvoq_redis")
        return Sample(elapsed)

    return run


def redis_batches(redis_client: Any, variadic: bool) -> Measure:
    """BATCH LPUSH commands per pipeline, or one LPUSH of BATCH values per
    call (the fewer bytes and commands a batch can take), then RPOP with a
    count of BATCH."""
    keys = _topics("raw-batches")

    def run(n: int) -> Sample:
        payload = _payload(SMALL)
        key = next(keys)
        pipe = redis_client.pipeline(transaction=False)
        rpop = redis_client.rpop
        got = 0
        last = None
        batch = [payload] * BATCH
        start = time.perf_counter()
        for first in range(0, n, BATCH):
            if variadic:
                redis_client.lpush(key, *batch[: n - first])
                continue
            for _ in range(min(BATCH, n - first)):
                pipe.lpush(key, payload)
            pipe.execute()
        while got < n:
            taken = rpop(key, min(BATCH, n - got))
            if not taken:
                break
            got += len(taken)
            last = taken[-1]
        elapsed = time.perf_counter() - start
        if got != n:
            raise BenchError(f"Redis: RPOP returned {got} of {n} pushed messages")
        _expect_message(last, SMALL, "Redis")
        return Sample(elapsed)

    return run


def _cluster_port() -> int:
    """A free port whose cluster bus port (10,000 higher) is free too."""
    while True:
        port = _free_port()
        if port + 10_000 > 65_535:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port + 10_000))
            except OSError:
                continue
        return port


def _start_redis_cluster(options: argparse.Namespace, stack: contextlib.ExitStack) -> tuple[str | None, str]:
    """Start three redis-server masters in cluster mode (no replicas, no
    persistence, their node files in a temporary directory) and join them
    with redis-cli --cluster create; returns a node's redis:// URL, or None
    and the reason why there is none."""
    redis_cli = shutil.which("redis-cli")
    if redis_cli is None:
        return None, "redis-cli is not installed (Debian: apt-get install redis-tools)"
    directory = stack.enter_context(
        tempfile.TemporaryDirectory(prefix="kelvoq-bench-cluster-", ignore_cleanup_errors=True)
    )
    ports = []
    for index in range(3):
        port, missing = _start_redis(
            options,
            stack,
            ["--cluster-enabled", "yes", "--cluster-config-file", f"nodes-{index}.conf", "--dir", directory],
            _cluster_port(),
        )
        if port is None:
            return None, missing
        ports.append(port)
    try:
        done = subprocess.run(
            [redis_cli, "--cluster", "create", *(f"127.0.0.1:{port}" for port in ports)]
            + ["--cluster-replicas", "0", "--cluster-yes"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=WAIT_SECONDS * 3,
        )
    except (OSError, subprocess.SubprocessError) as exc:
        return None, f"redis-cli --cluster create failed: {exc}"
    if done.returncode != 0:
        last = (done.stdout.strip().splitlines() or ["?"])[-1]
        return None, f"redis-cli --cluster create failed: {last}"
    import redis

    deadline = time.monotonic() + WAIT_SECONDS * 3
    for port in ports:
        node = redis.Redis(host="127.0.0.1", port=port)
        try:
            while node.cluster("INFO").get("cluster_state") != "ok":
                if time.monotonic() > deadline:
                    return None, "the cluster did not reach state ok"
                time.sleep(0.05)
        finally:
            node.close()
    return f"redis://127.0.0.1:{ports[0]}", ""


def shard_worker_main(conn: multiprocessing.connection.Connection, url: str, cluster: bool, index: int) -> None:
    """One of the shard row's workers: per round (topic, n), pushes n
    messages by BATCH, then pops them by BATCH, spread over three queues of
    its own so that whatever the key layout they fall on several slots."""
    try:
        import kelvoq_redis

        client = kelvoq_redis.connect(url, cluster=cluster)
        queues = [client.get_queue(f"bench-shard-{index}-{k}") for k in range(3)]
    except Exception as exc:
        _helper_failed(conn, exc)
        return
    payload = _payload(SMALL)
    try:
        conn.send(("ready", None))
        while (command := _next_command(conn)) is not None:
            topic, n = command
            done = 0
            try:
                for k, redis_queue in enumerate(queues):
                    share = n // 3 + (k < n % 3)
                    _push_batches(redis_queue.push_many, topic, payload, share)
                    _pop_batches(redis_queue.pop_many, topic, share, SMALL, "kelvoq_redis")
                    done += share
            except BenchError:
                pass
            if not _answer(conn, done):
                return
    finally:
        client.close()


class ShardTeam:
    """PROCESSES_EACH_SIDE kelvoq_redis workers against one server or a cluster."""

    def __init__(self, url: str, cluster: bool) -> None:
        self.helpers = [
            Helper("kelvoq_redis worker", shard_worker_main, url, cluster, index, wait=False)
            for index in range(PROCESSES_EACH_SIDE)
        ]
        try:
            for helper in self.helpers:
                helper.wait_ready()
        except BaseException:
            self.close()
            raise
        self.topics = _topics("shards")

    def __call__(self, n: int) -> Sample:
        each = n // PROCESSES_EACH_SIDE
        topic = next(self.topics)
        start = time.perf_counter()
        for helper in self.helpers:
            helper.send((topic, each))
        done = sum(helper.receive(RUN_SECONDS) for helper in self.helpers)
        elapsed = time.perf_counter() - start
        _expect_count(done, each * PROCESSES_EACH_SIDE, "kelvoq_redis: the workers")
        return Sample(elapsed)

    def close(self) -> None:
        close_helpers(self.helpers)


# --------------------------------------------------------------------------
# Driver


def _size_label(size: int) -> str:
    if size >= MIB:
        return f"{size // MIB} MiB"
    if size >= KIB:
        return f"{size // KIB} KiB"
    return f"{size} B"


def _known_groups(options: argparse.Namespace) -> tuple[str, ...]:
    return REDIS_GROUPS if options.backend == "redis" else GROUPS


def _groups(options: argparse.Namespace) -> list[str]:
    return [g.strip() for g in options.only.split(",")] if options.only else list(_known_groups(options))


class Run:
    def __init__(self, options: argparse.Namespace) -> None:
        self.options = options
        self.workloads: list[Workload] = []
        groups = _groups(options)
        self.groups = groups
        steps = len(groups) + (len(PAYLOAD_COUNTS) - 1 if "payload" in groups else 0) + ("tls" in groups)
        self.total_steps = steps
        self.step = 0

    def count(self, full: int) -> int:
        scale = self.options.scale / (QUICK_DIVISOR if self.options.quick else 1)
        return max(MIN_COUNT, int(full * scale))

    def repeats(self, full: int) -> int:
        if self.options.repeats:
            return int(self.options.repeats)
        return 1 if self.options.quick else full

    def workload(
        self, key: str, title: str, unit: str, full_count: int, full_repeats: int, payload: int = SMALL
    ) -> Workload:
        count = self.count(full_count)
        if key == "processes":
            count = max(PROCESSES_EACH_SIDE, count - count % PROCESSES_EACH_SIDE)
        work = Workload(key, title, unit, count, self.repeats(full_repeats), payload)
        self.step += 1
        print(
            f"[{self.step}/{self.total_steps}] {title}: {count} messages, {work.repeats} repeats ...",
            file=sys.stderr,
            flush=True,
        )
        return work

    def finish(self, work: Workload, began: float) -> None:
        self.workloads.append(work)
        print_workload(work, time.perf_counter() - began)

    def execute(self) -> None:
        if self.options.backend == "redis":
            self.redis_backend()
            return
        if any(g in self.groups for g in ("local", "threads", "lease-local")):
            self.local()
        remote = [g for g in self.groups if g not in ("local", "threads", "lease-local")]
        if remote:
            with start_servers(self.options) as servers:
                self.remote(servers)

    def local(self) -> None:
        # The engine is never run: local queues need no server.
        engine = kelvoq.KelvoEngine("tcp://127.0.0.1:0", 1)
        try:
            kqueue = engine.get_queue("bench-local")
            if "local" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "local", "local: one thread, push N then pop N, 64 B", "msg/s", COUNTS["local"], REPEATS
                )
                batches = Figure(KELVOQ_LOCAL_MANY, "kelvoq", missing=_missing_batches(kelvoq.KelvoQueue))
                measure(
                    work,
                    [
                        (Figure(KELVOQ_LOCAL, "kelvoq"), kelvoq_local_one_thread(kqueue)),
                        (batches, None if batches.missing else kelvoq_local_batches(kqueue)),
                        (Figure("queue.Queue", "peer"), stdlib_local_one_thread(queue.Queue)),
                        (Figure("queue.SimpleQueue", "peer"), stdlib_local_one_thread(queue.SimpleQueue)),
                    ],
                )
                self.finish(work, began)
            if "threads" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "threads",
                    "local: one producer thread -> one consumer thread, 64 B",
                    "msg/s",
                    COUNTS["threads"],
                    THREADS_REPEATS,
                )
                measure(
                    work,
                    [
                        (Figure(KELVOQ_LOCAL, "kelvoq"), kelvoq_local_two_threads(kqueue)),
                        (Figure("queue.Queue", "peer"), stdlib_local_two_threads(queue.Queue)),
                        (Figure("queue.SimpleQueue", "peer"), stdlib_local_two_threads(queue.SimpleQueue)),
                    ],
                )
                self.finish(work, began)
            if "lease-local" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "lease-local",
                    "local: one thread, push N then reserve+ack (or pop) each, 64 B",
                    "msg/s",
                    COUNTS["lease-local"],
                    REPEATS,
                )
                leases = Figure(KELVOQ_LOCAL_RESERVE, "kelvoq", missing=_missing_leases(kelvoq.KelvoQueue))
                measure(
                    work,
                    [
                        (leases, None if leases.missing else kelvoq_local_reserve(kqueue)),
                        (Figure(KELVOQ_LOCAL_PUSH_POP, "baseline"), kelvoq_local_one_thread(kqueue)),
                    ],
                )
                self.finish(work, began)
        finally:
            engine.destroy()

    def remote(self, servers: Servers) -> None:
        redis_client: Any = None
        if servers.redis_port is not None:
            import redis

            redis_client = redis.Redis(host="127.0.0.1", port=servers.redis_port)

        def redis_or_missing(make: Callable[[], Measure]) -> Measure | None:
            return make() if redis_client is not None else None

        def redis_figure(name: str) -> Figure:
            return Figure(name, "peer", missing=servers.redis_missing)

        no_remote_batches = _missing_batches(kelvoq.KelvoWQueue)
        nats_url = servers.nats_url or ""

        with contextlib.ExitStack() as stack:
            if redis_client is not None:
                stack.callback(redis_client.close)
            client = kelvoq.KelvoClient(servers.kelvoq_url)
            stack.callback(client.close)

            if "push" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "push", "remote: fire-and-forget push from one client, 64 B", "msg/s", COUNTS["push"], REPEATS
                )
                with contextlib.ExitStack() as scope:
                    sink = scope.enter_context(_floor_socket(servers, b"S"))

                    def nats_publish_row() -> Measure:
                        connection = scope.enter_context(contextlib.closing(NatsConnection(nats_url)))
                        group = scope.enter_context(
                            contextlib.closing(Helper("NATS queue group", nats_helper_main, nats_url, "queue-group"))
                        )
                        return nats_publish(connection, group)

                    measure(
                        work,
                        [
                            (Figure(KELVOQ_PUSH, "kelvoq"), kelvoq_remote_push(servers, client)),
                            _contender(
                                scope,
                                Figure(KELVOQ_PUSH_MANY, "kelvoq", missing=no_remote_batches),
                                lambda: kelvoq_remote_push_many(servers, client),
                            ),
                            (redis_figure(REDIS_PUSH), redis_or_missing(lambda: redis_push(redis_client, 1))),
                            (
                                redis_figure(REDIS_PUSH_PIPELINED),
                                redis_or_missing(lambda: redis_push(redis_client, PIPELINE_BATCH)),
                            ),
                            _contender(scope, Figure(ZMQ_PUSH, "peer", missing=servers.zmq_missing), ZmqPushPull),
                            _contender(
                                scope, Figure(NATS_PUBLISH, "peer", missing=servers.nats_missing), nats_publish_row
                            ),
                            (Figure(FLOOR_SENDALL, "floor"), floor_sendall(sink)),
                        ],
                    )
                self.finish(work, began)

            if "roundtrip" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "roundtrip",
                    "remote: round trip, push then pop the same message, 64 B",
                    "round trips/s",
                    COUNTS["roundtrip"],
                    REPEATS,
                )
                with contextlib.ExitStack() as scope:
                    echo = scope.enter_context(_floor_socket(servers, b"E"))

                    def nats_request_row() -> Measure:
                        connection = scope.enter_context(contextlib.closing(NatsConnection(nats_url)))
                        scope.enter_context(
                            contextlib.closing(Helper("NATS responder", nats_helper_main, nats_url, "responder"))
                        )
                        return nats_request(connection)

                    measure(
                        work,
                        [
                            (Figure("kelvoq push+pop", "kelvoq"), kelvoq_round_trip(client)),
                            (redis_figure(REDIS_ROUNDTRIP), redis_or_missing(lambda: redis_round_trip(redis_client))),
                            _contender(
                                scope, Figure(NATS_REQUEST, "peer", missing=servers.nats_missing), nats_request_row
                            ),
                            (Figure(FLOOR_PINGPONG, "floor"), floor_ping_pong(echo)),
                        ],
                    )
                self.finish(work, began)

            if "drain" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "drain", "remote: drain N queued messages from one client, 64 B", "msg/s", COUNTS["drain"], REPEATS
                )
                with contextlib.ExitStack() as scope:
                    measure(
                        work,
                        [
                            (Figure(KELVOQ_POP, "kelvoq"), kelvoq_drain(client, batched=False)),
                            _contender(
                                scope,
                                Figure(KELVOQ_POP_MANY, "kelvoq", missing=no_remote_batches),
                                lambda: kelvoq_drain(client, batched=True),
                            ),
                        ],
                    )
                self.finish(work, began)

            if "payload" in self.groups:
                for size, full in PAYLOAD_COUNTS.items():
                    began = time.perf_counter()
                    work = self.workload(
                        f"payload-{size}",
                        f"remote: push N then pop N, {_size_label(size)}",
                        "msg/s",
                        full,
                        REPEATS,
                        size,
                    )
                    with contextlib.ExitStack() as scope:
                        echo = scope.enter_context(_floor_socket(servers, b"P" + struct.pack("<Q", size)))

                        def nats_work_queue_row() -> Measure:
                            connection = scope.enter_context(contextlib.closing(NatsConnection(nats_url)))
                            return NatsWorkQueue(connection)

                        contenders = [
                            (Figure("kelvoq push, then pop", "kelvoq"), kelvoq_payload(servers, client, size)),
                            (
                                redis_figure(REDIS_PAYLOAD),
                                redis_or_missing(functools.partial(redis_payload, redis_client, size)),
                            ),
                        ]
                        if size == SMALL:
                            contenders.append(
                                _contender(
                                    scope,
                                    Figure(NATS_JETSTREAM, "peer", missing=servers.nats_missing),
                                    nats_work_queue_row,
                                )
                            )
                        contenders.append((Figure(FLOOR_PINGPONG, "floor"), floor_echo(echo, size)))
                        measure(work, contenders)
                    self.finish(work, began)

            if "lease" in self.groups or "lease-batch" in self.groups:
                self.leases(servers, client, redis_client)
            if "unix" in self.groups:
                self.unix(client)
            if "tls" in self.groups:
                self.tls(servers, client)
            if "auth" in self.groups:
                self.auth(servers)

            if "processes" in self.groups:
                # The single client's connection is no longer needed; the
                # processes bring eight of their own.
                stack.close()
                self.processes(servers)

    def leases(self, servers: Servers, client: kelvoq.KelvoClient, redis_client: Any) -> None:
        no_leases = _missing_leases(kelvoq.KelvoWQueue)
        no_remote_batches = _missing_batches(kelvoq.KelvoWQueue)
        nats_url = servers.nats_url or ""

        def redis_row(name: str, batched: bool) -> tuple[Figure, Measure | None]:
            figure = Figure(name, "peer", missing=servers.redis_missing)
            return figure, None if redis_client is None else redis_stream_group(redis_client, batched)

        def nats_row(scope: contextlib.ExitStack, name: str, batched: bool) -> tuple[Figure, Any]:
            def make() -> NatsPullConsumer:
                connection = scope.enter_context(contextlib.closing(NatsConnection(nats_url)))
                return NatsPullConsumer(connection, batched)

            return _contender(scope, Figure(name, "peer", missing=servers.nats_missing), make)

        if "lease" in self.groups:
            began = time.perf_counter()
            work = self.workload(
                "lease",
                "remote: reserve+ack one queued message at a time from one client, 64 B",
                "msg/s",
                COUNTS["lease"],
                REPEATS,
            )
            with contextlib.ExitStack() as scope:
                measure(
                    work,
                    [
                        _contender(
                            scope,
                            Figure(KELVOQ_RESERVE, "kelvoq", missing=no_leases),
                            lambda: kelvoq_remote_reserve(client, batched=False),
                        ),
                        _contender(
                            scope,
                            Figure(BEANSTALKD_RESERVE, "peer", missing=servers.beanstalkd_missing),
                            lambda: BeanstalkdQueue(servers.beanstalkd_port or 0),
                        ),
                        nats_row(scope, NATS_PULL_ONE, batched=False),
                        redis_row(REDIS_STREAM_ONE, batched=False),
                    ],
                )
            self.finish(work, began)

        if "lease-batch" in self.groups:
            began = time.perf_counter()
            work = self.workload(
                "lease-batch",
                f"remote: reserve+ack queued messages by {BATCH} from one client, 64 B",
                "msg/s",
                COUNTS["lease-batch"],
                REPEATS,
            )
            with contextlib.ExitStack() as scope:
                measure(
                    work,
                    [
                        _contender(
                            scope,
                            Figure(KELVOQ_RESERVE_MANY, "kelvoq", missing=no_leases or no_remote_batches),
                            lambda: kelvoq_remote_reserve(client, batched=True),
                        ),
                        _contender(
                            scope,
                            Figure(KELVOQ_POP_MANY_UNLEASED, "baseline", missing=no_remote_batches),
                            lambda: kelvoq_drain(client, batched=True),
                        ),
                        nats_row(scope, NATS_PULL_BATCH, batched=True),
                        redis_row(REDIS_STREAM_BATCH, batched=True),
                        (Figure(BEANSTALKD_BATCH, "peer", missing=BEANSTALKD_NO_BATCH), None),
                    ],
                )
            self.finish(work, began)

    def unix(self, client: kelvoq.KelvoClient) -> None:
        began = time.perf_counter()
        work = self.workload(
            "unix",
            "remote: round trip over a Unix socket and over TCP, push then pop, 64 B",
            "round trips/s",
            COUNTS["roundtrip"],
            REPEATS,
        )
        with contextlib.ExitStack() as scope:
            directory = scope.enter_context(tempfile.TemporaryDirectory(prefix="kelvoq-bench-unix-"))
            figure = Figure(KELVOQ_UNIX_RT, "kelvoq")
            unix_client, _ = _extra_client(scope, figure, NO_UNIX, f"unix://{directory}/kelvoq.sock", {}, {})
            measure(
                work,
                [
                    (figure, None if unix_client is None else kelvoq_round_trip(unix_client)),
                    (Figure(KELVOQ_TCP_RT, "baseline"), kelvoq_round_trip(client)),
                ],
            )
        self.finish(work, began)

    def tls(self, servers: Servers, client: kelvoq.KelvoClient) -> None:
        with contextlib.ExitStack() as scope:
            kelvoq_push = Figure(KELVOQ_TLS_PUSH, "kelvoq")
            kelvoq_rt = Figure(KELVOQ_TLS_RT, "kelvoq")
            redis_push_figure = Figure(REDIS_TLS_PUSH, "peer")
            redis_rt_figure = Figure(REDIS_TLS_RT, "peer")
            directory = scope.enter_context(tempfile.TemporaryDirectory(prefix="kelvoq-bench-tls-"))
            tls_client: kelvoq.KelvoClient | None = None
            engine: EngineProcess | None = None
            redis_tls: Any = None
            try:
                certificates = make_certificates(directory)
            except BenchError as exc:
                for figure in (kelvoq_push, kelvoq_rt, redis_push_figure, redis_rt_figure):
                    figure.missing = f"skipped: {exc}"
            else:
                engine_settings = {"tls_cert": certificates["server.crt"], "tls_key": certificates["server.key"]}
                client_settings = {"tls_ca": certificates["ca.crt"], "server_name": "localhost"}
                url = f"tls://127.0.0.1:{_free_port()}"
                tls_client, engine = _extra_client(scope, kelvoq_push, NO_TLS, url, engine_settings, client_settings)
                kelvoq_rt.missing = kelvoq_push.missing
                redis_port, redis_missing = _start_redis_tls(self.options, scope, certificates)
                if redis_port is None:
                    redis_push_figure.missing = redis_rt_figure.missing = redis_missing
                else:
                    redis_tls = _redis_tls_client(redis_port, certificates)
                    scope.callback(redis_tls.close)

            began = time.perf_counter()
            work = self.workload(
                "tls-push", "remote: fire-and-forget push over TLS and over TCP, 64 B", "msg/s", COUNTS["push"], REPEATS
            )
            measure(
                work,
                [
                    (
                        kelvoq_push,
                        None if tls_client is None or engine is None else kelvoq_remote_push(engine, tls_client),
                    ),
                    (Figure(KELVOQ_TCP_PUSH, "baseline"), kelvoq_remote_push(servers, client)),
                    (redis_push_figure, None if redis_tls is None else redis_push(redis_tls, 1)),
                ],
            )
            self.finish(work, began)

            began = time.perf_counter()
            work = self.workload(
                "tls-roundtrip",
                "remote: round trip over TLS and over TCP, push then pop, 64 B",
                "round trips/s",
                COUNTS["roundtrip"],
                REPEATS,
            )
            measure(
                work,
                [
                    (kelvoq_rt, None if tls_client is None else kelvoq_round_trip(tls_client)),
                    (Figure(KELVOQ_TCP_RT, "baseline"), kelvoq_round_trip(client)),
                    (redis_rt_figure, None if redis_tls is None else redis_round_trip(redis_tls)),
                ],
            )
            self.finish(work, began)

    def auth(self, servers: Servers) -> None:
        began = time.perf_counter()
        work = self.workload(
            "auth",
            "remote: connect, then one request with an answer, with and without auth",
            "connects/s",
            COUNTS["connect"],
            REPEATS,
        )
        with contextlib.ExitStack() as scope:
            token = secrets.token_hex(16)
            figure = Figure(KELVOQ_AUTH_CONNECT, "kelvoq")
            url = f"tcp://127.0.0.1:{_free_port()}"
            settings = {"auth_token": token}
            probe, _ = _extra_client(scope, figure, NO_AUTH, url, settings, settings)
            measure(
                work,
                [
                    (figure, None if probe is None else kelvoq_connect(url, settings)),
                    (Figure(KELVOQ_PLAIN_CONNECT, "baseline"), kelvoq_connect(servers.kelvoq_url, {})),
                ],
            )
        self.finish(work, began)

    def redis_backend(self) -> None:
        """The workloads of --backend redis, on a redis-server started here
        (and a 3-shard cluster for the shard workload)."""
        with contextlib.ExitStack() as stack:
            port, redis_missing = _start_redis(self.options, stack)
            mine_missing = _redis_backend_missing() or (redis_missing and _skipped(redis_missing))
            url = f"redis://127.0.0.1:{port}"
            raw: Any = None
            redis_queue: Any = None
            if port is not None:
                import redis

                raw = redis.Redis(host="127.0.0.1", port=port)
                stack.callback(raw.close)
            if not mine_missing:
                import kelvoq_redis

                try:
                    backend = kelvoq_redis.connect(url)
                except Exception as exc:
                    mine_missing = f"failed: kelvoq_redis.connect: {type(exc).__name__}: {exc}"
                else:
                    stack.callback(backend.close)
                    redis_queue = backend.get_queue("bench")

            def mine(name: str, how: str, role: str = "kelvoq", extra_missing: str = "") -> tuple[Figure, Any]:
                figure = Figure(name, role, missing=mine_missing or extra_missing)
                return figure, None if figure.missing else kelvoq_redis_push_pop(redis_queue, how)

            def peer(name: str, make: Callable[[Any], Measure]) -> tuple[Figure, Any]:
                return Figure(name, "peer", missing=redis_missing), None if raw is None else make(raw)

            if "single" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "redis-single",
                    "Redis backend: push N then pop N, one at a time, 64 B",
                    "msg/s",
                    COUNTS["redis-single"],
                    REPEATS,
                )
                measure(
                    work,
                    [mine(KR_PUSH_POP, "pop"), peer(RAW_PUSH_POP, functools.partial(redis_payload, size=SMALL))],
                )
                self.finish(work, began)
            if "batch" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "redis-batch",
                    f"Redis backend: push N then pop N, by {BATCH}, 64 B",
                    "msg/s",
                    COUNTS["redis-batch"],
                    REPEATS,
                )
                measure(
                    work,
                    [
                        mine(KR_BATCHES, "batches"),
                        peer(RAW_BATCHES, functools.partial(redis_batches, variadic=False)),
                        peer(RAW_VARIADIC, functools.partial(redis_batches, variadic=True)),
                    ],
                )
                self.finish(work, began)
            if "reserve" in self.groups:
                began = time.perf_counter()
                work = self.workload(
                    "redis-reserve",
                    "Redis backend: push N then reserve+ack (or pop) each, 64 B",
                    "msg/s",
                    COUNTS["redis-single"],
                    REPEATS,
                )
                no_leases = "" if redis_queue is None else _missing_leases(type(redis_queue))
                measure(
                    work,
                    [
                        mine(KR_RESERVE, "reserve", extra_missing=no_leases),
                        mine(KR_PUSH_POP, "pop", role="baseline"),
                    ],
                )
                self.finish(work, began)
            if "shards" in self.groups:
                self.shards(stack, url, mine_missing)

    def shards(self, stack: contextlib.ExitStack, url: str, mine_missing: str) -> None:
        began = time.perf_counter()
        work = self.workload(
            "redis-shards",
            f"Redis backend: {PROCESSES_EACH_SIDE} processes, push_many then pop_many by {BATCH}, 64 B",
            "msg/s",
            COUNTS["redis-shards"],
            REPEATS,
        )
        cluster_url, cluster_missing = (None, mine_missing) if mine_missing else _start_redis_cluster(
            self.options, stack
        )
        with contextlib.ExitStack() as scope:
            measure(
                work,
                [
                    _contender(
                        scope,
                        Figure(KR_THREE_SHARDS, "kelvoq", missing=cluster_missing and _skipped(cluster_missing)),
                        lambda: ShardTeam(cluster_url or "", cluster=True),
                    ),
                    _contender(
                        scope,
                        Figure(KR_ONE_SHARD, "baseline", missing=mine_missing),
                        lambda: ShardTeam(url, cluster=False),
                    ),
                ],
            )
        self.finish(work, began)

    def processes(self, servers: Servers) -> None:
        began = time.perf_counter()
        work = self.workload(
            "processes",
            f"remote: {PROCESSES_EACH_SIDE} producer + {PROCESSES_EACH_SIDE} consumer processes, 64 B",
            "msg/s",
            COUNTS["processes"],
            REPEATS,
        )
        with contextlib.ExitStack() as scope:
            # One team of kelvoq processes serves both kelvoq rows.
            kelvoq_figure = Figure(KELVOQ_PROCESSES, "kelvoq")
            single, team = _contender(scope, kelvoq_figure, lambda: ProcessTeam("kelvoq", servers.kelvoq_url))
            batches = Figure(
                KELVOQ_PROCESSES_MANY,
                "kelvoq",
                missing=_missing_batches(kelvoq.KelvoWQueue) or kelvoq_figure.missing,
            )
            redis_address = servers.redis_port
            measure(
                work,
                [
                    (single, None if team is None else team.measure(batched=False)),
                    (batches, None if team is None or batches.missing else team.measure(batched=True)),
                    _contender(
                        scope,
                        Figure(REDIS_PROCESSES, "peer", missing=servers.redis_missing),
                        lambda: ProcessTeam("redis", redis_address or 0),
                    ),
                    _contender(scope, Figure(ZMQ_FORWARDER, "peer", missing=servers.zmq_missing), ZmqTeam),
                ],
            )
        self.finish(work, began)


def _extra_client(
    scope: contextlib.ExitStack,
    figure: Figure,
    lack: str,
    url: str,
    engine_settings: dict[str, Any],
    client_settings: dict[str, Any],
) -> tuple[kelvoq.KelvoClient, EngineProcess] | tuple[None, None]:
    """Starts an engine on url with engine_settings and connects a client
    to it with client_settings, both closed with scope. Without them,
    figure.missing says why: lack when this build rejects the address or
    a setting."""
    try:
        engine = EngineProcess(url, **engine_settings)
    except EngineUnavailable as exc:
        # A build without the feature knows neither its settings nor its
        # address form; any other refusal is a failure of the feature.
        text = str(exc)
        known = not text.startswith("TypeError") and "is invalid" not in text
        figure.missing = f"failed: the engine refused {url}: {text}" if known else lack
        return None, None
    except BenchError as exc:
        figure.missing = f"could not start: {exc}"
        return None, None
    scope.callback(engine.close)
    try:
        client = kelvoq.KelvoClient(url, **client_settings)
    except TypeError:
        figure.missing = lack
        return None, None
    except Exception as exc:
        figure.missing = f"failed: could not connect: {type(exc).__name__}: {exc}"
        return None, None
    scope.callback(client.close)
    return client, engine


def _contender(scope: contextlib.ExitStack, figure: Figure, make: Callable[[], Any]) -> tuple[Figure, Any]:
    """The figure and what make() built to measure it, closed with scope.

    Nothing is built for a figure that is already missing; when building
    fails, the figure says why instead.
    """
    if figure.missing:
        return figure, None
    try:
        built = make()
    except BenchError as exc:
        figure.missing = f"could not start: {exc}"
        return figure, None
    except Exception as exc:  # a peer library's own error type
        figure.missing = f"could not start: {type(exc).__name__}: {exc}"
        return figure, None
    close = getattr(built, "close", None)
    if close is not None:
        scope.callback(close)
    return figure, built


# --------------------------------------------------------------------------
# Report


def _format_ops(value: float) -> str:
    return f"{value:,.0f}"


def _format_us(seconds: float) -> str:
    micro = seconds * 1e6
    return f"{micro:.0f} us" if micro >= 100 else f"{micro:.1f} us"


def _target_row(work: Workload, target: Target) -> str:
    # A target is shown beside its peer, unless the peer is the workload's
    # first kelvoq row, which shows no comparisons itself.
    peer = target_peer(work, target)
    peer_name = peer.name if peer is not None else target.peer
    return target.mine if peer_name == work.kelvoq().name else peer_name


def _target_value(work: Workload, target: Target) -> float | None:
    mine = target_mine(work, target)
    peer = target_peer(work, target)
    return None if mine is None or peer is None else ratio(target, mine, peer)


def _bracket(work: Workload, target: Target, value: float) -> str:
    if target.bound is None:
        return f"[{target.label}: {value:.2f}x]"
    judged = f"target {_bound_text(target)}: {_verdict(target, value)}"
    if target.mine:
        # The ratio printed beside the row is against another kelvoq row.
        return f"[{target.label}: {value:.2f}x, {judged}]"
    return f"[{judged}]"


def print_workload(work: Workload, seconds: float) -> None:
    print(f"\n{work.title}  (N={work.count}, median of {work.repeats}, {seconds:.1f} s)")
    mine = work.kelvoq()
    width = max(len(f.name) for f in work.figures) + 2
    for figure in work.figures:
        line = f"  {figure.name:<{width}}"
        if not figure.measured or figure.ops is None:
            print(f"{line}{'-':>14}  {figure.missing}")
            continue
        line += f"{_format_ops(figure.ops):>14} {work.unit}"
        if work.payload >= KIB:
            line += f"  ({figure.ops * work.payload / MIB:,.1f} MiB/s)"
        if figure.p50 is not None and figure.p99 is not None:
            line += f"  p50 {_format_us(figure.p50)}  p99 {_format_us(figure.p99)}"
        if figure is not mine and mine.ops is not None:
            if figure.role == "kelvoq":
                line += f"  batched/single {figure.ops / mine.ops:.2f}x"
            else:
                versus = "baseline" if figure.role == "baseline" else "peer"
                line += f"  kelvoq/{versus} {mine.ops / figure.ops:.2f}x"
                if figure.p50 and mine.p50 is not None:
                    line += f", p50 {mine.p50 / figure.p50:.2f}x"
        for target in TARGETS:
            if target.workload == work.key and _target_row(work, target) == figure.name:
                value = _target_value(work, target)
                if value is not None:
                    line += "  " + _bracket(work, target, value)
        if figure.note:
            line += f"  {figure.note}"
        print(line)
    sys.stdout.flush()


def _verdict(target: Target, value: float) -> str:
    if target.bound is None:
        return "figure only"
    met = value >= target.bound if target.metric == "ops" else value <= target.bound
    return "met" if met else "MISSED"


def _skipped(reason: str) -> str:
    """A target's verdict when one of its rows has no figure."""
    return reason if reason.startswith(("skipped", "failed")) else f"skipped: {reason}"


def target_rows(workloads: list[Workload]) -> list[tuple[Target, float | None, str]]:
    """Each target of a workload that ran: its ratio, or None and why not."""
    rows: list[tuple[Target, float | None, str]] = []
    by_key = {w.key: w for w in workloads}
    for target in TARGETS:
        work = by_key.get(target.workload)
        if work is None:
            continue
        peer = target_peer(work, target)
        mine = target_mine(work, target)
        if mine is None or not mine.measured:
            rows.append((target, None, _skipped(mine.missing if mine else "not measured")))
        elif peer is None or not peer.measured:
            rows.append((target, None, _skipped(peer.missing if peer else "not measured")))
        else:
            value = ratio(target, mine, peer)
            rows.append((target, value, "?" if value is None else _verdict(target, value)))
    return rows


def _bound_text(target: Target) -> str:
    if target.bound is None:
        return "-"
    sign = ">=" if target.metric == "ops" else "<="
    what = "p50 " if target.metric == "p50" else ""
    return f"{what}{sign} {target.bound}x"


def print_summary(workloads: list[Workload]) -> None:
    rows = target_rows(workloads)
    if not rows:
        return
    print("\ntargets (ratio kelvoq/peer in this run)")
    width = max(len(t.label) for t, _, _ in rows) + 2
    for target, value, verdict in rows:
        shown = "-" if value is None else f"{value:.2f}x"
        print(f"  {target.label:<{width}}{shown:>8}   {_bound_text(target):<13}{verdict}")
    sys.stdout.flush()


def _markdown_figure(work: Workload, figure: Figure) -> str:
    if figure.ops is None:
        return f"n/a: {figure.missing}"
    shown = f"{_format_ops(figure.ops)} {work.unit}"
    if figure.p50 is not None and figure.p99 is not None:
        shown += f", p50 {_format_us(figure.p50)}, p99 {_format_us(figure.p99)}"
    return shown


def print_markdown(workloads: list[Workload], info: dict[str, str]) -> None:
    print("\n| Workload | Contender | Figure | kelvoq/it |")
    print("|---|---|---:|---:|")
    for work in workloads:
        mine = work.kelvoq()
        first = True
        for figure in work.figures:
            rel = ""
            if figure is not mine and figure.ops is not None and mine.ops is not None:
                if figure.role == "kelvoq":
                    rel = f"batched/single {figure.ops / mine.ops:.2f}x"
                else:
                    rel = f"{mine.ops / figure.ops:.2f}x"
                    if figure.p50 and mine.p50 is not None:
                        rel += f" (p50 {mine.p50 / figure.p50:.2f}x)"
            head = work.title if first else ""
            print(f"| {head} | {figure.name} | {_markdown_figure(work, figure)} | {rel} |")
            first = False
    rows = target_rows(workloads)
    if rows:
        print("\n| Target | Ratio in this run | Bound | Verdict |")
        print("|---|---:|---|---|")
        for target, value, verdict in rows:
            shown = "-" if value is None else f"{value:.2f}x"
            print(f"| {target.label} | {shown} | {_bound_text(target)} | {verdict} |")
    print(f"\n{info['date']}; {info['machine']}; {info['software']}")
    sys.stdout.flush()


def machine_info() -> dict[str, str]:
    cpu = platform.processor() or "unknown CPU"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    redis_version = "redis-server not found"
    server = shutil.which("redis-server")
    if server:
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            output = subprocess.run([server, "--version"], capture_output=True, text=True, timeout=WAIT_SECONDS).stdout
            redis_version = next((w for w in output.split() if w.startswith("v=")), "v=?").replace(
                "v=", "redis-server "
            )
    try:
        import redis

        client_version = f"redis-py {redis.__version__}"
        try:
            import hiredis

            client_version += f" with hiredis {hiredis.__version__}"
        except ImportError:
            client_version += " without hiredis"
    except ImportError:
        client_version = "redis-py not installed"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": f"{os.cpu_count()} CPUs ({cpu}), Linux {platform.release()}, Python {platform.python_version()}",
        "software": f"kelvoq {kelvoq.__version__}, {redis_version}, {client_version}, "
        f"{_zmq_version()}, {_nats_version()}, {_beanstalkd_version()}",
    }


def _beanstalkd_version() -> str:
    server_version = "beanstalkd not found"
    server = shutil.which("beanstalkd")
    if server:
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            output = subprocess.run([server, "-v"], capture_output=True, text=True, timeout=WAIT_SECONDS).stdout
            server_version = output.strip() or "beanstalkd ?"
    try:
        import greenstalk
    except ImportError:
        return f"{server_version}, greenstalk not installed"
    return f"{server_version}, greenstalk {greenstalk.__version__}"


def _zmq_version() -> str:
    try:
        import zmq
    except ImportError:
        return "pyzmq not installed"
    return f"pyzmq {zmq.__version__} with libzmq {zmq.zmq_version()}"


def _nats_version() -> str:
    server_version = "nats-server not found"
    server = shutil.which("nats-server")
    if server:
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            output = subprocess.run([server, "--version"], capture_output=True, text=True, timeout=WAIT_SECONDS).stdout
            server_version = output.strip().replace(": v", " ") or "nats-server ?"
    try:
        from nats.aio.client import __version__ as client_version
    except ImportError:
        return f"{server_version}, nats-py not installed"
    return f"{server_version}, nats-py {client_version}"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--quick", action="store_true", help=f"1/{QUICK_DIVISOR} of the messages and one repeat: a smoke run"
    )
    parser.add_argument(
        "--scale", type=float, default=1.0, metavar="F", help="multiply every message count by F (default 1)"
    )
    parser.add_argument(
        "--repeats", type=int, metavar="R", help="repeats per contender (default 5, 9 for the two-thread workload)"
    )
    parser.add_argument(
        "--only",
        metavar="LIST",
        help=f"comma-separated workloads to run: {', '.join(GROUPS)}; "
        f"with --backend redis: {', '.join(REDIS_GROUPS)}",
    )
    parser.add_argument(
        "--backend",
        choices=("kelvoq", "redis"),
        default="kelvoq",
        help="kelvoq (default): the engine against its peers; redis: the kelvoq_redis module against raw "
        "redis-py on a redis-server started here, and one server against a 3-shard cluster",
    )
    parser.add_argument("--no-redis", action="store_true", help="do not start Redis; its rows say so")
    parser.add_argument(
        "--redis-server", default="redis-server", metavar="PATH", help="redis-server program (default: from PATH)"
    )
    parser.add_argument("--no-zmq", action="store_true", help="leave out ZeroMQ; its rows say so")
    parser.add_argument("--no-nats", action="store_true", help="do not start NATS; its rows say so")
    parser.add_argument(
        "--nats-server", default="nats-server", metavar="PATH", help="nats-server program (default: from PATH)"
    )
    parser.add_argument("--no-beanstalkd", action="store_true", help="do not start beanstalkd; its rows say so")
    parser.add_argument(
        "--beanstalkd", default="beanstalkd", metavar="PATH", help="beanstalkd program (default: from PATH)"
    )
    parser.add_argument("--markdown", action="store_true", help="also print the results as Markdown tables")


def run(options: argparse.Namespace) -> int:
    problem = ""
    known = _known_groups(options)
    unknown = [g for g in _groups(options) if g not in known]
    if unknown:
        problem = f"unknown workload {unknown[0]!r}; choose from {', '.join(known)}"
    elif options.scale <= 0:
        problem = "--scale must be positive"
    elif options.repeats is not None and options.repeats < 1:
        problem = "--repeats must be at least 1"
    if problem:
        print(f"kelvoq bench: error: {problem}", file=sys.stderr, flush=True)
        return 2
    info = machine_info()
    print("kelvoq peer benchmark")
    print(f"  {info['date']}")
    print(f"  {info['machine']}")
    print(f"  {info['software']}")
    print(f"  load average at start: {os.getloadavg()[0]:.2f}", flush=True)
    # SIGTERM unwinds like Ctrl-C, so the servers started here are stopped.
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    # Clients take a token from the environment when given none; the servers
    # started here want none, except the one of the auth row, whose clients
    # pass theirs.
    token = os.environ.pop(AUTH_TOKEN_VARIABLE, None)
    bench = None
    try:
        bench = Run(options)
        bench.execute()
    except BenchError as exc:
        print(f"kelvoq bench: error: {exc}", file=sys.stderr, flush=True)
        return 3
    except KeyboardInterrupt:
        print("kelvoq bench: interrupted", file=sys.stderr, flush=True)
        return 130
    finally:
        signal.signal(signal.SIGTERM, previous)
        if token is not None:
            os.environ[AUTH_TOKEN_VARIABLE] = token
        if bench is not None:
            print_summary(bench.workloads)
    print(f"  load average at end: {os.getloadavg()[0]:.2f}")
    if options.markdown:
        print_markdown(bench.workloads, info)
    # A build without the batch calls, or without a feature a row measures,
    # skips those rows; any other kelvoq row without a figure failed.
    failed = [
        (work, figure)
        for work in bench.workloads
        for figure in work.figures
        if figure.role in ("kelvoq", "baseline")
        and figure.missing
        and figure.missing != NO_BATCHES
        and not figure.missing.startswith("skipped")
    ]
    for work, figure in failed:
        print(f"kelvoq bench: error: {work.title}: {figure.name}: {figure.missing}", file=sys.stderr, flush=True)
    return 3 if failed else 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kelvoq bench", description=__doc__.splitlines()[0] if __doc__ else None)
    add_arguments(parser)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
