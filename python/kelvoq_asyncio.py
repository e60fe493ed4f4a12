"""Asyncio client for kelvoq servers.

    client = await kelvoq_asyncio.connect("tcp://127.0.0.1:33444")
    queue = client.get_queue("jobs")
    await queue.push("emails", "hello")
    message = await queue.pop("emails", 5)

The client speaks the same frames as the blocking ``kelvoq.KelvoClient`` over
asyncio streams, so it never blocks the event loop and runs under any loop
that implements the streams API. One client is one TCP connection; its
requests are served one at a time, in the order they take its lock, because
the server answers the requests of a connection strictly in order.

Cancelling a pop never loses a message. Once a pop's request has been handed
to the connection the server owes it an answer, and may already have taken
a message off the topic for it. So a cancelled pop's answer is still read,
by a task the client owns that keeps the client's lock until the answer is
in, and any message it carries is kept by the client: the next pop (or
pop_many, or pop_nowait) of the same queue and topic on the same client
returns it first, before asking the server. ``size()`` does not count kept
messages. ``close()`` pushes the kept messages back to the server (at the tail
of their topic) when the connection is idle, and returns the ones it could not
push back, so none is dropped silently.
"""

from __future__ import annotations

import asyncio
import collections
import math
import operator
import os
import ssl
import struct
import time
from collections.abc import Callable, Iterable
from types import TracebackType
from typing import Final, TypeVar

import kelvoq
from kelvoq import KelvoException, KelvoMessage

__all__ = [
    "MAX_CONTENT",
    "MAX_COUNT",
    "MAX_NAME",
    "KelvoAsyncClient",
    "KelvoAsyncQueue",
    "connect",
]

# Longest queue name or topic the server accepts.
MAX_NAME: Final = 255
# Largest content: the push frame's body (16 bytes of fields, the content)
# must fit a signed 32-bit length.
MAX_CONTENT: Final = 2_147_483_631
# Most messages one pop_many may ask for.
MAX_COUNT: Final = 65_535

_MAX_BODY: Final = 2_147_483_647
# The most whole seconds key 1's signed byte carries.
_MAX_POP_SECONDS: Final = 127
_MAX_TIMEOUT_MS: Final = 2_147_483_647

_PUSH: Final = 0
_POP: Final = 1
_POP_MANY: Final = 2
_SIZE: Final = 3
_STATS: Final = 4

_NOT_CONNECTED: Final = "Client is not connected."

# Requests are always written least significant byte first and say so with
# the flag L; answers are read in whatever order their own flag names.
_FLAG: Final = b"L"
_HEAD = struct.Struct("<cIqh")  # flag, body length, key, first string length
_I16 = struct.Struct("<h")
_I32 = struct.Struct("<i")
_I32x2 = struct.Struct("<ii")
_HEADER = {b"B": struct.Struct(">ci"), b"L": struct.Struct("<ci")}
_FIELDS = {
    order: (struct.Struct(order + "Qi"), struct.Struct(order + "i"), struct.Struct(order + "q"), struct.Struct(order + "h"))
    for order in "<>"
}
# Address and size of a message in an answer.
_MESSAGE_LEN: Final = 12

# Answers are read whole; a larger stream buffer pauses the socket less often
# while a big message comes in.
_STREAM_LIMIT: Final = 1 << 20

T = TypeVar("T")


def _to_bytes(value: str | bytes) -> bytes:
    """The bytes a text travels as: exactly bytes as it is, a str as UTF-8.
    Anything else raises TypeError, like the blocking client."""
    if type(value) is bytes:
        return value
    if isinstance(value, bytes):
        raise TypeError(f"Expected bytes, got {type(value).__name__}")
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError("expected str or bytes")


def _name(value: str | bytes, what: str) -> bytes:
    raw = _to_bytes(value)
    if len(raw) > MAX_NAME:
        raise ValueError(f"{what} too long: at most {MAX_NAME} bytes")
    return raw


