"""`kelvoq consume`: runs a command once per reserved message.

Loaded by kelvoq_cli only for this command, so that the others start without
asyncio.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys

from collections.abc import Awaitable, Callable

import kelvoq
import kelvoq_asyncio

Connect = Callable[[str], Awaitable[kelvoq_asyncio.KelvoAsyncClient]]


class Failure(Exception):
    """The connection was lost or the command could not be started."""


def run(args: argparse.Namespace, queue_name: bytes, topic: bytes, command: list[str], connect: Connect) -> int:
    """Consumes until stopped; the exit status (0, or 130 after SIGINT).
    Raises Failure when the connection is lost or the command cannot be
    started, and whatever `connect` raises."""
    return asyncio.run(_Consumer(args, queue_name, topic, command, connect).run())


def _lost_because(exc: kelvoq.KelvoException) -> str:
    """Why a worker's connection ended, as push, pop and stats say it: a
    server that requires a token answers a client without one with its
    challenge, and that client is told so."""
    if str(exc).startswith("Server requires authentication"):
        return "the server requires authentication (give --auth-token-file or set KELVOQ_AUTH_TOKEN)"
    return "the connection was lost"


def retry_delay(deliveries: int, first: float, cap: float) -> float:
    """Seconds a message stays invisible after its `deliveries`-th delivery
    failed: doubling from `first`, at most `cap`."""
    if first <= 0:
        return 0.0
    # Past 2 ** 64 the cap has long been reached; this keeps the power small.
    return min(first * 2.0 ** min(max(deliveries - 1, 0), 64), cap)


def describe_status(returncode: int) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"killed by {name}"
    return f"exit status {returncode}"


class _Consumer:
    """Runs `consume`: one client per worker, each reserving one message at
    a time and running the command on it.

    A worker never reserves while its command runs, so its connection is
    free for the touches that keep the lease. A stop (SIGINT, SIGTERM, or a
    failure of one worker) ends the waiting reserves (a message that reaches
    a cancelled reserve is released at once by the client) and lets the
    commands still running finish; a signal is passed on to them first. Each
    is acknowledged if it exits 0 and released at once otherwise. A second
    signal kills them. A worker whose own connection is lost kills its
    command: the server has taken the message back already.
    """

    def __init__(
        self, args: argparse.Namespace, queue_name: bytes, topic: bytes, command: list[str], connect: Connect
    ) -> None:
        self.args = args
        self.connect = connect
        self.queue_name = queue_name
        self.topic = topic
        self.command = command
        self.lease: float = args.lease
        self.stop_signal: int | None = None
        self.failure: str | None = None
        self.children: set[asyncio.subprocess.Process] = set()

    async def run(self) -> int:
        self.stopping = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, self._on_signal, sig)
        clients: list[kelvoq_asyncio.KelvoAsyncClient] = []
        try:
            for _ in range(self.args.concurrency):
                if self.stopping.is_set():
                    break
                clients.append(await self.connect(self.args.url))
            await asyncio.gather(*(self._work(client) for client in clients))
        finally:
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.remove_signal_handler(sig)
            for client in clients:
                await client.close()
        if self.failure is not None:
            raise Failure(self.failure)
        if self.stop_signal == signal.SIGINT:
            return 128 + signal.SIGINT
        return 0

    def _on_signal(self, sig: int) -> None:
        if self.stopping.is_set():
            for child in self.children:
                _signal_group(child, signal.SIGKILL)
            return
        self.stop_signal = sig
        self.stopping.set()
        for child in self.children:
            _signal_group(child, sig)

    def _fail(self, text: str) -> None:
        if self.failure is None:
            self.failure = text
        self.stopping.set()

    def _say(self, text: str) -> None:
        print(f"kelvoq consume: {text}", file=sys.stderr, flush=True)

    async def _work(self, client: kelvoq_asyncio.KelvoAsyncClient) -> None:
        queue = client.get_queue(self.queue_name)
        while not self.stopping.is_set():
            try:
                message = await self._reserve(queue)
            except kelvoq.KelvoException as exc:
                self._fail(f"consume from {self.args.url} failed: {_lost_because(exc)}")
                return
            if message is None:
                if self.stopping.is_set():
                    # Hang up at once: the server drops the reserve that was
                    # cancelled here, so a message another worker releases
                    # now is not handed to it, only to come straight back.
                    await client.close()
                elif self.args.timeout == 0:
                    # A wait without limit that comes back empty was ended
                    # by the server: stopped, or on its way to closing.
                    self._fail(f"consume from {self.args.url} failed: the server ended the wait (stopped or closed)")
                return
            try:
                await self._handle(queue, message)
            except kelvoq.KelvoException:
                self._fail(f"consume from {self.args.url} failed: the connection was lost")
                return

    async def _reserve(self, queue: kelvoq_asyncio.KelvoAsyncQueue) -> kelvoq.KelvoMessage | None:
        """The next message, or None once stopping or after --timeout."""
        # reserve_many counts any timeout in milliseconds, unlike reserve.
        reserving = asyncio.ensure_future(queue.reserve_many(self.topic, 1, self.args.timeout, self.lease))
        stopped = asyncio.ensure_future(self.stopping.wait())
        try:
            await asyncio.wait({reserving, stopped}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            stopped.cancel()
        if not reserving.done():
            reserving.cancel()
        try:
            messages = await reserving
        except asyncio.CancelledError:
            return None
        if messages and self.stopping.is_set():
            # Came in just as the stop did.
            await queue.release(messages[0])
            return None
        return messages[0] if messages else None

    async def _handle(self, queue: kelvoq_asyncio.KelvoAsyncQueue, message: kelvoq.KelvoMessage) -> None:
        try:
            child = await asyncio.create_subprocess_exec(
                *self.command, stdin=asyncio.subprocess.PIPE, process_group=0
            )
        except OSError as exc:
            await queue.release(message)
            self._fail(f"cannot run {self.command[0]!r}: {exc.strerror or exc}")
            return
        self.children.add(child)
        if self.stopping.is_set() and self.stop_signal is not None:
            _signal_group(child, self.stop_signal)
        feeding = asyncio.ensure_future(_feed(child, message.content or b""))
        finishing = asyncio.ensure_future(child.wait())
        held = True
        try:
            # Renewed at half the lease, so that a touch delayed by a busy
            # server or loop still arrives before the lease ends.
            while not (await asyncio.wait({finishing}, timeout=self.lease / 2))[0]:
                if held and not await queue.touch(message):
                    held = False
                    self._say(f"message {message.id}: the lease ended while the command ran; it may run again")
        finally:
            if not finishing.done():
                # Only a lost connection gets here: the server has taken the
                # message back, so the command's result cannot count.
                _signal_group(child, signal.SIGKILL)
                await finishing
            self.children.discard(child)
            await feeding
        status = finishing.result()
        if status == 0:
            if not await queue.ack(message) and held:
                self._say(f"message {message.id}: done, but the lease had ended; it may run again")
            return
        # A command stopped by our own stop gets its message back at once.
        delay = 0.0 if self.stopping.is_set() else retry_delay(
            message.deliveries, self.args.retry_delay, self.args.max_retry_delay
        )
        released = await queue.release(message, delay)
        then = f"released, next try in {delay:g} s" if released else "its lease had ended already"
        self._say(f"message {message.id} (delivery {message.deliveries}) failed: {describe_status(status)}; {then}")


async def _feed(child: asyncio.subprocess.Process, content: bytes) -> None:
    """Writes the content to the command's standard input and closes it; a
    command that exits without reading it all is no error."""
    stdin = child.stdin
    assert stdin is not None
    try:
        stdin.write(content)
        await stdin.drain()
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        stdin.close()


def _signal_group(child: asyncio.subprocess.Process, sig: int) -> None:
    # The command leads a process group of its own, so that a Ctrl-C at the
    # terminal reaches it only through us, once; what it started goes too.
    try:
        os.killpg(child.pid, sig)
    except ProcessLookupError:
        pass
