"""Local pops with sub-second, unlimited and invalid timeouts; pop_nowait;
size; waits that signal handlers and destroy() interrupt."""

import math
import signal
import threading
import time

import pytest

from kelvoq import KelvoEngine, KelvoException

LIMIT = "timeout too large: at most 2147483.647 seconds"


@pytest.fixture
def queue(engine):
    return engine.get_queue("waits")


def in_thread(call):
    """Runs `call` in a thread; returns (thread, result holder)."""
    result = {}

    def run():
        started = time.monotonic()
        try:
            result["value"] = call()
        except Exception as error:  # checked by the test
            result["error"] = error
        result["elapsed"] = time.monotonic() - started

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


POPS = {
    "pop": lambda queue, timeout: queue.pop("t", timeout),
    "pop_many": lambda queue, timeout: queue.pop_many("t", 10, timeout),
}
NOTHING = {"pop": None, "pop_many": []}


@pytest.mark.parametrize("kind", POPS)
@pytest.mark.parametrize("timeout, low", [(0.3, 0.25), (0.05, 0.04), (0.0001, 0)])
def test_sub_second_timeouts_wait_that_long(queue, kind, timeout, low):
    started = time.monotonic()
    assert POPS[kind](queue, timeout) == NOTHING[kind]
    assert low <= time.monotonic() - started < 5


@pytest.mark.parametrize(
    "timeout, low, high",
    [(1, 0.9, 5), (1.7, 0.9, 1.6)],
    ids=["int", "truncated-float"],
)
def test_pop_keeps_whole_seconds_from_one_second_up(queue, timeout, low, high):
    started = time.monotonic()
    assert queue.pop("t", timeout) is None
    assert low <= time.monotonic() - started < high


def test_pop_many_keeps_the_fraction_above_one_second(queue):
    started = time.monotonic()
    assert queue.pop_many("t", 1, 1.4) == []
    assert 1.3 <= time.monotonic() - started < 5


@pytest.mark.parametrize("kind", POPS)
@pytest.mark.parametrize("timeout", [math.inf, -math.inf, 0.0, -0.5, -1e300, 0, -7])
def test_timeouts_that_wait_without_limit(queue, kind, timeout):
    thread, result = in_thread(lambda: POPS[kind](queue, timeout))
    time.sleep(0.3)
    assert thread.is_alive()
    queue.push("t", "arrived")
    thread.join(5)
    assert not thread.is_alive()
    value = result["value"]
    assert ([value.content] if kind == "pop" else [m.content for m in value]) == [b"arrived"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda q: q.pop("t", math.nan), ValueError, "timeout must not be NaN"),
        (lambda q: q.pop_many("t", 1, math.nan), ValueError, "timeout must not be NaN"),
        (lambda q: q.pop("t", 2147483.648), OverflowError, LIMIT),
        (lambda q: q.pop("t", 1e300), OverflowError, LIMIT),
        (lambda q: q.pop_many("t", 1, 2147484), OverflowError, LIMIT),
        # Integer seconds of a pop keep their 32-bit rule.
        (lambda q: q.pop("t", 2**31), OverflowError, "value too large to convert to int"),
        (lambda q: q.pop("t", "0.5"), TypeError, "an integer is required"),
        (lambda q: q.pop(None, math.nan), ValueError, "timeout must not be NaN"),
    ],
)
def test_invalid_timeouts(queue, call, error, text):
    with pytest.raises(error) as info:
        call(queue)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.pop("t", 2147483.647),
        lambda q: q.pop("t", 2**31 - 1),
        lambda q: q.pop_many("t", 1, 2147483),
        lambda q: q.pop_many("t", 1, 2147483.647),
    ],
)
def test_largest_timeouts_are_taken(queue, call):
    queue.push("t", "ready")
    assert call(queue)


def test_pop_nowait_returns_at_once(queue):
    started = time.monotonic()
    assert queue.pop_nowait("t") is None
    queue.push_many("t", ["a", "b"])
    assert queue.pop_nowait("t").content == b"a"
    assert queue.pop_nowait(b"t").content == b"b"
    assert queue.pop_nowait("t") is None
    assert time.monotonic() - started < 1


def test_size_counts_what_waits_and_creates_nothing(engine, queue):
    assert queue.size("never used") == 0
    assert engine.stats()["topics"] == 0
    queue.push_many("t", ["1", "2", "3"])
    other = engine.get_queue("waits")
    assert (queue.size("t"), other.size(b"t"), queue.size("u")) == (3, 3, 0)
    queue.pop("t", 1)
    assert queue.size("t") == 2
    assert engine.stats()["topics"] == 1


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda q: q.size(5), "expected str or bytes"),
        (lambda q: q.size(), "size() missing required argument 'topic' (pos 1)"),
        (lambda q: q.size("t", "u"), "size() takes at most 1 argument (2 given)"),
        (lambda q: q.size(name="t"), "size() missing required argument 'topic' (pos 1)"),
        (lambda q: q.pop_nowait(None), "expected str or bytes"),
        (lambda q: q.pop_nowait("t", 1), "pop_nowait() takes at most 1 argument (2 given)"),
        (lambda q: q.pop_nowait(topic="t", x=1), "pop_nowait() takes at most 1 keyword argument (2 given)"),
    ],
)
def test_size_and_pop_nowait_argument_errors(queue, call, text):
    with pytest.raises(TypeError) as info:
        call(queue)
    assert str(info.value) == text


@pytest.mark.parametrize("kind", POPS)
def test_destroy_wakes_a_waiting_pop(free_port, kind):
    engine = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    queue = engine.get_queue("q")
    thread, result = in_thread(lambda: POPS[kind](queue, 0))
    time.sleep(0.3)
    assert thread.is_alive()
    engine.destroy()
    thread.join(5)
    assert not thread.is_alive()
    assert isinstance(result["error"], KelvoException)
    assert str(result["error"]) == "Engine is destroyed."


@pytest.fixture
def returning_handler():
    """SIGUSR1 sent to the main thread every 10 ms while the test runs, with
    a handler that only counts; yields the list of calls."""
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: calls.append(1))
    stop = threading.Event()
    main = threading.main_thread().ident

    def send():
        while not stop.wait(0.01):
            signal.pthread_kill(main, signal.SIGUSR1)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        yield calls
    finally:
        stop.set()
        sender.join(5)
        signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("kind", POPS)
def test_waits_go_on_across_handlers_that_return(queue, returning_handler, kind):
    started = time.monotonic()
    assert POPS[kind](queue, 0.5) == NOTHING[kind]
    assert 0.45 <= time.monotonic() - started < 5
    assert len(returning_handler) >= 5


@pytest.mark.parametrize("kind", POPS)
def test_a_handler_that_raises_ends_the_wait(queue, kind):
    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop

    previous = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1))
    try:
        timer.start()
        started = time.monotonic()
        with pytest.raises(Stop):
            POPS[kind](queue, 0)
        assert time.monotonic() - started < 5
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
    # Nothing was taken by the interrupted wait.
    queue.push("t", "after")
    assert queue.pop_nowait("t").content == b"after"
