"""Peers that send what no client would, over real loopback connections.

The engine under test runs one worker thread, so the hostile connection and
the well-behaved ones it must not starve share that worker. Every case checks
three things: what became of the offending connection (closed, or its bytes
simply wait), that another connection is still served, and that no message
was stored where none should be.
"""

import contextlib
import os
import socket
import struct
import subprocess
import sys
import textwrap
import time
import uuid
from types import SimpleNamespace

import pytest

import kelvoq

QUEUE = b"hostile"
TOPIC = b"t"


# ---- frames --------------------------------------------------------------


def frame(body, flag=b"L"):
    order = ">" if flag == b"B" else "<"
    return flag + struct.pack(order + "i", len(body)) + body


def header(length, flag=b"L"):
    order = ">" if flag == b"B" else "<"
    return flag + struct.pack(order + "i", length)


def string(text, length=None, order="<"):
    return struct.pack(order + "h", len(text) if length is None else length) + text


def push_body(queue=QUEUE, topic=TOPIC, content=b"hi", size=None, order="<"):
    return (
        struct.pack(order + "q", 0)
        + string(queue, order=order)
        + string(topic, order=order)
        + struct.pack(order + "i", len(content) if size is None else size)
        + content
    )


def pop_body(queue=QUEUE, topic=TOPIC, timeout=1):
    return struct.pack("<q", 1) + string(queue) + string(topic) + struct.pack("<b", timeout)


def reserve_body(queue=QUEUE, topic=TOPIC, timeout=0, max_count=1, lease=60000):
    return struct.pack("<q", 5) + string(queue) + string(topic) + struct.pack("<iii", timeout, max_count, lease)


def ack_body(count, ids=()):
    return struct.pack("<qi", 6, count) + b"".join(struct.pack("<Q", i) for i in ids)


def id_ms_body(key, lease_id=1, ms=0):
    return struct.pack("<qQi", key, lease_id, ms)


# ---- process state -------------------------------------------------------


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{field} missing from /proc/self/status")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


# ---- peers ---------------------------------------------------------------


def connect(port, timeout=10.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"connection ended after {len(data)} of {size} bytes")
        data += chunk
    return data


def read_response(sock):
    """One pop response: the content bytes, or None for no message."""
    flag, length = struct.unpack("<ci", recv_exact(sock, 5))
    assert flag == b"L" and length >= 1
    body = recv_exact(sock, length)
    if length == 1:
        assert body == b"\x01"
        return None
    error, address, size = struct.unpack("<bQi", body[:13])
    assert (error, address, size) == (0, 0, length - 13)
    return body[13:]


def closed_by_server(sock, within=5.0):
    """True when the server ends the connection within `within` seconds,
    False when it keeps it open (the bytes simply wait)."""
    sock.settimeout(within)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def assert_served(port):
    """A fresh, well-behaved connection pushes and pops a message of its own."""
    token = uuid.uuid4().bytes
    with connect(port) as sock:
        sock.sendall(frame(push_body(b"control", b"c", token)) + frame(pop_body(b"control", b"c", 5)))
        assert read_response(sock) == token


def stored(engine, queue, topic):
    """Everything waiting on the topic, taken out without waiting: a marker
    pushed behind it ends the walk."""
    local = engine.get_queue(queue)
    marker = b"marker-" + uuid.uuid4().bytes
    local.push(topic, marker)
    found = []
    while True:
        message = local.pop(topic, 1)
        assert message is not None, "the marker vanished"
        if message.content == marker:
            return found
        found.append(message.content)


@pytest.fixture
def one_worker(free_port):
    engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    assert engine.run() == 0
    yield SimpleNamespace(engine=engine, port=free_port)
    engine.stop()
    engine.destroy()


# ---- the table -----------------------------------------------------------

LONG = b"n" * 256
HUGE = 2**31 - 1
BIG = 256 << 20

