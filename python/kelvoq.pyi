# Type information for the kelvoq extension module.
#
# The classes build their instances in __new__ from the class call's
# arguments and have no __init__ of their own.
#
# Texts (queue names, topics, contents, URLs) are accepted as str, which is
# sent as its UTF-8 encoding, or as exactly bytes. Thread counts and pop
# timeouts of one second or more go through the integer conversion of the
# object (__int__), so a float is truncated toward zero; a float timeout
# between 0 and 1, and every pop_many timeout, counts milliseconds.

import os
from collections.abc import Iterable
from types import TracebackType
from typing import SupportsIndex, SupportsInt

from typing_extensions import Self, disjoint_base

__version__: str

class KelvoException(Exception): ...

# The URL reading that the engine, the clients and the command line share:
# (scheme, host, port) for tcp://HOST:PORT, tcp://[IPV6]:PORT,
# tls://HOST:PORT, and (scheme, path, 0) for unix:///PATH. ValueError for a
# URL of no such form.
def parse_url(url: str | bytes, /) -> tuple[str, str, int]: ...

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

@disjoint_base
class KelvoMessage:
    """A popped message: creation date, sender address and content."""

    # The sender's address as text; every message reports b"127.0.0.1".
    address: bytes | None
    content: bytes | None
    # Seconds since the Unix epoch at which the message was created.
    creation_date: int
    # A reserved message's id, unique within its engine for the engine's
    # life; None for a popped message.
    @property
    def id(self) -> int | None: ...
    # 1 on a reserved message's first delivery, one more each time it is
    # delivered again; 0 for a popped message.
    @property
    def deliveries(self) -> int: ...
    def __new__(cls, creation_date: SupportsInt, address: SupportsInt, content: bytes | None) -> Self: ...

@disjoint_base
class KelvoEngine:
    """Owns the named queues and the server (TCP, TLS or a Unix socket) that
    exposes them."""

    # The server binds at construction; a bind failure shows as run()
    # returning -1 with one line on stderr saying why. num_threads 0 or less
    # means four workers per processor. Each limit is an int (0: no limit)
    # or None for its default. reuse_port shares a TCP address with other
    # engines that set it too; unix_mode widens a unix:// socket's 0o600;
    # tls:// needs tls_cert and tls_key, and tls_ca makes client
    # certificates required.
    # With auth_token, every connection must answer the server's challenge
    # under that token before it is served (never read from the
    # environment); over TLS the challenge follows the TLS handshake.
    def __new__(
        cls,
        url: str | bytes,
        num_threads: SupportsInt = ...,
        *,
        max_connections: int | None = ...,
        max_message_size: int | None = ...,
        max_queued_bytes: int | None = ...,
        max_pending_bytes_per_connection: int | None = ...,
        max_pending_bytes: int | None = ...,
        # A reserved message delivered this many times that comes back once
        # more goes to the same topic of dead_letter_queue, as a plain
        # message; 0: no limit.
        max_deliveries: int | None = ...,
        dead_letter_queue: str | bytes | None = ...,
        auth_token: str | bytes | None = ...,
        reuse_port: bool = ...,
        unix_mode: int | None = ...,
        tls_cert: _Path | None = ...,
        tls_key: _Path | None = ...,
        tls_ca: _Path | None = ...,
    ) -> Self: ...
    @property
    def limits(self) -> dict[str, int]: ...
    # Starts the server threads and returns at once: 0, or -1 when the server
    # cannot be started.
    def run(self) -> int: ...
    def stop(self) -> None: ...
    def get_queue(self, name: str | bytes) -> KelvoQueue: ...
    # Releases every queue and message; the engine is unusable afterwards.
    def destroy(self) -> None: ...
    # What the engine holds and has done, by name (queues, topics, messages,
    # bytes, connections, parked_pops, pushes, pops, the limits and how
    # often each was reached). KelvoException once destroyed.
    def stats(self) -> dict[str, int]: ...
    # A with block destroys the engine when it ends, however it ends.
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None, /
    ) -> None: ...

@disjoint_base
class KelvoQueue:
    """In-process handle to one named queue of an engine."""

    def __new__(cls, engine: KelvoEngine, name: bytes) -> Self: ...
    # Raises KelvoException when the queue refuses the message.
    def push(self, topic: str | bytes, content: str | bytes) -> None: ...
    # Waits up to timeout seconds (0 or less, or an infinity: without
    # limit): whole seconds from one second up, a float below one second to
    # the millisecond. None when no message arrived in time.
    def pop(self, topic: str | bytes, timeout: SupportsInt) -> KelvoMessage | None: ...
    # All or nothing: every item is checked before any is pushed.
    def push_many(self, topic: str | bytes, contents: Iterable[str | bytes]) -> None: ...
    # Waits like pop for the first message (timeout in seconds, to the
    # millisecond), then takes up to max_count (1 to 65535) consecutive
    # ones; an empty list when none arrived in time. Every local pop raises
    # KelvoException when its wait itself fails (never None or [] for that).
    def pop_many(self, topic: str | bytes, max_count: SupportsIndex, timeout: SupportsInt) -> list[KelvoMessage]: ...
    def pop_nowait(self, topic: str | bytes) -> KelvoMessage | None: ...
    # Messages waiting in the topic now; 0 for a topic never used.
    def size(self, topic: str | bytes) -> int: ...
    # Waits like pop, but the message stays in the engine, leased to this
    # process for `lease` seconds (0.001 to 86400; ValueError otherwise):
    # ack it when done, or it comes back to the head of its topic.
    def reserve(self, topic: str | bytes, timeout: SupportsInt, lease: float = ...) -> KelvoMessage | None: ...
    def reserve_many(
        self, topic: str | bytes, max_count: SupportsIndex, timeout: SupportsInt, lease: float = ...
    ) -> list[KelvoMessage]: ...
    # True when this process still held the lease and the message is gone.
    def ack(self, message_or_id: KelvoMessage | SupportsIndex) -> bool: ...
    # The number acknowledged.
    def ack_many(self, messages_or_ids: Iterable[KelvoMessage | SupportsIndex]) -> int: ...
    # Back to the head of its topic now, or after `delay` seconds (0 to 86400).
    def release(self, message_or_id: KelvoMessage | SupportsIndex, delay: float = ...) -> bool: ...
    # Renews the lease from now for `lease` seconds, or the reserve's lease.
    def touch(self, message_or_id: KelvoMessage | SupportsIndex, lease: float | None = ...) -> bool: ...
    # Messages of the topic leased now.
    def leased(self, topic: str | bytes) -> int: ...

