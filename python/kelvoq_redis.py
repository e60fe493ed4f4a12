"""kelvoq's queue API on Redis and Redis Cluster.

    client = kelvoq_redis.connect("redis://127.0.0.1:6379")
    jobs = client.get_queue("jobs")
    jobs.push("emails", "hello", confirm=True)
    message = jobs.reserve("emails", 5, lease=30.0)
    jobs.ack(message)

The queues have the methods of ``kelvoq.KelvoWQueue`` with the same
arguments, results and errors, and the lease methods. ``connect_async`` gives
the same on ``redis.asyncio`` with the asyncio client's names.

Key layout. Every key of one topic carries the same hash tag, so each script
touches a single slot and a topic lives on one shard (in a cluster, topics
spread over the shards; one topic never does). With QUEUE and TOPIC escaped
(``%``, ``{``, ``}`` and ``:`` as ``%25``, ``%7B``, ``%7D``, ``%3A``):

    kelvoq:{QUEUE:TOPIC}:ready    list: messages ready, oldest first
    kelvoq:{QUEUE:TOPIC}:leased   sorted set: id -> lease deadline (ms)
    kelvoq:{QUEUE:TOPIC}:delayed  sorted set: id -> end of a release's delay
    kelvoq:{QUEUE:TOPIC}:dead     sorted set: id -> when a client may move it
                                  to the dead-letter queue
    kelvoq:{QUEUE:TOPIC}:bodies   hash: id -> holder, lease, deliveries,
                                  order of first reserve, content
    kelvoq:{QUEUE:TOPIC}:seq      counter: order of first reserve
    kelvoq:ids                    counter: message ids, handed out in blocks

A list element is one tag byte and the content (tag 0), or for a message that
was reserved before and came back, tag 1, "ID:DELIVERIES:ORDER:" and the
content. Deadlines are the server's clock (TIME) in milliseconds.

Redis cannot tell when a client dies, so a lease is never handed back when
its holder goes away: it expires. Take short leases and renew them with
``touch`` while the work goes on. Expired leases are moved back by clients:
by every reserve, size and leased call on the topic, and by one reaper thread
per client that has reserved (a task for the asyncio client), which watches
the topics its client has reserved from. Nothing runs on the server: with no
client running, leases stay where they are until one comes back.
"""

from __future__ import annotations

import asyncio
import contextlib
import math
import operator
import secrets
import threading
import time
from collections.abc import Awaitable, Callable, Iterable
from types import TracebackType
from typing import Any, Final, NamedTuple, TypeVar
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

import redis
import redis.asyncio
import redis.exceptions
from redis.cluster import RedisCluster

import kelvoq_asyncio as _aio
from kelvoq import KelvoException, KelvoMessage

__all__ = [
    "MAX_CONTENT",
    "MAX_COUNT",
    "MAX_NAME",
    "KelvoRedisAsyncClient",
    "KelvoRedisAsyncQueue",
    "KelvoRedisClient",
    "KelvoRedisQueue",
    "connect",
    "connect_async",
]

MAX_NAME: Final = 255
MAX_CONTENT: Final = 2_147_483_631
MAX_COUNT: Final = 65_535

_MAX_BODY: Final = 2_147_483_647
_MAX_TIMEOUT_MS: Final = 2_147_483_647
_MAX_LEASE: Final = 86_400.0
_NOT_CONNECTED: Final = "Client is not connected."

# Ids come from the shared counter in blocks, so that a reserve costs no
# extra round trip; a block's unused ids are simply never used.
_ID_BLOCK: Final = 4096
# A dead-lettered message claimed by a client that dies before moving it is
# claimable again after this long (so it may reach the dead-letter queue
# twice, never zero times).
_DEAD_CLAIM_MS: Final = 10_000
# How often the reaper looks at a watched topic that has no lease at all.
_IDLE_REAP: Final = 1.0

# Errors after which the same call may succeed against the same or a newly
# promoted server.
_RETRYABLE: Final = (
    redis.exceptions.ConnectionError,
    redis.exceptions.TimeoutError,
    redis.exceptions.ClusterDownError,
    redis.exceptions.TryAgainError,
    redis.exceptions.MovedError,
    redis.exceptions.AskError,
    redis.exceptions.ReadOnlyError,
    redis.exceptions.RedisClusterUnreachableError,
)

T = TypeVar("T")

# ---------------------------------------------------------------------------
# Scripts. Each runs on the one slot of its topic. Lua numbers are doubles:
# ids and counters stay exact below 2**53.

_PRELUDE = r"""
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function parse(rec)
  local holder, lease, dl, seq, pos = string.match(rec, '^([^:]*):(%d+):(%d+):(%d+):()')
  return holder, tonumber(lease), tonumber(dl), seq, pos
end
-- Leases and delays that ended go back to the head of the topic, the
-- message first reserved earliest in front; a message delivered maxdel times
-- goes to the dead set instead. Returns how many went to the dead set.
local function requeue(ready, leased, delayed, dead, bodies, now, maxdel)
  local back = {}
  local dead_count = 0
  for _, zkey in ipairs({leased, delayed}) do
    local due = redis.call('ZRANGEBYSCORE', zkey, '-inf', now, 'LIMIT', 0, 1000)
    for _, id in ipairs(due) do
      redis.call('ZREM', zkey, id)
      local rec = redis.call('HGET', bodies, id)
      if rec then
        local _, _, dl, seq, pos = parse(rec)
        if maxdel > 0 and dl >= maxdel then
          redis.call('ZADD', dead, 0, id)
          dead_count = dead_count + 1
        else
          redis.call('HDEL', bodies, id)
          back[#back + 1] = {tonumber(seq), id, dl, string.sub(rec, pos)}
        end
      end
    end
  end
  table.sort(back, function(a, b) return a[1] > b[1] end)
  for _, m in ipairs(back) do
    redis.call('LPUSH', ready, '\1' .. m[2] .. ':' .. m[3] .. ':' .. string.format('%.0f', m[1]) .. ':' .. m[4])
  end
  return dead_count
end
-- Runs a command over a long list of arguments in slices that Lua's stack
-- takes.
local function chunked(command, key, args)
  for i = 1, #args, 2000 do
    redis.call(command, key, unpack(args, i, math.min(i + 1999, #args)))
  end
end
-- Claims the dead messages no other client is moving: {id, content, ...}.
local function claim_dead(dead, bodies, now)
  local out = {}
  local due = redis.call('ZRANGEBYSCORE', dead, '-inf', now, 'LIMIT', 0, 100)
  for _, id in ipairs(due) do
    local rec = redis.call('HGET', bodies, id)
    if rec then
      local _, _, _, _, pos = parse(rec)
      redis.call('ZADD', dead, now + %(claim)d, id)
      out[#out + 1] = id
      out[#out + 1] = string.sub(rec, pos)
    else
      redis.call('ZREM', dead, id)
    end
  end
  return out
end
-- Milliseconds until the topic's next deadline of any kind, -1 for none.
local function next_due(leased, delayed, dead, now)
  local best = -1
  for _, zkey in ipairs({leased, delayed, dead}) do
    local first = redis.call('ZRANGE', zkey, 0, 0, 'WITHSCORES')
    if first[2] then
      local wait = math.max(0, tonumber(first[2]) - now)
      if best < 0 or wait < best then best = wait end
    end
  end
  return best
end
local function holder_prefix(holder)
  return holder .. ':'
end
-- The record of a lease held by holder and not expired, else nil.
local function held(leased, bodies, id, holder, now)
  local deadline = redis.call('ZSCORE', leased, id)
  if not deadline or tonumber(deadline) <= now then return nil end
  local rec = redis.call('HGET', bodies, id)
  if not rec or string.sub(rec, 1, #holder + 1) ~= holder .. ':' then return nil end
  return rec
end
""".replace("%(claim)d", str(_DEAD_CLAIM_MS))

