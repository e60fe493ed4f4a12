"""KelvoQueue.push_many and pop_many: order, all-or-nothing pushes,
consecutive batches under competing consumers, argument errors."""

import random
import threading

import pytest

import kelvoq
from kelvoq import KelvoEngine, KelvoException


class MyBytes(bytes):
    pass


class NoneEncoding(str):
    def encode(self, *args, **kwargs):
        return None


class Shouting(str):
    def encode(self, *args, **kwargs):
        return str.encode(self.upper(), *args, **kwargs)


@pytest.fixture
def queue(engine):
    return engine.get_queue("batches")


def contents(messages):
    return [message.content for message in messages]


@pytest.mark.parametrize(
    "make",
    [list, tuple, iter, lambda items: (item for item in items), lambda items: dict.fromkeys(items)],
    ids=["list", "tuple", "iterator", "generator", "dict-keys"],
)
def test_push_many_takes_any_iterable_in_order(queue, make):
    items = ["a", b"b", "\u00e9", b"", Shouting("loud"), b"\x00z"]
    assert queue.push_many("t", make(items)) is None
    assert queue.size("t") == len(items)
    got = queue.pop_many("t", 100, 1)
    assert all(type(message) is kelvoq.KelvoMessage for message in got)
    assert contents(got) == [b"a", b"b", b"\xc3\xa9", b"", b"LOUD", b"\x00z"]
    assert all(message.address == b"127.0.0.1" for message in got)


def test_pop_many_takes_at_most_max_count_oldest_first(queue):
    queue.push_many("t", [str(n) for n in range(10)])
    assert contents(queue.pop_many("t", 3, 1)) == [b"0", b"1", b"2"]
    assert contents(queue.pop("t", 1) for _ in range(2)) == [b"3", b"4"]
    assert contents(queue.pop_many("t", 65535, 1)) == [str(n).encode() for n in range(5, 10)]
    assert queue.size("t") == 0


def test_batches_and_single_messages_share_one_order(queue):
    queue.push("t", "a")
    queue.push_many("t", ["b", "c"])
    queue.push("t", "d")
    queue.push_many("t", [])
    assert contents(queue.pop_many("t", 10, 1)) == [b"a", b"b", b"c", b"d"]


def test_pop_many_waits_for_the_first_message_only(queue):
    result = []
    consumer = threading.Thread(target=lambda: result.extend(queue.pop_many("t", 5, 10)))
    consumer.start()
    queue.push_many("t", ["x", "y"])
    consumer.join(10)
    assert not consumer.is_alive()
    # It may have been woken by the first message of the batch, but it
    # takes from the front in order, and nothing is lost.
    assert contents(result) + contents(queue.pop_many("t", 5, 0.01)) == [b"x", b"y"]


@pytest.mark.parametrize(
    "bad, error, text",
    [
        (5, TypeError, "expected str or bytes"),
        (None, TypeError, "expected str or bytes"),
        (bytearray(b"x"), TypeError, "expected str or bytes"),
        (MyBytes(b"x"), TypeError, "Expected bytes, got MyBytes"),
        (NoneEncoding("x"), TypeError, "expected bytes, NoneType found"),
        ("\ud800", UnicodeEncodeError, None),
    ],
    ids=["int", "None", "bytearray", "bytes-subclass", "encode-gives-None", "lone-surrogate"],
)
def test_one_bad_item_pushes_nothing(queue, bad, error, text):
    queue.push("t", "before")
    with pytest.raises(error) as info:
        queue.push_many("t", ["good", b"good", bad, "never checked"])
    if text is not None:
        assert str(info.value) == text
    assert queue.size("t") == 1
    assert contents(queue.pop_many("t", 10, 1)) == [b"before"]


def test_an_iterable_that_fails_midway_pushes_nothing(queue):
    def items():
        yield "a"
        yield "b"
        raise RuntimeError("source failed")

    with pytest.raises(RuntimeError, match="source failed"):
        queue.push_many("t", items())
    assert queue.size("t") == 0


