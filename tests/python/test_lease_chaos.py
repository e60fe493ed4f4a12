"""At-least-once delivery while consumers die: worker processes reserve and
acknowledge every message of a topic while a killer `kill -9`s a random one
every 200 ms and starts a new one in its place.

At the end every message was acknowledged, none is left ready or leased, and
every message that was processed twice (a duplicate) was first held by a
worker that died before its acknowledgement was answered.

KELVO_CHAOS_MESSAGES sets the number of messages (20,000 by default; the
sanitizer run uses fewer). Workers alternate between the blocking client and
the asyncio client, and between one ack per message and ack_many.
"""

from __future__ import annotations

import asyncio
import collections
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kelvoq

QUEUE = "chaos"
TOPIC = "jobs"
WORKERS = 4
KILL_EVERY = 0.2
# Long enough never to expire here: a message comes back only because its
# holder died, so a duplicate with a live first holder is a fault.
LEASE = 120.0
MESSAGES = int(os.environ.get("KELVO_CHAOS_MESSAGES", "20000"))
# Bound on the whole run; drained long before on an idle machine.
DEADLINE = 60 + MESSAGES / 200


# ---- the worker process -------------------------------------------------------
#
# Each worker appends to a log of its own, one line per step, written before
# the next step starts (a kill -9 loses no line that was written):
#   ready                    connected; from now on it may be killed
#   take SEQ ID DELIVERIES   a reserve returned the message
#   ack SEQ                  about to acknowledge it (the server may act on it)
#   done SEQ OK              the acknowledgement was answered (OK: 1 or 0)


class _Log:
    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write(self, text: str) -> None:
        os.write(self.fd, text.encode())


def _steps(log: _Log, rng: random.Random, reserve_many, ack, ack_many):
    """The worker's loop, shared by both clients: `reserve_many`, `ack` and
    `ack_many` are plain or awaitable calls, driven by the generator's user."""
    while True:
        batch = yield reserve_many(TOPIC, rng.randint(1, 8), 1.0, LEASE)
        if not batch:
            continue
        seqs = [int(message.content) for message in batch]
        log.write("".join(f"take {s} {m.id} {m.deliveries}\n" for s, m in zip(seqs, batch)))
        if rng.random() < 0.5:
            for seq, message in zip(seqs, batch):
                log.write(f"ack {seq}\n")
                ok = yield ack(message)
                log.write(f"done {seq} {int(ok)}\n")
        else:
            log.write("".join(f"ack {s}\n" for s in seqs))
            count = yield ack_many(batch)
            ok = int(count == len(batch))
            log.write("".join(f"done {s} {ok}\n" for s in seqs))


def _work_sync(url: str, log: _Log, rng: random.Random) -> None:
    queue = kelvoq.KelvoClient(url).get_queue(QUEUE)
    log.write("ready\n")
    steps = _steps(log, rng, queue.reserve_many, queue.ack, queue.ack_many)
    result = None
    while True:
        result = steps.send(result)


async def _work_async(url: str, log: _Log, rng: random.Random) -> None:
    import kelvoq_asyncio

    client = await kelvoq_asyncio.connect(url)
    queue = client.get_queue(QUEUE)
    log.write("ready\n")
    steps = _steps(log, rng, queue.reserve_many, queue.ack, queue.ack_many)
    result = None
    while True:
        result = await steps.send(result)


def worker_main(url: str, path: str, kind: str) -> None:
    log = _Log(path)
    rng = random.Random()
    if kind == "sync":
        _work_sync(url, log, rng)
    else:
        asyncio.run(_work_async(url, log, rng))


# ---- the test -----------------------------------------------------------------


