/* client.cpp - the remote client (one connection to an engine server:
 * TCP, TLS or a Unix socket) and the client-side queue proxy. */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fifo.h"
#include "in_stream.h"
#include "out_stream.h"
#include "transport.h"
#include "utils.h"

static const char NOT_CONNECTED[] = "Client is not connected.";
static const char PUSH_ERROR[] = "Queue push error.";
static const char MALFORMED[] = "Malformed response from the server.";
static const char AUTH_REQUIRED[] =
    "Server requires authentication: give the client its auth_token (or set KELVOQ_AUTH_TOKEN).";
static const char AUTH_REFUSED[] = "Authentication failed: the server refused the token.";

/* How long a client with a token waits for the server's challenge after
 * connecting. A server that requires a token sends it as soon as it
 * accepts, so it normally comes within a round trip; one that requires
 * none sends nothing, and this bound is how a client finds out. */
static constexpr int64_t AUTH_CHALLENGE_WAIT_MS = 2000;

/* Keys of the requests beside push and pop. A server too old to know them
 * closes the connection. */
static constexpr int64_t POP_MANY_COMMAND = 2;
static constexpr int64_t SIZE_COMMAND = 3;
static constexpr int64_t STATS_COMMAND = 4;
/* Leases. */
static constexpr int64_t RESERVE_MANY_COMMAND = 5;
static constexpr int64_t ACK_MANY_COMMAND = 6;
static constexpr int64_t RELEASE_COMMAND = 7;
static constexpr int64_t TOUCH_COMMAND = 8;
static constexpr int64_t LEASED_COMMAND = 9;

static constexpr size_t STREAM_FAILED = static_cast<size_t>(-1);

/* A frame up to this size is offered to the socket once with the interpreter
 * lock held: it nearly always fits the send buffer whole, and a push then
 * spares one release and re-take of the lock. The lock is let go only for a
 * wait, and for the copy of anything larger into the kernel. The same
 * bound decides whether a frame is built, or a response's content copied
 * out, with the lock held. */
static constexpr size_t EAGER_SEND_LIMIT = 64 * 1024;

/* The client's frame writer is kept from request to request; one that a
 * large push has grown past this is let go after its exchange, so that an
 * idle client does not hold the memory of its largest message. */
static constexpr size_t WRITER_KEEP_LIMIT = 1 << 20;

/* ---------------------------------------------------------------------
 * Frames
 *
 * They read only C strings and the buffers of bytes objects that the
 * caller keeps referenced, so they may run with the interpreter lock
 * released. False when the writer refuses a field (no memory, or a field
 * past the wire's limits); the frame is then not to be sent.
 * --------------------------------------------------------------------- */

static bool append_key(kelvo_out_stream_t* out, int64_t key) {
    return kelvo_out_stream_append(out, &key, sizeof key) == 0;
}

static bool append_names(kelvo_out_stream_t* out, const char* qname, const char* topic) {
    return kelvo_out_stream_append_str(out, qname) == 0 && kelvo_out_stream_append_str(out, topic) == 0;
}

static bool build_push(kelvo_out_stream_t* out, const char* qname, const char* topic, const char* data,
                       int32_t size) {
    return append_key(out, PUSH_COMMAND) && append_names(out, qname, topic) &&
           kelvo_out_stream_append(out, &size, sizeof size) == 0 &&
           kelvo_out_stream_append(out, data, static_cast<size_t>(size)) == 0;
}

static bool build_pop(kelvo_out_stream_t* out, const char* qname, const char* topic, int8_t timeout) {
    return append_key(out, POP_COMMAND) && append_names(out, qname, topic) &&
           kelvo_out_stream_append(out, &timeout, sizeof timeout) == 0;
}

static bool build_pop_many(kelvo_out_stream_t* out, const char* qname, const char* topic, int32_t timeout_ms,
                           int32_t max_count) {
    return append_key(out, POP_MANY_COMMAND) && append_names(out, qname, topic) &&
           kelvo_out_stream_append(out, &timeout_ms, sizeof timeout_ms) == 0 &&
           kelvo_out_stream_append(out, &max_count, sizeof max_count) == 0;
}

static bool build_size(kelvo_out_stream_t* out, const char* qname, const char* topic) {
    return append_key(out, SIZE_COMMAND) && append_names(out, qname, topic);
}

static bool build_stats(kelvo_out_stream_t* out) {
    return append_key(out, STATS_COMMAND);
}

static bool build_reserve_many(kelvo_out_stream_t* out, const char* qname, const char* topic, int32_t timeout_ms,
                               int32_t max_count, int32_t lease_ms) {
    return append_key(out, RESERVE_MANY_COMMAND) && append_names(out, qname, topic) &&
           kelvo_out_stream_append(out, &timeout_ms, sizeof timeout_ms) == 0 &&
           kelvo_out_stream_append(out, &max_count, sizeof max_count) == 0 &&
           kelvo_out_stream_append(out, &lease_ms, sizeof lease_ms) == 0;
}

static bool build_ack_many(kelvo_out_stream_t* out, const uint64_t* ids, int32_t count) {
    return append_key(out, ACK_MANY_COMMAND) && kelvo_out_stream_append(out, &count, sizeof count) == 0 &&
           kelvo_out_stream_append(out, ids, static_cast<size_t>(count) * sizeof(uint64_t)) == 0;
}

/* Release (key 7) and touch (key 8): an id and a count of milliseconds. */
static bool build_id_ms(kelvo_out_stream_t* out, int64_t key, uint64_t id, int32_t ms) {
    return append_key(out, key) && kelvo_out_stream_append(out, &id, sizeof id) == 0 &&
           kelvo_out_stream_append(out, &ms, sizeof ms) == 0;
}

static bool build_leased(kelvo_out_stream_t* out, const char* qname, const char* topic) {
    return append_key(out, LEASED_COMMAND) && append_names(out, qname, topic);
}

/* A server takes at most KELVO_MAX_NAME bytes of a queue name or topic and
 * drops the connection past that, after the pushes sent before it were
 * reported as sent: so the client refuses them before anything goes out.
 * The length is what travels, up to a first zero byte. 0, or -1 with
 * ValueError. */
static int check_names(const char* qname, const char* topic) {
    if (strlen(qname) > KELVO_MAX_NAME) {
        PyErr_SetString(PyExc_ValueError, "queue name too long: at most 255 bytes");
        return -1;
    }
    if (strlen(topic) > KELVO_MAX_NAME) {
        PyErr_SetString(PyExc_ValueError, "topic too long: at most 255 bytes");
        return -1;
    }
    return 0;
}

/* Bytes of a push frame, header included. */
static size_t push_frame_size(const char* qname, const char* topic, Py_ssize_t content_size) {
    return KELVO_HEADER_SIZE + sizeof(int64_t) + 2 + strlen(qname) + 2 + strlen(topic) + sizeof(int32_t) +
           static_cast<size_t>(content_size);
}

/* 0 when a push of `data` (exactly bytes) to names that passed
 * check_names can be framed, else -1 with OverflowError: the content must
 * fit every response that may carry it, and its push frame's body must fit
 * a signed 32-bit length along with the names. */
