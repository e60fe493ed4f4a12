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

Reserved messages are leased, not taken: ``reserve`` and ``reserve_many``
leave the message in the server, held by this client's connection until
``ack``, ``release``, or the end of the lease or of the connection. A
cancelled reserve therefore keeps nothing: a message the server had already
leased to it is released at once, by the same task that reads the late
answer, and goes back to the head of its topic for any consumer; that
delivery still counts in its ``deliveries``. A cancelled ``ack``, ``release``
or ``touch`` may or may not have taken effect; its answer is read and
dropped.
"""

from __future__ import annotations

import asyncio
import collections
import functools
import hashlib
import hmac
import math
import operator
import os
import ssl
import struct
import time
from collections.abc import Awaitable, Callable, Iterable
from types import TracebackType
from typing import Final, TypeVar

import kelvoq
from kelvoq import KelvoException, KelvoMessage

__all__ = [
    "AUTH_CHALLENGE_WAIT",
    "MAX_CONTENT",
    "MAX_COUNT",
    "MAX_DELAY",
    "MAX_LEASE",
    "MAX_NAME",
    "MIN_LEASE",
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
_RESERVE: Final = 5
_ACK: Final = 6
_RELEASE: Final = 7
_TOUCH: Final = 8
_LEASED: Final = 9

# Leases and release delays, in seconds: at least a millisecond and at most
# a day for a lease, up to a day for a delay.
MIN_LEASE: Final = 0.001
MAX_LEASE: Final = 86_400.0
MAX_DELAY: Final = 86_400.0

_NOT_CONNECTED: Final = "Client is not connected."

# The token handshake (README, "Wire protocol"): a server that requires a
# token opens every connection with a challenge (key 12, version, flags,
# nonce); the client answers with key 11, version, flags and
# HMAC-SHA256(token, label + challenge); the server accepts with a one-byte
# frame or hangs up.
_AUTH_ANSWER: Final = 11
_AUTH_CHALLENGE: Final = 12
_AUTH_VERSION: Final = 1
_AUTH_LABEL: Final = b"kelvoq auth client v1"
_AUTH_CHALLENGE_BODY: Final = 8 + 2 + 32
_AUTH_ENV: Final = "KELVOQ_AUTH_TOKEN"
# How long a client with a token waits for the challenge: a server that
# requires one sends it on accept; one that does not sends nothing.
AUTH_CHALLENGE_WAIT: Final = 2.0
_AUTH_REQUIRED: Final = "Server requires authentication: give the client its auth_token (or set KELVOQ_AUTH_TOKEN)."
_AUTH_REFUSED: Final = "Authentication failed: the server refused the token."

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
# Id, deliveries, address and size of a reserved message.
_RESERVED_LEN: Final = 24
_RESERVED = {order: struct.Struct(order + "QiQi") for order in "<>"}
_BOOL_ANSWER = struct.Struct("b")
_LEASE_REQUEST = struct.Struct("<qQi")  # key, id, milliseconds
_I64_I32 = struct.Struct("<qi")
_MAX_ID: Final = (1 << 64) - 1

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


def _reserve_wait_ms(timeout: float) -> int:
    """A reserve's timeout as pop converts it (whole seconds from 1 up,
    rounded-up milliseconds below 1, -1 without limit), in milliseconds."""
    seconds = _seconds(timeout)
    if seconds <= 0 or math.isinf(seconds):
        return -1
    if seconds < 1:
        return _milliseconds(seconds)
    if seconds >= _MAX_TIMEOUT_MS // 1000 + 1:
        raise OverflowError("timeout too large: at most 2147483.647 seconds")
    return int(seconds) * 1000


def _seconds_ms(value: float, low: float, error: str) -> int:
    """Seconds from `low` to a day as milliseconds, rounded up; ValueError
    `error` otherwise and for NaN."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    seconds = float(value)
    # NaN fails both comparisons.
    if not low <= seconds <= MAX_LEASE:
        raise ValueError(error)
    return max(0, math.ceil(seconds * 1000 - 1e-9))


def _lease_ms(lease: float) -> int:
    return max(1, _seconds_ms(lease, MIN_LEASE, "lease must be between 0.001 and 86400 seconds"))


def _delay_ms(delay: float) -> int:
    return _seconds_ms(delay, 0.0, "delay must be between 0 and 86400 seconds")


def _lease_id(message_or_id: KelvoMessage | int, method: str) -> int:
    """The id a lease request names: a message's (0, which no lease has, for
    a popped one), or an int from 0 to 2**64-1."""
    if isinstance(message_or_id, KelvoMessage):
        return message_or_id.id or 0
    try:
        ident = operator.index(message_or_id)
    except TypeError:
        raise TypeError(
            f"{method}() argument must be a KelvoMessage or an int id, not {type(message_or_id).__name__}"
        ) from None
    if not 0 <= ident <= _MAX_ID:
        raise OverflowError(f"id must be between 0 and {_MAX_ID}")
    return ident


