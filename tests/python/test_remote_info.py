"""KelvoWQueue.size, KelvoClient.stats, the context-manager protocol,
`connected`, and how lost connections and odd servers are reported."""

import contextlib
import socket
import struct
import threading
import time

import pytest

import kelvoq
from kelvoq import KelvoClient, KelvoException

NOT_CONNECTED = "Client is not connected."
MALFORMED = "Malformed response from the server."

STAT_NAMES = {
    "queues",
    "topics",
    "messages",
    "bytes",
    "connections",
    "parked_pops",
    "pushes",
    "pops",
    "max_connections",
    "max_message_size",
    "max_queued_bytes",
    "max_pending_bytes_per_connection",
    "max_pending_bytes",
    "refused_connections",
    "oversized_frames",
    "oversized_messages",
    "refused_pushes",
    "pending_overflows",
    "pending_bytes",
    "auth_failures",
}


def test_size_follows_pushes_and_pops(server, client):
    proxy = client.get_queue("jobs")
    assert proxy.size("t") == 0
    proxy.push_many("t", ["a", "bb", "ccc"])
    assert proxy.size(topic="t") == 3
    assert proxy.size("other") == 0
    proxy.pop("t", 5)
    assert proxy.size("t") == 2
    server.engine.get_queue("jobs").push("t", "local")
    assert proxy.size("t") == 3
    proxy.pop_many("t", 10, 5)
    assert proxy.size("t") == 0


def test_size_creates_no_queue(server, client):
    before = client.stats()
    assert client.get_queue("never-made").size("nor-this") == 0
    after = client.stats()
    assert (after["queues"], after["topics"]) == (before["queues"], before["topics"])


def test_stats_names_values_and_counts_that_move(server, client):
    before = client.stats()
    assert type(before) is dict
    assert STAT_NAMES <= set(before)
    assert all(type(name) is str and type(value) is int for name, value in before.items())

    proxy = client.get_queue("counted")
    proxy.push_many("t", [b"1234", b"5678", b"9"])
    middle = client.stats()
    assert middle["pushes"] - before["pushes"] == 3
    assert middle["messages"] - before["messages"] == 3
    assert middle["bytes"] - before["bytes"] == 9
    assert middle["queues"] == before["queues"] + 1

    assert len(proxy.pop_many("t", 2, 5)) == 2
    after = client.stats()
    assert after["pops"] - middle["pops"] == 2
    assert after["messages"] == middle["messages"] - 2


def test_with_block_returns_the_client_and_closes_it(server):
    with KelvoClient(server.url) as client:
        assert type(client) is KelvoClient
        assert client.connected
        client.get_queue("q").push("t", "x")
    assert not client.connected
    with pytest.raises(KelvoException) as info:
        client.get_queue("q").pop_nowait("t")
    assert str(info.value) == NOT_CONNECTED
    # Leaving a block on an already closed client is no error either.
    with client:
        client.close()


def test_with_block_lets_an_exception_through_and_closes(server):
    closed = []

    class Recording(KelvoClient):
        def close(self):
            closed.append(True)
            return super().close()

    with pytest.raises(LookupError, match="inside"):
        with Recording(server.url) as client:
            raise LookupError("inside")
    assert closed == [True]
    assert not client.connected


def test_connected_follows_the_connection(server, client, make_server):
    assert client.connected is True
    client.close()
    assert client.connected is False
    client.connect()
    assert client.connected is True
    client.reconnect()
    assert client.connected is True
    with pytest.raises(AttributeError):
        client.connected = False

    # A pop that returns None because the server went away leaves the
    # client not connected, and says so on the next call.
    server.engine.destroy()
    assert client.get_queue("q").pop("t", 1) is None
    assert client.connected is False
    with pytest.raises(KelvoException) as info:
        client.get_queue("q").pop("t", 1)
    assert str(info.value) == NOT_CONNECTED

    client.url = make_server().url.encode()
    client.reconnect()
    assert client.connected is True


def test_timed_out_pop_keeps_the_connection(shared_client, unique_name):
    assert shared_client.get_queue(unique_name).pop("empty", 1) is None
    assert shared_client.connected is True


# Every request whose answer the caller needs: a lost connection must show
# as an error, not as an empty answer.
ANSWERED_CALLS = [
    ("pop_many", lambda c: c.get_queue("q").pop_many("t", 5, 1)),
    ("pop_nowait", lambda c: c.get_queue("q").pop_nowait("t")),
    ("pop-fraction", lambda c: c.get_queue("q").pop("t", 0.5)),
    ("size", lambda c: c.get_queue("q").size("t")),
    ("stats", lambda c: c.stats()),
]


