"""Delivery under load: producer and consumer threads in this process and
client processes, local and remote, all on shared topics of one engine, with
payloads from empty to 1 MiB.

Every message must be received exactly once and byte for byte, and each
consumer must see each producer's messages on a topic in push order. Bounded
in count so that it finishes in well under a minute.
"""

import collections
import inspect
import json
import os
import random
import struct
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

import kelvoq

QUEUE = "delivery-stress"
TOPICS = ["t0", "t1", "t2", "t3"]
PER_PRODUCER = 500
MAX_BODY = 1 << 20
MAGIC = b"KLVQ"

LOCAL_PRODUCERS = [0, 1]
REMOTE_PRODUCERS = [2, 3]
PROCESS_PRODUCERS = [4, 5]
# (topic index, how): t0 has two local consumers, t1 a remote thread, t2
# two client processes, t3 a local thread and a client process.
CONSUMERS = [(0, "local"), (0, "local"), (1, "remote"), (2, "process"), (2, "process"), (3, "local"), (3, "process")]
DEADLINE = 120


# ---- what is pushed, shared with the client processes ----------------------
#
# A message carries its producer, topic and sequence number, and its bytes
# follow from those, so a torn, mixed or foreign message is caught. Empty
# messages carry nothing and are only counted.


def body(producer, topic, seq, size):
    if seq % 7 == 3:
        return bytes(size)  # all zero bytes
    return random.Random(producer * 1_000_003 + topic * 1009 + seq).randbytes(size)


def plan(producer):
    """The (topic index, content) pairs a producer pushes, in push order."""
    rng = random.Random(producer)
    seqs = [0] * len(TOPICS)
    out = []
    for n in range(PER_PRODUCER):
        topic = rng.randrange(len(TOPICS))
        roll = rng.random()
        if roll < 0.05:
            out.append((topic, b""))
            continue
        if n == 0:
            size = MAX_BODY
        elif n == 1:
            size = 0
        elif roll < 0.75:
            size = rng.randrange(0, 1024)
        elif roll < 0.94:
            size = rng.randrange(1024, 64 * 1024)
        else:
            size = rng.randrange(64 * 1024, MAX_BODY + 1)
        seq = seqs[topic]
        seqs[topic] += 1
        head = MAGIC + struct.pack("<HHII", producer, topic, seq, size)
        out.append((topic, head + body(producer, topic, seq, size)))
    return out


def identify(content, topic):
    """(producer, topic, seq) of a received message, None for an empty one;
    raises for bytes no producer pushed to this topic."""
    if content == b"":
        return None
    if content[:4] != MAGIC or len(content) < 16:
        raise ValueError("foreign message")
    producer, sent_topic, seq, size = struct.unpack("<HHII", content[4:16])
    if sent_topic != topic or len(content) != 16 + size:
        raise ValueError(f"message for topic {sent_topic} of {size} bytes arrived torn or misrouted")
    if content[16:] != body(producer, sent_topic, seq, size):
        raise ValueError(f"message {producer}/{sent_topic}/{seq} arrived with other bytes")
    return producer, sent_topic, seq


# ---- client processes ------------------------------------------------------

CLIENT_MAIN = r"""
import json, sys, threading, kelvoq

role, url, number = sys.argv[1], sys.argv[2], int(sys.argv[3])
client = kelvoq.KelvoClient(url)
queue = client.get_queue(QUEUE)
if role == "produce":
    for topic, content in plan(number):
        queue.push(TOPICS[topic], content)
    # Requests on one connection run in order: once this pop is answered,
    # every push above is in the queue.
    queue.push(f"sync-{number}", b"")
    assert queue.pop(f"sync-{number}", 30) is not None
else:
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while True:
        stopping = stop.is_set()
        message = queue.pop(TOPICS[number], 1)
        if message is None:
            if stopping:
                break
            continue
        print(json.dumps(identify(message.content, number)), flush=True)
client.close()
"""


def client_script():
    constants = {name: globals()[name] for name in ("QUEUE", "TOPICS", "PER_PRODUCER", "MAX_BODY", "MAGIC")}
    lines = ["import random, struct"]
    lines += [f"{name} = {value!r}" for name, value in constants.items()]
    lines += [inspect.getsource(function) for function in (body, plan, identify)]
    return "\n".join(lines) + CLIENT_MAIN


