"""KelvoEngine: URL parsing, thread count, lifecycle, destroyed engines."""

import os
import socket

import pytest

import kelvoq
from kelvoq import KelvoEngine, KelvoException

INVALID = "Url [{}] is invalid. Example: tcp://host:port"

# The environment of a subprocess that drops an engine without destroy():
# its queues stay until the process ends, by design, which a leak checker
# preloaded into the tests would otherwise report.
KEEPS_DROPPED_QUEUES = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def accepts_connections(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        return True


@pytest.mark.parametrize(
    "make_url",
    [
        lambda port: f"tcp://127.0.0.1:{port}",
        lambda port: f"tcp://127.0.0.1:{port}".encode(),
        lambda port: f"udp://127.0.0.1:{port}",
        lambda port: f"://127.0.0.1:{port}",
        lambda port: f"tcp://127.0.0.1: {port}\n",
        lambda port: f"tcp://127.0.0.1:+{port}",
        # The host is handed on as a C string: a zero byte ends it.
        lambda port: f"tcp://127.0.0.1\x00ignored:{port}",
    ],
    ids=["tcp", "bytes", "udp", "no-scheme", "spaced-port", "signed-port", "zero-in-host"],
)
def test_engine_listens_from_construction(free_port, make_url):
    engine = KelvoEngine(make_url(free_port), 1)
    try:
        assert accepts_connections(free_port)
    finally:
        engine.destroy()


@pytest.mark.parametrize(
    "url, error, text",
    [
        ("127.0.0.1:33444", KelvoException, INVALID.format("127.0.0.1:33444")),
        (b"tcp://127.0.0.1", KelvoException, INVALID.format("b'tcp://127.0.0.1'")),
        ("tcp://127.0.0.1", KelvoException, INVALID.format("tcp://127.0.0.1")),
        ("", KelvoException, INVALID.format("")),
        ("tcp://127.0.0.1:80:90", ValueError, "too many values to unpack (expected 2)"),
        ("tcp://a://b:1", ValueError, "too many values to unpack (expected 2)"),
        ("tcp://127.0.0.1:", ValueError, "invalid literal for int() with base 10: b''"),
        ("tcp://127.0.0.1:abc", ValueError, "invalid literal for int() with base 10: b'abc'"),
        ("tcp://127.0.0.1:2147483648", OverflowError, "value too large to convert to int"),
        ("tcp://127.0.0.1:-2147483649", OverflowError, "value too large to convert to int"),
        (33444, TypeError, "expected str or bytes"),
        (None, TypeError, "expected str or bytes"),
        (bytearray(b"tcp://127.0.0.1:1"), TypeError, "expected str or bytes"),
    ],
)
def test_invalid_urls(url, error, text):
    with pytest.raises(error) as info:
        KelvoEngine(url, 1)
    assert type(info.value) is error
    assert str(info.value) == text


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        # The thread count is converted before the URL is looked at.
        (("bad", "x"), {}, TypeError, "an integer is required"),
        ((5, "x"), {}, TypeError, "an integer is required"),
        (("bad", 2**31), {}, OverflowError, "value too large to convert to int"),
        (("bad", -(2**31) - 1), {}, OverflowError, "value too large to convert to int"),
        ((5, 1), {}, TypeError, "expected str or bytes"),
        ((), {}, TypeError, None),
        (("tcp://127.0.0.1:1", 1, 2), {}, TypeError, None),
        (("tcp://127.0.0.1:1",), {"threads": 1}, TypeError, None),
        (("tcp://127.0.0.1:1",), {"url": "tcp://127.0.0.1:1"}, TypeError, None),
    ],
)
def test_constructor_argument_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        KelvoEngine(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_worker_thread_count(run_python):
    # Each case prints how many threads run() started: the workers plus
    # one accept thread. Engines stay until the end, so that no thread ends
    # meanwhile.
    result = run_python(
        """
        import os, socket, kelvoq

        class TwoCpus:
            @staticmethod
            def cpu_count():
                return 2

        kelvoq.multiprocessing = TwoCpus

        def threads():
            return len(os.listdir("/proc/self/task"))

        def port():
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                return s.getsockname()[1]

        # A first run may start helper threads of the runtime (sanitizers do).
        engines = [kelvoq.KelvoEngine(f"tcp://127.0.0.1:{port()}", 1)]
        engines[0].run()
        cases = [((), {}), ((0,), {}), ((-5,), {}), ((3,), {}), ((2.9,), {}), ((), {"num_threads": 1})]
        for args, kwargs in cases:
            engines.append(kelvoq.KelvoEngine(f"tcp://127.0.0.1:{port()}", *args, **kwargs))
            before = threads()
            assert engines[-1].run() == 0
            print(threads() - before)
        for engine in engines:
            engine.destroy()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["9", "9", "9", "4", "3", "2"]


def test_processor_count_errors_propagate(monkeypatch, free_port):
    class Broken:
        @staticmethod
        def cpu_count():
            raise NotImplementedError("no count")

    monkeypatch.setattr(kelvoq, "multiprocessing", Broken)
    with pytest.raises(NotImplementedError, match="no count"):
        KelvoEngine(f"tcp://127.0.0.1:{free_port}")
    # An explicit count never asks for the processor count.
    KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1).destroy()


@pytest.mark.parametrize("host", ["no-such-host", "256.1.1.1", "10.255.255.1"])
def test_unbindable_address_still_gives_a_local_engine(host, free_port):
    engine = KelvoEngine(f"tcp://{host}:{free_port}", 1)
    try:
        assert engine.run() == -1
        assert engine.stop() is None
        queue = engine.get_queue("local")
        queue.push("t", "still works")
        assert queue.pop("t", 1).content == b"still works"
    finally:
        engine.destroy()


def test_run_stop_and_run_again(server):
    engine = server.engine
    assert engine.run() == 0
    engine.stop()
    local = engine.get_queue("restart")
    local.push("t", "after stop")
    assert local.pop("t", 1).content == b"after stop"
    assert engine.run() == 0
    client = kelvoq.KelvoClient(server.url)
    try:
        remote = client.get_queue("restart")
        remote.push("t", "served again")
        assert local.pop("t", 5).content == b"served again"
    finally:
        client.close()


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.run(1),
        lambda e: e.run(x=1),
        lambda e: e.stop(1),
        lambda e: e.destroy(1),
        lambda e: e.get_queue(),
        lambda e: e.get_queue("a", "b"),
        lambda e: e.get_queue(title="a"),
    ],
)
def test_methods_refuse_extra_arguments(engine, call):
    with pytest.raises(TypeError):
        call(engine)


def test_get_queue_names(engine):
    first = engine.get_queue("jobs")
    second = engine.get_queue(name=b"jobs")
    other = engine.get_queue("other")
    assert type(first) is kelvoq.KelvoQueue
    assert first is not second
    first.push("t", "shared")
    other.push("t", "separate")
    assert second.pop("t", 1).content == b"shared"
    assert other.pop("t", 1).content == b"separate"
    with pytest.raises(TypeError) as info:
        engine.get_queue(None)
    assert str(info.value) == "expected str or bytes"


def test_destroyed_engine_refuses_every_use(engine):
    queue = engine.get_queue("before")
    queue.push("t", "left behind")
    engine.destroy()
    engine.destroy()
    calls = [
        engine.run,
        engine.stop,
        lambda: engine.get_queue("after"),
        lambda: kelvoq.KelvoQueue(engine, b"after"),
        lambda: queue.push("t", "x"),
        lambda: queue.pop("t", 1),
        lambda: queue.pop("t", 0),
        lambda: queue.pop("t", 0.5),
        lambda: queue.push_many("t", ["x"]),
        lambda: queue.push_many("t", []),
        lambda: queue.pop_many("t", 10, 1),
        lambda: queue.pop_nowait("t"),
        lambda: queue.size("t"),
        engine.stats,
    ]
    for call in calls:
        with pytest.raises(KelvoException) as info:
            call()
        assert str(info.value) == "Engine is destroyed."
    # Argument errors still come first.
    with pytest.raises(TypeError):
        queue.pop("t", "x")


def test_queue_outlives_a_dropped_engine_object(free_port):
    engine = KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1)
    queue = engine.get_queue("kept")
    del engine
    queue.push("t", "still here")
    assert queue.pop("t", 1).content == b"still here"


def test_dropped_engine_stops_serving_and_frees_its_port(run_python):
    # Its queues stay for the KelvoQueue objects handed out, but its server
    # goes: left listening with SO_REUSEPORT, it would take a share of the
    # connections of the next engine bound to the same port, and the pushes
    # that came with them.
    result = run_python(
        """
        import gc, socket, kelvoq
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = f"tcp://127.0.0.1:{port}"
        dropped = kelvoq.KelvoEngine(url, 1)
        assert dropped.run() == 0
        kept = dropped.get_queue("q")
        del dropped
        gc.collect()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            print("still listening")
        except ConnectionRefusedError:
            print("refused")
        kept.push("t", "local")
        print(kept.pop("t", 1).content)
        engine = kelvoq.KelvoEngine(url, 1)
        assert engine.run() == 0
        # Each client is a new connection: a second listener would be dealt
        # some of them.
        for n in range(40):
            client = kelvoq.KelvoClient(url)
            client.get_queue("q").push("t", str(n))
            client.close()
        queue = engine.get_queue("q")
        got = [queue.pop("t", 5) for _ in range(40)]
        print(sorted(int(m.content) for m in got if m is not None) == list(range(40)))
        engine.destroy()
        """,
        env=KEEPS_DROPPED_QUEUES,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["refused", "b'local'", "True"]


def test_subclassed_engine(free_port):
    class Named(KelvoEngine):
        def named_queue(self):
            return self.get_queue("named")

    engine = Named(f"tcp://127.0.0.1:{free_port}", num_threads=1)
    try:
        engine.named_queue().push("t", "x")
        assert kelvoq.KelvoQueue(engine, b"named").pop("t", 1).content == b"x"
    finally:
        engine.destroy()
