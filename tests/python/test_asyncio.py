"""kelvoq_asyncio: the asyncio client against a real engine, and its frames
against a stand-in server that records them."""

import asyncio
import contextlib
import math
import os
import pathlib
import random
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kelvoq
import kelvoq_asyncio
from kelvoq import KelvoException
from kelvoq_asyncio import MAX_CONTENT, connect

NOT_CONNECTED = "Client is not connected."

STAT_NAMES = {
    "queues", "topics", "messages", "bytes", "connections", "parked_pops", "pushes", "pops",
    "max_connections", "max_message_size", "max_queued_bytes", "max_pending_bytes_per_connection",
    "max_pending_bytes", "refused_connections", "oversized_frames", "oversized_messages",
    "refused_pushes", "pending_overflows", "pending_bytes", "auth_failures",
}  # fmt: skip


def _loop_factories():
    yield pytest.param(asyncio.new_event_loop, id="asyncio")
    try:
        import uvloop
    except ImportError:
        yield pytest.param(None, id="uvloop", marks=pytest.mark.skip(reason="uvloop is not installed"))
    else:
        yield pytest.param(uvloop.new_event_loop, id="uvloop")


@pytest.fixture(params=list(_loop_factories()))
def run_loop(request):
    """Runs a coroutine to its end on a fresh loop of each kind."""
    return lambda coro: run(coro, request.param)


def run(coro, loop_factory=asyncio.new_event_loop, limit=60):
    """Runs `coro` on a fresh event loop; a hang fails after `limit` s."""

    async def bounded():
        return await asyncio.wait_for(coro, limit)

    with asyncio.Runner(loop_factory=loop_factory) as runner:
        return runner.run(bounded())


@contextlib.asynccontextmanager
async def clients(url, count=1):
    """`count` clients of `url`, closed at the end whatever happened."""
    opened = [await connect(url) for _ in range(count)]
    try:
        yield opened
    finally:
        for client in opened:
            await client.close()


async def wait_parked(client, count=1):
    """Waits until the server holds `count` parked pops, so that a pop is
    known to wait on the server rather than still be on its way."""
    for _ in range(500):
        if (await client.stats())["parked_pops"] >= count:
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the pop never reached the server")


def contents(messages):
    return [message.content for message in messages]


# Round trips against a real engine.


CONTENTS = [
    ("hi", b"hi"),
    (b"\x00\x01", b"\x00\x01"),
    ("", b""),
    ("\u00e9", b"\xc3\xa9"),
    (b"\x07" * (3 << 20), b"\x07" * (3 << 20)),
]
CONTENT_IDS = ["str", "zero-bytes", "empty", "unicode", "3MiB"]


@pytest.mark.parametrize("content, expected", CONTENTS, ids=CONTENT_IDS)
def test_round_trip_through_the_server(shared_server, unique_name, run_loop, content, expected):
    local = shared_server.engine.get_queue(unique_name)

    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            before = int(time.time())
            await queue.push("a", content)
            message = await queue.pop("a", 5)
            after = int(time.time())
            assert type(message) is kelvoq.KelvoMessage
            assert message.content == expected
            assert message.address == b"127.0.0.1"
            # Stamped on arrival; time() may trail time.time() by a tick.
            assert before - 1 <= message.creation_date <= after
            # The same bytes as the blocking client's and the local queue's.
            await queue.push(b"a", content)
            assert local.pop("a", 5).content == expected
            local.push("a", content)
            assert (await queue.pop(b"a", 5)).content == expected

    run_loop(main())


def test_names_of_255_bytes_and_a_host_name(shared_server, unique_name):
    name = unique_name + "n" * (255 - len(unique_name))
    topic = "\u00e9" * 127 + "t"

    async def main():
        async with clients(f"tcp://localhost:{shared_server.port}") as (client,):
            queue = client.get_queue(name)
            await queue.push(topic, "long names")
            assert await queue.size(topic) == 1
            assert (await queue.pop(topic, 5)).content == b"long names"

    run(main())