static int check_push_content(const char* qname, const char* topic, PyObject* data) {
    Py_ssize_t size = PyBytes_GET_SIZE(data);
    if (kelvo_check_content_size(size) < 0) {
        return -1;
    }
    size_t body = push_frame_size(qname, topic, size) - KELVO_HEADER_SIZE;
    if (body > static_cast<size_t>(INT32_MAX)) {
        size_t room = static_cast<size_t>(INT32_MAX) - (body - static_cast<size_t>(size));
        PyErr_Format(PyExc_OverflowError, "content too large: at most %zu bytes with this queue name and topic",
                     room);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * The connection an exchange runs on
 *
 * The descriptor is non-blocking, and every wait on it is a poll() with the
 * interpreter lock released, so that signal handlers get to run. A close()
 * from another thread must neither free the descriptor under an exchange
 * that is still using it (the next socket of the process could get the
 * number, and the exchange would read or write a stranger's connection) nor
 * leave that exchange waiting: it shuts the socket down, which ends the
 * wait at once, and the exchange's own thread closes the socket when it is
 * back. `busy_fd` is how close() tells the two cases apart.
 *
 * The client's fields are read and written only with the interpreter lock
 * held; the I/O itself works on copies.
 * --------------------------------------------------------------------- */

static const char TRANSPORT_CAPSULE[] = "kelvoq.transport";

static void transport_capsule_free(PyObject* capsule) {
    auto* transport = static_cast<kelvo_transport_t*>(PyCapsule_GetPointer(capsule, TRANSPORT_CAPSULE));
    kelvo_transport_destroy(&transport);
}

/* The transport a capsule (or None) holds, or NULL for a plain socket. */
static kelvo_transport_t* transport_of(PyObject* capsule) {
    if (capsule == nullptr || capsule == Py_None) {
        return nullptr;
    }
    return static_cast<kelvo_transport_t*>(PyCapsule_GetPointer(capsule, TRANSPORT_CAPSULE));
}

/* The socket an exchange started on, referenced so that it outlives a
 * close() that races with the exchange, its descriptor, and its TLS
 * session (NULL for a plain socket), referenced the same way. */
struct Connection {
    PyRef socket;
    int fd = -1;
    PyRef transport_owner;
    kelvo_transport_t* transport = nullptr;
};

/* Takes the client's current connection; false when it holds none. */
static bool take_connection(KelvoClientObject* self, Connection& conn) {
    if (self->socket_fd < 0) {
        return false;
    }
    conn.socket.reset(Py_NewRef(self->socket));
    conn.fd = self->socket_fd;
    conn.transport_owner.reset(Py_NewRef(self->transport));
    conn.transport = transport_of(self->transport);
    return true;
}

/* Whether the client still holds the connection. The socket object is
 * compared too: after a close() and a connect() the new socket may carry
 * the old number. */
static bool still_owned(const KelvoClientObject* self, const Connection& conn) {
    return self->socket == conn.socket.get() && self->socket_fd == conn.fd;
}

/* Marks the connection as in use by this thread's exchange for the life of
 * the guard; made and ended with the interpreter lock held. */
class BusyMark {
public:
    BusyMark(KelvoClientObject* self, int fd) : self_(self) { self_->busy_fd = fd; }
    ~BusyMark() { self_->busy_fd = -1; }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    KelvoClientObject* self_;
};

enum class Io {
    done,        /* the whole frame went out or came in */
    failed,      /* the connection failed, or the peer closed it */
    interrupted, /* a signal handler raised; its exception is set */
    lost,        /* the client closed or replaced the connection meanwhile */
    timed_out,   /* a wait with a deadline reached it */
};

/* Runs `step` (non-blocking work on the descriptor that touches nothing of
 * Python: 1 once finished, 0 while more is to come, -1 on failure) until it
 * finishes or fails, waiting in poll() for `events` between tries with the
 * interpreter lock released. `poll_first` skips a try that could only find
 * the socket not ready yet. A signal that interrupts the wait has its
 * handler run: one that raises ends the exchange, one that returns lets the
 * wait go on. Call with the exchange marked busy. */
template <typename Step>
static Io wait_until(KelvoClientObject* self, const Connection& conn, short events, bool poll_first, Step step,
                     int64_t deadline_ms = -1) {
    for (;;) {
        /* A handler that ran in the previous turn may have closed it. */
        if (!still_owned(self, conn)) {
            return Io::lost;
        }
        int progress = 0;
        {
            GilRelease unlocked;
            for (;;) {
                if (!poll_first) {
                    progress = step();
                    if (progress != 0) {
                        break;
                    }
                }
                poll_first = false;
                short wanted = events;
                if (conn.transport != nullptr) {
                    // A TLS read may have to write first, and a write read.
                    wanted = kelvo_transport_wants(conn.transport) == KELVO_WANT_WRITE ? POLLOUT : POLLIN;
                }
                struct pollfd watched = {conn.fd, wanted, 0};
                int wait_ms = -1;
                if (deadline_ms >= 0) {
                    int64_t left = deadline_ms - kelvo_monotonic_ms();
                    wait_ms = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
                }
                int ready = poll(&watched, 1, wait_ms);
                if (ready < 0) {
                    progress = errno == EINTR ? 0 : -1;
                    break;
                }
                if (ready == 0 && deadline_ms >= 0 && kelvo_monotonic_ms() >= deadline_ms) {
                    progress = -2;
                    break;
                }
            }
        }
        if (progress > 0) {
            /* Finished before any close() could stop it: the result is
             * real, so it is kept. */
            return Io::done;
        }
        if (progress < 0) {
            return !still_owned(self, conn) ? Io::lost : progress == -2 ? Io::timed_out : Io::failed;
        }
        if (PyErr_CheckSignals() < 0) {
            return Io::interrupted;
        }
        poll_first = true;
    }
}


/* Bytes on their way out: one frame of the client's writer, or the frames
 * of a batch back to back. */
struct Outgoing {
    const char* data = nullptr;
    size_t size = 0;
    size_t sent = 0;
};

static int send_step(const Connection& conn, Outgoing& outgoing) {
    while (outgoing.sent < outgoing.size) {
        const char* at = outgoing.data + outgoing.sent;
        size_t left = outgoing.size - outgoing.sent;
        ssize_t written = conn.transport != nullptr ? kelvo_transport_send(conn.transport, at, left)
                                                    : send(conn.fd, at, left, MSG_NOSIGNAL);
        if (written > 0) {
            outgoing.sent += static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        } else {
            return -1;
        }
    }
    return 1;
}

static int receive_step(kelvo_in_stream_t* in) {
    size_t received = kelvo_in_stream_recv(in);
    return received == STREAM_FAILED ? -1 : received != 0 ? 1 : 0;
}

/* Writes all of `outgoing`; a small one first without giving up the
 * interpreter lock. */
static Io send_bytes(KelvoClientObject* self, const Connection& conn, Outgoing& outgoing) {
    bool eager = outgoing.size <= EAGER_SEND_LIMIT;
    if (eager) {
        int progress = send_step(conn, outgoing);
        if (progress != 0) {
            return progress > 0 ? Io::done : Io::failed;
        }
    }
    return wait_until(self, conn, POLLOUT, eager, [&conn, &outgoing] { return send_step(conn, outgoing); });
}

/* Reads one whole response frame. The server may hold a pop for as long as
 * its timeout, or without limit, so this is where Ctrl-C usually lands. */
static Io receive_frame(KelvoClientObject* self, const Connection& conn, kelvo_in_stream_t* in,
                        int64_t deadline_ms = -1) {
    // A TLS session may already hold the answer, decrypted with the end of
    // the previous one: no readiness of the socket would announce it.
    bool poll_first = conn.transport == nullptr || !kelvo_transport_pending(conn.transport);
    return wait_until(self, conn, POLLIN, poll_first, [in] { return receive_step(in); }, deadline_ms);
}


/* Closes the exchange's socket, and leaves the client not connected if it
 * still held it (the socket object stays, so that close() and reconnect()
 * behave as usual). An OSError from the close is dropped, since the
 * descriptor is gone either way; any other error is left pending. */
static void end_connection(KelvoClientObject* self, const Connection& conn) {
    if (still_owned(self, conn)) {
        self->socket_fd = -1;
    }
    kelvo_transport_shutdown(conn.transport);
    PyRef result(PyObject_CallMethodNoArgs(conn.socket.get(), kelvo_globals.str_close));
    if (!result && PyErr_ExceptionMatches(PyExc_OSError)) {
        PyErr_Clear();
    }
}

/* Ends the exchange's use of the connection, with the client lock held. A
 * socket the client no longer holds is closed here, since close() left that
 * to this thread; a connection whose exchange stopped midway is dropped,
 * since the rest of a frame, or a response still on its way, would put
 * every later request out of step. An exception already pending stays. */
static void finish_exchange(KelvoClientObject* self, const Connection& conn, Io io) {
    if (io == Io::done && still_owned(self, conn)) {
        return;
    }
    PendingError pending;
    end_connection(self, conn);
}

/* ---------------------------------------------------------------------
 * KelvoClient
 * --------------------------------------------------------------------- */

static KelvoClientObject* as_client(PyObject* op) {
    return reinterpret_cast<KelvoClientObject*>(op);
}

/* The client's lock, taken through its context-manager protocol with the
 * interpreter lock held: a blocked acquire lets other threads run. */
static int lock_enter(PyObject* lock) {
    PyRef result(PyObject_CallMethodNoArgs(lock, kelvo_globals.str_enter));
    return result ? 0 : -1;
}

static int lock_exit(PyObject* lock) {
    PyRef result(PyObject_CallMethodObjArgs(lock, kelvo_globals.str_exit, Py_None, Py_None, Py_None, nullptr));
    return result ? 0 : -1;
}

/* Releases the client lock. An error already pending wins over one from
 * the release itself. 0, or -1 with an exception set. */
static int unlock_client(PyObject* lock) {
    {
        PendingError pending;
        lock_exit(lock);
    }
    return PyErr_Occurred() ? -1 : 0;
}


/* ---------------------------------------------------------------------
 * One exchange: a request and, for all but pushes, its response
 * --------------------------------------------------------------------- */

/* How an exchange ended. */
enum class Outcome {
    done,          /* sent, and the response (if any) received and decoded */
    not_connected, /* no connection, or close() or reconnect() took it meanwhile */
    failed,        /* the connection failed or the peer closed it midway; dropped */
    malformed,     /* the response does not decode; the connection is dropped */
    refused,       /* the writer refused the request: nothing was sent */
    raised,        /* an exception is set (a signal handler, the lock, memory) */
    auth_required, /* the server challenged a client without a token; dropped */
};

/* The client's writer, emptied for a frame to `fd`; made on first use.
 * Used only with the client lock held. NULL when out of memory. */
static kelvo_out_stream_t* client_writer(KelvoClientObject* self, int fd) {
    if (self->writer == nullptr) {
        self->writer = kelvo_out_stream_create(fd);
    } else {
        kelvo_out_stream_reset(self->writer, fd);
    }
    return self->writer;
}

/* Lets go of a writer that grew past WRITER_KEEP_LIMIT. */
static void trim_writer(KelvoClientObject* self) {
    size_t size = 0;
    if (self->writer != nullptr && (kelvo_out_stream_frame(self->writer, &size), size > WRITER_KEEP_LIMIT)) {
        kelvo_out_stream_destroy(&self->writer);
    }
}

/* The writer's frame as bytes to send. */
static Outgoing writer_frame(kelvo_out_stream_t* out) {
    Outgoing outgoing;
    outgoing.data = static_cast<const char*>(kelvo_out_stream_frame(out, &outgoing.size));
    return outgoing;
}

static Outcome outcome_of(Io io) {
    switch (io) {
    case Io::done:
        return Outcome::done;
    case Io::failed:
        return Outcome::failed;
    case Io::interrupted:
        return Outcome::raised;
    case Io::timed_out:
        return Outcome::failed;
    case Io::lost:
        break;
    }
    return Outcome::not_connected;
}

/* Whether a whole frame is a server's authentication challenge: what a
 * server that requires a token sends first, before any response. No
 * response of a connection's first request has its shape: a pop answer
 * opens with 0 or 1, and the others are too short for their counts. */
static bool is_challenge(kelvo_in_stream_t* in) {
    if (kelvo_in_stream_size(in) != KELVO_AUTH_CHALLENGE_BODY || kelvo_in_stream_offset(in) != 0) {
        return false;
    }
    int64_t key = 0;
    memcpy(&key, kelvo_in_stream_cursor(in), sizeof key);
    return key == KELVO_AUTH_CHALLENGE_KEY ||
           key == static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(KELVO_AUTH_CHALLENGE_KEY)));
}

/* Runs one exchange under the client lock.
 *
 * `build(out, fd, outgoing)` fills the client's writer `out` (emptied for
 * `fd`) and points `outgoing` at the bytes to send: 1, 0 when the writer
 * refused the request, -1 with an exception set. It runs with the
 * interpreter lock held and may release it around work on buffers.
 *
 * With `reply`, the response frame is then received and handed to
 * `decode(in)`, still under the client lock (so that a response that
 * cannot be decoded drops the connection before any other request goes
 * out on it): 1, 0 for a malformed response, -1 with an exception set
 * (the frame was read whole, so the connection stays in step).
 *
 * The interpreter lock is released only to wait for the socket. */
template <typename Build, typename Decode>
static Outcome exchange(KelvoClientObject* self, bool reply, Build&& build, Decode&& decode) {
    Connection conn;
    if (!take_connection(self, conn)) {
        return Outcome::not_connected;
    }
    kelvo_in_stream_t* in = nullptr;
    if (reply) {
        in = kelvo_in_stream_create(conn.fd);
        if (in == nullptr) {
            PyErr_NoMemory();
            return Outcome::raised;
        }
        kelvo_in_stream_set_transport(in, conn.transport);
    }
    PyRef lock(Py_NewRef(self->lock));
    if (lock_enter(lock.get()) < 0) {
        kelvo_in_stream_destroy(&in);
        return Outcome::raised;
    }
    Outcome outcome = Outcome::not_connected;
    kelvo_out_stream_t* out = still_owned(self, conn) ? client_writer(self, conn.fd) : nullptr;
    if (out == nullptr && still_owned(self, conn)) {
        PyErr_NoMemory();
        outcome = Outcome::raised;
    } else if (out != nullptr) {
        Outgoing outgoing;
        int built = build(out, conn.fd, outgoing);
        if (built <= 0) {
            outcome = built == 0 ? Outcome::refused : Outcome::raised;
        } else {
            BusyMark busy(self, conn.fd);
            Io io = send_bytes(self, conn, outgoing);
            if (io == Io::done && reply) {
                io = receive_frame(self, conn, in);
            }
            outcome = outcome_of(io);
            if (io == Io::done && reply && self->first_reply_due) {
                self->first_reply_due = 0;
                if (is_challenge(in)) {
                    io = Io::failed;
                    outcome = Outcome::auth_required;
                }
            }
            if (outcome == Outcome::done && reply) {
                int decoded = decode(in);
                if (decoded == 0) {
                    io = Io::failed;
                    outcome = Outcome::malformed;
                } else if (decoded < 0) {
                    outcome = Outcome::raised;
                }
            }
            finish_exchange(self, conn, io);
        }
        trim_writer(self);
    }
    int unlocked = unlock_client(lock.get());
    kelvo_in_stream_destroy(&in);
    return unlocked < 0 ? Outcome::raised : outcome;
}

/* For exchanges without a response. */
static int no_decode(kelvo_in_stream_t*) {
    return 1;
}

/* Raises what an outcome other than done means for a request whose
 * response the caller needs (every request but push and the key-1 pop):
 * losing the connection is an error, not an empty answer, since a server
 * that does not know the request closes the connection. Returns -1. */
static int raise_outcome(Outcome outcome) {
    switch (outcome) {
    case Outcome::not_connected:
    case Outcome::failed:
        kelvo_raise(NOT_CONNECTED);
        break;
    case Outcome::malformed:
        kelvo_raise(MALFORMED);
        break;
    case Outcome::auth_required:
        kelvo_raise(AUTH_REQUIRED);
        break;
    case Outcome::refused:
        PyErr_NoMemory();
        break;
    case Outcome::done:
    case Outcome::raised:
        break;
    }
    return -1;
}

/* What a push reports: 0 once sent, else -1 with "Client is not
 * connected." when there was no connection to send on, "Queue push error."
 * when it failed on the way or could not be framed. */
static int push_result(Outcome outcome) {
    switch (outcome) {
    case Outcome::done:
        return 0;
    case Outcome::not_connected:
        kelvo_raise(NOT_CONNECTED);
        return -1;
    case Outcome::failed:
    case Outcome::malformed:
    case Outcome::refused:
    case Outcome::auth_required:
        kelvo_raise(PUSH_ERROR);
        return -1;
    case Outcome::raised:
        return -1;
    }
    return -1;
}

/* Points `outgoing` at the writer's frame: 1 once `built`, else 0. */
static int frame_ready(kelvo_out_stream_t* out, Outgoing& outgoing, bool built) {
    outgoing = writer_frame(out);
    return built ? 1 : 0;
}

/* ---------------------------------------------------------------------
 * Decoding responses (the client lock held)
 * --------------------------------------------------------------------- */

/* Reads a response's field of `size` bytes, counting them against what
 * the body has left. */
struct BodyReader {
    kelvo_in_stream_t* in;
    size_t left;

    explicit BodyReader(kelvo_in_stream_t* stream) : in(stream), left(kelvo_in_stream_size(stream)) {}

    bool take(size_t size) {
        if (size > left) {
            return false;
        }
        left -= size;
        return true;
    }
    bool int16(int16_t* value) { return take(sizeof *value) && kelvo_in_stream_read_int16(in, value) == 0; }
    bool int32(int32_t* value) { return take(sizeof *value) && kelvo_in_stream_read_int32(in, value) == 0; }
    bool int64(int64_t* value) { return take(sizeof *value) && kelvo_in_stream_read_int64(in, value) == 0; }

    /* A new bytes object of `size` bytes read from the body (new
     * reference); NULL with `malformed` true when the body is too short,
     * or with an exception set. A large copy runs with the interpreter
     * lock released: the object is not shared with anyone yet. */
    PyObject* bytes(int64_t size, bool* malformed) {
        if (size < 0 || !take(static_cast<size_t>(size))) {
            *malformed = true;
            return nullptr;
        }
        PyRef result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!result) {
            return nullptr;
        }
        char* target = PyBytes_AS_STRING(result.get());
        int read = 0;
        if (static_cast<size_t>(size) > EAGER_SEND_LIMIT) {
            GilRelease unlocked;
            read = kelvo_in_stream_read(in, target, static_cast<size_t>(size));
        } else if (size > 0) {
            read = kelvo_in_stream_read(in, target, static_cast<size_t>(size));
        }
        if (read != 0) {
            *malformed = true;
            return nullptr;
        }
        return result.release();
    }
};

