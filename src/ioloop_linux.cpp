#include "ioloop_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <vector>

#include "fifo.h"
#include "hashmap.h"
#include "message.h"
#include "utils.h"

namespace {

/* One worker thread and everything only it touches, except the ready list,
 * which other threads append to under `ready_lock`. */
struct worker_t {
    kelvo_ioloop_ex_t* loop;
    int epollfd;
    /* An eventfd in the worker's epoll instance: written by stop and by
     * kelvo_ioloop_wake, so the worker never sleeps through either. */
    int wakefd;
    pthread_t thread;

    /* Woken parks, in order of waking, linked through next_ready.
     * Invariant: a connection is linked into a ready list only while it is
     * parked, and at most once per park (its `woken` flag, set by
     * kelvo_ioloop_wake under this lock, cleared by the worker when it
     * takes the list). So the worker never meets an entry for a request
     * that has already been answered, and no entry is ever linked twice. */
    pthread_mutex_t ready_lock;
    kelvo_remote_client_t* ready_first;
    kelvo_remote_client_t* ready_last;

    /* Every parked connection, as a binary min-heap by deadline; a park
     * without limit sits at the bottom with INT64_MAX. */
    kelvo_remote_client_t** timers;
    size_t timer_count;
    /* At least one slot per connection of the worker, reserved when it is
     * accepted, so that parking never runs out of room. */
    size_t timer_room;
    size_t connection_count; /* connections holding a reserved slot */
};

constexpr int64_t NO_DEADLINE = INT64_MAX;

/* The interest of a connection in each of its states. While parked only a
 * hang-up is of interest: whatever else the peer sends waits in the socket,
 * so requests stay in order. */
constexpr uint32_t READING = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t WRITING = EPOLLOUT;
constexpr uint32_t PARKED = EPOLLRDHUP;

}  // namespace

struct kelvo_ioloop_ex_t {
    kelvo_ioloop_t parent;
    kelvo_ioloop_handler_t handler;
    void* context;
    char* host;
    int port;
    bool unix_socket; /* host is the path of a Unix socket */
    bool reuse_port;
    int unix_mode;
    dev_t unix_dev; /* the socket file bound, removed at destroy if still it */
    ino_t unix_ino;
    kelvo_tls_context_t* tls; /* sessions of accepted connections, or NULL */
    int num_threads;
    int socketfd;
    int epollfd;
    int wakefd;     /* wakes the accept thread at stop */
    int keep_going; /* atomic: only through load_flag / store_flag */
    worker_t* workers;
    bool threads_started;
    pthread_t main_loop_thread_id;
    on_new_connection_func_t on_new_connection_func;

    /* Atomic like keep_going: 1 from a stop, a destroy or a failed worker
     * wait until run has joined the threads of the stopped run. */
    int stopping;
    /* Atomic too: 1 once destroy has begun; the workers then close their
     * own connections as they end, in parallel, instead of answering. */
    int destroying;
    /* Serialises run and destroy, which join and start threads, and stop,
     * so that a stop is never half undone by a concurrent run. */
    pthread_mutex_t control_lock;
    /* Every open connection, keyed by its socketfd field, so that destroy
     * can close them; guards only insertion and removal. */
    pthread_mutex_t connections_lock;
    kelvo_hashmap_t* connections;

    /* Fields read and written through atomic_ref only: set from any
     * thread, read by every loop thread. */
    kelvo_ioloop_limits_t limits;
    kelvo_ioloop_counters_t counters;
};

static inline kelvo_ioloop_ex_t* ioloop_ex(kelvo_ioloop_t* base) {
    return reinterpret_cast<kelvo_ioloop_ex_t*>(base);
}

static inline worker_t* worker_of(kelvo_remote_client_t* client) {
    return static_cast<worker_t*>(client->worker);
}

static inline int load_flag(int& flag) {
    return std::atomic_ref<int>(flag).load();
}

static inline void store_flag(int& flag, int value) {
    std::atomic_ref<int>(flag).store(value);
}

/* `parked` is written only by the connection's worker, but read by
 * kelvo_ioloop_wake's check on the waking thread: stored atomically. */
static inline void set_parked(kelvo_remote_client_t* client, int value) {
    std::atomic_ref<int>(client->parked).store(value, std::memory_order_relaxed);
}

/* Failures that tests make parking meet (see kelvo_ioloop_fail_parks):
 * how many of the next parks fail at each step. Zero, and only read, in a
 * program that never calls it. */
static int injected_interest_failures;
static int injected_timer_failures;

/* True when a failure is injected here: uses one up. */
static bool injected(int& failures) {
    std::atomic_ref<int> left(failures);
    int now = left.load(std::memory_order_relaxed);
    while (now > 0) {
        if (left.compare_exchange_weak(now, now - 1)) {
            errno = ENOMEM;
            return true;
        }
    }
    return false;
}

static inline int64_t load_count(int64_t& value) {
    return std::atomic_ref<int64_t>(value).load(std::memory_order_relaxed);
}

/* Adds `delta` and returns the new value. */
static inline int64_t add_count(int64_t& value, int64_t delta) {
    return std::atomic_ref<int64_t>(value).fetch_add(delta, std::memory_order_relaxed) + delta;
}

/* True when `value` passes a limit that is set. */
static inline bool beyond(int64_t value, int64_t& limit) {
    int64_t set = load_count(limit);
    return set > 0 && value > set;
}

/* ---- epoll and socket helpers ------------------------------------------ */

int epoll_modify(int epollfd, int operation, int fd, uint32_t events, void* data) {
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = events;
    event.data.ptr = data;
    return epoll_ctl(epollfd, operation, fd, &event);
}

static int set_interest(int epollfd, kelvo_remote_client_t* client, uint32_t events) {
    if (client->interest == events) {
        return 0;
    }
    if (epoll_modify(epollfd, EPOLL_CTL_MOD, client->socketfd, events, client) != 0) {
        return -1;
    }
    client->interest = events;
    return 0;
}

static void signal_eventfd(int fd) {
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is already far from zero: the reader will
    // wake anyway.
}

