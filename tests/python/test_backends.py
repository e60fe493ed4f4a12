"""One conformance suite for every backend of the queue API: the local
engine, a remote engine through KelvoClient and through kelvoq_asyncio, and
kelvoq_redis on a single Redis server and on a cluster of three masters with
one replica each, blocking and asyncio. The asyncio queues run the same cases
through a facade that runs each call on an event loop of its own thread."""

import asyncio
import contextlib
import math
import threading
import time
import uuid

import pytest

import kelvoq
import kelvoq_asyncio
import redis_servers

kelvoq_redis = pytest.importorskip("kelvoq_redis", reason="kelvoq_redis needs redis-py: pip install '.[redis]'")

ENGINE_HAS_LEASES = hasattr(kelvoq.KelvoQueue, "reserve") and hasattr(kelvoq.KelvoWQueue, "reserve")
ASYNC_HAS_LEASES = hasattr(kelvoq_asyncio.KelvoAsyncQueue, "reserve")
NO_LEASES = "leases (issue 16) are not in this build of the engine yet"


@pytest.fixture(scope="session")
def loop():
    """An event loop running in a thread of its own for the session."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(10)
    loop.close()


class Blocking:
    """Runs the coroutine methods of an asyncio object as blocking calls."""

    def __init__(self, target, loop):
        self._target = target
        self._loop = loop

    def __getattr__(self, name):
        method = getattr(self._target, name)

        def call(*args, **kwargs):
            return asyncio.run_coroutine_threadsafe(method(*args, **kwargs), self._loop).result(60)

        return call


class Backend:
    """Hands out clients of one backend, each of its own (a client of the
    engine serialises its requests, so two parties that wait and push at
    once need two). Everything is closed at the end of the test."""

    def __init__(self, kind, target, loop, stack):
        self.kind = kind
        self.target = target  # the engine, or the server's URL
        self.loop = loop
        self.stack = stack
        self.is_engine = kind in ("local", "remote", "remote-async")
        self.is_async = kind.endswith("-async")
        self.has_leases = (ASYNC_HAS_LEASES if kind == "remote-async" else ENGINE_HAS_LEASES) if self.is_engine else True

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(60)

    def _engine(self, settings):
        """An engine with these settings (max_deliveries, dead_letter_queue),
        running for remote clients."""
        url = local_url()
        engine = self.stack.enter_context(kelvoq.KelvoEngine(url, 2, **settings))
        if self.kind != "local":
            assert engine.run() == 0
            self.stack.callback(engine.stop)
        return engine, url

    def client(self, **settings):
        """Something with get_queue(name): an engine, or a client."""
        if self.kind == "local":
            return self._engine(settings)[0] if settings else self.target
        if self.is_engine:
            url = self.target
            if settings:
                url = self._engine(settings)[1]
        if self.kind == "remote":
            client = kelvoq.KelvoClient(url)
            self.stack.callback(client.close)
            return client
        if self.kind == "remote-async":
            client = self.run(kelvoq_asyncio.connect(url))
            self.stack.callback(lambda: self.run(client.close()))
            return BlockingClient(client, self.loop)
        cluster = self.kind.startswith("cluster")
        if self.is_async:
            client = self.run(kelvoq_redis.connect_async(self.target, cluster=cluster, **settings))
            self.stack.callback(lambda: self.run(client.close()))
            return BlockingClient(client, self.loop)
        client = kelvoq_redis.connect(self.target, cluster=cluster, **settings)
        self.stack.callback(client.close)
        return client

    def queue(self, name, **settings):
        return self.client(**settings).get_queue(name)


class BlockingClient:
    def __init__(self, client, loop):
        self._client = client
        self._loop = loop

    def get_queue(self, name):
        return Blocking(self._client.get_queue(name), self._loop)


def local_url():
    return f"tcp://127.0.0.1:{redis_servers.free_ports(1)[0]}"


BACKENDS = ["local", "remote", "remote-async", "redis", "redis-async", "cluster", "cluster-async"]
REDIS_BACKENDS = [kind for kind in BACKENDS if kind.startswith(("redis", "cluster"))]


@pytest.fixture
def backend(request, loop):
    kind = request.param
    with contextlib.ExitStack() as stack:
        if kind == "local":
            url = stack.enter_context(kelvoq.KelvoEngine(local_url(), 1))
        elif kind.startswith("remote"):
            url = request.getfixturevalue("shared_server").url
        elif kind.startswith("redis"):
            url = request.getfixturevalue("redis_url")
        else:
            url = request.getfixturevalue("redis_cluster_url")
        yield Backend(kind, url, loop, stack)


def every_backend(kinds=BACKENDS):
    params = [
        pytest.param(kind, marks=pytest.mark.redis) if isinstance(kind, str) and kind in REDIS_BACKENDS else kind
        for kind in kinds
    ]
    return pytest.mark.parametrize("backend", params, indirect=True)


@pytest.fixture
def leases(backend, request):
    """The backend, for a case about leases: one that has none yet is
    expected to fail, so that the case runs the moment they land."""
    if not backend.has_leases:
        request.applymarker(pytest.mark.xfail(reason=NO_LEASES, strict=True))
    return backend


@pytest.fixture
def name():
    return "t-" + uuid.uuid4().hex[:12]


def contents(messages):
    return [message.content for message in messages]


def in_thread(call):
    """Starts call in a thread; the returned function joins it and gives
    call's result (or raises its exception)."""
    box = {}

    def run():
        try:
            box["result"] = call()
        except BaseException as exc:  # noqa: BLE001 - handed to the joiner
            box["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()

    def join():
        thread.join(30)
        assert not thread.is_alive()
        if "error" in box:
            raise box["error"]
        return box["result"]

    return join


# ---------------------------------------------------------------------------
# Order, timeouts, batches, sizes.


@every_backend()
def test_each_topic_keeps_its_order(backend, name):
    q = backend.queue(name)
    for i in range(5):
        q.push("a", f"a{i}")
        q.push("b", f"b{i}".encode())
    q.push_many("a", ["a5", b"a6"])
    assert q.size("a") == 7 and q.size("b") == 5 and q.size("never") == 0
    got = [q.pop("a", 1).content, *contents(q.pop_many("a", 3, 1)), q.pop_nowait("a").content]
    assert got == [b"a0", b"a1", b"a2", b"a3", b"a4"]
    assert contents(q.pop_many("a", 100, 1)) == [b"a5", b"a6"]
    assert contents(q.pop_many("b", 100, 1)) == [f"b{i}".encode() for i in range(5)]
    assert q.pop_nowait("a") is None
    message = q.pop_nowait("b") or q.pop("b", 0.05)
    assert message is None
    q.push("c", b"\0binary\xff")
    message = q.pop("c", 1)
    assert message.content == b"\0binary\xff" and isinstance(message, kelvoq.KelvoMessage)
    assert abs(message.creation_date - time.time()) < 60


@every_backend()
@pytest.mark.parametrize(
    ("method", "timeout", "low", "high"),
    [
        ("pop", 0.2, 0.18, 1.0),  # below a second: milliseconds
        ("pop", 1.7, 0.95, 1.6),  # from a second up: whole seconds
        ("pop_many", 0.3, 0.28, 1.0),  # always milliseconds
        ("reserve", 0.2, 0.18, 1.0),
    ],
)
def test_an_empty_topic_times_out(backend, name, request, method, timeout, low, high):
    if method == "reserve" and not backend.has_leases:
        request.applymarker(pytest.mark.xfail(reason=NO_LEASES, strict=True))
    q = backend.queue(name)
    args = ("t", 10, timeout) if method == "pop_many" else ("t", timeout)
    start = time.monotonic()
    got = getattr(q, method)(*args)
    elapsed = time.monotonic() - start
    assert got in (None, [])
    assert low <= elapsed <= high


@every_backend()
@pytest.mark.parametrize(("method", "timeout"), [("pop", 0), ("pop", 5), ("pop_many", -1), ("pop", 0.9)])
def test_a_waiting_pop_takes_a_later_push(backend, name, method, timeout):
    consumer = backend.queue(name)
    producer = backend.queue(name)
    args = ("t", 10, timeout) if method == "pop_many" else ("t", timeout)
    start = time.monotonic()
    join = in_thread(lambda: getattr(consumer, method)(*args))
    time.sleep(0.15)
    producer.push("t", "late")
    got = join()
    got = got if isinstance(got, list) else [got]
    assert contents(got) == [b"late"]
    assert time.monotonic() - start < 3


@every_backend()
def test_competing_batches_are_runs_of_consecutive_messages(backend, name):
    producer = backend.queue(name)
    total = 2000
    producer.push_many("t", (f"{i:05d}" for i in range(total)))
    consumers = [backend.queue(name) for _ in range(3)]
    batches = []

    def drain(q):
        mine = []
        while batch := q.pop_many("t", 37, 0.2):
            mine.append([int(m.content) for m in batch])
        return mine

    joins = [in_thread(lambda q=q: drain(q)) for q in consumers]
    for join in joins:
        batches += join()
    for batch in batches:
        assert batch == list(range(batch[0], batch[0] + len(batch)))
        assert len(batch) <= 37
    assert sorted(n for batch in batches for n in batch) == list(range(total))


@every_backend()
def test_a_bad_item_pushes_nothing(backend, name):
    q = backend.queue(name)
    with pytest.raises(TypeError):
        q.push_many("t", [b"good", "also good", 17])
    with pytest.raises(TypeError):
        q.push("t", 3.5)
    assert q.size("t") == 0


# ---------------------------------------------------------------------------
# Leases.


@every_backend()
def test_reserve_then_ack(leases, name):
    q = leases.queue(name)
    q.push_many("t", ["one", "two", "three"])
    first = q.reserve("t", 1, lease=30.0)
    assert (first.content, first.deliveries) == (b"one", 1)
    assert isinstance(first.id, int)
    assert q.size("t") == 2 and q.leased("t") == 1
    batch = q.reserve_many("t", 10, 1, lease=30.0)
    assert contents(batch) == [b"two", b"three"]
    assert len({first.id, *(m.id for m in batch)}) == 3
    assert q.ack(first) is True
    assert q.ack(first.id) is False  # already gone
    assert q.ack_many([*batch, first, 2**62]) == 2
    assert q.leased("t") == 0 and q.size("t") == 0
    popped = (q.push("t", "plain"), q.pop("t", 1))[1]
    assert (popped.id, popped.deliveries) == (None, 0)


@every_backend()
def test_an_expired_lease_comes_back_first_to_a_waiting_consumer(leases, name):
    holder = leases.queue(name)
    waiter = leases.queue(name)
    holder.push_many("t", ["first", "second"])
    taken = holder.reserve_many("t", 2, 1, lease=0.3)
    assert contents(taken) == [b"first", b"second"]
    start = time.monotonic()
    back = waiter.reserve("t", 5, lease=30.0)
    assert 0.25 <= time.monotonic() - start < 3
    assert (back.content, back.id, back.deliveries) == (b"first", taken[0].id, 2)
    # The second lease ended too: acknowledging it now fails, and leaves the
    # message to the next consumer.
    assert holder.ack(taken[1]) is False
    again = waiter.reserve("t", 5, lease=30.0)
    assert (again.content, again.id, again.deliveries) == (b"second", taken[1].id, 2)
    assert waiter.leased("t") == 2
    assert waiter.ack_many([back, again]) == 2


@every_backend()
def test_release_goes_back_to_the_head(leases, name):
    q = leases.queue(name)
    q.push_many("t", ["a", "b"])
    a = q.reserve("t", 1)
    assert q.release(a) is True
    assert q.release(a) is False
    again = q.reserve("t", 1)
    assert (again.content, again.id, again.deliveries) == (b"a", a.id, 2)
    assert q.release(again, delay=0.4) is True
    assert q.size("t") == 1 and q.leased("t") == 0
    assert q.reserve("t", 1).content == b"b"  # a is invisible meanwhile
    start = time.monotonic()
    late = q.reserve("t", 5)
    assert 0.2 <= time.monotonic() - start < 3
    assert (late.content, late.deliveries) == (b"a", 3)


@every_backend()
def test_touch_keeps_a_lease_through_several_periods(leases, name):
    q = leases.queue(name)
    other = leases.queue(name)
    q.push("t", "slow job")
    job = q.reserve("t", 1, lease=0.3)
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        assert q.touch(job) is True
        assert other.reserve("t", 0.1) is None
    assert q.touch(job, 5.0) is True
    time.sleep(0.4)
    assert q.ack(job) is True


@every_backend(
    [
        pytest.param("local", marks=pytest.mark.skip(reason="one engine is one holder: any thread of its process settles its leases")),
        *BACKENDS[1:],
    ]
)
def test_only_the_holder_settles_a_lease(leases, name):
    q = leases.queue(name)
    stranger = leases.queue(name)
    q.push("t", "mine")
    job = q.reserve("t", 1)
    assert stranger.ack(job.id) is False
    assert stranger.touch(job.id) is False
    assert stranger.release(job.id) is False
    assert q.ack(job) is True


@every_backend()
def test_a_poison_message_is_dead_lettered_after_max_deliveries(leases, name):
    dead = f"{name}-dead"
    client = leases.client(max_deliveries=2, dead_letter_queue=dead)
    q = client.get_queue(name)
    q.push_many("t", ["poison", "fine"])
    for delivery in (1, 2):
        message = q.reserve("t", 1, lease=30.0)
        assert (message.content, message.deliveries) == (b"poison", delivery)
        assert q.release(message) is True
    assert q.reserve("t", 1).content == b"fine"
    letter = client.get_queue(dead).pop("t", 2)
    assert (letter.content, letter.id, letter.deliveries) == (b"poison", None, 0)
    # An expired lease counts as coming back too.
    q.push("u", "slow poison")
    for _ in range(2):
        q.reserve("u", 5, lease=0.2)
    assert q.reserve("u", 1) is None
    assert client.get_queue(dead).pop("u", 5).content == b"slow poison"


@every_backend()
@pytest.mark.parametrize("lease", [0, 0.0009, 86400.5, math.nan, -1])
def test_a_lease_out_of_range_is_refused(leases, name, lease):
    q = leases.queue(name)
    q.push("t", "x")
    with pytest.raises(ValueError):
        q.reserve("t", 1, lease=lease)
    assert q.size("t") == 1


# ---------------------------------------------------------------------------
# Errors: kelvoq_redis raises what the engine's client raises, type and text.


def _misuses():
    long = "x" * 256

    def case(id, method, *args):
        return pytest.param(method, args, id=id)

    return [
        case("content-int", "push", "t", 5),
        case("content-none", "push", "t", None),
        case("content-bytearray", "push", "t", bytearray(b"x")),
        case("topic-int", "push", 5, "x"),
        case("topic-long", "push", long, "x"),
        case("many-str", "push_many", "t", "abc"),
        case("many-bytes", "push_many", "t", b"abc"),
        case("many-item", "push_many", "t", [b"a", 5]),
        case("many-int", "push_many", "t", 5),
        case("pop-nan", "pop", "t", math.nan),
        case("pop-text", "pop", "t", "1"),
        case("pop-huge", "pop", "t", 1e12),
        case("pop-none", "pop", "t", None),
        case("many-count-0", "pop_many", "t", 0, 0.01),
        case("many-count-big", "pop_many", "t", 65536, 0.01),
        case("many-count-float", "pop_many", "t", 1.5, 0.01),
        case("many-nan", "pop_many", "t", 1, math.nan),
        case("many-huge", "pop_many", "t", 1, 1e12),
        case("size-long", "size", long),
        case("nowait-none", "pop_nowait", None),
    ]


def _outcome(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        return type(exc), str(exc)
    return None


@every_backend(REDIS_BACKENDS)
@pytest.mark.parametrize(("method", "args"), _misuses())
def test_misuse_raises_as_the_engine_client_does(backend, request, name, method, args):
    """The asyncio backend is held to kelvoq_asyncio, the blocking one to
    KelvoWQueue (the two differ in a few places)."""
    reference_kind = "remote-async" if backend.is_async else "remote"
    reference = Backend(reference_kind, request.getfixturevalue("shared_server").url, backend.loop, backend.stack)
    expected = _outcome(lambda: getattr(reference.queue(name), method)(*args))
    assert _outcome(lambda: getattr(backend.queue(name), method)(*args)) == expected


@every_backend(REDIS_BACKENDS)
def test_a_long_queue_name_is_refused_as_the_engine_client_does(backend, request):
    reference_kind = "remote-async" if backend.is_async else "remote"
    reference = Backend(reference_kind, request.getfixturevalue("shared_server").url, backend.loop, backend.stack)
    expected = _outcome(lambda: reference.queue("q" * 256).push("t", "x"))
    assert expected == (ValueError, "queue name too long: at most 255 bytes")
    assert _outcome(lambda: backend.queue("q" * 256).push("t", "x")) == expected
