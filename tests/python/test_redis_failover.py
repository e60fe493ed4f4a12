"""A Redis Cluster master dies (kill -9) under producers that push with
confirm=True and consumers that reserve and acknowledge. Once the cluster has
promoted the master's replica, both sides go on without a restart; no
confirmed message may be lost. Duplicates are allowed (at least once) and
reported."""

import threading
import time

import pytest

import redis_servers

kelvoq_redis = pytest.importorskip("kelvoq_redis", reason="kelvoq_redis needs redis-py: pip install '.[redis]'")

pytestmark = pytest.mark.redis

TOPICS = [f"t{i}" for i in range(6)]


@pytest.fixture
def cluster(tmp_path):
    redis_servers.require_redis()
    with redis_servers.cluster(tmp_path) as nodes:
        yield nodes


def _replica_of(nodes, master_port):
    for node in nodes:
        info = redis_servers.cli(node.port, "INFO", "replication")
        if f"master_port:{master_port}" in info:
            return node
    raise AssertionError(f"no replica of {master_port}")


def test_killing_a_master_loses_no_confirmed_push(cluster):
    name = "failover"
    url = f"redis://127.0.0.1:{cluster[0].port}"
    stop_producing = threading.Event()
    stop_consuming = threading.Event()
    confirmed = set()
    unconfirmed = []
    received = []
    errors = []
    lock = threading.Lock()

    def produce(index):
        with kelvoq_redis.connect(url, cluster=True, retry_for=20) as client:
            q = client.get_queue(name)
            sent = 0
            while not stop_producing.is_set():
                topic = TOPICS[sent % len(TOPICS)]
                content = f"{index}-{sent}"
                try:
                    q.push(topic, content, confirm=True)
                except Exception as exc:  # noqa: BLE001 - counted, not fatal
                    unconfirmed.append((content, repr(exc)))
                else:
                    with lock:
                        confirmed.add(content)
                sent += 1

    def consume():
        with kelvoq_redis.connect(url, cluster=True, retry_for=20) as client:
            q = client.get_queue(name)
            while not stop_consuming.is_set():
                for topic in TOPICS:
                    try:
                        batch = q.reserve_many(topic, 50, 0.01, lease=1.0)
                        if batch:
                            q.ack_many(batch)
                    except Exception as exc:  # noqa: BLE001 - reported below
                        errors.append(repr(exc))
                        continue
                    with lock:
                        received.extend(m.content.decode() for m in batch)

    threads = [threading.Thread(target=produce, args=(i,)) for i in range(2)]
    threads += [threading.Thread(target=consume) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        time.sleep(1.0)
        with kelvoq_redis.connect(url, cluster=True) as probe:
            node = probe._redis.get_node_from_key(probe.get_queue(name)._keys(TOPICS[0]).ready)
        victim = next(n for n in cluster if n.port == node.port)
        heir = _replica_of(cluster, victim.port)
        before = len(confirmed)
        killed_at = time.monotonic()
        victim.kill()
        end = time.monotonic() + 20
        while heir.role() != "master":
            assert time.monotonic() < end, "the replica was never promoted"
            time.sleep(0.05)
        promoted_after = time.monotonic() - killed_at
        # Both sides must make progress on the new master without a restart.
        during = (len(confirmed), len(received))
        end = time.monotonic() + 20
        while len(confirmed) < during[0] + 100 or len(received) < during[1] + 100:
            assert time.monotonic() < end, "producers or consumers did not go on after the failover"
            time.sleep(0.05)
        recovered_after = time.monotonic() - killed_at
    finally:
        stop_producing.set()
        for thread in threads[:2]:
            thread.join(60)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        with lock:
            if confirmed <= set(received):
                break
        time.sleep(0.1)
    stop_consuming.set()
    for thread in threads[2:]:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)

    lost = confirmed - set(received)
    duplicated = len(received) - len(set(received))
    report = (
        f"confirmed {len(confirmed)} (before the kill {before}), unconfirmed {len(unconfirmed)}, "
        f"received {len(received)}, lost {len(lost)}, duplicated {duplicated}, "
        f"promoted after {promoted_after:.1f} s, both sides on again after {recovered_after:.1f} s, "
        f"consumer errors {len(errors)}"
    )
    print(report)
    assert not lost, report + f"; lost e.g. {sorted(lost)[:5]}"
    assert before > 0 and len(confirmed) > before