/* A batch response (key 2) as a list of KelvoMessage in `list`: 1, 0 when
 * malformed (more messages than asked for, a field past the body), -1 with
 * an exception set. Messages carry the client's clock at decoding, as a
 * key-1 pop's do. */
static int decode_batch(kelvo_in_stream_t* in, int32_t max_count, PyRef& list) {
    BodyReader body(in);
    int32_t count = 0;
    if (!body.int32(&count) || count < 0 || count > max_count) {
        return 0;
    }
    list.reset(PyList_New(count));
    if (!list) {
        return -1;
    }
    auto now = static_cast<int64_t>(time(nullptr));
    for (int32_t i = 0; i < count; ++i) {
        int64_t address = 0;
        int32_t size = 0;
        if (!body.int64(&address) || !body.int32(&size)) {
            return 0;
        }
        bool malformed = false;
        PyRef content(body.bytes(size, &malformed));
        if (!content) {
            return malformed ? 0 : -1;
        }
        PyObject* message = kelvo_message_make(content.get(), now);
        if (message == nullptr) {
            return -1;
        }
        PyList_SET_ITEM(list.get(), i, message);
    }
    return 1;
}

/* A reserved-batch response (key 5) as a list of KelvoMessage with their
 * ids and deliveries: 1, 0 when malformed, -1 with an exception set. */
static int decode_reserved(kelvo_in_stream_t* in, int32_t max_count, PyRef& list) {
    BodyReader body(in);
    int32_t count = 0;
    if (!body.int32(&count) || count < 0 || count > max_count) {
        return 0;
    }
    list.reset(PyList_New(count));
    if (!list) {
        return -1;
    }
    auto now = static_cast<int64_t>(time(nullptr));
    for (int32_t i = 0; i < count; ++i) {
        int64_t id = 0;
        int32_t deliveries = 0;
        int64_t address = 0;
        int32_t size = 0;
        if (!body.int64(&id) || id == 0 || !body.int32(&deliveries) || deliveries < 1 || !body.int64(&address) ||
            !body.int32(&size)) {
            return 0;
        }
        bool malformed = false;
        PyRef content(body.bytes(size, &malformed));
        if (!content) {
            return malformed ? 0 : -1;
        }
        PyObject* message =
            kelvo_message_make_reserved(content.get(), now, static_cast<uint64_t>(id), deliveries);
        if (message == nullptr) {
            return -1;
        }
        PyList_SET_ITEM(list.get(), i, message);
    }
    return 1;
}

/* A stats response (key 4) as a dict in `dict`. Names are decoded as UTF-8
 * with surrogateescape, so an unexpected byte never fails the call. */
static int decode_stats(kelvo_in_stream_t* in, PyRef& dict) {
    BodyReader body(in);
    int32_t count = 0;
    if (!body.int32(&count) || count < 0) {
        return 0;
    }
    dict.reset(PyDict_New());
    if (!dict) {
        return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        int16_t length = 0;
        if (!body.int16(&length)) {
            return 0;
        }
        bool malformed = false;
        PyRef raw(body.bytes(length, &malformed));
        if (!raw) {
            return malformed ? 0 : -1;
        }
        int64_t value = 0;
        if (!body.int64(&value)) {
            return 0;
        }
        PyRef name(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()),
                                        "surrogateescape"));
        PyRef number(name ? PyLong_FromLongLong(value) : nullptr);
        if (!number || PyDict_SetItem(dict.get(), name.get(), number.get()) < 0) {
            return -1;
        }
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * The client's internal operations
 * --------------------------------------------------------------------- */

static int client_push_impl(KelvoClientObject* self, const char* qname, const char* topic, PyObject* data) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    if (kelvo_bytes_as_cstr(data) == nullptr || check_names(qname, topic) < 0 ||
        check_push_content(qname, topic, data) < 0) {
        return -1;
    }
    PyRef content(Py_NewRef(data));
    const char* buffer = PyBytes_AS_STRING(content.get());
    auto size = static_cast<int32_t>(PyBytes_GET_SIZE(content.get()));
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        bool built;
        if (static_cast<size_t>(size) > EAGER_SEND_LIMIT) {
            GilRelease unlocked;
            built = build_push(out, qname, topic, buffer, size);
        } else {
            built = build_push(out, qname, topic, buffer, size);
        }
        return frame_ready(out, outgoing, built);
    };
    return push_result(exchange(self, false, build, no_decode));
}

/* One content of a batch: the buffer of a bytes object that the caller's
 * list keeps alive, read without the interpreter lock. */
struct BatchItem {
    const char* data;
    int32_t size;
};

/* Pushes every bytes object of the list `contents` (each already checked
 * with check_push_content) as push frames back to back, in one buffer and
 * one exchange. 0, or -1 with an exception set; on an error before the
 * exchange nothing is sent. The list must not change until this returns. */
static int client_push_many_impl(KelvoClientObject* self, const char* qname, const char* topic,
                                 PyObject* contents) {
    auto count = static_cast<size_t>(PyList_GET_SIZE(contents));
    auto* items = static_cast<BatchItem*>(malloc((count > 0 ? count : 1) * sizeof(BatchItem)));
    if (items == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(contents, static_cast<Py_ssize_t>(i));
        items[i] = {PyBytes_AS_STRING(item), static_cast<int32_t>(PyBytes_GET_SIZE(item))};
        size_t frame = push_frame_size(qname, topic, items[i].size);
        total = total > SIZE_MAX - frame ? SIZE_MAX : total + frame;
    }
    char* batch = total < SIZE_MAX ? static_cast<char*>(malloc(total > 0 ? total : 1)) : nullptr;
    if (batch == nullptr) {
        free(items);
        PyErr_NoMemory();
        return -1;
    }
    auto build = [=](kelvo_out_stream_t* out, int fd, Outgoing& outgoing) {
        /* Each frame is built by the client's writer, the one wire encoder,
         * and copied out behind the previous one. */
        auto frames = [=]() -> size_t {
            size_t filled = 0;
            for (size_t i = 0; i < count; ++i) {
                kelvo_out_stream_reset(out, fd);
                if (!build_push(out, qname, topic, items[i].data, items[i].size)) {
                    return STREAM_FAILED;
                }
                size_t size = 0;
                const void* frame = kelvo_out_stream_frame(out, &size);
                memcpy(batch + filled, frame, size);
                filled += size;
            }
            return filled;
        };
        size_t filled;
        if (total > EAGER_SEND_LIMIT) {
            GilRelease unlocked;
            filled = frames();
        } else {
            filled = frames();
        }
        outgoing.data = batch;
        outgoing.size = filled;
        return filled == STREAM_FAILED ? 0 : 1;
    };
    Outcome outcome = exchange(self, false, build, no_decode);
    free(batch);
    free(items);
    return push_result(outcome);
}