def test_items_dropped_from_the_list_while_it_is_read_still_go_out(queue):
    # An item's own encode may change the list that push_many is reading;
    # what was in it when the call began is what gets pushed.
    items = []

    class Clearing(str):
        def encode(self, *args, **kwargs):
            items.clear()
            return b"cleared"

    # Built at run time, so that the list holds the only reference to each.
    expected = [str(n).encode() * 1000 for n in range(6)]
    items.extend(part.decode() for part in expected[:3])
    items.append(Clearing("c"))
    items.extend(part.decode() for part in expected[3:])
    queue.push_many("t", items)
    assert items == []
    assert contents(queue.pop_many("t", 10, 1)) == expected[:3] + [b"cleared"] + expected[3:]


@pytest.fixture
def limited(free_port):
    engine = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1, max_queued_bytes=100)
    yield engine
    engine.destroy()


def test_max_queued_bytes_refuses_the_whole_batch(limited):
    queue = limited.get_queue("q")
    queue.push_many("t", [b"x" * 30, b"y" * 30])
    with pytest.raises(KelvoException) as info:
        queue.push_many("t", [b"1" * 10, b"2" * 10, b"3" * 30])
    assert "max_queued_bytes" in str(info.value)
    assert str(info.value) == (
        "Queue push error: the engine already holds max_queued_bytes of queued messages; pop some first "
        "or raise the limit."
    )
    assert queue.size("t") == 2
    assert limited.stats()["refused_pushes"] == 1
    # What fits still goes, and a freed budget takes the batch.
    queue.push_many("t", [b"1" * 10, b"2" * 10])
    assert len(queue.pop_many("t", 4, 1)) == 4
    queue.push_many("t", [b"1" * 10, b"2" * 10, b"3" * 30])
    assert contents(queue.pop_many("t", 10, 1)) == [b"1" * 10, b"2" * 10, b"3" * 30]


FULL = (
    "Queue push error: the engine already holds max_queued_bytes of queued messages; pop some first "
    "or raise the limit."
)


def _alone(size):
    return f"Queue push error: this push alone holds {size} bytes, more than max_queued_bytes (100); split it or raise the limit."


@pytest.mark.parametrize(
    "stored, push, text",
    [
        # The engine holds too much for a push that would fit an empty one.
        ([b"x" * 60], lambda q: q.push("t", b"y" * 41), FULL),
        ([b"x" * 60], lambda q: q.push_many("t", [b"y" * 20, b"z" * 21]), FULL),
        # No amount of popping makes room for these.
        ([], lambda q: q.push("t", b"y" * 101), _alone(101)),
        ([b"x"], lambda q: q.push_many("t", [b"y" * 60, b"z" * 41]), _alone(101)),
    ],
    ids=["push-full", "batch-full", "push-alone", "batch-alone"],
)
def test_max_queued_bytes_refusal_says_which_case(limited, stored, push, text):
    queue = limited.get_queue("q")
    for content in stored:
        queue.push("t", content)
    with pytest.raises(KelvoException) as info:
        push(queue)
    assert str(info.value) == text
    assert queue.size("t") == len(stored)


