/* ioloop_linux.h - the TCP server: one accept thread dealing connections in
 * turn to a fixed pool of worker threads, each with its own epoll instance.
 *
 * A connection belongs to exactly one worker for its whole life, so the I/O
 * path takes no lock. */
#ifndef KELVO_IOLOOP_LINUX_H
#define KELVO_IOLOOP_LINUX_H

#include "in_stream.h"
#include "out_stream.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most events taken from one epoll wait. */
#define MAX_EVENTS ((int16_t)64)
/* Milliseconds one epoll wait may block: the latency of stop. */
#define EVENT_TIMEOUT ((int16_t)1000)

typedef struct _kelvo_engine_t kelvo_engine_t;
typedef struct kelvo_ioloop_ex_t kelvo_ioloop_ex_t;

typedef struct _kelvo_ioloop_t {
} kelvo_ioloop_t;

/* The server's record of one connection. */
typedef struct kelvo_remote_client_t {
    uint64_t ip;                    /* stored as the address of pushed messages: 0 */
    int socketfd;                   /* non-blocking, owned */
    kelvo_in_stream_t* in_stream;   /* request being received, or NULL */
    kelvo_out_stream_t* out_stream; /* response waiting to be sent, or NULL */
} kelvo_remote_client_t;

/* Returns -1 to refuse the connection. */
typedef int (*on_new_connection_func_t)(kelvo_ioloop_t* ioloop, kelvo_remote_client_t* client);

/* Opens, binds (dotted IPv4 only) and listens at once; starts no thread.
 * `protocol` is not used: the loop always serves TCP. NULL on any failure,
 * with nothing left open. */
KELVO_API kelvo_ioloop_t* kelvo_ioloop_create(kelvo_engine_t* engine, const char* protocol, const char* host,
                                              int port, int num_threads);
/* Starts the workers and the accept thread. 0 when started or already
 * running; -1 when num_threads < 1 or anything cannot be created (nothing
 * is left started). Waits first for the threads of a stopped run. The
 * workers' epoll instances are made by the first run and kept until
 * destroy, so connections of a stopped run are served again by the next. */
KELVO_API int kelvo_ioloop_run(kelvo_ioloop_t* base);
/* Asks every loop thread to end within EVENT_TIMEOUT. Does not wait for
 * them, only for a run or destroy that another thread has in progress.
 * Always 0. */
KELVO_API int kelvo_ioloop_stop(kelvo_ioloop_t* base);
/* 1 from a stop, a destroy or a failed worker wait until the next run's
 * threads start, else 0. Commands that wait, such as a pop, end early
 * while it is 1, so stop, run after stop and destroy never hang. */
KELVO_API int kelvo_ioloop_is_stopping(kelvo_ioloop_t* base);
/* Ends and joins the threads, closes every connection still open and every
 * descriptor, frees the loop and sets *base to NULL; 0. NULL is a no-op. */
KELVO_API int kelvo_ioloop_destroy(kelvo_ioloop_t** base);

/* Steps of the loop, exported for tests. */
KELVO_API int kelvo_ioloop_create_socket(kelvo_ioloop_ex_t* ioloop);
KELVO_API int kelvo_ioloop_create_epoll(kelvo_ioloop_ex_t* ioloop);
KELVO_API int kelvo_ioloop_client_connect(kelvo_ioloop_ex_t* ioloop, int epollfd);
KELVO_API int kelvo_ioloop_client_read(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client);
KELVO_API int kelvo_ioloop_client_write(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client);
KELVO_API int kelvo_ioloop_client_close(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client);
KELVO_API void* kelvo_ioloop_main_loop(void* data);
KELVO_API void* kelvo_ioloop_child_loop(void* base);
/* Release adapter for containers of messages. */
KELVO_API void kelvo_ioloop_destroy_message(void* data);

/* A non-blocking, close-on-exec IPv4 listening socket with SO_REUSEADDR and
 * SO_REUSEPORT, or -1. `host` must be a dotted quad other than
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
