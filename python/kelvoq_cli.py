"""Command-line front end of kelvoq: serve an engine, push, pop, show a
server's stats, consume with a command, benchmark.

Exit status: 0 on success, 1 when `pop` received fewer messages than asked
for, 2 for a usage error, 3 when the work itself failed (the server could not
start, the connection was refused or lost, the server ended a wait without
limit), 130 when Ctrl-C interrupted the command (`serve` takes Ctrl-C as its
stop request, stops cleanly and exits 0). `consume` exits 0 when stopped by
SIGTERM or after its --timeout, 130 when stopped by SIGINT.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import re
import signal
import socket
import sys
import threading
from collections.abc import Callable, Sequence
from types import FrameType
from typing import IO, TYPE_CHECKING, Any, NamedTuple, NoReturn

import kelvoq

if TYPE_CHECKING:
    import kelvoq_asyncio
    import kelvoq_metrics

DEFAULT_URL = "tcp://127.0.0.1:33444"

# Where every command takes a token from when --auth-token-file is not given.
AUTH_TOKEN_ENV = "KELVOQ_AUTH_TOKEN"
# A token file larger than this is a mistake (a key pair, a log), not a token.
MAX_TOKEN_FILE_BYTES = 64 * 1024

EXIT_OK = 0
EXIT_NO_MESSAGE = 1
EXIT_USAGE = 2
EXIT_FAILURE = 3

# Limits of the wire format: names and topics are received into 256-byte
# buffers, contents are counted with a signed 32-bit length, and the longest
# remote wait is a signed 32-bit count of milliseconds.
MAX_NAME_BYTES = 255
MAX_CONTENT_BYTES = 2**31 - 1 - 16  # what every response can carry
MAX_WIRE_TIMEOUT = 2_147_483
# Most messages one pop_many request takes.
MAX_BATCH = 65535
# Leases and release delays travel as milliseconds, up to a day.
MIN_LEASE = 0.001
MAX_LEASE = 86400.0
MAX_DELAY = 86400.0

# How long serve waits for its threads after a stop request; they come back
# within milliseconds, so past this something is wrong and the process exits
# without waiting for them.
SHUTDOWN_GRACE_SECONDS = 5.0

SCHEMES = ("tcp", "tls", "unix")
URL_FORMS = "tcp://HOST:PORT, tls://HOST:PORT or unix:///PATH"

class UsageError(Exception):
    """A command-line value that cannot be used; reported on one line."""


class CommandError(Exception):
    """The command could not do its work; reported on one line."""


class _Parser(argparse.ArgumentParser):
    # argparse prints the whole usage block before its error; a single line
    # that points at --help is easier to read in scripts and logs.
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class Address(NamedTuple):
    """A server address as the command line takes it."""

    scheme: str  # tcp, tls or unix
    host: str  # a name, an IPv4 or IPv6 address, or the socket's path for unix
    port: int  # 0 for unix

    @property
    def url(self) -> str:
        if self.scheme == "unix":
            return f"unix://{self.host}"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port}"


def parse_url(url: str) -> Address:
    """Read tcp://HOST:PORT (or HOST:PORT), tcp://[IPV6]:PORT, tls://HOST:PORT or
    unix:///PATH with the parser the engine and the clients use."""
    text = url if "://" in url else f"tcp://{url}"
    try:
        scheme, host, port = kelvoq.parse_url(text)
    except (ValueError, OverflowError):
        raise UsageError(f"invalid URL {url!r}: expected {URL_FORMS}") from None
    scheme = scheme.lower()
    if scheme not in SCHEMES:
        raise UsageError(f"invalid URL {url!r}: only tcp://, tls:// and unix:// are supported")
    if scheme != "unix":
        if not host:
            raise UsageError(f"invalid URL {url!r}: expected {URL_FORMS}")
        if not 1 <= port <= 65535:
            raise UsageError(f"invalid URL {url!r}: port must be between 1 and 65535")
    return Address(scheme, host, port)


def _name_bytes(value: str, what: str) -> bytes:
    # Command-line arguments come decoded with surrogateescape; fsencode gives
    # back the bytes that were typed, whatever their encoding.
    data = os.fsencode(value)
    if len(data) > MAX_NAME_BYTES:
        raise UsageError(f"{what} is {len(data)} bytes long; at most {MAX_NAME_BYTES} are allowed")
    return data


def _default_threads() -> int:
    return 4 * (os.cpu_count() or 1)