# KEYS ready leased delayed dead bodies seq; ARGV holder lease_ms max_count
# max_deliveries first_id -> {ids used, dead claims, id dl content...}
_RESERVE = r"""
local now = now_ms()
local holder, lease, count, maxdel = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local first = tonumber(ARGV[5])
local dead = {}
if requeue(KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], now, maxdel) > 0 then
  dead = claim_dead(KEYS[4], KEYS[5], now)
end
local taken = redis.call('LPOP', KEYS[1], count)
local out = {}
local used = 0
if taken then
  local fresh = 0
  for _, e in ipairs(taken) do
    if string.byte(e, 1) == 0 then fresh = fresh + 1 end
  end
  local seq = 0
  if fresh > 0 then seq = redis.call('INCRBY', KEYS[6], fresh) - fresh end
  local records, deadlines = {}, {}
  local deadline = now + lease
  for _, e in ipairs(taken) do
    local id, dl, s, content
    if string.byte(e, 1) == 1 then
      local pos
      id, dl, s, pos = string.match(e, '^\1(%d+):(%d+):(%d+):()')
      dl = tonumber(dl)
      content = string.sub(e, pos)
    else
      id = string.format('%.0f', first + used)
      used = used + 1
      seq = seq + 1
      s = string.format('%.0f', seq)
      dl = 0
      content = string.sub(e, 2)
    end
    dl = dl + 1
    records[#records + 1] = id
    records[#records + 1] = holder .. ':' .. lease .. ':' .. dl .. ':' .. s .. ':' .. content
    deadlines[#deadlines + 1] = deadline
    deadlines[#deadlines + 1] = id
    out[#out + 1] = id
    out[#out + 1] = dl
    out[#out + 1] = content
  end
  chunked('HSET', KEYS[5], records)
  chunked('ZADD', KEYS[2], deadlines)
end
return {used, dead, out}
"""

# KEYS ready leased delayed dead bodies; ARGV max_deliveries
# -> {next due, dead claims, ready messages, leased messages}
_REAP = r"""
local now = now_ms()
requeue(KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], now, tonumber(ARGV[1]))
local dead = claim_dead(KEYS[4], KEYS[5], now)
return {next_due(KEYS[2], KEYS[3], KEYS[4], now), dead, redis.call('LLEN', KEYS[1]), redis.call('ZCARD', KEYS[2])}
"""

# KEYS leased bodies; ARGV holder id... -> how many were acknowledged
_ACK = r"""
local now = now_ms()
local ids = {}
for i = 2, #ARGV do ids[#ids + 1] = ARGV[i] end
local deadlines = redis.call('ZMSCORE', KEYS[1], unpack(ids))
local records = redis.call('HMGET', KEYS[2], unpack(ids))
local mine = holder_prefix(ARGV[1])
local done = {}
for i, id in ipairs(ids) do
  local rec = records[i]
  if deadlines[i] and tonumber(deadlines[i]) > now and rec and string.sub(rec, 1, #mine) == mine then
    done[#done + 1] = id
  end
end
if #done > 0 then
  redis.call('ZREM', KEYS[1], unpack(done))
  redis.call('HDEL', KEYS[2], unpack(done))
end
return #done
"""

# KEYS ready leased delayed dead bodies; ARGV holder id delay_ms max_deliveries
# -> {1 or 0, dead claims}
_RELEASE = r"""
local now = now_ms()
local holder, id, delay = ARGV[1], ARGV[2], tonumber(ARGV[3])
local rec = held(KEYS[2], KEYS[5], id, holder, now)
if not rec then return {0, {}} end
redis.call('ZREM', KEYS[2], id)
redis.call('HSET', KEYS[5], id, string.sub(rec, #holder + 1))
if delay > 0 then
  redis.call('ZADD', KEYS[3], now + delay, id)
  return {1, {}}
end
redis.call('ZADD', KEYS[3], 0, id)
requeue(KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], now, tonumber(ARGV[4]))
return {1, claim_dead(KEYS[4], KEYS[5], now)}
"""

# KEYS leased bodies; ARGV holder id lease_ms (0: the reserve's) -> 1 or 0
_TOUCH = r"""
local now = now_ms()
local rec = held(KEYS[1], KEYS[2], ARGV[2], ARGV[1], now)
if not rec then return 0 end
local lease = tonumber(ARGV[3])
if lease == 0 then
  local _, reserved = parse(rec)
  lease = reserved
end
redis.call('ZADD', KEYS[1], now + lease, ARGV[2])
return 1
"""

# KEYS dead bodies; ARGV id... : the claimed messages reached the dead-letter queue.
_FORGET = r"""
for i = 1, #ARGV do
  redis.call('ZREM', KEYS[1], ARGV[i])
  redis.call('HDEL', KEYS[2], ARGV[i])
end
return #ARGV
"""

_SCRIPTS: Final = {
    "reserve": _RESERVE,
    "reap": _REAP,
    "ack": _ACK,
    "release": _RELEASE,
    "touch": _TOUCH,
    "forget": _FORGET,
}


# ---------------------------------------------------------------------------
# Arguments, checked as KelvoWQueue checks them.


def _to_bytes(value: object) -> bytes:
    if type(value) is bytes:
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError("expected str or bytes")


def _name(value: object, what: str) -> bytes:
    # A name ends at its first zero byte, as on the engine.
    raw = _to_bytes(value).split(b"\0", 1)[0]
    if len(raw) > MAX_NAME:
        raise ValueError(f"{what} too long: at most {MAX_NAME} bytes")
    return raw


def _content(value: object, name: bytes, topic: bytes) -> bytes:
    raw = _to_bytes(value)
    size = len(raw)
    if size > MAX_CONTENT:
        raise OverflowError(f"content too large: at most {MAX_CONTENT} bytes")
    fields = 16 + len(name) + len(topic)
    if fields + size > _MAX_BODY:
        raise OverflowError(f"content too large: at most {_MAX_BODY - fields} bytes with this queue name and topic")
    return raw


def _integer(value: object) -> int:
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(type(value), "__int__"):
        raise TypeError("an integer is required")
    number: Any = value
    return int(number)


