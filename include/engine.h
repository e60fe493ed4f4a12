/* engine.h - the root of the core: named queues, the command table that
 * remote requests are dispatched to, and the event loop serving them. */
#ifndef KELVO_ENGINE_H
#define KELVO_ENGINE_H

#include "command.h"
#include "ioloop_linux.h"
#include "lease.h"
#include "queue.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_engine_t {
} kelvo_engine_t;

/* What an engine lets others make it hold; 0 in a field means no limit. */
typedef struct kelvo_engine_limits_t {
    int64_t max_connections;            /* open at once; more are accepted and closed at once */
    int64_t max_message_size;           /* content bytes of one remote push; a frame that
                                           announces more closes its connection unread */
    int64_t max_queued_bytes;           /* content bytes of all messages stored in the
                                           engine's queues; a push past it is refused */
    int64_t max_pending_per_connection; /* bytes held for one half-received frame */
    int64_t max_pending;                /* bytes held for half-received frames of all
                                           connections */
} kelvo_engine_limits_t;

/* What an engine holds and has done, and how often each limit was
 * reached. */
typedef struct kelvo_engine_stats_t {
    int64_t queues;
    int64_t topics;
    int64_t messages;            /* stored now */
    int64_t bytes;               /* content bytes stored now */
    int64_t pushes;              /* messages taken since the engine was made */
    int64_t pops;                /* messages handed out since then */
    int64_t refused_pushes;      /* local and remote pushes refused for max_queued_bytes */
    int64_t oversized_messages;  /* remote pushes refused for max_message_size */
    int64_t leased;              /* messages held under a lease now */
    int64_t delayed;             /* released messages waiting out their delay now */
    int64_t acks;                /* leases acknowledged, ever */
    int64_t redeliveries;        /* deliveries of messages delivered before, ever */
    int64_t dead_lettered;       /* messages moved to the dead-letter queue, ever */
    kelvo_engine_limits_t limits;
    kelvo_ioloop_counters_t loop; /* all zero without a loop */
    int64_t auth_failures;        /* connections closed for a missing or wrong answer */
} kelvo_engine_stats_t;

/* Most entries kelvo_engine_stats_items gives. */
#define KELVO_STATS_ITEMS 32

/* An engine whose event loop listens on host:port at once (num_threads 0
 * means 8): kelvo_engine_create_with without options. When the address
 * cannot be bound the engine still works locally without a loop. NULL only
 * when the engine's own records cannot be made. */
KELVO_API kelvo_engine_t* kelvo_engine_create(const char* protocol, const char* host, int port, int num_threads);
/* kelvo_engine_create listening as `protocol` says (see
 * kelvo_ioloop_create_listening: "tcp", "tls" or "unix", whose host is the
 * socket's path) with `options` (NULL for none). When the loop cannot be
 * made, every kelvo_engine_run writes one line to standard error saying why
 * (kelvo_diag_line) and returns -1. NULL only when the engine's own records
 * cannot be made. */
KELVO_API kelvo_engine_t* kelvo_engine_create_with(const char* protocol, const char* host, int port,
                                                   int num_threads, const kelvo_listen_options_t* options);
/* The limits every engine starts with: 65,536 connections, 512 MiB per
 * message, half the machine's memory of queued messages, 1 GiB pending per
 * connection and 2 GiB in all. Cannot fail. */
KELVO_API void kelvo_engine_default_limits(kelvo_engine_limits_t* limits);
/* Replaces the engine's limits; best before run, but safe at any time (a
 * change applies to what comes after it). Cannot fail. */
KELVO_API void kelvo_engine_set_limits(kelvo_engine_t* base, const kelvo_engine_limits_t* limits);
/* The limits in force. Cannot fail. */
KELVO_API void kelvo_engine_get_limits(kelvo_engine_t* base, kelvo_engine_limits_t* limits);
/* Fills `stats`; any thread, any time (each figure is read on its own, so
 * they need not add up exactly while others work). Cannot fail. */
KELVO_API void kelvo_engine_get_stats(kelvo_engine_t* base, kelvo_engine_stats_t* stats);
/* The stats as named figures, in a fixed order, for reports: fills up to
 * `room` names (static texts) and values and returns how many it gave. */
