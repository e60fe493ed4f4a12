"""Benchmark kelvoq against its peers on this machine.

Every workload is measured for kelvoq and for its peers in the same run, with
the repeats of all contenders interleaved so that drift of the machine hits
them alike; each figure is the median of the repeats. Only ratios within one
run mean much: absolute figures move with the machine's load.

Peers: queue.Queue and queue.SimpleQueue for in-process use; Redis through
redis-py for remote use (Debian's redis-server, started here on a free
loopback port with persistence off); and two floors, plain Python sockets
over loopback, that show how close each remote figure is to what one Python
thread can push through a socket at all.

Everything talks to 127.0.0.1 only, every wait is bounded, and the servers
started here are stopped at the end, also on errors.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import datetime
import functools
import multiprocessing
import multiprocessing.connection
import os
import platform
import queue
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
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
}
PAYLOAD_COUNTS: dict[int, int] = {SMALL: 20_000, 4 * KIB: 10_000, 64 * KIB: 2_000, MIB: 200}
QUICK_DIVISOR = 50
MIN_COUNT = 8
REPEATS = 5
# queue.Queue's two-thread figure is bimodal (it depends on how the threads
# happen to hand the interpreter lock to each other), so it needs more tries.
THREADS_REPEATS = 9
PIPELINE_BATCH = 100
PROCESSES_EACH_SIDE = 4
# Each connection waiting in a remote pop holds a server worker, so the
# server gets more workers than the benchmark ever has connections.
SERVER_THREADS = 16
# Upper bound for every single wait on a peer; a healthy run never gets near.
WAIT_SECONDS = 10
WORKLOAD_DEADLINE_SECONDS = 300
# A latency loop that runs into stalls stops at this budget and reports the
# round trips it completed, so that one slow contender cannot hold up a run.
SAMPLE_BUDGET_NS = 20 * 10**9

GROUPS = ("local", "threads", "push", "roundtrip", "processes", "payload")


# --------------------------------------------------------------------------
# Results


@dataclass
class Figure:
    name: str
    role: str  # "kelvoq", "peer" or "floor"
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
        return next(f for f in self.figures if f.role == "kelvoq")

    def figure(self, name: str) -> Figure | None:
        return next((f for f in self.figures if f.name == name), None)


@dataclass(frozen=True)
class Target:
    workload: str
    peer: str
    metric: str  # "ops": kelvoq/peer must be >= bound; "p50": <= bound
    bound: float
    label: str


REDIS_PUSH = "Redis LPUSH (redis-py)"
REDIS_PUSH_PIPELINED = f"Redis LPUSH (redis-py, pipelined by {PIPELINE_BATCH})"
REDIS_ROUNDTRIP = "Redis LPUSH+BRPOP (redis-py)"
REDIS_PROCESSES = "Redis LPUSH/BRPOP (redis-py)"
REDIS_PAYLOAD = "Redis LPUSH, then BRPOP (redis-py)"
FLOOR_SENDALL = "floor: socket sendall stream"
FLOOR_PINGPONG = "floor: socket ping-pong"

TARGETS = (
    Target("local", "queue.Queue", "ops", 1.5, "local one thread vs queue.Queue"),
    Target("threads", "queue.Queue", "ops", 1.5, "local producer->consumer vs queue.Queue"),
    Target("push", REDIS_PUSH, "ops", 4.0, "remote push vs Redis LPUSH"),
    Target("push", FLOOR_SENDALL, "ops", 0.9, "remote push vs sendall floor"),
    Target("roundtrip", REDIS_ROUNDTRIP, "p50", 0.4, "round-trip p50 vs Redis"),
    Target("roundtrip", FLOOR_PINGPONG, "p50", 1.3, "round-trip p50 vs ping-pong floor"),
    Target("processes", REDIS_PROCESSES, "ops", 3.0, "4+4 processes vs Redis"),
    Target(f"payload-{MIB}", REDIS_PAYLOAD, "ops", 1.5, "1 MiB push+pop vs Redis"),
)


def ratio(target: Target, kelvoq_figure: Figure, peer: Figure) -> float | None:
    if target.metric == "p50":
        if kelvoq_figure.p50 is None or not peer.p50:
            return None
        return kelvoq_figure.p50 / peer.p50
    if kelvoq_figure.ops is None or not peer.ops:
        return None
    return kelvoq_figure.ops / peer.ops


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


def kelvoq_server_main(url: str, threads: int, conn: multiprocessing.connection.Connection) -> None:
    engine = kelvoq.KelvoEngine(url, threads)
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


def _floor_connection(sock: socket.socket) -> None:
    # First byte E: echo 64-byte messages until end of stream.
    # First byte S: per batch, an 8-byte byte count, that many bytes, one
    # byte back once all of them are in.
    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mode = _recv_exact(sock, 1)
        if mode == b"E":
            while message := _recv_exact(sock, SMALL):
                sock.sendall(message)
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

    def drain(self, name: bytes, topic: bytes, n: int) -> None:
        """Empty a topic on the server in-process, outside the timed part."""
        self.kelvoq_control.send(("drain", name, topic, n))
        if not self.kelvoq_control.poll(n + WAIT_SECONDS):
            raise BenchError("the kelvoq server did not answer")
        self.kelvoq_control.recv()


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

        redis_server = None if options.no_redis else shutil.which(options.redis_server)
        missing = "skipped (--no-redis)" if options.no_redis else _redis_missing_reason(redis_server)
        redis_port = None
        if not missing and redis_server is not None:
            redis_port = _free_port()
            process = subprocess.Popen(
                [redis_server, "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"]
                + ["--daemonize", "no", "--protected-mode", "yes", "--loglevel", "warning"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                preexec_fn=_set_parent_death_signal,
            )
            stack.callback(_stop_subprocess, process)
            if not _wait_for_redis(redis_port, process):
                missing = "redis-server did not start"
                redis_port = None
        yield Servers(url, control, floor_port, redis_port, missing)


def _wait_for_redis(port: int, process: subprocess.Popen[bytes]) -> bool:
    import redis

    client = redis.Redis(host="127.0.0.1", port=port)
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


def kelvoq_remote_push(servers: Servers, client: kelvoq.KelvoClient) -> Measure:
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


# --------------------------------------------------------------------------
# Four producer and four consumer processes


def process_worker_main(conn: multiprocessing.connection.Connection, kind: str, role: str, address: str | int) -> None:
    """One producer or consumer; runs the batches its parent sends."""
    payload = _payload(SMALL)
    if kind == "kelvoq":
        client = kelvoq.KelvoClient(str(address))
        remote = client.get_queue(b"bench-processes")
    else:
        import redis

        server = redis.Redis(host="127.0.0.1", port=int(address))
        server.ping()
    conn.send("ready")
    while True:
        try:
            batch = conn.recv()
        except (EOFError, OSError):
            return
        if batch is None:
            return
        topic, n = batch
        done = 0
        if kind == "kelvoq" and role == "producer":
            push = remote.push
            for _ in range(n):
                push(topic, payload)
            done = n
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
        conn.send(done)


class ProcessTeam:
    """Four producer and four consumer processes for one contender."""

    def __init__(self, kind: str, address: str | int) -> None:
        context = multiprocessing.get_context("spawn")
        self.kind = kind
        self.members: list[tuple[str, multiprocessing.process.BaseProcess, multiprocessing.connection.Connection]] = []
        # Consumers connect first, so that every waiting pop has a server
        # worker of its own before the producers arrive.
        for role in ("consumer",) * PROCESSES_EACH_SIDE + ("producer",) * PROCESSES_EACH_SIDE:
            parent_end, child_end = context.Pipe()
            process = context.Process(
                target=process_worker_main, args=(child_end, kind, role, address), name=f"{kind}-{role}", daemon=True
            )
            process.start()
            self.members.append((role, process, parent_end))
            if not parent_end.poll(WAIT_SECONDS * 3) or parent_end.recv() != "ready":
                raise BenchError(f"a {kind} {role} process did not start")
        self.topics = _topics(f"{kind}-processes")

    def __call__(self, n: int) -> Sample:
        each = n // PROCESSES_EACH_SIDE
        topic = next(self.topics)
        start = time.perf_counter()
        for _, _, conn in self.members:
            conn.send((topic, each))
        received = 0
        for role, _, conn in self.members:
            if not conn.poll(WAIT_SECONDS * 6):
                raise BenchError(f"a {self.kind} {role} process did not finish")
            done = conn.recv()
            if role == "consumer":
                received += done
        elapsed = time.perf_counter() - start
        if received != each * PROCESSES_EACH_SIDE:
            raise BenchError(f"{self.kind}: the consumers received {received} of {each * PROCESSES_EACH_SIDE} messages")
        return Sample(elapsed)

    def close(self) -> None:
        for _, process, conn in self.members:
            with contextlib.suppress(OSError):
                conn.send(None)
            conn.close()
        for _, process, _ in self.members:
            process.join(WAIT_SECONDS)
            if process.is_alive():
                process.terminate()
                process.join(WAIT_SECONDS)


# --------------------------------------------------------------------------
# Driver


def _size_label(size: int) -> str:
    if size >= MIB:
        return f"{size // MIB} MiB"
    if size >= KIB:
        return f"{size // KIB} KiB"
    return f"{size} B"


def _groups(options: argparse.Namespace) -> list[str]:
    return [g.strip() for g in options.only.split(",")] if options.only else list(GROUPS)


class Run:
    def __init__(self, options: argparse.Namespace) -> None:
        self.options = options
        self.workloads: list[Workload] = []
        groups = _groups(options)
        self.groups = groups
        steps = len(groups) + (len(PAYLOAD_COUNTS) - 1 if "payload" in groups else 0)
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
        if "local" in self.groups or "threads" in self.groups:
            self.local()
        remote = [g for g in self.groups if g in ("push", "roundtrip", "processes", "payload")]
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
                measure(
                    work,
                    [
                        (Figure("kelvoq KelvoQueue", "kelvoq"), kelvoq_local_one_thread(kqueue)),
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
                        (Figure("kelvoq KelvoQueue", "kelvoq"), kelvoq_local_two_threads(kqueue)),
                        (Figure("queue.Queue", "peer"), stdlib_local_two_threads(queue.Queue)),
                        (Figure("queue.SimpleQueue", "peer"), stdlib_local_two_threads(queue.SimpleQueue)),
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
                sink = stack.enter_context(_floor_socket(servers, b"S"))
                measure(
                    work,
                    [
                        (Figure("kelvoq KelvoWQueue.push", "kelvoq"), kelvoq_remote_push(servers, client)),
                        (redis_figure(REDIS_PUSH), redis_or_missing(lambda: redis_push(redis_client, 1))),
                        (
                            redis_figure(REDIS_PUSH_PIPELINED),
                            redis_or_missing(lambda: redis_push(redis_client, PIPELINE_BATCH)),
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
                echo = stack.enter_context(_floor_socket(servers, b"E"))
                measure(
                    work,
                    [
                        (Figure("kelvoq push+pop", "kelvoq"), kelvoq_round_trip(client)),
                        (redis_figure(REDIS_ROUNDTRIP), redis_or_missing(lambda: redis_round_trip(redis_client))),
                        (Figure(FLOOR_PINGPONG, "floor"), floor_ping_pong(echo)),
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
                    measure(
                        work,
                        [
                            (Figure("kelvoq push, then pop", "kelvoq"), kelvoq_payload(servers, client, size)),
                            (
                                redis_figure(REDIS_PAYLOAD),
                                redis_or_missing(functools.partial(redis_payload, redis_client, size)),
                            ),
                        ],
                    )
                    self.finish(work, began)

            if "processes" in self.groups:
                # The single client's connection is no longer needed; the
                # processes bring eight of their own.
                stack.close()
                self.processes(servers)

    def processes(self, servers: Servers) -> None:
        began = time.perf_counter()
        work = self.workload(
            "processes",
            f"remote: {PROCESSES_EACH_SIDE} producer + {PROCESSES_EACH_SIDE} consumer processes, 64 B",
            "msg/s",
            COUNTS["processes"],
            REPEATS,
        )
        with contextlib.ExitStack() as stack:
            contenders: list[tuple[Figure, Measure | None]] = []
            kelvoq_figure = Figure("kelvoq", "kelvoq")
            try:
                team = ProcessTeam("kelvoq", servers.kelvoq_url)
                stack.callback(team.close)
                contenders.append((kelvoq_figure, team))
            except (BenchError, OSError) as exc:
                kelvoq_figure.missing = str(exc)
                contenders.append((kelvoq_figure, None))
            redis_figure = Figure(REDIS_PROCESSES, "peer", missing=servers.redis_missing)
            redis_run: Measure | None = None
            if servers.redis_port is not None:
                try:
                    redis_team = ProcessTeam("redis", servers.redis_port)
                    stack.callback(redis_team.close)
                    redis_run = redis_team
                except (BenchError, OSError) as exc:
                    redis_figure.missing = str(exc)
            contenders.append((redis_figure, redis_run))
            measure(work, contenders)
        self.finish(work, began)


# --------------------------------------------------------------------------
# Report


def _format_ops(value: float) -> str:
    return f"{value:,.0f}"


def _format_us(seconds: float) -> str:
    micro = seconds * 1e6
    return f"{micro:.0f} us" if micro >= 100 else f"{micro:.1f} us"


def _targets_for(work: Workload, name: str) -> list[Target]:
    return [t for t in TARGETS if t.workload == work.key and t.peer == name]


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
            line += f"  kelvoq/peer {mine.ops / figure.ops:.2f}x"
            if figure.p50 and mine.p50 is not None:
                line += f", p50 {mine.p50 / figure.p50:.2f}x"
            for target in _targets_for(work, figure.name):
                value = ratio(target, mine, figure)
                sign = ">=" if target.metric == "ops" else "<="
                what = "p50 " if target.metric == "p50" else ""
                verdict = "?" if value is None else _verdict(target, value)
                line += f"  [target {what}{sign} {target.bound}x: {verdict}]"
        if figure.note:
            line += f"  {figure.note}"
        print(line)
    sys.stdout.flush()


def _verdict(target: Target, value: float) -> str:
    met = value >= target.bound if target.metric == "ops" else value <= target.bound
    return "met" if met else "MISSED"


def target_rows(workloads: list[Workload]) -> list[tuple[Target, float | None, str]]:
    rows: list[tuple[Target, float | None, str]] = []
    by_key = {w.key: w for w in workloads}
    for target in TARGETS:
        work = by_key.get(target.workload)
        if work is None:
            continue
        peer = work.figure(target.peer)
        mine = work.kelvoq()
        if peer is None or not peer.measured:
            rows.append((target, None, peer.missing if peer else "not measured"))
        elif not mine.measured:
            rows.append((target, None, mine.missing))
        else:
            value = ratio(target, mine, peer)
            rows.append((target, value, "?" if value is None else _verdict(target, value)))
    return rows


def print_summary(workloads: list[Workload]) -> None:
    rows = target_rows(workloads)
    if not rows:
        return
    print("\ntargets (ratio kelvoq/peer in this run)")
    width = max(len(t.label) for t, _, _ in rows) + 2
    for target, value, verdict in rows:
        sign = ">=" if target.metric == "ops" else "<="
        shown = "-" if value is None else f"{value:.2f}x"
        what = "p50 " if target.metric == "p50" else ""
        print(f"  {target.label:<{width}}{shown:>8}   {what}{sign} {target.bound}x   {verdict}")
    sys.stdout.flush()


def _markdown_figure(work: Workload, figure: Figure) -> str:
    if figure.ops is None:
        return f"n/a: {figure.missing}"
    shown = f"{_format_ops(figure.ops)} {work.unit}"
    if figure.p50 is not None and figure.p99 is not None:
        shown += f", p50 {_format_us(figure.p50)}, p99 {_format_us(figure.p99)}"
    return shown


def print_markdown(workloads: list[Workload], info: dict[str, str]) -> None:
    print("\n| Workload | kelvoq | Compared with | Its figure | kelvoq/it |")
    print("|---|---:|---|---:|---:|")
    for work in workloads:
        mine = work.kelvoq()
        first = True
        for figure in work.figures:
            if figure is mine:
                continue
            rel = ""
            if figure.ops is not None and mine.ops is not None:
                rel = f"{mine.ops / figure.ops:.2f}x"
                if figure.p50 and mine.p50 is not None:
                    rel += f" (p50 {mine.p50 / figure.p50:.2f}x)"
            head = f"{work.title} | {_markdown_figure(work, mine)}" if first else " | "
            print(f"| {head} | {figure.name} | {_markdown_figure(work, figure)} | {rel} |")
            first = False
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
        "software": f"kelvoq {kelvoq.__version__}, {redis_version}, {client_version}",
    }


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
    parser.add_argument("--only", metavar="LIST", help=f"comma-separated workloads to run: {', '.join(GROUPS)}")
    parser.add_argument("--no-redis", action="store_true", help="do not start Redis; its rows say so")
    parser.add_argument(
        "--redis-server", default="redis-server", metavar="PATH", help="redis-server program (default: from PATH)"
    )
    parser.add_argument("--markdown", action="store_true", help="also print the results as a Markdown table")


def run(options: argparse.Namespace) -> int:
    problem = ""
    unknown = [g for g in _groups(options) if g not in GROUPS]
    if unknown:
        problem = f"unknown workload {unknown[0]!r}; choose from {', '.join(GROUPS)}"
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
        if bench is not None:
            print_summary(bench.workloads)
    print(f"  load average at end: {os.getloadavg()[0]:.2f}")
    if options.markdown:
        print_markdown(bench.workloads, info)
    failed = [w for w in bench.workloads if w.kelvoq().missing]
    for work in failed:
        print(f"kelvoq bench: error: {work.title}: kelvoq {work.kelvoq().missing}", file=sys.stderr, flush=True)
    return 3 if failed else 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kelvoq bench", description=__doc__.splitlines()[0] if __doc__ else None)
    add_arguments(parser)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
