"""The asyncio client beside the blocking one, by hand: round trip, single
pushes, batched pushes, pops; and, where they are installed, the asyncio
clients of Redis (LPUSH) and NATS (publish) pushing to servers this script
starts on 127.0.0.1. Not part of any run; prints medians of a few rounds so
that a busy machine shows as spread, not as a figure.

    python bench/asyncio_vs_blocking.py [rounds]

The server runs in a child process on 127.0.0.1, so that the clients never
wait for its threads' share of this interpreter's lock. Every loop is
bounded; the child ends with its standard input.
"""

import asyncio
import collections
import socket
import statistics
import subprocess
import sys
import time

import kelvoq
import kelvoq_asyncio

ROUND_TRIPS = 5000
MESSAGES = 100_000
BATCH = 100
PAYLOAD = b"x" * 64


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_server(url):
    code = (
        "import sys, kelvoq\n"
        f"e = kelvoq.KelvoEngine({url!r}, 2)\n"
        "assert e.run() == 0\n"
        "print('up', flush=True)\n"
        "sys.stdin.read()\n"
        "e.stop(); e.destroy()\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "up"
    return child


def median_of(samples):
    return sorted(samples)[len(samples) // 2]


def blocking(url):
    client = kelvoq.KelvoClient(url)
    queue = client.get_queue("blocking")
    for _ in range(500):
        queue.push("rt", PAYLOAD)
        queue.pop("rt", 1)
    trips = []
    for _ in range(ROUND_TRIPS):
        started = time.perf_counter()
        queue.push("rt", PAYLOAD)
        queue.pop("rt", 1)
        trips.append(time.perf_counter() - started)
    started = time.perf_counter()
    for _ in range(MESSAGES):
        queue.push("p", PAYLOAD)
    # A round trip behind them: the server has taken every push.
    queue.push("end", b"")
    queue.pop("end", 5)
    pushes = MESSAGES / (time.perf_counter() - started)
    batch = [PAYLOAD] * BATCH
    started = time.perf_counter()
    for _ in range(MESSAGES // BATCH):
        queue.push_many("m", batch)
    queue.push("end", b"")
    queue.pop("end", 5)
    batched = MESSAGES / (time.perf_counter() - started)
    started = time.perf_counter()
    for _ in range(MESSAGES):
        queue.pop("p", 1)
    pops = MESSAGES / (time.perf_counter() - started)
    while queue.pop_many("m", 65535, 0.01):
        pass
    client.close()
    return {"rt p50 us": median_of(trips) * 1e6, "push/s": pushes, f"push_many({BATCH}) msg/s": batched, "pop/s": pops}


async def redis_pushes(port):
    import redis.asyncio

    client = redis.asyncio.Redis(host="127.0.0.1", port=port)
    count = MESSAGES // 10  # one round trip each: a tenth is plenty
    started = time.perf_counter()
    for _ in range(count):
        await client.lpush("k", PAYLOAD)
    rate = count / (time.perf_counter() - started)
    await client.delete("k")
    await client.aclose()
    return {"push/s": rate}


async def nats_publishes(port):
    import nats

    client = await nats.connect(f"nats://127.0.0.1:{port}")
    started = time.perf_counter()
    for _ in range(MESSAGES):
        await client.publish("s", PAYLOAD)
    await client.flush()
    rate = MESSAGES / (time.perf_counter() - started)
    await client.close()
    return {"push/s": rate}


def start_peer(argv):
    """A peer server on 127.0.0.1, or None when it is not installed."""
    try:
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        return None
    time.sleep(0.5)
    return process


async def with_asyncio(url):
    async with await kelvoq_asyncio.connect(url) as client:
        queue = client.get_queue("asyncio")
        for _ in range(500):
            await queue.push("rt", PAYLOAD)
            await queue.pop("rt", 1)
        trips = []
        for _ in range(ROUND_TRIPS):
            started = time.perf_counter()
            await queue.push("rt", PAYLOAD)
            await queue.pop("rt", 1)
            trips.append(time.perf_counter() - started)
        started = time.perf_counter()
        for _ in range(MESSAGES):
            await queue.push("p", PAYLOAD)
        await queue.push("end", b"")
        await queue.pop("end", 5)
        pushes = MESSAGES / (time.perf_counter() - started)
        batch = [PAYLOAD] * BATCH
        started = time.perf_counter()
        for _ in range(MESSAGES // BATCH):
            await queue.push_many("m", batch)
        await queue.push("end", b"")
        await queue.pop("end", 5)
        batched = MESSAGES / (time.perf_counter() - started)
        started = time.perf_counter()
        for _ in range(MESSAGES):
            await queue.pop("p", 1)
        pops = MESSAGES / (time.perf_counter() - started)
        started = time.perf_counter()
        taken = 0
        while taken < MESSAGES:
            got = len(await queue.pop_many("m", BATCH, 1))
            assert got, "pop_many came back empty"
            taken += got
        batched_pops = MESSAGES / (time.perf_counter() - started)
    return {
        "rt p50 us": median_of(trips) * 1e6,
        "push/s": pushes,
        f"push_many({BATCH}) msg/s": batched,
        "pop/s": pops,
        f"pop_many({BATCH}) msg/s": batched_pops,
    }


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    url = f"tcp://127.0.0.1:{free_port()}"
    child = start_server(url)
    runs = {"blocking": lambda: blocking(url), "asyncio": lambda: asyncio.run(with_asyncio(url))}
    try:
        import uvloop
    except ImportError:
        pass
    else:
        runs["asyncio+uvloop"] = lambda: uvloop.run(with_asyncio(url))
    peers = []
    redis_port, nats_port = free_port(), free_port()
    redis_server = start_peer(["redis-server", "--bind", "127.0.0.1", "--port", str(redis_port), "--save", ""])
    if redis_server is not None:
        peers.append(redis_server)
        runs["redis asyncio"] = lambda: asyncio.run(redis_pushes(redis_port))
    nats_server = start_peer(["nats-server", "-a", "127.0.0.1", "-p", str(nats_port)])
    if nats_server is not None:
        peers.append(nats_server)
        runs["nats asyncio"] = lambda: asyncio.run(nats_publishes(nats_port))
    figures = collections.defaultdict(lambda: collections.defaultdict(list))
    try:
        for _ in range(rounds):
            for name, run in runs.items():
                for key, value in run().items():
                    figures[name][key].append(value)
    finally:
        child.stdin.close()
        child.wait(30)
        for peer in peers:
            peer.terminate()
            peer.wait(30)
    print(time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), f"{rounds} rounds, median (min-max)")
    for name, columns in figures.items():
        cells = [f"{key} {statistics.median(v):,.1f} ({min(v):,.0f}-{max(v):,.0f})" for key, v in columns.items()]
        print(f"{name:15} " + " | ".join(cells))


if __name__ == "__main__":
    main()