def _lease_ids(items: Iterable[KelvoMessage | int], method: str) -> list[int]:
    # A str, bytes or single message is iterable or close to it, and never
    # what was meant.
    if isinstance(items, (str, bytes, bytearray, KelvoMessage)):
        raise TypeError(f"{method}() takes an iterable of KelvoMessage or int ids, not {type(items).__name__}")
    try:
        listed = list(items)
    except TypeError:
        raise TypeError(f"{method}() takes an iterable of KelvoMessage or int ids") from None
    return [_lease_id(item, method) for item in listed]


def _lease_frame(key: int, ident: int, millis: int) -> bytes:
    return _HEADER[b"L"].pack(_FLAG, 20) + _LEASE_REQUEST.pack(key, ident, millis)


def _ack_frame(ids: list[int]) -> bytes:
    count = len(ids)
    head = _HEADER[b"L"].pack(_FLAG, 12 + 8 * count) + _I64_I32.pack(_ACK, count)
    return head + struct.pack(f"<{count}Q", *ids)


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


class _Challenged(Exception):
    """A client without a token met a server that requires one."""


def _is_challenge(order: str, body: bytes) -> bool:
    return len(body) == _AUTH_CHALLENGE_BODY and _FIELDS[order][2].unpack_from(body, 0)[0] == _AUTH_CHALLENGE


def _message(address: int, content: bytes) -> KelvoMessage:
    # The wire carries no date: the message is stamped when it arrives.
    return KelvoMessage(int(time.time()), address, content)


def _reserved(ident: int, deliveries: int, address: int, content: bytes) -> KelvoMessage:
    return _Reserved(int(time.time()), address, content, ident, deliveries)


class _Reserved(KelvoMessage):
    """A reserved message as this client builds it. KelvoMessage takes no id
    or deliveries from Python (only the extension fills them in), so these
    two fields live in the subclass; everything else is KelvoMessage's."""

    __slots__ = ("_id", "_deliveries")
    _id: int
    _deliveries: int

    def __new__(cls, date: int, address: int, content: bytes, ident: int, deliveries: int) -> _Reserved:
        self = super().__new__(cls, date, address, content)
        self._id = ident
        self._deliveries = deliveries
        return self

    @property
    def id(self) -> int:
        return self._id

    @property
    def deliveries(self) -> int:
        return self._deliveries

    def __reduce__(self) -> tuple[type[_Reserved], tuple[int, int, bytes | None, int, int]]:
        return (_Reserved, (self.creation_date, 0, self.content, self._id, self._deliveries))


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


def _decode_reserved(order: str, body: bytes, max_count: int) -> list[KelvoMessage]:
    head = _RESERVED[order]
    _, i32, _, _ = _FIELDS[order]
    try:
        (count,) = i32.unpack_from(body, 0)
        at = 4
        messages = []
        if count < 0 or count > max_count:
            raise _Malformed(f"{count} messages for at most {max_count}")
        for _ in range(count):
            ident, deliveries, address, size = head.unpack_from(body, at)
            at += _RESERVED_LEN
            if ident == 0 or deliveries < 1:
                raise _Malformed("a reserved message without an id or a delivery")
            if size < 0 or at + size > len(body):
                raise _Malformed("message size beyond its frame")
            messages.append(_reserved(ident, deliveries, address, body[at : at + size]))
            at += size
    except struct.error as exc:
        raise _Malformed(str(exc)) from exc
    return messages


def _decode_count(order: str, body: bytes) -> int:
    _, i32, _, _ = _FIELDS[order]
    try:
        (count,) = i32.unpack_from(body, 0)
    except struct.error as exc:
        raise _Malformed(str(exc)) from exc
    return int(count)


