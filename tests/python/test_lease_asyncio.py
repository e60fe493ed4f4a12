"""Reliable delivery in the asyncio client: reserve, ack, release, touch and
leased against a real engine, their frames against a stand-in server, and
what a cancelled reserve does with a message that reached it late."""

import asyncio
import math
import struct

import pytest

from kelvoq import KelvoException, KelvoMessage
from kelvoq_asyncio import connect
from test_asyncio import StandIn, clients, contents, parse_request, run, wait_parked
from test_leases import BAD_ARGUMENTS

# ---- frames ---------------------------------------------------------------------

LEASE_ANSWERS = {
    5: struct.pack("<i", 0),
    6: struct.pack("<i", 1),
    7: b"\x01",
    8: b"\x01",
    9: struct.pack("<q", 3),
}


def reserve_tail(timeout_ms, count, lease_ms):
    return struct.pack("<iii", timeout_ms, count, lease_ms)


def by_id(key, ident, millis):
    return struct.pack("<qQi", key, ident, millis)


def acks(*ids):
    return struct.pack("<qi", 6, len(ids)) + b"".join(struct.pack("<Q", i) for i in ids)


# (call, the request bodies it sends, what it returns)
FRAMES = {
    "reserve-5s": (lambda q: q.reserve("top", 5), [(5, reserve_tail(5000, 1, 30000))], None),
    "reserve-1.9s-truncated": (lambda q: q.reserve("top", 1.9, lease=2.5), [(5, reserve_tail(1000, 1, 2500))], None),
    "reserve-300s": (lambda q: q.reserve("top", 300), [(5, reserve_tail(300_000, 1, 30000))], None),
    "reserve-0.25s": (lambda q: q.reserve("top", 0.25), [(5, reserve_tail(250, 1, 30000))], None),
    "reserve-0": (lambda q: q.reserve("top", 0), [(5, reserve_tail(-1, 1, 30000))], None),
    "reserve-inf": (lambda q: q.reserve("top", math.inf), [(5, reserve_tail(-1, 1, 30000))], None),
    "reserve-many": (
        lambda q: q.reserve_many("top", 100, 1.1, lease=0.0015),
        [(5, reserve_tail(1100, 100, 2))],
        [],
    ),
    "reserve-many-longest": (
        lambda q: q.reserve_many("top", 65535, 0, lease=86400),
        [(5, reserve_tail(-1, 65535, 86_400_000))],
        [],
    ),
    "leased": (lambda q: q.leased("top"), [(9, b"")], 3),
}
BY_ID = {
    "ack": (lambda q: q.ack(7), [acks(7)], True),
    "ack-largest-id": (lambda q: q.ack(2**64 - 1), [acks(2**64 - 1)], True),
    # No lease has id 0, so a popped message is simply not held.
    "ack-popped-message": (lambda q: q.ack(popped()), [acks(0)], True),
    "touch-popped-message": (lambda q: q.touch(popped()), [by_id(8, 0, 0)], True),
    "ack-many": (lambda q: q.ack_many([1, 2, 3]), [acks(1, 2, 3)], 1),
    "ack-many-empty": (lambda q: q.ack_many([]), [acks()], 1),
    "ack-many-split": (lambda q: q.ack_many(range(65536)), [acks(*range(65535)), acks(65535)], 2),
    "release": (lambda q: q.release(5), [by_id(7, 5, 0)], True),
    "release-delay": (lambda q: q.release(5, 0.25), [by_id(7, 5, 250)], True),
    "release-longest": (lambda q: q.release(5, delay=86400), [by_id(7, 5, 86_400_000)], True),
    "touch": (lambda q: q.touch(5), [by_id(8, 5, 0)], True),
    "touch-lease": (lambda q: q.touch(5, 2), [by_id(8, 5, 2000)], True),
}


def exchange(call):
    """The request bodies `call(queue)` sends to a stand-in, and its result."""

    async def main():
        async with StandIn(answers=LEASE_ANSWERS) as stand_in:
            async with clients(stand_in.url) as (client,):
                result = await call(client.get_queue("jobs"))
                # A request after it proves the first was framed whole.
                assert await client.stats() == {"pops!": 9}
            return stand_in.requests[:-1], result

    return run(main())