static void drain_eventfd(int fd) {
    uint64_t count;
    ssize_t n;
    do {
        n = read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

int make_socket_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int create_socket(const char* host, int port) {
    if (host == nullptr || port < 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    // inet_addr's error value is also the broadcast address, to which Linux
    // lets a stream socket bind: without this check a host name would bind.
    in_addr_t ip = inet_addr(host);
    if (ip == INADDR_NONE) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    int on = 1;
    // Best effort: without them only a second listener on the port is lost.
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A deep backlog: thousands of consumers may connect at once, and a
    // full backlog makes each of them retry after a second.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* Why this thread's last listener could not be made. */
static thread_local char listen_error[256];

const char* kelvo_ioloop_listen_error(void) {
    return listen_error;
}

__attribute__((format(printf, 1, 2))) static void set_listen_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(listen_error, sizeof listen_error, format, args);
    va_end(args);
}

/* Binds and listens on `address`; the descriptor, or -1 with errno set. */
static int listen_on(const struct sockaddr* address, socklen_t size, bool reuse_port) {
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    int on = 1;
    if (address->sa_family != AF_UNIX) {
        // Connections of an earlier server that linger in TIME_WAIT must not
        // keep the next one from binding; a live listener still does.
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Sharing a port splits the queues between engines: only on request.
        if (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    // A deep backlog: thousands of consumers may connect at once, and a
    // full backlog makes each of them retry after a second.
    if (bind(fd, address, size) != 0 || listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* TCP on the first address of `host` that binds. */
static int listen_tcp(kelvo_ioloop_ex_t* ioloop) {
    const char* host = ioloop->host;
    if (ioloop->port < 0 || ioloop->port > 65535) {
        set_listen_error("the port must be between 0 and 65535");
        errno = EINVAL;
        return -1;
    }
    char port[16];
    snprintf(port, sizeof port, "%d", ioloop->port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    int resolved = host[0] == '\0' ? EAI_NONAME : getaddrinfo(host, port, &hints, &found);
    if (resolved != 0) {
        set_listen_error("cannot resolve %s: %s", host[0] != '\0' ? host : "an empty host",
                         resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved));
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    int error = EADDRNOTAVAIL;
    for (struct addrinfo* at = found; at != nullptr && fd == -1; at = at->ai_next) {
        fd = listen_on(at->ai_addr, at->ai_addrlen, ioloop->reuse_port);
        if (fd == -1) {
            error = errno;
        }
    }
    freeaddrinfo(found);
    if (fd == -1) {
        set_listen_error("%s", error == EADDRINUSE ? "address already in use" : strerror(error));
        errno = error;
    }
    return fd;
}

/* True when something accepts connections on the Unix socket at `address`. */
static bool unix_socket_live(const struct sockaddr_un* address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe == -1) {
        return true;  // cannot tell: leave the file alone
    }
    int result;
    do {
        result = connect(probe, reinterpret_cast<const struct sockaddr*>(address), sizeof *address);
    } while (result != 0 && errno == EINTR);
    bool refused = result != 0 && (errno == ECONNREFUSED || errno == ENOENT);
    close(probe);
    return !refused;
}

/* A Unix stream socket at the absolute path `host`. */
static int listen_unix(kelvo_ioloop_ex_t* ioloop) {
    const char* path = ioloop->host;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path[0] != '/') {
        set_listen_error("the path must be absolute");
        errno = EINVAL;
        return -1;
    }
    if (strlen(path) >= sizeof address.sun_path) {
        set_listen_error("the path is longer than %zu bytes", sizeof address.sun_path - 1);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path, strlen(path));
    struct stat found;
    if (lstat(path, &found) == 0) {
        if (!S_ISSOCK(found.st_mode)) {
            set_listen_error("a file that is not a socket is in the way");
            errno = EEXIST;
            return -1;
        }
        if (unix_socket_live(&address)) {
            set_listen_error("address already in use (a server listens there)");
            errno = EADDRINUSE;
            return -1;
        }
        // Left by a server that ended without removing it.
        (void)unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        set_listen_error("%s", strerror(errno));
        return -1;
    }
    // Nobody can connect before listen, so the file's mode is set while it
    // cannot be used yet, without touching the process's umask.
    mode_t mode = ioloop->unix_mode != 0 ? static_cast<mode_t>(ioloop->unix_mode) : 0600;
    struct stat bound;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        set_listen_error("%s", saved == EADDRINUSE ? "address already in use" : strerror(saved));
        close(fd);
        errno = saved;
        return -1;
    }
    if (chmod(path, mode) != 0 || lstat(path, &bound) != 0 || listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        set_listen_error("%s", strerror(saved));
        (void)unlink(path);
        close(fd);
        errno = saved;
        return -1;
    }
    ioloop->unix_dev = bound.st_dev;
    ioloop->unix_ino = bound.st_ino;
    return fd;
}

int kelvo_ioloop_create_socket(kelvo_ioloop_ex_t* ioloop) {
    ioloop->socketfd = ioloop->unix_socket ? listen_unix(ioloop) : listen_tcp(ioloop);
    return ioloop->socketfd == -1 ? -1 : 0;
}

/* Removes the loop's Unix socket file, unless another has taken its place. */
static void remove_unix_file(kelvo_ioloop_ex_t* ioloop) {
    struct stat found;
    if (ioloop->unix_socket && ioloop->socketfd != -1 && lstat(ioloop->host, &found) == 0 &&
        found.st_dev == ioloop->unix_dev && found.st_ino == ioloop->unix_ino) {
        (void)unlink(ioloop->host);
    }
}

int kelvo_ioloop_create_epoll(kelvo_ioloop_ex_t* ioloop) {
    ioloop->epollfd = epoll_create1(EPOLL_CLOEXEC);
    if (ioloop->epollfd == -1) {
        return -1;
    }
    // The accept thread knows the listening socket by this pointer, and
    // its wake-up descriptor by the other.
    if (epoll_modify(ioloop->epollfd, EPOLL_CTL_ADD, ioloop->socketfd, EPOLLIN, &ioloop->socketfd) != 0 ||
        epoll_modify(ioloop->epollfd, EPOLL_CTL_ADD, ioloop->wakefd, EPOLLIN, &ioloop->wakefd) != 0) {
        close(ioloop->epollfd);
        ioloop->epollfd = -1;
        return -1;
    }
    return 0;
}

/* ---- deadlines: a binary min-heap per worker --------------------------- */

static void timer_place(worker_t* worker, size_t index, kelvo_remote_client_t* client) {
    worker->timers[index] = client;
    client->timer_slot = index + 1;
}

static void timer_sift_up(worker_t* worker, size_t index) {
    kelvo_remote_client_t* client = worker->timers[index];
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (worker->timers[parent]->deadline <= client->deadline) {
            break;
        }
        timer_place(worker, index, worker->timers[parent]);
        index = parent;
    }
    timer_place(worker, index, client);
}

static void timer_sift_down(worker_t* worker, size_t index) {
    kelvo_remote_client_t* client = worker->timers[index];
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= worker->timer_count) {
            break;
        }
        if (child + 1 < worker->timer_count && worker->timers[child + 1]->deadline < worker->timers[child]->deadline) {
            ++child;
        }
        if (worker->timers[child]->deadline >= client->deadline) {
            break;
        }
        timer_place(worker, index, worker->timers[child]);
        index = child;
    }
    timer_place(worker, index, client);
}

static int timer_add(worker_t* worker, kelvo_remote_client_t* client, int64_t deadline) {
    if (worker->timer_count == worker->timer_room || injected(injected_timer_failures)) {
        return -1;  // only for a record the loop did not accept, or in tests
    }
    client->deadline = deadline;
    worker->timers[worker->timer_count++] = client;
    timer_sift_up(worker, worker->timer_count - 1);
    return 0;
}

/* Moves a connection already on the heap to a later deadline. Cannot
 * fail. */
static void timer_postpone(worker_t* worker, kelvo_remote_client_t* client, int64_t deadline) {
    assert(client->timer_slot != 0 && deadline >= client->deadline);
    client->deadline = deadline;
    timer_sift_down(worker, client->timer_slot - 1);
}

static void timer_remove(worker_t* worker, kelvo_remote_client_t* client) {
    if (client->timer_slot == 0) {
        return;
    }
    size_t index = client->timer_slot - 1;
    client->timer_slot = 0;
    kelvo_remote_client_t* last = worker->timers[--worker->timer_count];
    if (index == worker->timer_count) {
        return;
    }
    timer_place(worker, index, last);
    timer_sift_up(worker, index);
    timer_sift_down(worker, last->timer_slot - 1);
}

/* Makes sure every connection of the worker that has sent a request can
 * park at once without allocating. */
static int reserve_slot(worker_t* worker, kelvo_remote_client_t* client) {
    if (worker->connection_count == worker->timer_room) {
        size_t room = worker->timer_room == 0 ? 64 : worker->timer_room * 2;
        auto* grown = static_cast<kelvo_remote_client_t**>(realloc(worker->timers, room * sizeof(kelvo_remote_client_t*)));
        if (grown == nullptr) {
            return -1;
        }
        worker->timers = grown;
        worker->timer_room = room;
    }
    worker->connection_count++;
    client->reserved = 1;
    return 0;
}

/* Milliseconds the worker may sleep before the nearest deadline. */
static int next_timeout(worker_t* worker) {
    if (worker->timer_count == 0 || worker->timers[0]->deadline == NO_DEADLINE) {
        return EVENT_TIMEOUT;
    }
    int64_t left = worker->timers[0]->deadline - kelvo_monotonic_ms();
    if (left <= 0) {
        return 0;
    }
    return left < EVENT_TIMEOUT ? static_cast<int>(left) : EVENT_TIMEOUT;
}

/* ---- connection records ------------------------------------------------ */

static int track_connection(kelvo_ioloop_ex_t* ioloop, kelvo_remote_client_t* client) {
    pthread_mutex_lock(&ioloop->connections_lock);
    errno = 0;
    kelvo_hashmap_put(ioloop->connections, &client->socketfd, client);
    int failed = errno == ENOMEM;
    pthread_mutex_unlock(&ioloop->connections_lock);
    return failed ? -1 : 0;
}

static void untrack_connection(kelvo_ioloop_ex_t* ioloop, kelvo_remote_client_t* client) {
    pthread_mutex_lock(&ioloop->connections_lock);
    kelvo_hashmap_pop(ioloop->connections, &client->socketfd);
    pthread_mutex_unlock(&ioloop->connections_lock);
}

/* Tells the handler that the response in out_stream is done with, then
 * drops it. */
static void drop_response(kelvo_ioloop_ex_t* ioloop, kelvo_remote_client_t* client, bool accepted) {
    if (client->out_stream == nullptr) {
        return;
    }
    if (ioloop->handler.written != nullptr) {
        ioloop->handler.written(ioloop->context, client, accepted ? 1 : 0);
    }
    kelvo_out_stream_destroy(&client->out_stream);
}


/* Counts the bytes held for the connection's unserved requests: those
 * saved from its reads and a large frame in progress. False when that
 * passes a pending limit, and the connection must go. */
static bool count_pending(kelvo_ioloop_ex_t* ioloop, kelvo_remote_client_t* client) {
    auto now = static_cast<int64_t>(kelvo_in_stream_buffered(client->in_stream) + client->saved_size);
    int64_t total = add_count(ioloop->counters.pending_bytes, now - client->buffered);
    client->buffered = now;
    if (beyond(now, ioloop->limits.max_pending_per_connection) || beyond(total, ioloop->limits.max_pending)) {
        add_count(ioloop->counters.pending_overflows, 1);
        return false;
    }
    return true;
}

static void free_connection(kelvo_ioloop_ex_t* ioloop, kelvo_remote_client_t* client) {
    drop_response(ioloop, client, kelvo_out_stream_sent(client->out_stream) > 0);
    if (ioloop->handler.closed != nullptr) {
        ioloop->handler.closed(ioloop->context, client);
    }
    kelvo_in_stream_destroy(&client->in_stream);
    free(client->saved);
    client->saved = nullptr;
    client->saved_size = 0;
    add_count(ioloop->counters.pending_bytes, -client->buffered);
    client->buffered = 0;
    kelvo_transport_shutdown(client->transport);
    kelvo_transport_destroy(&client->transport);
    close(client->socketfd);
    free(client);
    add_count(ioloop->counters.connections, -1);
}

/* ---- the loop's steps -------------------------------------------------- */

static worker_t* worker_by_epoll(kelvo_ioloop_ex_t* ioloop, int epollfd) {
    for (int i = 0; ioloop->workers != nullptr && i < ioloop->num_threads; ++i) {
        if (ioloop->workers[i].epollfd == epollfd) {
            return &ioloop->workers[i];
        }
    }
    return nullptr;
}

int kelvo_ioloop_client_connect(kelvo_ioloop_ex_t* ioloop, int epollfd) {
    struct sockaddr_storage peer;
    socklen_t peer_size = sizeof peer;
    int fd = accept4(ioloop->socketfd, reinterpret_cast<struct sockaddr*>(&peer), &peer_size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    if (beyond(load_count(ioloop->counters.connections) + 1, ioloop->limits.max_connections)) {
        // Taken off the backlog and closed at once: the peer learns at once,
        // and the listening socket stops reporting it.
        add_count(ioloop->counters.refused_connections, 1);
        close(fd);
        return 0;
    }
    auto* client = static_cast<kelvo_remote_client_t*>(calloc(1, sizeof(kelvo_remote_client_t)));
    if (client == nullptr) {
        close(fd);
        return -1;
    }
    client->ip = 0;
    client->socketfd = fd;
    if (ioloop->tls != nullptr) {
        // The handshake runs on the worker, as the peer's bytes arrive.
        client->transport = kelvo_transport_create(fd, ioloop->tls, nullptr);
        if (client->transport == nullptr) {
            close(fd);
            free(client);
            return -1;
        }
    }
    client->worker = worker_by_epoll(ioloop, epollfd);
    client->deadline = -1;
    // Tracked and counted before the hand-over: once it is in the worker's
    // instance the record belongs to that worker, which may already serve
    // and even close it.
    add_count(ioloop->counters.connections, 1);
    bool opened =
        (ioloop->on_new_connection_func == nullptr || ioloop->on_new_connection_func(&ioloop->parent, client) != -1) &&
        (ioloop->handler.opened == nullptr || ioloop->handler.opened(ioloop->context, client) == 0);
    // A first frame from the handler goes out before any request is read:
    // the worker meets the connection writing, and reads once the frame is
    // out (send_response). This thread fills the record only up to the
    // EPOLL_CTL_ADD below, which publishes it to the worker; it never
    // touches it again.
    client->interest = client->out_stream != nullptr ? WRITING : READING;
    bool tracked = false;
    if (!opened || !(tracked = track_connection(ioloop, client) == 0) ||
        epoll_modify(epollfd, EPOLL_CTL_ADD, fd, client->interest, client) != 0) {
        if (tracked) {
            untrack_connection(ioloop, client);
        }
        kelvo_out_stream_destroy(&client->out_stream);
        if (ioloop->handler.closed != nullptr) {
            ioloop->handler.closed(ioloop->context, client);
        }
        add_count(ioloop->counters.connections, -1);
        kelvo_transport_destroy(&client->transport);
        close(fd);
        free(client);
        return -1;
    }
    return 0;
}

/* Writes the response the moment it is ready: the socket nearly always has
 * room, and then no switch to writable interest is needed. 1 when it is
 * out and the connection reads again, 0 when it now waits for writable
 * events, -1 when the connection must close. */
static int send_response(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    if (client->transport != nullptr) {
        kelvo_out_stream_set_transport(client->out_stream, client->transport);
    }
    size_t sent = kelvo_out_stream_send(client->out_stream);
    if (sent == static_cast<size_t>(-1)) {
        drop_response(ioloop, client, kelvo_out_stream_sent(client->out_stream) > 0);
        return -1;
    }
    if (sent != 0) {
        drop_response(ioloop, client, true);
        return set_interest(epollfd, client, READING) == 0 ? 1 : -1;
    }
    // A TLS session whose handshake is not over yet needs the peer's bytes
    // before it can write anything: waiting for room to write would spin.
    bool needs_peer = client->transport != nullptr && kelvo_transport_wants(client->transport) == KELVO_WANT_READ;
    return set_interest(epollfd, client, needs_peer ? (EPOLLIN | EPOLLRDHUP) : WRITING) == 0 ? 0 : -1;
}

/* Carries out what a handler returned for a request or a resumed park. 1
 * when the connection may read its next request now, 0 when it waits
 * (parked or writing), -1 when it must close.
 * Invariant: a connection that stays parked here was parked before its
 * handler let anyone see the request (kelvo_ioloop_park), so nothing here
 * can fail for it: a failure would close a connection that a waker may be
 * about to link into the ready list. */
static int settle(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client, int result) {
    worker_t* worker = worker_of(client);
    if (result == KELVO_REQUEST_PARKED && worker != nullptr) {
        if (!client->parked) {
            // A handler that returned PARKED without parking: parked now,
            // without limit, or closed (it then never parked at all).
            return kelvo_ioloop_park(client, -1) == 0 ? 0 : -1;
        }
        assert(client->timer_slot != 0);
        return 0;
    }
    if (client->parked) {
        set_parked(client, 0);
        timer_remove(worker, client);
        add_count(worker->loop->counters.parked, -1);
    }
    if (result != KELVO_REQUEST_DONE || client->gone) {
        return -1;
    }
    if (client->out_stream != nullptr) {
        return send_response(ioloop, epollfd, client);
    }
    return set_interest(epollfd, client, READING) == 0 ? 1 : -1;
}

/* Bytes read from a connection at a time: many small requests come in
 * with one system call and are served where they lie. A frame longer than
 * this is received on its own, straight into its own buffer. */
static constexpr size_t READ_AHEAD = 64 * 1024;

namespace {

/* A loop thread's read buffer and the frame reader it serves requests
 * through in place; made at the thread's first read, freed at its end. */
struct read_scratch_t {
    char* buffer = nullptr;
    kelvo_in_stream_t* view = nullptr;
    ~read_scratch_t() {
        free(buffer);
        kelvo_in_stream_destroy(&view);
    }
    bool ready() {
        if (buffer == nullptr) {
            buffer = static_cast<char*>(malloc(READ_AHEAD));
        }
        if (view == nullptr) {
            view = kelvo_in_stream_create(-1);
        }
        return buffer != nullptr && view != nullptr;
    }
};

thread_local read_scratch_t scratch;

}  // namespace

/* Serves one request whose frame is in client->in_stream; the result of
 * settle, after reporting a failed request. A failed one goes through
 * settle too: its handler may have parked it before failing (its waiter
 * never made visible), and the park must end before the connection
 * closes. */
static int serve_request(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    errno = 0;
    int result = ioloop->handler.request(ioloop->context, client);
    if (result == KELVO_REQUEST_FAILED) {
        print_system_error();
    }
    return settle(ioloop, epollfd, client, result);
}

/* Goes on receiving a frame too long for the read-ahead buffer, straight
 * from the socket into its own buffer, and serves it once whole: the
 * result of settle, or 0 while bytes are missing. */
static int serve_large(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    size_t received = kelvo_in_stream_recv(client->in_stream);
    if (received == static_cast<size_t>(-1)) {
        if (errno == EMSGSIZE) {
            add_count(ioloop->counters.oversized_frames, 1);
        }
        errno = 0;
        return -1;
    }
    if (!count_pending(ioloop, client)) {
        return -1;
    }
    if (received == 0) {
        return 0;
    }
    int next = serve_request(ioloop, epollfd, client);
    kelvo_in_stream_destroy(&client->in_stream);
    count_pending(ioloop, client);
    return next;
}

/* Starts receiving a frame too long for the read-ahead buffer from the
 * `size` bytes of it at `bytes`. -1 when it cannot be taken. */
static int start_large(kelvo_ioloop_ex_t* ioloop, kelvo_remote_client_t* client, const char* bytes, size_t size) {
    client->in_stream = kelvo_in_stream_create(client->socketfd);
    if (client->in_stream == nullptr) {
        print_system_error();
        return -1;
    }
    kelvo_in_stream_set_transport(client->in_stream, client->transport);
    kelvo_in_stream_set_max_body(client->in_stream, static_cast<size_t>(load_count(ioloop->limits.max_frame_body)));
    if (kelvo_in_stream_feed(client->in_stream, bytes, size) != size) {
        if (errno == EMSGSIZE) {
            add_count(ioloop->counters.oversized_frames, 1);
        }
        errno = 0;
        return -1;
    }
    return 0;
}

/* Carries a TLS connection's handshake on, as far as its peer's bytes
 * allow, without ever waiting: a peer that stalls it holds no thread. 1 once
 * it is done, 0 while it waits for the socket, -1 when it failed. */
static int continue_handshake(int epollfd, kelvo_remote_client_t* client) {
    int done = kelvo_transport_handshake(client->transport);
    if (done < 0) {
        // A peer that merely hangs up is not worth a line; one that speaks
        // something else, or whose certificate does not verify, is.
        if (errno == EPROTO) {
            char line[300];
            snprintf(line, sizeof line, "kelvoq: %s", kelvo_tls_error());
            kelvo_diag_line(line);
        }
        errno = 0;
        return -1;
    }
    bool reading = done == 1 || kelvo_transport_wants(client->transport) == KELVO_WANT_READ;
    if (set_interest(epollfd, client, reading ? READING : (EPOLLOUT | EPOLLRDHUP)) != 0) {
        return -1;
    }
    return done;
}

/* Reads what the connection has into buffer[*have, READ_AHEAD): one call
 * for a plain socket, as many as fill the buffer for TLS, whose reads end
 * at each record; with `drain`, only the bytes a TLS session already holds.
 * Marks the end of the stream; -1 when the connection failed. */
static int receive(kelvo_remote_client_t* client, char* buffer, size_t* have, bool drain) {
    if (client->transport == nullptr) {
        ssize_t n;
        do {
            n = recv(client->socketfd, buffer + *have, READ_AHEAD - *have, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            *have += static_cast<size_t>(n);
        } else if (n == 0) {
            client->eof = 1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        return 0;
    }
    size_t end = READ_AHEAD;
    if (drain) {
        // Never more than what waits decrypted: a peer that keeps sending
        // gets one buffer per event, as over plain TCP, and the worker's
        // other connections their turn.
        size_t held = static_cast<size_t>(kelvo_transport_pending(client->transport));
        end = *have + held < READ_AHEAD ? *have + held : READ_AHEAD;
    }
    while (*have < end) {
        ssize_t n = kelvo_transport_recv(client->transport, buffer + *have, end - *have);
        if (n > 0) {
            *have += static_cast<size_t>(n);
        } else if (n == 0) {
            client->eof = 1;
            break;
        } else if (errno == EAGAIN) {
            // Renegotiation is off, so a read that must write first only
            // happens when the peer does not read its answers: its next
            // request or its hang-up brings the connection back.
            break;
        } else {
            errno = 0;
            return -1;
        }
    }
    return 0;
}

/* What read_once returns when the connection went the way of a peer that
 * left, through its park: the record may be freed already and must not be
 * touched again. */
static constexpr int HANDED_OVER = 2;

/* One read and what it brings served: 0 to keep the connection, -1 to
 * close it, or HANDED_OVER. */
static int read_once(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client, bool drain);

static void resume_gone(worker_t* worker, kelvo_remote_client_t* client);

/* For a connection that must go once its requests have been served: -1 to
 * close it now, unless one of them parked. Its waiter may then be in a
 * topic's line, with a waker about to link it into the ready list, so it
 * goes the way of a peer that left, through its park: closed at once when
 * nothing was handed to it, else at its wake, with what it was handed given
 * back. 0 then, and the record may already be freed. */
static int close_unless_parked(kelvo_remote_client_t* client) {
    if (!client->parked) {
        return -1;
    }
    resume_gone(worker_of(client), client);
    return 0;
}

int kelvo_ioloop_client_read(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    if (client->transport != nullptr && !kelvo_transport_ready(client->transport)) {
        int done = continue_handshake(epollfd, client);
        if (done <= 0) {
            return done;
        }
    }
    // A frame that waits to go out (one a handler left at accept, such as
    // the authentication challenge) waited for the TLS handshake, which
    // is over now: nothing of it crosses the wire before the session does.
    if (client->transport != nullptr && client->out_stream != nullptr && !client->parked) {
        return kelvo_ioloop_client_write(ioloop, epollfd, client);
    }
    for (bool drain = false;; drain = true) {
        int next = read_once(ioloop, epollfd, client, drain);
        if (next == HANDED_OVER) {
            return 0;
        }
        // Bytes that a TLS session decrypted but the buffer had no room for
        // wait inside the session, where no readiness of the socket will
        // ever announce them: they are served now, unless a request waits.
        if (next != 0 || client->transport == nullptr || !kelvo_transport_pending(client->transport) ||
            client->parked || client->out_stream != nullptr || client->eof) {
            return next;
        }
    }
}

static int read_once(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client, bool drain) {
    if (!client->reserved && client->worker != nullptr && reserve_slot(worker_of(client), client) != 0) {
        return -1;
    }
    if (client->in_stream != nullptr) {
        int next = serve_large(ioloop, epollfd, client);
        if (next != 1) {
            return next;
        }
    }
    // Nothing more is served while a request waits or its answer is out.
    if (client->parked || client->out_stream != nullptr) {
        return 0;
    }
    if (!scratch.ready()) {
        return -1;
    }
    // What an earlier read left unserved comes first, then one read.
    char* buffer = scratch.buffer;
    size_t have = client->saved_size;
    if (client->saved != nullptr) {
        memcpy(buffer, client->saved, have);
        free(client->saved);
        client->saved = nullptr;
        client->saved_size = 0;
    }
    if (!client->eof && have < READ_AHEAD && receive(client, buffer, &have, drain) != 0) {
        return -1;
    }

    // Every whole frame is served where it lies, in order, until one parks
    // or leaves a response that cannot be written at once: nothing after a
    // request runs before it has been answered.
    size_t at = 0;
    int next = 1;
    int64_t max_body = load_count(ioloop->limits.max_frame_body);
    while (next == 1 && have - at >= KELVO_HEADER_SIZE) {
        int32_t length;
        memcpy(&length, buffer + at + 1, sizeof length);
        length = convert_int32(buffer[at], length);
        if (length <= 0) {
            return -1;
        }
        if (max_body > 0 && length > max_body) {
            add_count(ioloop->counters.oversized_frames, 1);
            return -1;
        }
        size_t frame = KELVO_HEADER_SIZE + static_cast<size_t>(length);
        if (frame > have - at) {
            if (frame > READ_AHEAD) {
                if (start_large(ioloop, client, buffer + at, have - at) != 0) {
                    return -1;
                }
                at = have;
                next = serve_large(ioloop, epollfd, client);
            }
            break;
        }
        kelvo_in_stream_attach(scratch.view, buffer + at, frame);
        client->in_stream = scratch.view;
        next = serve_request(ioloop, epollfd, client);
        client->in_stream = nullptr;
        at += frame;
    }
    if (next < 0) {
        return -1;
    }
    // From here on the last request served may have parked.
    if (at < have) {
        client->saved = static_cast<char*>(malloc(have - at));
        if (client->saved == nullptr) {
            return close_unless_parked(client) == 0 ? HANDED_OVER : -1;
        }
        memcpy(client->saved, buffer + at, have - at);
        client->saved_size = have - at;
    }
    if (!count_pending(ioloop, client)) {
        return close_unless_parked(client) == 0 ? HANDED_OVER : -1;
    }
    // A peer that has finished sending is closed once everything it sent
    // has been served; a partial frame will never complete. Served is not
    // always answered: a pop among them that has to wait parks, and a
    // parked connection whose peer has half-closed is taken as gone (see
    // serve_event), so that pop ends unanswered and takes no message.
    if (client->eof && !client->parked && client->out_stream == nullptr && client->in_stream == nullptr) {
        return -1;
    }
    return 0;
}

int kelvo_ioloop_client_write(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    if (client->out_stream == nullptr) {
        // A TLS handshake that had to wait for room to write goes on.
        return client->transport != nullptr ? kelvo_ioloop_client_read(ioloop, epollfd, client) : -1;
    }
    int sent = send_response(ioloop, epollfd, client);
    if (sent < 0) {
        return -1;
    }
    // Requests that arrived behind the response wait in the saved bytes,
    // which no readable event would report: serve them now.
    if (sent == 1 && (client->saved != nullptr || client->eof ||
                      (client->transport != nullptr && kelvo_transport_pending(client->transport)))) {
        return kelvo_ioloop_client_read(ioloop, epollfd, client);
    }
    return 0;
}

int kelvo_ioloop_client_close(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    // A parked connection may be waited for (woken) at any moment: it is
    // freed only once its park has ended.
    assert(!client->parked && !client->woken);
    (void)epoll_modify(epollfd, EPOLL_CTL_DEL, client->socketfd, 0, nullptr);
    if (client->timer_slot != 0) {
        timer_remove(worker_of(client), client);
    }
    if (client->reserved) {
        worker_of(client)->connection_count--;
    }
    // Untracked before close: the descriptor number may be reused at once.
    untrack_connection(ioloop, client);
    free_connection(ioloop, client);
    return 0;
}

/* Resumes a parked connection and carries out the handler's answer. */
static void resume(worker_t* worker, kelvo_remote_client_t* client, int why) {
    kelvo_ioloop_ex_t* ioloop = worker->loop;
    assert(client->parked);
    errno = 0;
    int result = ioloop->handler.resume(ioloop->context, client, why);
    if (result == KELVO_REQUEST_FAILED && why != KELVO_RESUME_GONE) {
        print_system_error();
    }
    if (result == KELVO_REQUEST_PARKED) {
        // Parked again, waiting for its wake: it keeps its place on the
        // heap (so that stop still finds it), without a deadline, and
        // nothing that could fail is done for it.
        timer_postpone(worker, client, NO_DEADLINE);
    }
    int next = settle(ioloop, worker->epollfd, client, result);
    if (next < 0) {
        kelvo_ioloop_client_close(ioloop, worker->epollfd, client);
    } else if (next == 1 && load_flag(ioloop->keep_going) == 1) {
        // Requests pipelined behind the park are read at once rather than
        // after the next wait; they may park again.
        if (kelvo_ioloop_client_read(ioloop, worker->epollfd, client) == -1) {
            kelvo_ioloop_client_close(ioloop, worker->epollfd, client);
        }
    }
}

/* The peer of a parked connection has left. Its registration goes at once:
 * a hang-up is reported on every wait until then. */
static void resume_gone(worker_t* worker, kelvo_remote_client_t* client) {
    client->gone = 1;
    (void)epoll_modify(worker->epollfd, EPOLL_CTL_DEL, client->socketfd, 0, nullptr);
    resume(worker, client, KELVO_RESUME_GONE);
}

static void serve_ready(worker_t* worker) {
    pthread_mutex_lock(&worker->ready_lock);
    kelvo_remote_client_t* client = worker->ready_first;
    worker->ready_first = nullptr;
    worker->ready_last = nullptr;
    pthread_mutex_unlock(&worker->ready_lock);
    while (client != nullptr) {
        kelvo_remote_client_t* next = client->next_ready;
        client->next_ready = nullptr;
        assert(client->parked && client->woken);
        client->woken = 0;
        resume(worker, client, KELVO_RESUME_READY);
        client = next;
    }
}

static void serve_deadlines(worker_t* worker) {
    if (worker->timer_count == 0 || worker->timers[0]->deadline == NO_DEADLINE) {
        return;
    }
    int64_t now = kelvo_monotonic_ms();
    while (worker->timer_count > 0 && worker->timers[0]->deadline <= now) {
        resume(worker, worker->timers[0], KELVO_RESUME_DEADLINE);
    }
}

static void serve_event(worker_t* worker, kelvo_remote_client_t* client, uint32_t ready) {
    kelvo_ioloop_ex_t* ioloop = worker->loop;
    int epollfd = worker->epollfd;
    // Between events a record is its worker's alone, and holds a response
    // only while it waits to write it (a first frame from `opened` too)
    // or while parked: it never reads a request past an unsent answer. A
    // TLS connection's first frame also waits for the handshake, watching
    // whichever readiness the handshake needs (the peer's bytes, mostly).
    assert(worker_of(client) == worker);
    assert(client->out_stream == nullptr || client->interest == WRITING || client->parked ||
           (client->transport != nullptr && !kelvo_transport_ready(client->transport)));
    if (client->parked) {
        // While parked only the peer's end of stream is watched, and a peer
        // that only shut its sending side looks the same as one that left:
        // either way the pop is ended as gone, unanswered, its message (if
        // one was on its way) back at the head of the topic.
        if (ready & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
            resume_gone(worker, client);
        }
        return;
    }
    // A Unix socket whose peer has closed reports a hang-up, not only the
    // end of its stream, even while the peer's last requests are still
    // unread: those are served first, like a TCP peer's after its FIN. A
    // response that can no longer be delivered ends the connection at once.
    if ((ready & EPOLLERR) || ((ready & EPOLLHUP) && client->out_stream != nullptr)) {
        kelvo_ioloop_client_close(ioloop, epollfd, client);
    } else if (ready & (EPOLLIN | EPOLLRDHUP)) {
        // A peer that has finished sending may still have requests waiting:
        // they are served before its end of stream closes the connection
        // (answered if they need not wait; see the parked case above).
        if (kelvo_ioloop_client_read(ioloop, epollfd, client) == -1) {
            kelvo_ioloop_client_close(ioloop, epollfd, client);
        }
    } else if (ready & EPOLLHUP) {
        kelvo_ioloop_client_close(ioloop, epollfd, client);
    } else if (ready & EPOLLOUT) {
        if (kelvo_ioloop_client_write(ioloop, epollfd, client) == -1) {
            kelvo_ioloop_client_close(ioloop, epollfd, client);
        }
    }
}

/* At stop: every parked request is resumed with KELVO_RESUME_STOP, and the
 * worker then waits for the wakes of those whose answer was already on its
 * way, so that no parked request outlives the worker's thread. */
static void end_parks(worker_t* worker) {
    kelvo_ioloop_ex_t* ioloop = worker->loop;
    // At destroy the connections close anyway: their pops are ended as if
    // their peers had left (a message already handed goes back to its
    // topic), rather than answered.
    int why = load_flag(ioloop->destroying) ? KELVO_RESUME_GONE : KELVO_RESUME_STOP;
    if (worker->timer_count > 0) {
        // Resuming changes the heap, so walk a copy of it. Each resume can
        // only end its own connection, never another one of the copy.
        std::vector<kelvo_remote_client_t*> parked(worker->timers, worker->timers + worker->timer_count);
        for (kelvo_remote_client_t* client : parked) {
            if (why == KELVO_RESUME_GONE) {
                resume_gone(worker, client);
            } else {
                resume(worker, client, why);
            }
        }
    }
    serve_ready(worker);
    while (worker->timer_count > 0) {
        struct pollfd watched = {worker->wakefd, POLLIN, 0};
        (void)poll(&watched, 1, EVENT_TIMEOUT);
        drain_eventfd(worker->wakefd);
        serve_ready(worker);
    }
}

struct own_connections_t {
    worker_t* worker;
    bool (*wanted)(const kelvo_remote_client_t* client);
    std::vector<kelvo_remote_client_t*> found;
};

static int collect_own(void* /*key*/, void* value, void* context) {
    auto* own = static_cast<own_connections_t*>(context);
    auto* client = static_cast<kelvo_remote_client_t*>(value);
    if (client->worker == own->worker && own->wanted(client)) {
        own->found.push_back(client);
    }
    return 1;
}

/* The worker's connections that `wanted` picks, taken from the register
 * under its lock; only the worker itself may then use them. */
static std::vector<kelvo_remote_client_t*> own_connections(worker_t* worker,
                                                            bool (*wanted)(const kelvo_remote_client_t*)) {
    own_connections_t own{worker, wanted, {}};
    pthread_mutex_lock(&worker->loop->connections_lock);
    kelvo_hashmap_foreach(worker->loop->connections, collect_own, &own);
    pthread_mutex_unlock(&worker->loop->connections_lock);
    return own.found;
}

/* At destroy: each worker closes its own connections, so that the cost of
 * closing thousands is shared out. */
static void close_own_connections(worker_t* worker) {
    for (kelvo_remote_client_t* client : own_connections(worker, [](const kelvo_remote_client_t*) { return true; })) {
        kelvo_ioloop_client_close(worker->loop, worker->epollfd, client);
    }
}

/* ---- threads ----------------------------------------------------------- */

/* Pause of the accept thread after running out of descriptors or memory. */
static constexpr long ACCEPT_BACKOFF_NS = 100L * 1000 * 1000;

static bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void* kelvo_ioloop_main_loop(void* data) {
    auto* ioloop = static_cast<kelvo_ioloop_ex_t*>(data);
    struct epoll_event events[MAX_EVENTS];
    uint16_t rotation = 0;
    while (load_flag(ioloop->keep_going) == 1) {
        int count = epoll_wait(ioloop->epollfd, events, MAX_EVENTS, EVENT_TIMEOUT);
        if (count == -1) {
            if (errno == EINTR) {
                continue;
            }
            // Only accepting ends; the workers keep serving what they have.
            break;
        }
        for (int i = 0; i < count && load_flag(ioloop->keep_going) == 1; ++i) {
            if (events[i].data.ptr != &ioloop->socketfd) {
                continue;
            }
            int worker;
            if (rotation >= ioloop->num_threads) {
                worker = 0;
                rotation = 1;
            } else {
                worker = rotation++;
            }
            if (kelvo_ioloop_client_connect(ioloop, ioloop->workers[worker].epollfd) == -1 &&
                out_of_resources(errno)) {
                // The listening socket is level-triggered: the connection
                // that could not be taken is reported again at once, so
                // without a pause this thread would spin until a descriptor
                // or some memory frees up.
                struct timespec pause = {0, ACCEPT_BACKOFF_NS};
                nanosleep(&pause, nullptr);
                break;
            }
        }
    }
    return nullptr;
}

/* Requests a stopped run left saved and unserved would wait for a readable
 * event that may never come: a new run serves them first. */
static void serve_saved(worker_t* worker) {
    kelvo_ioloop_ex_t* ioloop = worker->loop;
    auto unserved = [](const kelvo_remote_client_t* client) {
        return (client->saved != nullptr || (client->transport != nullptr && kelvo_transport_pending(client->transport))) &&
               !client->parked && client->out_stream == nullptr;
    };
    for (kelvo_remote_client_t* client : own_connections(worker, unserved)) {
        if (kelvo_ioloop_client_read(ioloop, worker->epollfd, client) == -1) {
            kelvo_ioloop_client_close(ioloop, worker->epollfd, client);
        }
    }
}

void* kelvo_ioloop_child_loop(void* base) {
    auto* worker = static_cast<worker_t*>(base);
    kelvo_ioloop_ex_t* ioloop = worker->loop;
    int epollfd = worker->epollfd;
    serve_saved(worker);

    struct epoll_event events[MAX_EVENTS];
    while (load_flag(ioloop->keep_going) == 1) {
        int count = epoll_wait(epollfd, events, MAX_EVENTS, next_timeout(worker));
        if (count == -1) {
            if (errno == EINTR) {
                continue;
            }
            store_flag(ioloop->stopping, 1);
            store_flag(ioloop->keep_going, 0);
            break;
        }
        // Checked between events too: once the loop stops, the rest of the
        // batch is left to the next run (the instance is level-triggered and
        // kept), so one stop never waits for a string of requests.
        bool woken = false;
        for (int i = 0; i < count && load_flag(ioloop->keep_going) == 1; ++i) {
            if (events[i].data.ptr == worker) {
                woken = true;
                continue;
            }
            serve_event(worker, static_cast<kelvo_remote_client_t*>(events[i].data.ptr), events[i].events);
        }
        if (woken) {
            drain_eventfd(worker->wakefd);
        }
        serve_ready(worker);
        serve_deadlines(worker);
    }
    end_parks(worker);
    if (load_flag(ioloop->destroying)) {
        close_own_connections(worker);
    }
    return nullptr;
}

/* ---- parking ----------------------------------------------------------- */

void kelvo_ioloop_fail_parks(int interest_failures, int timer_failures) {
    std::atomic_ref<int>(injected_interest_failures).store(interest_failures > 0 ? interest_failures : 0);
    std::atomic_ref<int>(injected_timer_failures).store(timer_failures > 0 ? timer_failures : 0);
}

int kelvo_ioloop_park(kelvo_remote_client_t* client, int64_t deadline_ms) {
    worker_t* worker = worker_of(client);
    if (worker == nullptr) {
        return -1;
    }
    // Everything that can fail is done here, before the handler makes the
    // request visible to a waker: once it is, the connection must stay
    // until its park ends.
    if (client->parked) {
        return -1;  // already parked: only its wake or its end can come now
    }
    if (timer_add(worker, client, deadline_ms < 0 ? NO_DEADLINE : deadline_ms) != 0) {
        return -1;
    }
    // While parked only a hang-up is of interest: whatever else the peer
    // sends waits in the socket, so requests stay in order.
    if (injected(injected_interest_failures) || set_interest(worker->epollfd, client, PARKED) != 0) {
        timer_remove(worker, client);
        return -1;
    }
    set_parked(client, 1);
    add_count(worker->loop->counters.parked, 1);
    return 0;
}

void kelvo_ioloop_wake(kelvo_remote_client_t* client) {
    worker_t* worker = worker_of(client);
    pthread_mutex_lock(&worker->ready_lock);
    assert(std::atomic_ref<int>(client->parked).load(std::memory_order_relaxed) == 1 && !client->woken);
    client->woken = 1;
    bool was_idle = worker->ready_first == nullptr;
    client->next_ready = nullptr;
    if (worker->ready_last != nullptr) {
        worker->ready_last->next_ready = client;
    } else {
        worker->ready_first = client;
    }
    worker->ready_last = client;
    pthread_mutex_unlock(&worker->ready_lock);
    // One write per batch: the worker takes the whole list when it wakes.
    if (was_idle) {
        signal_eventfd(worker->wakefd);
    }
}

/* ---- lifecycle --------------------------------------------------------- */

kelvo_ioloop_t* kelvo_ioloop_create_ex(const kelvo_ioloop_handler_t* handler, void* context, const char* host,
                                       int port, int num_threads) {
    return kelvo_ioloop_create_listening(handler, context, "tcp", host, port, num_threads, nullptr);
}

kelvo_ioloop_t* kelvo_ioloop_create_listening(const kelvo_ioloop_handler_t* handler, void* context,
                                              const char* protocol, const char* host, int port, int num_threads,
                                              const kelvo_listen_options_t* options) {
    listen_error[0] = '\0';
    if (host == nullptr || handler == nullptr || handler->request == nullptr || handler->resume == nullptr) {
        set_listen_error("no address");
        return nullptr;
    }
    kelvo_listen_options_t none;
    memset(&none, 0, sizeof none);
    if (options == nullptr) {
        options = &none;
    }
    bool tls = protocol != nullptr && strcmp(protocol, "tls") == 0;
    auto* ioloop = static_cast<kelvo_ioloop_ex_t*>(calloc(1, sizeof(kelvo_ioloop_ex_t)));
    if (ioloop == nullptr) {
        set_listen_error("out of memory");
        return nullptr;
    }
    ioloop->handler = *handler;
    ioloop->context = context;
    ioloop->host = strdup(host);
    ioloop->port = port;
    ioloop->unix_socket = protocol != nullptr && strcmp(protocol, "unix") == 0;
    ioloop->reuse_port = options->reuse_port != 0;
    ioloop->unix_mode = options->unix_mode;
    ioloop->num_threads = num_threads;
    ioloop->socketfd = -1;
    ioloop->epollfd = -1;
    ioloop->wakefd = -1;
    ioloop->keep_going = 0;
    ioloop->workers = nullptr;
    ioloop->on_new_connection_func = nullptr;
    ioloop->stopping = 0;

    bool control_lock = false;
    bool connections_lock = false;
    bool ok = ioloop->host != nullptr && (control_lock = pthread_mutex_init(&ioloop->control_lock, nullptr) == 0) &&
              (connections_lock = pthread_mutex_init(&ioloop->connections_lock, nullptr) == 0) &&
              (ioloop->connections = kelvo_hashmap_int_create()) != nullptr &&
              (ioloop->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) != -1;
    if (!ok) {
        set_listen_error("out of memory");
    }
    // Certificates first: a server that could not speak TLS must not take
    // the address.
    if (ok && tls) {
        ioloop->tls = kelvo_tls_server_context_create(options->tls_cert, options->tls_key, options->tls_ca);
        if (ioloop->tls == nullptr) {
            set_listen_error("%s", kelvo_tls_error());
            ok = false;
        }
    }
    ok = ok && kelvo_ioloop_create_socket(ioloop) == 0;
    if (ok && kelvo_ioloop_create_epoll(ioloop) != 0) {
        set_listen_error("%s", strerror(errno));
        ok = false;
    }
    if (!ok) {
        if (ioloop->socketfd != -1) {
            remove_unix_file(ioloop);
            close(ioloop->socketfd);
        }
        if (ioloop->wakefd != -1) {
            close(ioloop->wakefd);
        }
        kelvo_tls_context_destroy(&ioloop->tls);
        kelvo_hashmap_destroy(&ioloop->connections, nullptr, nullptr);
        if (connections_lock) {
            pthread_mutex_destroy(&ioloop->connections_lock);
        }
        if (control_lock) {
            pthread_mutex_destroy(&ioloop->control_lock);
        }
        free(ioloop->host);
        free(ioloop);
        return nullptr;
    }
    return &ioloop->parent;
}

/* Joins every thread of the current or last run. The workers' instances
 * stay: the connections registered there live on. */
static void join_threads(kelvo_ioloop_ex_t* ioloop, int started_workers, bool accept_started) {
    if (accept_started) {
        pthread_join(ioloop->main_loop_thread_id, nullptr);
    }
    for (int i = 0; i < started_workers; ++i) {
        pthread_join(ioloop->workers[i].thread, nullptr);
    }
    ioloop->threads_started = false;
}

static void destroy_workers(kelvo_ioloop_ex_t* ioloop, int count) {
    for (int i = 0; i < count; ++i) {
        worker_t* worker = &ioloop->workers[i];
        close(worker->epollfd);
        close(worker->wakefd);
        pthread_mutex_destroy(&worker->ready_lock);
        free(worker->timers);
    }
    free(ioloop->workers);
    ioloop->workers = nullptr;
}

/* Made at the first run and kept until destroy, so that connections of a
 * stopped run are served again by the next one. */
static int create_workers(kelvo_ioloop_ex_t* ioloop) {
    ioloop->workers = static_cast<worker_t*>(calloc(static_cast<size_t>(ioloop->num_threads), sizeof(worker_t)));
    if (ioloop->workers == nullptr) {
        return -1;
    }
    for (int i = 0; i < ioloop->num_threads; ++i) {
        worker_t* worker = &ioloop->workers[i];
        worker->loop = ioloop;
        worker->epollfd = epoll_create1(EPOLL_CLOEXEC);
        worker->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        bool made = worker->epollfd != -1 && worker->wakefd != -1 &&
                    pthread_mutex_init(&worker->ready_lock, nullptr) == 0;
        if (made && epoll_modify(worker->epollfd, EPOLL_CTL_ADD, worker->wakefd, EPOLLIN, worker) != 0) {
            pthread_mutex_destroy(&worker->ready_lock);
            made = false;
        }
        if (!made) {
            if (worker->epollfd != -1) {
                close(worker->epollfd);
            }
            if (worker->wakefd != -1) {
                close(worker->wakefd);
            }
            destroy_workers(ioloop, i);
            return -1;
        }
    }
    return 0;
}

/* Starts the workers, then the accept thread, with every signal blocked so
 * that signals meant for the host program reach its own threads. Returns
 * the number of workers started; *accept_started tells about the last. */
static int start_threads(kelvo_ioloop_ex_t* ioloop, bool* accept_started) {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    int masked = pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;

    int started = 0;
    *accept_started = false;
    for (; started < ioloop->num_threads; ++started) {
        worker_t* worker = &ioloop->workers[started];
        if (pthread_create(&worker->thread, nullptr, kelvo_ioloop_child_loop, worker) != 0) {
            break;
        }
    }
    // Last, so that every worker instance exists before a connection is dealt.
    if (started == ioloop->num_threads) {
        *accept_started = pthread_create(&ioloop->main_loop_thread_id, nullptr, kelvo_ioloop_main_loop, ioloop) == 0;
    }

    if (masked) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    return started;
}

/* Wakes every loop thread so that it sees keep_going cleared at once. */
static void wake_all(kelvo_ioloop_ex_t* ioloop) {
    signal_eventfd(ioloop->wakefd);
    for (int i = 0; ioloop->workers != nullptr && i < ioloop->num_threads; ++i) {
        signal_eventfd(ioloop->workers[i].wakefd);
    }
}

static void request_stop(kelvo_ioloop_ex_t* ioloop) {
    store_flag(ioloop->stopping, 1);
    store_flag(ioloop->keep_going, 0);
    wake_all(ioloop);
}

static int run_locked(kelvo_ioloop_ex_t* ioloop) {
    if (load_flag(ioloop->keep_going) == 1) {
        return 0;
    }
    if (ioloop->num_threads < 1) {
        return -1;
    }
    if (ioloop->threads_started) {
        join_threads(ioloop, ioloop->num_threads, true);
    }
    // Wake-ups meant for the stopped run are spent.
    drain_eventfd(ioloop->wakefd);
    store_flag(ioloop->stopping, 0);

    bool made_workers = false;
    if (ioloop->workers == nullptr) {
        if (create_workers(ioloop) != 0) {
            return -1;
        }
        made_workers = true;
    }
    store_flag(ioloop->keep_going, 1);
    bool accept_started = false;
    int started = start_threads(ioloop, &accept_started);
    if (accept_started) {
        ioloop->threads_started = true;
        return 0;
    }

    // Undo this call's own work; the loop is back where it was.
    request_stop(ioloop);
    join_threads(ioloop, started, false);
    if (made_workers) {
        destroy_workers(ioloop, ioloop->num_threads);
    }
    return -1;
}

int kelvo_ioloop_run(kelvo_ioloop_t* base) {
    kelvo_ioloop_ex_t* ioloop = ioloop_ex(base);
    pthread_mutex_lock(&ioloop->control_lock);
    int result = run_locked(ioloop);
    pthread_mutex_unlock(&ioloop->control_lock);
    return result;
}

int kelvo_ioloop_stop(kelvo_ioloop_t* base) {
    kelvo_ioloop_ex_t* ioloop = ioloop_ex(base);
    pthread_mutex_lock(&ioloop->control_lock);
    request_stop(ioloop);
    pthread_mutex_unlock(&ioloop->control_lock);
    return 0;
}

void kelvo_ioloop_set_limits(kelvo_ioloop_t* base, const kelvo_ioloop_limits_t* limits) {
    kelvo_ioloop_ex_t* ioloop = ioloop_ex(base);
    std::atomic_ref<int64_t>(ioloop->limits.max_connections).store(limits->max_connections);
    std::atomic_ref<int64_t>(ioloop->limits.max_frame_body).store(limits->max_frame_body);
    std::atomic_ref<int64_t>(ioloop->limits.max_pending_per_connection).store(limits->max_pending_per_connection);
    std::atomic_ref<int64_t>(ioloop->limits.max_pending).store(limits->max_pending);
}

void kelvo_ioloop_get_counters(kelvo_ioloop_t* base, kelvo_ioloop_counters_t* counters) {
    kelvo_ioloop_ex_t* ioloop = ioloop_ex(base);
    counters->connections = load_count(ioloop->counters.connections);
    counters->pending_bytes = load_count(ioloop->counters.pending_bytes);
    counters->parked = load_count(ioloop->counters.parked);
    counters->refused_connections = load_count(ioloop->counters.refused_connections);
    counters->oversized_frames = load_count(ioloop->counters.oversized_frames);
    counters->pending_overflows = load_count(ioloop->counters.pending_overflows);
}

int kelvo_ioloop_is_stopping(kelvo_ioloop_t* base) {
    return load_flag(ioloop_ex(base)->stopping);
}

static void release_connection(void* data) {
    auto* client = static_cast<kelvo_remote_client_t*>(data);
    kelvo_ioloop_ex_t* ioloop = worker_of(client) != nullptr ? worker_of(client)->loop : nullptr;
    if (ioloop != nullptr) {
        free_connection(ioloop, client);
    } else {
        kelvo_in_stream_destroy(&client->in_stream);
        kelvo_out_stream_destroy(&client->out_stream);
        kelvo_transport_shutdown(client->transport);
        kelvo_transport_destroy(&client->transport);
        close(client->socketfd);
        free(client);
    }
}

int kelvo_ioloop_destroy(kelvo_ioloop_t** base) {
    if (base == nullptr || *base == nullptr) {
        return 0;
    }
    kelvo_ioloop_ex_t* ioloop = ioloop_ex(*base);
    pthread_mutex_lock(&ioloop->control_lock);
    store_flag(ioloop->destroying, 1);
    request_stop(ioloop);
    if (ioloop->threads_started) {
        join_threads(ioloop, ioloop->num_threads, true);
    }
    pthread_mutex_unlock(&ioloop->control_lock);

    // No thread is left, and no park: what is still tracked is ours to
    // close, and its peer sees the connection end.
    kelvo_hashmap_destroy(&ioloop->connections, nullptr, release_connection);
    if (ioloop->workers != nullptr) {
        destroy_workers(ioloop, ioloop->num_threads);
    }
    remove_unix_file(ioloop);
    free(ioloop->host);
    close(ioloop->epollfd);
    close(ioloop->socketfd);
    close(ioloop->wakefd);
    kelvo_tls_context_destroy(&ioloop->tls);
    pthread_mutex_destroy(&ioloop->connections_lock);
    pthread_mutex_destroy(&ioloop->control_lock);
    free(ioloop);
    *base = nullptr;
    return 0;
}

void kelvo_ioloop_destroy_message(void* data) {
    if (data != nullptr) {
        auto* message = static_cast<kelvo_message_t*>(data);
        kelvo_message_destroy(&message);
    }
}
