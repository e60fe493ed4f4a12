"""The kelvoq command: serve, push, pop, and its handling of bad input."""

from __future__ import annotations

import contextlib
import json
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import IO, Any

import pytest

import kelvoq
import kelvoq_cli

# Every byte value, so that a stage that decodes, strips or translates
# anything shows up as a mismatch.
BINARY = bytes(range(256)) + b"\r\n\x00tail"


def _console_script() -> list[str]:
    beside = Path(sys.executable).with_name("kelvoq")
    found = str(beside) if beside.exists() else shutil.which("kelvoq")
    if found is None:
        pytest.fail(f"the kelvoq console script is not installed (looked beside {sys.executable} and on PATH)")
    return [found]


@pytest.fixture
def kelvoq_cmd() -> list[str]:
    return _console_script()


@pytest.fixture
def url(free_port: int) -> str:
    return f"tcp://127.0.0.1:{free_port}"


def _read_line(stream: IO[str] | None, timeout: float) -> str:
    assert stream is not None
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(timeout):
            return ""
    return stream.readline()


@contextlib.contextmanager
def serving(cmd: list[str], url: str) -> Iterator[tuple[subprocess.Popen[str], str]]:
    """A `kelvoq serve` process and the line it printed once it serves."""
    proc = subprocess.Popen(
        [*cmd, "serve", url, "--threads", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        line = _read_line(proc.stdout, 15)
        if not line:
            proc.kill()
            _, err = proc.communicate(timeout=10)
            pytest.fail(f"kelvoq serve printed nothing; stderr: {err!r}")
        yield proc, line
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)


def _run(cmd: list[str], *args: str, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*cmd, *args], input=stdin, capture_output=True, timeout=60)


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_serve_push_pop_then_signal_ends_cleanly(kelvoq_cmd: list[str], url: str, stop_signal: int) -> None:
    with serving(kelvoq_cmd, url) as (proc, line):
        assert url in line

        pushed = _run(kelvoq_cmd, "push", url, "jobs", "t", "hello")
        assert (pushed.returncode, pushed.stderr) == (0, b"")
        from_stdin = _run(kelvoq_cmd, "push", url, "jobs", "t", stdin=BINARY)
        assert (from_stdin.returncode, from_stdin.stderr) == (0, b"")

        # Two messages wait; asking for three writes both and then reports
        # the one that did not come.
        popped = _run(kelvoq_cmd, "pop", url, "jobs", "t", "--count", "3", "--timeout", "1")
        assert popped.stdout == b"hello" + BINARY
        assert popped.returncode == 1
        assert len(popped.stderr.decode().strip().splitlines()) == 1

        # The same queue is reachable in-process by any client.
        client = kelvoq.KelvoClient(url)
        try:
            client.get_queue("jobs").push("u", b"x\x00y")
        finally:
            client.close()
        single = _run(kelvoq_cmd, "pop", url, "jobs", "u", "--newline")
        assert (single.returncode, single.stdout) == (0, b"x\x00y\n")

        proc.send_signal(stop_signal)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "Traceback" not in err


