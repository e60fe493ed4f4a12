"""KelvoQueue: in-process push and pop."""

import sys
import threading
import time

import pytest

import kelvoq
from kelvoq import KelvoQueue


class MyBytes(bytes):
    pass


@pytest.fixture
def queue(engine):
    return engine.get_queue("local")


def pop_later(queue, topic, timeout):
    """Starts a thread that pops; returns (thread, result holder)."""
    result = {}

    def run():
        started = time.monotonic()
        result["message"] = queue.pop(topic, timeout)
        result["elapsed"] = time.monotonic() - started

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


@pytest.mark.parametrize(
    "content, expected",
    [
        ("data-0", b"data-0"),
        (b"data-0", b"data-0"),
        ("", b""),
        (b"", b""),
        ("\u00e9", b"\xc3\xa9"),
        (b"\x00\x01\x00", b"\x00\x01\x00"),
        (b"\xff" * (1 << 20), b"\xff" * (1 << 20)),
    ],
    ids=["str", "bytes", "empty-str", "empty-bytes", "unicode", "zero-bytes", "1MiB"],
)
def test_push_then_pop(queue, content, expected):
    assert queue.push("t", content) is None
    message = queue.pop("t", 1)
    assert type(message) is kelvoq.KelvoMessage
    assert message.content == expected
    assert message.address == b"127.0.0.1"


def test_messages_are_ordered_per_topic_and_kept_apart(engine):
    first = engine.get_queue("first")
    second = engine.get_queue("second")
    for word in ("a", "b", "c"):
        first.push("x", word)
    first.push("y", "other topic")
    second.push("x", "other queue")
    assert [first.pop("x", 1).content for _ in range(3)] == [b"a", b"b", b"c"]
    assert first.pop("y", 1).content == b"other topic"
    assert second.pop("x", 1).content == b"other queue"


@pytest.mark.parametrize(
    "pushed, popped",
    [
        (b"a\x00b", b"a"),
        ("a\x00b", "a"),
        ("t\u00e9", b"t\xc3\xa9"),
        (b"t\xc3\xa9", "t\u00e9"),
    ],
)
def test_topic_forms_reach_the_same_topic(queue, pushed, popped):
    queue.push(pushed, "hit")
    assert queue.pop(popped, 1).content == b"hit"


def test_queues_of_one_name_share_messages(engine):
    engine.get_queue("jobs").push("t", "one")
    assert KelvoQueue(engine, b"jobs").pop("t", 1).content == b"one"
    KelvoQueue(engine=engine, name=b"jobs").push("t", "two")
    assert engine.get_queue(b"jobs").pop("t", 1).content == b"two"


def test_creation_date_is_the_second_of_the_push(queue):
    before = int(time.time())
    queue.push("t", "stamp")
    after = int(time.time())
    time.sleep(1.1)
    # time() reads a coarser clock than time.time(): allow it a tick behind.
    assert before - 1 <= queue.pop("t", 1).creation_date <= after


@pytest.mark.parametrize("timeout", [1, 1.7])
def test_pop_times_out_with_none(queue, timeout):
    started = time.monotonic()
    assert queue.pop("empty", timeout) is None
    assert 0.9 <= time.monotonic() - started < 5


@pytest.mark.parametrize("timeout", [0, -1])
def test_pop_without_limit_waits_for_a_push(queue, timeout):
    thread, result = pop_later(queue, "later", timeout)
    time.sleep(0.3)
    assert thread.is_alive()
    queue.push("later", "arrived")
    thread.join(5)
    assert not thread.is_alive()
    assert result["message"].content == b"arrived"


def test_waiting_pop_lets_other_threads_run(queue):
    thread, result = pop_later(queue, "idle", 1)
    ticks = 0
    while thread.is_alive():
        ticks += 1
        time.sleep(0.01)
    assert result["message"] is None
    assert ticks > 20


