"""Local and remote producers and consumers sharing one queue, including
clients in other processes."""

import collections
import subprocess
import sys
import textwrap
import threading
import time

import kelvoq

QUEUE = "shared-work"
TOPIC = "work"
END = b"END"
PER_PRODUCER = 200
DEADLINE = 60

PRODUCER_SCRIPT = """
import sys, kelvoq
url, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
client = kelvoq.KelvoClient(url)
queue = client.get_queue("{queue}")
for n in range(count):
    queue.push("{topic}", f"{{name}}:{{n}}")
# Requests on one connection run in order: once this pop is answered,
# every push above has reached the queue.
assert queue.pop("sync-" + name, 30) is not None
client.close()
"""

CONSUMER_SCRIPT = """
import sys, kelvoq
client = kelvoq.KelvoClient(sys.argv[1])
queue = client.get_queue("{queue}")
while True:
    message = queue.pop("{topic}", 1)
    if message is None:
        continue
    if message.content == {end!r}:
        break
    print(message.content.decode(), flush=True)
client.close()
"""


def spawn(script, *args):
    code = textwrap.dedent(script).format(queue=QUEUE, topic=TOPIC, end=END)
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def test_every_message_arrives_exactly_once_in_order_per_producer(server):
    engine = server.engine
    local = engine.get_queue(QUEUE)
    clients = []
    received = collections.defaultdict(list)
    errors = []

    def remote_queue():
        client = kelvoq.KelvoClient(server.url)
        clients.append(client)
        return client.get_queue(QUEUE)

    def guarded(body):
        def run(*args):
            try:
                body(*args)
            except BaseException as exc:  # reported to the main thread
                errors.append(exc)

        return run

    @guarded
    def produce(queue, name, sync):
        for n in range(PER_PRODUCER):
            queue.push(TOPIC, f"{name}:{n}")
        if sync:
            assert queue.pop("sync-" + name, 30) is not None

    @guarded
    def consume(queue, name):
        stop_at = time.monotonic() + DEADLINE
        while time.monotonic() < stop_at:
            message = queue.pop(TOPIC, 1)
            if message is None:
                continue
            if message.content == END:
                return
            received[name].append(message.content.decode())
        raise AssertionError(f"{name} saw no end marker")

    producer_names = ["local-0", "local-1", "remote-0", "remote-1", "process-0"]
    for name in producer_names:
        local.push("sync-" + name, "go")

    consumers = [
        threading.Thread(target=consume, args=(local, "local-consumer-0")),
        threading.Thread(target=consume, args=(engine.get_queue(QUEUE), "local-consumer-1")),
        threading.Thread(target=consume, args=(remote_queue(), "remote-consumer-0")),
        threading.Thread(target=consume, args=(remote_queue(), "remote-consumer-1")),
    ]
    producers = [
        threading.Thread(target=produce, args=(local, "local-0", False)),
        threading.Thread(target=produce, args=(engine.get_queue(QUEUE), "local-1", False)),
        threading.Thread(target=produce, args=(remote_queue(), "remote-0", True)),
        threading.Thread(target=produce, args=(remote_queue(), "remote-1", True)),
    ]
    consumer_process = spawn(CONSUMER_SCRIPT, server.url)
    producer_process = spawn(PRODUCER_SCRIPT, server.url, "process-0", PER_PRODUCER)
    try:
        for thread in consumers + producers:
            thread.start()
        for thread in producers:
            thread.join(DEADLINE)
        _, err = producer_process.communicate(timeout=DEADLINE)
        assert producer_process.returncode == 0, err
        # Every message is in the queue now; the end markers queue up
        # behind them, one per consumer.
        for _ in range(len(consumers) + 1):
            local.push(TOPIC, END)
        for thread in consumers:
            thread.join(DEADLINE)
        out, err = consumer_process.communicate(timeout=DEADLINE)
        assert consumer_process.returncode == 0, err
        received["process-consumer"] = out.split()
    finally:
        for process in (producer_process, consumer_process):
            if process.poll() is None:
                process.kill()
            process.communicate()
        for client in clients:
            client.close()

    assert errors == []
    assert not any(thread.is_alive() for thread in consumers + producers)
    everything = [item for items in received.values() for item in items]
    expected = {f"{name}:{n}" for name in producer_names for n in range(PER_PRODUCER)}
    assert len(everything) == len(expected)
    assert set(everything) == expected
    for consumer, items in received.items():
        by_producer = collections.defaultdict(list)
        for item in items:
            name, n = item.rsplit(":", 1)
            by_producer[name].append(int(n))
        for name, numbers in by_producer.items():
            assert numbers == sorted(numbers), f"{consumer} got {name} out of order"
