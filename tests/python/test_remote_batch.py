"""KelvoWQueue.push_many and pop_many: order, exactly-once delivery and
all-or-nothing validation."""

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


def contents_of(messages):
    return [message.content for message in messages]


@pytest.mark.parametrize(
    "pushed, max_count",
    [
        (1, 1),
        (10, 3),  # batches of 3, 3, 3 and a last of 1
        (500, 100),
        (250, 65535),  # asking for more than there are takes what is there
    ],
)
def test_pop_many_takes_batches_in_push_order(remote, pushed, max_count):
    items = [f"m{n}" for n in range(pushed)]
    assert remote.push_many("t", items) == pushed
    received = []
    while len(received) < pushed:
        batch = remote.pop_many("t", max_count, 5)
        assert 1 <= len(batch) <= max_count
        received += contents_of(batch)
    assert received == [item.encode() for item in items]
    assert remote.pop_many("t", max_count, 0.05) == []


def test_push_many_takes_any_iterable_and_every_kind_of_content(remote):
    assert remote.push_many("t", iter(["text", b"\x00\x01", "", "\u00e9"])) == 4
    assert remote.push_many("t", (f"gen{n}" for n in range(2))) == 2
    assert remote.push_many("t", []) == 0
    assert remote.push_many(contents=("kw",), topic="t") == 1
    messages = remote.pop_many("t", 10, 5)
    assert contents_of(messages) == [b"text", b"\x00\x01", b"", b"\xc3\xa9", b"gen0", b"gen1", b"kw"]
    assert all(type(m) is kelvoq.KelvoMessage and m.address == b"127.0.0.1" for m in messages)


def test_remote_batches_meet_local_queues(remote, local):
    before = int(time.time())
    local.push("t", "from-local-1")
    local.push("t", "from-local-2")
    popped = remote.pop_many("t", 10, 5)
    assert contents_of(popped) == [b"from-local-1", b"from-local-2"]
    # The wire carries no date: the client stamps the batch on arrival.
    assert all(before - 1 <= m.creation_date <= int(time.time()) for m in popped)
    remote.push_many("t", ["a", "b" * (3 << 20)])
    assert local.pop("t", 5).content == b"a"
    assert local.pop("t", 5).content == b"b" * (3 << 20)


def test_pop_many_waits_for_the_first_message_only(remote, local):
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.update(batch=remote.pop_many("later", 10, 10)))
    started = time.monotonic()
    thread.start()
    time.sleep(0.3)
    assert thread.is_alive()
    local.push("later", "first")
    thread.join(5)
    assert not thread.is_alive()
    # Woken by the first message: it does not wait out the timeout for more.
    assert time.monotonic() - started < 5
    assert contents_of(outcome["batch"]) == [b"first"]


class BytesChild(bytes):
    pass


class NoneEncoding(str):
    def encode(self, *args):
        return None


def failing_generator():
    yield "ok"
    raise RuntimeError("producer failed")


@pytest.mark.parametrize(
    "contents, error, text",
    [
        (["a", 5, "c"], TypeError, "expected str or bytes"),
        (["a", None, "c"], TypeError, "expected str or bytes"),
        (["a", bytearray(b"b"), "c"], TypeError, "expected str or bytes"),
        (["a", BytesChild(b"b"), "c"], TypeError, "Expected bytes, got BytesChild"),
        (["a", NoneEncoding("b"), "c"], TypeError, "object of type 'NoneType' has no len()"),
        (["a", "\ud800", "c"], UnicodeEncodeError, None),
        (failing_generator(), RuntimeError, "producer failed"),
        ("abc", TypeError, "contents must be an iterable of str or bytes, not str"),
        (b"abc", TypeError, "contents must be an iterable of str or bytes, not bytes"),
        (5, TypeError, "'int' object is not iterable"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ],
    ids=[
        "int",
        "None",
        "bytearray",
        "bytes-subclass",
        "encode-gives-None",
        "lone-surrogate",
        "generator-raises",
        "str-whole",
        "bytes-whole",
        "not-iterable",
        "None-contents",
    ],
)
def test_a_bad_item_pushes_nothing(shared_server, remote, contents, error, text):
    with pytest.raises(error) as info:
        remote.push_many("t", contents)
    if text is not None:
        assert str(info.value) == text
    # Nothing went out, and the connection is still in step.
    assert remote.size("t") == 0
    remote.push("t", "after")
    assert contents_of(remote.pop_many("t", 5, 5)) == [b"after"]


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (("t", 0, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", -1, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", 65536, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", 2**70, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", 1.0, 1), {}, TypeError, None),
        (("t", "3", 1), {}, TypeError, None),
        (("t", None, 1), {}, TypeError, None),
        ((None, 3, 1), {}, TypeError, "expected str or bytes"),
        (("t", 3), {}, TypeError, None),
        (("t", 3, 1, 1), {}, TypeError, None),
        (("t",), {"count": 3, "timeout": 1}, TypeError, None),
    ],
)
def test_pop_many_argument_errors_take_nothing(remote, local, args, kwargs, error, text):
    local.push("t", "kept")
    with pytest.raises(error) as info:
        remote.pop_many(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert remote.size("t") == 1


def test_largest_count_is_accepted(remote):
    remote.push_many("t", ["x"] * 3)
    assert len(remote.pop_many("t", 65535, 5)) == 3


def test_competing_consumers_get_each_message_exactly_once(shared_server, unique_name):
    total, batch = 3000, 50
    deliveries = [[], []]
    errors = []
    producer_done = threading.Event()

    def produce():
        with kelvoq.KelvoClient(shared_server.url) as client:
            proxy = client.get_queue(unique_name)
            for start in range(0, total, batch):
                proxy.push_many("work", [str(n) for n in range(start, start + batch)])
            # Requests on one connection are served in order: once this is
            # answered, every push before it is stored.
            proxy.size("work")
        producer_done.set()

    def consume(index):
        try:
            with kelvoq.KelvoClient(shared_server.url) as client:
                proxy = client.get_queue(unique_name)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    got = proxy.pop_many("work", 37, 0.2)
                    if not got and producer_done.is_set() and proxy.size("work") == 0:
                        return
                    deliveries[index] += [int(m.content) for m in got]
        except BaseException as exc:  # reported to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=consume, args=(i,)) for i in range(2)]
    threads.append(threading.Thread(target=produce))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(90)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert sorted(deliveries[0] + deliveries[1]) == list(range(total))
    # Each consumer's share comes in push order.
    for share in deliveries:
        assert share == sorted(share)
