"""Leases: reserve, ack, release, touch and redelivery, in-process
(KelvoQueue) and through the blocking client (KelvoWQueue), which must
behave alike; connections that drop; dead letters; the argument rules."""

import contextlib
import math
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import kelvoq


def _wait_for(condition, timeout=5.0):
    """Polls until `condition()` is true; loose on purpose (a shared,
    loaded machine), and the callers assert on the result."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


@pytest.fixture(params=["local", "remote"])
def queues(request, server):
    """Two handles on one queue of a running engine: one that reserves and
    one that looks (size, leased) without holding anything. Locally both
    are the process's; remotely each is its own connection."""
    if request.param == "local":
        queue = server.engine.get_queue("jobs")
        yield queue, queue
        return
    with kelvoq.KelvoClient(server.url) as worker, kelvoq.KelvoClient(server.url) as observer:
        yield worker.get_queue("jobs"), observer.get_queue("jobs")


def test_reserve_then_ack_and_a_popped_message_has_no_lease(queues):
    queue, observer = queues
    observer.push("t", b"a")
    message = queue.reserve("t", 5)
    assert (message.content, message.deliveries) == (b"a", 1)
    assert isinstance(message.id, int) and message.id > 0
    assert (observer.size("t"), observer.leased("t")) == (0, 1)
    with pytest.raises(AttributeError):
        message.id = 5
    assert queue.ack(message) is True
    assert queue.ack(message) is False
    assert queue.ack(message.id) is False
    assert (observer.size("t"), observer.leased("t")) == (0, 0)

    observer.push("t", b"plain")
    popped = observer.pop("t", 5)
    assert (popped.id, popped.deliveries) == (None, 0)
    assert queue.ack(popped) is False


def test_expired_lease_comes_back_at_the_head_with_its_id_and_one_more_delivery(queues):
    queue, observer = queues
    observer.push("t", b"a")
    observer.push("t", b"b")
    first = queue.reserve("t", 5, lease=0.05)
    assert first.content == b"a"
    assert _wait_for(lambda: observer.size("t") == 2)
    # The lease is over: acking it now fails and leaves the message stored.
    assert queue.ack(first) is False
    assert queue.touch(first) is False
    assert observer.size("t") == 2
    again = queue.reserve("t", 5)
    assert (again.content, again.id, again.deliveries) == (b"a", first.id, 2)
    assert queue.reserve("t", 5).content == b"b"


def test_release_at_once_and_after_a_delay_goes_to_the_head(queues):
    queue, observer = queues
    observer.push_many("t", [b"a", b"b"])
    a = queue.reserve("t", 5)
    assert queue.release(a) is True
    assert queue.release(a) is False
    a = queue.reserve("t", 5)
    assert (a.content, a.deliveries) == (b"a", 2)

    released = time.monotonic()
    assert queue.release(a, delay=0.3) is True
    # Invisible and unackable while it waits; b is served meanwhile.
    assert (observer.size("t"), observer.leased("t")) == (1, 0)
    assert queue.ack(a) is False
    assert queue.reserve("t", 5).content == b"b"
    late = queue.reserve("t", 5)
    assert time.monotonic() - released >= 0.29
    assert (late.content, late.id, late.deliveries) == (b"a", a.id, 3)


def test_touch_keeps_a_message_through_several_lease_periods(queues):
    queue, observer = queues
    observer.push("t", b"slow")
    message = queue.reserve("t", 5, lease=0.2)
    for _ in range(6):
        time.sleep(0.1)
        assert queue.touch(message) is True
    assert (observer.size("t"), observer.leased("t")) == (0, 1)
    assert queue.touch(message, lease=60) is True
    time.sleep(0.4)
    assert queue.ack(message) is True


def test_reserve_many_and_ack_many(queues):
    queue, observer = queues
    observer.push_many("t", [b"1", b"2", b"3"])
    batch = queue.reserve_many("t", 10, 1.0, lease=30)
    assert [m.content for m in batch] == [b"1", b"2", b"3"]
    assert len({m.id for m in batch}) == 3
    assert queue.reserve_many("t", 10, 0.05) == []
    assert queue.ack_many([batch[0], batch[1].id, batch[0], 10**12]) == 2
    assert queue.ack_many(iter([batch[2]])) == 1
    assert queue.ack_many([]) == 0


