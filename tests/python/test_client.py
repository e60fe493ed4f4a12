"""KelvoClient: URLs, connection states and exchanges that fail midway."""

import contextlib
import gc
import os
import socket
import threading
import time
import warnings
import weakref
from typing import NamedTuple

import pytest

import kelvoq
from kelvoq import KelvoClient, KelvoException

NOT_CONNECTED = "Client is not connected."


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


def descriptors_added_since(before, settle=3):
    """Descriptors opened since `before` that stay open. The in-process
    server may briefly hold connections of earlier tests, so give those a
    moment to go."""
    deadline = time.monotonic() + settle
    while True:
        added = open_descriptors() - before
        if not added or time.monotonic() > deadline:
            return added
        time.sleep(0.05)


def assert_not_connected(client):
    proxy = client.get_queue("any")
    for call in (lambda: proxy.push("t", "x"), lambda: proxy.pop("t", 1)):
        with pytest.raises(KelvoException) as info:
            call()
        assert str(info.value) == NOT_CONNECTED


def assert_round_trip(client, engine, name="round-trip"):
    """A remote push reaches the engine, and a local push comes back."""
    proxy = client.get_queue(name)
    local = engine.get_queue(name)
    assert proxy.push("t", "out") == 0
    assert local.pop("t", 5).content == b"out"
    local.push("t", "back")
    assert proxy.pop("t", 5).content == b"back"


@pytest.mark.parametrize(
    "make_url, kwarg",
    [
        (lambda port: f"tcp://127.0.0.1:{port}", False),
        (lambda port: f"tcp://127.0.0.1:{port}".encode(), False),
        (lambda port: f"udp://127.0.0.1:{port}", False),
        (lambda port: f"tcp://localhost:{port}", False),
        (lambda port: f"tcp://127.0.0.1:{port}", True),
    ],
    ids=["str", "bytes", "udp", "hostname", "keyword"],
)
def test_url_forms_connect(shared_server, unique_name, make_url, kwarg):
    url = make_url(shared_server.port)
    client = KelvoClient(url=url) if kwarg else KelvoClient(url)
    try:
        assert client.url == (url if isinstance(url, bytes) else url.encode())
        assert_round_trip(client, shared_server.engine, unique_name)
    finally:
        client.close()


@pytest.mark.parametrize(
    "make_url, error, text",
    [
        (lambda port: f"127.0.0.1:{port}", ValueError, "need more than 1 value to unpack"),
        (lambda port: "tcp://127.0.0.1", ValueError, "need more than 1 value to unpack"),
        (lambda port: "tcp://a://b:1", ValueError, "too many values to unpack (expected 2)"),
        (lambda port: "tcp://h:1:2", ValueError, "too many values to unpack (expected 2)"),
        (lambda port: "tcp://127.0.0.1:abc", ValueError, "invalid literal for int() with base 10: b'abc'"),
        (lambda port: 5, TypeError, "expected str or bytes"),
        (lambda port: None, TypeError, "expected str or bytes"),
        (lambda port: f"tcp://127.0.0.1:{port}", ConnectionRefusedError, None),
    ],
)
def test_constructor_failures_leave_nothing_open(free_port, make_url, error, text):
    before = open_descriptors()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error) as info:
            KelvoClient(make_url(free_port))
        gc.collect()
    if text is not None:
        assert str(info.value) == text
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    assert descriptors_added_since(before) == set()


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"address": "x"})])
def test_constructor_argument_count(args, kwargs):
    with pytest.raises(TypeError):
        KelvoClient(*args, **kwargs)


def test_connect_on_a_connected_client_changes_nothing(shared_server, shared_client, unique_name):
    before = open_descriptors()
    assert shared_client.connect() is None
    assert descriptors_added_since(before) == set()
    assert_round_trip(shared_client, shared_server.engine, unique_name)