static kelvo_message_t* client_raw_pop_impl(KelvoClientObject* self, const char* qname, const char* topic,
                                            int8_t timeout) {
    if (check_names(qname, topic) < 0) {
        return nullptr;
    }
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_pop(out, qname, topic, timeout));
    };
    kelvo_message_t* record = nullptr;
    auto decode = [&record](kelvo_in_stream_t* in) {
        /* The no-message form and a response that does not decode both
         * yield no message. */
        GilRelease unlocked;
        record = kelvo_in_stream_read_message(in);
        return 1;
    };
    switch (exchange(self, true, build, decode)) {
    case Outcome::done:
        return record;
    case Outcome::not_connected:
        kelvo_raise(NOT_CONNECTED);
        break;
    case Outcome::auth_required:
        kelvo_raise(AUTH_REQUIRED);
        break;
    case Outcome::failed:
    case Outcome::malformed:
    case Outcome::refused:
        /* A pop whose exchange fails yields no message. */
    case Outcome::raised:
        break;
    }
    if (record != nullptr) {
        GilRelease unlocked;
        kelvo_message_destroy(&record);
    }
    return nullptr;
}

static PyObject* client_pop_impl(KelvoClientObject* self, const char* qname, const char* topic, int8_t timeout) {
    kelvo_message_t* record = kelvo_client_vtable._pop(self, qname, topic, timeout);
    if (record == nullptr) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    return kelvo_message_detach(record);
}

const KelvoClientVTable kelvo_client_vtable = {client_push_impl, client_pop_impl, client_raw_pop_impl};

/* Pops up to `max_count` messages with one key-2 request: the server waits
 * up to `timeout_ms` (negative: without limit, 0: not at all) for the
 * first. A list of KelvoMessage, empty when the wait ended empty (new
 * reference), or NULL with an exception set: KelvoException "Client is not
 * connected." when the connection is lost on the way, since that is also
 * how a server without this request answers it. */
static PyObject* client_pop_batch(KelvoClientObject* self, const char* qname, const char* topic,
                                  int32_t timeout_ms, int32_t max_count) {
    if (check_names(qname, topic) < 0) {
        return nullptr;
    }
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_pop_many(out, qname, topic, timeout_ms, max_count));
    };
    PyRef list;
    Outcome outcome = exchange(self, true, build, [&](kelvo_in_stream_t* in) {
        return decode_batch(in, max_count, list);
    });
    if (outcome != Outcome::done) {
        raise_outcome(outcome);
        return nullptr;
    }
    return list.release();
}

/* Messages stored in a topic now (key 3); -1 with an exception set. */
static int64_t client_size(KelvoClientObject* self, const char* qname, const char* topic) {
    if (check_names(qname, topic) < 0) {
        return -1;
    }
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_size(out, qname, topic));
    };
    int64_t size = -1;
    Outcome outcome = exchange(self, true, build, [&size](kelvo_in_stream_t* in) {
        BodyReader body(in);
        return body.int64(&size) && size >= 0 ? 1 : 0;
    });
    if (outcome != Outcome::done) {
        return raise_outcome(outcome);
    }
    return size;
}


/* ---- leases ------------------------------------------------------------ */

/* Reserves up to `max_count` messages with one key-5 request, waiting like
 * client_pop_batch. A list (new reference), or NULL with an exception. */
static PyObject* client_reserve_batch(KelvoClientObject* self, const char* qname, const char* topic,
                                      int32_t timeout_ms, int32_t max_count, int32_t lease_ms) {
    if (check_names(qname, topic) < 0) {
        return nullptr;
    }
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_reserve_many(out, qname, topic, timeout_ms, max_count, lease_ms));
    };
    PyRef list;
    Outcome outcome = exchange(self, true, build, [&](kelvo_in_stream_t* in) {
        return decode_reserved(in, max_count, list);
    });
    if (outcome != Outcome::done) {
        raise_outcome(outcome);
        return nullptr;
    }
    return list.release();
}

/* Most ids one ack-many frame carries. */
static constexpr Py_ssize_t MAX_ACK_BATCH = 65535;

/* Acks `count` ids, in frames of at most MAX_ACK_BATCH: how many the
 * server acknowledged, or -1 with an exception set. */
static int64_t client_ack_many(KelvoClientObject* self, const uint64_t* ids, Py_ssize_t count) {
    int64_t acked = 0;
    for (Py_ssize_t start = 0; start < count; start += MAX_ACK_BATCH) {
        auto n = static_cast<int32_t>(count - start < MAX_ACK_BATCH ? count - start : MAX_ACK_BATCH);
        const uint64_t* part = ids + start;
        auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
            return frame_ready(out, outgoing, build_ack_many(out, part, n));
        };
        int32_t answer = -1;
        Outcome outcome = exchange(self, true, build, [&answer, n](kelvo_in_stream_t* in) {
            BodyReader body(in);
            return body.int32(&answer) && answer >= 0 && answer <= n ? 1 : 0;
        });
        if (outcome != Outcome::done) {
            return raise_outcome(outcome);
        }
        acked += answer;
    }
    return acked;
}

/* Release (key 7) or touch (key 8): 1 or 0 as the server answered, or -1
 * with an exception set. */
static int client_id_request(KelvoClientObject* self, int64_t key, uint64_t id, int32_t ms) {
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_id_ms(out, key, id, ms));
    };
    int8_t answer = -1;
    Outcome outcome = exchange(self, true, build, [&answer](kelvo_in_stream_t* in) {
        BodyReader body(in);
        return body.take(1) && kelvo_in_stream_read(in, &answer, 1) == 0 && (answer == 0 || answer == 1) ? 1 : 0;
    });
    if (outcome != Outcome::done) {
        return raise_outcome(outcome);
    }
    return answer;
}

/* Messages of a topic leased now (key 9); -1 with an exception set. */
static int64_t client_leased(KelvoClientObject* self, const char* qname, const char* topic) {
    if (check_names(qname, topic) < 0) {
        return -1;
    }
    auto build = [=](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_leased(out, qname, topic));
    };
    int64_t count = -1;
    Outcome outcome = exchange(self, true, build, [&count](kelvo_in_stream_t* in) {
        BodyReader body(in);
        return body.int64(&count) && count >= 0 ? 1 : 0;
    });
    if (outcome != Outcome::done) {
        return raise_outcome(outcome);
    }
    return count;
}

/* ---------------------------------------------------------------------
 * Authentication (see auth.h for the frames)
 * --------------------------------------------------------------------- */

static const char NO_CHALLENGE[] =
    "Server sent no authentication challenge within 2 s: it may not require a token (connect without "
    "auth_token, and unset KELVOQ_AUTH_TOKEN).";
static const char NOT_A_CHALLENGE[] = "Server did not open with an authentication challenge.";
static const char CLOSED_UNCHALLENGED[] =
    "Server closed the connection before its authentication challenge.";

/* The answer frame to `challenge` into `frame`; false when the HMAC cannot
 * be computed. */
static bool build_answer(const kelvo_auth_t* auth, const uint8_t* challenge,
                         uint8_t (&frame)[KELVO_HEADER_SIZE + KELVO_AUTH_ANSWER_BODY]) {
    uint8_t mac[KELVO_AUTH_MAC_SIZE];
    if (kelvo_auth_answer(auth, challenge, mac) != 0) {
        return false;
    }
    int32_t body = KELVO_AUTH_ANSWER_BODY;
    int64_t key = KELVO_AUTH_ANSWER_KEY;
    frame[0] = static_cast<uint8_t>(detect_host_endian());
    memcpy(frame + 1, &body, sizeof body);
    memcpy(frame + KELVO_HEADER_SIZE, &key, sizeof key);
    frame[KELVO_HEADER_SIZE + 8] = KELVO_AUTH_VERSION;
    frame[KELVO_HEADER_SIZE + 9] = 0;
    memcpy(frame + KELVO_HEADER_SIZE + 10, mac, sizeof mac);
    kelvo_auth_wipe(mac, sizeof mac);
    return true;
}

/* The handshake of a connection the client has just made its own, with the
 * client lock held: reads the challenge (waiting at most
 * AUTH_CHALLENGE_WAIT_MS), answers it and reads the acceptance. Returns the
 * text to raise, or nullptr once accepted; *io says how the socket work
 * ended. */
static const char* run_handshake(KelvoClientObject* self, const Connection& conn, Io* io) {
    struct Streams {
        kelvo_in_stream_t* challenge = nullptr;
        kelvo_in_stream_t* accepted = nullptr;
        ~Streams() {
            kelvo_in_stream_destroy(&challenge);
            kelvo_in_stream_destroy(&accepted);
        }
    } in;
    in.challenge = kelvo_in_stream_create(conn.fd);
    in.accepted = kelvo_in_stream_create(conn.fd);
    if (in.challenge == nullptr || in.accepted == nullptr) {
        PyErr_NoMemory();
        *io = Io::interrupted;
        return nullptr;
    }
    // Over TLS the frames come through the session: the socket's own bytes
    // are records, not frames.
    kelvo_in_stream_set_transport(in.challenge, conn.transport);
    kelvo_in_stream_set_transport(in.accepted, conn.transport);
    *io = receive_frame(self, conn, in.challenge, kelvo_monotonic_ms() + AUTH_CHALLENGE_WAIT_MS);
    if (*io == Io::timed_out) {
        return NO_CHALLENGE;
    }
    if (*io == Io::failed) {
        return CLOSED_UNCHALLENGED;
    }
    if (*io != Io::done) {
        return nullptr;
    }
    int64_t key = 0;
    uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE];
    if (!is_challenge(in.challenge) || kelvo_in_stream_read_int64(in.challenge, &key) != 0 ||
        kelvo_in_stream_read(in.challenge, challenge, sizeof challenge) != 0) {
        *io = Io::failed;
        return NOT_A_CHALLENGE;
    }
    if (challenge[0] != KELVO_AUTH_VERSION) {
        *io = Io::failed;
        PyErr_Format(kelvo_globals.exception, "Server asks for authentication version %d; this client knows %d.",
                     static_cast<int>(challenge[0]), KELVO_AUTH_VERSION);
        return nullptr;
    }
    uint8_t frame[KELVO_HEADER_SIZE + KELVO_AUTH_ANSWER_BODY];
    if (!build_answer(self->auth, challenge, frame)) {
        PyErr_NoMemory();
        *io = Io::failed;
        return nullptr;
    }
    Outgoing outgoing;
    outgoing.data = reinterpret_cast<const char*>(frame);
    outgoing.size = sizeof frame;
    *io = send_bytes(self, conn, outgoing);
    kelvo_auth_wipe(frame, sizeof frame);
    if (*io == Io::done) {
        *io = receive_frame(self, conn, in.accepted);
    }
    if (*io == Io::failed) {
        // A wrong answer is never answered: the server hangs up.
        return AUTH_REFUSED;
    }
    if (*io != Io::done) {
        return nullptr;
    }
    uint8_t status = 1;
    if (kelvo_in_stream_size(in.accepted) != 1 || kelvo_in_stream_read(in.accepted, &status, 1) != 0 ||
        status != KELVO_AUTH_ACCEPTED) {
        *io = Io::failed;
        return MALFORMED;
    }
    return nullptr;
}

/* Makes `fd` the client's connection. With a token that happens under the
 * client lock and the connection is usable only once the server has
 * accepted it: no other thread's request can go out before the answer.
 * 0, or -1 with an exception set and the connection dropped. */
