/* ioloop_linux.h - the server: one accept thread dealing connections in
 * turn to a fixed pool of worker threads, each with its own epoll instance.
 *
 * The loop knows nothing of what requests mean: it receives whole frames
 * and hands each to the request handler it was created with. A request that
 * cannot be answered at once (a pop on an empty topic) parks its
 * connection: the worker goes on serving its other connections, reads
 * nothing more from the parked one, ends the park at its deadline, when the
 * peer leaves or when the loop stops, and resumes it as soon as another
 * thread reports the request ready (kelvo_ioloop_wake).
 *
 * A connection belongs to exactly one worker for its whole life, so its
 * record is only ever touched by that worker (wake is the one exception,
 * and it only links the record into the worker's ready list).
 *
 * Invariant: a connection is linked into a ready list only while it is
 * parked, at most once per park; a parked connection is never closed or
 * freed (its park is ended first, through the handler). Checked with
 * assert() where a build keeps assertions. */
#ifndef KELVO_IOLOOP_LINUX_H
#define KELVO_IOLOOP_LINUX_H

#include "in_stream.h"
#include "out_stream.h"
#include "transport.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most events taken from one epoll wait. */
#define MAX_EVENTS ((int16_t)64)
/* Milliseconds one epoll wait may block when nothing is due sooner. Stop
 * wakes the loop through a descriptor, so this is not the latency of stop. */
#define EVENT_TIMEOUT ((int16_t)1000)

typedef struct _kelvo_engine_t kelvo_engine_t;
typedef struct kelvo_ioloop_ex_t kelvo_ioloop_ex_t;

typedef struct _kelvo_ioloop_t {
} kelvo_ioloop_t;

/* The server's record of one connection. */
typedef struct kelvo_remote_client_t {
    uint64_t ip;                    /* stored as the address of pushed messages: 0 */
    int socketfd;                   /* non-blocking, owned */
    kelvo_in_stream_t* in_stream;   /* request being served, or a large one being received, or NULL */
    kelvo_out_stream_t* out_stream; /* response waiting to be sent, or NULL */

    /* Bookkeeping of the loop and of the request handler; all zero in a new
     * record, and only touched by the connection's worker. */
    void* pending;                           /* the handler's own state, or NULL (see closed) */
    void* worker;                            /* the worker that owns the connection, or NULL */
    int64_t deadline;                        /* monotonic ms when a park ends; -1: no limit */
    size_t timer_slot;                       /* 1 + index in the worker's deadline heap; 0: none */
    struct kelvo_remote_client_t* next_ready; /* link in the worker's ready list */
    uint32_t interest;                       /* events registered with the worker's epoll */
    int parked;                              /* 1 while a request waits (stored atomically) */
    int reserved;                            /* 1 once it holds a slot in the deadline heap */
    int64_t buffered;                        /* bytes held for unserved requests, as counted */
    char* saved;                             /* received bytes not yet served, or NULL */
    size_t saved_size;
    int eof;                                 /* 1 once the peer has finished sending */
    int gone;                                /* 1 once the peer left during a park */
    int woken;                               /* 1 from its wake until the worker takes it (ready_lock) */
    kelvo_transport_t* transport;            /* TLS session over socketfd, or NULL: plain
                                                socket; owned */
} kelvo_remote_client_t;

/* What a request handler returns. */
#define KELVO_REQUEST_DONE 0    /* a response may wait in out_stream */
#define KELVO_REQUEST_FAILED -1 /* the loop ends a park the handler made, closes the connection */
#define KELVO_REQUEST_PARKED 1  /* the handler called kelvo_ioloop_park */

/* Why a parked request is resumed. */
#define KELVO_RESUME_READY 0    /* kelvo_ioloop_wake was called for it */
#define KELVO_RESUME_DEADLINE 1 /* its deadline passed */
#define KELVO_RESUME_GONE 2     /* the peer closed, reset or hung up */
#define KELVO_RESUME_STOP 3     /* the loop is stopping or being destroyed */