# (id, bytes sent, what becomes of the connection, {(queue, topic): contents
# that must be stored there afterwards})
CASES = [
    ("body-length-0", header(0), "closed", {}),
    ("body-length-negative", header(-1), "closed", {}),
    ("body-length-negative-big-endian", header(-5, b"B"), "closed", {}),
    ("body-shorter-than-key", frame(b"\x00\x00\x00"), "closed", {}),
    ("key-unknown", frame(struct.pack("<q", 2) + push_body()[8:]), "closed", {(QUEUE, TOPIC): []}),
    ("key-negative", frame(struct.pack("<q", -1) + pop_body()[8:]), "closed", {}),
    ("name-256-bytes", frame(push_body(queue=LONG)), "closed", {(LONG, TOPIC): [], (LONG[:255], TOPIC): []}),
    ("topic-256-bytes", frame(push_body(topic=LONG)), "closed", {(QUEUE, LONG): [], (QUEUE, LONG[:255]): []}),
    (
        "name-length-negative",
        frame(struct.pack("<q", 0) + string(QUEUE, -1) + string(TOPIC) + struct.pack("<i", 2) + b"hi"),
        "closed",
        {(QUEUE, TOPIC): []},
    ),
    (
        "topic-length-negative",
        frame(struct.pack("<q", 0) + string(QUEUE) + string(TOPIC, -2) + struct.pack("<i", 2) + b"hi"),
        "closed",
        {(QUEUE, TOPIC): []},
    ),
    ("name-longer-than-body", frame(struct.pack("<q", 0) + string(QUEUE, 200)), "closed", {}),
    ("content-size-negative", frame(push_body(size=-1)), "closed", {(QUEUE, TOPIC): []}),
    ("content-size-beyond-body", frame(push_body(size=1000)), "closed", {(QUEUE, TOPIC): []}),
    # A 29-byte frame must not make the server reserve 2 GiB for content
    # that never comes.
    ("content-size-2g-no-content", frame(push_body(content=b"", size=HUGE)), "closed", {(QUEUE, TOPIC): []}),
    ("pop-without-timeout", frame(pop_body()[:-1]), "closed", {}),
    # Past the largest push the default limits allow (512 MiB of content):
    # closed before any of the body is stored.
    ("body-length-2g-no-body", header(HUGE), "closed", {}),
    ("body-length-2g-some-body", header(HUGE) + push_body() + b"x" * 100_000, "closed", {(QUEUE, TOPIC): []}),
    ("body-length-256m-some-body", header(BIG) + push_body() + b"x" * 100_000, "waits", {(QUEUE, TOPIC): []}),
    ("push-then-malformed", frame(push_body(content=b"kept")) + header(0), "closed", {(QUEUE, TOPIC): [b"kept"]}),
    ("name-255-bytes", frame(push_body(queue=LONG[:255])), "waits", {(LONG[:255], TOPIC): [b"hi"]}),
    (
        "big-endian-push",
        frame(push_body(content=b"be", order=">"), flag=b"B"),
        "waits",
        {(QUEUE, TOPIC): [b"be"]},
    ),
    ("name-with-zero-byte", frame(push_body(queue=b"jobs\x00junk")), "waits", {(b"jobs", TOPIC): [b"hi"]}),
    # Lease keys: a field out of range or cut short closes the connection,
    # and what the connection had leased is back in its topic at once.
    ("reserve-count-0", frame(reserve_body(max_count=0)), "closed", {(QUEUE, TOPIC): []}),
    ("reserve-count-65536", frame(reserve_body(max_count=65536)), "closed", {(QUEUE, TOPIC): []}),
    ("reserve-lease-0", frame(reserve_body(lease=0)), "closed", {(QUEUE, TOPIC): []}),
    ("reserve-lease-over-a-day", frame(reserve_body(lease=86_400_001)), "closed", {(QUEUE, TOPIC): []}),
    ("reserve-cut-before-lease", frame(reserve_body()[:-4]), "closed", {(QUEUE, TOPIC): []}),
    ("reserve-topic-length-negative", frame(reserve_body(topic=b"")[:-12][:-2] + struct.pack("<h", -1)), "closed", {}),
    ("ack-count-negative", frame(ack_body(-1)), "closed", {}),
    ("ack-count-65536", frame(ack_body(65536, [1] * 65536)), "closed", {}),
    # Announces 2**31-1 ids and sends none: nothing is reserved for them.
    ("ack-count-2g-no-ids", frame(ack_body(HUGE)), "closed", {}),
    ("ack-id-cut-short", frame(ack_body(2, [1, 2])[:-3]), "closed", {}),
    ("release-delay-negative", frame(id_ms_body(7, ms=-1)), "closed", {}),
    ("release-delay-over-a-day", frame(id_ms_body(7, ms=86_400_001)), "closed", {}),
    ("release-id-cut-short", frame(id_ms_body(7)[:12]), "closed", {}),
    ("touch-lease-negative", frame(id_ms_body(8, ms=-1)), "closed", {}),
    ("touch-lease-over-a-day", frame(id_ms_body(8, ms=86_400_001)), "closed", {}),
    ("leased-topic-cut-short", frame(struct.pack("<q", 9) + string(QUEUE) + string(TOPIC, 5)), "closed", {}),
    (
        "reserve-then-malformed",
        frame(push_body(content=b"kept")) + frame(reserve_body(lease=600_000)) + frame(ack_body(-1)),
        "closed",
        {(QUEUE, TOPIC): [b"kept"]},
    ),
    (
        "reserve-many-then-release-cut-short",
        frame(push_body(content=b"one"))
        + frame(push_body(content=b"two"))
        + frame(reserve_body(max_count=2, lease=600_000))
        + frame(id_ms_body(7)[:10]),
        "closed",
        {(QUEUE, TOPIC): [b"one", b"two"]},
    ),
    ("ack-unknown-ids", frame(ack_body(2, [7, 8])), "waits", {}),
    ("leased-of-nothing", frame(struct.pack("<q", 9) + string(QUEUE) + string(TOPIC)), "waits", {}),
]