static int start_connection(KelvoClientObject* self, int fd) {
    if (self->auth == nullptr) {
        self->socket_fd = fd;
        self->first_reply_due = 1;
        return 0;
    }
    PyRef lock(Py_NewRef(self->lock));
    if (lock_enter(lock.get()) < 0) {
        return -1;
    }
    self->socket_fd = fd;
    self->first_reply_due = 0;
    Connection conn;
    take_connection(self, conn);
    Io io = Io::done;
    const char* error;
    {
        BusyMark busy(self, conn.fd);
        error = run_handshake(self, conn, &io);
    }
    if (error != nullptr) {
        kelvo_raise(error);
    } else if (io == Io::lost) {
        kelvo_raise(NOT_CONNECTED);
    }
    finish_exchange(self, conn, io);
    int unlocked = unlock_client(lock.get());
    return io == Io::done && error == nullptr && unlocked == 0 ? 0 : -1;
}

/* A TLS setting given to the constructor: None, or a path (str, bytes,
 * os.PathLike) as the file system takes it. New reference. */
static PyObject* tls_setting(PyObject* given) {
    if (given == nullptr || given == Py_None) {
        return Py_NewRef(Py_None);
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(given, &converted)) {
        return nullptr;
    }
    return converted;
}

static PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"url", "auth_token", "tls_ca", "tls_cert", "tls_key", "server_name", nullptr};
    PyObject* url;
    PyObject* token_arg = nullptr;
    PyObject* given[4] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$OOOOO:KelvoClient", const_cast<char**>(kwlist), &url,
                                     &token_arg, &given[0], &given[1], &given[2], &given[3])) {
        return nullptr;
    }
    const char* token = nullptr;
    Py_ssize_t token_size = 0;
    if (kelvo_token_bytes(token_arg, true, &token, &token_size) < 0) {
        return nullptr;
    }
    KelvoClientObject* self = as_client(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->auth = nullptr;
    if (token != nullptr && (self->auth = kelvo_auth_create(token, static_cast<size_t>(token_size))) == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    PyRef owner(reinterpret_cast<PyObject*>(self));
    self->socket = Py_NewRef(Py_None);
    self->transport = Py_NewRef(Py_None);
    self->lock = Py_NewRef(Py_None);
    self->url = Py_NewRef(Py_None);
    self->socket_fd = -1;
    self->busy_fd = -1;
    self->writer = nullptr;
    PyObject** settings[4] = {&self->tls_ca, &self->tls_cert, &self->tls_key, &self->server_name};
    for (int i = 0; i < 4; ++i) {
        *settings[i] = Py_NewRef(Py_None);
    }
    for (int i = 0; i < 4; ++i) {
        PyObject* setting = tls_setting(given[i]);
        if (setting == nullptr) {
            return nullptr;
        }
        Py_SETREF(*settings[i], setting);
    }
    if ((self->tls_cert == Py_None) != (self->tls_key == Py_None)) {
        PyErr_SetString(PyExc_ValueError, "tls_cert and tls_key go together");
        return nullptr;
    }

    PyObject* url_bytes = kelvoq::_to_bytes(url);
    if (url_bytes == nullptr) {
        return nullptr;
    }
    Py_SETREF(self->url, url_bytes);
    PyRef lock_class(kelvo_module_lookup(kelvo_globals.str_lock));
    if (!lock_class) {
        return nullptr;
    }
    PyObject* lock = PyObject_CallNoArgs(lock_class.get());
    if (lock == nullptr) {
        return nullptr;
    }
    Py_SETREF(self->lock, lock);
    /* By ordinary lookup, so that a subclass's connect is the one run. */
    PyRef connected(PyObject_CallMethodNoArgs(owner.get(), kelvo_globals.str_connect));
    if (!connected) {
        /* No instance will exist to close the half-open socket, so close it
         * here rather than leave it to finalisation. */
        PendingError failure;
        if (self->socket != Py_None) {
            Py_SETREF(self->transport, Py_NewRef(Py_None));
            PyRef closed(PyObject_CallMethodNoArgs(self->socket, kelvo_globals.str_close));
        }
        return nullptr;
    }
    return owner.release();
}

static int client_traverse(PyObject* op, visitproc visit, void* arg) {
    KelvoClientObject* self = as_client(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->socket);
    Py_VISIT(self->transport);
    Py_VISIT(self->lock);
    Py_VISIT(self->url);
    Py_VISIT(self->tls_ca);
    Py_VISIT(self->tls_cert);
    Py_VISIT(self->tls_key);
    Py_VISIT(self->server_name);
    return 0;
}

/* Fields are reset to None rather than NULL, so every method can rely on
 * them even on an object that the collector has cleared. */
static int client_clear(PyObject* op) {
    KelvoClientObject* self = as_client(op);
    if (self->socket != nullptr) {
        Py_SETREF(self->socket, Py_NewRef(Py_None));
    }
    if (self->lock != nullptr) {
        Py_SETREF(self->lock, Py_NewRef(Py_None));
    }
    if (self->url != nullptr) {
        Py_SETREF(self->url, Py_NewRef(Py_None));
    }
    PyObject** rest[5] = {&self->transport, &self->tls_ca, &self->tls_cert, &self->tls_key, &self->server_name};
    for (PyObject** field : rest) {
        if (*field != nullptr) {
            Py_SETREF(*field, Py_NewRef(Py_None));
        }
    }
    self->socket_fd = -1;
    return 0;
}

static void client_dealloc(PyObject* op) {
    KelvoClientObject* self = as_client(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    /* Only the references go: the socket object closes its own descriptor
     * when it is finalised. */
    Py_CLEAR(self->socket);
    Py_CLEAR(self->transport);
    Py_CLEAR(self->lock);
    Py_CLEAR(self->url);
    Py_CLEAR(self->tls_ca);
    Py_CLEAR(self->tls_cert);
    Py_CLEAR(self->tls_key);
    Py_CLEAR(self->server_name);
    /* No exchange can be running: each holds a reference to the client. */
    kelvo_out_stream_destroy(&self->writer);
    kelvo_auth_destroy(&self->auth);
    type->tp_free(op);
    Py_DECREF(type);
}

/* Replaces the client's first socket with a connected one from `make` (a
 * callable returning a new reference to a socket.socket, or NULL with an
 * exception set), closing the first. 0; 1 when a close() on another thread
 * came first (the new socket is closed); -1 with an exception set, the
 * client then holding the closed first socket, half-open as after any
 * failed connect. */
template <typename Make>
static int replace_socket(KelvoClientObject* self, PyObject* first, Make make) {
    PyRef closed(PyObject_CallMethodNoArgs(first, kelvo_globals.str_close));
    if (!closed) {
        return -1;
    }
    PyRef made(make());
    if (!made) {
        return -1;
    }
    if (self->socket != first) {
        PyRef dropped(PyObject_CallMethodNoArgs(made.get(), kelvo_globals.str_close));
        return dropped ? 1 : -1;
    }
    Py_SETREF(self->socket, made.release());
    return 0;
}

/* Raises the error of a failed TLS handshake: ssl.SSLCertVerificationError
 * when the server's certificate did not verify, ssl.SSLError for any other
 * TLS failure, ConnectionError when the server hung up. Returns -1. */
static int raise_tls_failure(int error) {
    const char* text = kelvo_tls_error();
    if (error != EPROTO) {
        PyErr_Format(PyExc_ConnectionError, "%s", text[0] != '\0' ? text : "the server closed the connection");
        return -1;
    }
    PyRef ssl(PyImport_ImportModule("ssl"));
    const char* kind = strstr(text, "certificate verify failed") != nullptr ? "SSLCertVerificationError" : "SSLError";
    PyRef type(ssl ? PyObject_GetAttrString(ssl.get(), kind) : nullptr);
    if (type) {
        PyErr_SetString(type.get(), text);
    }
    return -1;
}

/* Runs the TLS handshake on the connected socket `fd`, waiting in poll()
 * with the interpreter lock released; the exchange mark keeps a close() on
 * another thread from freeing the descriptor meanwhile (it shuts the socket
 * down, which ends the wait). A signal handler that raises ends it. 0, or
 * -1 with an exception set. */
static int run_tls_handshake(KelvoClientObject* self, kelvo_transport_t* transport, int fd) {
    BusyMark busy(self, fd);
    for (;;) {
        int done;
        int error = 0;
        {
            GilRelease unlocked;
            for (;;) {
                done = kelvo_transport_handshake(transport);
                if (done != 0) {
                    error = errno;
                    break;
                }
                short wanted = kelvo_transport_wants(transport) == KELVO_WANT_WRITE ? POLLOUT : POLLIN;
                struct pollfd watched = {fd, wanted, 0};
                if (poll(&watched, 1, -1) < 0) {
                    error = errno;
                    done = error == EINTR ? 2 : -1;
                    break;
                }
            }
        }
        if (done == 1) {
            return 0;
        }
        if (done == 2) {
            if (PyErr_CheckSignals() < 0) {
                return -1;
            }
            continue;
        }
        return raise_tls_failure(error);
    }
}

/* Whether `host` (bytes) is a dotted IPv4 address, which the client's
 * first socket (AF_INET) connects to as it always has. */
static bool is_ipv4(PyObject* host) {
    struct in_addr address;
    return inet_pton(AF_INET, PyBytes_AS_STRING(host), &address) == 1;
}

/* The name the server's certificate must carry: server_name when set, else
 * the host of the URL. */
static const char* expected_name(KelvoClientObject* self, PyObject* host) {
    return self->server_name != Py_None ? PyBytes_AS_STRING(self->server_name) : PyBytes_AS_STRING(host);
}

static PyObject* client_connect(PyObject* op, PyObject*) {
    KelvoClientObject* self = as_client(op);
    if (self->socket != Py_None) {
        Py_RETURN_NONE;
    }
    PyRef socket_module(kelvo_module_lookup(kelvo_globals.str_socket));
    if (!socket_module) {
        return nullptr;
    }
    PyRef family(PyObject_GetAttr(socket_module.get(), kelvo_globals.str_af_inet));
    PyRef kind(family ? PyObject_GetAttr(socket_module.get(), kelvo_globals.str_sock_stream) : nullptr);
    if (!kind) {
        return nullptr;
    }
    PyObject* socket =
        PyObject_CallMethodObjArgs(socket_module.get(), kelvo_globals.str_socket, family.get(), kind.get(), nullptr);
    if (socket == nullptr) {
        return nullptr;
    }
    /* Stored at once: from here on the client is at least half-open. */
    Py_SETREF(self->socket, socket);
    PyRef url(Py_NewRef(self->url));
    PyRef protocol, host;
    int32_t port_number;
    if (kelvo_parse_url(url.get(), nullptr, protocol, host, &port_number) < 0) {
        return nullptr;
    }
    const char* scheme = PyBytes_AS_STRING(protocol.get());
    bool unix_socket = strcmp(scheme, "unix") == 0;
    bool tls = strcmp(scheme, "tls") == 0;
    if (!tls && (self->tls_ca != Py_None || self->tls_cert != Py_None || self->server_name != Py_None)) {
        PyErr_SetString(PyExc_ValueError, "tls_ca, tls_cert, tls_key and server_name need a tls:// URL");
        return nullptr;
    }
    PyRef port(PyLong_FromLong(port_number));
    if (!port) {
        return nullptr;
    }
    PyRef address(PyTuple_Pack(2, host.get(), port.get()));
    if (!address) {
        return nullptr;
    }
    if (unix_socket) {
        /* The first socket was for TCP; a Unix one takes its place. */
        int replaced = replace_socket(self, socket, [&]() -> PyObject* {
            PyRef unix_family(PyObject_GetAttrString(socket_module.get(), "AF_UNIX"));
            PyRef made(unix_family ? PyObject_CallMethodObjArgs(socket_module.get(), kelvo_globals.str_socket,
                                                                unix_family.get(), kind.get(), nullptr)
                                   : nullptr);
            if (!made) {
                return nullptr;
            }
            PyRef connected(PyObject_CallMethodOneArg(made.get(), kelvo_globals.str_connect, host.get()));
            if (!connected) {
                PendingError failure;
                PyRef closed(PyObject_CallMethodNoArgs(made.get(), kelvo_globals.str_close));
                return nullptr;
            }
            return made.release();
        });
        if (replaced != 0) {
            return replaced < 0 ? nullptr : Py_NewRef(Py_None);
        }
    } else if (!is_ipv4(host.get())) {
        /* A name or an IPv6 address: the first of its addresses that takes
         * the connection, in the order the resolver gives them, without the
         * process-wide default timeout. */
        int replaced = replace_socket(self, socket, [&]() -> PyObject* {
            return PyObject_CallMethod(socket_module.get(), "create_connection", "OO", address.get(), Py_None);
        });
        if (replaced != 0) {
            return replaced < 0 ? nullptr : Py_NewRef(Py_None);
        }
    }
    socket = self->socket;
    PyRef hold(Py_NewRef(socket));
    if (!unix_socket) {
        /* The socket object only connects: a process-wide default timeout
         * would otherwise cut the connect short. Frames go through the
         * descriptor, made non-blocking once connected. */
        PyRef blocking(PyObject_CallMethodOneArg(socket, kelvo_globals.str_setblocking, Py_True));
        if (!blocking) {
            return nullptr;
        }
        /* A push has no answer: without this, a request written right after
         * one waits for the server's delayed acknowledgement. */
        PyRef tcp_level(PyObject_GetAttr(socket_module.get(), kelvo_globals.str_ipproto_tcp));
        PyRef no_delay(tcp_level ? PyObject_GetAttr(socket_module.get(), kelvo_globals.str_tcp_nodelay) : nullptr);
        if (!no_delay) {
            return nullptr;
        }
        PyRef option_set(PyObject_CallMethodObjArgs(socket, kelvo_globals.str_setsockopt, tcp_level.get(),
                                                    no_delay.get(), Py_True, nullptr));
        if (!option_set) {
            return nullptr;
        }
        if (is_ipv4(host.get())) {
            PyRef connected(PyObject_CallMethodOneArg(socket, kelvo_globals.str_connect, address.get()));
            if (!connected) {
                return nullptr;
            }
        }
    }
    PyRef fileno(PyObject_CallMethodNoArgs(socket, kelvo_globals.str_fileno));
    if (!fileno) {
        return nullptr;
    }
    int32_t fd;
    if (kelvo_to_int32(fileno.get(), &fd) < 0) {
        return nullptr;
    }
    if (self->socket != socket) {
        /* A close() on another thread came first while this one waited in
         * the calls above: the socket is no longer the client's to use. */
        PyRef closed(PyObject_CallMethodNoArgs(socket, kelvo_globals.str_close));
        return closed ? Py_NewRef(Py_None) : nullptr;
    }
    /* Every send and receive waits in poll(), where a signal handler gets
     * to run, and never inside the system call itself. */
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    if (tls) {
        const char* ca = self->tls_ca != Py_None ? PyBytes_AS_STRING(self->tls_ca) : nullptr;
        const char* cert = self->tls_cert != Py_None ? PyBytes_AS_STRING(self->tls_cert) : nullptr;
        const char* key = self->tls_key != Py_None ? PyBytes_AS_STRING(self->tls_key) : nullptr;
        kelvo_tls_context_t* context = kelvo_tls_client_context_create(ca, cert, key);
        if (context == nullptr) {
            PyErr_SetString(PyExc_ValueError, kelvo_tls_error());
            return nullptr;
        }
        kelvo_transport_t* transport = kelvo_transport_create(fd, context, expected_name(self, host.get()));
        kelvo_tls_context_destroy(&context);
        if (transport == nullptr) {
            return PyErr_NoMemory();
        }
        PyRef capsule(PyCapsule_New(transport, TRANSPORT_CAPSULE, transport_capsule_free));
        if (!capsule) {
            kelvo_transport_destroy(&transport);
            return nullptr;
        }
        if (run_tls_handshake(self, transport, fd) < 0) {
            return nullptr;
        }
        if (self->socket != socket) {
            PyRef closed(PyObject_CallMethodNoArgs(socket, kelvo_globals.str_close));
            return closed ? Py_NewRef(Py_None) : nullptr;
        }
        Py_SETREF(self->transport, capsule.release());
    }
    if (start_connection(self, fd) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject* client_close(PyObject* op, PyObject*) {
    KelvoClientObject* self = as_client(op);
    if (self->socket == Py_None) {
        /* Already closed: nothing to do, so reconnect() works here too. */
        Py_RETURN_NONE;
    }
    PyRef socket(Py_NewRef(self->socket));
    int fd = self->socket_fd;
    /* Never use the number again once its close has begun. */
    self->socket_fd = -1;
    /* A TLS handshake marks its descriptor busy before the client counts
     * as connected. */
    if (fd < 0) {
        fd = self->busy_fd;
    }
    if (fd >= 0 && fd == self->busy_fd) {
        /* Another thread's exchange is waiting on this descriptor. Closing
         * it now would free the number for the next socket of the process
         * while that thread still uses it; a shutdown ends its wait instead,
         * and it closes the socket itself once it is back. A failure here
         * means the connection is already dead, which ends the wait too. */
        (void)shutdown(fd, SHUT_RDWR);
    } else {
        /* The TLS session says goodbye while its descriptor is still the
         * connection's; the exchange that was busy does that itself. */
        kelvo_transport_shutdown(transport_of(self->transport));
        PyRef closed(PyObject_CallMethodNoArgs(socket.get(), kelvo_globals.str_close));
        if (!closed) {
            return nullptr;
        }
    }
    /* Unless a connect() on another thread has put a new one in place. */
    if (self->socket == socket.get()) {
        Py_SETREF(self->socket, Py_NewRef(Py_None));
        Py_SETREF(self->transport, Py_NewRef(Py_None));
    }
    Py_RETURN_NONE;
}

static PyObject* client_reconnect(PyObject* op, PyObject*) {
    PyRef closed(PyObject_CallMethodNoArgs(op, kelvo_globals.str_close));
    if (!closed) {
        return nullptr;
    }
    return PyObject_CallMethodNoArgs(op, kelvo_globals.str_connect);
}

static PyObject* client_get_queue(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"name", nullptr};
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:get_queue", const_cast<char**>(kwlist), &name)) {
        return nullptr;
    }
    PyRef name_bytes(kelvoq::_to_bytes(name));
    if (!name_bytes) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(kelvo_globals.wqueue_type), op,
                                        name_bytes.get(), nullptr);
}

static PyObject* client_stats(PyObject* op, PyObject*) {
    PyRef dict;
    auto build = [](kelvo_out_stream_t* out, int, Outgoing& outgoing) {
        return frame_ready(out, outgoing, build_stats(out));
    };
    Outcome outcome =
        exchange(as_client(op), true, build, [&dict](kelvo_in_stream_t* in) { return decode_stats(in, dict); });
    if (outcome != Outcome::done) {
        raise_outcome(outcome);
        return nullptr;
    }
    return dict.release();
}

static PyObject* client_enter(PyObject* op, PyObject*) {
    return Py_NewRef(op);
}

/* Closes the client by ordinary lookup, like reconnect(), and returns
 * None, so an exception raised inside the block goes on. */
static PyObject* client_exit(PyObject* op, PyObject* args) {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &traceback)) {
        return nullptr;
    }
    PyRef closed(PyObject_CallMethodNoArgs(op, kelvo_globals.str_close));
    return closed ? Py_NewRef(Py_None) : nullptr;
}