def test_close_connect_and_reconnect(shared_server, shared_client, unique_name):
    assert shared_client.close() is None
    assert_not_connected(shared_client)
    # A second close does nothing, and reconnect() after close() connects.
    assert shared_client.close() is None
    assert_not_connected(shared_client)
    assert shared_client.reconnect() is None
    assert_round_trip(shared_client, shared_server.engine, unique_name)
    shared_client.close()
    assert shared_client.connect() is None
    assert_round_trip(shared_client, shared_server.engine, unique_name)
    assert shared_client.reconnect() is None
    assert_round_trip(shared_client, shared_server.engine, unique_name)


def test_reconnect_follows_a_new_url(shared_server, shared_client, make_server, unique_name):
    other = make_server()
    shared_client.url = other.url.encode()
    # The new value only counts from the next connect.
    assert_round_trip(shared_client, shared_server.engine, unique_name)
    shared_client.reconnect()
    assert_round_trip(shared_client, other.engine, unique_name)


@pytest.mark.parametrize(
    "value, text",
    [
        ("tcp://127.0.0.1:1", "Expected bytes, got str"),
        (bytearray(b"tcp://127.0.0.1:1"), "Expected bytes, got bytearray"),
        (1, "Expected bytes, got int"),
    ],
)
def test_url_assignment_refuses_non_bytes(shared_client, value, text):
    before = shared_client.url
    with pytest.raises(TypeError) as info:
        shared_client.url = value
    assert str(info.value) == text
    assert shared_client.url is before


def test_url_deleted_then_connect(shared_server, shared_client, unique_name):
    del shared_client.url
    assert shared_client.url is None
    shared_client.close()
    with pytest.raises(AttributeError, match="split"):
        shared_client.connect()
    # Half-open: the socket is there but never connected.
    assert_not_connected(shared_client)
    shared_client.url = shared_server.url.encode()
    shared_client.reconnect()
    assert_round_trip(shared_client, shared_server.engine, unique_name)


def test_half_open_client(shared_server, shared_client, free_port, unique_name):
    shared_client.close()
    shared_client.url = f"tcp://127.0.0.1:{free_port}".encode()
    with pytest.raises(ConnectionRefusedError):
        shared_client.connect()
    assert_not_connected(shared_client)
    # connect() on a half-open client returns at once, doing nothing.
    assert shared_client.connect() is None
    assert_not_connected(shared_client)
    shared_client.url = shared_server.url.encode()
    shared_client.reconnect()
    assert_round_trip(shared_client, shared_server.engine, unique_name)


def test_server_gone_midway(server, client, make_server):
    proxy = client.get_queue("gone")
    server.engine.destroy()
    # The pop's exchange fails: no message, and the connection is dropped
    # rather than left with half a frame on it.
    assert proxy.pop("t", 1) is None
    assert_not_connected(client)
    replacement = make_server()
    client.url = replacement.url.encode()
    client.reconnect()
    assert_round_trip(client, replacement.engine)


# Every request that names a queue and a topic, as (name, call on a proxy).
NAMED_CALLS = [
    ("push", lambda proxy, topic: proxy.push(topic, "x")),
    ("push_many", lambda proxy, topic: proxy.push_many(topic, ["x", "y"])),
    ("pop", lambda proxy, topic: proxy.pop(topic, 1)),
    ("pop-fraction", lambda proxy, topic: proxy.pop(topic, 0.5)),
    ("pop_many", lambda proxy, topic: proxy.pop_many(topic, 5, 1)),
    ("pop_nowait", lambda proxy, topic: proxy.pop_nowait(topic)),
    ("size", lambda proxy, topic: proxy.size(topic)),
]