@disjoint_base
class KelvoClient:
    """One connection (TCP, TLS or a Unix socket) to a running engine;
    connects at construction."""

    # Takes effect at the next connect(); assigning accepts bytes or None only.
    url: bytes | None
    # auth_token None takes KELVOQ_AUTH_TOKEN when it is set. With a token,
    # every connect() answers the server's challenge and raises
    # KelvoException when it is refused or none comes within 2 s.
    # A tls:// URL verifies the server against tls_ca (else the system's
    # authorities) under server_name (else the URL's host); tls_cert and
    # tls_key go to servers that require a client certificate. A failed
    # handshake raises ssl.SSLError (ssl.SSLCertVerificationError when the
    # server's certificate does not verify).
    def __new__(
        cls,
        url: str | bytes,
        *,
        auth_token: str | bytes | None = ...,
        tls_ca: _Path | None = ...,
        tls_cert: _Path | None = ...,
        tls_key: _Path | None = ...,
        server_name: str | None = ...,
    ) -> Self: ...
    # False after close() and once an exchange found the connection lost
    # (then every request raises KelvoException until reconnect()).
    @property
    def connected(self) -> bool: ...
    def connect(self) -> None: ...
    def reconnect(self) -> None: ...
    def close(self) -> None: ...
    def get_queue(self, name: str | bytes) -> KelvoWQueue: ...
    # The server's counters and limits by name; a newer server may add names.
    def stats(self) -> dict[str, int]: ...
    # `with KelvoClient(url) as client:` closes the client at the end.
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...

@disjoint_base
class KelvoWQueue:
    """Client-side proxy of one queue on the server."""

    # Queue names and topics longer than 255 bytes raise ValueError before
    # anything is sent, in every method.
    def __new__(cls, client: KelvoClient, name: str | bytes) -> Self: ...
    # Sends without waiting for the server; returns 0, or raises
    # KelvoException when the request cannot be written.
    def push(self, topic: str | bytes, content: str | bytes) -> int: ...
    # Checks every item before sending any, then sends them all at once;
    # returns how many were pushed.
    def push_many(self, topic: str | bytes, contents: Iterable[str | bytes]) -> int: ...
    # Whole seconds, a float truncated toward zero, up to 2147483 (0 or less
    # waits without limit); a float strictly between 0 and 1 waits that
    # fraction (to the millisecond), and an infinite one without limit.
    # None on timeout, or for the first pop after the connection was lost
    # (then `connected` tells which).
    def pop(self, topic: str | bytes, timeout: SupportsInt) -> KelvoMessage | None: ...
    # Up to max_count (1 to 65535) messages, waiting up to timeout seconds
    # for the first (0 or less: without limit); empty on timeout. Raises
    # KelvoException when the connection is lost.
    def pop_many(self, topic: str | bytes, max_count: SupportsIndex, timeout: SupportsInt) -> list[KelvoMessage]: ...
    # A message if one is there now, else None; raises KelvoException when
    # the connection is lost.
    def pop_nowait(self, topic: str | bytes) -> KelvoMessage | None: ...
    # Messages stored in the topic now.
    def size(self, topic: str | bytes) -> int: ...
    # As on KelvoQueue, but the leases belong to this client's connection:
    # only it may ack, release or touch them, and all come back at once
    # when it closes or breaks. reserve's timeout is read as pop's (without
    # pop's 127-second bound), reserve_many's as pop_many's.
    def reserve(self, topic: str | bytes, timeout: SupportsInt, lease: float = ...) -> KelvoMessage | None: ...
    def reserve_many(
        self, topic: str | bytes, max_count: SupportsIndex, timeout: SupportsInt, lease: float = ...
    ) -> list[KelvoMessage]: ...
    def ack(self, message_or_id: KelvoMessage | SupportsIndex) -> bool: ...
    # One request for the whole batch (65535 ids a frame); the number acknowledged.
    def ack_many(self, messages_or_ids: Iterable[KelvoMessage | SupportsIndex]) -> int: ...
    def release(self, message_or_id: KelvoMessage | SupportsIndex, delay: float = ...) -> bool: ...
    def touch(self, message_or_id: KelvoMessage | SupportsIndex, lease: float | None = ...) -> bool: ...
    def leased(self, topic: str | bytes) -> int: ...
