"""KelvoWQueue: remote push and pop, and how they meet local queues."""

import threading
import time

import pytest

import kelvoq
from kelvoq import KelvoWQueue


@pytest.fixture
def remote(shared_client, unique_name):
    return shared_client.get_queue(unique_name)


@pytest.fixture
def local(shared_server, unique_name):
    return shared_server.engine.get_queue(unique_name)


CONTENTS = [
    ("hi", b"hi"),
    (b"\x00\x01", b"\x00\x01"),
    ("", b""),
    ("\u00e9", b"\xc3\xa9"),
    (b"\x07" * (3 << 20), b"\x07" * (3 << 20)),
]
CONTENT_IDS = ["str", "zero-bytes", "empty", "unicode", "3MiB"]


@pytest.mark.parametrize("content, expected", CONTENTS, ids=CONTENT_IDS)
def test_remote_push_reaches_local_pop(remote, local, content, expected):
    assert remote.push("a", content) == 0
    message = local.pop("a", 5)
    assert message.content == expected


@pytest.mark.parametrize("content, expected", CONTENTS, ids=CONTENT_IDS)
def test_local_push_reaches_remote_pop(remote, local, content, expected):
    before = int(time.time())
    local.push("a", content)
    message = remote.pop("a", 5)
    after = int(time.time())
    assert type(message) is kelvoq.KelvoMessage
    assert message.content == expected
    assert message.address == b"127.0.0.1"
    # The wire carries no date: the client stamps the message on arrival.
    # time() reads a coarser clock than time.time(): allow it a tick behind.
    assert before - 1 <= message.creation_date <= after


def test_remote_round_trip_keeps_order(remote):
    for n in range(20):
        remote.push("order", str(n))
    assert [remote.pop("order", 5).content for _ in range(20)] == [str(n).encode() for n in range(20)]


def test_names_and_topics_end_at_a_zero_byte(shared_client, shared_server, unique_name):
    proxy = shared_client.get_queue(unique_name + "\x00ignored")
    proxy.push("a\x00b", "cut")
    assert shared_server.engine.get_queue(unique_name).pop("a", 5).content == b"cut"


@pytest.mark.parametrize("timeout, low", [(1, 0.9), (2.9, 1.9)])
def test_pop_times_out_on_the_server(remote, timeout, low):
    started = time.monotonic()
    assert remote.pop("empty", timeout) is None
    assert low <= time.monotonic() - started < 5


@pytest.mark.parametrize("timeout", [0, -1, -128, -129, -(2**70)])
def test_pop_without_limit_waits_for_a_push(remote, local, timeout):
    result = {}
    thread = threading.Thread(target=lambda: result.update(message=remote.pop("later", timeout)))
    thread.start()
    time.sleep(0.3)
    assert thread.is_alive()
    local.push("later", "arrived")
    thread.join(10)
    assert not thread.is_alive()
    assert result["message"].content == b"arrived"


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (("a", 2147484), {}, OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (("a", 2**70), {}, OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (("a", "1"), {}, TypeError, "an integer is required"),
        (("a", None), {}, TypeError, "an integer is required"),
        # The topic is converted first.
        ((5, "1"), {}, TypeError, "expected str or bytes"),
        ((None, 1), {}, TypeError, "expected str or bytes"),
        (("a",), {}, TypeError, None),
        (("a", 1, 2), {}, TypeError, None),
        (("a",), {"wait": 1}, TypeError, None),
    ],
)
def test_pop_argument_errors(remote, args, kwargs, error, text):
    with pytest.raises(error) as info:
        remote.pop(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("a", 5), {}, "expected str or bytes"),
        (("a", None), {}, "expected str or bytes"),
        ((5, "x"), {}, "expected str or bytes"),
        (("a", bytearray(b"x")), {}, "expected str or bytes"),
        (("a",), {}, None),
        (("a", "x", "y"), {}, None),
        (("a",), {"data": "x"}, None),
    ],
)
def test_push_argument_errors_send_nothing(remote, local, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        remote.push(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    local.push("a", "sentinel")
    assert remote.pop("a", 5).content == b"sentinel"


def test_push_and_pop_by_keyword(remote):
    assert remote.push(content="kw", topic="k") == 0
    assert remote.pop(timeout=5, topic="k").content == b"kw"


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((None, "jobs"), {}, "Argument 'client' has incorrect type (expected kelvoq.KelvoClient, got NoneType)"),
        (
            ("tcp://127.0.0.1:33444", "jobs"),
            {},
            "Argument 'client' has incorrect type (expected kelvoq.KelvoClient, got str)",
        ),
        (("CLIENT", None), {}, "expected str or bytes"),
        (("CLIENT", 5), {}, "expected str or bytes"),
        (("CLIENT",), {}, None),
        (("CLIENT", "a", "b"), {}, None),
        ((), {"client": "CLIENT", "queue": "a"}, None),
    ],
)
def test_constructor_errors(shared_client, args, kwargs, text):
    args = tuple(shared_client if arg == "CLIENT" else arg for arg in args)
    kwargs = {k: shared_client if v == "CLIENT" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        KelvoWQueue(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_constructed_directly_by_keyword(shared_client, local, unique_name):
    proxy = KelvoWQueue(client=shared_client, name=unique_name.encode())
    proxy.push("a", "direct")
    assert local.pop("a", 5).content == b"direct"


def test_subclassed_proxy(shared_client, local, unique_name):
    class Tagged(KelvoWQueue):
        def push_tagged(self, topic, text):
            return self.push(topic, "tag:" + text)

    assert Tagged(shared_client, unique_name).push_tagged("a", "x") == 0
    assert local.pop("a", 5).content == b"tag:x"


def test_threads_sharing_one_client_get_their_own_responses(shared_client, unique_name):
    rounds = 100
    errors = []

    def worker(index):
        proxy = shared_client.get_queue(unique_name)
        topic = f"topic-{index}"
        try:
            for n in range(rounds):
                expected = f"{index}:{n}"
                assert proxy.push(topic, expected) == 0
                message = proxy.pop(topic, 5)
                assert message is not None and message.content == expected.encode()
        except BaseException as exc:  # reported to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
