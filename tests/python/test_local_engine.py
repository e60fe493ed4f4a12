"""KelvoEngine.stats() and the engine as a context manager."""

import socket
import threading

import pytest

from kelvoq import KelvoClient, KelvoEngine, KelvoException

KEYS = [
    "queues",
    "topics",
    "messages",
    "bytes",
    "connections",
    "parked_pops",
    "pushes",
    "pops",
    "max_connections",
    "max_message_size",
    "max_queued_bytes",
    "max_pending_bytes_per_connection",
    "max_pending_bytes",
]


def test_stats_names_every_figure_as_an_int(engine):
    stats = engine.stats()
    assert list(stats)[: len(KEYS)] == KEYS
    assert {"refused_pushes", "refused_connections", "oversized_messages"} <= set(stats)
    assert all(type(value) is int for value in stats.values())
    assert {key: stats[key] for key in KEYS[:8]} == dict.fromkeys(KEYS[:8], 0)
    limits = engine.limits
    assert {key: stats[key] for key in limits} == limits


def test_stats_follow_local_pushes_and_pops(engine):
    first = engine.get_queue("first")
    first.push_many("a", [b"x" * 10, b"y" * 20, b"z" * 30])
    first.push("b", b"w" * 5)
    engine.get_queue("second").pop_nowait("c")
    stats = engine.stats()
    assert (stats["queues"], stats["topics"]) == (2, 3)
    assert (stats["messages"], stats["bytes"], stats["pushes"], stats["pops"]) == (4, 65, 4, 0)
    first.pop_many("a", 2, 1)
    first.pop("b", 1)
    stats = engine.stats()
    assert (stats["messages"], stats["bytes"], stats["pushes"], stats["pops"]) == (1, 30, 4, 3)


def test_stats_count_remote_connections_and_parked_pops(server):
    client = KelvoClient(server.url)
    waiting = threading.Thread(target=lambda: client.get_queue("q").pop("t", 10))
    try:
        waiting.start()
        for _ in range(250):
            stats = server.engine.stats()
            if stats["parked_pops"] == 1:
                break
            threading.Event().wait(0.02)
        assert (stats["connections"], stats["parked_pops"]) == (1, 1)
        server.engine.get_queue("q").push("t", "wake")
        waiting.join(5)
        assert server.engine.stats()["parked_pops"] == 0
    finally:
        waiting.join(5)
        client.close()


def test_with_block_gives_the_engine_and_destroys_it(free_port):
    url = f"tcp://127.0.0.1:{free_port}"
    with KelvoEngine(url, 1) as engine:
        assert type(engine) is KelvoEngine
        assert engine.run() == 0
        queue = engine.get_queue("q")
        queue.push("t", "inside")
    with pytest.raises(KelvoException, match="Engine is destroyed."):
        queue.pop_nowait("t")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", free_port), timeout=5).close()
    # destroy() after the block is harmless, as a second destroy() always is.
    engine.destroy()


def test_with_block_destroys_the_engine_when_it_raises(free_port):
    with pytest.raises(ZeroDivisionError):
        with KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1) as engine:
            1 / 0
    with pytest.raises(KelvoException, match="Engine is destroyed."):
        engine.stats()
    # The port is free again for the next engine.
    with KelvoEngine(f"tcp://127.0.0.1:{free_port}", 1) as again:
        assert again.run() == 0
        client = KelvoClient(f"tcp://127.0.0.1:{free_port}")
        client.get_queue("q").push("t", "served")
        assert again.get_queue("q").pop("t", 5).content == b"served"
        client.close()


def test_with_block_of_a_subclass_gives_the_subclass(free_port):
    class Mine(KelvoEngine):
        pass

    with Mine(f"tcp://127.0.0.1:{free_port}", 1) as engine:
        assert type(engine) is Mine
