"""Quick figures for kelvoq_redis: its overhead over raw redis-py on the same
server, leases against plain pops, and one shard against three.

    python bench/redis_probe.py [--n 20000] [--repeats 5]

Starts its own redis-server (persistence off) and a cluster of three masters
(no replicas, so that the shards do nothing but serve) on free 127.0.0.1
ports, in a temporary directory, and kills them at the end. Each figure is
the median of the repeats, the contenders' repeats interleaved; compare
ratios within one run.
"""

import argparse
import multiprocessing
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import redis  # noqa: E402
import redis_servers  # noqa: E402

import kelvoq_redis  # noqa: E402

PAYLOAD = b"x" * 64


def rate(count, work):
    start = time.perf_counter()
    work()
    return count / (time.perf_counter() - start)


def one_at_a_time(url, n):
    raw = redis.Redis.from_url(url)
    q = kelvoq_redis.connect(url).get_queue("probe")
    key = "raw-probe"

    def raw_push():
        for _ in range(n):
            raw.lpush(key, PAYLOAD)

    def raw_pop():
        for _ in range(n):
            raw.blpop([key], 1)

    def our_push():
        for _ in range(n):
            q.push("t", PAYLOAD)

    def our_pop():
        for _ in range(n):
            q.pop("t", 1)

    return {
        "raw LPUSH": rate(n, raw_push),
        "kelvoq_redis push": rate(n, our_push),
        "raw BLPOP": rate(n, raw_pop),
        "kelvoq_redis pop": rate(n, our_pop),
    }


def batches(url, n):
    raw = redis.Redis.from_url(url)
    q = kelvoq_redis.connect(url).get_queue("probe")
    key = "raw-probe"
    items = [PAYLOAD] * 100

    def raw_push():
        for _ in range(n // 100):
            pipe = raw.pipeline(transaction=False)
            for item in items:
                pipe.lpush(key, item)
            pipe.execute()

    def raw_pop():
        for _ in range(n // 100):
            raw.lpop(key, 100)

    def our_push():
        for _ in range(n // 100):
            q.push_many("t", items)

    def our_pop():
        for _ in range(n // 100):
            q.pop_many("t", 100, 1)

    return {
        "raw LPUSH pipelined by 100": rate(n, raw_push),
        "kelvoq_redis push_many by 100": rate(n, our_push),
        "raw LPOP count 100": rate(n, raw_pop),
        "kelvoq_redis pop_many by 100": rate(n, our_pop),
    }


def leases(url, n):
    q = kelvoq_redis.connect(url).get_queue("probe")
    n //= 4

    def push_pop():
        for _ in range(n):
            q.push("l", PAYLOAD)
            q.pop("l", 1)

    def push_reserve_ack():
        for _ in range(n):
            q.push("l", PAYLOAD)
            q.ack(q.reserve("l", 1))

    def batch_pop():
        for _ in range(n // 100):
            q.push_many("l", [PAYLOAD] * 100)
            q.pop_many("l", 100, 1)

    def batch_lease():
        for _ in range(n // 100):
            q.push_many("l", [PAYLOAD] * 100)
            q.ack_many(q.reserve_many("l", 100, 1))

    return {
        "push + pop": rate(n, push_pop),
        "push + reserve + ack": rate(n, push_reserve_ack),
        "push_many + pop_many by 100": rate(n, batch_pop),
        "push_many + reserve_many + ack_many by 100": rate(n, batch_lease),
    }


def _worker(url, cluster, index, seconds, out):
    q = kelvoq_redis.connect(url, cluster=cluster).get_queue("shards")
    topics = [f"w{index}-{i}" for i in range(8)]
    items = [PAYLOAD] * 100
    moved = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for topic in topics:
            q.push_many(topic, items)
            moved += len(q.pop_many(topic, 100, 1))
    out.put(moved)


def shards(url, cluster, processes=4, seconds=3.0):
    """Messages pushed and popped per second by `processes` client processes,
    each on 8 topics of its own, by batches of 100."""
    out = multiprocessing.Queue()
    workers = [
        multiprocessing.Process(target=_worker, args=(url, cluster, i, seconds, out)) for i in range(processes)
    ]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    total = sum(out.get(timeout=60) for _ in workers)
    for worker in workers:
        worker.join(30)
    return total / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    redis_servers.require_redis = lambda: None
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "one").mkdir()
        (root / "three").mkdir()
        with redis_servers.single_server(root / "one") as node, redis_servers.cluster(root / "three", 3, 0) as nodes:
            single = f"redis://127.0.0.1:{node.port}"
            clustered = f"redis://127.0.0.1:{nodes[0].port}"
            figures = {}
            for _ in range(args.repeats):
                for probe in (one_at_a_time, batches, leases):
                    for name, value in probe(single, args.n).items():
                        figures.setdefault(name, []).append(value)
                figures.setdefault("1 shard, 4 processes, batches of 100", []).append(shards(single, False))
                figures.setdefault("3 shards, 4 processes, batches of 100", []).append(shards(clustered, True))
    median = {name: statistics.median(values) for name, values in figures.items()}
    version = subprocess.run(["redis-server", "--version"], capture_output=True, text=True).stdout.split()[2]
    print(f"redis-server {version}, redis-py {redis.__version__}, {args.repeats} repeats, n={args.n}")
    for name, value in median.items():
        print(f"{name:48s} {value:12,.0f} msg/s")

    def ratio(a, b):
        return median[a] / median[b]

    print()
    for text, a, b, bound in [
        ("push vs raw LPUSH", "kelvoq_redis push", "raw LPUSH", 0.9),
        ("pop vs raw BLPOP", "kelvoq_redis pop", "raw BLPOP", 0.9),
        ("push_many vs pipelined LPUSH", "kelvoq_redis push_many by 100", "raw LPUSH pipelined by 100", 0.9),
        ("pop_many vs LPOP count", "kelvoq_redis pop_many by 100", "raw LPOP count 100", 0.9),
        ("reserve+ack vs pop, one at a time", "push + reserve + ack", "push + pop", 0.5),
        (
            "reserve_many+ack_many vs pop_many",
            "push_many + reserve_many + ack_many by 100",
            "push_many + pop_many by 100",
            0.5,
        ),
        ("3 shards vs 1", "3 shards, 4 processes, batches of 100", "1 shard, 4 processes, batches of 100", None),
    ]:
        value = ratio(a, b)
        verdict = "" if bound is None else ("met" if value >= bound else "MISSED") + f" (>= {bound}x)"
        print(f"{text:40s} {value:6.2f}x {verdict}")


if __name__ == "__main__":
    main()