@pytest.mark.parametrize("call, expected, result", FRAMES.values(), ids=FRAMES.keys())
def test_named_request_frames(call, expected, result):
    requests, returned = exchange(call)
    assert [parse_request(body) for body in requests] == [(key, b"jobs", b"top", tail) for key, tail in expected]
    assert returned == result


@pytest.mark.parametrize("call, expected, result", BY_ID.values(), ids=BY_ID.keys())
def test_id_request_frames(call, expected, result):
    requests, returned = exchange(call)
    assert requests == expected
    assert returned == result


@pytest.mark.parametrize("order", ["<", ">"], ids=["L", "B"])
def test_reserved_batch_in_either_byte_order(order):
    def reserved(ident, deliveries, content):
        return struct.pack(order + "QiQi", ident, deliveries, 0, len(content)) + content

    answers = {
        5: struct.pack(order + "i", 2) + reserved(2**63 + 5, 1, b"one") + reserved(9, 70000, b""),
        6: struct.pack(order + "i", 2),
        7: b"\x00",
        9: struct.pack(order + "q", 1 << 40),
    }

    async def main():
        async with StandIn(order, answers=answers) as stand_in:
            async with clients(stand_in.url) as (client,):
                queue = client.get_queue("jobs")
                batch = await queue.reserve_many("t", 5, 1)
                assert [(m.id, m.deliveries, m.content) for m in batch] == [(2**63 + 5, 1, b"one"), (9, 70000, b"")]
                assert all(isinstance(m, KelvoMessage) for m in batch)
                assert await queue.ack_many(batch) == 2
                assert await queue.release(batch[0]) is False
                assert await queue.leased("t") == 1 << 40

    run(main())


@pytest.mark.parametrize(
    "answer",
    [
        struct.pack("<i", 1) + struct.pack("<QiQi", 1, 1, 0, 10) + b"short",
        struct.pack("<i", 2) + struct.pack("<QiQi", 1, 1, 0, 1) + b"x",
        struct.pack("<i", 1) + struct.pack("<QiQi", 1, 1, 0, -1),
        struct.pack("<i", 1) + struct.pack("<QiQi", 0, 1, 0, 0),
        struct.pack("<i", 1) + struct.pack("<QiQi", 1, 0, 0, 0),
        struct.pack("<i", 2) + struct.pack("<QiQi", 1, 1, 0, 0) * 2,
    ],
    ids=["size-past-frame", "count-past-frame", "negative-size", "id-0", "no-delivery", "more-than-asked"],
)
def test_malformed_reserved_batch_drops_the_connection(answer):
    async def main():
        async with StandIn(answers={5: answer}) as stand_in:
            async with clients(stand_in.url) as (client,):
                with pytest.raises(KelvoException, match="malformed"):
                    await client.get_queue("jobs").reserve("t", 1)
                assert not client.connected

    run(main())


def popped():
    return KelvoMessage(0, 0, b"popped")


