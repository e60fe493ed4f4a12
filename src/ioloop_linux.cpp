#include "ioloop_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "engine.h"
#include "hashmap.h"
#include "message.h"
#include "utils.h"

struct kelvo_ioloop_ex_t {
    kelvo_ioloop_t parent;
    kelvo_engine_t* engine;
    char* host;
    int port;
    int num_threads;
    int socketfd;
    int epollfd;
    int keep_going; /* atomic: only through load_flag / store_flag */
    int* child_epollfds;
    pthread_t* child_thread_ids;
    pthread_t main_loop_thread_id;
    on_new_connection_func_t on_new_connection_func;

    /* Atomic like keep_going: 1 from a stop, a destroy or a failed worker
     * wait until run has joined the threads of the stopped run. */
    int stopping;
    /* Serialises run and destroy, which join and start threads, and stop,
     * so that a stop is never half undone by a concurrent run. */
    pthread_mutex_t control_lock;
    /* Every open connection, keyed by its socketfd field, so that destroy
     * can close them; guards only insertion and removal. */
    pthread_mutex_t connections_lock;
    kelvo_hashmap_t* connections;
};

struct thread_info_t {
    kelvo_ioloop_ex_t* ioloop;
    int epollfd;
};

static inline kelvo_ioloop_ex_t* ioloop_ex(kelvo_ioloop_t* base) {
    return reinterpret_cast<kelvo_ioloop_ex_t*>(base);
}

static inline int load_flag(int& flag) {
    return std::atomic_ref<int>(flag).load();
}

static inline void store_flag(int& flag, int value) {
    std::atomic_ref<int>(flag).store(value);
}

/* ---- epoll and socket helpers ------------------------------------------ */

int epoll_modify(int epollfd, int operation, int fd, uint32_t events, void* data) {
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = events;
    event.data.ptr = data;
    return epoll_ctl(epollfd, operation, fd, &event);
}

/* Moves a connection between reading and writing interest. Delete and add
 * rather than modify, so that a registration is never both at once. */
static int epoll_switch(int epollfd, kelvo_remote_client_t* client, uint32_t events) {
    if (epoll_modify(epollfd, EPOLL_CTL_DEL, client->socketfd, 0, nullptr) != 0) {
        return -1;
    }
    return epoll_modify(epollfd, EPOLL_CTL_ADD, client->socketfd, events, client);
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
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 5) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int kelvo_ioloop_create_socket(kelvo_ioloop_ex_t* ioloop) {
    ioloop->socketfd = create_socket(ioloop->host, ioloop->port);
    return ioloop->socketfd == -1 ? -1 : 0;
}