@contextlib.contextmanager
def fake_server(answer):
    """A loopback server speaking just enough of the protocol: it reads
    frames and hands each (key, body) to `answer`, which returns the bytes
    to send back, b"" for none, or None to close the connection."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.settimeout(10)

    def serve():
        with contextlib.suppress(OSError):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                while True:
                    header = conn.recv(5, socket.MSG_WAITALL)
                    if len(header) < 5:
                        return
                    (length,) = struct.unpack("<i", header[1:])
                    body = conn.recv(length, socket.MSG_WAITALL)
                    reply = answer(struct.unpack("<q", body[:8])[0], body)
                    if reply is None:
                        return
                    conn.sendall(reply)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{port}"
    finally:
        listener.close()
        thread.join(15)


def frame(body):
    return b"L" + struct.pack("<i", len(body)) + body


def old_server(key, body):
    """What a server from before batch, size and stats does: pushes are
    stored, pops answered (here: no message), anything else ends the
    connection."""
    if key == 0:
        return b""
    if key == 1:
        return frame(b"\x01")
    return None


@pytest.mark.parametrize("call", [c for _, c in ANSWERED_CALLS], ids=[n for n, _ in ANSWERED_CALLS])
def test_a_server_that_closes_on_a_request_it_does_not_know(call):
    with fake_server(old_server) as url:
        client = KelvoClient(url)
        try:
            # The requests it knows still work.
            client.get_queue("q").push("t", "x")
            assert client.get_queue("q").pop("t", 1) is None
            assert client.connected
            with pytest.raises(KelvoException) as info:
                call(client)
            assert str(info.value) == NOT_CONNECTED
            assert not client.connected
        finally:
            client.close()


def batch(*entries, count=None):
    """A key-2 answer; each entry is the (declared size, content) of one
    message."""
    body = struct.pack("<i", len(entries) if count is None else count)
    for size, content in entries:
        body += struct.pack("<Qi", 0, size) + content
    return frame(body)


@pytest.mark.parametrize(
    "reply, call",
    [
        (batch((1, b"a"), (1, b"b")), lambda c: c.get_queue("q").pop_nowait("t")),  # two for max_count 1
        (batch((1, b"a"), count=2), lambda c: c.get_queue("q").pop_many("t", 5, 1)),  # one message missing
        (batch((5, b"ab")), lambda c: c.get_queue("q").pop_many("t", 5, 1)),  # content cut short
        (batch((-1, b"")), lambda c: c.get_queue("q").pop_many("t", 5, 1)),  # negative size
        (batch(count=-1), lambda c: c.get_queue("q").pop_many("t", 5, 1)),
        (frame(b"\x00" * 7), lambda c: c.get_queue("q").size("t")),  # size answer too short
        (frame(struct.pack("<iH", 1, 300) + b"n"), lambda c: c.stats()),  # name past the body
        (frame(struct.pack("<i", 1) + struct.pack("<H", 1) + b"n"), lambda c: c.stats()),  # value missing
    ],
    ids=[
        "too-many",
        "fewer-than-counted",
        "short-content",
        "negative-size",
        "negative-count",
        "size",
        "stats-name",
        "stats-value",
    ],
)
def test_a_malformed_answer_is_an_error_and_drops_the_connection(reply, call):
    with fake_server(lambda key, body: reply) as url:
        client = KelvoClient(url)
        try:
            with pytest.raises(KelvoException) as info:
                call(client)
            assert str(info.value) == MALFORMED
            assert not client.connected
        finally:
            client.close()


def test_stats_keep_names_the_client_does_not_know():
    body = struct.pack("<i", 3)
    for name, value in [(b"queues", 2), (b"added_later", -5), (b"\xff\xfe", 2**62)]:
        body += struct.pack("<h", len(name)) + name + struct.pack("<q", value)
    with fake_server(lambda key, _: frame(body) if key == 4 else None) as url:
        with KelvoClient(url) as client:
            assert client.stats() == {"queues": 2, "added_later": -5, "\udcff\udcfe": 2**62}
            assert client.connected


def hangs_up_after_a_while(key, body):
    """A server that dies while it holds a request."""
    time.sleep(0.3)
    return None


@pytest.mark.parametrize(
    "call, expected",
    [(call, KelvoException) for _, call in ANSWERED_CALLS] + [(lambda c: c.get_queue("q").pop("t", 5), None)],
    ids=[name for name, _ in ANSWERED_CALLS] + ["pop-whole-seconds"],
)
def test_a_connection_lost_while_waiting_for_an_answer(call, expected):
    # Every request but the key-1 pop raises; that pop keeps answering None,
    # and `connected` tells the two Nones apart.
    with fake_server(hangs_up_after_a_while) as url:
        client = KelvoClient(url)
        try:
            started = time.monotonic()
            if expected is None:
                assert call(client) is None
            else:
                with pytest.raises(expected) as info:
                    call(client)
                assert str(info.value) == NOT_CONNECTED
            assert time.monotonic() - started < 5
            assert not client.connected
        finally:
            client.close()


def test_stats_and_exit_refuse_wrong_arguments(shared_client):
    with pytest.raises(TypeError):
        shared_client.stats(1)
    with pytest.raises(TypeError):
        kelvoq.KelvoClient.__exit__(shared_client, None, None)