@pytest.mark.parametrize("call", [c for _, c in NAMED_CALLS], ids=[n for n, _ in NAMED_CALLS])
@pytest.mark.parametrize(
    "name, topic, text",
    [
        ("n" * 256, "t", "queue name too long: at most 255 bytes"),
        ("q", "t" * 256, "topic too long: at most 255 bytes"),
        # Counted in bytes once encoded, not in characters.
        ("\u00e9" * 128, "t", "queue name too long: at most 255 bytes"),
        ("q", "t" * 40000, "topic too long: at most 255 bytes"),
        ("n" * 300, "t" * 300, "queue name too long: at most 255 bytes"),
    ],
    ids=["name-256", "topic-256", "name-utf8-256", "topic-40000", "both"],
)
def test_overlong_names_are_refused_before_sending(shared_server, shared_client, unique_name, call, name, topic, text):
    # The server would drop the connection, after pushes sent before it had
    # been reported as sent; the client refuses first and keeps it.
    with pytest.raises(ValueError) as info:
        call(shared_client.get_queue(name), topic)
    assert str(info.value) == text
    assert shared_client.connected
    assert_round_trip(shared_client, shared_server.engine, unique_name)


def test_names_of_exactly_255_bytes_travel(shared_server, shared_client):
    name, topic = "n" * 255, "t" * 255
    proxy = shared_client.get_queue(name)
    assert proxy.push_many(topic, ["a", "b"]) == 2
    assert proxy.size(topic) == 2
    assert [m.content for m in proxy.pop_many(topic, 5, 1)] == [b"a", b"b"]
    proxy.push(topic, "c")
    assert shared_server.engine.get_queue(name).pop(topic, 5).content == b"c"


def test_default_socket_timeout_does_not_break_the_client(shared_server, unique_name):
    old = socket.getdefaulttimeout()
    socket.setdefaulttimeout(0.001)
    try:
        client = KelvoClient(shared_server.url)
    finally:
        socket.setdefaulttimeout(old)
    try:
        proxy = client.get_queue(unique_name)
        started = time.monotonic()
        assert proxy.pop("empty", 1) is None
        assert 0.9 <= time.monotonic() - started < 5
        big = os.urandom(8 << 20)
        assert proxy.push("big", big) == 0
        assert proxy.pop("big", 5).content == big
    finally:
        client.close()


def test_subclass_connect_is_used_by_the_constructor(shared_server, unique_name):
    calls = []

    class Recording(KelvoClient):
        def connect(self):
            calls.append(self.url)
            return super().connect()

    client = Recording(shared_server.url)
    try:
        assert calls == [shared_server.url.encode()]
        client.reconnect()
        assert len(calls) == 2
        proxy = kelvoq.KelvoWQueue(client, unique_name)
        proxy.push("t", "sub")
        assert shared_server.engine.get_queue(unique_name).pop("t", 5).content == b"sub"
    finally:
        client.close()


def test_client_in_a_reference_cycle_is_collected(shared_server):
    class Holder(KelvoClient):
        pass

    client = Holder(shared_server.url)
    client.proxy = client.get_queue("cycle")
    ref = weakref.ref(client)
    client.close()
    del client
    gc.collect()
    assert ref() is None


def test_get_queue(shared_client):
    proxy = shared_client.get_queue(name=b"jobs")
    assert type(proxy) is kelvoq.KelvoWQueue
    assert shared_client.get_queue("jobs") is not proxy
    with pytest.raises(TypeError) as info:
        shared_client.get_queue(None)
    assert str(info.value) == "expected str or bytes"


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.connect(1),
        lambda c: c.close(x=1),
        lambda c: c.reconnect(1),
        lambda c: c.get_queue(),
        lambda c: c.get_queue("a", "b"),
    ],
)
def test_methods_refuse_extra_arguments(shared_client, call):
    with pytest.raises(TypeError):
        call(shared_client)


# ---- close() while another thread's exchange waits -----------------------

SENTINEL = b"belongs to someone else"


class Descriptor(NamedTuple):
    number: int
    inode: int

    def still_open(self):
        try:
            return os.fstat(self.number).st_ino == self.inode
        except OSError:
            return False