@pytest.mark.parametrize(
    "timeout, low",
    [
        (1, 0.9),
        (2.9, 1.9),  # whole seconds: waits about 2, never 3 (loose)
        (0.3, 0.25),
        (0.001, 0.0),
    ],
)
def test_pop_on_an_empty_topic_times_out(shared_server, unique_name, timeout, low):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            started = time.monotonic()
            assert await queue.pop("empty", timeout) is None
            assert low <= time.monotonic() - started < 5
            started = time.monotonic()
            assert await queue.pop_many("empty", 10, timeout) == []
            assert low <= time.monotonic() - started < 5

    run(main())


@pytest.mark.parametrize("timeout", [0, -1, -0.5, math.inf, -math.inf])
@pytest.mark.parametrize("method", ["pop", "pop_many"])
def test_pop_without_limit_waits_for_a_push(shared_server, unique_name, method, timeout):
    async def main():
        async with clients(shared_server.url, 2) as (consumer, producer):
            queue = consumer.get_queue(unique_name)
            if method == "pop":
                waiting = asyncio.ensure_future(queue.pop("later", timeout))
            else:
                waiting = asyncio.ensure_future(queue.pop_many("later", 5, timeout))
            await wait_parked(producer)
            assert not waiting.done()
            await producer.get_queue(unique_name).push("later", "arrived")
            result = await asyncio.wait_for(waiting, 10)
            assert contents([result] if method == "pop" else result) == [b"arrived"]

    run(main())


@pytest.mark.parametrize("timeout", [128, 300, 300.5])
def test_pop_waits_longer_than_key_1_carries(server, timeout):
    """Past 127 s the pop travels as key 2; the server must take it as a
    wait, not as "now" or a refusal, and hand it the next push."""

    async def main():
        async with clients(server.url, 2) as (consumer, producer):
            waiting = asyncio.ensure_future(consumer.get_queue("jobs").pop("later", timeout))
            await wait_parked(producer)
            await asyncio.sleep(0.2)
            assert not waiting.done()
            await producer.get_queue("jobs").push("later", "arrived")
            assert (await asyncio.wait_for(waiting, 10)).content == b"arrived"

    run(main())