REFUSALS = {
    "lease-0": (lambda q: q.reserve("t", 1, lease=0), ValueError),
    "lease-under-1ms": (lambda q: q.reserve("t", 1, lease=0.0009), ValueError),
    "lease-over-a-day": (lambda q: q.reserve_many("t", 1, 1, lease=86400.5), ValueError),
    "lease-nan": (lambda q: q.reserve("t", 1, lease=math.nan), ValueError),
    "lease-inf": (lambda q: q.reserve("t", 1, lease=math.inf), ValueError),
    "lease-text": (lambda q: q.reserve("t", 1, lease="5"), TypeError),
    "timeout-nan": (lambda q: q.reserve("t", math.nan), ValueError),
    "timeout-over-int32-ms": (lambda q: q.reserve("t", 2_147_484), OverflowError),
    "many-timeout-over-int32-ms": (lambda q: q.reserve_many("t", 1, 2_147_483.648), OverflowError),
    "count-0": (lambda q: q.reserve_many("t", 0, 1), ValueError),
    "count-65536": (lambda q: q.reserve_many("t", 65536, 1), ValueError),
    "topic-too-long": (lambda q: q.reserve("t" * 256, 1), ValueError),
    "ack-text": (lambda q: q.ack("7"), TypeError),
    "ack-float": (lambda q: q.ack(7.0), TypeError),
    "ack-negative": (lambda q: q.ack(-1), OverflowError),
    "ack-over-64-bits": (lambda q: q.ack(2**64), OverflowError),
    "ack-many-one-bad": (lambda q: q.ack_many([1, 2, "3"]), TypeError),
    "ack-many-not-iterable": (lambda q: q.ack_many(5), TypeError),
    "release-negative-delay": (lambda q: q.release(1, -0.5), ValueError),
    "release-delay-over-a-day": (lambda q: q.release(1, 86401), ValueError),
    "release-delay-nan": (lambda q: q.release(1, math.nan), ValueError),
    "touch-lease-0": (lambda q: q.touch(1, 0), ValueError),
    "ack-many-text": (lambda q: q.ack_many("12"), TypeError),
    "ack-many-one-message": (lambda q: q.ack_many(popped()), TypeError),
}


@pytest.mark.parametrize("call, error", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_arguments_send_nothing(call, error):
    async def main():
        async with StandIn(answers=LEASE_ANSWERS) as stand_in:
            async with clients(stand_in.url) as (client,):
                with pytest.raises(error):
                    await call(client.get_queue("jobs"))
                assert await client.stats() == {"pops!": 9}
            return stand_in.requests

    assert run(main()) == [struct.pack("<q", 4)]


@pytest.mark.parametrize(
    ("method", "args", "kwargs", "error", "text"), BAD_ARGUMENTS, ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_ARGUMENTS)]
)
def test_same_refusals_as_the_blocking_client(method, args, kwargs, error, text):
    async def main():
        async with StandIn(answers=LEASE_ANSWERS) as stand_in:
            async with clients(stand_in.url) as (client,):
                with pytest.raises(error) as raised:
                    await getattr(client.get_queue("jobs"), method)(*args, **kwargs)
                assert text in str(raised.value)
            return stand_in.requests

    assert run(main()) == []


# ---- against the engine ---------------------------------------------------------