typedef struct kelvo_ioloop_handler_t {
    /* A whole request frame is in client->in_stream, its key not yet read.
     * Returns one of the KELVO_REQUEST_ values. */
    int (*request)(void* context, kelvo_remote_client_t* client);
    /* A parked request resumes, for the reason `why`. Returns one of the
     * KELVO_REQUEST_ values; PARKED again keeps it parked without deadline,
     * waiting for its wake (e.g. when its answer is already on the way). */
    int (*resume)(void* context, kelvo_remote_client_t* client, int why);
    /* The response in out_stream is done with, just before the loop drops
     * it: `accepted` is 1 when the kernel took at least one byte of it, 0
     * when none (a failed write, or the connection closing first). May be
     * NULL. */
    void (*written)(void* context, kelvo_remote_client_t* client, int accepted);
    /* The connection is about to be freed (after `written` for a response
     * still held): the handler releases what it keeps in client->pending.
     * Never called for a parked connection. May be NULL. */
    void (*closed)(void* context, kelvo_remote_client_t* client);
    /* A connection was just accepted, on the accept thread, before its
     * worker can see it. The handler may set up client->pending and leave
     * a first frame in out_stream: the worker sends it before it reads
     * anything from the peer. -1 refuses the connection (`closed` is then
     * called). May be NULL. */
    int (*opened)(void* context, kelvo_remote_client_t* client);
} kelvo_ioloop_handler_t;

/* What the loop lets its peers hold; 0 in a field means no limit. */
typedef struct kelvo_ioloop_limits_t {
    int64_t max_connections;            /* open at once; more are accepted and closed at once */
    int64_t max_frame_body;             /* a longer announced body closes the connection unread */
    int64_t max_pending_per_connection; /* bytes held for one half-received frame */
    int64_t max_pending;                /* bytes held for half-received frames of all connections */
} kelvo_ioloop_limits_t;

/* The loop's gauges, and how often each limit was reached since it was
 * made. */
typedef struct kelvo_ioloop_counters_t {
    int64_t connections;         /* open now */
    int64_t pending_bytes;       /* held now for half-received frames */
    int64_t parked;              /* requests parked now */
    int64_t refused_connections; /* closed at once for max_connections */
    int64_t oversized_frames;    /* closed for max_frame_body */
    int64_t pending_overflows;   /* closed for either pending limit */
} kelvo_ioloop_counters_t;

/* How a loop listens, beside its address. Zero in every field (or a NULL
 * options pointer) is a plain, unshared listener. */
typedef struct kelvo_listen_options_t {
    int reuse_port;       /* 1: SO_REUSEPORT, so that other sockets that set it may
                             bind the same TCP address and share its connections */
    int unix_mode;        /* permission bits of a Unix socket's file; 0: 0600 */
    const char* tls_cert; /* "tls" only: PEM certificate chain file */
    const char* tls_key;  /* "tls" only: PEM private key file */
    const char* tls_ca;   /* "tls" only, optional: CA file that client
                             certificates must chain to; then they are required */
} kelvo_listen_options_t;

/* Returns -1 to refuse the connection. */
typedef int (*on_new_connection_func_t)(kelvo_ioloop_t* ioloop, kelvo_remote_client_t* client);

/* Opens, binds and listens on TCP host:port at once (a dotted IPv4 or IPv6
 * address, or a name resolved to the first address that binds), without
 * SO_REUSEPORT; starts no thread. Requests go to `handler` (copied) with
 * `context`. NULL on any failure, with nothing left open. */
KELVO_API kelvo_ioloop_t* kelvo_ioloop_create_ex(const kelvo_ioloop_handler_t* handler, void* context,
                                                 const char* host, int port, int num_threads);
/* kelvo_ioloop_create_ex for every kind of address: `protocol` "unix"
 * listens on the Unix socket whose absolute path is `host` (`port` unused):
 * a socket file that nothing listens on is replaced, a live one or any
 * other file is refused, and the file is removed when the loop is
 * destroyed; "tls" serves TLS over TCP with the options' certificate; any
 * other protocol is TCP. `options` may be NULL. NULL on any failure, with
 * nothing left open, and kelvo_ioloop_listen_error telling why. */
KELVO_API kelvo_ioloop_t* kelvo_ioloop_create_listening(const kelvo_ioloop_handler_t* handler, void* context,
                                                        const char* protocol, const char* host, int port,
                                                        int num_threads, const kelvo_listen_options_t* options);
/* Why the calling thread's last create of a loop failed, in a few words
 * without the address (for example "address already in use"). Valid until
 * that thread's next create. Cannot fail. */
KELVO_API const char* kelvo_ioloop_listen_error(void);
/* A loop serving `engine`'s commands: kelvo_ioloop_create_listening with
 * the engine's request handler and no options. NULL on any failure.
 * (Defined with the engine, which owns the handler.) */
KELVO_API kelvo_ioloop_t* kelvo_ioloop_create(kelvo_engine_t* engine, const char* protocol, const char* host,
                                              int port, int num_threads);
/* Replaces the loop's limits (none when it is made). Takes effect for
 * connections and frames from then on; cannot fail. */