def test_only_the_holder_may_ack_release_or_touch(server):
    local = server.engine.get_queue("jobs")
    with kelvoq.KelvoClient(server.url) as holder, kelvoq.KelvoClient(server.url) as other:
        mine = holder.get_queue("jobs")
        theirs = other.get_queue("jobs")
        local.push("t", b"a")
        message = mine.reserve("t", 5)
        assert theirs.ack(message) is False
        assert theirs.release(message) is False
        assert theirs.touch(message) is False
        assert local.ack(message.id) is False
        assert mine.ack(message) is True

        # A lease the process took is not a connection's either.
        local.push("t", b"b")
        taken = local.reserve("t", 5)
        assert theirs.ack(taken) is False
        assert local.ack(taken) is True


def _reserve_frame(queue, topic, timeout_ms, count, lease_ms):
    name, top = queue.encode(), topic.encode()
    body = struct.pack("<qh", 5, len(name)) + name + struct.pack("<h", len(top)) + top
    body += struct.pack("<iii", timeout_ms, count, lease_ms)
    return b"L" + struct.pack("<i", len(body)) + body


def _recv_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        assert chunk, "connection closed"
        data += chunk
    return data


@pytest.mark.parametrize("how", ["close", "reset"])
def test_dropped_connection_returns_its_leases_at_once_to_a_parked_consumer(server, how):
    server.engine.get_queue("jobs").push("t", b"work")
    # A raw connection, so that it can end with a reset as well.
    dropping = socket.create_connection(("127.0.0.1", server.port))
    dropping.sendall(_reserve_frame("jobs", "t", 1000, 1, 600_000))
    header = _recv_exactly(dropping, 5)
    body = _recv_exactly(dropping, struct.unpack("<i", header[1:])[0])
    count, taken_id, deliveries = struct.unpack_from("<iqi", body)
    assert (count, deliveries) == (1, 1)

    got = []
    with kelvoq.KelvoClient(server.url) as client:
        waiting = client.get_queue("jobs")
        consumer = threading.Thread(target=lambda: got.append(waiting.reserve("t", 20)))
        consumer.start()
        assert _wait_for(lambda: server.engine.stats()["parked_pops"] == 1)
        dropped = time.monotonic()
        if how == "reset":
            dropping.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        dropping.close()
        consumer.join(30)
        assert not consumer.is_alive()
        assert time.monotonic() - dropped < 5
        assert (got[0].content, got[0].id, got[0].deliveries) == (b"work", taken_id, 2)


def test_closed_client_leaves_its_message_at_the_head(server):
    local = server.engine.get_queue("jobs")
    local.push_many("t", [b"first", b"second"])
    client = kelvoq.KelvoClient(server.url)
    assert client.get_queue("jobs").reserve("t", 5).content == b"first"
    client.close()
    assert _wait_for(lambda: local.leased("t") == 0)
    again = local.reserve("t", 5)
    assert (again.content, again.deliveries) == (b"first", 2)


@pytest.mark.parametrize("comes_back", ["released", "expired"])
def test_poison_message_goes_to_the_dead_letter_queue_after_exactly_max_deliveries(free_port, comes_back):
    with kelvoq.KelvoEngine(
        f"tcp://127.0.0.1:{free_port}", 1, max_deliveries=3, dead_letter_queue="graveyard"
    ) as engine:
        queue = engine.get_queue("jobs")
        queue.push("t", b"poison")
        deliveries = []
        for _ in range(10):
            if comes_back == "released":
                message = queue.reserve("t", 0.05)
            else:
                message = queue.reserve("t", 2, lease=0.02)
            if message is None:
                break
            deliveries.append(message.deliveries)
            if comes_back == "released":
                assert queue.release(message)
        assert deliveries == [1, 2, 3]
        dead = engine.get_queue("graveyard").pop("t", 5)
        assert dead.content == b"poison"
        assert (dead.id, dead.deliveries) == (None, 0)
        stats = engine.stats()
        assert (stats["dead_lettered"], stats["redeliveries"], stats["leased"]) == (1, 2, 0)


def test_stats_name_the_lease_figures(server):
    queue = server.engine.get_queue("jobs")
    queue.push("t", b"a")
    queue.ack(queue.reserve("t", 5))
    with kelvoq.KelvoClient(server.url) as client:
        for stats in (server.engine.stats(), client.stats()):
            assert {"leased", "acks", "redeliveries", "dead_lettered"} <= stats.keys()
            assert stats["acks"] == 1


