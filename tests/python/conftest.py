"""Shared fixtures for the kelvoq tests.

Every engine listens on a free port of 127.0.0.1 and is destroyed after its
test (or session); subprocesses are bounded by a timeout.
"""

import contextlib
import hashlib
import socket
import subprocess
import sys
import textwrap
from typing import NamedTuple

import pytest

import kelvoq


class Server(NamedTuple):
    engine: kelvoq.KelvoEngine
    url: str
    port: int


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@contextlib.contextmanager
def _running_server(port=None, num_threads=2):
    port = _free_port() if port is None else port
    engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{port}", num_threads)
    try:
        assert engine.run() == 0
        yield Server(engine, f"tcp://127.0.0.1:{port}", port)
    finally:
        # A test may have destroyed it already.
        with contextlib.suppress(kelvoq.KelvoException):
            engine.stop()
        engine.destroy()


def _close_quietly(client):
    with contextlib.suppress(AttributeError):
        client.close()


@pytest.fixture
def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on."""
    return _free_port()


@pytest.fixture
def server(free_port):
    """A running engine of its own on a free loopback port, as
    (engine, url, port); stopped and destroyed after the test."""
    with _running_server(free_port) as running:
        yield running


@pytest.fixture
def make_server():
    """Starts further running engines; each is destroyed after the test."""
    with contextlib.ExitStack() as stack:
        yield lambda: stack.enter_context(_running_server())


@pytest.fixture(scope="session")
def shared_server():
    """One running engine for the whole session, for tests that need no
    isolation beyond queue names of their own. Tearing an engine down waits
    for its threads to notice, so sharing one spares that wait per test."""
    with _running_server() as running:
        yield running


@pytest.fixture
def engine(free_port):
    """An engine of its own that is not run: for in-process queues."""
    local = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    yield local
    local.destroy()


@pytest.fixture
def client(server):
    """A client connected to `server`, closed after the test."""
    remote = kelvoq.KelvoClient(server.url)
    yield remote
    _close_quietly(remote)


@pytest.fixture
def shared_client(shared_server):
    """A client of its own connected to `shared_server`."""
    remote = kelvoq.KelvoClient(shared_server.url)
    yield remote
    _close_quietly(remote)


@pytest.fixture
def unique_name(request):
    """A queue name no other test uses (for the shared server)."""
    return "q-" + hashlib.sha1(request.node.nodeid.encode()).hexdigest()[:16]


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python snippet in a fresh interpreter; returns the finished
    process (stdout and stderr as text)."""

    def run(code, timeout=60, **kwargs):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=tmp_path,
            **kwargs,
        )

    return run


# Redis servers for the kelvoq_redis tests, once per session (see
# redis_servers.py): skipped with the reason when redis-server is missing.


@pytest.fixture(scope="session")
def redis_url(tmp_path_factory):
    """redis:// URL of a single Redis server of the session."""
    import redis_servers

    redis_servers.require_redis()
    with redis_servers.single_server(tmp_path_factory.mktemp("redis")) as node:
        yield f"redis://127.0.0.1:{node.port}"


@pytest.fixture(scope="session")
def redis_cluster_url(tmp_path_factory):
    """redis:// URL of one node of a Redis Cluster of three masters with a
    replica each, for the session."""
    import redis_servers

    redis_servers.require_redis()
    with redis_servers.cluster(tmp_path_factory.mktemp("cluster")) as nodes:
        yield f"redis://127.0.0.1:{nodes[0].port}"