def test_concurrent_pops_each_get_one_message(queue):
    pops = [pop_later(queue, "many", 5) for _ in range(4)]
    time.sleep(0.2)
    for n in range(4):
        queue.push("many", str(n))
    for thread, _ in pops:
        thread.join(10)
    contents = sorted(result["message"].content for _, result in pops)
    assert contents == [b"0", b"1", b"2", b"3"]


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (("t", "1"), {}, TypeError, "an integer is required"),
        (("t", None), {}, TypeError, "an integer is required"),
        (("t", 2**31), {}, OverflowError, "value too large to convert to int"),
        (("t", -(2**31) - 1), {}, OverflowError, "value too large to convert to int"),
        # The timeout is converted before the topic is looked at.
        ((None, "x"), {}, TypeError, "an integer is required"),
        ((None, 1), {}, TypeError, "expected str or bytes"),
        ((1, 1), {}, TypeError, "expected str or bytes"),
        ((MyBytes(b"t"), 1), {}, TypeError, "Expected bytes, got MyBytes"),
        # Worded as the interpreter's generic argument parser words them.
        (("t",), {}, TypeError, "pop() missing required argument 'timeout' (pos 2)"),
        ((), {"timeout": 1}, TypeError, "pop() missing required argument 'topic' (pos 1)"),
        (("t", 1, 2), {}, TypeError, "pop() takes at most 2 arguments (3 given)"),
        (("t",), {"wait": 1}, TypeError, "pop() missing required argument 'timeout' (pos 2)"),
        (("t",), {"topic": "u"}, TypeError, "pop() missing required argument 'timeout' (pos 2)"),
        (("t", 1), {"topic": "u"}, TypeError, "pop() takes at most 2 arguments (3 given)"),
        ((), {"topic": "t", "timeout": 1, "x": 1}, TypeError, "pop() takes at most 2 keyword arguments (3 given)"),
    ],
)
def test_pop_argument_errors(queue, args, kwargs, error, text):
    with pytest.raises(error) as info:
        queue.pop(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1, "x"), {}, "expected str or bytes"),
        (("t", None), {}, "expected str or bytes"),
        (("t", 5), {}, "expected str or bytes"),
        (("t", bytearray(b"x")), {}, "expected str or bytes"),
        ((None, 5), {}, "expected str or bytes"),
        (("t",), {}, "push() missing required argument 'content' (pos 2)"),
        (("t", "x", "y"), {}, "push() takes at most 2 arguments (3 given)"),
        (("t",), {"data": "x"}, "push() missing required argument 'content' (pos 2)"),
        ((), {"content": "x"}, "push() missing required argument 'topic' (pos 1)"),
        ((), {"topic": "t", "content": "x", "data": 1}, "push() takes at most 2 keyword arguments (3 given)"),
    ],
)
def test_push_argument_errors_push_nothing(queue, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        queue.push(*args, **kwargs)
    assert str(info.value) == text
    queue.push("t", "sentinel")
    assert queue.pop("t", 1).content == b"sentinel"


def test_push_and_pop_by_keyword(queue):
    queue.push(topic="k", content="kw")
    assert queue.pop(timeout=1, topic="k").content == b"kw"


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((None, b"jobs"), {}, "Argument 'engine' has incorrect type (expected kelvoq.KelvoEngine, got NoneType)"),
        (("x", b"jobs"), {}, "Argument 'engine' has incorrect type (expected kelvoq.KelvoEngine, got str)"),
        (("x", "jobs"), {}, "Argument 'engine' has incorrect type (expected kelvoq.KelvoEngine, got str)"),
        (("ENGINE", "jobs"), {}, "Argument 'name' has incorrect type (expected bytes, got str)"),
        (("ENGINE", MyBytes(b"jobs")), {}, "Argument 'name' has incorrect type (expected bytes, got MyBytes)"),
        (("ENGINE", None), {}, "expected bytes, NoneType found"),
        (("ENGINE",), {}, None),
        (("ENGINE", b"a", b"b"), {}, None),
        (("ENGINE",), {"queue": b"a"}, None),
    ],
)
def test_constructor_errors(engine, args, kwargs, text):
    args = tuple(engine if arg == "ENGINE" else arg for arg in args)
    with pytest.raises(TypeError) as info:
        KelvoQueue(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_subclassed_queue(engine):
    class Counted(KelvoQueue):
        def push_all(self, topic, items):
            for item in items:
                self.push(topic, item)

    queue = Counted(engine, b"counted")
    queue.push_all("t", ["1", "2"])
    assert [queue.pop("t", 1).content for _ in range(2)] == [b"1", b"2"]


def _available_memory():
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.skipif(_available_memory() < 8 << 30, reason="needs 8 GiB of free memory")
def test_content_that_no_pop_response_could_carry_is_refused(queue):
    # The largest content every response frame can carry is 2**31 - 1 - 16
    # bytes: one byte more could be stored but never delivered remotely.
    content = bytes((1 << 31) - 16)
    with pytest.raises(OverflowError) as info:
        queue.push("t", content)
    assert str(info.value) == "content too large: at most 2147483631 bytes"
    del content
    queue.push("t", "sentinel")
    assert queue.pop("t", 1).content == b"sentinel"


@pytest.mark.parametrize("push", [lambda q, text: q.push("t", text), lambda q, text: q.push_many("t", [text])])
def test_a_pushed_text_keeps_no_copy_of_its_encoding(queue, push):
    # A str asked for its UTF-8 form keeps that copy for as long as it
    # lives: a large content the caller holds on to must not double in size.
    text = "\u00e9" * 100_000
    size = sys.getsizeof(text)
    push(queue, text)
    assert sys.getsizeof(text) == size
    assert queue.pop("t", 1).content == text.encode()
