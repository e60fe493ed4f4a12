"""Prometheus metrics of a kelvoq engine, for ``kelvoq serve --metrics-port``.

Every figure of ``engine.stats()`` becomes one metric named ``kelvoq_`` and
the figure's name: what the engine holds now (queues, messages, connections,
parked pops, ...) and its limits (``max_...``) as gauges, what it has done
since it was made (pushes, pops, refusals, ...) as counters with ``_total``.
The figures are read when a scrape comes, never cached, so a scrape costs
one ``stats()`` call.

Needs the ``prometheus-client`` package (``pip install 'kelvoq[metrics]'``).
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator, Mapping
from typing import Protocol

from prometheus_client import CollectorRegistry, start_http_server
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

__all__ = ["PREFIX", "EngineCollector", "MetricsServer", "is_gauge", "metric_name", "serve_metrics"]

PREFIX = "kelvoq_"

# Figures that say what the engine holds now, and so go up and down. Any
# other figure counts events since the engine was made, which is what new
# figures nearly always are; a limit (max_...) is a gauge too.
GAUGES = frozenset(
    {
        "queues",
        "topics",
        "messages",
        "bytes",
        "connections",
        "parked_pops",
        "pending_bytes",
        "leased",
    }
)

HELP = {
    "queues": "Queues in the engine.",
    "topics": "Topics in all queues.",
    "messages": "Messages stored now.",
    "bytes": "Content bytes of the messages stored now.",
    "connections": "Remote connections open now.",
    "parked_pops": "Remote pops waiting now.",
    "pending_bytes": "Bytes held now for half-received frames.",
    "pushes": "Messages taken since the engine was made.",
    "pops": "Messages handed out since the engine was made.",
    "refused_connections": "Connections closed at once for max_connections.",
    "oversized_frames": "Connections closed for a frame over the size limit.",
    "oversized_messages": "Remote pushes refused for max_message_size.",
    "refused_pushes": "Pushes refused for max_queued_bytes.",
    "pending_overflows": "Connections closed for a pending-bytes limit.",
    "auth_failures": "Connections closed for a wrong or missing authentication.",
}


class _Stats(Protocol):
    def stats(self) -> Mapping[str, int]: ...


def is_gauge(name: str) -> bool:
    """Whether the stats figure `name` is exposed as a gauge (else a counter)."""
    return name in GAUGES or name.startswith("max_")


def metric_name(name: str) -> str:
    """The exposed name of the stats figure `name`, as a scrape shows it."""
    return PREFIX + name if is_gauge(name) else PREFIX + name + "_total"


class EngineCollector(Collector):
    """Reads `source.stats()` at each scrape; any figure name is taken."""

    def __init__(self, source: _Stats | Callable[[], Mapping[str, int]]) -> None:
        self._read = source if callable(source) else source.stats

    def collect(self) -> Iterator[Metric]:
        for name, value in self._read().items():
            text = HELP.get(name) or (
                f"Limit {name} in force (0: none)." if name.startswith("max_") else f"kelvoq stats figure {name}."
            )
            if is_gauge(name):
                yield GaugeMetricFamily(PREFIX + name, text, value=value)
            else:
                # The family's name leaves out _total; the exposition adds it.
                yield CounterMetricFamily(PREFIX + name, text, value=value)


class MetricsServer:
    """An HTTP server answering /metrics on its own daemon thread."""

    def __init__(self, source: _Stats | Callable[[], Mapping[str, int]], host: str, port: int) -> None:
        self.registry = CollectorRegistry(auto_describe=False)
        self.registry.register(EngineCollector(source))
        self._server, self._thread = start_http_server(port, addr=host, registry=self.registry)
        self.host = host
        self.port: int = self._server.server_address[1]

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}/metrics"

    def close(self) -> None:
        """Stops answering and frees the port; waits for the thread."""
        self._server.shutdown()
        self._server.server_close()
        if self._thread is not threading.current_thread():
            self._thread.join(5)


def serve_metrics(source: _Stats | Callable[[], Mapping[str, int]], host: str = "127.0.0.1", port: int = 0) -> MetricsServer:
    """Serves /metrics for `source` (an engine, or a function returning its
    stats) on host:port; port 0 picks a free one (see ``.port``). Raises
    OSError when the address cannot be bound."""
    return MetricsServer(source, host, port)
