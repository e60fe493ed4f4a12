"""Waiting consumers and teardown: remote pops that wait without holding a
server thread, destroy() racing calls on other threads, and local pops that
outlast signal handlers."""

import random
import signal
import socket
import struct
import threading
import time

import pytest

from kelvoq import KelvoClient, KelvoEngine, KelvoException


def _pop_frame(queue: bytes, topic: bytes, timeout: int) -> bytes:
    body = struct.pack("<qh", 1, len(queue)) + queue + struct.pack("<h", len(topic)) + topic
    body += struct.pack("<b", timeout)
    return b"L" + struct.pack("<i", len(body)) + body


def _recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def _in_thread(target, *args):
    result = {}

    def run():
        try:
            result["value"] = target(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            result["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


# ---- consumers that outnumber the server's threads ---------------------------


@pytest.mark.parametrize("timeout", [6, 0])
def test_consumers_outnumbering_workers_still_get_the_producers_messages(make_server, timeout):
    server = make_server()  # two worker threads
    consumers = [KelvoClient(server.url) for _ in range(4)]
    try:
        waits = [_in_thread(c.get_queue("jobs").pop, "t", timeout) for c in consumers]
        time.sleep(0.3)
        producer = KelvoClient(server.url)
        start = time.monotonic()
        for i in range(4):
            producer.get_queue("jobs").push("t", f"m{i}")
        got = []
        for thread, result in waits:
            thread.join(5)
            assert not thread.is_alive()
            got.append(result["value"].content)
        assert time.monotonic() - start < 5
        assert sorted(got) == [b"m0", b"m1", b"m2", b"m3"]
        producer.close()
    finally:
        for c in consumers:
            c.close()


def test_stop_and_destroy_with_parked_and_pipelined_pops_return_promptly(free_port):
    engine = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    assert engine.run() == 0
    sock = socket.create_connection(("127.0.0.1", free_port))
    try:
        sock.sendall(b"".join(_pop_frame(b"jobs", b"never", 0) for _ in range(20)))
        time.sleep(0.3)
        start = time.monotonic()
        engine.stop()
        # The parked pop is answered with no message when the loop stops;
        # the pipelined pops behind it are not run.
        sock.settimeout(5)
        assert _recv_exact(sock, 6) == b"L\x01\x00\x00\x00\x01"
        engine.destroy()
        assert time.monotonic() - start < 2
        try:
            rest = sock.recv(1)
        except ConnectionResetError:  # closed with requests unread
            rest = b""
        assert rest == b""
    finally:
        sock.close()


def test_run_after_stop_answers_parked_pops_and_serves_again(server, client):
    queue = client.get_queue("jobs")
    thread, result = _in_thread(queue.pop, "t", 0)
    time.sleep(0.3)
    server.engine.stop()
    thread.join(5)
    assert not thread.is_alive()
    assert result["value"] is None
    assert server.engine.run() == 0
    queue.push("t", "after")
    assert queue.pop("t", 5).content == b"after"


# ---- destroy() while other threads use the engine ----------------------------


@pytest.mark.parametrize("timeout", [0, 30])
def test_destroy_wakes_a_waiting_local_pop(free_port, timeout):
    engine = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    queue = engine.get_queue("jobs")
    thread, result = _in_thread(queue.pop, "t", timeout)
    time.sleep(0.3)
    start = time.monotonic()
    engine.destroy()
    thread.join(5)
    assert not thread.is_alive()
    assert time.monotonic() - start < 5
    assert isinstance(result.get("error"), KelvoException)
    assert str(result["error"]) == "Engine is destroyed."


def test_a_new_engine_never_sees_a_destroyed_engines_waiters(free_port):
    old = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    thread, result = _in_thread(old.get_queue("jobs").pop, "t", 0)
    time.sleep(0.2)
    old.destroy()
    thread.join(5)
    new = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    try:
        queue = new.get_queue("jobs")
        queue.push("t", "for the new engine")
        assert queue.pop("t", 1).content == b"for the new engine"
        assert "value" not in result
    finally:
        new.destroy()


def test_calls_racing_destroy_either_work_or_see_it_destroyed(free_port):
    """Threads push, pop, run, stop and destroy at random; every call either
    succeeds or raises "Engine is destroyed.", and nothing hangs."""
    rng = random.Random(1234)
    for round_ in range(20):
        engine = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 2)
        queue = engine.get_queue("jobs")
        stop = threading.Event()
        unexpected = []

        def worker(seed):
            local = random.Random(seed)
            while not stop.is_set():
                action = local.choice(["push", "pop", "pop0", "run", "stop"])
                try:
                    if action == "push":
                        queue.push("t", "x")
                    elif action == "pop":
                        queue.pop("t", 1)
                    elif action == "pop0":
                        queue.pop("t", 0)
                    elif action == "run":
                        engine.run()
                    else:
                        engine.stop()
                except KelvoException as error:
                    if str(error) != "Engine is destroyed.":
                        unexpected.append(error)
                    return
                except BaseException as error:  # noqa: BLE001
                    unexpected.append(error)
                    return

        threads = [threading.Thread(target=worker, args=(rng.random(),), daemon=True) for _ in range(4)]
        for thread in threads:
            thread.start()
        time.sleep(rng.uniform(0.0, 0.05))
        destroyers = [threading.Thread(target=engine.destroy, daemon=True) for _ in range(2)]
        for thread in destroyers:
            thread.start()
        for thread in destroyers:
            thread.join(10)
            assert not thread.is_alive(), f"destroy hung in round {round_}"
        stop.set()
        for thread in threads:
            thread.join(10)
            assert not thread.is_alive(), f"a call hung in round {round_}"
        assert unexpected == []


# ---- signals -------------------------------------------------------------------


def test_signal_handler_that_returns_does_not_end_a_local_pop(engine):
    """A timer signal fires every 50 ms on the main thread while it waits; the
    pop still returns the message pushed later, not None."""
    queue = engine.get_queue("jobs")
    ticks = []
    previous = signal.signal(signal.SIGALRM, lambda *_: ticks.append(1))
    pusher = threading.Timer(0.6, queue.push, args=("t", "late"))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        pusher.start()
        message = queue.pop("t", 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        pusher.join()
    assert message is not None and message.content == b"late"
    assert len(ticks) >= 3


def test_timed_local_pop_keeps_its_deadline_across_signals(engine):
    queue = engine.get_queue("jobs")
    previous = signal.signal(signal.SIGALRM, lambda *_: None)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        start = time.monotonic()
        assert queue.pop("t", 1) is None
        elapsed = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert 0.9 <= elapsed < 5
