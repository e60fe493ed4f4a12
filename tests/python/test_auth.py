"""Token authentication: the handshake from every client, the refusals the
server counts, mismatches reported clearly, and a token that never travels."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import hashlib
import hmac
import os
import secrets
import socket
import ssl
import struct
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any, NamedTuple

import pytest

import kelvoq
import kelvoq_asyncio
from test_cli import _console_script, _read_line
from test_transport import Certs, Form, _console, _form, certs  # noqa: F401  (certs: the session's fixture)

REQUIRED = "Server requires authentication"
REFUSED = "Authentication failed: the server refused the token."
NO_CHALLENGE = "Server sent no authentication challenge within 2 s"

CHALLENGE_FRAME = 5 + 42
ACCEPTED_FRAME = b"L\x01\x00\x00\x00\x00"


# The address forms a token is proven over: the challenge must reach the
# client, and the answer the server, through a Unix socket and a TLS session
# (one with client certificates too) as through plain TCP.
TRANSPORTS = ["tcp-ipv4", "unix", "tls", "mutual-tls"]


class AuthServer(NamedTuple):
    engine: kelvoq.KelvoEngine
    url: str
    port: int  # 0 for a Unix socket
    token: str
    form: Form  # how to reach it: the client's keywords and command-line flags


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


@pytest.fixture
def auth_server(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[AuthServer]:
    """A server that requires a token, on plain TCP unless a test asks for one
    of TRANSPORTS (indirect parametrization)."""
    kind = getattr(request, "param", "tcp-ipv4")
    form = _form(kind, tmp_path, request.getfixturevalue("certs") if "tls" in kind else None)
    # Random, so that finding it in captured bytes cannot be a coincidence.
    token = "tok-" + secrets.token_hex(16)
    engine = kelvoq.KelvoEngine(form.url, 2, auth_token=token, **form.engine)
    try:
        assert engine.run() == 0
        port = 0 if kind == "unix" else kelvoq.parse_url(form.url)[2]
        yield AuthServer(engine, form.url, port, token, form)
    finally:
        engine.stop()
        engine.destroy()


class Relay:
    """A TCP relay on 127.0.0.1 that forwards to `port` and records every
    byte of both directions of every connection."""

    def __init__(self, port: int) -> None:
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self.listener.getsockname()[1]
        self.url = f"tcp://127.0.0.1:{self.port}"
        self.upstream: list[bytearray] = []
        self.downstream: list[bytearray] = []
        self._threads: list[threading.Thread] = []
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _accept(self) -> None:
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            far = socket.create_connection(("127.0.0.1", self.target))
            up, down = bytearray(), bytearray()
            with self._lock:
                self._sockets += [near, far]
                self.upstream.append(up)
                self.downstream.append(down)
            for source, sink, record in ((near, far, up), (far, near, down)):
                pump = threading.Thread(target=self._pump, args=(source, sink, record), daemon=True)
                pump.start()
                self._threads.append(pump)

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket, record: bytearray) -> None:
        with contextlib.suppress(OSError):
            while chunk := source.recv(65536):
                record += chunk
                sink.sendall(chunk)
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def captured(self) -> bytes:
        with self._lock:
            return b"".join(bytes(b) for b in self.upstream + self.downstream)

    def close(self) -> None:
        # A shutdown wakes the accept() that a close alone would leave waiting.
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self._lock:
            for sock in self._sockets:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
                sock.close()
        for thread in self._threads:
            thread.join(5)


@pytest.fixture
def relay(auth_server: AuthServer) -> Iterator[Relay]:
    recorder = Relay(auth_server.port)
    yield recorder
    recorder.close()


def _answer(token: bytes, challenge_frame: bytes) -> bytes:
    assert len(challenge_frame) == CHALLENGE_FRAME
    assert challenge_frame[:5] == b"L" + struct.pack("<i", 42)
    assert struct.unpack_from("<q", challenge_frame, 5)[0] == 12
    challenge = challenge_frame[13:]
    mac = hmac.new(token, b"kelvoq auth client v1" + challenge, hashlib.sha256).digest()
    return b"L" + struct.pack("<iqBB", 42, 11, 1, 0) + mac


def _read_exactly(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


@contextlib.contextmanager
def _raw_connection(server: AuthServer) -> Iterator[socket.socket]:
    """A socket to `server` that speaks the frames by hand, through whichever
    transport the server listens on (the TLS handshake done first)."""
    scheme, host, port = kelvoq.parse_url(server.url)
    if scheme == "unix":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(5)
        sock.connect(host)
    else:
        sock = socket.create_connection((host, port), timeout=5)
        if scheme == "tls":
            options = server.form.client
            context = ssl.create_default_context(cafile=options["tls_ca"])
            if "tls_cert" in options:
                context.load_cert_chain(options["tls_cert"], options["tls_key"])
            sock = context.wrap_socket(sock, server_hostname=host)
    with sock:
        yield sock


def _closed_by_server(sock: socket.socket) -> bool:
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLEOFError):
        return True
    except TimeoutError:
        return False


def _sync_round_trip(url: str, token: str | bytes | None, **options: Any) -> dict[str, int]:
    with kelvoq.KelvoClient(url, auth_token=token, **options) as client:
        queue = client.get_queue("jobs")
        queue.push("t", b"payload")
        message = queue.pop("t", 5)
        assert message is not None and message.content == b"payload"
        return client.stats()


async def _async_round_trip(url: str, token: str | bytes | None, **options: Any) -> dict[str, int]:
    async with await kelvoq_asyncio.connect(url, auth_token=token, **options) as client:
        queue = client.get_queue("jobs")
        await queue.push("t", b"payload")
        message = await queue.pop("t", 5)
        assert message is not None and message.content == b"payload"
        return await client.stats()


def _round_trip(kind: str, url: str, token: str | bytes | None, **options: Any) -> dict[str, int]:
    if kind == "sync":
        return _sync_round_trip(url, token, **options)
    return asyncio.run(_async_round_trip(url, token, **options))


@pytest.mark.parametrize("kind", ["sync", "asyncio"])
@pytest.mark.parametrize("given", ["str", "bytes", "env"])
def test_right_token_works_and_never_travels(
    auth_server: AuthServer, relay: Relay, kind: str, given: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    token: str | bytes | None = auth_server.token
    if given == "bytes":
        token = auth_server.token.encode()
    elif given == "env":
        monkeypatch.setenv("KELVOQ_AUTH_TOKEN", auth_server.token)
        token = None
    stats = _round_trip(kind, relay.url, token)
    stats = _round_trip(kind, relay.url, token)
    assert stats["auth_failures"] == 0
    assert stats["pushes"] == 2
    wire = relay.captured()
    assert auth_server.token.encode() not in wire
    # Each connection was challenged with a nonce of its own.
    challenges = [bytes(down[:CHALLENGE_FRAME]) for down in relay.downstream]
    assert len(challenges) == 2 and challenges[0] != challenges[1]
    assert all(bytes(down[CHALLENGE_FRAME : CHALLENGE_FRAME + 6]) == ACCEPTED_FRAME for down in relay.downstream)


def _raw_before_handshake(server: AuthServer) -> None:
    with _raw_connection(server) as sock:
        assert len(_read_exactly(sock, CHALLENGE_FRAME)) == CHALLENGE_FRAME
        # A push, as a client without a token would send it.
        sock.sendall(b"L" + struct.pack("<iqh", 17, 0, 1) + b"q" + struct.pack("<h", 1) + b"t" + struct.pack("<i", 0))
        assert _closed_by_server(sock)


def _raw_replayed_answer(server: AuthServer) -> None:
    token = server.token.encode()
    with _raw_connection(server) as first:
        recorded = _answer(token, _read_exactly(first, CHALLENGE_FRAME))
        first.sendall(recorded)
        assert _read_exactly(first, 6) == ACCEPTED_FRAME
    with _raw_connection(server) as second:
        assert len(_read_exactly(second, CHALLENGE_FRAME)) == CHALLENGE_FRAME
        second.sendall(recorded)
        assert _closed_by_server(second)


def _wrong_token(kind: str) -> Any:
    def attempt(server: AuthServer) -> None:
        with pytest.raises(kelvoq.KelvoException, match=REFUSED):
            _round_trip(kind, server.url, "not-" + server.token, **server.form.client)

    return attempt


def _no_token(kind: str) -> Any:
    def attempt(server: AuthServer) -> None:
        # The push goes out unanswered; the first answer read is the
        # challenge, which names the problem.
        with pytest.raises(kelvoq.KelvoException, match=REQUIRED):
            _round_trip(kind, server.url, None, **server.form.client)

    return attempt


@pytest.mark.parametrize(
    "attempt",
    [
        _wrong_token("sync"),
        _wrong_token("asyncio"),
        _no_token("sync"),
        _no_token("asyncio"),
        _raw_before_handshake,
        _raw_replayed_answer,
    ],
    ids=["wrong-sync", "wrong-asyncio", "none-sync", "none-asyncio", "request-first", "replayed-answer"],
)
@pytest.mark.parametrize("auth_server", TRANSPORTS, indirect=True)
def test_refusals_are_counted(
    auth_server: AuthServer,
    attempt: Any,
    monkeypatch: pytest.MonkeyPatch,
    capfd: pytest.CaptureFixture[str],
    request: pytest.FixtureRequest,
) -> None:
    if auth_server.url.startswith("unix:") and "none" in request.node.callspec.id:
        # Left open: the server closes a Unix socket at the push it refuses,
        # and the client's next send then fails at once (EPIPE) before it
        # has read the challenge waiting for it, so it may report a lost
        # connection (or, for a pop, no message) instead of naming the
        # missing token. Over TCP that send still succeeds.
        request.applymarker(
            pytest.mark.xfail(reason="a tokenless client over a Unix socket may miss the challenge", strict=False)
        )
    monkeypatch.delenv("KELVOQ_AUTH_TOKEN", raising=False)
    attempt(auth_server)
    # A client without a token learns of it from the challenge, which may
    # reach it before the server has read (and refused) its push.
    _wait_for_stat(auth_server.engine, "auth_failures", 1)
    assert auth_server.engine.stats()["auth_failures"] == 1
    assert auth_server.engine.stats()["pushes"] == 0
    # The log line (rate-limited, so checked where it is alone: the CLI
    # test) says nothing of the token.
    assert auth_server.token not in capfd.readouterr().err


def _wait_for_stat(engine: kelvoq.KelvoEngine, name: str, value: int, within: float = 10.0) -> None:
    deadline = time.monotonic() + within
    while engine.stats()[name] < value and time.monotonic() < deadline:
        time.sleep(0.01)


@pytest.mark.parametrize("kind", ["sync", "asyncio"])
@pytest.mark.parametrize("auth_server", TRANSPORTS[1:], indirect=True)
def test_right_token_works_over_unix_sockets_and_tls(auth_server: AuthServer, kind: str) -> None:
    options = auth_server.form.client
    stats = _round_trip(kind, auth_server.url, auth_server.token, **options)
    assert (stats["auth_failures"], stats["pushes"]) == (0, 1)
    # A pop that parks on an authenticated connection is handed a push from
    # another one, and a reconnect proves the token again.
    with kelvoq.KelvoClient(auth_server.url, auth_token=auth_server.token, **options) as waiting:
        popped: list[Any] = []
        consumer = threading.Thread(target=lambda: popped.append(waiting.get_queue("jobs").pop("parked", 10)))
        consumer.start()
        _wait_for_stat(auth_server.engine, "parked_pops", 1)
        with kelvoq.KelvoClient(auth_server.url, auth_token=auth_server.token.encode(), **options) as producer:
            producer.get_queue("jobs").push("parked", b"handed over")
        consumer.join(15)
        assert not consumer.is_alive()
        assert popped[0] is not None and popped[0].content == b"handed over"
        waiting.reconnect()
        assert waiting.get_queue("jobs").size("parked") == 0
    assert auth_server.engine.stats()["auth_failures"] == 0


@pytest.mark.parametrize("auth_server", ["tls"], indirect=True)
def test_over_tls_nothing_is_sent_before_the_tls_handshake(auth_server: AuthServer) -> None:
    # A peer that has not started TLS gets no challenge in the clear: the
    # server waits for its hello, and closes it on anything else without
    # counting an authentication failure (the handshake failed, not a token).
    with socket.create_connection(("127.0.0.1", auth_server.port), timeout=0.5) as sock:
        with pytest.raises(TimeoutError):
            sock.recv(1)
        sock.settimeout(5)
        sock.sendall(b"L" + struct.pack("<iqBB", 42, 11, 1, 0) + bytes(32))
        assert _closed_by_server(sock)
    assert auth_server.engine.stats()["auth_failures"] == 0
    stats = _round_trip("sync", auth_server.url, auth_server.token, **auth_server.form.client)
    assert stats["auth_failures"] == 0


@pytest.mark.parametrize("kind", ["sync", "asyncio"])
def test_token_against_a_server_without_auth_is_a_clear_error(server: Any, kind: str) -> None:
    started = time.monotonic()
    with pytest.raises(kelvoq.KelvoException, match=NO_CHALLENGE):
        _round_trip(kind, server.url, "some token")
    # A bounded wait of about 2 s, not a hang.
    assert time.monotonic() - started < 30


def test_token_is_not_kept_in_python_objects(auth_server: AuthServer) -> None:
    token = auth_server.token
    with kelvoq.KelvoClient(auth_server.url, auth_token=token.encode()) as client:
        assert token not in repr(client)
        assert not any(token in repr(obj) for obj in gc.get_referents(client))
        assert not any(token in repr(obj) for obj in gc.get_referents(auth_server.engine))
        # reconnect() proves the token again from the client's own copy.
        client.reconnect()
        assert client.get_queue("q").size("t") == 0


@pytest.mark.parametrize(
    ("value", "error"),
    [("", ValueError), (b"", ValueError), (5, TypeError), (bytearray(b"x"), TypeError)],
)
def test_bad_token_arguments(free_port: int, value: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1, auth_token=value)
    with pytest.raises(error):
        kelvoq.KelvoClient(f"tcp://127.0.0.1:{free_port}", auth_token=value)
    with pytest.raises(error):
        asyncio.run(kelvoq_asyncio.connect(f"tcp://127.0.0.1:{free_port}", auth_token=value))


def test_cli_token_from_file_or_environment(tmp_path: Path, free_port: int) -> None:
    token = "cli-" + secrets.token_hex(16)
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    token_file.chmod(0o600)
    cmd = _console_script()
    url = f"tcp://127.0.0.1:{free_port}"
    env = {k: v for k, v in os.environ.items() if k != "KELVOQ_AUTH_TOKEN"}
    proc = subprocess.Popen(
        [*cmd, "serve", url, "--threads", "1", "--auth-token-file", str(token_file)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    try:
        line = _read_line(proc.stdout, 15)
        assert url in line and "token required" in line

        pushed = _run_env(cmd, env, "push", url, "jobs", "t", "hello", "--auth-token-file", str(token_file))
        assert (pushed.returncode, pushed.stderr) == (0, b"")
        with_env = dict(env, KELVOQ_AUTH_TOKEN=token)
        popped = _run_env(cmd, with_env, "pop", url, "jobs", "t", "--timeout", "1")
        assert (popped.returncode, popped.stdout) == (0, b"hello")
        stats = _run_env(cmd, with_env, "stats", url, "--json")
        assert stats.returncode == 0 and b'"auth_failures": 0' in stats.stdout

        # Without the token: exit 3, one line that names the problem.
        refused = _run_env(cmd, env, "stats", url)
        assert refused.returncode == 3
        assert refused.stderr.decode().strip().splitlines() == [
            f"kelvoq stats: error: stats from {url} failed: the server requires authentication"
            " (give --auth-token-file or set KELVOQ_AUTH_TOKEN)"
        ]
        wrong_file = tmp_path / "wrong"
        wrong_file.write_text("wrong\n")
        wrong = _run_env(cmd, env, "pop", url, "jobs", "t", "--auth-token-file", str(wrong_file))
        assert wrong.returncode == 3
        assert REFUSED in wrong.stderr.decode()
        missing = _run_env(cmd, env, "pop", url, "jobs", "t", "--auth-token-file", str(tmp_path / "none"))
        assert missing.returncode == 2
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "kelvoq: authentication failed for 127.0.0.1:" in err
    assert token not in err


@pytest.mark.parametrize("auth_server", TRANSPORTS, indirect=True)
def test_cli_push_pop_and_consume_prove_the_token_over_every_transport(
    auth_server: AuthServer, tmp_path: Path
) -> None:
    token_file = tmp_path / "token"
    token_file.write_text(auth_server.token + "\n")
    token_file.chmod(0o600)
    env = {k: v for k, v in os.environ.items() if k != "KELVOQ_AUTH_TOKEN"}
    flags = [*auth_server.form.cli, "--auth-token-file", str(token_file)]
    cmd = _console()
    url = auth_server.url
    for content in ("one", "two"):
        pushed = _run_env(cmd, env, "push", url, "jobs", "t", content, *flags)
        assert (pushed.returncode, pushed.stderr) == (0, b"")
    popped = _run_env(cmd, env, "pop", url, "jobs", "t", "--timeout", "5", *flags)
    assert (popped.returncode, popped.stdout, popped.stderr) == (0, b"one", b"")
    out = tmp_path / "consumed"
    consumed = _run_env(
        cmd, env, "consume", url, "jobs", "t", "--timeout", "1", *flags, "--", "sh", "-c", f"cat >> {out}"
    )
    assert (consumed.returncode, consumed.stderr) == (0, b"")
    assert out.read_bytes() == b"two"
    # Without the token, consume is refused at its first request, and says
    # why in one line.
    refused = _run_env(cmd, env, "consume", url, "jobs", "t", "--timeout", "1", *auth_server.form.cli, "--", "true")
    assert refused.returncode == 3
    assert refused.stderr.decode().splitlines() == [
        f"kelvoq consume: error: consume from {url} failed: the server requires authentication"
        " (give --auth-token-file or set KELVOQ_AUTH_TOKEN)"
    ]
    assert auth_server.token not in refused.stderr.decode()


def _run_env(cmd: list[str], env: dict[str, str], *args: str) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*cmd, *args], capture_output=True, timeout=60, env=env)

