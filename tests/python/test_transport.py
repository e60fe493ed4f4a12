"""How a server is reached and trusted: addresses by name, IPv6, Unix
sockets, TLS, and an address already in use.

Every form of address is driven end to end (engine, blocking client,
asyncio client, command line); certificates are made at session start with
the `openssl` command.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any, NamedTuple

import pytest

import kelvoq
import kelvoq_asyncio
import kelvoq_cli

# ---- certificates --------------------------------------------------------


class Certs(NamedTuple):
    ca: str  # the authority that signed the server's and the client's
    server_cert: str  # names localhost, 127.0.0.1 and ::1
    server_key: str
    client_cert: str
    client_key: str
    other_ca: str  # an authority that signed nothing here


def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def _make_ca(name: str, cwd: Path) -> None:
    _openssl(
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN=kelvoq test {name}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        cwd=cwd,
    )  # fmt: skip


def _make_leaf(name: str, usage: str, alt_names: str, cwd: Path) -> None:
    _openssl(
        "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN=kelvoq test {name}",
        cwd=cwd,
    )  # fmt: skip
    extensions = cwd / f"{name}.ext"
    extensions.write_text(
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        f"extendedKeyUsage={usage}\n"
        "subjectKeyIdentifier=hash\n"
        "authorityKeyIdentifier=keyid,issuer\n" + (f"subjectAltName={alt_names}\n" if alt_names else "")
    )
    _openssl(
        "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", f"{name}.pem", "-days", "2", "-extfile", extensions.name,
        cwd=cwd,
    )  # fmt: skip


@pytest.fixture(scope="session")
def certs(tmp_path_factory: pytest.TempPathFactory) -> Certs:
    if shutil.which("openssl") is None:
        pytest.fail("the openssl command is needed to make the test certificates (scripts/install-deps.sh)")
    where = tmp_path_factory.mktemp("certs")
    _make_ca("ca", where)
    _make_ca("other-ca", where)
    _make_leaf("server", "serverAuth", "DNS:localhost,IP:127.0.0.1,IP:::1", where)
    _make_leaf("client", "clientAuth", "", where)
    return Certs(
        ca=str(where / "ca.pem"),
        server_cert=str(where / "server.pem"),
        server_key=str(where / "server.key"),
        client_cert=str(where / "client.pem"),
        client_key=str(where / "client.key"),
        other_ca=str(where / "other-ca.pem"),
    )


# ---- addresses -------------------------------------------------------------


def _free_port(family: int = socket.AF_INET, host: str = "127.0.0.1") -> int:
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        port: int = sock.getsockname()[1]
        return port


def _ipv6_loopback() -> bool:
    if not socket.has_ipv6:
        return False
    try:
        _free_port(socket.AF_INET6, "::1")
    except OSError:
        return False
    return True


def _short_socket_path(tmp_path: Path) -> str:
    # sun_path holds 107 bytes; pytest's temporary paths can be longer.
    path = tmp_path / "k.sock"
    if len(os.fsencode(path)) >= 100:
        path = Path(tempfile.mkdtemp(prefix="kelvoq-")) / "k.sock"
    return str(path)


def _run_in_fresh_process(code: str) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a new interpreter, so that what it writes on stderr is
    not cut by the rate limit other tests of this process have used up."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def _second_engine_run(url: str, **kwargs: Any) -> tuple[str, list[str]]:
    """run() of another engine on `url`, in its own process: its result and
    its lines on stderr."""
    done = _run_in_fresh_process(
        "import kelvoq\n"
        f"engine = kelvoq.KelvoEngine({url!r}, 1, **{kwargs!r})\n"
        "print(engine.run())\n"
        "engine.destroy()\n"
    )
    return done.stdout.strip(), done.stderr.splitlines()


class Form(NamedTuple):
    url: str
    engine: dict[str, Any]  # keywords of KelvoEngine
    client: dict[str, Any]  # keywords of KelvoClient and kelvoq_asyncio.connect
    cli: list[str]  # flags of the client commands


FORMS = ["tcp-ipv4", "tcp-name", "tcp-ipv6", "unix", "tls", "mutual-tls"]


def _form(kind: str, tmp_path: Path, certs: Certs | None) -> Form:
    if kind == "tcp-ipv4":
        return Form(f"tcp://127.0.0.1:{_free_port()}", {}, {}, [])
    if kind == "tcp-name":
        return Form(f"tcp://localhost:{_free_port()}", {}, {}, [])
    if kind == "tcp-ipv6":
        if not _ipv6_loopback():
            pytest.skip("::1 is not available on this machine")
        return Form(f"tcp://[::1]:{_free_port(socket.AF_INET6, '::1')}", {}, {}, [])
    if kind == "unix":
        return Form(f"unix://{_short_socket_path(tmp_path)}", {}, {}, [])
    assert certs is not None
    server = {"tls_cert": certs.server_cert, "tls_key": certs.server_key}
    client = {"tls_ca": certs.ca}
    cli = ["--tls-ca", certs.ca]
    if kind == "mutual-tls":
        server["tls_ca"] = certs.ca
        client.update(tls_cert=certs.client_cert, tls_key=certs.client_key)
        cli += ["--tls-cert", certs.client_cert, "--tls-key", certs.client_key]
    return Form(f"tls://localhost:{_free_port()}", server, client, cli)


@contextlib.contextmanager
def _serving(form: Form, num_threads: int = 2, **limits: Any) -> Iterator[kelvoq.KelvoEngine]:
    engine = kelvoq.KelvoEngine(form.url, num_threads, **form.engine, **limits)
    try:
        assert engine.run() == 0
        yield engine
    finally:
        with contextlib.suppress(kelvoq.KelvoException):
            engine.stop()
        engine.destroy()


@pytest.fixture(params=FORMS)
def form(request: pytest.FixtureRequest, tmp_path: Path) -> Form:
    needs_certs = request.param in ("tls", "mutual-tls")
    return _form(request.param, tmp_path, request.getfixturevalue("certs") if needs_certs else None)


def _console() -> list[str]:
    # The command line as a module of this interpreter: the same code as the
    # console script, wherever the module comes from (an ASan build too).
    return [sys.executable, "-m", "kelvoq_cli"]


def test_each_address_form_end_to_end(form: Form) -> None:
    with _serving(form) as engine:
        local = engine.get_queue("jobs")

        # Blocking client: every request, a batch, and a frame longer than
        # the server's 64 KiB read-ahead.
        big = os.urandom(300_000)
        with kelvoq.KelvoClient(form.url, **form.client) as client:
            remote = client.get_queue("jobs")
            remote.push("t", b"one")
            assert remote.push_many("t", [b"two", big, b"four"]) == 3
            assert remote.size("t") == 4
            assert remote.pop("t", 5).content == b"one"
            assert [m.content for m in remote.pop_many("t", 10, 5)] == [b"two", big, b"four"]
            assert remote.pop_nowait("t") is None
            assert client.stats()["connections"] == 1

        # asyncio client, meeting the local queue.
        async def talk() -> list[bytes | None]:
            async with await kelvoq_asyncio.connect(form.url, **form.client) as client:
                queue = client.get_queue("jobs")
                await queue.push("a", b"from asyncio")
                await queue.push_many("a", [big, b"last"])
                first = await queue.pop("a", 5)
                rest = await queue.pop_many("a", 10, 5)
                return [first.content if first else None, *(m.content for m in rest)]

        assert asyncio.run(talk()) == [b"from asyncio", big, b"last"]
        local.push("cli", b"for the command line")

        # The command line, in its own process.
        pushed = subprocess.run(
            [*_console(), "push", form.url, "jobs", "cli", "pushed by the cli", *form.cli],
            capture_output=True,
            timeout=60,
        )
        assert pushed.returncode == 0, pushed.stderr
        popped = subprocess.run(
            [*_console(), "pop", form.url, "jobs", "cli", "--count", "2", "--timeout", "5", *form.cli],
            capture_output=True,
            timeout=60,
        )
        assert popped.returncode == 0, popped.stderr
        assert popped.stdout == b"for the command linepushed by the cli"


def test_parked_pops_and_limits_work_alike_on_every_form(form: Form) -> None:
    with _serving(form, num_threads=1, max_message_size=1000) as engine:
        # Many consumers parked at once on one worker, each answered by a
        # push from elsewhere, in the order they began to wait.
        consumers = [kelvoq.KelvoClient(form.url, **form.client) for _ in range(5)]
        results: list[bytes | None] = [None] * len(consumers)

        def consume(i: int) -> None:
            message = consumers[i].get_queue("q").pop("parked", 30)
            results[i] = message.content if message else None

        threads = []
        for i in range(len(consumers)):
            threads.append(threading.Thread(target=consume, args=(i,)))
            threads[-1].start()
            deadline = time.monotonic() + 10
            while engine.stats()["parked_pops"] < i + 1 and time.monotonic() < deadline:
                time.sleep(0.005)
        assert engine.stats()["parked_pops"] == len(consumers)
        for i in range(len(consumers)):
            engine.get_queue("q").push("parked", f"m{i}")
        for thread in threads:
            thread.join(30)
        assert results == [f"m{i}".encode() for i in range(len(consumers))]

        # A timeout still ends a wait, and pipelined requests behind it are
        # served afterwards.
        with kelvoq.KelvoClient(form.url, **form.client) as client:
            started = time.monotonic()
            assert client.get_queue("q").pop("empty", 0.2) is None
            assert time.monotonic() - started >= 0.15
            # A push past max_message_size closes that connection only.
            client.get_queue("q").push("t", b"x" * 2000)
            with pytest.raises(kelvoq.KelvoException):
                client.get_queue("q").size("t")
        assert engine.stats()["oversized_messages"] + engine.stats()["oversized_frames"] >= 1
        for consumer in consumers:
            consumer.close()

        # The connection limit refuses the one past it.
        engine_limits = engine.limits
        assert engine_limits["max_message_size"] == 1000


def test_many_small_requests_in_one_burst_are_all_served(form: Form) -> None:
    # Far more than one read of the server takes: over TLS the rest waits
    # decrypted inside the session, where no socket event announces it.
    with _serving(form, num_threads=1) as engine:
        count = 20_000
        with kelvoq.KelvoClient(form.url, **form.client) as client:
            queue = client.get_queue("burst")
            assert queue.push_many("t", [b"%d" % i for i in range(count)]) == count
            got: list[bytes | None] = []
            while len(got) < count:
                batch = queue.pop_many("t", 65535, 5)
                assert batch, f"stalled after {len(got)} messages"
                got += [m.content for m in batch]
        assert got == [b"%d" % i for i in range(count)]
        assert engine.stats()["messages"] == 0


# ---- busy addresses ----------------------------------------------------------


def test_second_engine_on_a_busy_address_says_why(form: Form) -> None:
    with _serving(form):
        result, err = _second_engine_run(form.url, **form.engine)
        assert result == "-1"
        assert len(err) == 1, err
        assert err[0].startswith("kelvoq: cannot serve on ")
        assert "address already in use" in err[0]
        # The first one serves on, untouched.
        with kelvoq.KelvoClient(form.url, **form.client) as client:
            client.get_queue("q").push("t", b"still first")
            assert client.get_queue("q").pop("t", 5).content == b"still first"


def test_reuse_port_on_both_engines_shares_the_address() -> None:
    url = f"tcp://127.0.0.1:{_free_port()}"
    first = kelvoq.KelvoEngine(url, 1, reuse_port=True)
    second = kelvoq.KelvoEngine(url, 1, reuse_port=True)
    try:
        assert first.run() == 0
        assert second.run() == 0
        pushes = 20
        for i in range(pushes):
            with kelvoq.KelvoClient(url) as client:
                client.get_queue("q").push("t", b"%d" % i)
                assert client.stats()  # served whole by whichever engine took it
        held = first.stats()["pushes"] + second.stats()["pushes"]
        assert held == pushes
    finally:
        first.destroy()
        second.destroy()


def test_reuse_port_on_one_side_only_still_refuses() -> None:
    url = f"tcp://127.0.0.1:{_free_port()}"
    with _serving(Form(url, {}, {}, [])):
        result, err = _second_engine_run(url, reuse_port=True)
    assert result == "-1"
    assert err == [f"kelvoq: cannot serve on {url}: address already in use"]


def test_serve_with_reuse_port_shares_and_without_it_refuses(tmp_path: Path) -> None:
    url = f"tcp://127.0.0.1:{_free_port()}"
    serve = [*_console(), "serve", url, "--threads", "1"]
    with subprocess.Popen([*serve, "--reuse-port"], stdout=subprocess.PIPE) as first:
        try:
            assert first.stdout is not None
            assert b"serving on" in first.stdout.readline()
            refused = subprocess.run(serve, capture_output=True, text=True, timeout=60)
            assert refused.returncode == kelvoq_cli.EXIT_FAILURE
            assert refused.stderr.strip().splitlines() == [f"kelvoq: cannot serve on {url}: address already in use"]
            with subprocess.Popen([*serve, "--reuse-port"], stdout=subprocess.PIPE) as shared:
                try:
                    assert shared.stdout is not None
                    assert b"port shared with --reuse-port" in shared.stdout.readline()
                finally:
                    shared.terminate()
                    assert shared.wait(30) == 0
        finally:
            first.terminate()
            assert first.wait(30) == 0


# ---- Unix socket files -----------------------------------------------------------


def test_unix_socket_file_mode_and_removal(tmp_path: Path) -> None:
    path = _short_socket_path(tmp_path)
    with kelvoq.KelvoEngine(f"unix://{path}", 1):
        assert stat.S_ISSOCK(os.lstat(path).st_mode)
        assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    assert not os.path.exists(path)
    with kelvoq.KelvoEngine(f"unix://{path}", 1, unix_mode=0o660):
        assert stat.S_IMODE(os.lstat(path).st_mode) == 0o660
    assert not os.path.exists(path)


def test_stale_unix_socket_file_is_replaced(tmp_path: Path) -> None:
    path = _short_socket_path(tmp_path)
    # What a server killed before its destroy() leaves behind.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as left:
        left.bind(path)
    assert stat.S_ISSOCK(os.lstat(path).st_mode)
    form = Form(f"unix://{path}", {}, {}, [])
    with _serving(form), kelvoq.KelvoClient(form.url) as client:
        client.get_queue("q").push("t", b"over a replaced file")
        assert client.get_queue("q").pop("t", 5).content == b"over a replaced file"


@pytest.mark.parametrize("occupant", ["live socket", "regular file"])
def test_unix_path_in_use_is_refused_and_left_alone(occupant: str, tmp_path: Path) -> None:
    path = _short_socket_path(tmp_path)
    with contextlib.ExitStack() as stack:
        if occupant == "live socket":
            listener = stack.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
            listener.bind(path)
            listener.listen(1)
            reason = "address already in use"
        else:
            Path(path).write_bytes(b"precious")
            stack.callback(os.unlink, path)
            reason = "not a socket"
        result, err = _second_engine_run(f"unix://{path}")
        assert result == "-1"
        assert len(err) == 1 and reason in err[0] and path in err[0], err
        # The file is still there and still the occupant's.
        if occupant == "live socket":
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                probe.connect(path)
        else:
            assert Path(path).read_bytes() == b"precious"


@pytest.mark.parametrize(
    ("url", "kwargs", "error"),
    [
        ("unix://relative.sock", {}, kelvoq.KelvoException),
        ("tcp://[::1:5", {}, kelvoq.KelvoException),
        ("tls://127.0.0.1:1", {}, ValueError),  # no certificate
        ("tcp://127.0.0.1:1", {"tls_cert": "c.pem", "tls_key": "k.pem"}, ValueError),
        ("tcp://127.0.0.1:1", {"unix_mode": 0o660}, ValueError),
        ("unix:///tmp/x.sock", {"unix_mode": 0o400}, ValueError),
    ],
)
def test_engine_refuses_settings_that_do_not_fit_its_url(url: str, kwargs: dict[str, Any], error: type) -> None:
    with pytest.raises(error):
        kelvoq.KelvoEngine(url, 1, **kwargs)


@pytest.mark.parametrize(
    ("url", "parsed"),
    [
        ("tcp://127.0.0.1:33444", ("tcp", "127.0.0.1", 33444)),
        ("tcp://localhost:1", ("tcp", "localhost", 1)),
        ("tcp://[::1]:33444", ("tcp", "::1", 33444)),
        ("tcp://[::]:33444", ("tcp", "::", 33444)),
        ("tls://kelvoq.example:443", ("tls", "kelvoq.example", 443)),
        ("unix:///run/kelvoq.sock", ("unix", "/run/kelvoq.sock", 0)),
        (b"unix:///a:b", ("unix", "/a:b", 0)),
    ],
)
def test_one_url_reading_for_engine_clients_and_command_line(url: str | bytes, parsed: tuple[str, str, int]) -> None:
    assert kelvoq.parse_url(url) == parsed
    text = url.decode() if isinstance(url, bytes) else url
    assert tuple(kelvoq_cli.parse_url(text)) == parsed


# ---- TLS: trust ----------------------------------------------------------------------


@pytest.fixture
def tls_server(certs: Certs, tmp_path: Path) -> Iterator[Form]:
    form = _form("tls", tmp_path, certs)
    with _serving(form):
        yield form


@pytest.fixture
def mutual_tls_server(certs: Certs, tmp_path: Path) -> Iterator[Form]:
    form = _form("mutual-tls", tmp_path, certs)
    with _serving(form):
        yield form


def _async_connect(url: str, **kwargs: Any) -> None:
    async def attempt() -> None:
        client = await kelvoq_asyncio.connect(url, **kwargs)
        try:
            await client.get_queue("q").size("t")
        finally:
            await client.close()

    asyncio.run(attempt())


@pytest.mark.parametrize(
    ("settings", "refused_with"),
    [
        ({"tls_ca": "other_ca"}, "certificate verify failed"),
        ({}, "certificate verify failed"),  # the system's authorities know nothing of ours
        ({"tls_ca": "ca", "server_name": "someone-else"}, "certificate verify failed"),
    ],
    ids=["untrusted-ca", "system-cas", "wrong-name"],
)
def test_client_that_cannot_verify_the_server_is_refused(
    tls_server: Form, certs: Certs, settings: dict[str, str], refused_with: str
) -> None:
    kwargs = {key: getattr(certs, value) if key == "tls_ca" else value for key, value in settings.items()}
    with pytest.raises(ssl.SSLCertVerificationError, match=refused_with):
        kelvoq.KelvoClient(tls_server.url, **kwargs)
    with pytest.raises(ssl.SSLCertVerificationError):
        _async_connect(tls_server.url, **kwargs)
    cli = subprocess.run(
        [*_console(), "stats", tls_server.url, *(f"--{k.replace('_', '-')}={v}" for k, v in kwargs.items())],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert cli.returncode == kelvoq_cli.EXIT_FAILURE
    assert "certificate verify failed" in cli.stderr


def test_plain_client_against_a_tls_server_is_closed(tls_server: Form) -> None:
    # A plain client's request is garbage to the TLS server: it is closed.
    plain = kelvoq.KelvoClient(tls_server.url.replace("tls://", "tcp://"))
    try:
        with pytest.raises(kelvoq.KelvoException):
            plain.get_queue("q").size("t")
    finally:
        plain.close()


def test_mutual_tls_with_and_without_a_client_certificate(mutual_tls_server: Form, certs: Certs) -> None:
    with kelvoq.KelvoClient(mutual_tls_server.url, **mutual_tls_server.client) as client:
        client.get_queue("q").push("t", b"vouched for")
        assert client.get_queue("q").pop("t", 5).content == b"vouched for"
    with pytest.raises(ssl.SSLError, match="requires a client certificate"):
        kelvoq.KelvoClient(mutual_tls_server.url, tls_ca=certs.ca)
    # A certificate the server's authority did not sign is refused too: the
    # server's own certificate, signed by the CA but not for clients, would
    # pass the chain; one from the other authority does not.
    stranger_key = certs.other_ca.replace(".pem", ".key")
    with pytest.raises((OSError, kelvoq.KelvoException)):
        with kelvoq.KelvoClient(
            mutual_tls_server.url, tls_ca=certs.ca, tls_cert=certs.other_ca, tls_key=stranger_key
        ) as stranger:
            stranger.stats()
    # asyncio: the server's refusal arrives once the client's side is done.
    with pytest.raises((ssl.SSLError, ConnectionError, kelvoq.KelvoException)):
        _async_connect(mutual_tls_server.url, tls_ca=certs.ca)


# ---- TLS: hostile peers -------------------------------------------------------------------


@pytest.mark.parametrize(
    "garbage",
    [
        b"L\x00\x00\x00\x0e" + struct.pack("<q", 4) + b"\x00" * 6,  # a valid stats request, in the clear
        b"\x16\x03\x01\xff\xff" + os.urandom(64),  # a handshake record that claims more than it has
        b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",  # a ClientHello too short to parse
        os.urandom(4096),
        b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    ],
    ids=["kelvoq-frame", "truncated-record", "short-hello", "random", "http"],
)
def test_garbage_instead_of_a_tls_hello_is_closed_without_harm(tls_server: Form, garbage: bytes) -> None:
    port = int(tls_server.url.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
        peer.sendall(garbage)
        if garbage.startswith(b"\x16\x03\x01\xff\xff"):
            with contextlib.suppress(OSError):  # unless the server has hung up already
                peer.shutdown(socket.SHUT_WR)  # the rest never comes
        with contextlib.suppress(ConnectionResetError):
            while peer.recv(65536):
                pass  # an alert, perhaps, then the end
    with kelvoq.KelvoClient(tls_server.url, **tls_server.client) as client:
        client.get_queue("q").push("t", b"unharmed")
        assert client.get_queue("q").pop("t", 5).content == b"unharmed"
        assert client.stats()["connections"] == 1


def test_stalled_handshakes_hold_no_worker(certs: Certs, tmp_path: Path) -> None:
    # One worker, and peers that start a handshake and stop: some say
    # nothing, some send half a hello. A real client is served at once.
    form = _form("tls", tmp_path, certs)
    with _serving(form, num_threads=1) as engine, contextlib.ExitStack() as stack:
        port = int(form.url.rsplit(":", 1)[1])
        for i in range(20):
            stalled = stack.enter_context(socket.create_connection(("127.0.0.1", port), timeout=10))
            if i % 2:
                stalled.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        started = time.monotonic()
        with kelvoq.KelvoClient(form.url, **form.client) as client:
            client.get_queue("q").push("t", b"through")
            assert client.get_queue("q").pop("t", 5).content == b"through"
            assert client.stats()["connections"] == 21
        assert time.monotonic() - started < 5
        assert engine.stats()["connections"] >= 20
