"""kelvoq_redis beyond the shared conformance cases: its reaper and lease
bookkeeping driven hard by many threads, a holder killed while it holds
leases, the key layout's escaping, and confirmed pushes."""

import collections
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import redis_servers

kelvoq_redis = pytest.importorskip("kelvoq_redis", reason="kelvoq_redis needs redis-py: pip install '.[redis]'")

pytestmark = pytest.mark.redis


@pytest.fixture
def url(redis_url):
    return redis_url


@pytest.fixture
def name():
    return "l-" + uuid.uuid4().hex[:12]


def test_threads_racing_the_reaper_settle_every_message_once(url, name):
    """Eight threads share one client (its id blocks, its table of held
    leases, its reaper) and reserve with leases of 30 to 80 ms on four
    topics; each message is acknowledged, released, left to expire or
    touched and then acknowledged, at random. In the end every message was
    acknowledged exactly once, no two messages ever shared an id, and nothing
    is left ready or leased."""
    topics = ["a", "b", "c", "d"]
    total = 1200
    with kelvoq_redis.connect(url) as client:
        q = client.get_queue(name)
        for topic in topics:
            q.push_many(topic, (f"{topic}{i}" for i in range(total // len(topics))))
        acked = collections.Counter()
        ids = {}
        lock = threading.Lock()
        failures = []

        def work(seed):
            rng = random.Random(seed)
            idle = 0
            while idle < 20:
                topic = rng.choice(topics)
                batch = q.reserve_many(topic, rng.randint(1, 8), 0.02, lease=rng.uniform(0.03, 0.08))
                if not batch:
                    idle += 1
                    continue
                idle = 0
                with lock:
                    for message in batch:
                        if ids.setdefault(message.id, message.content) != message.content:
                            failures.append(f"id {message.id} for {message.content!r} and {ids[message.id]!r}")
                for message in batch:
                    action = rng.random()
                    if action < 0.15:
                        q.release(message, delay=rng.choice([0, 0.02]))
                        continue
                    if action < 0.25:
                        continue  # left to expire
                    if action < 0.35:
                        q.touch(message, 1.0)
                    if q.ack(message):
                        with lock:
                            acked[message.content] += 1

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert not any(thread.is_alive() for thread in threads)
        # Stragglers whose leases were still running when the threads ran dry.
        end = time.monotonic() + 10
        while len(acked) < total and time.monotonic() < end:
            for topic in topics:
                for message in q.reserve_many(topic, 100, 0.05):
                    if q.ack(message):
                        acked[message.content] += 1
        assert not failures
        assert len(acked) == total
        assert set(acked.values()) == {1}
        assert all(q.size(topic) == 0 and q.leased(topic) == 0 for topic in topics)


def test_a_killed_holder_loses_nothing(url, name):
    """A process reserves and dies with kill -9 before it acknowledges: its
    messages come back when their leases end, with one more delivery."""
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import sys, time, kelvoq_redis
                q = kelvoq_redis.connect({url!r}).get_queue({name!r})
                got = q.reserve_many("t", 10, 5, lease=0.5)
                print(len(got), flush=True)
                time.sleep(60)
                """
            ),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        with kelvoq_redis.connect(url) as client:
            q = client.get_queue(name)
            q.push_many("t", ["x", "y", "z"])
            assert holder.stdout.readline().strip() == "3"
            holder.send_signal(signal.SIGKILL)
            holder.wait(10)
            assert q.leased("t") == 3
            back = q.reserve_many("t", 10, 5)
            back += q.reserve_many("t", 10, 1)
            assert [(m.content, m.deliveries) for m in back] == [(b"x", 2), (b"y", 2), (b"z", 2)]
            assert q.ack_many(back) == 3
    finally:
        holder.kill()
        holder.wait(10)
        holder.stdout.close()


@pytest.mark.parametrize(
    ("first", "second"),
    [
        (("a:b", "c"), ("a", "b:c")),
        (("{x}", "t"), ("%7Bx%7D", "t")),
        (("}", "{"), ("%7D", "%7B")),
    ],
)
def test_names_never_share_keys(url, first, second):
    """Names with the characters of the key layout (':' between queue and
    topic, braces of the hash tag, '%' of the escapes) keep their own keys."""
    with kelvoq_redis.connect(url) as client:
        prefix = uuid.uuid4().hex[:6]
        one = client.get_queue(prefix + first[0])
        two = client.get_queue(prefix + second[0])
        one.push(first[1], "one")
        two.push(second[1], "two")
        assert one.pop(first[1], 1).content == b"one"
        assert two.pop(second[1], 1).content == b"two"


def test_a_confirmed_push_without_replicas_does_not_wait(url, name):
    """A server with no replica stores the message and answers: there is
    nobody to wait for, so the push must not sit out the WAIT timeout."""
    with kelvoq_redis.connect(url, confirm_timeout=5.0) as client:
        q = client.get_queue(name)
        start = time.monotonic()
        assert q.push("t", "one", confirm=True) == 0
        assert q.push_many("t", ["two", "three"], confirm=True) == 2
        assert time.monotonic() - start < 4
        assert [m.content for m in q.pop_many("t", 10, 1)] == [b"one", b"two", b"three"]


def test_a_closed_client_refuses_calls(url, name):
    client = kelvoq_redis.connect(url)
    q = client.get_queue(name)
    client.close()
    with pytest.raises(kelvoq_redis.KelvoException, match="Client is not connected."):
        q.push("t", "x")
    assert client.connected is False


@pytest.mark.parametrize("target", ["tcp://127.0.0.1:1", "127.0.0.1:6379", "redis://"])
def test_a_url_that_is_not_redis_is_refused(target):
    with pytest.raises(kelvoq_redis.KelvoException, match="is invalid"):
        kelvoq_redis.connect(target)


def test_nothing_listening_is_a_kelvo_exception():
    (port,) = redis_servers.free_ports(1)
    with pytest.raises(kelvoq_redis.KelvoException, match="Cannot connect"):
        kelvoq_redis.connect(f"redis://127.0.0.1:{port}", retry_for=0)


# ---------------------------------------------------------------------------
# The command line takes redis:// URLs.


def test_cli_push_pop_and_stats_on_redis(url, name, capsysbinary):
    import kelvoq_cli

    assert kelvoq_cli.main(["push", url, name, "t", "hello"]) == 0
    assert kelvoq_cli.main(["push", url + "?cluster=0", name, "t", "world"]) == 0
    capsysbinary.readouterr()
    assert kelvoq_cli.main(["pop", url, name, "t", "--count", "2", "--newline", "--timeout", "1"]) == 0
    assert capsysbinary.readouterr().out == b"hello\nworld\n"
    assert kelvoq_cli.main(["pop", url, name, "t", "--timeout", "1"]) == kelvoq_cli.EXIT_NO_MESSAGE
    assert kelvoq_cli.main(["stats", url, "--json"]) == 0
    assert b'"shards": 1' in capsysbinary.readouterr().out


def test_cli_on_a_cluster(redis_cluster_url, name, capsysbinary):
    import kelvoq_cli

    url = redis_cluster_url + "?cluster=1"
    assert kelvoq_cli.main(["push", url, name, "t", "clustered"]) == 0
    capsysbinary.readouterr()
    assert kelvoq_cli.main(["pop", url, name, "t", "--timeout", "1"]) == 0
    assert capsysbinary.readouterr().out == b"clustered"
    assert kelvoq_cli.main(["stats", url]) == 0
    assert b"shards" in capsysbinary.readouterr().out


def test_cli_consume_on_redis_acks_and_retries(url, name, tmp_path):
    import subprocess
    import sys

    with kelvoq_redis.connect(url) as client:
        queue = client.get_queue(name)
        queue.push_many("t", [b"one", b"two"])
        # Each message fails its first run and succeeds on the next.
        script = f'read x; if [ -e {tmp_path}/"$x" ]; then echo "$x done"; else touch {tmp_path}/"$x"; exit 3; fi'
        done = subprocess.run(
            [sys.executable, "-m", "kelvoq_cli", "consume", url, name, "t", "--timeout", "3", "--lease", "5",
             "--retry-delay", "0.2", "--", "sh", "-c", script],
            capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
        )
        assert done.returncode == 0, done.stderr
        assert sorted(done.stdout.splitlines()) == ["one done", "two done"]
        assert done.stderr.count("exit status 3; released") == 2
        assert (queue.size("t"), queue.leased("t")) == (0, 0)


def test_cli_reports_a_redis_server_that_is_not_there(capsys):
    import kelvoq_cli

    (port,) = redis_servers.free_ports(1)
    assert kelvoq_cli.main(["stats", f"redis://127.0.0.1:{port}"]) == kelvoq_cli.EXIT_FAILURE
    err = capsys.readouterr().err
    assert "Cannot connect" in err and err.count("\n") == 1