def test_pop_waits_until_ctrl_c_and_on_an_empty_topic_times_out(kelvoq_cmd: list[str], url: str) -> None:
    with serving(kelvoq_cmd, url):
        empty = _run(kelvoq_cmd, "pop", url, "jobs", "empty", "--timeout", "1")
        assert (empty.returncode, empty.stdout) == (1, b"")
        assert b"no message" in empty.stderr

        # The module's wait is not ended by signals; the command must still
        # end on Ctrl-C instead of waiting for a message that never comes.
        waiting = subprocess.Popen(
            [*kelvoq_cmd, "pop", url, "jobs", "never", "--timeout", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        # Once its pop waits on the server: a signal that comes while the
        # interpreter still starts (slow under a sanitizer) ends it there.
        _wait_parked(url)
        waiting.send_signal(signal.SIGINT)
        _, err = waiting.communicate(timeout=10)
    # 130 from the command; death by the signal itself if it came before
    # the interpreter had set up its handler.
    assert waiting.returncode in (128 + signal.SIGINT, -signal.SIGINT)
    assert b"Traceback" not in err


@pytest.fixture(params=["plain-listener", "kelvoq-engine"])
def busy_port(request: pytest.FixtureRequest, free_port: int) -> Iterator[int]:
    if request.param == "plain-listener":
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", free_port))
            listener.listen(1)
            yield free_port
    else:
        yield request.getfixturevalue("server").port


def test_serve_refuses_a_port_in_use(kelvoq_cmd: list[str], busy_port: int) -> None:
    result = subprocess.run(
        [*kelvoq_cmd, "serve", f"tcp://127.0.0.1:{busy_port}"], capture_output=True, text=True, timeout=30
    )
    assert result.returncode != 0
    assert result.stdout == ""
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert f"127.0.0.1:{busy_port}" in lines[0]
    assert "in use" in lines[0]


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        ([], "choose a command"),
        (["frobnicate"], "invalid choice"),
        (["push"], "required"),
        (["pop", "tcp://127.0.0.1:1", "q"], "required"),
        (["pop", "tcp://127.0.0.1:1", "q", "t", "--timeout", "2147484"], "between 0 and 2147483"),
        (["pop", "tcp://127.0.0.1:1", "q", "t", "--timeout", "-1"], "between 0 and 2147483"),
        (["pop", "tcp://127.0.0.1:1", "q", "t", "--timeout", "soon"], "whole number"),
        (["pop", "tcp://127.0.0.1:1", "q", "t", "--count", "0"], "--count"),
        (["serve", "--threads", "0"], "--threads"),
        (["push", "127.0.0.1", "q", "t", "x"], "invalid URL"),
        (["push", "udp://127.0.0.1:1", "q", "t", "x"], "only tcp://"),
        (["push", "tcp://127.0.0.1:70000", "q", "t", "x"], "port"),
        (["push", "tcp://127.0.0.1:1", "q" * 256, "t", "x"], "at most 255"),
        (["pop", "tcp://127.0.0.1:1", "q", "t" * 256], "at most 255"),
        (["serve", "--max-message-size", "lots"], "512M"),
        (["serve", "--max-connections", "-1"], "--max-connections"),
        (["serve", "unix://relative.sock"], "invalid URL"),
        (["serve", "unix:///tmp/k.sock", "--reuse-port"], "--reuse-port"),
        (["serve", "tls://127.0.0.1:1"], "--tls-cert"),
        (["serve", "--tls-cert", "c.pem", "--tls-key", "k.pem"], "tls://"),
        (["serve", "--unix-mode", "660"], "unix://"),
        (["push", "tcp://127.0.0.1:1", "q", "t", "x", "--tls-ca", "ca.pem"], "tls://"),
    ],
)
def test_usage_errors_are_one_line(argv: list[str], expected: str, capsys: pytest.CaptureFixture[str]) -> None:
    assert kelvoq_cli.main(argv) == kelvoq_cli.EXIT_USAGE
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1, captured.err
    assert lines[0].startswith("kelvoq")
    assert expected in lines[0]


@pytest.mark.parametrize(
    ("text", "value"),
    [("0", 0), ("65536", 65536), ("512M", 512 << 20), ("2g", 2 << 30), ("1KiB", 1024), ("3 MB", 3 << 20)],
)
def test_sizes_of_limits_take_binary_suffixes(text: str, value: int) -> None:
    args = kelvoq_cli.build_parser().parse_args(["serve", "--max-queued-bytes", text])
    assert args.max_queued_bytes == value