/* True while the client holds a connection it can use: from a successful
 * connect() until close(), or until an exchange finds the connection lost
 * (the client does not probe the socket on its own). */
static PyObject* client_get_connected(PyObject* op, void*) {
    return PyBool_FromLong(as_client(op)->socket_fd >= 0);
}

static PyObject* client_get_url(PyObject* op, void*) {
    return Py_NewRef(as_client(op)->url);
}

static int client_set_url(PyObject* op, PyObject* value, void*) {
    if (value == nullptr) {
        value = Py_None;
    } else if (value != Py_None && !PyBytes_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(value)->tp_name);
        return -1;
    }
    Py_SETREF(as_client(op)->url, Py_NewRef(value));
    return 0;
}

static const char client_stats_doc[] =
    "stats($self, /)\n--\n\n"
    "The server's counters and limits by name (queues, messages, bytes,\n"
    "connections, pushes, pops, max_connections, ...). A newer server may\n"
    "send names this client does not know; they are kept as they come.\n"
    "Raises KelvoException if the connection is lost, as it is by a server\n"
    "that does not know this request.";

static const char client_enter_doc[] = "__enter__($self, /)\n--\n\nReturns the client itself.";

static const char client_exit_doc[] =
    "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
    "Closes the client; an exception raised in the block goes on.";

static const char client_connected_doc[] =
    "Whether the client holds a usable connection: False after close(), and\n"
    "after an exchange found the connection lost (a pop that returned None\n"
    "for that reason included). The socket is not probed.";

