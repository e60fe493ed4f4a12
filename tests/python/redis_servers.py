"""Redis servers for the tests: a single server and a cluster of three
masters with one replica each, from Debian's redis-server and redis-cli, on
free ports of 127.0.0.1, in a temporary directory, killed at the end."""

import contextlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

REDIS_SERVER = shutil.which("redis-server")
REDIS_CLI = shutil.which("redis-cli")
MISSING = "needs redis-server and redis-cli (apt-get install redis-server redis-tools)"
# How long a cluster takes to declare a master dead and promote its replica
# is about twice this.
NODE_TIMEOUT_MS = 1000


def free_ports(count):
    """Distinct free ports. A node also listens on its port + 10000, so
    that one must be free too."""
    ports = []
    while len(ports) < count:
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        if port + 10000 > 65535 or port in ports:
            continue
        with socket.socket() as bus:
            try:
                bus.bind(("127.0.0.1", port + 10000))
            except OSError:
                continue
        ports.append(port)
    return ports


def cli(port, *args, timeout=10):
    done = subprocess.run(
        [REDIS_CLI, "-h", "127.0.0.1", "-p", str(port), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
    return done.stdout.strip()


def _wait(check, what, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


class Node:
    def __init__(self, directory, port, cluster):
        self.port = port
        self.directory = directory
        self.cluster = cluster
        self.process = None

    def start(self):
        args = [
            REDIS_SERVER,
            "--port", str(self.port), "--bind", "127.0.0.1", "--dir", str(self.directory),
            "--save", "", "--appendonly", "no", "--protected-mode", "no", "--loglevel", "warning",
            "--logfile", str(self.directory / f"{self.port}.log"),
        ]  # fmt: skip
        if self.cluster:
            args += [
                "--cluster-enabled", "yes",
                "--cluster-config-file", f"nodes-{self.port}.conf",
                "--cluster-node-timeout", str(NODE_TIMEOUT_MS),
                # A master whose replicas are all gone keeps serving its slots.
                "--cluster-require-full-coverage", "no",
                "--cluster-replica-validity-factor", "0",
            ]  # fmt: skip
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        _wait(lambda: cli(self.port, "PING") == "PONG", f"redis-server on port {self.port}")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(10)

    def role(self):
        return cli(self.port, "ROLE").split("\n", 1)[0]


@contextlib.contextmanager
def single_server(directory):
    (node,) = [Node(directory, port, cluster=False) for port in free_ports(1)]
    try:
        node.start()
        yield node
    finally:
        node.kill()


@contextlib.contextmanager
def cluster(directory, masters=3, replicas=1):
    """A cluster whose every node answers with cluster_state:ok; yields its
    nodes (masters first, as redis-cli assigns them)."""
    nodes = [Node(directory, port, cluster=True) for port in free_ports(masters * (1 + replicas))]
    try:
        for node in nodes:
            node.start()
        addresses = [f"127.0.0.1:{node.port}" for node in nodes]
        done = subprocess.run(
            [REDIS_CLI, "--cluster", "create", *addresses, "--cluster-replicas", str(replicas), "--cluster-yes"],
            capture_output=True,
            text=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )
        if done.returncode != 0:
            raise RuntimeError(f"redis-cli --cluster create failed: {done.stdout}{done.stderr}")
        wait_healthy(nodes, masters * replicas)
        yield nodes
    finally:
        for node in nodes:
            node.kill()


def wait_healthy(nodes, replicas, limit=30.0):
    """Every live node reports cluster_state:ok and `replicas` replicas
    are linked to their masters, so that WAIT has a replica to count on."""

    def healthy():
        for node in nodes:
            if node.process.poll() is not None:
                continue
            if "cluster_state:ok" not in cli(node.port, "CLUSTER", "INFO"):
                return False
        linked = [
            n
            for n in nodes
            if n.process.poll() is None and "master_link_status:up" in cli(n.port, "INFO", "replication")
        ]
        return len(linked) >= replicas

    _wait(healthy, "a healthy cluster", limit)


def require_redis():
    if REDIS_SERVER is None or REDIS_CLI is None:
        pytest.skip(MISSING)
