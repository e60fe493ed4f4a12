"""How remote pops wait: fractions of a second, not at all, without limit,
and the timeouts that are refused before anything is sent."""

import math
import socket
import struct
import threading
import time

import pytest

import kelvoq


@pytest.fixture
def remote(shared_client, unique_name):
    return shared_client.get_queue(unique_name)


@pytest.fixture
def local(shared_server, unique_name):
    return shared_server.engine.get_queue(unique_name)


def timed(call):
    started = time.monotonic()
    result = call()
    return result, time.monotonic() - started


# (how, seconds asked): every pop that takes a fraction of a second.
FRACTION_POPS = [
    ("pop", lambda proxy, t: proxy.pop("empty", t)),
    ("pop_many", lambda proxy, t: proxy.pop_many("empty", 10, t)),
]


@pytest.mark.parametrize("pop", [p for _, p in FRACTION_POPS], ids=[n for n, _ in FRACTION_POPS])
@pytest.mark.parametrize("seconds", [0.05, 0.3, 0.999])
def test_a_fraction_of_a_second_waits_about_that_long(remote, pop, seconds):
    result, elapsed = timed(lambda: pop(remote, seconds))
    assert result in (None, [])
    # Truncated to whole seconds, any of these would wait without limit.
    assert seconds * 0.9 <= elapsed < 5


@pytest.mark.parametrize("seconds", [1e-9, 0.0004])
def test_the_tiniest_wait_is_still_a_wait_with_a_limit(remote, seconds):
    result, elapsed = timed(lambda: remote.pop("empty", seconds))
    assert result is None
    assert elapsed < 5


def test_a_fractional_pop_takes_a_message_that_arrives_meanwhile(remote, local):
    timer = threading.Timer(0.1, lambda: local.push("t", "soon"))
    timer.start()
    try:
        message, elapsed = timed(lambda: remote.pop("t", 0.9))
    finally:
        timer.join()
    assert message.content == b"soon"
    assert elapsed < 5


def test_pop_nowait(remote, local):
    result, elapsed = timed(lambda: remote.pop_nowait("t"))
    assert result is None
    assert elapsed < 5
    local.push("t", "one")
    local.push("t", "two")
    assert remote.pop_nowait(topic="t").content == b"one"
    assert remote.pop_nowait("t").content == b"two"
    assert remote.pop_nowait("t") is None


@pytest.mark.parametrize(
    "pop",
    [
        lambda proxy: proxy.pop("later", math.inf),
        lambda proxy: proxy.pop("later", -math.inf),
        lambda proxy: proxy.pop("later", -0.5),
        lambda proxy: proxy.pop_many("later", 3, math.inf)[0],
        lambda proxy: proxy.pop_many("later", 3, -math.inf)[0],
        lambda proxy: proxy.pop_many("later", 3, 0)[0],
        lambda proxy: proxy.pop_many("later", 3, -2**80)[0],
    ],
    ids=["pop-inf", "pop-minus-inf", "pop-minus-half", "many-inf", "many-minus-inf", "many-0", "many-huge-negative"],
)
def test_waits_without_limit(remote, local, pop):
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.update(message=pop(remote)))
    thread.start()
    time.sleep(1.2)  # past what any truncation to a limit would wait
    assert thread.is_alive()
    local.push("later", "arrived")
    thread.join(10)
    assert not thread.is_alive()
    assert outcome["message"].content == b"arrived"


def wait_parked(engine):
    for _ in range(500):
        if engine.stats()["parked_pops"]:
            return
        time.sleep(0.01)
    raise AssertionError("the pop never reached the server")


@pytest.mark.parametrize("timeout", [128, 300, 300.5])
def test_pops_longer_than_key_1_carries_wait_on_the_server(server, client, timeout):
    """Past 127 s a pop travels as key 2: accepted, parked, and served by
    the next push."""
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.update(message=client.get_queue("q").pop("t", timeout)))
    thread.start()
    try:
        wait_parked(server.engine)
        time.sleep(0.2)
        assert thread.is_alive()
    finally:
        server.engine.get_queue("q").push("t", "arrived")
        thread.join(10)
    assert not thread.is_alive()
    assert outcome["message"].content == b"arrived"