def test_pop_nowait(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            started = time.monotonic()
            assert await queue.pop_nowait("t") is None
            assert time.monotonic() - started < 5
            await queue.push_many("t", ["one", "two"])
            assert (await queue.pop_nowait("t")).content == b"one"
            assert (await queue.pop_nowait("t")).content == b"two"
            assert await queue.pop_nowait("t") is None

    run(main())


def test_push_many_then_pop_many_keeps_order(shared_server, unique_name):
    sent = [f"m{n}".encode() for n in range(300)]

    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            await queue.push_many("t", sent[:100])
            await queue.push_many("t", iter(sent[100:]))
            await queue.push_many("t", [])
            assert await queue.size("t") == 300
            first = await queue.pop_many("t", 7, 5)
            assert contents(first) == sent[:7]
            assert all(type(message) is kelvoq.KelvoMessage for message in first)
            rest = await queue.pop_many("t", kelvoq_asyncio.MAX_COUNT, 5)
            assert contents(rest) == sent[7:]
            assert await queue.size("t") == 0

    run(main())


def test_competing_consumers_take_each_message_once(shared_server, unique_name):
    sent = [f"m{n:04}".encode() for n in range(2000)]

    async def consume(client, done):
        queue = client.get_queue(unique_name)
        taken = []
        while True:
            batch = contents(await queue.pop_many("t", 37, 0.2))
            taken.extend(batch)
            if not batch and done.is_set():
                return taken

    async def main():
        async with clients(shared_server.url, 3) as (producer, first, second):
            done = asyncio.Event()
            consumers = [asyncio.ensure_future(consume(c, done)) for c in (first, second)]
            queue = producer.get_queue(unique_name)
            for start in range(0, len(sent), 50):
                await queue.push_many("t", sent[start : start + 50])
                await asyncio.sleep(0.001)
            done.set()
            return await asyncio.gather(*consumers)

    taken = run(main())
    assert sorted(taken[0] + taken[1]) == sent
    # Each consumer sees the topic's order, whatever the other takes.
    for mine in taken:
        assert mine == sorted(mine)


def test_size_counts_without_creating(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            await queue.push_many("t", ["a", "b", "c"])
            await queue.push("other", "x")
            assert await queue.size("t") == 3
            assert await queue.size("other") == 1
            await queue.pop("t", 1)
            assert await queue.size("t") == 2
            before = await client.stats()
            assert await client.get_queue(unique_name + "-none").size("t") == 0
            assert await queue.size("none") == 0
            after = await client.stats()
            assert (after["queues"], after["topics"]) == (before["queues"], before["topics"])

    run(main())


def test_stats(server):
    async def main():
        async with clients(server.url) as (client,):
            stats = await client.stats()
            assert STAT_NAMES <= stats.keys()
            assert all(type(value) is int for value in stats.values())
            await client.get_queue("q").push_many("t", ["a", "bc"])
            later = await client.stats()
            assert later["pushes"] == stats["pushes"] + 2
            assert (later["messages"], later["bytes"]) == (2, 3)
            assert later["connections"] == 1

    run(main())


# Arguments refused before anything is sent.


def _refusals():
    def case(call, error, text, id):
        return pytest.param(call, error, text, id=id)

    topic_256 = "t" * 256
    return [
        case(lambda q: q.pop("t", math.nan), ValueError, "timeout must not be NaN", "pop-nan"),
        case(lambda q: q.pop_many("t", 1, math.nan), ValueError, "timeout must not be NaN", "pop-many-nan"),
        case(lambda q: q.pop("t", 2_147_483.648), OverflowError, "timeout too large: at most 2147483647 ms", "pop-ms"),
        case(lambda q: q.pop("t", 1e300), OverflowError, "timeout too large: at most 2147483647 ms", "pop-1e300"),
        case(
            lambda q: q.pop_many("t", 1, 2_147_483.648),
            OverflowError,
            "timeout too large: at most 2147483647 ms",
            "pop-many-ms",
        ),
        case(lambda q: q.pop_many("t", 0, 1), ValueError, "max_count must be between 1 and 65535", "count-0"),
        case(lambda q: q.pop_many("t", -1, 1), ValueError, "max_count must be between 1 and 65535", "count-neg"),
        case(lambda q: q.pop_many("t", 65536, 1), ValueError, "max_count must be between 1 and 65535", "count-big"),
        case(lambda q: q.pop_many("t", 2.0, 1), TypeError, None, "count-float"),
        case(lambda q: q.push(topic_256, "x"), ValueError, "topic too long: at most 255 bytes", "push-topic"),
        case(lambda q: q.push_many(topic_256, ["x"]), ValueError, "topic too long: at most 255 bytes", "many-topic"),
        case(lambda q: q.pop(topic_256, 1), ValueError, "topic too long: at most 255 bytes", "pop-topic"),
        case(lambda q: q.pop_nowait(topic_256), ValueError, "topic too long: at most 255 bytes", "nowait-topic"),
        case(lambda q: q.pop_many(topic_256, 1, 1), ValueError, "topic too long: at most 255 bytes", "batch-topic"),
        case(lambda q: q.size(topic_256), ValueError, "topic too long: at most 255 bytes", "size-topic"),
        case(lambda q: q.push("\u00e9" * 128, "x"), ValueError, "topic too long: at most 255 bytes", "utf8-topic"),
        case(lambda q: q.push("t", 5), TypeError, "expected str or bytes", "push-int"),
        case(lambda q: q.push("t", bytearray(b"x")), TypeError, "expected str or bytes", "push-bytearray"),
        case(lambda q: q.push(None, "x"), TypeError, "expected str or bytes", "push-none-topic"),
        # One bad content refuses the whole batch.
        case(lambda q: q.push_many("t", ["ok", None]), TypeError, "expected str or bytes", "many-one-bad"),
        case(lambda q: q.pop("t", "1"), TypeError, None, "pop-text-timeout"),
    ]


@pytest.mark.parametrize("call, error, text", _refusals())
def test_refused_arguments_send_nothing(shared_server, unique_name, call, error, text):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            with pytest.raises(error) as info:
                await call(queue)
            if text is not None:
                assert str(info.value) == text
            # Nothing reached the server and the connection is still in step.
            assert client.connected
            assert await queue.size("t") == 0
            await queue.push("t", "after")
            assert (await queue.pop("t", 5)).content == b"after"

    run(main())


@pytest.mark.parametrize("name", ["q" * 256, "\u00e9" * 128])
def test_queue_names_over_255_bytes_are_refused(shared_server, name):
    async def main():
        async with clients(shared_server.url) as (client,):
            with pytest.raises(ValueError) as info:
                client.get_queue(name)
            assert str(info.value) == "queue name too long: at most 255 bytes"
            with pytest.raises(TypeError):
                client.get_queue(None)

    run(main())


def _available_memory():
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.skipif(_available_memory() < 8 << 30, reason="needs 8 GiB of free memory")
def test_content_too_large_for_any_response_is_refused(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            content = bytes(MAX_CONTENT + 1)
            with pytest.raises(OverflowError) as info:
                await queue.push("t", content)
            assert str(info.value) == "content too large: at most 2147483631 bytes"
            with pytest.raises(OverflowError):
                await queue.push_many("t", [b"ok", content])
            del content
            # At the limit, a name and a topic would push the frame past it.
            content = bytes(MAX_CONTENT)
            with pytest.raises(OverflowError):
                await queue.push("t", content)
            del content
            assert await queue.size("t") == 0
            assert client.connected

    run(main())


@pytest.mark.parametrize(
    "url, error",
    [
        ("127.0.0.1:1", ValueError),
        ("tcp://127.0.0.1", ValueError),
        ("tcp://127.0.0.1:x", ValueError),
        ("tcp://a://b:1", ValueError),
        ("tcp://h:1:2", ValueError),
        (5, TypeError),
    ],
)
def test_malformed_urls(url, error):
    with pytest.raises(error):
        run(connect(url))


def test_refused_connection_raises_the_socket_error(free_port):
    with pytest.raises(ConnectionRefusedError):
        run(connect(f"tcp://127.0.0.1:{free_port}"))


# Closing, and connections that end.


def test_context_manager_closes(shared_server, unique_name):
    async def main():
        async with await connect(shared_server.url.encode()) as client:
            assert client.connected
            assert client.url == shared_server.url.encode()
            await client.get_queue(unique_name).push("t", "x")
        assert not client.connected
        await assert_not_connected(client, unique_name)
        assert await client.close() == []

    run(main())


async def assert_not_connected(client, name="any"):
    queue = client.get_queue(name)
    calls = [
        lambda: queue.push("t", "x"),
        lambda: queue.push_many("t", ["x"]),
        lambda: queue.pop("t", 1),
        lambda: queue.pop_nowait("t"),
        lambda: queue.pop_many("t", 3, 1),
        lambda: queue.size("t"),
        client.stats,
    ]
    for call in calls:
        with pytest.raises(KelvoException) as info:
            await call()
        assert str(info.value) == NOT_CONNECTED
    assert not client.connected


def test_server_gone_during_a_pop(server):
    async def main():
        client = await connect(server.url)
        try:
            waiting = asyncio.ensure_future(client.get_queue("gone").pop("t", 0))
            await asyncio.sleep(0.2)
            server.engine.destroy()
            # A server going down may answer its waiting pops first.
            with contextlib.suppress(KelvoException):
                assert await asyncio.wait_for(waiting, 10) is None
            await assert_not_connected(client)
        finally:
            assert await client.close() == []

    run(main())


def test_connection_lost_during_a_request():
    async def main():
        async with StandIn(close_on={1}) as stand_in:
            async with clients(stand_in.url) as (client,):
                with pytest.raises(KelvoException) as info:
                    await client.get_queue("jobs").pop("t", 5)
                assert str(info.value) == NOT_CONNECTED
                await assert_not_connected(client)

    run(main())


def test_server_gone_while_idle(server):
    async def main():
        client = await connect(server.url)
        server.engine.destroy()
        # The end of the connection shows once the loop has read it.
        for _ in range(500):
            if not client.connected:
                break
            await asyncio.sleep(0.01)
        await assert_not_connected(client)
        await client.close()

    run(main())


@pytest.mark.parametrize("cancel_first", [False, True], ids=["in-flight", "cancelled"])
def test_close_ends_a_pop_waiting_on_the_server(shared_server, unique_name, cancel_first):
    async def main():
        async with clients(shared_server.url) as (producer,):
            consumer = await connect(shared_server.url)
            waiting = asyncio.ensure_future(consumer.get_queue(unique_name).pop("t", 0))
            await wait_parked(producer)
            if cancel_first:
                waiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiting
            assert await asyncio.wait_for(consumer.close(), 10) == []
            if not cancel_first:
                with pytest.raises(KelvoException) as info:
                    await waiting
                assert str(info.value) == NOT_CONNECTED
            # The closed connection's pop takes nothing pushed after it.
            queue = producer.get_queue(unique_name)
            await queue.push("t", "after")
            assert contents([await queue.pop("t", 5)]) == [b"after"]

    run(main())


def test_close_ends_a_push_stuck_in_drain():
    async def main():
        # A peer that never reads: the kernel's buffers fill, then drain waits.
        with socket.create_server(("127.0.0.1", 0)) as deaf:
            client = await connect("tcp://127.0.0.1:%d" % deaf.getsockname()[1])
            queue = client.get_queue("q")
            pushing = asyncio.ensure_future(queue.push_many("t", [bytes(1 << 20)] * 64))
            await asyncio.sleep(0.3)
            assert not pushing.done()
            assert await asyncio.wait_for(client.close(), 10) == []
            with pytest.raises(KelvoException) as info:
                await asyncio.wait_for(pushing, 10)
            assert str(info.value) == NOT_CONNECTED

    run(main())


# Cancelled pops.


@pytest.fixture
def kept_message(shared_server, unique_name):
    """Runs `then(consumer, producer)` after a pop of topic t on `consumer`
    was cancelled while it waited on the server and a push of "kept" then
    reached it."""

    def run_with(then):
        async def main():
            async with clients(shared_server.url, 2) as (consumer, producer):
                waiting = asyncio.ensure_future(consumer.get_queue(unique_name).pop("t", 0))
                await wait_parked(producer)
                waiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiting
                await producer.get_queue(unique_name).push("t", "kept")
                await then(consumer, producer)

        run(main())

    return run_with


@pytest.mark.parametrize("method", ["pop", "pop_nowait", "pop_many"])
def test_cancelled_pop_leaves_its_message_to_the_next(kept_message, unique_name, method):
    async def then(consumer, producer):
        queue = consumer.get_queue(unique_name)
        await producer.get_queue(unique_name).push("t", "later")
        # Another topic of the same queue, and another queue, do not see it.
        assert await queue.pop_nowait("u") is None
        assert await consumer.get_queue(unique_name + "x").pop_nowait("t") is None
        # Still at the head of the topic, before what came after it.
        taken = []
        while len(taken) < 2:
            if method == "pop":
                taken.append(await queue.pop("t", 5))
            elif method == "pop_nowait":
                taken.append(await queue.pop_nowait("t"))
            else:
                taken.extend(await queue.pop_many("t", 10, 5))
        assert contents(taken) == [b"kept", b"later"]

    kept_message(then)


def test_kept_message_is_not_counted_and_goes_back_at_close(kept_message, unique_name):
    async def then(consumer, producer):
        # Served after the cancelled pop's answer is in.
        assert await consumer.get_queue(unique_name).size("t") == 0
        assert await consumer.close() == []
        queue = producer.get_queue(unique_name)
        assert contents([await queue.pop("t", 5)]) == [b"kept"]

    kept_message(then)


def test_kept_message_is_returned_by_close_when_the_connection_is_gone(server):
    async def main():
        async with clients(server.url) as (producer,):
            consumer = await connect(server.url)
            waiting = asyncio.ensure_future(consumer.get_queue("q").pop("t", 0))
            await wait_parked(producer)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            await producer.get_queue("q").push("t", "kept")
            assert await consumer.get_queue("q").size("t") == 0
        server.engine.destroy()
        for _ in range(500):
            if not consumer.connected:
                break
            await asyncio.sleep(0.01)
        assert contents(await consumer.close()) == [b"kept"]

    run(main())


TAKES = {
    "pop-seconds": lambda queue: queue.pop("t", 1),
    "pop-ms": lambda queue: queue.pop("t", 0.2),
    "pop-many": lambda queue: queue.pop_many("t", 3, 1),
}


@pytest.mark.parametrize("take", TAKES.values(), ids=TAKES.keys())
def test_cancellations_racing_pushes_lose_and_repeat_nothing(shared_server, unique_name, run_loop, take):
    sent = [f"m{n:03}".encode() for n in range(200)]
    rng = random.Random(20261216)

    async def taken(queue, timeout):
        result = await asyncio.wait_for(take(queue), timeout)
        if isinstance(result, list):
            return contents(result)
        return [] if result is None else [result.content]

    async def main():
        async with clients(shared_server.url, 2) as (consumer, producer):

            async def produce():
                queue = producer.get_queue(unique_name)
                for content in sent:
                    await queue.push("t", content)
                    await asyncio.sleep(rng.random() * 0.002)

            producing = asyncio.ensure_future(produce())
            queue = consumer.get_queue(unique_name)
            received = []
            cancelled = 0
            for _ in range(200):
                try:
                    received += await taken(queue, rng.random() * 0.005)
                except asyncio.TimeoutError:
                    cancelled += 1
            await producing
            # What cancelled pops kept comes first, then the server's rest.
            while batch := await taken(queue, 10):
                received += batch
            received += contents(await consumer.close())
            return received, cancelled

    received, cancelled = run_loop(main())
    assert cancelled > 20
    # Exactly once, and in the topic's order: a kept message is older than
    # anything still on the server.
    assert received == sent


def test_event_loop_keeps_running_while_a_pop_waits(shared_server, unique_name):
    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        async with clients(shared_server.url) as (client,):
            ticker = asyncio.ensure_future(tick())
            started = time.monotonic()
            assert await client.get_queue(unique_name).pop("t", 0.5) is None
            waited = time.monotonic() - started
            ticker.cancel()
        # Blocking the loop would leave the ticker with a tick or two; a
        # loaded machine runs fewer than the 50 an idle one does.
        assert waited >= 0.45
        assert ticks >= 5

    run(main())


# Frames on the wire, against a stand-in server.


class StandIn:
    """A server on 127.0.0.1 that records each request body and answers it
    in byte order `order`: no message, an empty batch, size 7, one stat.
    Requests whose key is in `close_on` end the connection instead, as a
    server that does not know them does."""

    def __init__(self, order="<", close_on=(), answers=None):
        self.order = order
        self.close_on = set(close_on)
        self.requests = []
        self.answers = {
            1: b"\x01",
            2: struct.pack(order + "i", 0),
            3: struct.pack(order + "q", 7),
            4: struct.pack(order + "i", 1) + struct.pack(order + "h", 5) + b"pops!" + struct.pack(order + "q", 9),
        }
        self.answers.update(answers or {})

    async def __aenter__(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        self.url = "tcp://127.0.0.1:%d" % self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def serve(self, reader, writer):
        flag = b"B" if self.order == ">" else b"L"
        try:
            while True:
                head = await reader.readexactly(5)
                assert head[:1] == b"L"
                (length,) = struct.unpack("<i", head[1:])
                body = await reader.readexactly(length)
                self.requests.append(body)
                (key,) = struct.unpack_from("<q", body)
                if key in self.close_on:
                    break
                if key in self.answers:
                    answer = self.answers[key]
                    writer.write(flag + struct.pack(self.order + "i", len(answer)) + answer)
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


def parse_request(body):
    """(key, queue name, topic, the bytes after them)."""
    (key,) = struct.unpack_from("<q", body)
    if key == 4:
        return key, None, None, body[8:]
    (n,) = struct.unpack_from("<h", body, 8)
    name = body[10 : 10 + n]
    (t,) = struct.unpack_from("<h", body, 10 + n)
    topic = body[12 + n : 12 + n + t]
    return key, name, topic, body[12 + n + t :]


def batch_tail(timeout_ms, count):
    return struct.pack("<ii", timeout_ms, count)


REQUESTS = [
    ("push", lambda q: q.push("top", "hi"), [(0, struct.pack("<i", 2) + b"hi")]),
    (
        "push-many",
        lambda q: q.push_many("top", ["a", b"bc"]),
        [(0, struct.pack("<i", 1) + b"a"), (0, struct.pack("<i", 2) + b"bc")],
    ),
    ("pop-5s", lambda q: q.pop("top", 5), [(1, b"\x05")]),
    ("pop-1.9s-truncated", lambda q: q.pop("top", 1.9), [(1, b"\x01")]),
    ("pop-127.9s", lambda q: q.pop("top", 127.9), [(1, b"\x7f")]),
    # Past key 1's byte: key 2 with count 1, still in whole seconds.
    ("pop-128s", lambda q: q.pop("top", 128), [(2, batch_tail(128_000, 1))]),
    ("pop-300.9s-truncated", lambda q: q.pop("top", 300.9), [(2, batch_tail(300_000, 1))]),
    ("pop-largest", lambda q: q.pop("top", 2_147_483.647), [(2, batch_tail(2_147_483_000, 1))]),
    ("pop-0", lambda q: q.pop("top", 0), [(1, b"\x00")]),
    ("pop-negative", lambda q: q.pop("top", -3), [(1, b"\x00")]),
    ("pop-inf", lambda q: q.pop("top", math.inf), [(1, b"\x00")]),
    ("pop-minus-inf", lambda q: q.pop("top", -math.inf), [(1, b"\x00")]),
    ("pop-0.25s", lambda q: q.pop("top", 0.25), [(2, batch_tail(250, 1))]),
    ("pop-0.0015s-rounds-up", lambda q: q.pop("top", 0.0015), [(2, batch_tail(2, 1))]),
    ("pop-tiny-is-1ms", lambda q: q.pop("top", 1e-9), [(2, batch_tail(1, 1))]),
    ("pop-0.999s", lambda q: q.pop("top", 0.999), [(2, batch_tail(999, 1))]),
    ("pop-nowait", lambda q: q.pop_nowait("top"), [(2, batch_tail(0, 1))]),
    ("pop-many-1.1s", lambda q: q.pop_many("top", 5, 1.1), [(2, batch_tail(1100, 5))]),
    ("pop-many-big", lambda q: q.pop_many("top", 65535, 2_147_483.647), [(2, batch_tail(2_147_483_647, 65535))]),
    ("pop-many-0", lambda q: q.pop_many("top", 1, 0), [(2, batch_tail(-1, 1))]),
    ("pop-many-negative", lambda q: q.pop_many("top", 1, -2), [(2, batch_tail(-1, 1))]),
    ("pop-many-inf", lambda q: q.pop_many("top", 1, math.inf), [(2, batch_tail(-1, 1))]),
    ("size", lambda q: q.size("top"), [(3, b"")]),
]


@pytest.mark.parametrize("call, expected", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_request_frames(call, expected):
    async def main():
        async with StandIn() as stand_in:
            async with clients(stand_in.url) as (client,):
                await call(client.get_queue("jobs"))
                # A request after it proves the first was framed whole.
                assert await client.stats() == {"pops!": 9}
            return stand_in.requests

    requests = run(main())
    assert [parse_request(body) for body in requests[:-1]] == [(key, b"jobs", b"top", tail) for key, tail in expected]
    assert requests[-1] == struct.pack("<q", 4)


@pytest.mark.parametrize("order", ["<", ">"], ids=["L", "B"])
def test_answers_in_either_byte_order(order):
    def message(content, address=0):
        return struct.pack(order + "Qi", address, len(content)) + content

    answers = {
        1: b"\x00" + message(b"one", 5),
        2: struct.pack(order + "i", 2) + message(b"") + message(b"three"),
        3: struct.pack(order + "q", 1 << 40),
        4: struct.pack(order + "i", 2)
        + struct.pack(order + "h", 1)
        + b"a"
        + struct.pack(order + "q", -1)
        + struct.pack(order + "h", 3)
        + b"new"
        + struct.pack(order + "q", 1 << 33),
    }

    async def main():
        async with StandIn(order, answers=answers) as stand_in:
            async with clients(stand_in.url) as (client,):
                queue = client.get_queue("jobs")
                assert (await queue.pop("t", 1)).content == b"one"
                assert contents(await queue.pop_many("t", 5, 1)) == [b"", b"three"]
                assert await queue.size("t") == 1 << 40
                # Names a client does not know yet are kept too.
                assert await client.stats() == {"a": -1, "new": 1 << 33}

    run(main())


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.pop("t", 0.5),
        lambda q: q.pop_nowait("t"),
        lambda q: q.pop_many("t", 3, 1),
        lambda q: q.size("t"),
        lambda q: q.client.stats(),
    ],
    ids=["pop-ms", "pop-nowait", "pop-many", "size", "stats"],
)
def test_server_without_the_request_is_an_error_not_an_empty_answer(call):
    async def main():
        async with StandIn(close_on={2, 3, 4}) as stand_in:
            async with clients(stand_in.url) as (client,):
                queue = client.get_queue("jobs")
                # Whole seconds travel as the older pop, which it knows.
                assert await queue.pop("t", 1) is None
                with pytest.raises(KelvoException) as info:
                    await call(queue)
                assert str(info.value) == NOT_CONNECTED
                await assert_not_connected(client)

    run(main())


@pytest.mark.parametrize(
    "answer",
    [
        b"\x00" + struct.pack("<Qi", 0, 10) + b"short",
        struct.pack("<i", 2) + struct.pack("<Qi", 0, 1) + b"x",
        struct.pack("<i", 1) + struct.pack("<Qi", 0, -1),
    ],
    ids=["pop-size-past-frame", "batch-count-past-frame", "negative-size"],
)
def test_malformed_answer_drops_the_connection(answer):
    async def main():
        key = 1 if answer[:1] == b"\x00" else 2
        async with StandIn(answers={key: answer}) as stand_in:
            async with clients(stand_in.url) as (client,):
                queue = client.get_queue("jobs")
                with pytest.raises(KelvoException, match="malformed"):
                    if key == 1:
                        await queue.pop("t", 1)
                    else:
                        await queue.pop_many("t", 5, 1)
                await assert_not_connected(client)

    run(main())


# Types.


def _without_sanitizer():
    # A sanitizer runtime preloaded for the tests has no business in mypy.
    return {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}


def test_module_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[test]')")
    # Checked as a copy: beside the installed file lie other modules that mypy
    # would take for shadows of library modules.
    checked = tmp_path / "kelvoq_asyncio.py"
    checked.write_bytes(pathlib.Path(kelvoq_asyncio.__file__).read_bytes())
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(checked)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env=_without_sanitizer(),
    )
    assert result.returncode == 0, result.stdout + result.stderr


USE = """\
import kelvoq
import kelvoq_asyncio


async def use() -> None:
    async with await kelvoq_asyncio.connect("tcp://127.0.0.1:1") as client:
        queue = client.get_queue("jobs")
        await queue.push("t", b"x")
        await queue.push_many("t", ["a", b"b"])
        one: kelvoq.KelvoMessage | None = await queue.pop("t", 0.5)
        now: kelvoq.KelvoMessage | None = await queue.pop_nowait("t")
        batch: list[kelvoq.KelvoMessage] = await queue.pop_many("t", 10, 1)
        size: int = await queue.size("t")
        stats: dict[str, int] = await client.stats()
        up: bool = client.connected
        held: kelvoq.KelvoMessage | None = await queue.reserve("t", 1, lease=5)
        leased: list[kelvoq.KelvoMessage] = await queue.reserve_many("t", 10, 1)
        done: bool = await queue.ack(held or 1)
        acked: int = await queue.ack_many(leased)
        back: bool = await queue.release(2, delay=0.5)
        kept: bool = await queue.touch(3, None)
        count: int = await queue.leased("t")
    left: list[kelvoq.KelvoMessage] = await client.close()
"""

# Each line misuses the API; types that fell back to Any would let them by.
MISUSE = """\
import kelvoq_asyncio


async def misuse(client: kelvoq_asyncio.KelvoAsyncClient) -> None:
    queue = client.get_queue("jobs")
    size: str = await queue.size("t")
    await queue.push("t", 5)
    await queue.pop("t")
    print((await queue.pop("t", 1)).content)
    stats: dict[str, str] = await client.stats()
    flag: str = await queue.ack(1)
"""
MISUSE_LINES = {6, 7, 8, 9, 10, 11}


def test_user_code_sees_the_installed_types(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[test]')")
    # A single-module distribution cannot be marked typed; its types reach
    # a type checker through a stub-only package installed beside it.
    if not (Path(kelvoq_asyncio.__file__).parent / "kelvoq_asyncio-stubs").is_dir():
        pytest.skip("kelvoq_asyncio-stubs is not installed beside the module")
    (tmp_path / "use.py").write_text(USE)
    (tmp_path / "misuse.py").write_text(MISUSE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "use.py", "misuse.py"],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env=_without_sanitizer(),
    )  # fmt: skip
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if line.startswith("use.py")], result.stdout
    flagged = {int(line.split(":")[1]) for line in errors if line.startswith("misuse.py")}
    assert flagged == MISUSE_LINES, result.stdout
