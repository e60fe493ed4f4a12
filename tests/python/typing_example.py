"""A small program that uses every public name of kelvoq.

It is type-checked with mypy --strict against the installed stubs and also
run, so the stubs and the module have to agree on what the calls do.
"""

from __future__ import annotations

import socket

import kelvoq
from kelvoq import KelvoClient, KelvoEngine, KelvoException, KelvoMessage, KelvoQueue, KelvoWQueue


def unused_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def content_of(message: KelvoMessage | None) -> bytes:
    if message is None:
        return b""
    created: int = message.creation_date
    sender: bytes | None = message.address
    assert created > 0 and sender is not None
    return message.content or b""


def main() -> None:
    version: str = kelvoq.__version__
    assert version

    url = f"tcp://127.0.0.1:{unused_port()}"
    engine = KelvoEngine(url, num_threads=2)
    try:
        local: KelvoQueue = engine.get_queue("jobs")
        local.push("t", "one")
        same = KelvoQueue(engine, b"jobs")
        assert content_of(same.pop(b"t", 1)) == b"one"
        assert same.pop("t", 1.5) is None
        assert same.pop("t", 0.01) is None
        same.push_many("local-batch", ["a", b"b"])
        stored: int = same.size("local-batch")
        assert stored == 2
        taken: list[KelvoMessage] = same.pop_many("local-batch", 10, 0.5)
        assert [content_of(message) for message in taken] == [b"a", b"b"]
        assert same.pop_nowait(b"local-batch") is None
        figures: dict[str, int] = engine.stats()
        assert figures["pushes"] == 3

        started: int = engine.run()
        assert started == 0
        client = KelvoClient(url)
        remote: KelvoWQueue = client.get_queue(b"jobs")
        sent: int = remote.push("t", b"two")
        assert sent == 0
        assert content_of(local.pop("t", 5)) == b"two"
        local.push(b"t", b"three")
        assert content_of(KelvoWQueue(client, "jobs").pop("t", 5)) == b"three"

        pushed: int = remote.push_many("batch", ["a", b"b", "c"])
        assert pushed == 3
        waiting: int = remote.size("batch")
        assert waiting == 3
        batch: list[KelvoMessage] = remote.pop_many("batch", 2, 0.5)
        assert [content_of(m) for m in batch] == [b"a", b"b"]
        assert content_of(remote.pop_nowait(b"batch")) == b"c"
        assert remote.pop("batch", 0.05) is None
        counters: dict[str, int] = client.stats()
        assert counters["pushes"] >= 5
        with KelvoClient(url) as scoped:
            still_up: bool = scoped.connected
            assert still_up
        assert not scoped.connected

        assert client.url == url.encode()
        client.url = url.encode()
        client.reconnect()
        client.connect()
        client.close()
        engine.stop()
    finally:
        engine.destroy()

    with KelvoEngine(f"tcp://127.0.0.1:{unused_port()}", 1) as scoped_engine:
        scoped_engine.get_queue("q").push("t", "gone with the engine")

    made = KelvoMessage(creation_date=1, address=0, content=None)
    made.content = b"x"
    made.creation_date = 2
    del made.address
    assert (made.content, made.creation_date, made.address) == (b"x", 2, None)

    try:
        KelvoEngine("no-scheme")
    except KelvoException as exc:
        assert "is invalid" in str(exc)
    else:
        raise AssertionError("a URL without a scheme was accepted")


if __name__ == "__main__":
    main()