KELVO_API size_t kelvo_engine_stats_items(const kelvo_engine_stats_t* stats, const char** names, int64_t* values,
                                          size_t room);
/* From now on every new connection must prove that it knows the `size`
 * bytes at `token` (copied) before any request is served (see auth.h);
 * NULL or 0 bytes serves without authentication, as an engine starts.
 * Connections already open keep what they had. 0, or -1 when out of
 * memory (the setting is then unchanged). */
KELVO_API int kelvo_engine_set_auth_token(kelvo_engine_t* base, const void* token, size_t size);
/* 1 when new connections must authenticate, else 0. Cannot fail. */
KELVO_API int kelvo_engine_auth_required(kelvo_engine_t* base);
/* Starts serving; 0 when started or already running, -1 on failure or when
 * there is no event loop (then with one line on standard error when the
 * address could not be bound). Waits for the threads of a stopped run
 * first. */
KELVO_API int kelvo_engine_run(kelvo_engine_t* base);
/* Asks the loop's threads to end (remote pops still waiting end with no
 * message); does not wait. 0, or -1 when there is no event loop. */
KELVO_API int kelvo_engine_stop(kelvo_engine_t* base);
/* Runs the first command whose key is `key`; its result, or -1 when none. */
KELVO_API int kelvo_engine_execute(kelvo_engine_t* base, int64_t key, void* remote_client);
/* The queue named `name`, or NULL when there is none; creates nothing. */
KELVO_API kelvo_queue_t* kelvo_engine_find_queue(kelvo_engine_t* base, const char* name);
/* The queue named `name`, created on first use (the name is copied). Valid
 * until the engine is destroyed; never destroy it. NULL when out of memory. */
KELVO_API kelvo_queue_t* kelvo_engine_get_queue(kelvo_engine_t* base, const char* name);
/* Ends the engine's server for good: its loop is destroyed, which closes
 * the listening socket and every connection; the queues keep working
 * in-process, and run and stop return -1 from then on. Must not overlap
 * run, stop or get_stats. Idempotent; cannot fail. */
KELVO_API void kelvo_engine_shutdown_server(kelvo_engine_t* base);
/* Wakes every pop waiting on the engine's queues, local or remote, with no
 * message, and makes later pops return at once (no message) while pushes
 * are still taken: the first step of tearing an engine down while other
 * threads may still be using it. Idempotent; cannot fail. */
KELVO_API void kelvo_engine_close(kelvo_engine_t* base);
/* Shuts the loop down, closes its connections, destroys every queue with its
 * messages and sets *engine to NULL. No host thread may still use the
 * engine's queues. NULL *engine is a no-op. */
KELVO_API void kelvo_engine_destroy(kelvo_engine_t** engine);
/* The engine's lease table (lease.h): reserve, ack, release and touch for
 * in-process consumers (its local holder) and the remote ones. Lives as
 * long as the engine. Cannot fail. */
KELVO_API kelvo_lease_table_t* kelvo_engine_get_leases(kelvo_engine_t* base);
/* Release adapter for the queue registry. */
KELVO_API void kelvo_queue_release(void* value);

/* The server's push (key 0) and pop (key 1) handlers. A pop that finds its
 * topic empty parks its connection on the topic and returns
 * KELVO_REQUEST_PARKED when the connection is served by a loop; on a record
 * no loop serves it waits on the calling thread, as long as its timeout. */
KELVO_API int engine_command_push(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_pop(kelvo_command_t* command, kelvo_remote_client_t* client);
/* Pop many (key 2, waiting like a pop), size of a topic (key 3) and stats
 * (key 4). */
KELVO_API int engine_command_pop_many(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_size(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_stats(kelvo_command_t* command, kelvo_remote_client_t* client);
/* Leases: reserve many (key 5, waiting like a pop), ack many (6), release
 * (7), touch (8) and the leased count of a topic (9). A connection holds
 * the leases it reserved until it acks them or goes; a record no loop
 * serves reserves for the engine's local holder. */
KELVO_API int engine_command_reserve_many(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_ack_many(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_release(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_touch(kelvo_command_t* command, kelvo_remote_client_t* client);
KELVO_API int engine_command_leased(kelvo_command_t* command, kelvo_remote_client_t* client);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_ENGINE_H */
