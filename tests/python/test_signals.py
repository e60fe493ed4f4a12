"""Ctrl-C reaches a program whose main thread waits in a local pop."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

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


def test_ctrl_c_interrupts_a_waiting_remote_pop():
    process = subprocess.Popen(
        [sys.executable, "-c", REMOTE_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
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
    out = "".join(lines)
    assert "KeyboardInterrupt" in out, err
    assert "refused: Client is not connected." in out
    assert "after reconnect: b'fresh'" in out
    assert process.returncode == 0, err
