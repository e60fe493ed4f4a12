"""Signals reach a program whose main thread waits in a local or remote
push or pop: Ctrl-C ends the wait, a handler that returns does not."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kelvoq

SCRIPT = """
import socket, kelvoq
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{{port}}", 2)
if {run}:
    assert engine.run() == 0
queue = engine.get_queue("q")
print("ready", flush=True)
try:
    queue.pop("t", {timeout})
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("timeout, run", [(0, False), (0, True), (30, False)])
def test_ctrl_c_interrupts_a_waiting_pop(timeout, run):
    code = textwrap.dedent(SCRIPT).format(timeout=timeout, run=run)
    process = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert process.stdout.readline().strip() == "ready"
        # Repeat the signal: one that lands just before the wait begins is
        # taken by the interpreter between statements instead.
        stop_at = time.monotonic() + 10
        while process.poll() is None and time.monotonic() < stop_at:
            time.sleep(0.2)
            process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()
    assert "returned" not in out
    assert "KeyboardInterrupt" in out + err


REMOTE_SCRIPT = """
import socket, kelvoq
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{port}", 2)
assert engine.run() == 0
client = kelvoq.KelvoClient(f"tcp://127.0.0.1:{port}")
queue = client.get_queue("q")
print("ready", flush=True)
try:
    queue.pop("t", 0)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
# The interrupted request still has a response coming: the connection must
# be gone rather than hand that response to the next request.
try:
    queue.pop("other", 1)
except kelvoq.KelvoException as error:
    print("refused:", error, flush=True)
client.reconnect()
engine.get_queue("q").push("u", "fresh")
print("after reconnect:", queue.pop("u", 5).content, flush=True)
engine.stop()
engine.destroy()
"""


def interrupt_until_it_answers(code):
    """Runs `code`, which prints "ready" before it blocks, and sends it
    SIGINT until it prints more; returns (stdout, stderr, exit status)."""
    process = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    lines = []

    def collect():
        for line in process.stdout:
            lines.append(line)

    reader = threading.Thread(target=collect, daemon=True)
    try:
        assert process.stdout.readline().strip() == "ready"
        reader.start()
        stop_at = time.monotonic() + 10
        while time.monotonic() < stop_at:
            time.sleep(0.3)  # let the request reach the server first
            if lines or process.poll() is not None:
                break
            process.send_signal(signal.SIGINT)
        if not lines:
            process.kill()  # still waiting: the signal never got through
        process.wait(timeout=15)
        reader.join(timeout=5)
        err = process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()
    return "".join(lines), err, process.returncode


def test_ctrl_c_interrupts_a_waiting_remote_pop():
    out, err, status = interrupt_until_it_answers(REMOTE_SCRIPT)
    assert "KeyboardInterrupt" in out, err
    assert "refused: Client is not connected." in out
    assert "after reconnect: b'fresh'" in out
    assert status == 0, err


STALLED_SCRIPT = """
import socket, kelvoq
listener = socket.create_server(("127.0.0.1", 0))
client = kelvoq.KelvoClient(f"tcp://127.0.0.1:{{listener.getsockname()[1]}}")
peer, _ = listener.accept()  # never read from
queue = client.get_queue("q")
if {mode!r} == "push":
    content = b"x" * (64 << 20)  # far more than the socket buffers hold
    call = lambda: queue.push("t", content)
else:
    # A response whose header promises more body than ever comes.
    peer.sendall(b"L" + (1000).to_bytes(4, "little") + bytes(10))
    call = lambda: queue.pop("t", 0)
print("ready", flush=True)
try:
    call()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
# Part of a frame went out or came in: the connection is out of step.
try:
    queue.pop("t", 1)
except kelvoq.KelvoException as error:
    print("refused:", error, flush=True)
"""


@pytest.mark.parametrize("mode", ["push", "pop"], ids=["push-blocked-in-send", "pop-with-half-a-response"])
def test_ctrl_c_interrupts_a_remote_exchange_midway(mode):
    out, err, status = interrupt_until_it_answers(textwrap.dedent(STALLED_SCRIPT).format(mode=mode))
    assert "returned" not in out
    assert "KeyboardInterrupt" in out, err
    assert "refused: Client is not connected." in out
    assert status == 0, err


@pytest.fixture
def returning_handler():
    """SIGUSR1 sent to the main thread every 10 ms while the test runs, with
    a handler that only counts; yields the list of calls."""
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: calls.append(1))
    stop = threading.Event()
    main = threading.main_thread().ident

    def send():
        while not stop.wait(0.01):
            signal.pthread_kill(main, signal.SIGUSR1)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        yield calls
    finally:
        stop.set()
        sender.join(5)
        signal.signal(signal.SIGUSR1, previous)


def push_later(url, name, content, delay=0.5):
    """Pushes `content` through a client of its own after `delay`."""

    def push():
        time.sleep(delay)
        other = kelvoq.KelvoClient(url)
        try:
            other.get_queue(name).push("t", content)
        finally:
            other.close()

    thread = threading.Thread(target=push, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize(
    "timeout, pushed", [(0, b"later"), (30, b"later"), (1, None)], ids=["no-limit", "limit", "times-out"]
)
def test_returning_handler_does_not_end_a_remote_pop(
    shared_server, shared_client, unique_name, returning_handler, timeout, pushed
):
    pusher = push_later(shared_server.url, unique_name, pushed) if pushed else None
    started = time.monotonic()
    message = shared_client.get_queue(unique_name).pop("t", timeout)
    waited = time.monotonic() - started
    if pusher:
        pusher.join(5)
    if pushed is None:
        assert message is None
        assert 0.9 <= waited < 5
    else:
        assert message is not None and message.content == pushed
        assert waited >= 0.4
    assert len(returning_handler) > 5  # the handler ran during the wait


def test_returning_handler_does_not_end_a_large_remote_exchange(
    shared_client, unique_name, returning_handler
):
    # 32 MiB each way: the send waits for room and the receive for bytes
    # many times over, so signals land in both waits.
    content = bytes(range(256)) * (128 << 10)
    proxy = shared_client.get_queue(unique_name)
    assert proxy.push("t", content) == 0
    assert proxy.pop("t", 10).content == content
    assert len(returning_handler) > 0
    # Still in step: the next exchange gets its own answer.
    proxy.push("t", "next")
    assert proxy.pop("t", 5).content == b"next"