def test_popped_messages_have_no_lease(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            await queue.push("t", "x")
            message = await queue.pop("t", 5)
            assert (message.id, message.deliveries) == (None, 0)

    run(main())


def test_reserve_then_ack(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url, 2) as (holder, other):
            queue = holder.get_queue(unique_name)
            await queue.push_many("t", ["a", "b"])
            message = await queue.reserve("t", 5)
            assert (message.content, message.deliveries) == (b"a", 1)
            assert isinstance(message.id, int)
            assert (await queue.size("t"), await queue.leased("t")) == (1, 1)
            # Only the holder's connection may settle it.
            assert await other.get_queue(unique_name).ack(message) is False
            assert await other.get_queue(unique_name).touch(message) is False
            assert await other.get_queue(unique_name).release(message) is False
            assert await queue.ack(message) is True
            assert await queue.ack(message.id) is False
            assert (await queue.size("t"), await queue.leased("t")) == (1, 0)
            assert contents([await queue.pop("t", 5)]) == [b"b"]

    run(main())


def test_expired_lease_comes_back_at_the_head_and_its_late_ack_is_refused(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url, 2) as (first, second):
            queue = first.get_queue(unique_name)
            await queue.push_many("t", ["a", "b"])
            held = await queue.reserve("t", 5, lease=0.2)
            await asyncio.sleep(0.3)
            again = await second.get_queue(unique_name).reserve_many("t", 5, 5)
            assert [(m.content, m.deliveries) for m in again] == [(b"a", 2), (b"b", 1)]
            assert again[0].id == held.id
            assert await queue.ack(held) is False
            assert await second.get_queue(unique_name).leased("t") == 2
            assert await second.get_queue(unique_name).ack_many(again) == 2

    run(main())


@pytest.mark.parametrize("delay", [0, 0.3])
def test_release_goes_back_to_the_head_after_its_delay(shared_server, unique_name, delay):
    async def main():
        async with clients(shared_server.url) as (client,):
            queue = client.get_queue(unique_name)
            await queue.push_many("t", ["a", "b"])
            held = await queue.reserve("t", 5)
            assert await queue.release(held, delay) is True
            assert await queue.release(held) is False
            if delay:
                # Invisible until the delay is over; newer messages go first.
                first = await queue.reserve("t", 5)
                assert first.content == b"b"
                assert await queue.reserve("t", 0.05) is None
                await queue.ack(first)
            again = await queue.reserve("t", 5)
            assert (again.id, again.content, again.deliveries) == (held.id, b"a", 2)
            await queue.ack(again)

    run(main())


def test_touch_keeps_a_message_through_several_leases(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url, 2) as (holder, other):
            queue = holder.get_queue(unique_name)
            await queue.push("t", "slow")
            held = await queue.reserve("t", 5, lease=0.2)
            for _ in range(6):
                await asyncio.sleep(0.1)
                assert await queue.touch(held) is True
            assert await other.get_queue(unique_name).reserve("t", 0.1) is None
            # A longer lease of its own, then the reserve's again.
            assert await queue.touch(held, 1.0) is True
            await asyncio.sleep(0.4)
            assert await queue.ack(held) is True

    run(main())


def test_closing_the_holder_hands_its_message_to_a_parked_consumer(shared_server, unique_name):
    async def main():
        async with clients(shared_server.url, 2) as (waiting, observer):
            holder = await connect(shared_server.url)
            await holder.get_queue(unique_name).push("t", "x")
            held = await holder.get_queue(unique_name).reserve("t", 5)
            parked = asyncio.ensure_future(waiting.get_queue(unique_name).reserve("t", 10))
            await wait_parked(observer)
            await holder.close()
            message = await parked
            assert (message.id, message.deliveries) == (held.id, 2)

    run(main())


# ---- cancellation ---------------------------------------------------------------


@pytest.mark.parametrize("method", ["reserve", "reserve_many"])
def test_cancelled_reserve_releases_what_reached_it(shared_server, unique_name, method):
    async def main():
        async with clients(shared_server.url, 2) as (consumer, producer):
            queue = consumer.get_queue(unique_name)
            if method == "reserve":
                waiting = asyncio.ensure_future(queue.reserve("t", 0))
            else:
                waiting = asyncio.ensure_future(queue.reserve_many("t", 5, 0))
            await wait_parked(producer)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            await producer.get_queue(unique_name).push("t", "late")
            # Given back to the topic, not kept by the consumer: anyone gets
            # it, as its second delivery.
            other = producer.get_queue(unique_name)
            message = await other.reserve("t", 5)
            assert (message.content, message.deliveries) == (b"late", 2)
            assert await queue.leased("t") == 1
            assert await other.ack(message) is True
            assert await queue.reserve("t", 0.05) is None

    run(main())


def test_cancellations_racing_pushes_lose_nothing(shared_server, unique_name):
    sent = [f"m{n:03}".encode() for n in range(200)]

    async def main():
        async with clients(shared_server.url, 2) as (consumer, producer):
            queue = consumer.get_queue(unique_name)
            received = []

            async def produce():
                for content in sent:
                    await producer.get_queue(unique_name).push("t", content)
                    await asyncio.sleep(0.001)

            pushing = asyncio.ensure_future(produce())
            while len(set(received)) < len(sent):
                try:
                    batch = await asyncio.wait_for(queue.reserve_many("t", 3, 1), 0.002)
                except asyncio.TimeoutError:
                    continue
                received.extend(contents(batch))
                assert await queue.ack_many(batch) == len(batch)
            await pushing
            assert sorted(set(received)) == sent
            assert (await queue.size("t"), await queue.leased("t")) == (0, 0)

    run(main())