def _decode_bool(order: str, body: bytes) -> bool:
    if len(body) < 1:
        raise _Malformed("empty answer")
    return body[0] != 0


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
        # Until the first answer is read, a challenge in its place means the
        # server wants a token this client was not given.
        self._first_answer_due = True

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
        keep: Callable[[T], Awaitable[None] | None] | None,
    ) -> T:
        """Sends `frame` and returns its decoded answer, with the lock held;
        releases it. If the caller is cancelled before the answer is in, a
        task of the client's reads it, hands the decoded answer to `keep`
        (and awaits what that returns, still holding the lock), and only then
        releases the lock."""
        answer = _Answer()
        try:
            self._writer.write(frame)
            await self._writer.drain()
            body = await self._read_answer(answer)
            self._check_first(answer.order, body)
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
        except _Challenged:
            self._release_dropped()
            raise KelvoException(_AUTH_REQUIRED) from None
        except BaseException:
            self._release_dropped()
            raise
        self._lock.release()
        return result

    async def _finish(
        self, answer: _Answer, decode: Callable[[str, bytes], T], keep: Callable[[T], Awaitable[None] | None] | None
    ) -> None:
        try:
            body = await self._read_answer(answer)
            self._check_first(answer.order, body)
            result = decode(answer.order, body)
            if keep is not None:
                settle = keep(result)
                if settle is not None:
                    await settle
        except (Exception, asyncio.CancelledError):
            # Out of step, closed under it, or the loop is shutting down.
            self._drop()
        finally:
            self._lock.release()

    def _check_first(self, order: str, body: bytes) -> None:
        if self._first_answer_due:
            self._first_answer_due = False
            if _is_challenge(order, body):
                raise _Challenged()

    async def _authenticate(self, token: bytes) -> None:
        """The handshake, before the client is handed out: nothing else can
        be in flight yet. Frames of a fixed size are read whole, and the
        wait for the challenge is bounded by a timer rather than a task of
        its own: a connect costs as few turns of the loop as it can."""
        self._first_answer_due = False
        timed_out = False

        def give_up() -> None:
            nonlocal timed_out
            timed_out = True
            self._writer.transport.abort()

        timer = asyncio.get_running_loop().call_later(AUTH_CHALLENGE_WAIT, give_up)
        try:
            frame = await self._reader.readexactly(5 + _AUTH_CHALLENGE_BODY)
        except (ConnectionError, OSError, asyncio.IncompleteReadError) as exc:
            if timed_out:
                raise KelvoException(
                    f"Server sent no authentication challenge within {AUTH_CHALLENGE_WAIT:g} s: it may not require"
                    " a token (connect without auth_token, and unset KELVOQ_AUTH_TOKEN)."
                ) from None
            raise KelvoException("Server closed the connection before its authentication challenge.") from exc
        finally:
            timer.cancel()
        header = _HEADER.get(frame[:1], _HEADER[b"L"])
        order = ">" if frame[:1] == b"B" else "<"
        if header.unpack_from(frame)[1] != _AUTH_CHALLENGE_BODY or not _is_challenge(order, frame[5:]):
            raise KelvoException("Server did not open with an authentication challenge.")
        challenge = frame[13:]
        if challenge[0] != _AUTH_VERSION:
            raise KelvoException(
                f"Server asks for authentication version {challenge[0]}; this client knows {_AUTH_VERSION}."
            )
        mac = hmac.new(token, _AUTH_LABEL + challenge, hashlib.sha256).digest()
        self._writer.write(
            _HEADER[b"L"].pack(_FLAG, 8 + 2 + len(mac)) + struct.pack("<qBB", _AUTH_ANSWER, _AUTH_VERSION, 0) + mac
        )
        try:
            await self._writer.drain()
            accepted = await self._reader.readexactly(6)
        except (ConnectionError, OSError, asyncio.IncompleteReadError) as exc:
            # A wrong answer is never answered: the server hangs up.
            raise KelvoException(_AUTH_REFUSED) from exc
        if _HEADER.get(accepted[:1], _HEADER[b"L"]).unpack_from(accepted)[1] != 1 or accepted[5:] != b"\0":
            raise KelvoException("Malformed response from the server.")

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


    # Reserved messages that a cancelled reserve received.

    async def _release_late(self, messages: list[KelvoMessage]) -> None:
        """Releases `messages` at once, with the lock held by the task that
        read them: no caller will see them, and holding them until their
        leases end would keep them from every consumer.

        Invariant: the lock is held from the reserve's send until these
        releases are answered, so no other request's answer can be taken
        for one of theirs."""
        assert self._lock.locked()
        frames = [_lease_frame(_RELEASE, _lease_id(message, "release"), 0) for message in messages]
        self._writer.write(b"".join(frames))
        await self._writer.drain()
        for _ in frames:
            await self._read_answer(_Answer())

    def _settle_reserved(self, messages: list[KelvoMessage]) -> Awaitable[None] | None:
        return self._release_late(messages) if messages else None

    async def _lease_request(self, frame: bytes, decode: Callable[[str, bytes], T]) -> T:
        await self._acquire()
        return await self._exchange(frame, decode, None)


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


    # Reliable delivery: reserved messages stay on the server, leased to this
    # client's connection, until acknowledged or given back.

    async def reserve(self, topic: str | bytes, timeout: float, lease: float = 30.0) -> KelvoMessage | None:
        """Waits like pop for the next message of `topic` and leases it to
        this client for `lease` seconds (0.001 to 86400) instead of taking
        it; None when none came in time. The message carries `id` and
        `deliveries`. Raises ValueError for a lease out of range or a NaN,
        OverflowError for a timeout over 2147483 seconds, KelvoException when
        the connection is lost. Cancelled after the server leased a message,
        it releases that message at once."""
        messages = await self._reserve(topic, 1, _reserve_wait_ms(timeout), lease)
        return messages[0] if messages else None

    async def reserve_many(
        self, topic: str | bytes, max_count: int, timeout: float, lease: float = 30.0
    ) -> list[KelvoMessage]:
        """Like pop_many, but leases the messages as reserve does; an empty
        list on timeout."""
        count = _check_count(max_count)
        return await self._reserve(topic, count, _wait_ms(timeout), lease)

    async def _reserve(self, topic: str | bytes, count: int, wait_ms: int, lease: float) -> list[KelvoMessage]:
        raw_topic = _name(topic, "topic")
        tail = struct.pack("<iii", wait_ms, count, _lease_ms(lease))
        frame = _frame(_RESERVE, self.name, raw_topic, tail)
        client = self.client
        await client._acquire()
        return await client._exchange(
            frame, functools.partial(_decode_reserved, max_count=count), client._settle_reserved
        )

    async def ack(self, message_or_id: KelvoMessage | int) -> bool:
        """Acknowledges a reserved message (or its id): True when this client
        still held its lease and the message is now gone, False otherwise
        (lease expired, already acknowledged, unknown id)."""
        frame = _ack_frame([_lease_id(message_or_id, "ack")])
        return await self.client._lease_request(frame, _decode_count) == 1

    async def ack_many(self, messages_or_ids: Iterable[KelvoMessage | int]) -> int:
        """Acknowledges all of them, one request per 65535; returns how many
        were held by this client and are now gone. Every item is checked
        before anything is sent."""
        ids = _lease_ids(messages_or_ids, "ack_many")
        acknowledged = 0
        for start in range(0, max(len(ids), 1), MAX_COUNT):
            frame = _ack_frame(ids[start : start + MAX_COUNT])
            acknowledged += await self.client._lease_request(frame, _decode_count)
        return acknowledged

    async def release(self, message_or_id: KelvoMessage | int, delay: float = 0.0) -> bool:
        """Gives a reserved message back to the head of its topic, at once or
        after `delay` seconds (0 to 86400) during which no one sees it. False
        when this client no longer held its lease."""
        frame = _lease_frame(_RELEASE, _lease_id(message_or_id, "release"), _delay_ms(delay))
        return await self.client._lease_request(frame, _decode_bool)

    async def touch(self, message_or_id: KelvoMessage | int, lease: float | None = None) -> bool:
        """Renews a lease from now, for `lease` seconds or, when None, for
        the lease it was reserved with. False when this client no longer
        held it."""
        millis = 0 if lease is None else _lease_ms(lease)
        frame = _lease_frame(_TOUCH, _lease_id(message_or_id, "touch"), millis)
        return await self.client._lease_request(frame, _decode_bool)

    async def leased(self, topic: str | bytes) -> int:
        """How many messages of `topic` are leased now, by any consumer
        (size() counts only the ready ones); nothing is created."""
        frame = _frame(_LEASED, self.name, _name(topic, "topic"), b"")
        return await self.client._lease_request(frame, _decode_size)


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