KELVO_API void kelvo_ioloop_set_limits(kelvo_ioloop_t* base, const kelvo_ioloop_limits_t* limits);
/* Fills `counters`; any thread, any time; cannot fail. */
KELVO_API void kelvo_ioloop_get_counters(kelvo_ioloop_t* base, kelvo_ioloop_counters_t* counters);
/* Starts the workers and the accept thread. 0 when started or already
 * running; -1 when num_threads < 1 or anything cannot be created (nothing
 * is left started). Waits first for the threads of a stopped run. The
 * workers' epoll instances are made by the first run and kept until
 * destroy, so connections of a stopped run are served again by the next. */
KELVO_API int kelvo_ioloop_run(kelvo_ioloop_t* base);
/* Asks every loop thread to end and wakes them; does not wait for them,
 * only for a run or destroy that another thread has in progress. Parked
 * requests are resumed with KELVO_RESUME_STOP before the workers end.
 * Always 0. */
KELVO_API int kelvo_ioloop_stop(kelvo_ioloop_t* base);
/* 1 from a stop, a destroy or a failed worker wait until the next run's
 * threads start, else 0. */
KELVO_API int kelvo_ioloop_is_stopping(kelvo_ioloop_t* base);
/* Ends and joins the threads (resuming parked requests with
 * KELVO_RESUME_STOP), closes every connection still open and every
 * descriptor, frees the loop and sets *base to NULL; 0. NULL is a no-op. */
KELVO_API int kelvo_ioloop_destroy(kelvo_ioloop_t** base);

/* For a request handler, on the connection's worker only, before it lets
 * anything that may call kelvo_ioloop_wake for the request see it, and then
 * returns KELVO_REQUEST_PARKED (or, if the request could be answered after
 * all, DONE, which ends the park): the request waits until `deadline_ms`
 * (kelvo_monotonic_ms clock; negative: no limit). 0 once parked. -1, with
 * nothing parked, for a connection without a worker (not served by a
 * loop), one already parked, or when its deadline or epoll interest cannot
 * be set (a deadline's room is reserved when a connection is accepted):
 * the handler must then not make the request visible, and answers or
 * fails it. */
KELVO_API int kelvo_ioloop_park(kelvo_remote_client_t* client, int64_t deadline_ms);
/* From any thread: the parked request of `client` can go on. The worker
 * resumes it with KELVO_RESUME_READY. Must be called at most once per park,
 * only while the connection is parked, and never after the park has ended
 * otherwise (asserted). */
KELVO_API void kelvo_ioloop_wake(kelvo_remote_client_t* client);
/* For tests, process-wide: the next `interest_failures` parks fail as if
 * epoll_ctl had refused the parked interest, and the next `timer_failures`
 * as if the deadline heap had no room. 0, 0 turns it off; inert until
 * called. Cannot fail. */
KELVO_API void kelvo_ioloop_fail_parks(int interest_failures, int timer_failures);

/* Steps of the loop, exported for tests. */
KELVO_API int kelvo_ioloop_create_socket(kelvo_ioloop_ex_t* ioloop);
KELVO_API int kelvo_ioloop_create_epoll(kelvo_ioloop_ex_t* ioloop);
KELVO_API int kelvo_ioloop_client_connect(kelvo_ioloop_ex_t* ioloop, int epollfd);
/* Serves what the connection has sent. 0 to keep it, -1 to close it. A
 * connection whose record has no worker is served without parking. One
 * that must go while a request of it is parked is ended through its park
 * instead (as if its peer had left), and 0 is returned: the record may then
 * be freed already. */
KELVO_API int kelvo_ioloop_client_read(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client);
KELVO_API int kelvo_ioloop_client_write(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client);
KELVO_API int kelvo_ioloop_client_close(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client);
KELVO_API void* kelvo_ioloop_main_loop(void* data);
KELVO_API void* kelvo_ioloop_child_loop(void* base);
/* Release adapter for containers of messages. */
KELVO_API void kelvo_ioloop_destroy_message(void* data);

/* A non-blocking, close-on-exec IPv4 listening socket with SO_REUSEADDR and
 * SO_REUSEPORT, or -1. The loop itself no longer uses it (it shares a port
 * only when asked). `host` must be a dotted quad other than
 * 255.255.255.255 (inet_addr's error value) and `port` within 0..65535. */
KELVO_API int create_socket(const char* host, int port);
/* Adds O_NONBLOCK; -1 when the flags cannot be read or set. */
KELVO_API int make_socket_non_blocking(int fd);
/* One epoll_ctl call with the given mask and user pointer; its result. */
KELVO_API int epoll_modify(int epollfd, int operation, int fd, uint32_t events, void* data);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_IOLOOP_LINUX_H */