static PyMethodDef client_methods[] = {
    {"connect", kelvo_cfunc(client_connect), METH_NOARGS, nullptr},
    {"reconnect", kelvo_cfunc(client_reconnect), METH_NOARGS, nullptr},
    {"close", kelvo_cfunc(client_close), METH_NOARGS, nullptr},
    {"get_queue", kelvo_cfunc(client_get_queue), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"stats", kelvo_cfunc(client_stats), METH_NOARGS, client_stats_doc},
    {"__enter__", kelvo_cfunc(client_enter), METH_NOARGS, client_enter_doc},
    {"__exit__", kelvo_cfunc(client_exit), METH_VARARGS, client_exit_doc},
    KELVO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef client_getset[] = {
    {"url", client_get_url, client_set_url, nullptr, nullptr},
    {"connected", client_get_connected, nullptr, client_connected_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(client_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(client_clear)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getset},
    {0, nullptr},
};

static PyType_Spec client_spec = {
    "kelvoq.KelvoClient",
    sizeof(KelvoClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    client_slots,
};

PyObject* kelvo_client_type_create() {
    return kelvo_make_type(&client_spec, &kelvo_globals.client_type);
}

/* ---------------------------------------------------------------------
 * KelvoWQueue
 * --------------------------------------------------------------------- */

static KelvoWQueueObject* as_wqueue(PyObject* op) {
    return reinterpret_cast<KelvoWQueueObject*>(op);
}

static PyObject* wqueue_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"client", "name", nullptr};
    PyObject* client;
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:KelvoWQueue", const_cast<char**>(kwlist), &client, &name)) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(client, kelvo_globals.client_type)) {
        kelvo_raise_arg_type("client", kelvo_globals.client_type->tp_name, client);
        return nullptr;
    }
    PyRef name_bytes(kelvoq::_to_bytes(name));
    if (!name_bytes) {
        return nullptr;
    }
    KelvoWQueueObject* self = as_wqueue(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->client = Py_NewRef(client);
    self->name = name_bytes.release();
    return reinterpret_cast<PyObject*>(self);
}

static int wqueue_traverse(PyObject* op, visitproc visit, void* arg) {
    KelvoWQueueObject* self = as_wqueue(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->client);
    Py_VISIT(self->name);
    return 0;
}

static int wqueue_clear(PyObject* op) {
    KelvoWQueueObject* self = as_wqueue(op);
    Py_CLEAR(self->client);
    Py_CLEAR(self->name);
    return 0;
}

static void wqueue_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    wqueue_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

/* The client and the queue name as the internal operations take them, or
 * false with an exception set (only on an object the collector cleared, or
 * a name that a str subclass's encode turned into None). */
static bool wqueue_target(KelvoWQueueObject* self, PyRef& client, PyRef& name, const char** qname) {
    if (self->client == nullptr || self->name == nullptr) {
        PyErr_SetString(PyExc_ReferenceError, "queue proxy has been cleared");
        return false;
    }
    client.reset(Py_NewRef(self->client));
    name.reset(Py_NewRef(self->name));
    *qname = kelvo_bytes_as_cstr(name.get());
    return *qname != nullptr;
}

static PyObject* wqueue_push(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "content", nullptr};
    PyObject* topic;
    PyObject* content;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:push", const_cast<char**>(kwlist), &topic, &content)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    if (!topic_bytes) {
        return nullptr;
    }
    PyRef content_bytes(kelvoq::_to_bytes(content));
    if (!content_bytes) {
        return nullptr;
    }
    const char* topic_text = kelvo_bytes_as_cstr(topic_bytes.get());
    if (topic_text == nullptr) {
        return nullptr;
    }
    PyRef client, name;
    const char* qname;
    if (!wqueue_target(as_wqueue(op), client, name, &qname)) {
        return nullptr;
    }
    auto* remote = reinterpret_cast<KelvoClientObject*>(client.get());
    if (kelvo_client_vtable.push(remote, qname, topic_text, content_bytes.get()) < 0) {
        return nullptr;
    }
    return PyLong_FromLong(0);
}

/* The proxy's client and the converted topic, ready for an internal
 * operation; false with an exception set. */
struct Target {
    PyRef client;
    PyRef name;
    const char* qname = nullptr;
    const char* topic = nullptr;

    KelvoClientObject* remote() const { return reinterpret_cast<KelvoClientObject*>(client.get()); }
};

static bool wqueue_topic_target(PyObject* op, PyObject* topic_bytes, Target& target) {
    target.topic = kelvo_bytes_as_cstr(topic_bytes);
    return target.topic != nullptr && wqueue_target(as_wqueue(op), target.client, target.name, &target.qname);
}

/* How a pop(topic, timeout) asks the server to wait. */
struct PopWait {
    bool batch;         /* a key-2 request with max_count 1: below a second, or beyond key 1's byte */
    int8_t seconds;     /* key 1: whole seconds, 0 without limit */
    int32_t timeout_ms; /* key 2 */
};

/* A pop waits as long as a local pop would. Whole seconds that fit key 1's
 * signed byte go as key 1, which every server knows; a float below one
 * second, and whole seconds beyond 127, go as key 2 with count 1 in
 * milliseconds, the most that request can carry (2147483.647 s; more
 * raises OverflowError). Floats of a second or more are truncated to whole
 * seconds, as they always were; 0 or less, and infinity, wait without
 * limit; NaN raises ValueError. */
static int pop_wait(PyObject* timeout, PopWait* wait) {
    wait->batch = false;
    wait->seconds = 0;
    wait->timeout_ms = -1;
    int32_t ms;
    if (kelvo_timeout_ms(timeout, &ms) < 0) {
        return -1;
    }
    if (ms < 0) {
        return 0;
    }
    int32_t seconds = ms / 1000;
    if (PyFloat_Check(timeout)) {
        double given = PyFloat_AS_DOUBLE(timeout);
        if (given < 1.0) {
            wait->batch = true;
            wait->timeout_ms = ms;
            return 0;
        }
        seconds = static_cast<int32_t>(given);
    }
    if (seconds <= INT8_MAX) {
        wait->seconds = static_cast<int8_t>(seconds);
        return 0;
    }
    wait->batch = true;
    wait->timeout_ms = seconds * 1000;
    return 0;
}

/* The first message of a list from client_pop_batch, or None (new
 * reference); NULL passes an error on. */
static PyObject* first_or_none(PyObject* list) {
    if (list == nullptr) {
        return nullptr;
    }
    PyRef owned(list);
    return Py_NewRef(PyList_GET_SIZE(list) > 0 ? PyList_GET_ITEM(list, 0) : Py_None);
}

static PyObject* wqueue_pop(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "timeout", nullptr};
    PyObject* topic;
    PyObject* timeout_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:pop", const_cast<char**>(kwlist), &topic, &timeout_arg)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    if (!topic_bytes) {
        return nullptr;
    }
    PopWait wait;
    if (pop_wait(timeout_arg, &wait) < 0) {
        return nullptr;
    }
    Target target;
    if (!wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    if (wait.batch) {
        return first_or_none(client_pop_batch(target.remote(), target.qname, target.topic, wait.timeout_ms, 1));
    }
    return kelvo_client_vtable.pop(target.remote(), target.qname, target.topic, wait.seconds);
}

static PyObject* wqueue_pop_nowait(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", nullptr};
    PyObject* topic;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:pop_nowait", const_cast<char**>(kwlist), &topic)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    Target target;
    if (!topic_bytes || !wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    return first_or_none(client_pop_batch(target.remote(), target.qname, target.topic, 0, 1));
}

static PyObject* wqueue_pop_many(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "max_count", "timeout", nullptr};
    PyObject* topic;
    PyObject* count_arg;
    PyObject* timeout_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:pop_many", const_cast<char**>(kwlist), &topic, &count_arg,
                                     &timeout_arg)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    if (!topic_bytes) {
        return nullptr;
    }
    int32_t max_count;
    int32_t timeout_ms;
    if (kelvo_max_count(count_arg, &max_count) < 0 || kelvo_timeout_ms(timeout_arg, &timeout_ms) < 0) {
        return nullptr;
    }
    Target target;
    if (!wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    return client_pop_batch(target.remote(), target.qname, target.topic, timeout_ms, max_count);
}

/* Every item of `contents` as exactly bytes, in a new list (new
 * reference), each checked as a push checks its content; NULL with the
 * first item's error. A str or bytes given whole is refused: iterating it
 * would push its characters or fail on its first byte. */
static PyObject* push_contents(PyObject* contents, const char* qname, const char* topic) {
    if (PyUnicode_Check(contents) || PyBytes_Check(contents)) {
        PyErr_Format(PyExc_TypeError, "contents must be an iterable of str or bytes, not %.200s",
                     Py_TYPE(contents)->tp_name);
        return nullptr;
    }
    PyRef items(PyObject_GetIter(contents));
    PyRef list(items ? PyList_New(0) : nullptr);
    if (!list) {
        return nullptr;
    }
    for (;;) {
        PyRef item(PyIter_Next(items.get()));
        if (!item) {
            return PyErr_Occurred() ? nullptr : list.release();
        }
        PyRef data(kelvoq::_to_bytes(item.get()));
        if (!data) {
            return nullptr;
        }
        if (data.get() == Py_None) {
            PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
            return nullptr;
        }
        if (check_push_content(qname, topic, data.get()) < 0 || PyList_Append(list.get(), data.get()) < 0) {
            return nullptr;
        }
    }
}

static PyObject* wqueue_push_many(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "contents", nullptr};
    PyObject* topic;
    PyObject* contents;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:push_many", const_cast<char**>(kwlist), &topic, &contents)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    Target target;
    if (!topic_bytes || !wqueue_topic_target(op, topic_bytes.get(), target) ||
        check_names(target.qname, target.topic) < 0) {
        return nullptr;
    }
    PyRef items(push_contents(contents, target.qname, target.topic));
    if (!items || client_push_many_impl(target.remote(), target.qname, target.topic, items.get()) < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(PyList_GET_SIZE(items.get()));
}

static PyObject* wqueue_size(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", nullptr};
    PyObject* topic;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:size", const_cast<char**>(kwlist), &topic)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    Target target;
    if (!topic_bytes || !wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    int64_t size = client_size(target.remote(), target.qname, target.topic);
    return size < 0 ? nullptr : PyLong_FromLongLong(size);
}

/* reserve's timeout as the server's milliseconds, the way pop reads it:
 * whole seconds from 1 up (a float truncated), a float strictly between 0
 * and 1 as rounded-up milliseconds, 0 or less (or an infinity) without
 * limit. NaN raises ValueError, more than 2,147,483 seconds OverflowError
 * "timeout too large: at most 2147483.647 seconds". 0, or -1. */
static int reserve_wait_ms(PyObject* timeout, int32_t* ms) {
    if (PyFloat_Check(timeout)) {
        double seconds = PyFloat_AS_DOUBLE(timeout);
        if (!std::isnan(seconds) && seconds < 1) {
            return kelvo_timeout_ms(timeout, ms);
        }
        if (std::isnan(seconds)) {
            PyErr_SetString(PyExc_ValueError, "timeout must not be NaN");
            return -1;
        }
        if (std::isinf(seconds)) {
            *ms = -1;
            return 0;
        }
        if (seconds >= 2147484.0) {
            PyErr_SetString(PyExc_OverflowError, "timeout too large: at most 2147483.647 seconds");
            return -1;
        }
        *ms = static_cast<int32_t>(static_cast<int64_t>(seconds) * 1000);
        return 0;
    }
    int32_t seconds;
    if (kelvo_to_int32(timeout, &seconds) < 0) {
        return -1;
    }
    if (seconds > 2147483) {
        PyErr_SetString(PyExc_OverflowError, "timeout too large: at most 2147483.647 seconds");
        return -1;
    }
    *ms = seconds > 0 ? seconds * 1000 : -1;
    return 0;
}

/* The reserve's default lease, 30 seconds. */
static constexpr int32_t DEFAULT_LEASE_MS = 30000;

static PyObject* wqueue_reserve(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "timeout", "lease", nullptr};
    PyObject* topic;
    PyObject* timeout_arg;
    PyObject* lease_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:reserve", const_cast<char**>(kwlist), &topic, &timeout_arg,
                                     &lease_arg)) {
        return nullptr;
    }
    int32_t timeout_ms;
    int32_t lease_ms = DEFAULT_LEASE_MS;
    if (reserve_wait_ms(timeout_arg, &timeout_ms) < 0 ||
        (lease_arg != nullptr && kelvo_lease_ms(lease_arg, false, &lease_ms) < 0)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    Target target;
    if (!topic_bytes || !wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    return first_or_none(client_reserve_batch(target.remote(), target.qname, target.topic, timeout_ms, 1, lease_ms));
}

static PyObject* wqueue_reserve_many(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "max_count", "timeout", "lease", nullptr};
    PyObject* topic;
    PyObject* count_arg;
    PyObject* timeout_arg;
    PyObject* lease_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|O:reserve_many", const_cast<char**>(kwlist), &topic,
                                     &count_arg, &timeout_arg, &lease_arg)) {
        return nullptr;
    }
    int32_t max_count;
    int32_t timeout_ms;
    int32_t lease_ms = DEFAULT_LEASE_MS;
    if (kelvo_max_count(count_arg, &max_count) < 0 || kelvo_timeout_ms(timeout_arg, &timeout_ms) < 0 ||
        (lease_arg != nullptr && kelvo_lease_ms(lease_arg, false, &lease_ms) < 0)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    Target target;
    if (!topic_bytes || !wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    return client_reserve_batch(target.remote(), target.qname, target.topic, timeout_ms, max_count, lease_ms);
}

/* The proxy's client for a request that names no topic; false with an
 * exception set. */
static bool wqueue_client(PyObject* op, PyRef& client) {
    PyRef name;
    const char* qname;
    return wqueue_target(as_wqueue(op), client, name, &qname);
}

static PyObject* wqueue_ack(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"message_or_id", nullptr};
    PyObject* item;
    uint64_t id;
    PyRef client;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:ack", const_cast<char**>(kwlist), &item) ||
        kelvo_lease_id(item, "ack", &id) < 0 || !wqueue_client(op, client)) {
        return nullptr;
    }
    int64_t acked = client_ack_many(reinterpret_cast<KelvoClientObject*>(client.get()), &id, 1);
    return acked < 0 ? nullptr : PyBool_FromLong(acked == 1);
}

