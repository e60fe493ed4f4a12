"""kelvoq consume: a command per reserved message; its exit status acks or
releases, a slow command keeps its lease, signals stop it cleanly."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kelvoq

CONSUME = [sys.executable, "-m", "kelvoq_cli", "consume"]


def consume(url, queue, *options, command, timeout=60):
    """Runs consume on topic t until its --timeout ends it."""
    return subprocess.run(
        [*CONSUME, url, queue, "t", *options, "--", *command],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def sh(script):
    return ["sh", "-c", script]


def settled(queue):
    return queue.size("t"), queue.leased("t")


def test_exit_0_acknowledges(shared_server, unique_name):
    queue = shared_server.engine.get_queue(unique_name)
    queue.push_many("t", [b"one\n", b"two\x00\n"])
    done = consume(shared_server.url, unique_name, "--timeout", "0.5", command=["cat"])
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "one\ntwo\x00\n"
    assert settled(queue) == (0, 0)


FAILURES = {
    "exit-status": ("exit 3", "exit status 3"),
    "killed": ("kill -9 $$", "killed by SIGKILL"),
}


@pytest.mark.parametrize("fail, described", FAILURES.values(), ids=FAILURES.keys())
def test_failure_releases_with_a_line_and_comes_back(server, tmp_path, fail, described):
    queue = server.engine.get_queue("jobs")
    queue.push("t", "work")
    # Fails on its first run, succeeds on the next.
    marker = tmp_path / "ran"
    script = f'read x; if [ -e {marker} ]; then echo "$x done"; else touch {marker}; {fail}; fi'
    done = consume(server.url, "jobs", "--timeout", "2", "--retry-delay", "0.2", command=sh(script))
    assert done.returncode == 0
    assert done.stdout == "work done\n"
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert re.fullmatch(
        rf"kelvoq consume: message \d+ \(delivery 1\) failed: {described}; released, next try in 0\.2 s", lines[0]
    )
    assert settled(queue) == (0, 0)
    stats = server.engine.stats()
    assert (stats["acks"], stats["redeliveries"]) == (1, 1)


def test_retry_delay_doubles_up_to_its_cap():
    from kelvoq_consume import retry_delay

    assert [retry_delay(n, 1.0, 10.0) for n in (1, 2, 3, 4, 5, 10**6)] == [1, 2, 4, 8, 10, 10]
    assert retry_delay(3, 0.0, 10.0) == 0


def test_concurrency_runs_commands_at_once(shared_server, unique_name, tmp_path):
    queue = shared_server.engine.get_queue(unique_name)
    queue.push_many("t", ["a", "b", "c"])
    # Each command waits until all three have started: only three at once
    # finish them all.
    script = (
        f"touch {tmp_path}/$(cat); i=0; "
        f'while [ $(ls {tmp_path} | wc -l) -lt 3 ]; do sleep 0.05; i=$((i+1)); [ $i -gt 300 ] && exit 1; done; exit 0'
    )
    done = consume(shared_server.url, unique_name, "--concurrency", "3", "--timeout", "1", command=sh(script))
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "c"]
    assert settled(queue) == (0, 0)


def test_command_longer_than_its_lease_keeps_it(server):
    queue = server.engine.get_queue("jobs")
    queue.push("t", "slow")
    # A second worker would take the message and run it again if the lease
    # were allowed to end.
    done = consume(
        server.url, "jobs", "--lease", "0.4", "--concurrency", "2", "--timeout", "0.5", command=sh("sleep 1.5; cat")
    )
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "slow")
    stats = server.engine.stats()
    assert (stats["acks"], stats["redeliveries"]) == (1, 0)


def wait_for(path: Path, limit=30.0):
    deadline = time.monotonic() + limit
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)


@pytest.mark.parametrize(
    "stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 0)], ids=["SIGINT", "SIGTERM"]
)
def test_signal_stops_the_command_and_releases_its_message(server, tmp_path, stop, status):
    queue = server.engine.get_queue("jobs")
    queue.push("t", "held")
    started = tmp_path / "started"
    proc = subprocess.Popen(
        [*CONSUME, server.url, "jobs", "t", "--concurrency", "2", "--", *sh(f"cat >/dev/null; touch {started}; sleep 60")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        wait_for(started)
        proc.send_signal(stop)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    assert proc.returncode == status, err
    assert f"killed by {signal.Signals(stop).name}; released, next try in 0 s" in err
    assert "Traceback" not in err
    # Back at once, for the next consumer. (A worker that was waiting when
    # the signal came hangs up at once, but the server may still hand it the
    # message first, which that worker's client then releases: a delivery more.)
    assert settled(queue) == (1, 0)
    again = queue.reserve("t", 5)
    assert again.content == b"held"
    assert again.deliveries >= 2


def test_command_that_cannot_start_gives_its_message_back(server):
    queue = server.engine.get_queue("jobs")
    queue.push("t", "x")
    done = consume(server.url, "jobs", command=["/nonexistent/command"])
    assert done.returncode == 3
    assert done.stderr == "kelvoq consume: error: cannot run '/nonexistent/command': No such file or directory\n"
    assert settled(queue) == (1, 0)


def test_lost_connection_ends_with_status_3(make_server):
    running = make_server()
    proc = subprocess.Popen(
        [*CONSUME, running.url, "jobs", "t", "--", "cat"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        deadline = time.monotonic() + 30
        while running.engine.stats()["parked_pops"] < 1:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        running.engine.destroy()
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    assert proc.returncode == 3
    assert err.startswith(f"kelvoq consume: error: consume from {running.url} failed: the ")


@pytest.mark.parametrize(
    "args",
    [
        ["tcp://127.0.0.1:1", "q", "t"],
        ["tcp://127.0.0.1:1", "q", "t", "--"],
        ["tcp://127.0.0.1:1", "q", "t", "--lease", "0", "--", "cat"],
        ["tcp://127.0.0.1:1", "q", "t", "--concurrency", "0", "--", "cat"],
        ["tcp://127.0.0.1:1", "q" * 256, "t", "--", "cat"],
    ],
    ids=["no-command", "empty-command", "lease-0", "concurrency-0", "long-name"],
)
def test_usage_errors(args):
    done = subprocess.run([*CONSUME, *args], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1, done.stderr


def test_refused_connection_is_status_3(free_port):
    done = subprocess.run(
        [*CONSUME, f"tcp://127.0.0.1:{free_port}", "q", "t", "--", "cat"], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stderr) == (
        3,
        f"kelvoq consume: error: cannot connect to 127.0.0.1:{free_port}: Connection refused\n",
    )