def test_competing_consumers_take_each_message_once_in_consecutive_runs(queue):
    total = 20_000
    consumers = 3
    batches = [[] for _ in range(consumers)]
    done = threading.Event()
    errors = []

    def consume(mine, seed):
        chooser = random.Random(seed)
        try:
            while not done.is_set():
                got = queue.pop_many("seq", chooser.randint(1, 300), 0.05)
                if got:
                    mine.append([int(message.content) for message in got])
        except Exception as error:  # surfaced below
            errors.append(error)

    threads = [threading.Thread(target=consume, args=(batches[n], n)) for n in range(consumers)]
    for thread in threads:
        thread.start()
    chooser = random.Random(99)
    sent = 0
    while sent < total:
        if chooser.random() < 0.2:
            queue.push("seq", str(sent))
            sent += 1
        else:
            size = min(chooser.randint(1, 200), total - sent)
            queue.push_many("seq", [str(n) for n in range(sent, sent + size)])
            sent += size
    deadline = threading.Event()
    for _ in range(200):
        if sum(len(batch) for mine in batches for batch in mine) == total:
            break
        deadline.wait(0.05)
    done.set()
    for thread in threads:
        thread.join(10)
    assert not errors
    assert not any(thread.is_alive() for thread in threads)
    every = sorted(n for mine in batches for batch in mine for n in batch)
    assert every == list(range(total))
    for mine in batches:
        for batch in mine:
            assert batch == list(range(batch[0], batch[0] + len(batch))), "a batch is not one consecutive run"
        # Each consumer's batches come in the producer's order as well.
        firsts = [batch[0] for batch in mine]
        assert firsts == sorted(firsts)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (("t", 0, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", -1, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", 65536, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", 2**64, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        (("t", 2.0, 1), {}, TypeError, "'float' object cannot be interpreted as an integer"),
        (("t", "5", 1), {}, TypeError, "'str' object cannot be interpreted as an integer"),
        (("t", 5, "1"), {}, TypeError, "an integer is required"),
        (("t", 5, None), {}, TypeError, "an integer is required"),
        (("t", 5, float("nan")), {}, ValueError, "timeout must not be NaN"),
        (("t", 5, 2147484), {}, OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (("t", 5, 2147483.648), {}, OverflowError, "timeout too large: at most 2147483.647 seconds"),
        (("t", 5, 2**70), {}, OverflowError, "timeout too large: at most 2147483.647 seconds"),
        # The numbers are read before the topic.
        ((None, 0, 1), {}, ValueError, "max_count must be between 1 and 65535"),
        ((None, 1, 1), {}, TypeError, "expected str or bytes"),
        ((MyBytes(b"t"), 1, 1), {}, TypeError, "Expected bytes, got MyBytes"),
        (("t", 1), {}, TypeError, "pop_many() missing required argument 'timeout' (pos 3)"),
        (("t",), {"timeout": 1}, TypeError, "pop_many() missing required argument 'max_count' (pos 2)"),
        (("t", 1, 1, 1), {}, TypeError, "pop_many() takes at most 3 arguments (4 given)"),
        (
            (),
            {"topic": "t", "max_count": 1, "timeout": 1, "wait": 1},
            TypeError,
            "pop_many() takes at most 3 keyword arguments (4 given)",
        ),
    ],
)
def test_pop_many_argument_errors(queue, args, kwargs, error, text):
    queue.push("t", "sentinel")
    with pytest.raises(error) as info:
        queue.pop_many(*args, **kwargs)
    assert str(info.value) == text
    assert queue.size("t") == 1


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("t", 5), {}, "'int' object is not iterable"),
        (("t", None), {}, "'NoneType' object is not iterable"),
        (("t", "abc"), {}, "contents must be an iterable of str or bytes, not str"),
        (("t", b"abc"), {}, "contents must be an iterable of str or bytes, not bytes"),
        ((None, ["x"]), {}, "expected str or bytes"),
        (("t",), {}, "push_many() missing required argument 'contents' (pos 2)"),
        (("t", ["x"], 1), {}, "push_many() takes at most 2 arguments (3 given)"),
        (("t",), {"content": ["x"]}, "push_many() missing required argument 'contents' (pos 2)"),
    ],
)
def test_push_many_argument_errors_push_nothing(queue, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        queue.push_many(*args, **kwargs)
    assert str(info.value) == text
    assert queue.size("t") == 0


def test_batches_by_keyword(queue):
    queue.push_many(contents=["k"], topic="kw")
    assert contents(queue.pop_many(timeout=1, max_count=1, topic="kw")) == [b"k"]