def _seconds(timeout: float) -> float:
    # float() would also parse a text; a timeout is a number.
    if isinstance(timeout, (str, bytes, bytearray)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    seconds = float(timeout)
    if math.isnan(seconds):
        raise ValueError("timeout must not be NaN")
    return seconds


def _milliseconds(seconds: float) -> int:
    """A positive finite wait as whole milliseconds, rounded up so that a wait
    never ends early, and at least 1 so that it is a wait at all. Counted
    from microseconds so that 1.1 s is 1100 ms, not 1101."""
    micros = round(seconds * 1_000_000)
    millis = max(1, -(-micros // 1000))
    if millis > _MAX_TIMEOUT_MS:
        raise OverflowError(f"timeout too large: at most {_MAX_TIMEOUT_MS} ms")
    return millis


def _wait_ms(timeout: float) -> int:
    """The timeout_ms of a pop-many request: -1 waits without limit."""
    seconds = _seconds(timeout)
    if seconds <= 0 or math.isinf(seconds):
        return -1
    return _milliseconds(seconds)


def _check_count(max_count: int) -> int:
    count = operator.index(max_count)
    if not 1 <= count <= MAX_COUNT:
        raise ValueError(f"max_count must be between 1 and {MAX_COUNT}")
    return count


def _frame(key: int, name: bytes, topic: bytes, tail: bytes) -> bytes:
    """A request naming a queue and a topic, with `tail` after them."""
    n = len(name)
    t = len(topic)
    return b"".join((_HEAD.pack(_FLAG, 12 + n + t + len(tail), key, n), name, _I16.pack(t), topic, tail))


def _push_frame(name: bytes, topic: bytes, content: bytes) -> bytes:
    n = len(name)
    t = len(topic)
    s = len(content)
    if s > MAX_CONTENT:
        raise OverflowError(f"content too large: at most {MAX_CONTENT} bytes")
    if 16 + n + t + s > _MAX_BODY:
        raise OverflowError(f"content too large: at most {MAX_CONTENT - n - t} bytes with this queue name and topic")
    return b"".join((_HEAD.pack(_FLAG, 16 + n + t + s, _PUSH, n), name, _I16.pack(t), topic, _I32.pack(s), content))


def _stats_frame() -> bytes:
    return _HEADER[b"L"].pack(_FLAG, 8) + struct.pack("<q", _STATS)


class _Malformed(Exception):
    """An answer that does not parse: the connection is out of step."""


def _message(address: int, content: bytes) -> KelvoMessage:
    # The wire carries no date: the message is stamped when it arrives.
    return KelvoMessage(int(time.time()), address, content)


def _decode_pop(order: str, body: bytes) -> list[KelvoMessage]:
    # A body too short to hold a message is the no-message answer.
    if len(body) < 1 + _MESSAGE_LEN:
        return []
    message, _, _, _ = _FIELDS[order]
    address, size = message.unpack_from(body, 1)
    if size < 0 or 1 + _MESSAGE_LEN + size > len(body):
        raise _Malformed("message size beyond its frame")
    return [_message(address, body[1 + _MESSAGE_LEN : 1 + _MESSAGE_LEN + size])]


def _decode_batch(order: str, body: bytes) -> list[KelvoMessage]:
    message, i32, _, _ = _FIELDS[order]
    try:
        (count,) = i32.unpack_from(body, 0)
        at = 4
        messages = []
        for _ in range(count):
            address, size = message.unpack_from(body, at)
            at += _MESSAGE_LEN
            if size < 0 or at + size > len(body):
                raise _Malformed("message size beyond its frame")
            messages.append(_message(address, body[at : at + size]))
            at += size
    except struct.error as exc:
        raise _Malformed(str(exc)) from exc
    return messages


def _decode_size(order: str, body: bytes) -> int:
    _, _, i64, _ = _FIELDS[order]
    try:
        (count,) = i64.unpack_from(body, 0)
    except struct.error as exc:
        raise _Malformed(str(exc)) from exc
    return int(count)


def _decode_stats(order: str, body: bytes) -> dict[str, int]:
    _, i32, i64, i16 = _FIELDS[order]
    stats: dict[str, int] = {}
    try:
        (count,) = i32.unpack_from(body, 0)
        at = 4
        for _ in range(count):
            (length,) = i16.unpack_from(body, at)
            at += 2
            if length < 0 or at + length > len(body):
                raise _Malformed("name beyond its frame")
            name = body[at : at + length].decode("utf-8", "replace")
            at += length
            (stats[name],) = i64.unpack_from(body, at)
            at += 8
    except struct.error as exc:
        raise _Malformed(str(exc)) from exc
    return stats


class _Answer:
    """How far the answer to the request in flight has been read. A pop
    cancelled midway hands this to the task that reads the rest."""

    __slots__ = ("order", "length")

    def __init__(self) -> None:
        self.order = ""
        self.length = -1


class KelvoAsyncClient:
    """One TCP connection to a kelvoq server, for asyncio code.

    Made by ``await connect(url)``. Requests of one client are served one at
    a time; use several clients for requests that should wait in parallel.
    Not safe to share between event loops or threads.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, url: bytes) -> None:
        self.url: Final = url
        self._reader = reader
        self._writer = writer
        self._lock = asyncio.Lock()
        self._closed = False
        self._lost = False
        # Messages that cancelled pops received, by (queue, topic) as the
        # server sees them.
        self._kept: dict[tuple[bytes, bytes], collections.deque[KelvoMessage]] = {}
        # Tasks finishing cancelled requests; held so they are not collected.
        self._finishing: set[asyncio.Task[None]] = set()

    @property
    def connected(self) -> bool:
        """False once the client was closed or its connection was lost."""
        if self._closed or self._lost:
            return False
        if self._writer.is_closing() or self._reader.at_eof() or self._reader.exception() is not None:
            self._lost = True
            return False
        return True

    def get_queue(self, name: str | bytes) -> KelvoAsyncQueue:
        """A proxy of the server's queue `name`; sends nothing. Raises
        ValueError for a name over 255 bytes, TypeError for a name that is
        neither str nor bytes."""
        return KelvoAsyncQueue(self, name)

    async def stats(self) -> dict[str, int]:
        """The server's counters by name. Raises KelvoException when the
        connection is lost or the server does not know the request."""
        await self._acquire()
        return await self._exchange(_stats_frame(), _decode_stats, None)

    async def close(self) -> list[KelvoMessage]:
        """Closes the connection; later requests raise KelvoException.

        When no request is in flight, messages that cancelled pops left with
        the client are pushed back to their topics first (at the tail). When
        one is, it may be a pop that waits on the server without limit, so
        close() does not wait for it: it ends it (its caller gets
        KelvoException) and returns the kept messages, which can no longer be
        pushed back. Returns the kept messages not pushed back, usually none.
        Closing a closed client only returns what is still kept.
        """
        if self._closed:
            return self._take_kept()
        usable = self.connected
        self._closed = True
        if self._lock.locked() or not usable:
            # Ends the request in flight at once; an answer it had fully
            # received by now is still read, and kept if it was a pop's.
            self._drop()
        else:
            # Queued requests see the client closed and step aside at once.
            await self._lock.acquire()
            try:
                await self._push_back()
            except (ConnectionError, OSError):
                self._lost = True
            finally:
                self._lock.release()
            self._writer.close()
        async with self._lock:
            pass
        try:
            await self._writer.wait_closed()
        except (ConnectionError, OSError):
            pass
        return self._take_kept()

    async def __aenter__(self) -> KelvoAsyncClient:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()

    # Requests. Every request takes the lock through _acquire, and _exchange
    # releases it, or hands it to a task that reads the rest of the answer.

    def _refuse(self) -> KelvoException:
        return KelvoException(_NOT_CONNECTED)

    async def _acquire(self) -> None:
        if not self.connected:
            raise self._refuse()
        await self._lock.acquire()
        if not self.connected:
            self._lock.release()
            raise self._refuse()

    def _drop(self) -> None:
        """Gives up a connection that failed or fell out of step, at once:
        whatever it still had to send is of no use."""
        self._lost = True
        self._writer.transport.abort()

    def _release_dropped(self) -> None:
        self._drop()
        self._lock.release()

    async def _send(self, frame: bytes) -> None:
        """Sends `frame`, with the lock held; releases it. A push cancelled
        here was handed to the connection already and is still sent."""
        try:
            self._writer.write(frame)
            await self._writer.drain()
        except (ConnectionError, OSError) as exc:
            self._drop()
            raise self._refuse() from exc
        finally:
            self._lock.release()
        if self._lost:
            # Closed while the frame was still going out: part of it may
            # never have left.
            raise self._refuse()

    async def _exchange(
        self,
        frame: bytes,
        decode: Callable[[str, bytes], T],
        keep: Callable[[T], None] | None,
    ) -> T:
        """Sends `frame` and returns its decoded answer, with the lock held;
        releases it. If the caller is cancelled before the answer is in, a
        task of the client's reads it, hands the decoded answer to `keep`,
        and only then releases the lock."""
        answer = _Answer()
        try:
            self._writer.write(frame)
            await self._writer.drain()
            body = await self._read_answer(answer)
            result = decode(answer.order, body)
        except asyncio.CancelledError:
            # The server owes this request an answer: read it on the
            # client's own time, and only then let the next request go.
            task = asyncio.get_running_loop().create_task(self._finish(answer, decode, keep))
            self._finishing.add(task)
            task.add_done_callback(self._finishing.discard)
            raise
        except (ConnectionError, OSError, asyncio.IncompleteReadError) as exc:
            self._release_dropped()
            raise self._refuse() from exc
        except _Malformed as exc:
            self._release_dropped()
            raise KelvoException(f"malformed answer from the server: {exc}") from exc
        except BaseException:
            self._release_dropped()
            raise
        self._lock.release()
        return result

    async def _finish(self, answer: _Answer, decode: Callable[[str, bytes], T], keep: Callable[[T], None] | None) -> None:
        try:
            body = await self._read_answer(answer)
            result = decode(answer.order, body)
            if keep is not None:
                keep(result)
        except (Exception, asyncio.CancelledError):
            # Out of step, closed under it, or the loop is shutting down.
            self._drop()
        finally:
            self._lock.release()

    async def _read_answer(self, answer: _Answer) -> bytes:
        """The body of the next frame. Resumable: a cancelled read consumes
        nothing it has not recorded in `answer`."""
        if answer.length < 0:
            head = await self._reader.readexactly(5)
            header = _HEADER.get(head[:1], _HEADER[b"L"])
            _, length = header.unpack(head)
            if length <= 0:
                raise _Malformed(f"frame length {length}")
            answer.order = ">" if head[:1] == b"B" else "<"
            answer.length = length
        return await self._reader.readexactly(answer.length)

    # Messages kept from cancelled pops.

    def _keep(self, key: tuple[bytes, bytes], messages: list[KelvoMessage]) -> None:
        if messages:
            self._kept.setdefault(key, collections.deque()).extend(messages)

    def _take_kept_for(self, key: tuple[bytes, bytes], limit: int) -> list[KelvoMessage]:
        kept = self._kept.get(key)
        if not kept:
            return []
        taken = [kept.popleft() for _ in range(min(limit, len(kept)))]
        if not kept:
            del self._kept[key]
        return taken

    def _take_kept(self) -> list[KelvoMessage]:
        taken = [message for kept in self._kept.values() for message in kept]
        self._kept.clear()
        return taken

    async def _push_back(self) -> None:
        if not self._kept:
            return
        frames = [
            _push_frame(name, topic, message.content or b"")
            for (name, topic), kept in self._kept.items()
            for message in kept
        ]
        self._writer.write(b"".join(frames))
        await self._writer.drain()
        self._kept.clear()

    async def _pop(
        self, name: bytes, topic: bytes, frame: bytes, limit: int, decode: Callable[[str, bytes], list[KelvoMessage]]
    ) -> list[KelvoMessage]:
        await self._acquire()
        if self._kept:
            taken = self._take_kept_for((_server_text(name), _server_text(topic)), limit)
            if taken:
                self._lock.release()
                return taken
        return await self._exchange(
            frame, decode, lambda messages: self._keep((_server_text(name), _server_text(topic)), messages)
        )


def _server_text(raw: bytes) -> bytes:
    # The server takes a name as ending at its first zero byte.
    return raw.split(b"\0", 1)[0]


class KelvoAsyncQueue:
    """Proxy of one queue on the server, bound to one client. Holds nothing
    else: any number of proxies may share a client."""

    def __init__(self, client: KelvoAsyncClient, name: str | bytes) -> None:
        if not isinstance(client, KelvoAsyncClient):
            raise TypeError(f"client must be a KelvoAsyncClient, not {type(client).__name__}")
        self.client: Final = client
        self.name: Final = _name(name, "queue name")

    async def push(self, topic: str | bytes, content: str | bytes) -> None:
        """Sends one message; the server does not answer a push. Raises
        ValueError (topic over 255 bytes), OverflowError (content over
        MAX_CONTENT bytes) or TypeError before anything is sent, and
        KelvoException when the connection is lost."""
        frame = _push_frame(self.name, _name(topic, "topic"), _to_bytes(content))
        await self.client._acquire()
        await self.client._send(frame)

    async def push_many(self, topic: str | bytes, contents: Iterable[str | bytes]) -> None:
        """Sends the messages in order, in one write. Any content refused
        raises before anything is sent."""
        raw_topic = _name(topic, "topic")
        frames = [_push_frame(self.name, raw_topic, _to_bytes(content)) for content in contents]
        if not frames:
            return
        await self.client._acquire()
        await self.client._send(b"".join(frames))

    async def pop(self, topic: str | bytes, timeout: float) -> KelvoMessage | None:
        """The next message of `topic`, or None when none came within
        `timeout` seconds. A timeout of 0 or less, or infinite, waits without
        limit; 1 s or more counts whole seconds (fractions dropped); below
        1 s counts milliseconds. Raises ValueError for NaN, OverflowError
        beyond 2147483.647 s, KelvoException when the connection is lost or
        the server does not know the request."""
        raw_topic = _name(topic, "topic")
        seconds = _seconds(timeout)
        if seconds <= 0 or math.isinf(seconds):
            frame = _frame(_POP, self.name, raw_topic, b"\x00")
            decode = _decode_pop
        elif seconds < 1:
            frame = _frame(_POP_MANY, self.name, raw_topic, _I32x2.pack(_milliseconds(seconds), 1))
            decode = _decode_batch
        else:
            _milliseconds(seconds)  # refuses what no request can carry
            whole = int(seconds)
            if whole <= _MAX_POP_SECONDS:
                # Key 1 for what its byte holds: every server knows it.
                frame = _frame(_POP, self.name, raw_topic, bytes((whole,)))
                decode = _decode_pop
            else:
                frame = _frame(_POP_MANY, self.name, raw_topic, _I32x2.pack(whole * 1000, 1))
                decode = _decode_batch
        messages = await self.client._pop(self.name, raw_topic, frame, 1, decode)
        return messages[0] if messages else None

    async def pop_nowait(self, topic: str | bytes) -> KelvoMessage | None:
        """The next message of `topic` if one is there now, else None."""
        raw_topic = _name(topic, "topic")
        frame = _frame(_POP_MANY, self.name, raw_topic, _I32x2.pack(0, 1))
        messages = await self.client._pop(self.name, raw_topic, frame, 1, _decode_batch)
        return messages[0] if messages else None

    async def pop_many(self, topic: str | bytes, max_count: int, timeout: float) -> list[KelvoMessage]:
        """Waits up to `timeout` seconds (millisecond precision; 0 or less,
        or infinite, without limit) for a message of `topic`, then returns
        it with up to max_count - 1 more that are there already, in order;
        an empty list on timeout. Raises ValueError for a max_count outside
        1 to MAX_COUNT or a NaN timeout, OverflowError for a timeout over
        2147483647 ms."""
        raw_topic = _name(topic, "topic")
        count = _check_count(max_count)
        frame = _frame(_POP_MANY, self.name, raw_topic, _I32x2.pack(_wait_ms(timeout), count))
        return await self.client._pop(self.name, raw_topic, frame, count, _decode_batch)

    async def size(self, topic: str | bytes) -> int:
        """How many messages `topic` holds on the server now (0 for a queue
        or topic that does not exist; nothing is created). Messages kept
        from cancelled pops are not counted."""
        frame = _frame(_SIZE, self.name, _name(topic, "topic"), b"")
        await self.client._acquire()
        return await self.client._exchange(frame, _decode_size, None)


def _parse_url(url: bytes) -> tuple[str, str, int]:
    # The engine's own parser, so that every URL means the same everywhere.
    try:
        scheme, host, port = kelvoq.parse_url(url)
    except (ValueError, OverflowError):
        raise ValueError(
            f"url must look like tcp://host:port, tls://host:port or unix:///path, got {url!r}"
        ) from None
    if scheme != "unix" and (not host or not 0 <= port <= 65535):
        raise ValueError(f"url must look like tcp://host:port, tls://host:port or unix:///path, got {url!r}")
    return scheme, host, port


def _client_tls(
    tls_ca: str | os.PathLike[str] | None,
    tls_cert: str | os.PathLike[str] | None,
    tls_key: str | os.PathLike[str] | None,
) -> ssl.SSLContext:
    """A client context that verifies the server (against `tls_ca`, else the
    system's authorities) and presents a certificate when given one."""
    if (tls_cert is None) != (tls_key is None):
        raise ValueError("tls_cert and tls_key go together")
    context = ssl.create_default_context(cafile=tls_ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if tls_cert is not None:
        context.load_cert_chain(tls_cert, tls_key)
    return context


async def connect(
    url: str | bytes,
    *,
    tls_ca: str | os.PathLike[str] | None = None,
    tls_cert: str | os.PathLike[str] | None = None,
    tls_key: str | os.PathLike[str] | None = None,
    server_name: str | None = None,
) -> KelvoAsyncClient:
    """Connects to the server at `url`: tcp://host:port (the host a name,
    resolved without blocking the loop, a dotted IPv4 address or a bracketed
    IPv6 one), tls://host:port, or unix:///path. Over TLS the server's
    certificate is verified against `tls_ca` (else the system's authorities)
    and must name `server_name` (else the host); `tls_cert` and `tls_key`
    are presented to a server that requires a client certificate. Raises
    ValueError for a URL of another form or TLS settings without tls://, and
    the socket errors (OSError, ssl.SSLError) of a failed connection."""
    raw = _to_bytes(url)
    scheme, host, port = _parse_url(raw)
    tls_given = tls_ca is not None or tls_cert is not None or tls_key is not None or server_name is not None
    if scheme != "tls" and tls_given:
        raise ValueError("tls_ca, tls_cert, tls_key and server_name need a tls:// URL")
    if scheme == "unix":
        reader, writer = await asyncio.open_unix_connection(host, limit=_STREAM_LIMIT)
    elif scheme == "tls":
        context = _client_tls(tls_ca, tls_cert, tls_key)
        reader, writer = await asyncio.open_connection(
            host, port, ssl=context, server_hostname=server_name or host, limit=_STREAM_LIMIT
        )
    else:
        reader, writer = await asyncio.open_connection(host, port, limit=_STREAM_LIMIT)
    return KelvoAsyncClient(reader, writer, raw)
