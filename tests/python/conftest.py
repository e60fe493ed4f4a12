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


# ---------------------------------------------------------------------------
# The README's examples, run as tests.
#
# Every ```python block of README.md is a test of its own, run in order, all
# of them sharing one namespace, whenever this directory is collected
# (`pytest tests/python`). The document gets an engine of its own, running on
# a free port of 127.0.0.1 for as long as its examples run.
#
# The examples say tcp://127.0.0.1:33444, the address `kelvoq serve` takes by
# default, which may be busy on the machine that runs the tests. Each example
# is run with its 127.0.0.1 ports replaced, so the text stays what a reader
# types:
#   - a block that makes a KelvoEngine of its own gets a free port for each
#     port it names, so that it never binds where another engine listens;
#   - any other block reaches the document's engine through 33444, and a
#     free port (the same for the whole document) for any other port.
#
# An example that must not run in a test, a program that serves until
# Ctrl-C for instance, is marked on the line before its block with a reason:
#
#   <!-- skip: next "serves until Ctrl-C" -->
#
# It is then reported as skipped, not left out.
# ---------------------------------------------------------------------------

import re as _re  # noqa: E402
from pathlib import Path as _Path  # noqa: E402

try:
    from sybil import Sybil
    from sybil.evaluators.python import pad
    from sybil.parsers.markdown import CodeBlockParser, SkipParser
except ImportError:
    Sybil = None

README = _Path(__file__).resolve().parents[2] / "README.md"
README_PORT = 33444
_LOOPBACK_PORT = _re.compile(r"127\.0\.0\.1:(\d+)")
_STATE = "_readme_state"


def _readme_setup(namespace):
    stack = contextlib.ExitStack()
    server = stack.enter_context(_running_server())
    namespace[_STATE] = {"stack": stack, "ports": {README_PORT: server.port}}


def _readme_teardown(namespace):
    namespace.pop(_STATE)["stack"].close()


def _localised(source, ports):
    """`source` with each 127.0.0.1 port replaced through `ports` (filled
    with free ports for the ports it has not seen)."""

    def replace(match):
        port = int(match.group(1))
        if port not in ports:
            ports[port] = _free_port()
        return f"127.0.0.1:{ports[port]}"

    return _LOOPBACK_PORT.sub(replace, source)


def _evaluate_readme_example(example):
    state = example.namespace[_STATE]
    ports = {} if "KelvoEngine(" in example.parsed else state["ports"]
    source = _localised(str(example.parsed), ports)
    # Padded so that a failure points at the README's own line.
    code = compile(pad(source, example.line + example.parsed.line_offset), example.path, "exec", dont_inherit=True)
    exec(code, example.namespace)
    example.namespace.pop("__builtins__", None)


class _ReadmeWithoutSybil(pytest.File):
    """Stands for the README's examples when Sybil is missing, so that the
    run says they were not run instead of passing over them."""

    def collect(self):
        yield _NotRun.from_parent(self, name="examples")


class _NotRun(pytest.Item):
    def runtest(self):
        pytest.skip("the README's examples need Sybil (pip install '.[test]')")


if Sybil is not None:
    _collect_readme = Sybil(
        parsers=[CodeBlockParser(language="python", evaluator=_evaluate_readme_example), SkipParser()],
        path=str(README.parent),
        patterns=[README.name],
        setup=_readme_setup,
        teardown=_readme_teardown,
    ).pytest()
else:

    def _collect_readme(path, parent):
        return _ReadmeWithoutSybil.from_parent(parent, path=path)


def pytest_collect_file(file_path, parent):
    # README.md lies two levels up, out of this directory's walk: it is
    # collected when this file is, that is whenever the whole directory is.
    if file_path == _Path(__file__).resolve() and README.exists():
        return _collect_readme(README, parent)
    return None