BAD_ARGUMENTS = [
    ("reserve", ("t", 1), {"lease": 0}, ValueError, "lease must be between 0.001 and 86400 seconds"),
    ("reserve", ("t", 1), {"lease": math.nan}, ValueError, "lease must be between"),
    ("reserve", ("t", 1), {"lease": 86400.5}, ValueError, "lease must be between"),
    ("reserve", ("t", 1), {"lease": "long"}, TypeError, ""),
    ("reserve_many", ("t", 0, 1), {}, ValueError, "max_count must be between 1 and 65535"),
    ("release", (1,), {"delay": -1}, ValueError, "delay must be between 0 and 86400 seconds"),
    ("release", (1,), {"delay": math.inf}, ValueError, "delay must be between"),
    ("touch", (1,), {"lease": 0.0}, ValueError, "lease must be between"),
    ("ack", ("7",), {}, TypeError, "ack() argument must be a KelvoMessage or an int id, not str"),
    ("ack", (1.0,), {}, TypeError, "not float"),
    ("ack", (-1,), {}, OverflowError, "id must be between 0 and 18446744073709551615"),
    ("ack", (2**64,), {}, OverflowError, "id must be between"),
    ("ack_many", (b"12",), {}, TypeError, "ack_many() takes an iterable"),
    ("ack_many", ([1, "2"],), {}, TypeError, "not str"),
]


@pytest.mark.parametrize(
    ("method", "args", "kwargs", "error", "text"), BAD_ARGUMENTS, ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_ARGUMENTS)]
)
def test_bad_arguments_raise_before_anything_is_sent(queues, method, args, kwargs, error, text):
    queue, observer = queues
    observer.push("t", b"kept")
    with pytest.raises(error) as raised:
        getattr(queue, method)(*args, **kwargs)
    assert text in str(raised.value)
    # Nothing was reserved, and a remote connection is still usable.
    assert (observer.size("t"), observer.leased("t")) == (1, 0)
    assert queue.reserve("t", 1) is not None


def test_engine_refuses_bad_dead_letter_settings(free_port):
    url = f"tcp://127.0.0.1:{free_port}"
    with pytest.raises(ValueError, match="max_deliveries"):
        kelvoq.KelvoEngine(url, 1, max_deliveries=-1)
    with pytest.raises(TypeError, match="max_deliveries"):
        kelvoq.KelvoEngine(url, 1, max_deliveries=2.5)
    with pytest.raises(ValueError, match="dead_letter_queue"):
        kelvoq.KelvoEngine(url, 1, dead_letter_queue="x" * 256)
    with pytest.raises(TypeError):
        kelvoq.KelvoEngine(url, 1, 5)  # noqa - positional limits are refused
    with pytest.raises(TypeError, match="dead_letter_queue"):
        kelvoq.KelvoEngine(url, 1, dead_letter_queue=7)


def test_destroy_ends_leases_and_delays(free_port):
    engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    queue = engine.get_queue("jobs")
    queue.push_many("t", [b"a", b"b", b"c"])
    held = queue.reserve_many("t", 3, 1, lease=600)
    assert queue.release(held[0], delay=600)
    engine.destroy()
    with pytest.raises(kelvoq.KelvoException, match="Engine is destroyed."):
        queue.ack(held[1])
    with pytest.raises(kelvoq.KelvoException, match="Engine is destroyed."):
        queue.reserve("t", 1)


def test_destroy_while_a_reserve_waits(free_port):
    engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    queue = engine.get_queue("jobs")
    errors = []

    def wait():
        try:
            queue.reserve("t", 0)
        except kelvoq.KelvoException as exc:
            errors.append(str(exc))

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.1)
    engine.destroy()
    waiter.join(10)
    assert errors == ["Engine is destroyed."]


def test_serve_flags_send_poison_messages_to_the_named_queue(free_port):
    url = f"tcp://127.0.0.1:{free_port}"
    beside = Path(sys.executable).with_name("kelvoq")
    cmd = [str(beside)] if beside.exists() else [sys.executable, "-m", "kelvoq_cli"]
    proc = subprocess.Popen(
        [*cmd, "serve", url, "--threads", "1", "--max-deliveries", "1", "--dead-letter-queue", "morgue"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        assert url in proc.stdout.readline()
        with kelvoq.KelvoClient(url) as client:
            queue = client.get_queue("jobs")
            queue.push("t", b"poison")
            assert queue.release(queue.reserve("t", 5))
            assert client.get_queue("morgue").pop("t", 5).content == b"poison"
    finally:
        with contextlib.suppress(ProcessLookupError):
            proc.terminate()
        proc.communicate(timeout=30)
    assert proc.returncode == 0