static PyObject* wqueue_ack_many(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"messages_or_ids", nullptr};
    PyObject* items;
    uint64_t* ids;
    Py_ssize_t count;
    PyRef client;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:ack_many", const_cast<char**>(kwlist), &items) ||
        !wqueue_client(op, client) || kelvo_lease_ids(items, "ack_many", &ids, &count) < 0) {
        return nullptr;
    }
    int64_t acked = client_ack_many(reinterpret_cast<KelvoClientObject*>(client.get()), ids, count);
    PyMem_Free(ids);
    return acked < 0 ? nullptr : PyLong_FromLongLong(acked);
}

static PyObject* wqueue_release(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"message_or_id", "delay", nullptr};
    PyObject* item;
    PyObject* delay_arg = nullptr;
    uint64_t id;
    int32_t delay_ms = 0;
    PyRef client;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:release", const_cast<char**>(kwlist), &item, &delay_arg) ||
        kelvo_lease_id(item, "release", &id) < 0 || (delay_arg != nullptr && kelvo_delay_ms(delay_arg, &delay_ms) < 0) ||
        !wqueue_client(op, client)) {
        return nullptr;
    }
    int result = client_id_request(reinterpret_cast<KelvoClientObject*>(client.get()), RELEASE_COMMAND, id, delay_ms);
    return result < 0 ? nullptr : PyBool_FromLong(result);
}

static PyObject* wqueue_touch(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"message_or_id", "lease", nullptr};
    PyObject* item;
    PyObject* lease_arg = Py_None;
    uint64_t id;
    int32_t lease_ms = 0;
    PyRef client;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:touch", const_cast<char**>(kwlist), &item, &lease_arg) ||
        kelvo_lease_id(item, "touch", &id) < 0 || kelvo_lease_ms(lease_arg, true, &lease_ms) < 0 ||
        !wqueue_client(op, client)) {
        return nullptr;
    }
    int result = client_id_request(reinterpret_cast<KelvoClientObject*>(client.get()), TOUCH_COMMAND, id, lease_ms);
    return result < 0 ? nullptr : PyBool_FromLong(result);
}

static PyObject* wqueue_leased(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", nullptr};
    PyObject* topic;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:leased", const_cast<char**>(kwlist), &topic)) {
        return nullptr;
    }
    PyRef topic_bytes(kelvoq::_to_bytes(topic));
    Target target;
    if (!topic_bytes || !wqueue_topic_target(op, topic_bytes.get(), target)) {
        return nullptr;
    }
    int64_t count = client_leased(target.remote(), target.qname, target.topic);
    return count < 0 ? nullptr : PyLong_FromLongLong(count);
}

static const char wqueue_reserve_doc[] =
    "reserve($self, /, topic, timeout, lease=30.0)\n--\n\n"
    "Waits like pop for a message of the topic and leases it to this\n"
    "connection for `lease` seconds (0.001 to 86400): ack it when done, or it\n"
    "comes back to the head of its topic when the lease ends or the\n"
    "connection goes. A KelvoMessage with id and deliveries, or None.";

static const char wqueue_reserve_many_doc[] =
    "reserve_many($self, /, topic, max_count, timeout, lease=30.0)\n--\n\n"
    "Waits like pop_many and leases up to max_count messages; a list.";

static const char wqueue_ack_doc[] =
    "ack($self, /, message_or_id)\n--\n\n"
    "True when this connection held the message's lease and the message is\n"
    "now gone; False when not (expired, acked, another's, unknown).";

static const char wqueue_ack_many_doc[] =
    "ack_many($self, /, messages_or_ids)\n--\n\n"
    "Acknowledges them all in one request; the number acknowledged.";

static const char wqueue_release_doc[] =
    "release($self, /, message_or_id, delay=0.0)\n--\n\n"
    "Gives the message back to the head of its topic, at once or after\n"
    "`delay` seconds (0 to 86400); True when this connection held it.";

static const char wqueue_touch_doc[] =
    "touch($self, /, message_or_id, lease=None)\n--\n\n"
    "Renews the lease from now, for `lease` seconds or the reserve's lease;\n"
    "True when this connection held it.";

static const char wqueue_leased_doc[] =
    "leased($self, /, topic)\n--\n\n"
    "The number of messages of the topic leased now (size() counts only\n"
    "the ready ones); creates nothing.";

static const char wqueue_push_doc[] =
    "\n"
    "        Pushes a content by the given topic to server-side queue.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param str content: data\n"
    "        ";

static const char wqueue_pop_doc[] =
    "\n"
    "        Pops from the given topic of the server-side queue and return the data.\n"
    "        If timeout was exceeded, it would return None.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param int timeout: timeout in seconds\n"
    "\n"
    "        @rtype: KelvoMessage\n"
    "        @raise KelvoException\n"
    "        ";

static const char wqueue_push_many_doc[] =
    "push_many($self, /, topic, contents)\n--\n\n"
    "Pushes every item of contents (str or bytes) to the topic, in order,\n"
    "and returns how many were pushed. All items are checked before anything\n"
    "is sent, so a bad one raises and pushes none; then all go out together.";

static const char wqueue_pop_many_doc[] =
    "pop_many($self, /, topic, max_count, timeout)\n--\n\n"
    "Waits up to timeout seconds (a float, to the millisecond; 0 or less\n"
    "waits without limit) for a message on the topic, then takes up to\n"
    "max_count (1 to 65535) that are there, in order, without waiting more.\n"
    "Returns a list of KelvoMessage, empty when the wait ended empty.\n"
    "Raises KelvoException if the connection is lost.";

static const char wqueue_pop_nowait_doc[] =
    "pop_nowait($self, /, topic)\n--\n\n"
    "The first message of the topic, or None when it is empty; does not wait.\n"
    "Raises KelvoException if the connection is lost.";

static const char wqueue_size_doc[] =
    "size($self, /, topic)\n--\n\n"
    "The number of messages stored in the topic now (0 for a queue or topic\n"
    "that does not exist; asking creates neither).\n"
    "Raises KelvoException if the connection is lost.";

static const char wqueue_doc[] =
    "\n"
    "    It is a mirror of server queue in client side. When push or pop calls it sends or recieves data to or "
    "from server.\n"
    "\n"
    "    Example:\n"
    "    >>> client = KelvoClient('tcp://127.0.0.1:33444')\n"
    "    >>> q = client.get_queue('test')\n"
    "    >>> q.push('topic', 'hello')\n"
    "    >>> print(q.pop('topic', 1))\n"
    "    ";

static PyMethodDef wqueue_methods[] = {
    {"push", kelvo_cfunc(wqueue_push), METH_VARARGS | METH_KEYWORDS, wqueue_push_doc},
    {"pop", kelvo_cfunc(wqueue_pop), METH_VARARGS | METH_KEYWORDS, wqueue_pop_doc},
    {"push_many", kelvo_cfunc(wqueue_push_many), METH_VARARGS | METH_KEYWORDS, wqueue_push_many_doc},
    {"pop_many", kelvo_cfunc(wqueue_pop_many), METH_VARARGS | METH_KEYWORDS, wqueue_pop_many_doc},
    {"pop_nowait", kelvo_cfunc(wqueue_pop_nowait), METH_VARARGS | METH_KEYWORDS, wqueue_pop_nowait_doc},
    {"size", kelvo_cfunc(wqueue_size), METH_VARARGS | METH_KEYWORDS, wqueue_size_doc},
    {"reserve", kelvo_cfunc(wqueue_reserve), METH_VARARGS | METH_KEYWORDS, wqueue_reserve_doc},
    {"reserve_many", kelvo_cfunc(wqueue_reserve_many), METH_VARARGS | METH_KEYWORDS, wqueue_reserve_many_doc},
    {"ack", kelvo_cfunc(wqueue_ack), METH_VARARGS | METH_KEYWORDS, wqueue_ack_doc},
    {"ack_many", kelvo_cfunc(wqueue_ack_many), METH_VARARGS | METH_KEYWORDS, wqueue_ack_many_doc},
    {"release", kelvo_cfunc(wqueue_release), METH_VARARGS | METH_KEYWORDS, wqueue_release_doc},
    {"touch", kelvo_cfunc(wqueue_touch), METH_VARARGS | METH_KEYWORDS, wqueue_touch_doc},
    {"leased", kelvo_cfunc(wqueue_leased), METH_VARARGS | METH_KEYWORDS, wqueue_leased_doc},
    KELVO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot wqueue_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(wqueue_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wqueue_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wqueue_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wqueue_clear)},
    {Py_tp_methods, wqueue_methods},
    {Py_tp_doc, const_cast<char*>(wqueue_doc)},
    {0, nullptr},
};

static PyType_Spec wqueue_spec = {
    "kelvoq.KelvoWQueue",
    sizeof(KelvoWQueueObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    wqueue_slots,
};

PyObject* kelvo_wqueue_type_create() {
    return kelvo_make_type(&wqueue_spec, &kelvo_globals.wqueue_type);
}