class Incarnation:
    def __init__(self, number: int, url: str, logs: Path) -> None:
        self.number = number
        self.killed = False
        self.log = logs / f"worker-{number}.log"
        kind = "sync" if number % 2 == 0 and _sync_client_leases() else "async"
        self.process = subprocess.Popen(
            [sys.executable, __file__, "worker", url, str(self.log), kind],
            stdin=subprocess.DEVNULL,
        )

    @property
    def ready(self) -> bool:
        # Killing a worker that is still starting up tests nothing, and on a
        # busy machine starting takes longer than the 200 ms between kills.
        return self.log.exists() and self.log.stat().st_size > 0

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)


def _sync_client_leases() -> bool:
    return hasattr(kelvoq.KelvoWQueue, "reserve_many")


def _read_logs(incarnations):
    """Per message: the incarnations that took it (with deliveries), that
    were about to ack it, and the answers their acks got."""
    taken = collections.defaultdict(list)
    acking = collections.defaultdict(set)
    answered = collections.defaultdict(list)
    for inc in incarnations:
        if not inc.log.exists():
            continue
        for line in inc.log.read_text().splitlines():
            if line == "ready":
                continue
            word, seq, *rest = line.split()
            if word == "take":
                taken[int(seq)].append((inc, int(rest[1])))
            elif word == "ack":
                acking[int(seq)].add(inc)
            else:
                answered[int(seq)].append((inc, rest[0] == "1"))
    return taken, acking, answered


def test_every_message_is_acknowledged_and_duplicates_come_only_from_killed_workers(server, tmp_path):
    queue = server.engine.get_queue(QUEUE)
    for start in range(0, MESSAGES, 1000):
        queue.push_many(TOPIC, [str(seq) for seq in range(start, min(start + 1000, MESSAGES))])
    rng = random.Random(16)
    incarnations: list[Incarnation] = []
    live: list[Incarnation] = []

    def start() -> Incarnation:
        inc = Incarnation(len(incarnations), server.url, tmp_path)
        incarnations.append(inc)
        return inc

    try:
        live = [start() for _ in range(WORKERS)]
        deadline = time.monotonic() + DEADLINE
        kills = 0
        while queue.size(TOPIC) or queue.leased(TOPIC):
            assert time.monotonic() < deadline, (
                f"not drained in {DEADLINE:.0f} s: {queue.size(TOPIC)} ready, {queue.leased(TOPIC)} leased"
            )
            time.sleep(KILL_EVERY)
            ready = [n for n, inc in enumerate(live) if inc.ready]
            if not ready:
                continue
            victim = rng.choice(ready)
            live[victim].killed = True
            live[victim].kill()
            kills += 1
            live[victim] = start()
    finally:
        for inc in live:
            inc.kill()
    stats = server.engine.stats()
    assert stats["acks"] == MESSAGES
    assert (queue.size(TOPIC), queue.leased(TOPIC)) == (0, 0)
    assert kills > 0

    taken, acking, answered = _read_logs(incarnations)
    duplicates = 0
    for seq in range(MESSAGES):
        takers = taken[seq]
        acked = [inc for inc, ok in answered[seq] if ok]
        refused = [inc.number for inc, ok in answered[seq] if not ok]
        assert not refused, f"message {seq}: an ack by live worker(s) {refused} was refused"
        assert len(acked) <= 1, f"message {seq} acknowledged twice"
        if not acked:
            # Its last holder died between sending the ack and reading the answer.
            assert any(inc.killed for inc in acking[seq]), f"message {seq} was never acknowledged"
        deliveries = [d for _, d in takers]
        assert len(set(deliveries)) == len(deliveries), f"message {seq}: deliveries repeat: {deliveries}"
        if len(takers) > 1:
            duplicates += 1
        for inc, _ in takers:
            if acked and inc is acked[0]:
                continue
            assert inc.killed, f"message {seq}: taken again after worker {inc.number} held it and lived"
    print(f"{MESSAGES} messages, {len(incarnations)} workers, {kills} kills, {duplicates} processed twice or more")


if __name__ == "__main__" and sys.argv[1:2] == ["worker"]:
    worker_main(*sys.argv[2:5])
