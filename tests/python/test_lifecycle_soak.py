"""Engines and clients made, used and torn down hundreds of times, some while
remote pops still wait: memory, descriptors and threads must come back to
where they started.

Stopping a running engine takes up to a second to reach its threads, so each
round works on a batch of engines and stops them together; the waits then
overlap and hundreds of lifecycles take seconds, not minutes.
"""

import contextlib
import gc
import os
import socket
import threading
import time

import pytest

import kelvoq

WARMUP_ROUNDS = 2
ROUNDS = 10
ENGINES_PER_ROUND = 30
BIG = 1 << 20

# What a round does with each engine, in turn.
NEVER_RUN, CLOSED_CLIENT, WAITING_POPS, RESTARTED, RECONNECTED = range(5)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("VmRSS missing")


def counts():
    """(descriptors, OS threads, Python threads) of this process."""
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")), threading.active_count()


def settled_counts(timeout=5.0):
    """The counts once they stop moving (peers closing, threads ending)."""
    deadline = time.monotonic() + timeout
    last = counts()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = counts()
        if now == last:
            return now
        last = now
    return last


def close_quietly(client):
    # A client whose connection the server ended is already closed.
    with contextlib.suppress(AttributeError):
        client.close()


class Lifecycle:
    """One engine and the clients of one round."""

    def __init__(self, kind, payload):
        self.kind = kind
        self.url = f"tcp://127.0.0.1:{free_port()}"
        self.engine = kelvoq.KelvoEngine(self.url, 1 + kind % 3)
        self.waiting = []
        local = self.engine.get_queue("soak")
        # Every engine dies holding messages, which its destroy must free.
        local.push("left", payload)
        local.push_many("left", [payload[:4096]] * 16)
        local.push("t", b"local")
        assert local.pop("t", 1).content == b"local"
        local.push_many("t", [b"one", b"two", b"three"])
        assert [m.content for m in local.pop_many("t", 2, 1)] == [b"one", b"two"]
        assert local.pop_nowait("t").content == b"three"
        if kind == NEVER_RUN:
            return
        assert self.engine.run() == 0
        self.client = kelvoq.KelvoClient(self.url)
        self.remote = self.client.get_queue("soak")
        self.remote.push("left", payload)
        self.remote.push("t", b"remote")
        assert self.remote.pop("t", 5).content == b"remote"

    def before_restart(self):
        if self.kind == RESTARTED:
            self.engine.stop()

    def finish(self):
        if self.kind == CLOSED_CLIENT:
            self.client.close()
        elif self.kind == WAITING_POPS:
            # Pops that wait without limit when the engine is destroyed, each
            # on a connection of its own.
            self.client.close()
            for _ in range(2):
                result = []
                waiter = kelvoq.KelvoClient(self.url)
                thread = threading.Thread(target=self.wait, args=(waiter, result))
                thread.start()
                self.waiting.append((thread, result))
        elif self.kind == RESTARTED:
            # Run again after a stop: the connection made before lives on.
            assert self.engine.run() == 0
            self.remote.push("t", b"again")
            assert self.remote.pop("t", 5).content == b"again"
            del self.remote, self.client  # dropped without close
        elif self.kind == RECONNECTED:
            for n in range(50):
                self.remote.push("many", b"%d" % n)
            self.client.reconnect()
            assert self.remote.pop("many", 5).content == b"0"
            self.client.close()

    @staticmethod
    def wait(waiter, result):
        result.append(waiter.get_queue("soak").pop("never", 0))
        close_quietly(waiter)

    def check_waiters(self):
        for thread, result in self.waiting:
            thread.join(timeout=10)
            assert not thread.is_alive(), "a remote pop outlived its engine"
            assert result == [None]


def soak_round(payload):
    lifecycles = [Lifecycle(n % 5, payload) for n in range(ENGINES_PER_ROUND)]
    for lifecycle in lifecycles:
        lifecycle.before_restart()
    for lifecycle in lifecycles:
        lifecycle.finish()
    # Let the waiting pops reach their workers before the engines go.
    time.sleep(0.2)
    for lifecycle in lifecycles:
        lifecycle.engine.stop()
    for lifecycle in lifecycles:
        lifecycle.engine.destroy()
    for lifecycle in lifecycles:
        lifecycle.check_waiters()
    gc.collect()


# Clients dropped without close() leave their sockets to the collector,
# which says so with a ResourceWarning.
@pytest.mark.filterwarnings("ignore::ResourceWarning")
def test_engines_and_clients_come_and_go_without_leaking():
    payload = os.urandom(BIG)
    for _ in range(WARMUP_ROUNDS):
        soak_round(payload)
    before = settled_counts()
    rss = rss_kib()

    for _ in range(ROUNDS):
        soak_round(payload)

    assert settled_counts() == before, "(descriptors, threads, Python threads) did not come back"
    # Each round destroys engines holding 2 MiB of messages apiece: had those
    # leaked, memory would have grown by hundreds of MiB.
    assert rss_kib() - rss < 64 * 1024


DROPPED = """
import contextlib, gc, socket, kelvoq

def url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"tcp://127.0.0.1:{sock.getsockname()[1]}"

idle = kelvoq.KelvoEngine(url(), 1)
queue = idle.get_queue("q")
queue.push("t", b"kept")
queue.push_many("left", [b"a", b"b"])
served_url = url()
served = kelvoq.KelvoEngine(served_url, 1)
assert served.run() == 0
client = kelvoq.KelvoClient(served_url)
client.get_queue("q").push("left", b"remote")
served_queue = served.get_queue("q")
assert served_queue.pop_many("left", 1, 5)[0].content == b"remote"
served_queue.push_many("left", [b"left behind"] * 3)
del idle, served
gc.collect()
print(queue.pop("t", 1).content)
served_queue.push("t", b"in-process")
print(served_queue.pop("t", 1).content)
try:
    kelvoq.KelvoClient(served_url)
    print("still served")
except OSError:
    print("server gone")
with contextlib.suppress(AttributeError):
    client.close()
"""


def test_engines_dropped_without_destroy_live_until_the_process_ends(run_python):
    # Dropping the object ends the server but releases no queue: the
    # KelvoQueue objects handed out go on working. Kept on purpose, those
    # queues must not count as lost memory either: under a leak checker
    # this process must still exit cleanly.
    result = run_python(DROPPED)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["b'kept'", "b'in-process'", "server gone"]
