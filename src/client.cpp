/* client.cpp - the remote client (one TCP connection to an engine server)
 * and the client-side queue proxy. */
#include "client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "in_stream.h"
#include "out_stream.h"
#include "utils.h"

static const char NOT_CONNECTED[] = "Client is not connected.";
static const char PUSH_ERROR[] = "Queue push error.";

static constexpr size_t STREAM_FAILED = static_cast<size_t>(-1);

/* A frame up to this size is offered to the socket once with the interpreter
 * lock held: it nearly always fits the send buffer whole, and a push then
 * spares one release and re-take of the lock. The lock is let go only for a
 * wait, and for the copy of anything larger into the kernel. */
static constexpr size_t EAGER_SEND_LIMIT = 64 * 1024;

/* ---------------------------------------------------------------------
 * Frames
 *
 * Built with the interpreter lock released: they read only C strings and
 * the buffers of bytes objects that the caller keeps referenced.
 * --------------------------------------------------------------------- */

static bool build_push(kelvo_out_stream_t* out, const char* qname, const char* topic, const char* data,
                       int32_t size) {
    int64_t key = PUSH_COMMAND;
    return kelvo_out_stream_append(out, &key, sizeof key) == 0 && kelvo_out_stream_append_str(out, qname) == 0 &&
           kelvo_out_stream_append_str(out, topic) == 0 && kelvo_out_stream_append(out, &size, sizeof size) == 0 &&
           kelvo_out_stream_append(out, data, static_cast<size_t>(size)) == 0;
}

static bool build_pop(kelvo_out_stream_t* out, const char* qname, const char* topic, int8_t timeout) {
    int64_t key = POP_COMMAND;
    return kelvo_out_stream_append(out, &key, sizeof key) == 0 && kelvo_out_stream_append_str(out, qname) == 0 &&
           kelvo_out_stream_append_str(out, topic) == 0 && kelvo_out_stream_append(out, &timeout, sizeof timeout) == 0;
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

/* The socket an exchange started on, referenced so that it outlives a
 * close() that races with the exchange, and its descriptor. */
struct Connection {
    PyRef socket;
    int fd = -1;
};

/* Takes the client's current connection; false when it holds none. */
static bool take_connection(KelvoClientObject* self, Connection& conn) {
    if (self->socket_fd < 0) {
        return false;
    }
    conn.socket.reset(Py_NewRef(self->socket));
    conn.fd = self->socket_fd;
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
};

/* Runs `step` (non-blocking work on the descriptor that touches nothing of
 * Python: 1 once finished, 0 while more is to come, -1 on failure) until it
 * finishes or fails, waiting in poll() for `events` between tries with the
 * interpreter lock released. `poll_first` skips a try that could only find
 * the socket not ready yet. A signal that interrupts the wait has its
 * handler run: one that raises ends the exchange, one that returns lets the
 * wait go on. Call with the exchange marked busy. */
template <typename Step>
static Io wait_until(KelvoClientObject* self, const Connection& conn, short events, bool poll_first,
                     Step step) {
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
                struct pollfd watched = {conn.fd, events, 0};
                if (poll(&watched, 1, -1) < 0) {
                    progress = errno == EINTR ? 0 : -1;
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
            return still_owned(self, conn) ? Io::failed : Io::lost;
        }
        if (PyErr_CheckSignals() < 0) {
            return Io::interrupted;
        }
        poll_first = true;
    }
}

static int send_step(kelvo_out_stream_t* out) {
    size_t sent = kelvo_out_stream_send(out);
    return sent == STREAM_FAILED ? -1 : sent != 0 ? 1 : 0;
}

static int receive_step(kelvo_in_stream_t* in) {
    size_t received = kelvo_in_stream_recv(in);
    return received == STREAM_FAILED ? -1 : received != 0 ? 1 : 0;
}

/* Writes the whole frame; a small one first without giving up the
 * interpreter lock. */
static Io send_frame(KelvoClientObject* self, const Connection& conn, kelvo_out_stream_t* out) {
    bool eager = KELVO_HEADER_SIZE + kelvo_out_stream_size(out) <= EAGER_SEND_LIMIT;
    if (eager) {
        int progress = send_step(out);
        if (progress != 0) {
            return progress > 0 ? Io::done : Io::failed;
        }
    }
    return wait_until(self, conn, POLLOUT, eager, [out] { return send_step(out); });
}