int kelvo_ioloop_create_epoll(kelvo_ioloop_ex_t* ioloop) {
    ioloop->epollfd = epoll_create1(EPOLL_CLOEXEC);
    if (ioloop->epollfd == -1) {
        return -1;
    }
    // The accept thread knows the listening socket by this pointer.
    if (epoll_modify(ioloop->epollfd, EPOLL_CTL_ADD, ioloop->socketfd, EPOLLIN, &ioloop->socketfd) != 0) {
        close(ioloop->epollfd);
        ioloop->epollfd = -1;
        return -1;
    }
    return 0;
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

/* Closes a connection the loop still held at destroy. */
static void release_connection(void* data) {
    auto* client = static_cast<kelvo_remote_client_t*>(data);
    kelvo_in_stream_destroy(&client->in_stream);
    kelvo_out_stream_destroy(&client->out_stream);
    close(client->socketfd);
    free(client);
}

/* ---- the loop's steps -------------------------------------------------- */

int kelvo_ioloop_client_connect(kelvo_ioloop_ex_t* ioloop, int epollfd) {
    struct sockaddr_in peer;
    socklen_t peer_size = sizeof peer;
    int fd = accept4(ioloop->socketfd, reinterpret_cast<struct sockaddr*>(&peer), &peer_size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    // Redundant after accept4's flag, and harmless.
    (void)make_socket_non_blocking(fd);

    auto* client = static_cast<kelvo_remote_client_t*>(calloc(1, sizeof(kelvo_remote_client_t)));
    if (client == nullptr) {
        close(fd);
        return -1;
    }
    client->ip = 0;
    client->socketfd = fd;
    // Tracked before the hand-over: once it is in the worker's instance the
    // record belongs to that worker.
    bool tracked = false;
    if ((ioloop->on_new_connection_func != nullptr && ioloop->on_new_connection_func(&ioloop->parent, client) == -1) ||
        !(tracked = track_connection(ioloop, client) == 0) ||
        epoll_modify(epollfd, EPOLL_CTL_ADD, fd, EPOLLIN, client) != 0) {
        if (tracked) {
            untrack_connection(ioloop, client);
        }
        close(fd);
        free(client);
        return -1;
    }
    return 0;
}

/* Requests taken from one connection per readable event before the worker
 * turns to its other connections; the registration is level-triggered, so
 * whatever is left is reported again by the next wait. */
static constexpr int REQUESTS_PER_EVENT = 64;

/* Writes a response the moment it is ready: the socket nearly always has
 * room, and then no switch to writable interest (two epoll_ctl calls there,
 * two back and a wait in between) is needed. 1 when the response is out (or
 * failed and was dropped), 0 when the connection now waits for writable
 * events, -1 when it cannot be switched. */
static int send_response(int epollfd, kelvo_remote_client_t* client) {
    size_t sent = kelvo_out_stream_send(client->out_stream);
    if (sent != 0) {
        kelvo_out_stream_destroy(&client->out_stream);
        return 1;
    }
    return epoll_switch(epollfd, client, EPOLLOUT) == 0 ? 0 : -1;
}

int kelvo_ioloop_client_read(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    for (int served = 0; served < REQUESTS_PER_EVENT; ++served) {
        // The worker reports a failed request with print_system_error: start
        // clean, so that it shows this request's error and not one left over
        // from an earlier call (such as the timeout of the last pop).
        errno = 0;
        if (client->in_stream == nullptr) {
            client->in_stream = kelvo_in_stream_create(client->socketfd);
            if (client->in_stream == nullptr) {
                print_system_error();
                return -1;
            }
        }
        size_t received = kelvo_in_stream_recv(client->in_stream);
        if (received == 0) {
            return 0;
        }
        int64_t key = 0;
        if (received == static_cast<size_t>(-1) || kelvo_in_stream_read_int64(client->in_stream, &key) != 0) {
            kelvo_in_stream_destroy(&client->in_stream);
            return -1;
        }
        int result = kelvo_engine_execute(ioloop->engine, key, client);
        kelvo_in_stream_destroy(&client->in_stream);
        if (result != 0) {
            return result;
        }
        // A response is waiting: nothing more is read until it has been
        // written.
        if (client->out_stream != nullptr) {
            int sent = send_response(epollfd, client);
            if (sent != 1) {
                return sent;
            }
        }
    }
    return 0;
}

int kelvo_ioloop_client_write(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    (void)ioloop;
    if (client->out_stream == nullptr) {
        return -1;
    }
    size_t sent = kelvo_out_stream_send(client->out_stream);
    if (sent == 0) {
        return 0;
    }
    // Written or failed, the response is done with: a broken connection is
    // closed through its error or hang-up event.
    kelvo_out_stream_destroy(&client->out_stream);
    return epoll_switch(epollfd, client, EPOLLIN);
}

int kelvo_ioloop_client_close(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) {
    kelvo_out_stream_destroy(&client->out_stream);
    kelvo_in_stream_destroy(&client->in_stream);
    (void)epoll_modify(epollfd, EPOLL_CTL_DEL, client->socketfd, 0, nullptr);
    // Untracked before close: the descriptor number may be reused at once.
    untrack_connection(ioloop, client);
    close(client->socketfd);
    free(client);
    return 0;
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
        for (int i = 0; i < count; ++i) {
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
            if (kelvo_ioloop_client_connect(ioloop, ioloop->child_epollfds[worker]) == -1 &&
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

void* kelvo_ioloop_child_loop(void* base) {
    auto* info = static_cast<thread_info_t*>(base);
    kelvo_ioloop_ex_t* ioloop = info->ioloop;
    int epollfd = info->epollfd;
    free(info);

    struct epoll_event events[MAX_EVENTS];
    while (load_flag(ioloop->keep_going) == 1) {
        int count = epoll_wait(epollfd, events, MAX_EVENTS, EVENT_TIMEOUT);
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
        // kept), so one stop never waits for a string of pops.
        for (int i = 0; i < count && load_flag(ioloop->keep_going) == 1; ++i) {
            auto* client = static_cast<kelvo_remote_client_t*>(events[i].data.ptr);
            uint32_t ready = events[i].events;
            if (ready & (EPOLLERR | EPOLLHUP)) {
                kelvo_ioloop_client_close(ioloop, epollfd, client);
            } else if (ready & EPOLLIN) {
                if (kelvo_ioloop_client_read(ioloop, epollfd, client) == -1) {
                    print_system_error();
                    kelvo_ioloop_client_close(ioloop, epollfd, client);
                }
            } else if (ready & EPOLLOUT) {
                if (kelvo_ioloop_client_write(ioloop, epollfd, client) == -1) {
                    kelvo_ioloop_client_close(ioloop, epollfd, client);
                }
            }
        }
    }
    return nullptr;
}

/* ---- lifecycle --------------------------------------------------------- */

kelvo_ioloop_t* kelvo_ioloop_create(kelvo_engine_t* engine, const char* protocol, const char* host, int port,
                                    int num_threads) {
    (void)protocol; // always TCP over IPv4
    if (host == nullptr) {
        return nullptr;
    }
    auto* ioloop = static_cast<kelvo_ioloop_ex_t*>(calloc(1, sizeof(kelvo_ioloop_ex_t)));
    if (ioloop == nullptr) {
        return nullptr;
    }
    ioloop->engine = engine;
    ioloop->host = strdup(host);
    ioloop->port = port;
    ioloop->num_threads = num_threads;
    ioloop->socketfd = -1;
    ioloop->epollfd = -1;
    ioloop->keep_going = 0;
    ioloop->child_epollfds = nullptr;
    ioloop->child_thread_ids = nullptr;
    ioloop->on_new_connection_func = nullptr;
    ioloop->stopping = 0;

    bool control_lock = false;
    bool connections_lock = false;
    bool ok = ioloop->host != nullptr && (control_lock = pthread_mutex_init(&ioloop->control_lock, nullptr) == 0) &&
              (connections_lock = pthread_mutex_init(&ioloop->connections_lock, nullptr) == 0) &&
              (ioloop->connections = kelvo_hashmap_int_create()) != nullptr &&
              kelvo_ioloop_create_socket(ioloop) == 0 && kelvo_ioloop_create_epoll(ioloop) == 0;
    if (!ok) {
        if (ioloop->socketfd != -1) {
            close(ioloop->socketfd);
        }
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

/* Joins every thread of the current or last run and forgets their ids. The
 * worker epoll instances stay: the connections registered there live on. */
static void join_threads(kelvo_ioloop_ex_t* ioloop, int started_workers, bool accept_started) {
    if (accept_started) {
        pthread_join(ioloop->main_loop_thread_id, nullptr);
    }
    for (int i = 0; i < started_workers; ++i) {
        pthread_join(ioloop->child_thread_ids[i], nullptr);
    }
    free(ioloop->child_thread_ids);
    ioloop->child_thread_ids = nullptr;
}

static void close_worker_epolls(kelvo_ioloop_ex_t* ioloop, int count) {
    for (int i = 0; i < count; ++i) {
        close(ioloop->child_epollfds[i]);
    }
    free(ioloop->child_epollfds);
    ioloop->child_epollfds = nullptr;
}

/* Made at the first run and kept until destroy, so that connections of a
 * stopped run are served again by the next one. */
static int create_worker_epolls(kelvo_ioloop_ex_t* ioloop) {
    ioloop->child_epollfds = static_cast<int*>(calloc(static_cast<size_t>(ioloop->num_threads), sizeof(int)));
    if (ioloop->child_epollfds == nullptr) {
        return -1;
    }
    for (int i = 0; i < ioloop->num_threads; ++i) {
        ioloop->child_epollfds[i] = epoll_create1(EPOLL_CLOEXEC);
        if (ioloop->child_epollfds[i] == -1) {
            close_worker_epolls(ioloop, i);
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
        auto* info = static_cast<thread_info_t*>(malloc(sizeof(thread_info_t)));
        if (info == nullptr) {
            break;
        }
        info->ioloop = ioloop;
        info->epollfd = ioloop->child_epollfds[started];
        if (pthread_create(&ioloop->child_thread_ids[started], nullptr, kelvo_ioloop_child_loop, info) != 0) {
            free(info);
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

static int run_locked(kelvo_ioloop_ex_t* ioloop) {
    if (load_flag(ioloop->keep_going) == 1) {
        return 0;
    }
    if (ioloop->num_threads < 1) {
        return -1;
    }
    if (ioloop->child_thread_ids != nullptr) {
        // Threads of a stopped run end within about EVENT_TIMEOUT, a worker
        // in a pop within one slice of it.
        join_threads(ioloop, ioloop->num_threads, true);
    }
    store_flag(ioloop->stopping, 0);

    bool made_epolls = false;
    if (ioloop->child_epollfds == nullptr) {
        if (create_worker_epolls(ioloop) != 0) {
            return -1;
        }
        made_epolls = true;
    }
    ioloop->child_thread_ids =
        static_cast<pthread_t*>(calloc(static_cast<size_t>(ioloop->num_threads), sizeof(pthread_t)));
    int started = 0;
    bool accept_started = false;
    if (ioloop->child_thread_ids != nullptr) {
        store_flag(ioloop->keep_going, 1);
        started = start_threads(ioloop, &accept_started);
    }
    if (accept_started) {
        return 0;
    }

    // Undo this call's own work; the loop is back where it was.
    store_flag(ioloop->stopping, 1);
    store_flag(ioloop->keep_going, 0);
    if (ioloop->child_thread_ids != nullptr) {
        join_threads(ioloop, started, false);
    }
    if (made_epolls) {
        close_worker_epolls(ioloop, ioloop->num_threads);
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
    store_flag(ioloop->stopping, 1);
    store_flag(ioloop->keep_going, 0);
    pthread_mutex_unlock(&ioloop->control_lock);
    return 0;
}

int kelvo_ioloop_is_stopping(kelvo_ioloop_t* base) {
    return load_flag(ioloop_ex(base)->stopping);
}

int kelvo_ioloop_destroy(kelvo_ioloop_t** base) {
    if (base == nullptr || *base == nullptr) {
        return 0;
    }
    kelvo_ioloop_ex_t* ioloop = ioloop_ex(*base);
    pthread_mutex_lock(&ioloop->control_lock);
    store_flag(ioloop->stopping, 1);
    store_flag(ioloop->keep_going, 0);
    if (ioloop->child_thread_ids != nullptr) {
        join_threads(ioloop, ioloop->num_threads, true);
    }
    pthread_mutex_unlock(&ioloop->control_lock);

    // No thread is left: what is still tracked is ours to close, and its
    // peer sees the connection end.
    kelvo_hashmap_destroy(&ioloop->connections, nullptr, release_connection);
    if (ioloop->child_epollfds != nullptr) {
        close_worker_epolls(ioloop, ioloop->num_threads);
    }
    free(ioloop->host);
    close(ioloop->epollfd);
    close(ioloop->socketfd);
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