@pytest.mark.parametrize(("sent", "outcome", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_peer_input_closes_or_waits_without_harm(one_worker, sent, outcome, expected):
    peak_before = status_kib("VmPeak")
    with connect(one_worker.port) as sock:
        sock.sendall(sent)
        assert closed_by_server(sock, within=5.0 if outcome == "closed" else 1.5) == (outcome == "closed")
        # The worker that owns this connection still serves another one.
        assert_served(one_worker.port)
    assert_served(one_worker.port)
    for (queue, topic), contents in expected.items():
        assert stored(one_worker.engine, queue, topic) == contents
    # Nothing a peer announces is reserved before its bytes arrive.
    assert status_kib("VmPeak") - peak_before < 256 * 1024


@pytest.mark.parametrize(
    "sent",
    [header(23)[:3], header(23), frame(push_body())[:20], frame(pop_body())[:-1]],
    ids=["header-3-of-5-bytes", "header-only", "push-cut-in-body", "pop-cut-before-timeout"],
)
def test_peer_closing_mid_frame_leaves_nothing_behind(one_worker, sent):
    fds_before = settled_fds()
    with connect(one_worker.port) as sock:
        sock.sendall(sent)
        time.sleep(0.1)
    assert wait_for(lambda: open_fds() <= fds_before), "the server kept the descriptor of a closed peer"
    assert_served(one_worker.port)
    assert stored(one_worker.engine, QUEUE, TOPIC) == []


# ---- peers that need more than one write ---------------------------------


def test_peer_sending_one_byte_per_100ms_is_served_and_starves_nobody(one_worker):
    data = frame(push_body(content=b"slow")) + frame(pop_body(topic=b"other", timeout=1))
    served_meanwhile = 0
    with connect(one_worker.port) as sock:
        for i, byte in enumerate(data):
            sock.send(bytes([byte]))
            time.sleep(0.1)
            if i % 10 == 5:
                assert_served(one_worker.port)
                served_meanwhile += 1
        # The pop's answer shows both frames were read and run in order.
        assert read_response(sock) is None
    assert served_meanwhile >= 4
    assert stored(one_worker.engine, QUEUE, TOPIC) == [b"slow"]


def test_many_peers_announcing_256m_bodies_do_not_grow_memory(one_worker):
    # Every header is complete, so every connection holds a frame reader
    # waiting for a 256 MiB body; memory follows the bytes actually sent.
    rss_before = status_kib("VmRSS")
    socks = [connect(one_worker.port) for _ in range(100)]
    try:
        for sock in socks:
            sock.sendall(header(BIG) + push_body() + b"x" * 1000)
        time.sleep(0.5)
        assert_served(one_worker.port)
        assert status_kib("VmRSS") - rss_before < 64 * 1024
    finally:
        for sock in socks:
            sock.close()
    assert stored(one_worker.engine, QUEUE, TOPIC) == []


@pytest.mark.parametrize("read_before_close", [0, 4096], ids=["reads-nothing", "reads-some"])
def test_peer_closing_while_its_pop_response_is_written(one_worker, read_before_close):
    big = os.urandom(8 << 20)
    one_worker.engine.get_queue(QUEUE).push(TOPIC, big)
    fds_before = settled_fds()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window keeps most of the response in the server's hands.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", one_worker.port))
    sock.sendall(frame(pop_body(timeout=1)))
    if read_before_close:
        recv_exact(sock, read_before_close)
    else:
        time.sleep(0.2)
    # Reset rather than a polite close: the server's next send fails at once.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    assert_served(one_worker.port)
    assert wait_for(lambda: open_fds() <= fds_before), "the server kept the descriptor of a reset peer"
    # The message was taken by that pop; it is gone, not stored twice.
    assert stored(one_worker.engine, QUEUE, TOPIC) == []


def settled_fds():
    """The descriptor count once the server has closed what its peers did."""
    count = open_fds()
    while not wait_for(lambda: open_fds() == count, timeout=0.3):
        count = open_fds()
    return count


def test_a_thousand_connections_opened_and_closed_return_every_descriptor(one_worker):
    assert_served(one_worker.port)
    fds_before = settled_fds()
    rss_before = status_kib("VmRSS")
    for i in range(1000):
        with socket.create_connection(("127.0.0.1", one_worker.port), timeout=10) as sock:
            # Every other peer leaves a frame unfinished behind it.
            if i % 2:
                sock.sendall(frame(push_body())[: 1 + i % 20])
        # Accepts are taken in order, so a served request also shows the
        # listen backlog (5 deep) has room for the next peers.
        if i % 4 == 3:
            assert_served(one_worker.port)
    assert wait_for(lambda: open_fds() <= fds_before), f"{open_fds() - fds_before} descriptors leaked"
    assert status_kib("VmRSS") - rss_before < 32 * 1024
    assert stored(one_worker.engine, QUEUE, TOPIC) == []


def test_pop_waiting_for_a_peer_that_left_does_not_block_others(one_worker):
    # The only worker waits in this pop; once it times out the response goes
    # to a closed connection and the worker moves on.
    with connect(one_worker.port) as sock:
        sock.sendall(frame(pop_body(topic=b"empty", timeout=2)))
        time.sleep(0.2)
    start = time.monotonic()
    assert_served(one_worker.port)
    assert time.monotonic() - start < 5


FLOOD_LIMIT = 64
FLOOD_SERVER = f"""
import resource, sys, time, kelvoq
resource.setrlimit(resource.RLIMIT_NOFILE, ({FLOOD_LIMIT}, {FLOOD_LIMIT}))
engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{{sys.argv[1]}}", 1)
assert engine.run() == 0
print("ready", flush=True)
sys.stdin.read()
engine.stop()
engine.destroy()
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_connection_flood_past_the_descriptor_limit(free_port):
    flood = []
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(FLOOD_SERVER), str(free_port)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    ) as child:
        try:
            assert child.stdout.readline().strip() == "ready"
            # Until the server has used its last descriptor, then a few more
            # that can only wait in its listen backlog.
            def server_fds():
                return len(os.listdir(f"/proc/{child.pid}/fd"))

            deadline = time.monotonic() + 20
            extra = 3
            while extra > 0 and time.monotonic() < deadline:
                if server_fds() >= FLOOD_LIMIT:
                    extra -= 1
                with contextlib.suppress(OSError):
                    flood.append(socket.create_connection(("127.0.0.1", free_port), timeout=0.5))
            assert server_fds() == FLOOD_LIMIT, "the server never ran out of descriptors"
            # While it has no descriptor left it must wait, not spin: an idle
            # server uses next to no processor time.
            cpu_before = cpu_seconds(child.pid)
            time.sleep(2)
            assert cpu_seconds(child.pid) - cpu_before < 0.3, "the server spins while it cannot accept"
            for sock in flood:
                sock.close()
            flood.clear()
            # Once descriptors are free again, new peers are served.
            deadline = time.monotonic() + 10
            while True:
                try:
                    assert_served(free_port)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
            child.stdin.close()
            assert child.wait(timeout=10) == 0
        finally:
            for sock in flood:
                sock.close()
            if child.poll() is None:
                child.kill()


# ---- limits an operator sets -----------------------------------------------

PUSH_OVERHEAD = 8 + 2 * (2 + 255) + 4  # what a push frame may hold beside its content


@contextlib.contextmanager
def limited_engine(port, **limits):
    engine = kelvoq.KelvoEngine(f"tcp://127.0.0.1:{port}", 1, **limits)
    assert engine.run() == 0
    try:
        yield engine
    finally:
        engine.stop()
        engine.destroy()


def partial_push(body_length, sent):
    """A push frame announcing `body_length` body bytes, cut after `sent`."""
    body = push_body(content=b"x" * (body_length - len(push_body(content=b""))))
    assert len(body) == body_length
    return frame(body)[: 5 + sent]


@pytest.mark.parametrize(
    ("content", "outcome"),
    [(100, "waits"), (101, "closed")],
    ids=["message-at-the-limit", "message-one-past"],
)
def test_max_message_size(free_port, content, outcome):
    with limited_engine(free_port, max_message_size=100) as engine, connect(free_port) as sock:
        sock.sendall(frame(push_body(content=b"m" * content)))
        assert closed_by_server(sock, within=5.0 if outcome == "closed" else 1.0) == (outcome == "closed")
        assert_served(free_port)
        assert stored(engine, QUEUE, TOPIC) == ([b"m" * content] if outcome == "waits" else [])


def test_frame_announcing_more_than_the_largest_push_is_closed_unread(free_port):
    with limited_engine(free_port, max_message_size=100) as engine, connect(free_port) as sock:
        # Only the header and a few bytes: the server must not wait for more.
        sock.sendall(header(100 + PUSH_OVERHEAD + 1) + push_body()[:10])
        assert closed_by_server(sock)
        assert_served(free_port)
        assert stored(engine, QUEUE, TOPIC) == []


@pytest.mark.parametrize("local", [False, True], ids=["remote", "local"])
def test_max_queued_bytes_refuses_the_push_past_it_and_keeps_the_rest(free_port, local):
    with limited_engine(free_port, max_queued_bytes=100) as engine:
        queue = engine.get_queue(QUEUE)
        queue.push(TOPIC, b"a" * 60)
        queue.push(TOPIC, b"b" * 40)  # exactly at the limit
        if local:
            with pytest.raises(kelvoq.KelvoException, match="max_queued_bytes"):
                queue.push(TOPIC, b"c")
        else:
            with connect(free_port) as sock:
                sock.sendall(frame(push_body(content=b"c")))
                assert closed_by_server(sock)
        # A message handed straight to a waiting consumer is never refused.
        with connect(free_port) as sock:
            sock.sendall(frame(pop_body(topic=b"waiting", timeout=5)))
            time.sleep(0.2)
            queue.push(b"waiting", b"d" * 500)
            assert read_response(sock) == b"d" * 500
        # (No marker can be pushed behind them: the engine is full.)
        assert [queue.pop(TOPIC, 1).content for _ in range(2)] == [b"a" * 60, b"b" * 40]
        assert queue.pop(TOPIC, 1) is None
        queue.push(TOPIC, b"c" * 100)  # room again


def test_max_connections_closes_the_one_past_it_at_once(free_port):
    with limited_engine(free_port, max_connections=2):
        first, second = connect(free_port), connect(free_port)
        try:
            third = connect(free_port)
            with third:
                assert closed_by_server(third, within=5.0)
            for sock in (first, second):
                sock.sendall(frame(push_body(content=b"ok")) + frame(pop_body(timeout=5)))
                assert read_response(sock) == b"ok"
        finally:
            first.close()
        # A freed place is taken by the next peer.
        assert wait_for(lambda: _served_or_false(free_port))
        second.close()


def _served_or_false(port):
    try:
        assert_served(port)
        return True
    except (ConnectionError, OSError, struct.error):
        return False


@pytest.mark.parametrize(
    ("body_length", "outcome"),
    [(200_000, "waits"), (200_001, "closed")],
    ids=["pending-at-the-limit", "pending-one-past"],
)
def test_max_pending_bytes_per_connection(free_port, body_length, outcome):
    with limited_engine(free_port, max_pending_bytes_per_connection=200_000) as engine, connect(free_port) as sock:
        sock.sendall(partial_push(body_length, body_length - 10))
        assert closed_by_server(sock, within=5.0 if outcome == "closed" else 1.0) == (outcome == "closed")
        assert_served(free_port)
        assert stored(engine, QUEUE, TOPIC) == []


def test_max_pending_bytes_counts_every_connection(free_port):
    with limited_engine(free_port, max_pending_bytes=300_000) as engine:
        holders = [connect(free_port) for _ in range(2)]
        try:
            for sock in holders:
                sock.sendall(partial_push(150_000, 149_000))
            for sock in holders:
                assert not closed_by_server(sock, within=0.5)  # together exactly at the limit
            with connect(free_port) as third:
                third.sendall(partial_push(100, 50))
                assert closed_by_server(third)
        finally:
            for sock in holders:
                sock.close()
        # Their bytes are given back as they go: the same frame now fits.
        assert wait_for(lambda: _served_or_false(free_port))
        with connect(free_port) as sock:
            sock.sendall(partial_push(100, 50))
            assert not closed_by_server(sock, within=0.5)
        assert stored(engine, QUEUE, TOPIC) == []


@pytest.mark.parametrize(
    ("limits", "error"),
    [
        ({"max_connections": -1}, ValueError),
        ({"max_message_size": 1.5}, TypeError),
        ({"max_queued_bytes": "1G"}, TypeError),
        ({"max_pending_bytes": 2**63}, ValueError),
    ],
    ids=["negative", "float", "text", "too-big"],
)
def test_limits_are_checked_before_the_engine_is_made(free_port, limits, error):
    with pytest.raises(error, match=next(iter(limits))):
        kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1, **limits)
    # Nothing was bound.
    with limited_engine(free_port):
        assert_served(free_port)


def test_limits_are_keyword_only_and_reported(free_port):
    with pytest.raises(TypeError):
        kelvoq.KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1, 100)
    with limited_engine(free_port, max_connections=7, max_queued_bytes=0) as engine:
        limits = engine.limits
    assert limits["max_connections"] == 7
    assert limits["max_queued_bytes"] == 0
    assert limits["max_message_size"] == 512 << 20