/* Reads one whole response frame. The server may hold a pop for as long as
 * its timeout, or without limit, so this is where Ctrl-C usually lands. */
static Io receive_frame(KelvoClientObject* self, const Connection& conn, kelvo_in_stream_t* in) {
    return wait_until(self, conn, POLLIN, true, [in] { return receive_step(in); });
}

/* Closes the exchange's socket, and leaves the client not connected if it
 * still held it (the socket object stays, so that close() and reconnect()
 * behave as usual). An OSError from the close is dropped, since the
 * descriptor is gone either way; any other error is left pending. */
static void end_connection(KelvoClientObject* self, const Connection& conn) {
    if (still_owned(self, conn)) {
        self->socket_fd = -1;
    }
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

static int client_push_impl(KelvoClientObject* self, const char* qname, const char* topic, PyObject* data) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return -1;
    }
    if (kelvo_bytes_as_cstr(data) == nullptr) {
        return -1;
    }
    Py_ssize_t length = PyBytes_GET_SIZE(data);
    if (kelvo_check_content_size(length) < 0) {
        return -1;
    }
    Connection conn;
    if (!take_connection(self, conn)) {
        kelvo_raise(NOT_CONNECTED);
        return -1;
    }
    PyRef content(Py_NewRef(data));
    const char* buffer = PyBytes_AS_STRING(content.get());
    auto size = static_cast<int32_t>(length);

    kelvo_out_stream_t* out = kelvo_out_stream_create(conn.fd);
    if (out == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    bool built;
    {
        GilRelease unlocked;
        built = build_push(out, qname, topic, buffer, size);
    }
    if (!built) {
        /* Nothing was sent: the connection is still in step. */
        kelvo_out_stream_destroy(&out);
        kelvo_raise(PUSH_ERROR);
        return -1;
    }

    PyRef lock(Py_NewRef(self->lock));
    if (lock_enter(lock.get()) < 0) {
        kelvo_out_stream_destroy(&out);
        return -1;
    }
    /* Closed or replaced while the frame was built: nothing was sent. */
    Io io = Io::lost;
    if (still_owned(self, conn)) {
        BusyMark busy(self, conn.fd);
        io = send_frame(self, conn, out);
        finish_exchange(self, conn, io);
    }
    int unlock_result = unlock_client(lock.get());
    {
        GilRelease unlocked;
        kelvo_out_stream_destroy(&out);
    }
    if (unlock_result < 0) {
        return -1;
    }
    switch (io) {
    case Io::done:
        return 0;
    case Io::lost:
        kelvo_raise(NOT_CONNECTED);
        return -1;
    case Io::failed:
        kelvo_raise(PUSH_ERROR);
        return -1;
    case Io::interrupted:
        return -1;
    }
    return -1;
}