def test_serve_applies_its_limits(kelvoq_cmd: list[str], url: str) -> None:
    proc = subprocess.Popen(
        [*kelvoq_cmd, "serve", url, "--threads", "1", "--max-message-size", "8", "--max-queued-bytes", "1K"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        assert url in _read_line(proc.stdout, 15)
        fits = _run(kelvoq_cmd, "push", url, "jobs", "t", "8 bytes!")
        assert fits.returncode == 0
        popped = _run(kelvoq_cmd, "pop", url, "jobs", "t", "--timeout", "5")
        assert (popped.returncode, popped.stdout) == (0, b"8 bytes!")
        # One byte more: the server closes the connection and stores nothing.
        _run(kelvoq_cmd, "push", url, "jobs", "t", "9 bytes!!")
        empty = _run(kelvoq_cmd, "pop", url, "jobs", "t", "--timeout", "1")
        assert (empty.returncode, empty.stdout) == (1, b"")
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    assert proc.returncode == 0, err


@pytest.mark.parametrize("command", ["push", "pop", "stats"])
def test_refused_connection_is_reported_on_one_line(
    command: str, free_port: int, capsys: pytest.CaptureFixture[str]
) -> None:
    port = free_port
    argv = [command, f"tcp://127.0.0.1:{port}"]
    argv += {"push": ["q", "t", "data"], "pop": ["q", "t"], "stats": []}[command]
    assert kelvoq_cli.main(argv) == kelvoq_cli.EXIT_FAILURE
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1
    assert f"cannot connect to 127.0.0.1:{port}" in err[0]


@pytest.mark.parametrize(
    "command", [[], ["serve"], ["push"], ["pop"], ["stats"], ["bench"]], ids=lambda c: c[0] if c else "top"
)
def test_every_command_has_help(command: list[str], capsys: pytest.CaptureFixture[str]) -> None:
    assert kelvoq_cli.main([*command, "--help"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"usage: kelvoq{' ' + command[0] if command else ''}")


def test_console_script_reports_the_module_version(kelvoq_cmd: list[str]) -> None:
    result = subprocess.run([*kelvoq_cmd, "--version"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert result.stdout.strip() == f"kelvoq {kelvoq.__version__}"


def test_stdout_closed_early_is_not_a_traceback(kelvoq_cmd: list[str], url: str) -> None:
    with serving(kelvoq_cmd, url):
        big = os.urandom(1 << 20)
        assert _run(kelvoq_cmd, "push", url, "q", "big", stdin=big).returncode == 0
        reader = subprocess.Popen([*kelvoq_cmd, "pop", url, "q", "big"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert reader.stdout is not None
        assert reader.stdout.read(10) == big[:10]
        reader.stdout.close()
        _, err = reader.communicate(timeout=30)
    assert b"Traceback" not in err


STAT_NAMES = {"queues", "topics", "messages", "bytes", "connections", "pushes", "pops", "max_connections"}


def test_stats_prints_aligned_columns(server: Any, capsys: pytest.CaptureFixture[str]) -> None:
    url: str = server.url
    client = kelvoq.KelvoClient(url)
    try:
        client.get_queue("q").push_many("t", ["a", "b"])
        client.get_queue("q").size("t")  # every push before it is stored
    finally:
        client.close()
    assert kelvoq_cli.main(["stats", url]) == kelvoq_cli.EXIT_OK
    lines = capsys.readouterr().out.splitlines()
    rows = dict(line.split() for line in lines)
    assert STAT_NAMES <= set(rows)
    assert (rows["messages"], rows["pushes"]) == ("2", "2")
    # Names flush left, values flush right, at least two spaces between.
    assert len({len(line) for line in lines}) == 1
    name_width = max(len(name) for name in rows)
    assert all(line[name_width : name_width + 2] == "  " for line in lines)

    assert kelvoq_cli.main(["stats", url, "--json"]) == kelvoq_cli.EXIT_OK
    as_json = json.loads(capsys.readouterr().out)
    assert set(as_json) == set(rows)
    assert all(type(value) is int for value in as_json.values())
    assert as_json["messages"] == 2


@contextlib.contextmanager
def hanging_up(reply_to_pop: bool) -> Iterator[str]:
    """A server from before batch pops and stats: it reads requests, answers
    a key-1 pop with no message when `reply_to_pop`, and hangs up on
    anything else it does not store."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(15)

    def serve() -> None:
        with contextlib.suppress(OSError):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(15)
                while True:
                    header = conn.recv(5, socket.MSG_WAITALL)
                    if len(header) < 5:
                        return
                    body = conn.recv(struct.unpack("<i", header[1:])[0], socket.MSG_WAITALL)
                    key = struct.unpack("<q", body[:8])[0]
                    if key == 1 and reply_to_pop:
                        conn.sendall(b"L\x01\x00\x00\x00\x01")
                    elif key != 0:
                        time.sleep(0.2)
                        return

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()
        thread.join(20)


@pytest.mark.parametrize(
    "argv, reply_to_pop, status",
    [
        # The pop's connection goes away: 3, not "no message".
        (["pop", "URL", "q", "t"], False, kelvoq_cli.EXIT_FAILURE),
        (["pop", "URL", "q", "t", "--count", "3"], False, kelvoq_cli.EXIT_FAILURE),
        # An old server answers a single pop, and hangs up on a batch.
        (["pop", "URL", "q", "t", "--timeout", "1"], True, kelvoq_cli.EXIT_NO_MESSAGE),
        (["pop", "URL", "q", "t", "--count", "2"], True, kelvoq_cli.EXIT_FAILURE),
        (["pop", "URL", "q", "t", "--timeout", "300"], True, kelvoq_cli.EXIT_FAILURE),
        (["stats", "URL"], True, kelvoq_cli.EXIT_FAILURE),
    ],
    ids=[
        "pop-lost",
        "pop-count-lost",
        "old-server-pop",
        "old-server-pop-count",
        "old-server-long-pop",
        "old-server-stats",
    ],
)
def test_lost_connections_exit_3_on_one_line(
    kelvoq_cmd: list[str], argv: list[str], reply_to_pop: bool, status: int
) -> None:
    with hanging_up(reply_to_pop) as url:
        result = _run(kelvoq_cmd, *[url if arg == "URL" else arg for arg in argv])
    assert result.returncode == status
    assert result.stdout == b""
    lines = result.stderr.decode().strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"kelvoq {argv[0]}")
    if status == kelvoq_cli.EXIT_FAILURE:
        assert "connection" in lines[0]


@pytest.mark.parametrize("count, expected", [(3, 3), (7, 5)])
def test_pop_count_takes_batches_in_order(kelvoq_cmd: list[str], server: Any, count: int, expected: int) -> None:
    url: str = server.url
    client = kelvoq.KelvoClient(url)
    try:
        client.get_queue("q").push_many("t", [f"m{n}" for n in range(5)])
        popped = _run(kelvoq_cmd, "pop", url, "q", "t", "--count", str(count), "--timeout", "1", "--newline")
        assert popped.stdout == b"".join(f"m{n}\n".encode() for n in range(expected))
        assert popped.returncode == (kelvoq_cli.EXIT_OK if expected == count else kelvoq_cli.EXIT_NO_MESSAGE)
        assert client.get_queue("q").size("t") == 5 - expected
    finally:
        client.close()


def _wait_parked(url: str) -> None:
    client = kelvoq.KelvoClient(url)
    try:
        for _ in range(1000):
            if client.stats()["parked_pops"]:
                return
            time.sleep(0.01)
    finally:
        client.close()
    pytest.fail("the pop never reached the server")


@pytest.mark.parametrize("count", ["1", "3"])
def test_pop_without_limit_exits_3_when_its_server_stops(kelvoq_cmd: list[str], url: str, count: str) -> None:
    with serving(kelvoq_cmd, url) as (server, _):
        waiting = subprocess.Popen(
            [*kelvoq_cmd, "pop", url, "q", "t", "--timeout", "0", "--count", count],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            _wait_parked(url)
            server.send_signal(signal.SIGINT)
            out, err = waiting.communicate(timeout=30)
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.communicate(timeout=10)
        server.communicate(timeout=30)
    assert (waiting.returncode, out) == (kelvoq_cli.EXIT_FAILURE, b"")
    lines = err.decode().strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("kelvoq pop: error:")
    assert "no message" not in lines[0]


@contextlib.contextmanager
def deaf_listener() -> Iterator[tuple[str, threading.Event]]:
    """A listener that accepts and reads but never answers; the event is set
    once a request has arrived."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    heard = threading.Event()

    def serve() -> None:
        with contextlib.suppress(OSError):
            conn, _ = listener.accept()
            with conn:
                if conn.recv(1 << 16):
                    heard.set()
                conn.settimeout(30)
                while conn.recv(1 << 16):
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}", heard
    finally:
        listener.close()
        thread.join(40)


def _interrupted(proc: subprocess.Popen[bytes]) -> tuple[int, bytes]:
    """Ctrl-C until the process ends: one that lands after a request is sent
    but before the client's wait begins is only seen with the next."""
    try:
        for _ in range(10):
            proc.send_signal(signal.SIGINT)
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(3)
                break
        _, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    return proc.returncode, err


@contextlib.contextmanager
def push_at_a_terminal(cmd: list[str], url: str) -> Iterator[tuple[subprocess.Popen[bytes], int]]:
    """`kelvoq push` without DATA, its standard input a terminal, once it has
    said that it reads it; yields the process and the terminal's other end."""
    import pty

    controller, terminal = pty.openpty()
    try:
        push = subprocess.Popen(
            [*cmd, "push", url, "q", "t"], stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        os.close(terminal)
        terminal = -1
        try:
            assert push.stderr is not None
            with selectors.DefaultSelector() as selector:
                selector.register(push.stderr, selectors.EVENT_READ)
                assert selector.select(30), "push printed no hint"
            hint = push.stderr.readline()
            assert b"standard input" in hint and b"Ctrl-D" in hint, hint
            yield push, controller
        finally:
            if push.poll() is None:
                push.kill()
                push.communicate(timeout=10)
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)


def test_ctrl_c_exits_130(kelvoq_cmd: list[str], url: str) -> None:
    """Every command that Ctrl-C interrupts while it waits exits 130 without
    a traceback: pop on a server, push on standard input, stats on a peer
    that never answers. (serve takes Ctrl-C as its stop and exits 0.)"""
    results = {}
    with serving(kelvoq_cmd, url):
        pop = subprocess.Popen(
            [*kelvoq_cmd, "pop", url, "q", "t", "--timeout", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        _wait_parked(url)
        results["pop"] = _interrupted(pop)
        with push_at_a_terminal(kelvoq_cmd, url) as (push, _):
            results["push"] = _interrupted(push)
    with deaf_listener() as (deaf, heard):
        stats = subprocess.Popen([*kelvoq_cmd, "stats", deaf], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert heard.wait(30)
        results["stats"] = _interrupted(stats)
    for command, (status, err) in results.items():
        assert status == 128 + signal.SIGINT, (command, err)
        assert b"Traceback" not in err, (command, err)


def test_push_at_a_terminal_says_it_reads_standard_input(kelvoq_cmd: list[str], url: str) -> None:
    with serving(kelvoq_cmd, url):
        with push_at_a_terminal(kelvoq_cmd, url) as (push, controller):
            # What a user types, then Ctrl-D twice: the first hands over a
            # line without its end, the second ends the input.
            os.write(controller, b"typed\x04\x04")
            _, err = push.communicate(timeout=30)
        assert push.returncode == 0, err
        popped = _run(kelvoq_cmd, "pop", url, "q", "t", "--timeout", "5")
    assert popped.stdout == b"typed"


@pytest.mark.parametrize("count", ["1", "2"])
def test_pop_takes_timeouts_past_a_byte(server: Any, capsysbinary: pytest.CaptureFixture[bytes], count: str) -> None:
    server.engine.get_queue("q").push_many("t", ["a", "b"])
    assert kelvoq_cli.main(["pop", server.url, "q", "t", "--timeout", "300", "--count", count]) == kelvoq_cli.EXIT_OK
    assert capsysbinary.readouterr().out == b"ab"[: int(count)]