def spawn(role, url, number):
    env = dict(os.environ)
    # The client processes import the very kelvoq this test uses.
    paths = [os.path.dirname(os.path.abspath(kelvoq.__file__)), *sys.path]
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    return subprocess.Popen(
        [sys.executable, "-c", client_script(), role, url, str(number)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


@pytest.fixture
def eight_workers(free_port):
    # A waiting pop holds its worker, and every other connection dealt to
    # that worker waits with it: one worker per remote connection here.
    url = f"tcp://127.0.0.1:{free_port}"
    engine = kelvoq.KelvoEngine(url, 8)
    assert engine.run() == 0
    yield SimpleNamespace(engine=engine, url=url)
    engine.stop()
    engine.destroy()


def test_every_message_arrives_once_intact_and_in_order(eight_workers):
    server = eight_workers
    deadline = time.monotonic() + DEADLINE
    errors = []
    logs = [[] for _ in CONSUMERS]
    stop = threading.Event()

    def guarded(work):
        def run(*args):
            try:
                work(*args)
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        return run

    @guarded
    def produce(producer, queue):
        for topic, content in plan(producer):
            queue.push(TOPICS[topic], content)
        if isinstance(queue, kelvoq.KelvoWQueue):
            # Requests on one connection run in order: once this pop is
            # answered, every push above is in the queue.
            queue.push(f"sync-{producer}", b"")
            assert queue.pop(f"sync-{producer}", 30) is not None

    @guarded
    def consume(index, topic, queue):
        while time.monotonic() < deadline:
            stopping = stop.is_set()
            message = queue.pop(TOPICS[topic], 1)
            if message is None:
                if stopping:
                    return
                continue
            logs[index].append(identify(message.content, topic))

    clients = []

    def remote_queue():
        clients.append(kelvoq.KelvoClient(server.url))
        return clients[-1].get_queue(QUEUE)

    local = server.engine.get_queue(QUEUE)
    consumer_threads, consumer_processes = [], {}
    for index, (topic, how) in enumerate(CONSUMERS):
        if how == "process":
            consumer_processes[index] = spawn("consume", server.url, topic)
        else:
            queue = remote_queue() if how == "remote" else local
            consumer_threads.append(threading.Thread(target=consume, args=(index, topic, queue)))
    producer_threads = [threading.Thread(target=produce, args=(p, local)) for p in LOCAL_PRODUCERS]
    producer_threads += [threading.Thread(target=produce, args=(p, remote_queue())) for p in REMOTE_PRODUCERS]
    producer_processes = [spawn("produce", server.url, p) for p in PROCESS_PRODUCERS]
    try:
        for thread in consumer_threads + producer_threads:
            thread.start()
        for thread in producer_threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
        for process in producer_processes:
            _, err = process.communicate(timeout=max(0.1, deadline - time.monotonic()))
            assert process.returncode == 0, err
        stop.set()
        for thread in consumer_threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
        for index, process in consumer_processes.items():
            out, err = process.communicate("", timeout=max(0.1, deadline - time.monotonic()))
            assert process.returncode == 0, err
            logs[index] = [None if line == "null" else tuple(json.loads(line)) for line in out.splitlines()]
    finally:
        stop.set()
        for process in producer_processes + list(consumer_processes.values()):
            if process.poll() is None:
                process.kill()
                process.communicate()
        for client in clients:
            client.close()
    assert not any(t.is_alive() for t in consumer_threads + producer_threads), "a thread missed the deadline"
    assert not errors, errors

    expected = collections.Counter()
    expected_empty = collections.Counter()
    for producer in LOCAL_PRODUCERS + REMOTE_PRODUCERS + PROCESS_PRODUCERS:
        seqs = collections.Counter()
        for topic, content in plan(producer):
            if content:
                expected[(producer, topic, seqs[topic])] += 1
                seqs[topic] += 1
            else:
                expected_empty[topic] += 1
    received = collections.Counter()
    received_empty = collections.Counter()
    for (topic, _), log in zip(CONSUMERS, logs):
        last = {}
        for item in log:
            if item is None:
                received_empty[topic] += 1
                continue
            received[item] += 1
            producer, _, seq = item
            assert seq > last.get(producer, -1), f"producer {producer} out of order on topic {topic}"
            last[producer] = seq
    assert received == expected, "messages lost or delivered twice"
    assert received_empty == expected_empty
    # Nothing is left behind: a marker pushed now is the next message.
    for topic in TOPICS:
        local.push(topic, b"marker")
        assert local.pop(topic, 1).content == b"marker"