static kelvo_message_t* client_raw_pop_impl(KelvoClientObject* self, const char* qname, const char* topic,
                                            int8_t timeout) {
    Connection conn;
    if (!take_connection(self, conn)) {
        kelvo_raise(NOT_CONNECTED);
        return nullptr;
    }
    kelvo_out_stream_t* out = kelvo_out_stream_create(conn.fd);
    if (out == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    bool built;
    {
        GilRelease unlocked;
        built = build_pop(out, qname, topic, timeout);
    }
    if (!built) {
        /* A request that cannot be written yields no message; nothing was
         * sent, so the connection is still in step. */
        kelvo_out_stream_destroy(&out);
        return nullptr;
    }
    kelvo_in_stream_t* in = kelvo_in_stream_create(conn.fd);
    if (in == nullptr) {
        kelvo_out_stream_destroy(&out);
        PyErr_NoMemory();
        return nullptr;
    }

    /* Held from the send until the response is in, so that each thread
     * reads the answer to its own request. */
    PyRef lock(Py_NewRef(self->lock));
    if (lock_enter(lock.get()) < 0) {
        kelvo_out_stream_destroy(&out);
        kelvo_in_stream_destroy(&in);
        return nullptr;
    }
    Io io = Io::lost;
    if (still_owned(self, conn)) {
        BusyMark busy(self, conn.fd);
        io = send_frame(self, conn, out);
        if (io == Io::done) {
            io = receive_frame(self, conn, in);
        }
        finish_exchange(self, conn, io);
    }
    int unlock_result = unlock_client(lock.get());

    kelvo_message_t* record = nullptr;
    {
        GilRelease unlocked;
        kelvo_out_stream_destroy(&out);
        if (io == Io::done && unlock_result == 0) {
            record = kelvo_in_stream_read_message(in);
        }
        kelvo_in_stream_destroy(&in);
    }
    if (unlock_result < 0) {
        return nullptr;
    }
    switch (io) {
    case Io::done:
        return record;
    case Io::lost:
        kelvo_raise(NOT_CONNECTED);
        return nullptr;
    case Io::failed:
        /* A connection that fails yields no message. */
        return nullptr;
    case Io::interrupted:
        return nullptr;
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

static PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"url", nullptr};
    PyObject* url;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:KelvoClient", const_cast<char**>(kwlist), &url)) {
        return nullptr;
    }
    KelvoClientObject* self = as_client(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    PyRef owner(reinterpret_cast<PyObject*>(self));
    self->socket = Py_NewRef(Py_None);
    self->lock = Py_NewRef(Py_None);
    self->url = Py_NewRef(Py_None);
    self->socket_fd = -1;
    self->busy_fd = -1;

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
    Py_VISIT(self->lock);
    Py_VISIT(self->url);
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
    Py_CLEAR(self->lock);
    Py_CLEAR(self->url);
    type->tp_free(op);
    Py_DECREF(type);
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
    PyRef hold(Py_NewRef(socket));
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
    PyRef url(Py_NewRef(self->url));
    PyRef protocol, rest;
    if (kelvo_split_in_two(url.get(), kelvo_globals.bytes_scheme_sep, protocol, rest) < 0) {
        return nullptr;
    }
    PyRef host, port_text;
    if (kelvo_split_in_two(rest.get(), kelvo_globals.bytes_port_sep, host, port_text) < 0) {
        return nullptr;
    }
    PyRef port(PyNumber_Long(port_text.get()));
    if (!port) {
        return nullptr;
    }
    PyRef address(PyTuple_Pack(2, host.get(), port.get()));
    if (!address) {
        return nullptr;
    }
    PyRef connected(PyObject_CallMethodOneArg(socket, kelvo_globals.str_connect, address.get()));
    if (!connected) {
        return nullptr;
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
    self->socket_fd = fd;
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
    if (fd >= 0 && fd == self->busy_fd) {
        /* Another thread's exchange is waiting on this descriptor. Closing
         * it now would free the number for the next socket of the process
         * while that thread still uses it; a shutdown ends its wait instead,
         * and it closes the socket itself once it is back. A failure here
         * means the connection is already dead, which ends the wait too. */
        (void)shutdown(fd, SHUT_RDWR);
    } else {
        PyRef closed(PyObject_CallMethodNoArgs(socket.get(), kelvo_globals.str_close));
        if (!closed) {
            return nullptr;
        }
    }
    /* Unless a connect() on another thread has put a new one in place. */
    if (self->socket == socket.get()) {
        Py_SETREF(self->socket, Py_NewRef(Py_None));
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

static PyMethodDef client_methods[] = {
    {"connect", kelvo_cfunc(client_connect), METH_NOARGS, nullptr},
    {"reconnect", kelvo_cfunc(client_reconnect), METH_NOARGS, nullptr},
    {"close", kelvo_cfunc(client_close), METH_NOARGS, nullptr},
    {"get_queue", kelvo_cfunc(client_get_queue), METH_VARARGS | METH_KEYWORDS, nullptr},
    KELVO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef client_getset[] = {
    {"url", client_get_url, client_set_url, nullptr, nullptr},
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
    int8_t timeout;
    if (kelvo_to_int8(timeout_arg, &timeout) < 0) {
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
    return kelvo_client_vtable.pop(remote, qname, topic_text, timeout);
}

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
