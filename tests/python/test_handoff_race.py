"""Remote pops that must not wait, racing pushes: as a user first met it, an
engine with two workers, consumers each with a client of their own looping
pop_nowait, and producers pushing slowly, locally and remotely. Every message
must arrive exactly once and the engine must survive. Run in a fresh
interpreter, so that a crash fails this test instead of the whole session."""

import pytest

RACE = """
import socket, sys, threading, time
import kelvoq

with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
url = f"tcp://127.0.0.1:{port}"
engine = kelvoq.KelvoEngine(url, 2)
assert engine.run() == 0
local = engine.get_queue("q")
producing = threading.Event()
producing.set()
received, errors, lock = [], [], threading.Lock()


def consume():
    try:
        with kelvoq.KelvoClient(url) as client:
            queue = client.get_queue("q")
            while True:
                done = not producing.is_set()
                got = [m for m in [queue.pop_nowait("t")] if m is not None]
                with lock:
                    received.extend(m.content for m in got)
                if done and not got:
                    return
    except BaseException as error:
        errors.append(repr(error))


def remote_push(contents):
    with kelvoq.KelvoClient(url) as client:
        queue = client.get_queue("q")
        for i in range(len(contents)):
            if time.monotonic() > until:
                del contents[i:]
                break
            queue.push("t", contents[i])
            time.sleep(0.0002)
        # Served in order on this connection: once this answers, every push
        # above is in.
        queue.size("t")


consumers = [threading.Thread(target=consume) for _ in range({consumers})]
for thread in consumers:
    thread.start()
until = time.monotonic() + {seconds}
remote_contents = [b"r%06d" % i + b"." * 56 for i in range(100000)]
remote = threading.Thread(target=remote_push, args=(remote_contents,))
remote.start()
local_contents = []
while time.monotonic() < until:
    local_contents.append(b"l%06d" % len(local_contents) + b"." * 56)
    local.push("t", local_contents[-1])
    time.sleep(0.0002)
remote.join()
producing.clear()
for thread in consumers:
    thread.join()
assert not errors, errors
assert len(received) == len(set(received)), "a message came twice"
assert sorted(received) == sorted(local_contents + remote_contents), "messages were lost"
assert engine.stats()["parked_pops"] == 0
engine.stop()
engine.destroy()
print("ok")
"""


@pytest.mark.timeout(120)
def test_pop_nowait_racing_local_and_remote_pushes_delivers_each_message_once(run_python):
    # Three seconds of pushes 0.2 ms apart from each producer: long enough
    # that the window of the old fault was met in every run.
    done = run_python(RACE.replace("{consumers}", "4").replace("{seconds}", "3"), timeout=100)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