def _token(auth_token: str | bytes | None) -> bytes | None:
    """The token's bytes: the argument, else KELVOQ_AUTH_TOKEN, else None."""
    if auth_token is None:
        auth_token = os.environ.get(_AUTH_ENV)
        if auth_token is None:
            return None
    if isinstance(auth_token, str):
        token = auth_token.encode("utf-8")
    elif isinstance(auth_token, bytes):
        token = bytes(auth_token)
    else:
        raise TypeError(f"auth_token must be str, bytes or None, not {type(auth_token).__name__}")
    if not token:
        raise ValueError("auth_token must not be empty")
    return token


async def connect(
    url: str | bytes,
    *,
    auth_token: str | bytes | None = None,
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
    the socket errors (OSError, ssl.SSLError) of a failed connection.

    With `auth_token` (or, when it is None, the KELVOQ_AUTH_TOKEN
    environment variable) the client answers the server's challenge before
    it returns, over whichever of these streams it opened, and raises
    KelvoException when the server refuses the token or sends no challenge
    within AUTH_CHALLENGE_WAIT seconds. The token is not kept: a client
    never reconnects."""
    raw = _to_bytes(url)
    token = _token(auth_token)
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
    client = KelvoAsyncClient(reader, writer, raw)
    if token is not None:
        try:
            await client._authenticate(token)
        except BaseException:
            client._drop()
            raise
    return client
