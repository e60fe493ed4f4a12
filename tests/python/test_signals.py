"""Ctrl-C reaches a program whose main thread waits in a local pop."""

import signal
import subprocess
import sys
import textwrap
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