class Recorder:
    """A listener on 127.0.0.1 that keeps the first request body it gets
    and answers "no message" in the form its key calls for."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.body = None
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            head = conn.recv(5, socket.MSG_WAITALL)
            (length,) = struct.unpack("<i", head[1:])
            self.body = conn.recv(length, socket.MSG_WAITALL)
            (key,) = struct.unpack_from("<q", self.body)
            answer = b"\x01" if key == 1 else struct.pack("<i", 0)
            conn.sendall(b"L" + struct.pack("<i", len(answer)) + answer)

    def close(self):
        self.thread.join(10)
        self.listener.close()


@pytest.mark.parametrize(
    "timeout, key, tail",
    [
        (5, 1, b"\x05"),
        (127.9, 1, b"\x7f"),
        (0, 1, b"\x00"),
        (-129, 1, b"\x00"),
        (0.25, 2, struct.pack("<ii", 250, 1)),
        (128, 2, struct.pack("<ii", 128_000, 1)),
        (300.9, 2, struct.pack("<ii", 300_000, 1)),
        (2147483, 2, struct.pack("<ii", 2_147_483_000, 1)),
    ],
)
def test_pop_frames(timeout, key, tail):
    """What fits key 1's byte travels as key 1, which every server knows;
    whole seconds stay whole seconds."""
    recorder = Recorder()
    try:
        client = kelvoq.KelvoClient(recorder.url)
        assert client.get_queue("q").pop("t", timeout) is None
        client.close()
    finally:
        recorder.close()
    assert struct.unpack_from("<q", recorder.body)[0] == key
    assert recorder.body[8:] == b"\x01\x00q\x01\x00t" + tail


@pytest.mark.parametrize(
    "pop, error, text",
    [
        (lambda p: p.pop("t", math.nan), ValueError, "timeout must not be NaN"),
        (lambda p: p.pop_many("t", 1, math.nan), ValueError, "timeout must not be NaN"),
        (lambda p: p.pop("t", 2147483.648), OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (lambda p: p.pop("t", 2147484), OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (lambda p: p.pop("t", 1e300), OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (lambda p: p.pop_many("t", 1, 2147483.648), OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (lambda p: p.pop_many("t", 1, 2147484), OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (lambda p: p.pop_many("t", 1, 2**80), OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (lambda p: p.pop_many("t", 1, "1"), TypeError, "an integer is required"),
        (lambda p: p.pop_many("t", 1, None), TypeError, "an integer is required"),
        (lambda p: p.pop("t", "0.5"), TypeError, "an integer is required"),
    ],
)
def test_refused_timeouts_take_nothing(remote, local, pop, error, text):
    local.push("t", "kept")
    with pytest.raises(error) as info:
        pop(remote)
    assert str(info.value) == text
    assert remote.size("t") == 1


@pytest.mark.parametrize(
    "pop",
    [
        lambda p: p.pop("t", 127.9),
        lambda p: p.pop("t", -128.9),
        lambda p: p.pop("t", 128),
        lambda p: p.pop("t", -129.5),
        lambda p: p.pop("t", 2147483.647),
        lambda p: p.pop("t", 2147483),
        lambda p: p.pop_many("t", 1, 2147483.647)[0],
        lambda p: p.pop_many("t", 1, 2147483)[0],
    ],
    ids=[
        "pop-127.9",
        "pop-minus-128.9",
        "pop-128",
        "pop-minus-129.5",
        "pop-largest-float",
        "pop-largest-int",
        "many-largest-float",
        "many-largest-int",
    ],
)
def test_largest_timeouts_are_accepted(remote, local, pop):
    local.push("t", "there")
    assert pop(remote).content == b"there"