def descriptor_connected_to(port):
    """This process's own end of its one connection to 127.0.0.1:`port`."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if not os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                continue
            probe = socket.socket(fileno=int(name))
            try:
                if probe.getpeername() == ("127.0.0.1", port):
                    found.append(Descriptor(int(name), os.fstat(int(name)).st_ino))
            finally:
                probe.detach()  # only looked at, never closed
    assert len(found) == 1
    return found[0]


class Stranger:
    """A socket pair opened right after close(). It takes the lowest free
    numbers, so a client that lets go of its descriptor while an exchange
    still uses it hands that number to this pair. Bytes wait unread at
    `near`: a stray read takes them, a stray write shows up at `far`."""

    def __init__(self):
        self.near, self.far = socket.socketpair()
        self.far.sendall(SENTINEL)
        self.ends = [Descriptor(s.fileno(), os.fstat(s.fileno()).st_ino) for s in (self.near, self.far)]

    def assert_untouched(self):
        assert all(end.still_open() for end in self.ends)
        self.near.setblocking(False)
        self.far.setblocking(False)
        assert self.near.recv(100) == SENTINEL
        with pytest.raises(BlockingIOError):
            self.far.recv(100)

    def close(self):
        self.near.close()
        self.far.close()


def call_in_thread(call):
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # reported to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def close_during_exchange(client, action, thread, outcome, old):
    """Runs close() or reconnect() while `thread` waits in an exchange on
    descriptor `old`; checks that the exchange ends at once, refused, and
    that only the client's own descriptor was closed."""
    time.sleep(0.5)
    assert thread.is_alive(), outcome  # still waiting in the exchange
    getattr(client, action)()
    stranger = Stranger()
    try:
        thread.join(5)
        assert not thread.is_alive()
        assert isinstance(outcome.get("error"), KelvoException), outcome
        assert str(outcome["error"]) == NOT_CONNECTED
        stranger.assert_untouched()
    finally:
        stranger.close()
    assert not old.still_open()


@pytest.mark.parametrize("action", ["close", "reconnect"])
def test_close_ends_a_pop_waiting_on_the_server(server, action):
    client = KelvoClient(server.url)
    old = descriptor_connected_to(server.port)
    proxy = client.get_queue("idle")
    thread, outcome = call_in_thread(lambda: proxy.pop("empty", 0))
    try:
        close_during_exchange(client, action, thread, outcome, old)
    finally:
        # The server's worker still waits in that pop; a message ends it.
        server.engine.get_queue("idle").push("empty", "release")
        thread.join(5)
    try:
        if action == "reconnect":
            assert_round_trip(client, server.engine)
        else:
            assert_not_connected(client)
    finally:
        client.close()


class DeafPeer(NamedTuple):
    url: str
    port: int
    listener: socket.socket


@pytest.fixture
def deaf_peer():
    """A loopback listener whose connections are accepted and never read,
    so a large push to it blocks once the socket buffers are full."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        yield DeafPeer(f"tcp://127.0.0.1:{port}", port, listener)


@pytest.mark.parametrize("action", ["close", "reconnect"])
def test_close_ends_a_push_blocked_in_send(deaf_peer, action):
    client = KelvoClient(deaf_peer.url)
    first, _ = deaf_peer.listener.accept()
    with first:
        old = descriptor_connected_to(deaf_peer.port)
        content = b"x" * (64 << 20)  # far more than the socket buffers hold
        proxy = client.get_queue("q")
        thread, outcome = call_in_thread(lambda: proxy.push("t", content))
        try:
            close_during_exchange(client, action, thread, outcome, old)
        finally:
            first.close()  # frees a push that is still stuck
            thread.join(5)
    try:
        if action == "reconnect":
            # The new connection carries nothing of the interrupted push.
            second, _ = deaf_peer.listener.accept()
            with second:
                second.setblocking(False)
                with pytest.raises(BlockingIOError):
                    second.recv(100)
        else:
            assert_not_connected(client)
    finally:
        client.close()