def _millis(seconds: float) -> int:
    micros = round(seconds * 1_000_000)
    millis = max(1, -(-micros // 1000))
    if millis > _MAX_TIMEOUT_MS:
        raise OverflowError("timeout too large: at most 2147483.647 seconds")
    return millis


def _pop_wait(timeout: object) -> float:
    """Seconds for BLPOP (0: without limit), converted as KelvoWQueue.pop
    does: a float between 0 and 1 to the millisecond, anything else as whole
    seconds (a float truncated), up to what a remote pop can carry."""
    wait = _many_wait(timeout)  # the checks and errors of KelvoWQueue.pop
    if wait == 0.0 or (isinstance(timeout, float) and timeout < 1):
        return wait
    return float(int(timeout)) if isinstance(timeout, float) else float(_integer(timeout))


def _many_wait(timeout: object) -> float:
    """Seconds (0: without limit) of a pop_many wait: milliseconds, rounded up."""
    if isinstance(timeout, float):
        if math.isnan(timeout):
            raise ValueError("timeout must not be NaN")
        seconds = timeout
    else:
        seconds = _integer(timeout)
    if seconds <= 0 or math.isinf(seconds):
        return 0.0
    return _millis(seconds) / 1000


def _reserve_wait(timeout: object) -> float:
    """Seconds (0: without limit) of a reserve: whole seconds from one up, a
    float below one to the millisecond."""
    if isinstance(timeout, float):
        if math.isnan(timeout):
            raise ValueError("timeout must not be NaN")
        if math.isinf(timeout) or timeout <= 0:
            return 0.0
        if timeout < 1:
            return _millis(timeout) / 1000
    seconds = _integer(timeout)
    if seconds <= 0:
        return 0.0
    return _millis(seconds) / 1000


def _count(max_count: object) -> int:
    count = operator.index(max_count)  # type: ignore[arg-type]
    if not 1 <= count <= MAX_COUNT:
        raise ValueError(f"max_count must be between 1 and {MAX_COUNT}")
    return count


def _span(seconds: object, what: str, low: float) -> int:
    """Milliseconds of a lease (low 0.001) or a delay (low 0)."""
    if isinstance(seconds, (str, bytes, bytearray)):
        raise TypeError(f"{what} must be a number of seconds, not {type(seconds).__name__}")
    value = float(seconds)  # type: ignore[arg-type]
    if math.isnan(value) or not low <= value <= _MAX_LEASE:
        raise ValueError(f"{what} must be between {low:g} and {_MAX_LEASE:g} seconds")
    return -(-round(value * 1_000_000) // 1000)


def _message_id(message_or_id: object, method: str) -> int:
    """The id a lease method is given, checked as the engine's client checks
    it; a popped message has none and counts as 0, which no lease has."""
    if isinstance(message_or_id, KelvoMessage):
        ident = getattr(message_or_id, "id", None)
        return 0 if ident is None else int(ident)
    if not hasattr(type(message_or_id), "__index__"):
        raise TypeError(f"{method}() argument must be a KelvoMessage or an int id, not {type(message_or_id).__name__}")
    ident = operator.index(message_or_id)  # type: ignore[arg-type]
    if not 0 <= ident <= 0xFFFF_FFFF_FFFF_FFFF:
        raise OverflowError("id must be between 0 and 18446744073709551615")
    return ident


def _message_ids(items: object, method: str) -> list[int]:
    if isinstance(items, (str, bytes, KelvoMessage)):
        raise TypeError(f"{method}() takes an iterable of KelvoMessage or int ids, not {type(items).__name__}")
    return [_message_id(item, method) for item in items]  # type: ignore[attr-defined]


# ---------------------------------------------------------------------------
# Messages.

class _Reserved(KelvoMessage):
    """A reserved message: KelvoMessage with the id and deliveries of its
    lease. The extension's own id and deliveries cannot be set from Python,
    so these shadow them."""

    __slots__ = ("_id", "_deliveries")
    _id: int | None
    _deliveries: int

    @property
    def id(self) -> int | None:
        return self._id

    @property
    def deliveries(self) -> int:
        return self._deliveries


def _message(content: bytes, ident: int | None = None, deliveries: int = 0) -> KelvoMessage:
    # The wire of the engine carries no date either: a message is stamped
    # when it arrives.
    if ident is None and _PLAIN_HAS_LEASE_FIELDS:
        return KelvoMessage(int(time.time()), 0, content)
    message = _Reserved(int(time.time()), 0, content)
    message._id = ident
    message._deliveries = deliveries
    return message


# Older builds of the extension have no id or deliveries on KelvoMessage;
# popped messages then carry the subclass's, None and 0.
_PLAIN_HAS_LEASE_FIELDS: Final = hasattr(KelvoMessage, "deliveries")


def _decode(element: bytes) -> KelvoMessage:
    """A popped list element as a plain message."""
    if element[:1] == b"\1":
        return _message(element.split(b":", 3)[3])
    return _message(element[1:])


def _decode_all(elements: list[bytes]) -> list[KelvoMessage]:
    """_decode over a batch, with one date for all of it."""
    if not _PLAIN_HAS_LEASE_FIELDS:
        return [_decode(element) for element in elements]
    now = int(time.time())
    return [
        KelvoMessage(now, 0, element[1:] if element[0] == 0 else element.split(b":", 3)[3]) for element in elements
    ]


def _escape(raw: bytes) -> bytes:
    return raw.replace(b"%", b"%25").replace(b"{", b"%7B").replace(b"}", b"%7D").replace(b":", b"%3A")


class _Keys(NamedTuple):
    ready: bytes
    leased: bytes
    delayed: bytes
    dead: bytes
    bodies: bytes
    seq: bytes
    topic: bytes


def _keys(name: bytes, topic: bytes) -> _Keys:
    tag = b"kelvoq:{" + _escape(name) + b":" + _escape(topic) + b"}:"
    return _Keys(tag + b"ready", tag + b"leased", tag + b"delayed", tag + b"dead", tag + b"bodies", tag + b"seq", topic)


_IDS_KEY: Final = b"kelvoq:ids"
# The keys stats() counts: figure and the command that counts one key.
_KINDS: Final = {
    b"ready": ("messages", "llen"),
    b"leased": ("leased", "zcard"),
    b"delayed": ("delayed", "zcard"),
    b"dead": ("dead", "zcard"),
}


def _parse_url(url: object, cluster: bool) -> tuple[str, bool]:
    """The URL for redis-py, and whether it names a cluster: cluster=True,
    or a query parameter cluster=1 (or true, yes), which is taken out."""
    text = url.decode("utf-8") if isinstance(url, bytes) else url
    if not isinstance(text, str):
        raise TypeError("expected str or bytes")
    parts = urlsplit(text)
    if parts.scheme not in ("redis", "rediss") or not parts.hostname:
        raise KelvoException(f"Url [{text}] is invalid. Example: redis://host:port")
    query = parse_qsl(parts.query, keep_blank_values=True)
    flags = [value.lower() for key, value in query if key == "cluster"]
    if flags:
        cluster = cluster or flags[-1] in ("1", "true", "yes")
        text = urlunsplit(parts._replace(query=urlencode([(k, v) for k, v in query if k != "cluster"])))
    return text, cluster


def _id_of(message: KelvoMessage) -> int:
    ident: int = getattr(message, "id")  # noqa: B009 - older stubs have no id
    return ident


def _reserved(raw: list[Any]) -> list[KelvoMessage]:
    return [_message(raw[i + 2], int(raw[i]), int(raw[i + 1])) for i in range(0, len(raw), 3)]


class _Held:
    """What the client knows of a lease it took: where, and until when (by
    the local monotonic clock, for forgetting leases nobody acknowledged)."""

    __slots__ = ("keys", "lease", "until")

    def __init__(self, keys: _Keys, lease: float) -> None:
        self.keys = keys
        self.lease = lease
        self.until = time.monotonic() + lease


# ---------------------------------------------------------------------------
# The blocking client.


class KelvoRedisClient:
    """A connection pool to one Redis server or cluster. Thread-safe: every
    call borrows a connection of its own, so a waiting pop holds up no other
    thread. Its leases belong to it: another client cannot acknowledge,
    release or touch them."""

    def __init__(
        self,
        url: str,
        cluster: bool,
        max_deliveries: int,
        dead_letter_queue: str | bytes,
        retry_for: float,
        confirm_timeout: float,
        redis_options: dict[str, Any],
    ) -> None:
        self.url: Final = url
        self.cluster: Final = cluster
        self.max_deliveries: Final = operator.index(max_deliveries)
        if self.max_deliveries < 0:
            raise ValueError("max_deliveries must be 0 (no limit) or more")
        self.dead_letter_queue: Final = _name(dead_letter_queue, "queue name")
        self._retry_for = float(retry_for)
        self._confirm_ms = max(1, round(float(confirm_timeout) * 1000))
        self._options = redis_options
        self._redis: Any = (RedisCluster if cluster else redis.Redis).from_url(url, **redis_options)
        self._holder = secrets.token_hex(8)
        self._lock = threading.Lock()
        self._held: dict[int, _Held] = {}
        self._ids = (0, 0)  # next id, end of the block
        self._nodes: dict[tuple[str, int], Any] = {}
        self._replicas: dict[tuple[str, int], tuple[float, int]] = {}
        self._scripts = {name: self._redis.register_script(_PRELUDE + body) for name, body in _SCRIPTS.items()}
        self._reaper: _Reaper | None = None
        self._closed = False
        try:
            self._redis.ping()
        except (redis.exceptions.RedisError, OSError) as exc:
            self._redis.close()
            raise KelvoException(f"Cannot connect to {url}: {exc}") from exc

    @property
    def connected(self) -> bool:
        return not self._closed

    def get_queue(self, name: str | bytes) -> KelvoRedisQueue:
        return KelvoRedisQueue(self, name)

    def stats(self) -> dict[str, int]:
        """Figures of every shard, summed: shards, keys, used_memory,
        connected_clients; and of kelvoq's keys, found by SCAN (its cost grows
        with the number of keys): queues, topics with ready or leased
        messages, messages ready, leased, delayed and dead-lettered messages
        waiting to be moved."""
        self._check_open()
        return self._retry(self._stats)

    def close(self) -> None:
        """Stops the reaper and closes every connection. Leases still held stay
        on the server until they expire."""
        if self._closed:
            return
        self._closed = True
        reaper, self._reaper = self._reaper, None
        if reaper is not None:
            reaper.stop()
        for node in self._nodes.values():
            node.close()
        self._redis.close()

    def __enter__(self) -> KelvoRedisClient:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    # -- plumbing

    def _check_open(self) -> None:
        if self._closed:
            raise KelvoException(_NOT_CONNECTED)

    def _retry(self, call: Callable[[], T], deadline: float | None = None) -> T:
        """Runs call, again after each error a failover causes, until it
        succeeds or retry_for seconds (or the deadline) have passed; then
        KelvoException. A write retried this way may have been applied the
        first time too: pushes are at least once."""
        give_up = time.monotonic() + self._retry_for
        if deadline is not None:
            give_up = min(give_up, deadline)
        while True:
            self._check_open()
            try:
                return call()
            except _RETRYABLE as exc:
                if time.monotonic() >= give_up:
                    raise KelvoException(_NOT_CONNECTED) from exc
                self._replicas.clear()
                time.sleep(0.05)
                if self.cluster:
                    with contextlib.suppress(redis.exceptions.RedisError, redis.exceptions.RedisClusterException):
                        self._redis.nodes_manager.initialize()

    def _script(self, name: str, keys: list[bytes], args: list[Any]) -> Any:
        script = self._scripts[name]
        return self._retry(lambda: script(keys=keys, args=args))

    def _take_ids(self, count: int) -> int:
        with self._lock:
            first, end = self._ids
            if end - first >= count:
                self._ids = (first + count, end)
                return first
        block = max(_ID_BLOCK, count)
        last = int(self._retry(lambda: self._redis.incrby(_IDS_KEY, block)))
        with self._lock:
            self._ids = (last - block + 1 + count, last + 1)
        return last - block + 1

    def _give_back_ids(self, first: int, count: int, used: int) -> None:
        with self._lock:
            if self._ids[0] == first + count:
                self._ids = (first + used, self._ids[1])

    def _replica_count(self, node: Any, key: tuple[str, int]) -> int:
        now = time.monotonic()
        known = self._replicas.get(key)
        if known is not None and known[0] > now:
            return known[1]
        role = node.execute_command("ROLE")
        count = len(role[2]) if role[0] in (b"master", "master") else 0
        self._replicas[key] = (now + 1.0, count)
        return count

    def _node_for(self, key: bytes) -> tuple[Any, tuple[str, int]]:
        if not self.cluster:
            return self._redis, ("", 0)
        node = self._redis.get_node_from_key(key)
        address = (node.host, node.port)
        with self._lock:
            client = self._nodes.get(address)
            if client is None:
                parts = urlsplit(self.url)
                client = redis.Redis(
                    host=node.host,
                    port=node.port,
                    username=parts.username,
                    password=parts.password,
                    ssl=parts.scheme == "rediss",
                    **self._options,
                )
                self._nodes[address] = client
        return client, address

    def _confirmed_push(self, key: bytes, items: list[bytes]) -> None:
        """RPUSH, then WAIT on the same connection until a replica has the
        write, when the shard has replicas. KelvoException when none
        acknowledged it within confirm_timeout: the messages are stored
        but a failover may lose them."""

        def attempt() -> int:
            node, address = self._node_for(key)
            replicas = self._replica_count(node, address)
            pipe = node.pipeline(transaction=False)
            pipe.rpush(key, *items)
            if replicas:
                pipe.execute_command("WAIT", 1, self._confirm_ms)
                return int(pipe.execute()[1])
            pipe.execute()
            return -1

        acknowledged = self._retry(attempt)
        if acknowledged == 0:
            raise KelvoException("Push not confirmed: no replica acknowledged it in time.")

    def _dead_letter(self, keys: _Keys, claims: list[Any]) -> None:
        """Moves claimed dead messages to the dead-letter queue, then forgets
        them. A client that dies in between leaves them claimed; another
        moves them again after the claim ends."""
        if not claims:
            return
        ids = [claims[i] for i in range(0, len(claims), 2)]
        target = _keys(self.dead_letter_queue, keys.topic).ready
        items = [b"\0" + claims[i] for i in range(1, len(claims), 2)]
        self._retry(lambda: self._redis.rpush(target, *items))
        self._script("forget", [keys.dead, keys.bodies], ids)

    def _reap(self, keys: _Keys) -> tuple[int, int, int]:
        """Moves the topic's ended leases back; next due (ms, -1 for none),
        ready and leased counts."""
        due, claims, ready, leased = self._script("reap", list(keys[:5]), [self.max_deliveries])
        self._dead_letter(keys, claims)
        return int(due), int(ready), int(leased)

    def _watch(self, keys: _Keys, seconds: float) -> None:
        reaper = self._reaper
        if reaper is None:
            with self._lock:
                if self._reaper is None and not self._closed:
                    self._reaper = _Reaper(self)
                reaper = self._reaper
        if reaper is not None:
            reaper.watch(keys, seconds)

    def _remember(self, keys: _Keys, messages: list[KelvoMessage], seconds: float) -> None:
        with self._lock:
            for message in messages:
                self._held[_id_of(message)] = _Held(keys, seconds)

    def _forget_expired(self) -> None:
        """Drops what it knows of leases that ended a minute ago, acknowledged
        by nobody: an ack could only answer False for them now."""
        horizon = time.monotonic() - 60.0
        with self._lock:
            stale = [ident for ident, held in self._held.items() if held.until < horizon]
            for ident in stale:
                del self._held[ident]

    def _stats(self) -> dict[str, int]:
        nodes = self._redis.get_primaries() if self.cluster else [None]
        figures = {"shards": len(nodes), "keys": 0, "used_memory": 0, "connected_clients": 0}
        for node in nodes:
            info = self._redis.info(target_nodes=node) if node is not None else self._redis.info()
            figures["used_memory"] += int(info.get("used_memory", 0))
            figures["connected_clients"] += int(info.get("connected_clients", 0))
            figures["keys"] += int(self._redis.dbsize(target_nodes=node) if node is not None else self._redis.dbsize())
        queues: set[bytes] = set()
        topics: set[bytes] = set()
        counts = {"messages": 0, "leased": 0, "delayed": 0, "dead": 0}
        for key in self._redis.scan_iter(match=b"kelvoq:{*}:*", count=1000):
            tag, _, kind = key.rpartition(b"}:")
            if kind not in _KINDS:
                continue
            figure, command = _KINDS[kind]
            counts[figure] += int(getattr(self._redis, command)(key))
            queues.add(tag[len(b"kelvoq:{") :].split(b":", 1)[0])
            topics.add(tag)
        figures.update(queues=len(queues), topics=len(topics), **counts)
        return figures


class _Reaper:
    """One thread per client that moves the ended leases of the topics its
    client reserved from back to their topics, at their deadlines.

    Invariant: `due` maps each watched topic to the monotonic time by which
    the thread must look at it next. Callers only add topics or bring a time
    forward, under `cond`, and notify; the thread alone pushes a time back,
    and only after the look it ran without the lock. So a deadline a reserve
    announces is never lost: either the thread sees it before it sleeps, or
    the notify wakes it."""

    def __init__(self, client: KelvoRedisClient) -> None:
        self._client = client
        self._cond = threading.Condition()
        self._due: dict[_Keys, float] = {}
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name="kelvoq-redis-reaper", daemon=True)
        self._thread.start()

    def watch(self, keys: _Keys, seconds: float) -> None:
        at = time.monotonic() + seconds
        with self._cond:
            if at < self._due.get(keys, math.inf):
                self._due[keys] = at
                self._cond.notify()

    def stop(self) -> None:
        with self._cond:
            self._stopped = True
            self._cond.notify()
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def _run(self) -> None:
        while True:
            with self._cond:
                while not self._stopped:
                    now = time.monotonic()
                    soonest = min(self._due.values(), default=now + _IDLE_REAP)
                    if soonest <= now:
                        break
                    self._cond.wait(soonest - now)
                if self._stopped:
                    return
                now = time.monotonic()
                ready = [keys for keys, at in self._due.items() if at <= now]
            for keys in ready:
                try:
                    due, _, _ = self._client._reap(keys)
                    later = _IDLE_REAP if due < 0 else min(_IDLE_REAP, due / 1000)
                except Exception:  # noqa: BLE001 - the reaper outlives any failure; it tries again
                    if self._client._closed:
                        return
                    later = 0.2
                with self._cond:
                    # A watch() that came in meanwhile may have asked for sooner.
                    if self._due.get(keys, math.inf) <= now:
                        self._due[keys] = time.monotonic() + later
                    else:
                        self._due[keys] = min(self._due[keys], time.monotonic() + later)
            self._client._forget_expired()


class KelvoRedisQueue:
    """One queue of a KelvoRedisClient, with KelvoWQueue's methods."""

    def __init__(self, client: KelvoRedisClient, name: str | bytes) -> None:
        if not isinstance(client, KelvoRedisClient):
            raise TypeError(f"client must be a KelvoRedisClient, not {type(client).__name__}")
        self.client: Final = client
        self.name: Final = _to_bytes(name).split(b"\0", 1)[0]
        self._topics: dict[object, _Keys] = {}

    def _keys(self, topic: object) -> _Keys:
        try:
            return self._topics[topic]
        except (KeyError, TypeError):
            pass
        raw = _name(topic, "topic")
        if len(self.name) > MAX_NAME:
            raise ValueError(f"queue name too long: at most {MAX_NAME} bytes")
        keys = _keys(self.name, raw)
        if type(topic) in (str, bytes) and len(self._topics) < 1024:
            self._topics[topic] = keys
        return keys

    # -- pushes and pops

    def push(self, topic: str | bytes, content: str | bytes, *, confirm: bool = False) -> int:
        """Appends one message; returns 0. With confirm=True it returns once
        the message is stored and, when its shard has replicas, one of them
        has it too."""
        keys = self._keys(topic)
        item = b"\0" + _content(content, self.name, keys.topic)
        client = self.client
        if confirm:
            client._confirmed_push(keys.ready, [item])
            return 0
        client._check_open()
        try:
            client._redis.rpush(keys.ready, item)
        except _RETRYABLE:
            client._retry(lambda: client._redis.rpush(keys.ready, item))
        return 0

    def push_many(self, topic: str | bytes, contents: Iterable[str | bytes], *, confirm: bool = False) -> int:
        """Checks every item, then appends them all in one command; returns
        how many."""
        keys = self._keys(topic)
        if isinstance(contents, (str, bytes)):
            raise TypeError(f"contents must be an iterable of str or bytes, not {type(contents).__name__}")
        items = [b"\0" + _content(content, self.name, keys.topic) for content in contents]
        if not items:
            return 0
        client = self.client
        if confirm:
            client._confirmed_push(keys.ready, items)
        else:
            client._check_open()
            client._retry(lambda: client._redis.rpush(keys.ready, *items))
        return len(items)

    def pop(self, topic: str | bytes, timeout: float) -> KelvoMessage | None:
        """The oldest message, waiting as KelvoWQueue.pop does; None on timeout."""
        keys = self._keys(topic)
        wait = _pop_wait(timeout)
        client = self.client
        client._check_open()
        try:
            got = client._redis.blpop([keys.ready], wait)
        except _RETRYABLE:
            got = self._blocking(lambda left: client._redis.blpop([keys.ready], left), wait)
        return None if got is None else _decode(got[1])

    def pop_many(self, topic: str | bytes, max_count: int, timeout: float) -> list[KelvoMessage]:
        """Waits for the first message, then takes up to max_count consecutive
        ones at once; [] on timeout."""
        keys = self._keys(topic)
        count = _count(max_count)
        wait = _many_wait(timeout)
        client = self.client
        client._check_open()
        got = self._blocking(lambda left: client._redis.blmpop(left, 1, keys.ready, direction="LEFT", count=count), wait)
        return [] if got is None else _decode_all(got[1])

    def pop_nowait(self, topic: str | bytes) -> KelvoMessage | None:
        keys = self._keys(topic)
        client = self.client
        client._check_open()
        got = client._retry(lambda: client._redis.lpop(keys.ready))
        return None if got is None else _decode(got)

    def size(self, topic: str | bytes) -> int:
        """Messages ready in the topic now (after moving ended leases back)."""
        keys = self._keys(topic)
        self.client._check_open()
        return self.client._reap(keys)[1]

    def leased(self, topic: str | bytes) -> int:
        """Messages of the topic under a lease now."""
        keys = self._keys(topic)
        self.client._check_open()
        return self.client._reap(keys)[2]

    def _blocking(self, call: Callable[[float], T], wait: float) -> T | None:
        """A blocking command with `wait` seconds (0: without limit), run again
        with what is left of the wait after a failover error."""
        deadline = None if wait == 0 else time.monotonic() + wait

        def attempt() -> T | None:
            if deadline is None:
                return call(0)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            return call(max(0.001, round(left, 3)))

        return self.client._retry(attempt, None if deadline is None else deadline + self.client._retry_for)

    # -- leases

    def reserve(self, topic: str | bytes, timeout: float, lease: float = 30.0) -> KelvoMessage | None:
        """Like pop, but the message stays leased to this client for `lease`
        seconds: ack it, release it, or it comes back to the head of its
        topic when the lease ends."""
        got = self._reserve(topic, 1, _reserve_wait(timeout), lease)
        return got[0] if got else None

    def reserve_many(
        self, topic: str | bytes, max_count: int, timeout: float, lease: float = 30.0
    ) -> list[KelvoMessage]:
        return self._reserve(topic, _count(max_count), _many_wait(timeout), lease)

    def _reserve(self, topic: object, count: int, wait: float, lease: float) -> list[KelvoMessage]:
        keys = self._keys(topic)
        lease_ms = _span(lease, "lease", 0.001)
        client = self.client
        client._check_open()
        deadline = None if wait == 0 else time.monotonic() + wait
        while True:
            first = client._take_ids(count)
            used, claims, raw = client._script(
                "reserve", list(keys[:6]), [client._holder, lease_ms, count, client.max_deliveries, first]
            )
            client._give_back_ids(first, count, int(used))
            client._dead_letter(keys, claims)
            # The reaper looks when these leases end, and within a second
            # at a topic with none of ours (others' may end meanwhile).
            client._watch(keys, lease_ms / 1000 if raw else _IDLE_REAP)
            if raw:
                messages = _reserved(raw)
                client._remember(keys, messages, lease_ms / 1000)
                return messages
            # Wait until something is pushed, or a reaper moves a lease
            # back: BLMOVE of a list onto itself takes nothing.
            if deadline is None:
                left = 0.0
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                left = max(0.001, round(left, 3))
            client._retry(lambda: client._redis.blmove(keys.ready, keys.ready, left, "LEFT", "LEFT"))

    def _lease_of(self, message_or_id: object, method: str) -> tuple[int, _Held | None]:
        ident = _message_id(message_or_id, method)
        with self.client._lock:
            return ident, self.client._held.get(ident)

    def _settled(self, ident: int, held: _Held, kept: bool) -> None:
        if kept:
            return
        with self.client._lock:
            if self.client._held.get(ident) is held:
                del self.client._held[ident]

    def ack(self, message_or_id: KelvoMessage | int) -> bool:
        """True when this client held the lease and the message is now gone;
        False when the lease ended, was acknowledged already, or is not this
        client's."""
        ident, held = self._lease_of(message_or_id, "ack")
        if held is None:
            return False
        self.client._check_open()
        done = int(self.client._script("ack", [held.keys.leased, held.keys.bodies], [self.client._holder, ident]))
        self._settled(ident, held, False)
        return done == 1

    def ack_many(self, messages_or_ids: Iterable[KelvoMessage | int]) -> int:
        """Acknowledges a batch in one script call per topic; returns how many
        of them this client held."""
        client = self.client
        groups: dict[_Keys, list[tuple[int, _Held]]] = {}
        for ident in _message_ids(messages_or_ids, "ack_many"):
            _, held = self._lease_of(ident, "ack_many")
            if held is not None:
                groups.setdefault(held.keys, []).append((ident, held))
        client._check_open()
        total = 0
        for keys, leases in groups.items():
            total += int(client._script("ack", [keys.leased, keys.bodies], [client._holder] + [i for i, _ in leases]))
            for ident, held in leases:
                self._settled(ident, held, False)
        return total

    def release(self, message_or_id: KelvoMessage | int, delay: float = 0.0) -> bool:
        """Gives the message back to the head of its topic, at once or after
        `delay` seconds; False when this client does not hold it."""
        ident, held = self._lease_of(message_or_id, "release")
        delay_ms = _span(delay, "delay", 0.0)
        if held is None:
            return False
        client = self.client
        client._check_open()
        done, claims = client._script(
            "release", list(held.keys[:5]), [client._holder, ident, delay_ms, client.max_deliveries]
        )
        client._dead_letter(held.keys, claims)
        if delay_ms:
            client._watch(held.keys, delay_ms / 1000)
        self._settled(ident, held, False)
        return int(done) == 1

    def touch(self, message_or_id: KelvoMessage | int, lease: float | None = None) -> bool:
        """Renews the lease from now, for `lease` seconds or the reserve's."""
        ident, held = self._lease_of(message_or_id, "touch")
        lease_ms = 0 if lease is None else _span(lease, "lease", 0.001)
        if held is None:
            return False
        client = self.client
        client._check_open()
        done = int(client._script("touch", [held.keys.leased, held.keys.bodies], [client._holder, ident, lease_ms]))
        if done:
            with client._lock:
                held.until = time.monotonic() + (lease_ms / 1000 if lease_ms else held.lease)
        self._settled(ident, held, bool(done))
        return done == 1


def connect(
    url: str | bytes,
    *,
    cluster: bool = False,
    max_deliveries: int = 0,
    dead_letter_queue: str | bytes = "dead",
    retry_for: float = 15.0,
    confirm_timeout: float = 1.0,
    **redis_options: Any,
) -> KelvoRedisClient:
    """A client of the Redis server at `url` (redis:// or rediss://), or of
    the cluster that node belongs to with cluster=True (or ?cluster=1 in the
    URL). A message delivered
    max_deliveries times (0: no limit) that comes back once more goes to the
    same topic of dead_letter_queue instead. Calls that meet a failover are
    retried for up to retry_for seconds; a confirmed push waits up to
    confirm_timeout seconds for a replica. Other keywords go to redis-py.
    KelvoException when the URL is not a Redis URL or nothing answers."""
    text, cluster = _parse_url(url, cluster)
    return KelvoRedisClient(text, cluster, max_deliveries, dead_letter_queue, retry_for, confirm_timeout, redis_options)


# ---------------------------------------------------------------------------
# The asyncio client: the same keys and scripts on redis.asyncio, with the
# argument checks and messages of kelvoq_asyncio.


def _async_pop_wait(timeout: float) -> float:
    seconds = _aio._seconds(timeout)
    if seconds <= 0 or math.isinf(seconds):
        return 0.0
    if seconds < 1:
        return _aio._milliseconds(seconds) / 1000
    _aio._milliseconds(seconds)  # refuses what no request can carry
    return float(int(seconds))


def _async_wait(timeout: float, whole: bool) -> float:
    seconds = _aio._seconds(timeout)
    if seconds <= 0 or math.isinf(seconds):
        return 0.0
    if whole and seconds >= 1:
        seconds = float(int(seconds))
    return _aio._milliseconds(seconds) / 1000


class KelvoRedisAsyncClient:
    """KelvoRedisClient on redis.asyncio. Any number of tasks may use one
    client at once: each call borrows a connection of its own."""

    def __init__(
        self,
        url: str,
        cluster: bool,
        max_deliveries: int,
        dead_letter_queue: str | bytes,
        retry_for: float,
        confirm_timeout: float,
        redis_options: dict[str, Any],
    ) -> None:
        self.url: Final = url
        self.cluster: Final = cluster
        self.max_deliveries: Final = operator.index(max_deliveries)
        if self.max_deliveries < 0:
            raise ValueError("max_deliveries must be 0 (no limit) or more")
        self.dead_letter_queue: Final = _name(dead_letter_queue, "queue name")
        self._retry_for = float(retry_for)
        self._confirm_ms = max(1, round(float(confirm_timeout) * 1000))
        self._options = redis_options
        module: Any = redis.asyncio.RedisCluster if cluster else redis.asyncio.Redis
        self._redis: Any = module.from_url(url, **redis_options)
        self._holder = secrets.token_hex(8)
        self._held: dict[int, _Held] = {}
        self._ids = (0, 0)
        self._nodes: dict[tuple[str, int], Any] = {}
        self._replicas: dict[tuple[str, int], tuple[float, int]] = {}
        self._scripts = {name: self._redis.register_script(_PRELUDE + body) for name, body in _SCRIPTS.items()}
        self._due: dict[_Keys, float] = {}
        self._wake = asyncio.Event()
        self._reaper: asyncio.Task[None] | None = None
        self._closed = False

    @property
    def connected(self) -> bool:
        return not self._closed

    def get_queue(self, name: str | bytes) -> KelvoRedisAsyncQueue:
        return KelvoRedisAsyncQueue(self, name)

    async def stats(self) -> dict[str, int]:
        """The figures of KelvoRedisClient.stats()."""
        self._check_open()
        return await self._retry(self._stats)

    async def close(self) -> None:
        """Stops the reaper and closes every connection; leases still held
        stay on the server until they expire."""
        if self._closed:
            return
        self._closed = True
        reaper, self._reaper = self._reaper, None
        if reaper is not None:
            reaper.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await reaper
        for node in self._nodes.values():
            await node.aclose()
        await self._redis.aclose()

    async def __aenter__(self) -> KelvoRedisAsyncClient:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    def _check_open(self) -> None:
        if self._closed:
            raise KelvoException(_NOT_CONNECTED)

    async def _retry(self, call: Callable[[], Awaitable[T]], deadline: float | None = None) -> T:
        give_up = time.monotonic() + self._retry_for
        if deadline is not None:
            give_up = min(give_up, deadline)
        while True:
            self._check_open()
            try:
                return await call()
            except _RETRYABLE as exc:
                if time.monotonic() >= give_up:
                    raise KelvoException(_NOT_CONNECTED) from exc
                self._replicas.clear()
                await asyncio.sleep(0.05)
                if self.cluster:
                    with contextlib.suppress(redis.exceptions.RedisError, redis.exceptions.RedisClusterException):
                        await self._redis.nodes_manager.initialize()

    async def _script(self, name: str, keys: list[bytes], args: list[Any]) -> Any:
        script = self._scripts[name]
        return await self._retry(lambda: script(keys=keys, args=args))

    async def _take_ids(self, count: int) -> int:
        first, end = self._ids
        if end - first >= count:
            self._ids = (first + count, end)
            return first
        block = max(_ID_BLOCK, count)
        last = int(await self._retry(lambda: self._redis.incrby(_IDS_KEY, block)))
        self._ids = (last - block + 1 + count, last + 1)
        return last - block + 1

    def _give_back_ids(self, first: int, count: int, used: int) -> None:
        if self._ids[0] == first + count:
            self._ids = (first + used, self._ids[1])

    async def _node_for(self, key: bytes) -> tuple[Any, tuple[str, int]]:
        if not self.cluster:
            return self._redis, ("", 0)
        node = self._redis.get_node_from_key(key)
        address = (node.host, node.port)
        client = self._nodes.get(address)
        if client is None:
            parts = urlsplit(self.url)
            client = redis.asyncio.Redis(
                host=node.host,
                port=node.port,
                username=parts.username,
                password=parts.password,
                ssl=parts.scheme == "rediss",
                **self._options,
            )
            self._nodes[address] = client
        return client, address

    async def _replica_count(self, node: Any, key: tuple[str, int]) -> int:
        now = time.monotonic()
        known = self._replicas.get(key)
        if known is not None and known[0] > now:
            return known[1]
        role = await node.execute_command("ROLE")
        count = len(role[2]) if role[0] in (b"master", "master") else 0
        self._replicas[key] = (now + 1.0, count)
        return count

    async def _confirmed_push(self, key: bytes, items: list[bytes]) -> None:
        async def attempt() -> int:
            node, address = await self._node_for(key)
            replicas = await self._replica_count(node, address)
            pipe = node.pipeline(transaction=False)
            pipe.rpush(key, *items)
            if replicas:
                pipe.execute_command("WAIT", 1, self._confirm_ms)
                return int((await pipe.execute())[1])
            await pipe.execute()
            return -1

        if await self._retry(attempt) == 0:
            raise KelvoException("Push not confirmed: no replica acknowledged it in time.")

    async def _dead_letter(self, keys: _Keys, claims: list[Any]) -> None:
        if not claims:
            return
        ids = [claims[i] for i in range(0, len(claims), 2)]
        target = _keys(self.dead_letter_queue, keys.topic).ready
        items = [b"\0" + claims[i] for i in range(1, len(claims), 2)]
        await self._retry(lambda: self._redis.rpush(target, *items))
        await self._script("forget", [keys.dead, keys.bodies], ids)

    async def _reap(self, keys: _Keys) -> tuple[int, int, int]:
        due, claims, ready, leased = await self._script("reap", list(keys[:5]), [self.max_deliveries])
        await self._dead_letter(keys, claims)
        return int(due), int(ready), int(leased)

    def _watch(self, keys: _Keys, seconds: float) -> None:
        # One task on the client's loop; the loop is single-threaded, so
        # `_due` needs no lock: the task reads it only between awaits.
        at = time.monotonic() + seconds
        if at < self._due.get(keys, math.inf):
            self._due[keys] = at
            self._wake.set()
        if self._reaper is None and not self._closed:
            self._reaper = asyncio.get_running_loop().create_task(self._reap_forever())

    async def _reap_forever(self) -> None:
        while not self._closed:
            now = time.monotonic()
            soonest = min(self._due.values(), default=now + _IDLE_REAP)
            if soonest > now:
                self._wake.clear()
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(self._wake.wait(), soonest - now)
                continue
            for keys in [k for k, at in self._due.items() if at <= now]:
                try:
                    due, _, _ = await self._reap(keys)
                    later = _IDLE_REAP if due < 0 else min(_IDLE_REAP, due / 1000)
                except Exception:  # noqa: BLE001 - the reaper outlives any failure; it tries again
                    if self._closed:
                        return
                    later = 0.2
                if self._due.get(keys, math.inf) <= now:
                    self._due[keys] = time.monotonic() + later
                else:
                    self._due[keys] = min(self._due[keys], time.monotonic() + later)
            horizon = time.monotonic() - 60.0
            for ident in [i for i, held in self._held.items() if held.until < horizon]:
                del self._held[ident]

    async def _stats(self) -> dict[str, int]:
        nodes = self._redis.get_primaries() if self.cluster else [None]
        figures = {"shards": len(nodes), "keys": 0, "used_memory": 0, "connected_clients": 0}
        for node in nodes:
            extra = {} if node is None else {"target_nodes": node}
            info = await self._redis.info(**extra)
            figures["used_memory"] += int(info.get("used_memory", 0))
            figures["connected_clients"] += int(info.get("connected_clients", 0))
            figures["keys"] += int(await self._redis.dbsize(**extra))
        queues: set[bytes] = set()
        topics: set[bytes] = set()
        counts = {"messages": 0, "leased": 0, "delayed": 0, "dead": 0}
        async for key in self._redis.scan_iter(match=b"kelvoq:{*}:*", count=1000):
            tag, _, kind = key.rpartition(b"}:")
            if kind not in _KINDS:
                continue
            figure, command = _KINDS[kind]
            counts[figure] += int(await getattr(self._redis, command)(key))
            queues.add(tag[len(b"kelvoq:{") :].split(b":", 1)[0])
            topics.add(tag)
        figures.update(queues=len(queues), topics=len(topics), **counts)
        return figures


class KelvoRedisAsyncQueue:
    """One queue of a KelvoRedisAsyncClient, with KelvoAsyncQueue's methods."""

    def __init__(self, client: KelvoRedisAsyncClient, name: str | bytes) -> None:
        if not isinstance(client, KelvoRedisAsyncClient):
            raise TypeError(f"client must be a KelvoRedisAsyncClient, not {type(client).__name__}")
        self.client: Final = client
        self.name: Final = _aio._name(name, "queue name").split(b"\0", 1)[0]

    def _keys(self, topic: str | bytes) -> _Keys:
        return _keys(self.name, _aio._name(topic, "topic").split(b"\0", 1)[0])

    async def push(self, topic: str | bytes, content: str | bytes, *, confirm: bool = False) -> None:
        keys = self._keys(topic)
        item = b"\0" + _content(_aio._to_bytes(content), self.name, keys.topic)
        client = self.client
        client._check_open()
        if confirm:
            await client._confirmed_push(keys.ready, [item])
        else:
            await client._retry(lambda: client._redis.rpush(keys.ready, item))

    async def push_many(self, topic: str | bytes, contents: Iterable[str | bytes], *, confirm: bool = False) -> None:
        keys = self._keys(topic)
        items = [b"\0" + _content(_aio._to_bytes(content), self.name, keys.topic) for content in contents]
        if not items:
            return
        client = self.client
        client._check_open()
        if confirm:
            await client._confirmed_push(keys.ready, items)
        else:
            await client._retry(lambda: client._redis.rpush(keys.ready, *items))

    async def _blocking(self, call: Callable[[float], Awaitable[T]], wait: float) -> T | None:
        deadline = None if wait == 0 else time.monotonic() + wait

        async def attempt() -> T | None:
            if deadline is None:
                return await call(0)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            return await call(max(0.001, round(left, 3)))

        return await self.client._retry(attempt, None if deadline is None else deadline + self.client._retry_for)

    async def pop(self, topic: str | bytes, timeout: float) -> KelvoMessage | None:
        keys = self._keys(topic)
        wait = _async_pop_wait(timeout)
        redis_ = self.client._redis
        self.client._check_open()
        got = await self._blocking(lambda left: redis_.blpop([keys.ready], left), wait)
        return None if got is None else _decode(got[1])

    async def pop_many(self, topic: str | bytes, max_count: int, timeout: float) -> list[KelvoMessage]:
        keys = self._keys(topic)
        count = _aio._check_count(max_count)
        wait = _async_wait(timeout, False)
        redis_ = self.client._redis
        self.client._check_open()
        got = await self._blocking(lambda left: redis_.blmpop(left, 1, keys.ready, direction="LEFT", count=count), wait)
        return [] if got is None else _decode_all(got[1])

    async def pop_nowait(self, topic: str | bytes) -> KelvoMessage | None:
        keys = self._keys(topic)
        redis_ = self.client._redis
        self.client._check_open()
        got = await self.client._retry(lambda: redis_.lpop(keys.ready))
        return None if got is None else _decode(got)

    async def size(self, topic: str | bytes) -> int:
        keys = self._keys(topic)
        self.client._check_open()
        return (await self.client._reap(keys))[1]

    async def leased(self, topic: str | bytes) -> int:
        keys = self._keys(topic)
        self.client._check_open()
        return (await self.client._reap(keys))[2]

    async def reserve(self, topic: str | bytes, timeout: float, lease: float = 30.0) -> KelvoMessage | None:
        got = await self._reserve(topic, 1, _async_wait(timeout, True), lease)
        return got[0] if got else None

    async def reserve_many(
        self, topic: str | bytes, max_count: int, timeout: float, lease: float = 30.0
    ) -> list[KelvoMessage]:
        return await self._reserve(topic, _aio._check_count(max_count), _async_wait(timeout, False), lease)

    async def _reserve(self, topic: str | bytes, count: int, wait: float, lease: float) -> list[KelvoMessage]:
        keys = self._keys(topic)
        lease_ms = _span(lease, "lease", 0.001)
        client = self.client
        client._check_open()
        deadline = None if wait == 0 else time.monotonic() + wait
        while True:
            first = await client._take_ids(count)
            used, claims, raw = await client._script(
                "reserve", list(keys[:6]), [client._holder, lease_ms, count, client.max_deliveries, first]
            )
            client._give_back_ids(first, count, int(used))
            await client._dead_letter(keys, claims)
            client._watch(keys, lease_ms / 1000 if raw else _IDLE_REAP)
            if raw:
                messages = _reserved(raw)
                for message in messages:
                    client._held[_id_of(message)] = _Held(keys, lease_ms / 1000)
                return messages
            if deadline is None:
                left = 0.0
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                left = max(0.001, round(left, 3))
            await client._retry(lambda: client._redis.blmove(keys.ready, keys.ready, left, "LEFT", "LEFT"))

    def _lease_of(self, message_or_id: object, method: str) -> tuple[int, _Held | None]:
        ident = _message_id(message_or_id, method)
        return ident, self.client._held.get(ident)

    def _settled(self, ident: int, held: _Held) -> None:
        if self.client._held.get(ident) is held:
            del self.client._held[ident]

    async def ack(self, message_or_id: KelvoMessage | int) -> bool:
        _message_id(message_or_id, "ack")
        return await self.ack_many([message_or_id]) == 1

    async def ack_many(self, messages_or_ids: Iterable[KelvoMessage | int]) -> int:
        client = self.client
        groups: dict[_Keys, list[tuple[int, _Held]]] = {}
        for ident in _message_ids(messages_or_ids, "ack_many"):
            _, held = self._lease_of(ident, "ack_many")
            if held is not None:
                groups.setdefault(held.keys, []).append((ident, held))
        client._check_open()
        total = 0
        for keys, leases in groups.items():
            total += int(await client._script("ack", [keys.leased, keys.bodies], [client._holder] + [i for i, _ in leases]))
            for ident, held in leases:
                self._settled(ident, held)
        return total

    async def release(self, message_or_id: KelvoMessage | int, delay: float = 0.0) -> bool:
        ident, held = self._lease_of(message_or_id, "release")
        delay_ms = _span(delay, "delay", 0.0)
        if held is None:
            return False
        client = self.client
        client._check_open()
        done, claims = await client._script(
            "release", list(held.keys[:5]), [client._holder, ident, delay_ms, client.max_deliveries]
        )
        await client._dead_letter(held.keys, claims)
        if delay_ms:
            client._watch(held.keys, delay_ms / 1000)
        self._settled(ident, held)
        return int(done) == 1

    async def touch(self, message_or_id: KelvoMessage | int, lease: float | None = None) -> bool:
        ident, held = self._lease_of(message_or_id, "touch")
        lease_ms = 0 if lease is None else _span(lease, "lease", 0.001)
        if held is None:
            return False
        client = self.client
        client._check_open()
        done = int(await client._script("touch", [held.keys.leased, held.keys.bodies], [client._holder, ident, lease_ms]))
        if done:
            held.until = time.monotonic() + (lease_ms / 1000 if lease_ms else held.lease)
        else:
            self._settled(ident, held)
        return done == 1


async def connect_async(
    url: str | bytes,
    *,
    cluster: bool = False,
    max_deliveries: int = 0,
    dead_letter_queue: str | bytes = "dead",
    retry_for: float = 15.0,
    confirm_timeout: float = 1.0,
    **redis_options: Any,
) -> KelvoRedisAsyncClient:
    """connect() on redis.asyncio: `await kelvoq_redis.connect_async(url)`."""
    text, cluster = _parse_url(url, cluster)
    client = KelvoRedisAsyncClient(
        text, cluster, max_deliveries, dead_letter_queue, retry_for, confirm_timeout, redis_options
    )
    try:
        await client._redis.ping()
    except (redis.exceptions.RedisError, OSError) as exc:
        await client._redis.aclose()
        raise KelvoException(f"Cannot connect to {client.url}: {exc}") from exc
    return client