def _listen_options(address: Address, args: argparse.Namespace) -> dict[str, Any]:
    """The engine's keywords for how `serve` listens, checked against the URL."""
    options: dict[str, Any] = {"reuse_port": args.reuse_port}
    tls = {"tls_cert": args.tls_cert, "tls_key": args.tls_key, "tls_ca": args.tls_ca}
    if address.scheme == "tls":
        if args.tls_cert is None or args.tls_key is None:
            raise UsageError("a tls:// URL needs --tls-cert and --tls-key")
        options.update(tls)
    elif any(value is not None for value in tls.values()):
        raise UsageError("--tls-cert, --tls-key and --tls-ca need a tls:// URL")
    if args.unix_mode is not None:
        if address.scheme != "unix":
            raise UsageError("--unix-mode needs a unix:// URL")
        options["unix_mode"] = args.unix_mode
    if args.reuse_port and address.scheme == "unix":
        raise UsageError("--reuse-port needs a tcp:// or tls:// URL")
    return options


def _serve(args: argparse.Namespace) -> int:
    address = parse_url(args.url)
    threads: int = args.threads if args.threads is not None else _default_threads()
    options = _listen_options(address, args)

    stop_requested = threading.Event()

    def on_signal(signum: int, frame: FrameType | None) -> None:
        stop_requested.set()

    previous = {sig: signal.signal(sig, on_signal) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        limits = {dest: getattr(args, dest) for _, dest, _, _ in LIMIT_FLAGS}
        token = _auth_token(args, from_env=True)
        engine_requires_token = token is not None
        engine = kelvoq.KelvoEngine(
            address.url,
            threads,
            **limits,
            max_deliveries=args.max_deliveries,
            dead_letter_queue=args.dead_letter_queue,
            auth_token=token,
            **options,
        )
        del token
        if engine.run() != 0:
            # The engine has said why on standard error, in one line.
            engine.destroy()
            return EXIT_FAILURE
        try:
            metrics = _start_metrics(engine, args)
        except CommandError:
            _shutdown(engine)
            raise
        shared = " (port shared with --reuse-port)" if args.reuse_port else ""
        print(
            f"kelvoq: serving on {address.url}{shared} ({threads} worker threads, pid {os.getpid()}"
            f"{', token required' if engine_requires_token else ''});"
            " stop with Ctrl-C or SIGTERM",
            flush=True,
        )
        if metrics is not None:
            print(f"kelvoq: metrics on {metrics.url}", flush=True)
        while not stop_requested.wait(0.5):
            pass
        if metrics is not None:
            metrics.close()
        finished = _shutdown(engine)
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    if not finished:
        print(
            f"kelvoq: the engine did not stop within {SHUTDOWN_GRACE_SECONDS:g} s; exiting without waiting for it",
            file=sys.stderr,
            flush=True,
        )
        sys.stdout.flush()
        os._exit(EXIT_OK)
    print("kelvoq: stopped", flush=True)
    return EXIT_OK


def _start_metrics(engine: kelvoq.KelvoEngine, args: argparse.Namespace) -> kelvoq_metrics.MetricsServer | None:
    """The /metrics server that --metrics-port asks for, or None."""
    if args.metrics_port is None:
        return None
    where = f"{args.metrics_host}:{args.metrics_port}"
    try:
        import kelvoq_metrics
    except ImportError:
        raise CommandError(
            "--metrics-port needs the prometheus-client package: pip install 'kelvoq[metrics]'"
        ) from None
    try:
        return kelvoq_metrics.serve_metrics(engine, args.metrics_host, args.metrics_port)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            raise CommandError(f"cannot serve metrics on {where}: address already in use") from None
        raise CommandError(f"cannot serve metrics on {where}: {exc.strerror or exc}") from None


def _shutdown(engine: kelvoq.KelvoEngine) -> bool:
    """Stop and destroy the engine; False when that outlasts the grace period."""
    done = threading.Event()

    def work() -> None:
        engine.stop()
        engine.destroy()
        done.set()

    threading.Thread(target=work, name="kelvoq-shutdown", daemon=True).start()
    return done.wait(SHUTDOWN_GRACE_SECONDS)


def _auth_token(args: argparse.Namespace, from_env: bool) -> bytes | None:
    """The token of --auth-token-file (its first line, without the line
    break), else KELVOQ_AUTH_TOKEN when `from_env`, else None. Never taken
    from the command line, which other users can read in ps."""
    path: str | None = args.auth_token_file
    if path is None:
        text = os.environ.get(AUTH_TOKEN_ENV) if from_env else None
        if text is None:
            return None
        if not text:
            raise UsageError(f"{AUTH_TOKEN_ENV} is set but empty")
        return os.fsencode(text)
    try:
        with open(path, "rb") as source:
            token = source.read(MAX_TOKEN_FILE_BYTES + 1)
    except OSError as exc:
        raise UsageError(f"cannot read the token file {path!r}: {exc.strerror or exc}") from None
    if len(token) > MAX_TOKEN_FILE_BYTES:
        raise UsageError(f"the token file {path!r} is over {MAX_TOKEN_FILE_BYTES} bytes long")
    token = token.split(b"\n", 1)[0].removesuffix(b"\r")
    if not token:
        raise UsageError(f"the token file {path!r} holds no token on its first line")
    return token


def _failed(what: str, exc: kelvoq.KelvoException, otherwise: str) -> CommandError:
    """The one-line error for a request that raised `exc`."""
    if str(exc).startswith("Server requires authentication"):
        return CommandError(
            f"{what} failed: the server requires authentication (give --auth-token-file or set {AUTH_TOKEN_ENV})"
        )
    return CommandError(f"{what} failed: {otherwise}")


def _client_options(address: Address, args: argparse.Namespace) -> dict[str, Any]:
    """The client keywords of a command's TLS and token flags, checked
    against the URL; shared by the blocking and the asyncio client."""
    tls = {"tls_ca": args.tls_ca, "tls_cert": args.tls_cert, "tls_key": args.tls_key, "server_name": args.server_name}
    options = {name: value for name, value in tls.items() if value is not None}
    if options and address.scheme != "tls":
        raise UsageError("--tls-ca, --tls-cert, --tls-key and --server-name need a tls:// URL")
    if (args.tls_cert is None) != (args.tls_key is None):
        raise UsageError("--tls-cert and --tls-key go together")
    # Without a file the client takes KELVOQ_AUTH_TOKEN itself.
    options["auth_token"] = _auth_token(args, from_env=False)
    return options


def _connect(url: str, args: argparse.Namespace) -> kelvoq.KelvoClient:
    if url.startswith(("redis://", "rediss://")):
        # Same methods (get_queue, stats, close, connected), so the commands
        # need not know which backend they talk to.
        return _connect_redis(url)  # type: ignore[no-any-return]
    address = parse_url(url)
    options = _client_options(address, args)
    where = address.url.removeprefix("tcp://")
    try:
        return kelvoq.KelvoClient(address.url, **options)
    except kelvoq.KelvoException as exc:
        raise CommandError(f"cannot connect to {where}: {exc}") from None
    except socket.gaierror as exc:
        raise CommandError(f"cannot resolve host {address.host!r}: {exc.strerror}") from None
    except OSError as exc:  # ssl.SSLError too, whose text says what failed
        raise CommandError(f"cannot connect to {where}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise CommandError(f"cannot connect to {where}: {exc}") from None


def _connect_redis(url: str) -> Any:
    """Queues on Redis (redis://HOST:PORT[/DB], rediss:// for TLS, and
    ?cluster=1 for a Redis Cluster) through kelvoq_redis."""
    try:
        import kelvoq_redis
    except ImportError:
        raise CommandError("redis:// URLs need redis-py: pip install 'kelvoq[redis]'") from None
    try:
        return kelvoq_redis.connect(url, retry_for=5.0)
    except kelvoq.KelvoException as exc:
        raise CommandError(str(exc)) from None


async def _connect_redis_async(url: str) -> Any:
    try:
        import kelvoq_redis
    except ImportError:
        raise CommandError("redis:// URLs need redis-py: pip install 'kelvoq[redis]'") from None
    try:
        return await kelvoq_redis.connect_async(url, retry_for=5.0)
    except kelvoq.KelvoException as exc:
        raise CommandError(str(exc)) from None


def _push(args: argparse.Namespace) -> int:
    queue_name = _name_bytes(args.queue, "queue name")
    topic = _name_bytes(args.topic, "topic")
    if args.data is not None:
        content = os.fsencode(args.data)
    else:
        if sys.stdin.isatty():
            # Otherwise a forgotten DATA looks like a command that hangs.
            print(
                "kelvoq push: reading the message from standard input; end it with Ctrl-D, or give DATA",
                file=sys.stderr,
                flush=True,
            )
        content = sys.stdin.buffer.read()
    if len(content) > MAX_CONTENT_BYTES:
        raise CommandError(f"content is {len(content)} bytes long; at most {MAX_CONTENT_BYTES} are allowed")
    client = _connect(args.url, args)
    try:
        client.get_queue(queue_name).push(topic, content)
    except kelvoq.KelvoException as exc:
        raise _failed(f"push to {args.url}", exc, "the connection was lost") from None
    finally:
        client.close()
    return EXIT_OK


def _pop(args: argparse.Namespace) -> int:
    queue_name = _name_bytes(args.queue, "queue name")
    topic = _name_bytes(args.topic, "topic")
    out: IO[bytes] = sys.stdout.buffer
    client = _connect(args.url, args)
    try:
        received = _pop_into(client, queue_name, topic, args, out)
    finally:
        client.close()
    if received < args.count:
        got = f" (got {received} of {args.count})" if args.count > 1 else ""
        print(
            f"kelvoq pop: no message on queue {args.queue!r} topic {args.topic!r} within {args.timeout} s{got}",
            file=sys.stderr,
            flush=True,
        )
        return EXIT_NO_MESSAGE
    return EXIT_OK


def _pop_into(
    client: kelvoq.KelvoClient, queue_name: bytes, topic: bytes, args: argparse.Namespace, out: IO[bytes]
) -> int:
    """Pop up to args.count messages into `out`; the number written.

    Ctrl-C ends even a wait without limit: the pop raises KeyboardInterrupt
    and drops its connection, so the server stops waiting for it too.
    """
    wqueue = client.get_queue(queue_name)
    lost = CommandError(f"pop from {args.url} failed: the connection was lost")
    # A wait without limit ends empty only when the server gives up on it:
    # it was stopped, or it is shutting down and about to hang up.
    ended = CommandError(f"pop from {args.url} failed: the server ended the wait (it stopped or the connection ended)")
    received = 0
    if args.count == 1:
        # A single message goes through the plain pop, which every server
        # version serves; a wait past 127 s travels as a batch of one, which
        # an old server hangs up on.
        try:
            message = wqueue.pop(topic, args.timeout)
        except kelvoq.KelvoException as exc:
            if str(exc).startswith("Server requires authentication"):
                raise _failed(f"pop from {args.url}", exc, "") from None
            raise lost from None
        if message is None:
            # None also stands for a lost connection; the client knows which.
            if not client.connected:
                raise lost
            if args.timeout == 0:
                raise ended
            return 0
        _write(out, message.content, args.newline)
        out.flush()
        return 1
    while received < args.count:
        # Each batch waits for its first message like a single pop would;
        # the rest are taken only if they are already there.
        try:
            batch = wqueue.pop_many(topic, min(args.count - received, MAX_BATCH), args.timeout)
        except kelvoq.KelvoException as exc:
            raise _failed(
                f"pop from {args.url}", exc, "the connection was lost (a server too old for batch pops closes it)"
            ) from None
        if not batch:
            if args.timeout == 0:
                raise ended
            break
        for message in batch:
            _write(out, message.content, args.newline)
        out.flush()
        received += len(batch)
    return received


def _write(out: IO[bytes], content: bytes | None, newline: bool) -> None:
    out.write(content or b"")
    if newline:
        out.write(b"\n")


def _stats(args: argparse.Namespace) -> int:
    client = _connect(args.url, args)
    try:
        stats = client.stats()
    except kelvoq.KelvoException as exc:
        raise _failed(
            f"stats from {args.url}", exc, "the server closed the connection (it may be too old to send stats)"
        ) from None
    finally:
        client.close()
    if args.json:
        print(json.dumps(stats, indent=2))
    else:
        print(format_stats(stats), end="")
    return EXIT_OK


def format_stats(stats: dict[str, int]) -> str:
    """Two aligned columns, one line per name in the server's order: names
    to the left, values right-aligned."""
    if not stats:
        return ""
    name_width = max(len(name) for name in stats)
    value_width = max(len(str(value)) for value in stats.values())
    return "".join(f"{name:<{name_width}}  {value:>{value_width}}\n" for name, value in stats.items())


# Retries of `consume`: a failed message comes back after
# retry_delay * 2 ** (deliveries - 1) seconds, at most max_retry_delay
# (kelvoq_consume does the work).
DEFAULT_LEASE = 30.0
DEFAULT_RETRY_DELAY = 1.0
DEFAULT_MAX_RETRY_DELAY = 60.0


async def _connect_async(url: str, args: argparse.Namespace) -> kelvoq_asyncio.KelvoAsyncClient:
    """The asyncio client of `consume`, with the same address forms, TLS and
    token flags as the blocking commands' _connect."""
    # The asyncio client loads ssl anyway; the other commands never do.
    import ssl

    import kelvoq_asyncio

    if url.startswith(("redis://", "rediss://")):
        # The asyncio queue's method names, so consume need not know which
        # backend it talks to.
        return await _connect_redis_async(url)  # type: ignore[no-any-return]
    address = parse_url(url)
    options = _client_options(address, args)
    where = address.url.removeprefix("tcp://")
    try:
        return await kelvoq_asyncio.connect(address.url, **options)
    except kelvoq.KelvoException as exc:
        raise CommandError(f"cannot connect to {where}: {exc}") from None
    except socket.gaierror as exc:
        raise CommandError(f"cannot resolve host {address.host!r}: {exc.strerror}") from None
    except OSError as exc:
        # asyncio words its errors its own way; say it as the blocking client
        # does. An ssl.SSLError has no errno, and its text says what failed.
        reason = os.strerror(exc.errno) if exc.errno and not isinstance(exc, ssl.SSLError) else str(exc)
        raise CommandError(f"cannot connect to {where}: {reason}") from None
    except ValueError as exc:
        raise CommandError(f"cannot connect to {where}: {exc}") from None


def _consume(args: argparse.Namespace) -> int:
    queue_name = _name_bytes(args.queue, "queue name")
    topic = _name_bytes(args.topic, "topic")
    command: list[str] = args.command_line
    if not command:
        raise UsageError("give the command to run after --, for example: -- sh -c 'cat >> out'")
    if not args.url.startswith(("redis://", "rediss://")):
        # Every flag is checked before the first connection, so that a usage
        # error is one, not a failure of each worker.
        _client_options(parse_url(args.url), args)
    # Loaded here: the other commands start faster without asyncio.
    import kelvoq_consume

    async def connect(url: str) -> kelvoq_asyncio.KelvoAsyncClient:
        return await _connect_async(url, args)

    try:
        return kelvoq_consume.run(args, queue_name, topic, command, connect)
    except kelvoq_consume.Failure as exc:
        raise CommandError(str(exc)) from None


def _seconds_in(low: float, high: float) -> Callable[[str], float]:
    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number of seconds, not {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low:g} and {high:g}, not {text}")
        return value

    return convert


def _bench(args: argparse.Namespace) -> int:
    import kelvoq_bench

    return kelvoq_bench.run(args)


def _int_in(low: int, high: int) -> Callable[[str], int]:
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}, not {value}")
        return value

    return convert


_SIZE_SUFFIXES = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
_SIZE_RE = re.compile(r"([0-9]+)\s*([kmgt]?)(?:i?b)?", re.IGNORECASE)


def _size(text: str) -> int:
    """A byte count such as 65536, 512M or 2GiB (powers of 1024); 0 means no limit."""
    match = _SIZE_RE.fullmatch(text.strip())
    if match is None:
        raise argparse.ArgumentTypeError(f"expected a size such as 1048576, 512M or 2G, not {text!r}")
    value = int(match.group(1)) * _SIZE_SUFFIXES[match.group(2).lower()]
    if value >= 2**63:
        raise argparse.ArgumentTypeError(f"{text!r} is too large")
    return value


def _dead_letter_name(text: str) -> str:
    size = len(text.encode("utf-8", "surrogateescape"))
    if not 1 <= size <= MAX_NAME_BYTES or "\0" in text:
        raise argparse.ArgumentTypeError(f"must be 1 to {MAX_NAME_BYTES} bytes without a zero byte")
    return text


# Engine limits that `serve` sets: (flag, keyword of KelvoEngine, parser, help).
LIMIT_FLAGS = [
    ("--max-connections", "max_connections", _int_in(0, 2**31 - 1), "connections open at once (default 65536)"),
    ("--max-message-size", "max_message_size", _size, "largest content of one remote push (default 512M)"),
    ("--max-queued-bytes", "max_queued_bytes", _size, "content of all queued messages (default: half the memory)"),
    (
        "--max-pending-bytes-per-connection",
        "max_pending_bytes_per_connection",
        _size,
        "bytes held for one half-received frame (default 1G)",
    ),
    ("--max-pending-bytes", "max_pending_bytes", _size, "bytes held for half-received frames in all (default 2G)"),
]


def _add_auth_flag(command: argparse.ArgumentParser, what: str) -> None:
    command.add_argument(
        "--auth-token-file",
        metavar="FILE",
        help=f"{what}: the first line of FILE (default: ${AUTH_TOKEN_ENV} if set, else none)",
    )


def _mode(text: str) -> int:
    try:
        mode = int(text, 8)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected octal permission bits such as 660, got {text!r}") from None
    if not 0o600 <= mode <= 0o777 or mode & 0o600 != 0o600:
        raise argparse.ArgumentTypeError(f"expected permission bits from 600 to 777 that keep 600, got {text!r}")
    return mode


def _add_client_tls(command: argparse.ArgumentParser) -> None:
    tls = command.add_argument_group("TLS", "For a tls:// URL; the server's certificate is always verified.")
    tls.add_argument("--tls-ca", metavar="FILE", help="CA certificates to verify the server with (default: the system's)")
    tls.add_argument("--tls-cert", metavar="FILE", help="client certificate (PEM), for servers that require one")
    tls.add_argument("--tls-key", metavar="FILE", help="private key of the client certificate (PEM)")
    tls.add_argument("--server-name", metavar="NAME", help="name the server's certificate must carry (default: HOST)")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="kelvoq",
        description="In-memory message queues, served over TCP or used in-process.",
        epilog="Exit status: 0 success, 1 pop got no message in time, 2 usage error, "
        "3 failure (server not started, connection refused or lost), 130 interrupted by Ctrl-C "
        "(serve stops cleanly on Ctrl-C and exits 0).",
    )
    parser.add_argument("--version", action="version", version=f"kelvoq {kelvoq.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")

    serve = commands.add_parser(
        "serve",
        help="run an engine and serve its queues until SIGINT or SIGTERM",
        description="Run a kelvoq engine and serve its queues over TCP, TLS or a Unix socket until "
        "SIGINT or SIGTERM. An address already in use is refused unless every server on it was "
        "started with --reuse-port. Without --auth-token-file (or KELVOQ_AUTH_TOKEN) anyone who "
        "reaches the address can push and pop: bind to 127.0.0.1 (or a Unix socket) unless the "
        "network is trusted.",
    )
    serve.add_argument(
        "url",
        nargs="?",
        default=DEFAULT_URL,
        metavar="URL",
        help=f"{URL_FORMS} to listen on (default {DEFAULT_URL}); "
        "tcp://0.0.0.0:PORT or tcp://[::]:PORT listens on every address",
    )
    serve.add_argument(
        "--reuse-port",
        action="store_true",
        help="share the TCP address with other servers started with --reuse-port (SO_REUSEPORT): "
        "the kernel deals connections among them, and each holds its own queues",
    )
    serve.add_argument(
        "--unix-mode",
        type=_mode,
        metavar="MODE",
        help="permissions of a unix:// socket file, in octal (default 600: only this user)",
    )
    tls = serve.add_argument_group("TLS", "For a tls:// URL.")
    tls.add_argument("--tls-cert", metavar="FILE", help="certificate chain of the server (PEM)")
    tls.add_argument("--tls-key", metavar="FILE", help="private key of the server (PEM)")
    tls.add_argument(
        "--tls-ca", metavar="FILE", help="require client certificates signed by these CA certificates (PEM)"
    )
    serve.add_argument(
        "--threads",
        type=_int_in(1, 1024),
        metavar="N",
        help="worker threads (default: 4 per processor); waiting pops hold none",
    )
    limits = serve.add_argument_group("limits", "Sizes take K, M, G suffixes (powers of 1024); 0 means no limit.")
    for flag, dest, convert, text in LIMIT_FLAGS:
        limits.add_argument(flag, dest=dest, type=convert, metavar="N", help=text)
    leases = serve.add_argument_group("leases")
    leases.add_argument(
        "--max-deliveries",
        type=_int_in(0, 2**31 - 1),
        default=0,
        metavar="N",
        help="a reserved message delivered N times that comes back once more goes to the dead-letter queue "
        "(default 0: no limit)",
    )
    leases.add_argument(
        "--dead-letter-queue",
        default="dead",
        metavar="NAME",
        type=_dead_letter_name,
        help="queue whose topic of the same name takes such messages (default dead)",
    )
    metrics = serve.add_argument_group("metrics", "Prometheus /metrics over HTTP, from the engine's stats.")
    metrics.add_argument(
        "--metrics-port",
        type=_int_in(0, 65535),
        metavar="N",
        help="serve /metrics on this port (0: a free one, printed at start; default: no metrics)",
    )
    metrics.add_argument(
        "--metrics-host",
        default="127.0.0.1",
        metavar="HOST",
        help="address the metrics server listens on (default 127.0.0.1)",
    )
    _add_auth_flag(serve, "connections must prove they know this token before anything is served")
    serve.set_defaults(handler=_serve)

    push = commands.add_parser(
        "push",
        help="push one message to a queue of a running server",
        description="Push one message to QUEUE/TOPIC on the server at URL. "
        "The content is DATA, or everything read from standard input when DATA is omitted.",
    )
    push.add_argument("url", metavar="URL", help=f"{URL_FORMS} of the server")
    push.add_argument("queue", metavar="QUEUE", help=f"queue name (at most {MAX_NAME_BYTES} bytes)")
    push.add_argument("topic", metavar="TOPIC", help=f"topic within the queue (at most {MAX_NAME_BYTES} bytes)")
    push.add_argument("data", nargs="?", metavar="DATA", help="message content (default: standard input)")
    _add_auth_flag(push, "the token the server requires")
    _add_client_tls(push)
    push.set_defaults(handler=_push)

    pop = commands.add_parser(
        "pop",
        help="pop messages from a queue of a running server",
        description="Pop messages from QUEUE/TOPIC on the server at URL and write their contents, "
        "unchanged and back to back, to standard output. Exits 1 when fewer than --count "
        "messages arrived in time, 3 when the connection was lost or the server ended a wait "
        "without limit (--timeout 0). With --count above 1 the "
        "messages come in batches: each waits for its first message, then takes those already there.",
    )
    pop.add_argument("url", metavar="URL", help=f"{URL_FORMS} of the server")
    pop.add_argument("queue", metavar="QUEUE", help="queue name")
    pop.add_argument("topic", metavar="TOPIC", help="topic within the queue")
    pop.add_argument(
        "--timeout",
        type=_int_in(0, MAX_WIRE_TIMEOUT),
        default=5,
        metavar="S",
        help=f"whole seconds to wait for a message (with --count, for the first of each batch), "
        f"at most {MAX_WIRE_TIMEOUT}; 0 waits without limit (default 5)",
    )
    pop.add_argument(
        "--count",
        type=_int_in(1, 2**31 - 1),
        default=1,
        metavar="N",
        help="number of messages to pop; stops at the first wait that ends empty (default 1)",
    )
    pop.add_argument("--newline", action="store_true", help="write a line feed after each message")
    _add_auth_flag(pop, "the token the server requires")
    _add_client_tls(pop)
    pop.set_defaults(handler=_pop)

    stats = commands.add_parser(
        "stats",
        help="show the counters and limits of a running server",
        description="Show the counters and limits of the server at URL (queues, messages, bytes, "
        "connections, pushes, pops, its limits and what they refused), one per line as NAME VALUE "
        "in aligned columns. Needs a server that knows the stats request; an older one closes the "
        "connection, and the command exits 3.",
    )
    stats.add_argument("url", metavar="URL", help=f"{URL_FORMS} of the server")
    stats.add_argument("--json", action="store_true", help="print the stats as one JSON object instead")
    _add_auth_flag(stats, "the token the server requires")
    _add_client_tls(stats)
    stats.set_defaults(handler=_stats)

    consume = commands.add_parser(
        "consume",
        usage="%(prog)s [options] URL QUEUE TOPIC -- COMMAND [ARGS ...]",
        help="run a command once per message, acknowledging those it handles",
        description="Reserve messages of QUEUE/TOPIC on the server at URL and run COMMAND once per "
        "message, with the content on its standard input. Exit status 0 acknowledges the message; "
        "anything else releases it to the head of its topic after a delay that doubles with each "
        "delivery (--retry-delay, --max-retry-delay), with one line on standard error. The lease is "
        "renewed while the command runs. Runs until SIGINT or SIGTERM (or --timeout), then passes "
        "the signal on to running commands and settles their messages before it exits.",
        epilog="Exit status: 0 stopped by SIGTERM or after --timeout without a message, 2 usage error, "
        "3 failure (connection refused or lost, COMMAND cannot be started), 130 stopped by SIGINT. "
        "A failing COMMAND does not change it.",
    )
    consume.add_argument("url", metavar="URL", help=f"{URL_FORMS} of the server")
    consume.add_argument("queue", metavar="QUEUE", help="queue name")
    consume.add_argument("topic", metavar="TOPIC", help="topic within the queue")
    consume.add_argument(
        "--lease",
        type=_seconds_in(MIN_LEASE, MAX_LEASE),
        default=DEFAULT_LEASE,
        metavar="S",
        help=f"seconds each message is leased for, renewed at half of it while the command runs "
        f"(default {DEFAULT_LEASE:g})",
    )
    consume.add_argument(
        "--concurrency",
        type=_int_in(1, 1024),
        default=1,
        metavar="N",
        help="commands run at once, each worker on its own connection (default 1)",
    )
    consume.add_argument(
        "--timeout",
        type=_seconds_in(0, 2_147_483.647),
        default=0,
        metavar="S",
        help="a worker stops after waiting S seconds without a message, and consume exits when all "
        "have stopped; 0 waits without limit (default)",
    )
    consume.add_argument(
        "--retry-delay",
        type=_seconds_in(0, MAX_DELAY),
        default=DEFAULT_RETRY_DELAY,
        metavar="S",
        help=f"delay before a failed message comes back after its first delivery, doubling with each "
        f"further one; 0 for at once (default {DEFAULT_RETRY_DELAY:g})",
    )
    consume.add_argument(
        "--max-retry-delay",
        type=_seconds_in(0, MAX_DELAY),
        default=DEFAULT_MAX_RETRY_DELAY,
        metavar="S",
        help=f"longest delay before a failed message comes back (default {DEFAULT_MAX_RETRY_DELAY:g})",
    )
    _add_auth_flag(consume, "the token the server requires")
    _add_client_tls(consume)
    # main() hands over what follows the "--".
    consume.set_defaults(handler=_consume, command_line=[])

    bench = commands.add_parser(
        "bench",
        help="benchmark kelvoq against queue.Queue, Redis, ZeroMQ, NATS and beanstalkd",
        description="Measure kelvoq, one message at a time and in batches, against its peers "
        "(queue.Queue, queue.SimpleQueue, Redis through redis-py, ZeroMQ through pyzmq, NATS through "
        "nats-py) and against plain-socket floors, in one run; leases (reserve + ack) against beanstalkd "
        "through greenstalk, NATS JetStream pull consumers and Redis stream consumer groups; kelvoq over "
        "a Unix socket, over TLS and with authentication against itself over plain TCP, and TLS against "
        "Redis over TLS. Starts its own kelvoq servers and, where they are installed, its own "
        "redis-server, nats-server and beanstalkd on free loopback ports. --backend redis measures the "
        "kelvoq_redis module against raw redis-py instead.",
    )
    import kelvoq_bench

    kelvoq_bench.add_arguments(bench)
    bench.set_defaults(handler=_bench)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    argv, command_line = _split_command(list(sys.argv[1:] if argv is None else argv))
    try:
        args = parser.parse_args(argv)
        if command_line is not None:
            args.command_line = command_line
        if args.command is None:
            parser.error("choose a command: serve, push, pop, stats, consume or bench")
    except SystemExit as exc:
        # argparse ends --help, --version and usage errors this way.
        return exc.code if isinstance(exc.code, int) else EXIT_OK if exc.code is None else EXIT_USAGE
    try:
        status: int = args.handler(args)
    except UsageError as exc:
        _fail(args.command, str(exc))
        return EXIT_USAGE
    except CommandError as exc:
        _fail(args.command, str(exc))
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # The reader of our output went away (for example `| head -c 1`);
        # point stdout at /dev/null so that the flush at exit does not fail too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_FAILURE
    return status


def _split_command(argv: list[str]) -> tuple[list[str], list[str] | None]:
    """Takes the COMMAND of `consume` off at its "--", so that the
    command's own arguments are never read as kelvoq options."""
    words = [word for word in argv if not word.startswith("-")]
    if "--" not in argv or words[:1] != ["consume"]:
        return argv, None
    at = argv.index("--")
    return argv[:at], argv[at + 1 :]


def _fail(command: str, message: str) -> None:
    print(f"kelvoq {command}: error: {message}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
