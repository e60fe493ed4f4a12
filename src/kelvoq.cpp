/* kelvoq.cpp - the extension module: its setup, the engine class and the
 * in-process queue class. */
#include "common.h"

#include <frameobject.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client.h"
#include "engine.h"
#include "queue.h"

/* ---------------------------------------------------------------------
 * Engine liveness
 *
 * A KelvoQueue keeps no reference to the KelvoEngine that made it, yet must
 * refuse to touch the core queue once that engine is destroyed. The engine
 * object and every queue object made from it share this record; the last
 * holder frees it.
 *
 * Calls that release the interpreter lock around the core count themselves
 * in `in_flight`, so that destroy can wait until every one of them has left
 * the engine before anything is freed: a call that saw the engine alive
 * always finishes with live memory.
 * --------------------------------------------------------------------- */

struct EngineLiveness {
    Py_ssize_t holders;         /* interpreter lock held */
    bool alive;                 /* interpreter lock held; false from destroy() on */
    std::atomic<int> in_flight; /* calls inside the core right now */
    std::atomic<int> destroyed; /* 1 once the core engine is freed */
    int64_t max_queued_bytes;   /* set once when the engine is made; 0: no limit */
};

static EngineLiveness* liveness_create() {
    void* memory = PyMem_Malloc(sizeof(EngineLiveness));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* liveness = new (memory) EngineLiveness();
    liveness->holders = 1;
    liveness->alive = true;
    return liveness;
}

static void liveness_release(EngineLiveness* liveness) {
    if (liveness != nullptr && --liveness->holders == 0) {
        liveness->~EngineLiveness();
        PyMem_Free(liveness);
    }
}

/* With the interpreter lock held: false when the engine is destroyed,
 * else the call is counted until engine_leave. */
static bool engine_enter(EngineLiveness* liveness) {
    if (!liveness->alive) {
        return false;
    }
    liveness->in_flight.fetch_add(1);
    return true;
}

/* Any thread, interpreter lock held or not. */
static void engine_leave(EngineLiveness* liveness) {
    if (liveness->in_flight.fetch_sub(1) == 1) {
        liveness->in_flight.notify_all();
    }
}

/* Interpreter lock released: returns once no call is inside the engine. */
static void wait_for_calls(EngineLiveness* liveness) {
    for (int calls = liveness->in_flight.load(); calls != 0; calls = liveness->in_flight.load()) {
        liveness->in_flight.wait(calls);
    }
}

static const char ENGINE_DESTROYED[] = "Engine is destroyed.";

/* ---------------------------------------------------------------------
 * KelvoEngine
 * --------------------------------------------------------------------- */

struct KelvoEngineObject {
    PyObject_HEAD
    kelvo_engine_t* handle; /* owned; NULL after destroy() */
    EngineLiveness* liveness;
};

struct KelvoEngineVTable {
    /* The core queue named by the bytes `name`, created on first use; a
     * borrowed handle, or NULL with an exception set. */
    kelvo_queue_t* (*_get_queue)(KelvoEngineObject* self, PyObject* name);
};

static kelvo_queue_t* engine_get_queue_impl(KelvoEngineObject* self, PyObject* name) {
    if (name == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return nullptr;
    }
    const char* text = kelvo_bytes_as_cstr(name);
    if (text == nullptr) {
        return nullptr;
    }
    if (self->handle == nullptr) {
        kelvo_raise(ENGINE_DESTROYED);
        return nullptr;
    }
    /* A short lookup under the engine's own lock; it never waits for us. */
    kelvo_queue_t* queue = kelvo_engine_get_queue(self->handle, text);
    if (queue == nullptr) {
        PyErr_NoMemory();
    }
    return queue;
}

static const KelvoEngineVTable engine_vtable = {engine_get_queue_impl};

static int default_thread_count(int32_t* out) {
    PyRef multiprocessing(kelvo_module_lookup(kelvo_globals.str_multiprocessing));
    if (!multiprocessing) {
        return -1;
    }
    PyRef count(PyObject_CallMethodNoArgs(multiprocessing.get(), kelvo_globals.str_cpu_count));
    if (!count) {
        return -1;
    }
    PyRef product(PyNumber_Multiply(count.get(), kelvo_globals.int_four));
    if (!product) {
        return -1;
    }
    return kelvo_to_int32(product.get(), out);
}

/* The keyword-only limits of KelvoEngine, in kelvo_engine_limits_t's
 * order. */
static const char* const LIMIT_NAMES[] = {
    "max_connections", "max_message_size", "max_queued_bytes", "max_pending_bytes_per_connection",
    "max_pending_bytes",
};
static constexpr int LIMIT_COUNT = 5;

static int64_t* limit_slot(kelvo_engine_limits_t* limits, int index) {
    int64_t* slots[LIMIT_COUNT] = {&limits->max_connections, &limits->max_message_size, &limits->max_queued_bytes,
                                   &limits->max_pending_per_connection, &limits->max_pending};
    return slots[index];
}

/* Each given limit (None keeps the default) replaces its default: an int,
 * 0 for no limit. 0, or -1 with TypeError or ValueError set. */
static int read_limits(PyObject* const* given, kelvo_engine_limits_t* limits) {
    kelvo_engine_default_limits(limits);
    for (int i = 0; i < LIMIT_COUNT; ++i) {
        if (given[i] == nullptr || given[i] == Py_None) {
            continue;
        }
        if (!PyLong_Check(given[i])) {
            PyErr_Format(PyExc_TypeError, "%s must be an int or None, not %.200s", LIMIT_NAMES[i],
                         Py_TYPE(given[i])->tp_name);
            return -1;
        }
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(given[i], &overflow);
        if (value == -1 && PyErr_Occurred()) {
            return -1;
        }
        if (overflow != 0 || value < 0) {
            PyErr_Format(PyExc_ValueError, "%s must be 0 (no limit) or a positive int below 2**63", LIMIT_NAMES[i]);
            return -1;
        }
        *limit_slot(limits, i) = value;
    }
    return 0;
}

/* max_deliveries (None or an int from 0, no limit, to 2**31-1) and
 * dead_letter_queue (None for "dead", or a str or bytes name of at most
 * 255 bytes without a zero byte, as bytes in `queue`). 0, or -1 with
 * TypeError or ValueError set. */
static int read_dead_letters(PyObject* max_arg, PyObject* queue_arg, int32_t* max_deliveries, PyRef& queue) {
    if (max_arg != nullptr && max_arg != Py_None) {
        if (!PyLong_Check(max_arg)) {
            PyErr_Format(PyExc_TypeError, "max_deliveries must be an int or None, not %.200s",
                         Py_TYPE(max_arg)->tp_name);
            return -1;
        }
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(max_arg, &overflow);
        if (value == -1 && PyErr_Occurred()) {
            return -1;
        }
        if (overflow != 0 || value < 0 || value > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "max_deliveries must be 0 (no limit) or a positive int below 2**31");
            return -1;
        }
        *max_deliveries = static_cast<int32_t>(value);
    }
    if (queue_arg == nullptr || queue_arg == Py_None) {
        queue.reset(PyBytes_FromString("dead"));
        return queue ? 0 : -1;
    }
    if (!PyUnicode_Check(queue_arg) && !PyBytes_Check(queue_arg)) {
        PyErr_Format(PyExc_TypeError, "dead_letter_queue must be a str or bytes, not %.200s",
                     Py_TYPE(queue_arg)->tp_name);
        return -1;
    }
    queue.reset(kelvoq::_to_bytes(queue_arg));
    if (!queue) {
        return -1;
    }
    if (!PyBytes_Check(queue.get())) {
        PyErr_SetString(PyExc_TypeError, "dead_letter_queue must be a str or bytes");
        return -1;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(queue.get());
    if (size == 0 || size > 255 || memchr(PyBytes_AS_STRING(queue.get()), 0, static_cast<size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "dead_letter_queue must be 1 to 255 bytes, without a zero byte");
        return -1;
    }
    return 0;
}

/* How the server listens, read from KelvoEngine's keywords; the paths are
 * owned (file-system encoded bytes or NULL). */
struct ListenArgs {
    int reuse_port = 0;
    int unix_mode = 0;
    PyRef cert, key, ca;
};

/* A path keyword: None, str, bytes or os.PathLike, as the file system takes
 * it. 0, or -1 with an exception set. */
static int read_path(PyObject* given, PyRef& out) {
    if (given == nullptr || given == Py_None) {
        return 0;
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(given, &converted)) {
        return -1;
    }
    out.reset(converted);
    return 0;
}

/* Checks the listening keywords against the URL's protocol. 0, or -1 with
 * ValueError or TypeError set. */
static int read_listen_args(const char* protocol, PyObject* reuse_port, PyObject* unix_mode, PyObject* cert,
                            PyObject* key, PyObject* ca, ListenArgs& out) {
    if (reuse_port != nullptr && (out.reuse_port = PyObject_IsTrue(reuse_port)) < 0) {
        return -1;
    }
    bool unix_socket = strcmp(protocol, "unix") == 0;
    bool tls = strcmp(protocol, "tls") == 0;
    if (unix_mode != nullptr && unix_mode != Py_None) {
        if (!PyLong_Check(unix_mode)) {
            PyErr_Format(PyExc_TypeError, "unix_mode must be an int or None, not %.200s", Py_TYPE(unix_mode)->tp_name);
            return -1;
        }
        long mode = PyLong_AsLong(unix_mode);
        if (mode == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            mode = -1;
        }
        if (mode < 0 || mode > 0777 || (mode & 0600) != 0600) {
            PyErr_SetString(PyExc_ValueError, "unix_mode must be permission bits from 0o600 to 0o777 that keep 0o600");
            return -1;
        }
        if (!unix_socket) {
            PyErr_SetString(PyExc_ValueError, "unix_mode needs a unix:// URL");
            return -1;
        }
        out.unix_mode = static_cast<int>(mode);
    }
    if (read_path(cert, out.cert) < 0 || read_path(key, out.key) < 0 || read_path(ca, out.ca) < 0) {
        return -1;
    }
    if (tls && (!out.cert || !out.key)) {
        PyErr_SetString(PyExc_ValueError, "a tls:// URL needs tls_cert and tls_key");
        return -1;
    }
    if (!tls && (out.cert || out.key || out.ca)) {
        PyErr_SetString(PyExc_ValueError, "tls_cert, tls_key and tls_ca need a tls:// URL");
        return -1;
    }
    return 0;
}

static PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"url",
                                   "num_threads",
                                   LIMIT_NAMES[0],
                                   LIMIT_NAMES[1],
                                   LIMIT_NAMES[2],
                                   LIMIT_NAMES[3],
                                   LIMIT_NAMES[4],
                                   "max_deliveries",
                                   "dead_letter_queue",
                                   "auth_token",
                                   "reuse_port",
                                   "unix_mode",
                                   "tls_cert",
                                   "tls_key",
                                   "tls_ca",
                                   nullptr};
    PyObject* url;
    PyObject* threads_arg = nullptr;
    PyObject* given[LIMIT_COUNT] = {};
    PyObject* max_deliveries_arg = nullptr;
    PyObject* dead_letter_arg = nullptr;
    PyObject* token_arg = nullptr;
    PyObject* reuse_port = nullptr;
    PyObject* unix_mode = nullptr;
    PyObject* tls_cert = nullptr;
    PyObject* tls_key = nullptr;
    PyObject* tls_ca = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$OOOOOOOOOOOOO:KelvoEngine", const_cast<char**>(kwlist), &url,
                                     &threads_arg, &given[0], &given[1], &given[2], &given[3], &given[4],
                                     &max_deliveries_arg, &dead_letter_arg, &token_arg, &reuse_port, &unix_mode,
                                     &tls_cert, &tls_key, &tls_ca)) {
        return nullptr;
    }
    int32_t max_deliveries = 0;
    PyRef dead_letter_queue;
    if (read_dead_letters(max_deliveries_arg, dead_letter_arg, &max_deliveries, dead_letter_queue) < 0) {
        return nullptr;
    }
    /* Only what it is given: an engine never takes a token from the
     * environment, so that none is required by surprise. */
    const char* token = nullptr;
    Py_ssize_t token_size = 0;
    if (kelvo_token_bytes(token_arg, false, &token, &token_size) < 0) {
        return nullptr;
    }
    int32_t num_threads = 0;
    if (threads_arg != nullptr && kelvo_to_int32(threads_arg, &num_threads) < 0) {
        return nullptr;
    }
    kelvo_engine_limits_t limits;
    if (read_limits(given, &limits) < 0) {
        return nullptr;
    }
    PyRef url_bytes(kelvoq::_to_bytes(url));
    if (!url_bytes) {
        return nullptr;
    }
    if (num_threads <= 0 && default_thread_count(&num_threads) < 0) {
        return nullptr;
    }

    PyRef protocol, host;
    int32_t port;
    if (kelvo_parse_url(url_bytes.get(), url, protocol, host, &port) < 0) {
        return nullptr;
    }
    const char* protocol_text = kelvo_bytes_as_cstr(protocol.get());
    const char* host_text = protocol_text ? kelvo_bytes_as_cstr(host.get()) : nullptr;
    if (host_text == nullptr) {
        return nullptr;
    }
    ListenArgs listen;
    if (read_listen_args(protocol_text, reuse_port, unix_mode, tls_cert, tls_key, tls_ca, listen) < 0) {
        return nullptr;
    }
    kelvo_listen_options_t options;
    memset(&options, 0, sizeof options);
    options.reuse_port = listen.reuse_port;
    options.unix_mode = listen.unix_mode;
    options.tls_cert = listen.cert ? PyBytes_AS_STRING(listen.cert.get()) : nullptr;
    options.tls_key = listen.key ? PyBytes_AS_STRING(listen.key.get()) : nullptr;
    options.tls_ca = listen.ca ? PyBytes_AS_STRING(listen.ca.get()) : nullptr;

    EngineLiveness* liveness = liveness_create();
    if (liveness == nullptr) {
        return PyErr_NoMemory();
    }
    auto* self = reinterpret_cast<KelvoEngineObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        liveness_release(liveness);
        return nullptr;
    }
    self->liveness = liveness;
    /* Binding the listening socket is quick (a name may take a lookup, and
     * certificates a read), and touches no Python object. */
    {
        GilRelease unlocked;
        self->handle = kelvo_engine_create_with(protocol_text, host_text, port, num_threads, &options);
    }
    if (self->handle == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    kelvo_engine_set_limits(self->handle, &limits);
    liveness->max_queued_bytes = limits.max_queued_bytes;
    /* Before any lease can exist: no other thread knows the engine yet. */
    if (kelvo_lease_set_dead_letters(kelvo_engine_get_leases(self->handle), max_deliveries,
                                     PyBytes_AS_STRING(dead_letter_queue.get())) < 0) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (token != nullptr && kelvo_engine_set_auth_token(self->handle, token, static_cast<size_t>(token_size)) != 0) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

static void engine_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<KelvoEngineObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    /* The queues outlive the object unless destroy() was called, since the
     * KelvoQueue objects handed out may still use them; the server does
     * not: left listening, it would keep the next engine from binding its
     * address (or, with reuse_port, take a share of its clients). */
    if (self->handle != nullptr) {
        GilRelease unlocked;
        kelvo_engine_shutdown_server(self->handle);
    }
    liveness_release(self->liveness);
    self->liveness = nullptr;
    type->tp_free(op);
    Py_DECREF(type);
}

static PyObject* engine_run(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<KelvoEngineObject*>(op);
    kelvo_engine_t* handle = self->handle;
    if (handle == nullptr || !engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    int result;
    {
        GilRelease unlocked;
        result = kelvo_engine_run(handle);
        engine_leave(self->liveness);
    }
    return PyLong_FromLong(result);
}

static PyObject* engine_stop(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<KelvoEngineObject*>(op);
    kelvo_engine_t* handle = self->handle;
    if (handle == nullptr || !engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    {
        GilRelease unlocked;
        kelvo_engine_stop(handle);
        engine_leave(self->liveness);
    }
    Py_RETURN_NONE;
}

static PyObject* engine_destroy(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<KelvoEngineObject*>(op);
    /* Held across the waits below, whatever happens to `self` meanwhile. */
    EngineLiveness* liveness = self->liveness;
    ++liveness->holders;
    kelvo_engine_t* handle = self->handle;
    /* Marked gone before other threads can run, so that no new call reaches
     * the engine or its queues; the calls already inside are woken (pops
     * end) and waited for. A destroy that finds another under way waits for
     * it, so that whoever returns from destroy() finds the port free. */
    self->handle = nullptr;
    liveness->alive = false;
    {
        GilRelease unlocked;
        if (handle != nullptr) {
            kelvo_engine_close(handle);
            wait_for_calls(liveness);
            kelvo_engine_destroy(&handle);
            liveness->destroyed.store(1);
            liveness->destroyed.notify_all();
        } else {
            liveness->destroyed.wait(0);
        }
    }
    liveness_release(liveness);
    Py_RETURN_NONE;
}

static PyObject* engine_get_queue(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"name", nullptr};
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:get_queue", const_cast<char**>(kwlist), &name)) {
        return nullptr;
    }
    PyRef name_bytes(kelvoq::_to_bytes(name));
    if (!name_bytes) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(kelvo_globals.queue_type), op,
                                        name_bytes.get(), nullptr);
}

/* A dict of the limits in force (0: no limit), or KelvoException once the
 * engine is destroyed. */
static PyObject* engine_get_limits(PyObject* op, void*) {
    kelvo_engine_t* handle = reinterpret_cast<KelvoEngineObject*>(op)->handle;
    if (handle == nullptr) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    kelvo_engine_limits_t limits;
    kelvo_engine_get_limits(handle, &limits);
    PyRef dict(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (int i = 0; i < LIMIT_COUNT; ++i) {
        PyRef value(PyLong_FromLongLong(*limit_slot(&limits, i)));
        if (!value || PyDict_SetItemString(dict.get(), LIMIT_NAMES[i], value.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

/* The engine's figures as a dict of str to int, in the core's order (the
 * same names a server's stats request answers with). */
static PyObject* engine_stats(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<KelvoEngineObject*>(op);
    kelvo_engine_t* handle = self->handle;
    if (handle == nullptr || !engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    kelvo_engine_stats_t stats;
    {
        /* Counting the topics of many queues takes the engine's lock a
         * while; other threads need not wait for it. */
        GilRelease unlocked;
        kelvo_engine_get_stats(handle, &stats);
        engine_leave(self->liveness);
    }
    const char* names[KELVO_STATS_ITEMS];
    int64_t values[KELVO_STATS_ITEMS];
    size_t count = kelvo_engine_stats_items(&stats, names, values, KELVO_STATS_ITEMS);
    PyRef dict(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        PyRef value(PyLong_FromLongLong(values[i]));
        if (!value || PyDict_SetItemString(dict.get(), names[i], value.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

static PyObject* engine_enter_context(PyObject* op, PyObject*) {
    return Py_NewRef(op);
}

/* Destroys the engine whatever ended the block; the exception, if any,
 * goes on. */
static PyObject* engine_exit_context(PyObject* op, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    return engine_destroy(op, nullptr);
}

static PyGetSetDef engine_getset[] = {
    {"limits", engine_get_limits, nullptr,
     "The engine's limits as a dict of int (0 means no limit), as given to the constructor or by default.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static const char engine_run_doc[] =
    "\n"
    "        Runs the engine forever. So remote producers and consumers are able to work with queues.\n"
    "        If the user just wants to use the engine locally then no need to run the engine.\n"
    "        Consider that \"run\" does not block the main thread.\n"
    "        ";

static const char engine_stop_doc[] =
    "\n"
    "        Stops the engine and then it is not serves to the remote clients.\n"
    "        However, the local threads inside the process can use the engine.\n"
    "        ";

static const char engine_get_queue_doc[] =
    "\n"
    "        Creates a new or returns an existed queue using the given name.\n"
    "\n"
    "        @param str name: queue name\n"
    "\n"
    "        @rtype: KelvoQueue\n"
    "        @return: instance of the created queue\n"
    "        ";

static const char engine_destroy_doc[] =
    "\n"
    "        Destroys the engine so all the queues are going to be destroyed and all resources will be freed.\n"
    "        After that nobody can use this engine.\n"
    "        ";

static const char engine_stats_doc[] =
    "\n"
    "        Returns what the engine holds and has done, as a dict of int: queues, topics, messages and\n"
    "        bytes stored now, connections, parked_pops, pushes and pops so far, the limits in force and\n"
    "        how often each was reached.\n"
    "\n"
    "        @rtype: dict\n"
    "        @raise KelvoException\n"
    "        ";

static const char engine_exit_doc[] =
    "\n"
    "        Destroys the engine at the end of a with block.\n"
    "        ";

static const char engine_doc[] =
    "\n"
    "    It is responsible to create queues and manipulate them.\n"
    "\n"
    "    Example:\n"
    "    >>> from kelvoq import KelvoEngine\n"
    "    >>> engine = KelvoEngine('tcp://127.0.0.1:33444')\n"
    "    >>> engine.run()\n"
    "    ";

static PyMethodDef engine_methods[] = {
    {"run", kelvo_cfunc(engine_run), METH_NOARGS, engine_run_doc},
    {"stop", kelvo_cfunc(engine_stop), METH_NOARGS, engine_stop_doc},
    {"get_queue", kelvo_cfunc(engine_get_queue), METH_VARARGS | METH_KEYWORDS, engine_get_queue_doc},
    {"destroy", kelvo_cfunc(engine_destroy), METH_NOARGS, engine_destroy_doc},
    {"stats", kelvo_cfunc(engine_stats), METH_NOARGS, engine_stats_doc},
    {"__enter__", kelvo_cfunc(engine_enter_context), METH_NOARGS, nullptr},
    {"__exit__", kelvo_cfunc(engine_exit_context), METH_FASTCALL, engine_exit_doc},
    KELVO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {Py_tp_doc, const_cast<char*>(engine_doc)},
    {0, nullptr},
};

static PyType_Spec engine_spec = {
    "kelvoq.KelvoEngine",
    sizeof(KelvoEngineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    engine_slots,
};

/* ---------------------------------------------------------------------
 * KelvoQueue
 * --------------------------------------------------------------------- */

struct KelvoQueueObject {
    PyObject_HEAD
    kelvo_queue_t* handle; /* borrowed from the core engine */
    EngineLiveness* liveness;
    kelvo_lease_table_t* leases; /* the engine's, borrowed like handle */
    PyObject* name;              /* bytes: the queue's name, for the lease table */
};

static PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"engine", "name", nullptr};
    PyObject* engine;
    PyObject* name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:KelvoQueue", const_cast<char**>(kwlist), &engine, &name)) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(engine, kelvo_globals.engine_type)) {
        kelvo_raise_arg_type("engine", kelvo_globals.engine_type->tp_name, engine);
        return nullptr;
    }
    if (name != Py_None && !PyBytes_CheckExact(name)) {
        kelvo_raise_arg_type("name", "bytes", name);
        return nullptr;
    }
    auto* owner = reinterpret_cast<KelvoEngineObject*>(engine);
    kelvo_queue_t* handle = engine_vtable._get_queue(owner, name);
    if (handle == nullptr) {
        return nullptr;
    }
    auto* self = reinterpret_cast<KelvoQueueObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->handle = handle;
    self->liveness = owner->liveness;
    ++self->liveness->holders;
    self->leases = kelvo_engine_get_leases(owner->handle);
    self->name = Py_NewRef(name);
    return reinterpret_cast<PyObject*>(self);
}

static void queue_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    Py_CLEAR(self->name);
    liveness_release(self->liveness);
    self->liveness = nullptr;
    type->tp_free(op);
    Py_DECREF(type);
}

/* ---- arguments of the fast methods -------------------------------------
 *
 * The queue's methods run in tight loops, where the generic argument parser
 * costs as much as the push itself. Their arguments are all required and may
 * come by position or by keyword; these read them straight from the
 * vectorcall array and word every error as the generic parser does, so that
 * callers see no difference. */

static bool keyword_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

/* Fills out[0..count) with borrowed references to the arguments named
 * `names`; 0, or -1 with TypeError. */
static int parse_required(const char* method, const char* const* names, int count, PyObject* const* args,
                          Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw > count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", method, count,
                     nargs == 0 ? "keyword " : "", count == 1 ? "" : "s", nargs + nkw);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        PyObject* value = i < nargs ? args[i] : nullptr;
        for (Py_ssize_t k = 0; value == nullptr && k < nkw; ++k) {
            if (keyword_is(PyTuple_GET_ITEM(kwnames, k), names[i])) {
                value = args[nargs + k];
            }
        }
        if (value == nullptr) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", method, names[i],
                         i + 1);
            return -1;
        }
        out[i] = value;
    }
    return 0;
}

/* The bytes a text argument stands for, as _to_bytes would make them, read
 * in place where that gives the same bytes: the buffer of exact bytes, or
 * the UTF-8 form of an exact str. Anything else goes through _to_bytes,
 * whose result `holder` keeps alive. The buffer is zero-terminated and lives
 * as long as `value` and `holder`. 0, or -1 with the exception of _to_bytes.
 *
 * An ASCII str is its own UTF-8; any other str keeps a UTF-8 copy of itself
 * once asked for one, for as long as it lives. Topics are short and used
 * over and over, so they keep theirs; a content is encoded into a
 * temporary instead (`ascii_in_place`), so that a large text the caller
 * holds on to does not grow by a copy that is never used again. */
struct TextView {
    const char* data;
    Py_ssize_t size;
};

static int view_text(PyObject* value, PyRef& holder, TextView* view, bool ascii_in_place = false) {
    if (PyBytes_CheckExact(value)) {
        view->data = PyBytes_AS_STRING(value);
        view->size = PyBytes_GET_SIZE(value);
        return 0;
    }
    if (PyUnicode_CheckExact(value) && (!ascii_in_place || PyUnicode_IS_ASCII(value))) {
        /* Raises encode's own UnicodeEncodeError for a lone surrogate. */
        view->data = PyUnicode_AsUTF8AndSize(value, &view->size);
        return view->data == nullptr ? -1 : 0;
    }
    /* A str subclass may override encode, and may even return None. */
    holder.reset(kelvoq::_to_bytes(value));
    if (!holder) {
        return -1;
    }
    view->data = kelvo_bytes_as_cstr(holder.get());
    if (view->data == nullptr) {
        return -1;
    }
    view->size = PyBytes_GET_SIZE(holder.get());
    return 0;
}

/* A content checked for its size as well; 0, or -1 with an exception. */
static int view_content(PyObject* value, PyRef& holder, TextView* view) {
    if (view_text(value, holder, view, true) < 0) {
        return -1;
    }
    return kelvo_check_content_size(view->size);
}

/* ---- timeouts ----------------------------------------------------------- */

/* pop's timeout in milliseconds (-1: no limit). Ints, and objects with an
 * integer conversion, are whole seconds in 32 bits as they always were, and
 * so is a float of one second or more, truncated; a float below one second
 * waits that fraction, as kelvo_timeout_ms reads it (which also refuses NaN
 * and too large a float). 0, or -1 with an exception. */
static int pop_timeout_ms(PyObject* value, int64_t* out) {
    if (PyFloat_Check(value)) {
        int32_t ms;
        if (kelvo_timeout_ms(value, &ms) < 0) {
            return -1;
        }
        double seconds = PyFloat_AS_DOUBLE(value);
        *out = ms > 0 && seconds >= 1.0 ? static_cast<int64_t>(seconds) * 1000 : ms;
        return 0;
    }
    int32_t seconds;
    if (kelvo_to_int32(value, &seconds) < 0) {
        return -1;
    }
    *out = seconds > 0 ? int64_t{seconds} * 1000 : -1;
    return 0;
}

/* ---- moving records ----------------------------------------------------- */

/* Room for the pointers and views of one batch. Small batches use the
 * stack; a larger one reuses a block that its thread keeps for the next
 * one: a fresh large allocation each call would make glibc's malloc sweep
 * its caches of small chunks, thousands of them after a batch of pops. A
 * batch that finds its thread's block in use (a signal handler's batch
 * inside one that waits), or that is too large to keep room for, takes a
 * block of its own. Made with the interpreter lock held; usable without
 * it. */
class BatchRoom {
public:
    /* data() is NULL, with MemoryError set, when no memory could be had. */
    explicit BatchRoom(size_t bytes) {
        if (bytes <= sizeof inline_) {
            data_ = inline_;
        } else if (!kept_.busy && bytes <= MAX_KEPT) {
            if (kept_.size < bytes) {
                void* grown = PyMem_RawRealloc(kept_.block, bytes);
                if (grown != nullptr) {
                    kept_.block = grown;
                    kept_.size = bytes;
                }
            }
            if (kept_.size >= bytes) {
                kept_.busy = true;
                data_ = kept_.block;
            }
        } else {
            data_ = PyMem_RawMalloc(bytes);
            own_ = data_;
        }
        if (data_ == nullptr) {
            PyErr_NoMemory();
        }
    }
    ~BatchRoom() {
        if (own_ != nullptr) {
            PyMem_RawFree(own_);
        } else if (data_ == kept_.block && data_ != nullptr) {
            kept_.busy = false;
        }
    }
    BatchRoom(const BatchRoom&) = delete;
    BatchRoom& operator=(const BatchRoom&) = delete;
    void* data() const { return data_; }

private:
    struct Kept {
        void* block = nullptr;
        size_t size = 0;
        bool busy = false;
        ~Kept() { PyMem_RawFree(block); }
    };
    /* Enough for a full pop_many (65,535 pointers) and for a push_many of
     * at least 16,384 items. */
    static constexpr size_t MAX_KEPT = 1 << 19;
    static thread_local Kept kept_;
    alignas(std::max_align_t) unsigned char inline_[2048];
    void* data_ = nullptr;
    void* own_ = nullptr;
};

thread_local BatchRoom::Kept BatchRoom::kept_;

/* A record holding a copy of `size` bytes at `source` (address 0, dated
 * now); NULL when out of memory. Interpreter lock released. */
static kelvo_message_t* copy_into_record(const char* source, Py_ssize_t size) {
    /* One block for the record and its content: one allocation a push. */
    return kelvo_message_create_copy(0, source, static_cast<size_t>(size));
}

static void destroy_records(kelvo_message_t** records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        kelvo_message_destroy(&records[i]);
    }
}

/* The exception of a push the core refused with `error` (its errno). */
/* The KelvoException of a push the core refused; `bytes` is the content the
 * push carried. A push larger than max_queued_bytes on its own is told
 * apart from one that finds the engine full: popping cannot help it. */
static PyObject* raise_push_refused(int error, int64_t bytes, const EngineLiveness* liveness) {
    if (error == ENOBUFS) {
        int64_t limit = liveness->max_queued_bytes;
        if (limit > 0 && bytes > limit) {
            PyErr_Format(kelvo_exception_type(),
                         "Queue push error: this push alone holds %lld bytes, more than max_queued_bytes "
                         "(%lld); split it or raise the limit.",
                         static_cast<long long>(bytes), static_cast<long long>(limit));
            return nullptr;
        }
        return kelvo_raise(
            "Queue push error: the engine already holds max_queued_bytes of queued messages; pop some first "
            "or raise the limit.");
    }
    return kelvo_raise("Queue push error.");
}

/* Destroys popped records once their contents are copied out. */
static void release_records(kelvo_message_t** records, size_t count) {
    GilRelease unlocked;
    destroy_records(records, count);
}

/* Puts popped records whose messages could not be made back at the head of
 * their topic, in order, as if never taken: nothing popped is lost because
 * a later step failed. Only when even that runs out of memory are they
 * destroyed. */
static void give_back_records(KelvoQueueObject* self, const char* topic, kelvo_message_t** records, size_t count) {
    if (count == 0) {
        return;
    }
    /* The exception set stays where it is: nothing below touches it. */
    if (engine_enter(self->liveness)) {
        GilRelease unlocked;
        if (kelvo_queue_push_front_many(self->handle, topic, records, count) != 0) {
            destroy_records(records, count);
        }
        engine_leave(self->liveness);
    } else {
        /* The engine is gone with its topics: nothing to give back to. */
        release_records(records, count);
    }
}

/* Waits up to `timeout_ms` (0: not at all; negative: without limit) for
 * messages of the topic and takes up to `max_count` consecutive ones into
 * `out`. The deadline is kept here, on the monotonic clock, so that a wait
 * cut short by a signal handler that returns goes on for what is left; the
 * clock is read only once there is something to wait for. Returns how many
 * came (0 when none did in time), or -1 with an exception: a handler
 * raised, or destroy() ended the wait. */
/* What wait_for_records takes with: a pop, or for a reserve
 * (`leases` not NULL) the lease table's first step, which stamps what it
 * takes. Interpreter lock released. */
static size_t take_records(kelvo_queue_t* handle, kelvo_lease_table_t* leases, kelvo_fifo_t** fifo,
                           const char* topic, kelvo_message_t** out, size_t max_count, int64_t timeout_ms) {
    if (leases == nullptr) {
        return kelvo_queue_pop_many(handle, topic, out, max_count, timeout_ms);
    }
    if (*fifo == nullptr) {
        *fifo = kelvo_queue_get_topic(handle, topic);
        if (*fifo == nullptr) {
            errno = ENOMEM;
            return 0;
        }
    }
    return kelvo_lease_reserve_many(leases, *fifo, out, max_count, timeout_ms);
}

/* With `leases`, a reserve: *fifo gets the topic's FIFO (valid as long as
 * the engine) once it is known. */
static Py_ssize_t wait_for_records(KelvoQueueObject* self, const char* topic, kelvo_message_t** out,
                                   size_t max_count, int64_t timeout_ms, kelvo_lease_table_t* leases = nullptr,
                                   kelvo_fifo_t** fifo = nullptr) {
    kelvo_fifo_t* unused = nullptr;
    if (fifo == nullptr) {
        fifo = &unused;
    }
    kelvo_queue_t* handle = self->handle;
    EngineLiveness* liveness = self->liveness;
    int64_t deadline = -1;
    for (bool first = true;; first = false) {
        if (!engine_enter(liveness)) {
            kelvo_raise(ENGINE_DESTROYED);
            return -1;
        }
        size_t count;
        int error;
        {
            GilRelease unlocked;
            if (first) {
                count = take_records(handle, leases, fifo, topic, out, max_count, 0);
                error = errno;
                if (count == 0 && error == ETIMEDOUT && timeout_ms != 0) {
                    deadline = timeout_ms > 0 ? kelvo_monotonic_ms() + timeout_ms : -1;
                    count = take_records(handle, leases, fifo, topic, out, max_count, timeout_ms);
                    error = errno;
                }
            } else {
                int64_t left = -1;
                if (deadline >= 0) {
                    left = deadline - kelvo_monotonic_ms();
                    left = left > 0 ? left : 0;
                }
                count = take_records(handle, leases, fifo, topic, out, max_count, left);
                error = errno;
            }
            engine_leave(liveness);
        }
        if (count > 0) {
            return static_cast<Py_ssize_t>(count);
        }
        if (!liveness->alive) {
            /* Woken by destroy() on another thread. */
            kelvo_raise(ENGINE_DESTROYED);
            return -1;
        }
        /* Handlers run here; one that raises (Ctrl-C) ends the wait. */
        if (PyErr_CheckSignals() < 0) {
            return -1;
        }
        /* A wait that failed (a lock, a semaphore, memory) is an error,
         * never an empty answer. ECANCELED: the engine closed the topic. */
        if (error != EINTR && error != ETIMEDOUT && error != ECANCELED) {
            errno = error;
            kelvo_raise("Queue pop error.");
            return -1;
        }
        if (error != EINTR || timeout_ms == 0 || (deadline >= 0 && kelvo_monotonic_ms() >= deadline)) {
            return 0;
        }
    }
}

/* pop and pop_nowait: a KelvoMessage, or None when none came in time. */
static PyObject* pop_one(KelvoQueueObject* self, const char* topic, int64_t timeout_ms) {
    kelvo_message_t* record = nullptr;
    Py_ssize_t count = wait_for_records(self, topic, &record, 1, timeout_ms);
    if (count <= 0) {
        return count < 0 ? nullptr : Py_NewRef(Py_None);
    }
    PyObject* message = kelvo_message_from_record(record);
    if (message == nullptr) {
        give_back_records(self, topic, &record, 1);
        return nullptr;
    }
    release_records(&record, 1);
    return message;
}

/* ---- methods ------------------------------------------------------------ */

static PyObject* queue_push(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "content"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[2];
    if (parse_required("push", names, 2, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    PyRef topic_holder, content_holder;
    TextView topic, content;
    if (view_text(given[0], topic_holder, &topic) < 0 || view_content(given[1], content_holder, &content) < 0) {
        return nullptr;
    }
    if (!engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    /* The arguments (and the holders) stay referenced until we return, so
     * both buffers remain valid while the interpreter lock is released. */
    int result = -1;
    int error = ENOMEM;
    {
        GilRelease unlocked;
        kelvo_message_t* record = copy_into_record(content.data, content.size);
        if (record != nullptr) {
            result = kelvo_queue_push(self->handle, topic.data, record);
            if (result != 0) {
                error = errno;
                kelvo_message_destroy(&record);
            }
        }
        engine_leave(self->liveness);
    }
    if (result != 0) {
        return raise_push_refused(error, content.size, self->liveness);
    }
    Py_RETURN_NONE;
}

/* The items of a list, each referenced for as long as the guard lives. */
class HeldItems {
public:
    HeldItems() = default;
    ~HeldItems() {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            Py_DECREF(items_[i]);
        }
    }
    HeldItems(const HeldItems&) = delete;
    HeldItems& operator=(const HeldItems&) = delete;
    /* Fills `room` (room for the list's size) with the items; no Python
     * code runs meanwhile, so the list cannot change under it. */
    void hold(PyObject* list, PyObject** room) {
        items_ = room;
        count_ = PyList_GET_SIZE(list);
        for (Py_ssize_t i = 0; i < count_; ++i) {
            items_[i] = Py_NewRef(PyList_GET_ITEM(list, i));
        }
    }
    PyObject* const* items() const { return items_; }

private:
    PyObject** items_ = nullptr;
    Py_ssize_t count_ = 0;
};

static PyObject* queue_push_many(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "contents"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[2];
    if (parse_required("push_many", names, 2, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    PyRef topic_holder;
    TextView topic;
    if (view_text(given[0], topic_holder, &topic) < 0) {
        return nullptr;
    }
    /* A text is iterable too, and would go out one character (or byte
     * value) at a time: surely not what was meant. Worded as the remote
     * queue words it. */
    if (PyUnicode_Check(given[1]) || PyBytes_Check(given[1])) {
        PyErr_Format(PyExc_TypeError, "contents must be an iterable of str or bytes, not %.200s",
                     Py_TYPE(given[1])->tp_name);
        return nullptr;
    }
    /* The items must stay put while the interpreter lock is released: a
     * tuple does; a list could lose the very items being copied, so its
     * items are referenced here first; any other iterable becomes a
     * tuple. */
    PyRef tuple;
    PyObject* list = PyList_Check(given[1]) ? given[1] : nullptr;
    if (list == nullptr) {
        tuple.reset(PySequence_Tuple(given[1]));
        if (!tuple) {
            return nullptr;
        }
    }
    Py_ssize_t count = list != nullptr ? PyList_GET_SIZE(list) : PyTuple_GET_SIZE(tuple.get());
    /* One room for the three arrays, in this order; none has a stricter
     * alignment than the one before it. */
    size_t each = sizeof(TextView) + sizeof(kelvo_message_t*) + (list != nullptr ? sizeof(PyObject*) : 0);
    BatchRoom room(static_cast<size_t>(count) * each);
    if (room.data() == nullptr) {
        return nullptr;
    }
    auto* views = static_cast<TextView*>(room.data());
    auto* records = reinterpret_cast<kelvo_message_t**>(views + count);
    HeldItems held;
    if (list != nullptr) {
        held.hold(list, reinterpret_cast<PyObject**>(records + count));
    }
    PyObject* const* items = list != nullptr ? held.items() : &PyTuple_GET_ITEM(tuple.get(), 0);
    /* Encodings made by str subclasses, kept alive until we return. */
    PyRef made;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef holder;
        if (view_content(items[i], holder, &views[i]) < 0) {
            return nullptr;
        }
        if (holder) {
            if (!made) {
                made.reset(PyList_New(0));
            }
            if (!made || PyList_Append(made.get(), holder.get()) < 0) {
                return nullptr;
            }
        }
    }
    if (!engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    int result = -1;
    int error = ENOMEM;
    {
        GilRelease unlocked;
        size_t copied = 0;
        while (copied < static_cast<size_t>(count)) {
            const TextView& view = views[copied];
            records[copied] = copy_into_record(view.data, view.size);
            if (records[copied] == nullptr) {
                break;
            }
            ++copied;
        }
        if (copied == static_cast<size_t>(count)) {
            result = count == 0 ? 0 : kelvo_queue_push_many(self->handle, topic.data, records, copied);
            error = errno;
        }
        if (result != 0) {
            destroy_records(records, copied);
        }
        engine_leave(self->liveness);
    }
    if (result != 0) {
        int64_t bytes = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            bytes += static_cast<int64_t>(views[i].size);
        }
        return raise_push_refused(error, bytes, self->liveness);
    }
    Py_RETURN_NONE;
}

static PyObject* queue_pop(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "timeout"};
    PyObject* given[2];
    if (parse_required("pop", names, 2, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    int64_t timeout_ms;
    if (pop_timeout_ms(given[1], &timeout_ms) < 0) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    return pop_one(reinterpret_cast<KelvoQueueObject*>(op), topic.data, timeout_ms);
}

static PyObject* queue_pop_nowait(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic"};
    PyObject* given[1];
    if (parse_required("pop_nowait", names, 1, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    return pop_one(reinterpret_cast<KelvoQueueObject*>(op), topic.data, 0);
}

/* The length to make pop_many's list with, before any record is taken:
 * made after, its item array (a large block past 64 messages) would be
 * asked for just after the core freed a batch of small blocks, which
 * glibc's malloc then sweeps together on the spot, slowing every allocation
 * that follows. max_count itself up to 1,024; above, what the topic holds
 * now, at least 1,024. The list is cut to what came, or made anew for a
 * batch that outgrew it. */
static Py_ssize_t planned_batch(KelvoQueueObject* self, const char* topic, Py_ssize_t max_count) {
    constexpr Py_ssize_t ALWAYS = 1024;
    if (max_count <= ALWAYS || !self->liveness->alive) {
        return max_count < ALWAYS ? max_count : ALWAYS;
    }
    /* A short count under the queue's locks; see queue_size. */
    auto stored = static_cast<Py_ssize_t>(kelvo_queue_size(self->handle, topic));
    return stored < ALWAYS ? ALWAYS : (stored < max_count ? stored : max_count);
}

static PyObject* queue_pop_many(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "max_count", "timeout"};
    PyObject* given[3];
    if (parse_required("pop_many", names, 3, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    int32_t max_count;
    int32_t timeout_ms;
    if (kelvo_max_count(given[1], &max_count) < 0 || kelvo_timeout_ms(given[2], &timeout_ms) < 0) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    BatchRoom room(static_cast<size_t>(max_count) * sizeof(kelvo_message_t*));
    if (room.data() == nullptr) {
        return nullptr;
    }
    auto* records = static_cast<kelvo_message_t**>(room.data());
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyRef list(PyList_New(planned_batch(self, topic.data, max_count)));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t count = wait_for_records(self, topic.data, records, static_cast<size_t>(max_count), timeout_ms);
    if (count < 0) {
        return nullptr;
    }
    Py_ssize_t planned = PyList_GET_SIZE(list.get());
    if (count > planned) {
        list.reset(PyList_New(count));
    } else if (count < planned && PyList_SetSlice(list.get(), count, planned, nullptr) < 0) {
        list.reset(nullptr);
    }
    for (Py_ssize_t i = 0; list && i < count; ++i) {
        PyObject* message = kelvo_message_from_record(records[i]);
        if (message == nullptr) {
            list.reset(nullptr);
            break;
        }
        PyList_SET_ITEM(list.get(), i, message);
    }
    if (!list) {
        /* The messages already made go with the list; the records all go
         * back, the whole batch in order. */
        give_back_records(self, topic.data, records, static_cast<size_t>(count));
        return nullptr;
    }
    release_records(records, static_cast<size_t>(count));
    return list.release();
}

static PyObject* queue_size(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[1];
    if (parse_required("size", names, 1, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    /* A short count under the queue's locks, which are never held while
     * waiting for us; destroy() cannot free the engine while we hold the
     * interpreter lock and see it alive. */
    if (!self->liveness->alive) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    return PyLong_FromSize_t(kelvo_queue_size(self->handle, topic.data));
}

/* ---- leases ------------------------------------------------------------- */

/* Like parse_required, for methods whose last `count - required` arguments
 * may be left out (their slots are then NULL). */
static int parse_optional(const char* method, const char* const* names, int required, int count,
                          PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw > count) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", method, count,
                     nargs == 0 ? "keyword " : "", count == 1 ? "" : "s", nargs + nkw);
        return -1;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        bool known = false;
        for (int i = 0; i < count; ++i) {
            known = known || keyword_is(PyTuple_GET_ITEM(kwnames, k), names[i]);
        }
        if (!known) {
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", method,
                         PyTuple_GET_ITEM(kwnames, k));
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        PyObject* value = i < nargs ? args[i] : nullptr;
        for (Py_ssize_t k = 0; value == nullptr && k < nkw; ++k) {
            if (keyword_is(PyTuple_GET_ITEM(kwnames, k), names[i])) {
                value = args[nargs + k];
            }
        }
        if (value == nullptr && i < required) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", method, names[i],
                         i + 1);
            return -1;
        }
        out[i] = value;
    }
    return 0;
}

/* The reserve's default lease, 30 seconds. */
static constexpr int32_t DEFAULT_LEASE_MS = 30000;

/* reserve and reserve_many: waits like pop (or pop_many), takes up to
 * `max_count` messages with the lease table's first step, makes their
 * KelvoMessages, and only then leases them to the engine's local holder:
 * once granted, a message may be redelivered and freed by another thread.
 * A list, or the one message or None when `single`. */
static PyObject* reserve_records(KelvoQueueObject* self, const char* topic, int32_t max_count, int64_t timeout_ms,
                                 int32_t lease_ms, bool single) {
    BatchRoom room(static_cast<size_t>(max_count) * sizeof(kelvo_message_t*));
    if (room.data() == nullptr) {
        return nullptr;
    }
    /* Counted inside the engine from the wait to the grant, so that a
     * destroy() on another thread waits for the records to be leased (it
     * then ends the leases) instead of freeing the table under us. */
    if (!engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    struct Leave {
        EngineLiveness* liveness;
        ~Leave() { engine_leave(liveness); }
    } leave{self->liveness};
    auto* records = static_cast<kelvo_message_t**>(room.data());
    kelvo_fifo_t* fifo = nullptr;
    Py_ssize_t count =
        wait_for_records(self, topic, records, static_cast<size_t>(max_count), timeout_ms, self->leases, &fifo);
    if (count < 0) {
        return nullptr;
    }
    if (count == 0) {
        return single ? Py_NewRef(Py_None) : PyList_New(0);
    }
    PyRef list(PyList_New(count));
    for (Py_ssize_t i = 0; list && i < count; ++i) {
        kelvo_message_t* record = records[i];
        Py_ssize_t size = record->size > 0 ? record->size : 0;
        PyRef content(PyBytes_FromStringAndSize(size > 0 ? static_cast<const char*>(record->content) : nullptr, size));
        PyObject* message = content ? kelvo_message_make_reserved(content.get(), record->creation_date, record->id,
                                                                  record->deliveries)
                                    : nullptr;
        if (message == nullptr) {
            list.reset(nullptr);
            break;
        }
        PyList_SET_ITEM(list.get(), i, message);
    }
    auto given = static_cast<size_t>(count);
    if (list && (fifo == nullptr || kelvo_lease_grant(self->leases, kelvo_lease_local_holder(self->leases),
                                                      PyBytes_AS_STRING(self->name), topic, fifo, records, given,
                                                      lease_ms) != 0)) {
        list.reset(nullptr);
        PyErr_NoMemory();
    }
    if (!list) {
        /* Never delivered: back to the head, as if never reserved. */
        if (fifo != nullptr) {
            kelvo_lease_give_back(self->leases, fifo, records, given);
        } else {
            release_records(records, given);
        }
        return nullptr;
    }
    if (single) {
        return Py_NewRef(PyList_GET_ITEM(list.get(), 0));
    }
    return list.release();
}

static PyObject* queue_reserve(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "timeout", "lease"};
    PyObject* given[3];
    if (parse_optional("reserve", names, 2, 3, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    int64_t timeout_ms;
    int32_t lease_ms = DEFAULT_LEASE_MS;
    if (pop_timeout_ms(given[1], &timeout_ms) < 0 || (given[2] != nullptr && kelvo_lease_ms(given[2], false, &lease_ms) < 0)) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    return reserve_records(reinterpret_cast<KelvoQueueObject*>(op), topic.data, 1, timeout_ms, lease_ms, true);
}

static PyObject* queue_reserve_many(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic", "max_count", "timeout", "lease"};
    PyObject* given[4];
    if (parse_optional("reserve_many", names, 3, 4, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    int32_t max_count;
    int32_t timeout_ms;
    int32_t lease_ms = DEFAULT_LEASE_MS;
    if (kelvo_max_count(given[1], &max_count) < 0 || kelvo_timeout_ms(given[2], &timeout_ms) < 0 ||
        (given[3] != nullptr && kelvo_lease_ms(given[3], false, &lease_ms) < 0)) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    return reserve_records(reinterpret_cast<KelvoQueueObject*>(op), topic.data, max_count, timeout_ms, lease_ms,
                           false);
}

/* The lease calls below take the table's lock for a short step, never held
 * while anyone waits for the interpreter lock, so they keep it; the engine
 * cannot be destroyed meanwhile (see queue_size). */
static kelvo_lease_table_t* live_leases(KelvoQueueObject* self) {
    if (!self->liveness->alive) {
        kelvo_raise(ENGINE_DESTROYED);
        return nullptr;
    }
    return self->leases;
}

static PyObject* queue_ack(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"message_or_id"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[1];
    uint64_t id;
    if (parse_required("ack", names, 1, args, nargs, kwnames, given) < 0 || kelvo_lease_id(given[0], "ack", &id) < 0) {
        return nullptr;
    }
    kelvo_lease_table_t* leases = live_leases(self);
    if (leases == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(kelvo_lease_ack(leases, kelvo_lease_local_holder(leases), id));
}

static PyObject* queue_ack_many(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"messages_or_ids"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[1];
    uint64_t* ids;
    Py_ssize_t count;
    if (parse_required("ack_many", names, 1, args, nargs, kwnames, given) < 0 ||
        kelvo_lease_ids(given[0], "ack_many", &ids, &count) < 0) {
        return nullptr;
    }
    kelvo_lease_table_t* leases = live_leases(self);
    size_t acked = 0;
    if (leases != nullptr) {
        acked = kelvo_lease_ack_many(leases, kelvo_lease_local_holder(leases), ids, static_cast<size_t>(count));
    }
    PyMem_Free(ids);
    return leases != nullptr ? PyLong_FromSize_t(acked) : nullptr;
}

static PyObject* queue_release(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"message_or_id", "delay"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[2];
    uint64_t id;
    int32_t delay_ms = 0;
    if (parse_optional("release", names, 1, 2, args, nargs, kwnames, given) < 0 ||
        kelvo_lease_id(given[0], "release", &id) < 0 || (given[1] != nullptr && kelvo_delay_ms(given[1], &delay_ms) < 0)) {
        return nullptr;
    }
    kelvo_lease_table_t* leases = live_leases(self);
    if (leases == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(kelvo_lease_release(leases, kelvo_lease_local_holder(leases), id, delay_ms));
}

static PyObject* queue_touch(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"message_or_id", "lease"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[2];
    uint64_t id;
    int32_t lease_ms = 0;
    if (parse_optional("touch", names, 1, 2, args, nargs, kwnames, given) < 0 ||
        kelvo_lease_id(given[0], "touch", &id) < 0 || (given[1] != nullptr && kelvo_lease_ms(given[1], true, &lease_ms) < 0)) {
        return nullptr;
    }
    kelvo_lease_table_t* leases = live_leases(self);
    if (leases == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(kelvo_lease_touch(leases, kelvo_lease_local_holder(leases), id, lease_ms));
}

static PyObject* queue_leased(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"topic"};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* given[1];
    if (parse_required("leased", names, 1, args, nargs, kwnames, given) < 0) {
        return nullptr;
    }
    PyRef holder;
    TextView topic;
    if (view_text(given[0], holder, &topic) < 0) {
        return nullptr;
    }
    kelvo_lease_table_t* leases = live_leases(self);
    if (leases == nullptr) {
        return nullptr;
    }
    return PyLong_FromLongLong(kelvo_lease_count(leases, PyBytes_AS_STRING(self->name), topic.data));
}

static const char queue_reserve_doc[] =
    "\n"
    "        Waits like pop, but the message stays in the engine, leased to this process for\n"
    "        `lease` seconds (0.001 to 86400): ack it when done, or it comes back to the head\n"
    "        of its topic for another consumer.\n"
    "\n"
    "        @rtype: KelvoMessage (with id and deliveries) or None\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_reserve_many_doc[] =
    "\n"
    "        Waits like pop_many and leases up to max_count messages for `lease` seconds.\n"
    "\n"
    "        @rtype: list of KelvoMessage, empty when none came in time\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_ack_doc[] =
    "\n"
    "        Acknowledges a reserved message (or its id): True when this process still held\n"
    "        its lease and the message is now gone; False otherwise.\n"
    "        ";

static const char queue_ack_many_doc[] =
    "\n"
    "        Acknowledges every message (or id) of an iterable; returns how many were held.\n"
    "        ";

static const char queue_release_doc[] =
    "\n"
    "        Gives a reserved message back to the head of its topic, at once or after `delay`\n"
    "        seconds (0 to 86400); True when this process held its lease.\n"
    "        ";

static const char queue_touch_doc[] =
    "\n"
    "        Renews a lease from now, for `lease` seconds or, when None, the reserve's lease;\n"
    "        True when this process held it.\n"
    "        ";

static const char queue_leased_doc[] =
    "\n"
    "        Counts the messages of the topic leased now (size() counts only ready ones).\n"
    "        ";

static const char queue_push_doc[] =
    "\n"
    "        Pushes a new content into the queue categorizing by the topic.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param str content: content as bytes\n"
    "        ";

static const char queue_pop_doc[] =
    "\n"
    "        Pops data from the queue categorizing by the given topic. You need to specify timeout in seconds.\n"
    "        If after the given timeout it could not acquire a data it would return None.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param int timeout: timeout in seconds\n"
    "\n"
    "        @rtype: KelvoMessage\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_push_many_doc[] =
    "\n"
    "        Pushes every content of an iterable to the topic, in order, as one batch.\n"
    "        Every item is checked before any is pushed: when one is refused, nothing is pushed.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param iterable contents: contents as str or bytes\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_pop_many_doc[] =
    "\n"
    "        Waits up to timeout seconds (0 or less: without limit) for a message of the topic,\n"
    "        then takes it with up to max_count - 1 more that follow it, without waiting further.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param int max_count: most messages to take, 1 to 65535\n"
    "        @param float timeout: timeout in seconds, to the millisecond\n"
    "\n"
    "        @rtype: list of KelvoMessage, empty when none came in time\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_pop_nowait_doc[] =
    "\n"
    "        Pops the oldest message of the topic if there is one, without waiting.\n"
    "\n"
    "        @param str topic: topic key\n"
    "\n"
    "        @rtype: KelvoMessage or None\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_size_doc[] =
    "\n"
    "        Counts the messages waiting in the topic now; 0 for a topic never used.\n"
    "\n"
    "        @param str topic: topic key\n"
    "\n"
    "        @rtype: int\n"
    "        @raise KelvoException\n"
    "        ";

static const char queue_doc[] =
    "\n"
    "    This class is responsible to push data to the queue or pop from it.\n"
    "\n"
    "    Example:\n"
    "    >>> from kelvoq import KelvoEngine\n"
    "    >>> engine = KelvoEngine('tcp://127.0.0.1:33444')\n"
    "    >>> queue = engine.get_queue('test')\n"
    "    >>> queue.push('topic-0', 'data-0')\n"
    "    >>> queue.pop('topic-0', 2)\n"
    "    ";

static constexpr int FASTCALL_KW = METH_FASTCALL | METH_KEYWORDS;

static PyMethodDef queue_methods[] = {
    {"push", kelvo_cfunc(queue_push), FASTCALL_KW, queue_push_doc},
    {"pop", kelvo_cfunc(queue_pop), FASTCALL_KW, queue_pop_doc},
    {"push_many", kelvo_cfunc(queue_push_many), FASTCALL_KW, queue_push_many_doc},
    {"pop_many", kelvo_cfunc(queue_pop_many), FASTCALL_KW, queue_pop_many_doc},
    {"pop_nowait", kelvo_cfunc(queue_pop_nowait), FASTCALL_KW, queue_pop_nowait_doc},
    {"size", kelvo_cfunc(queue_size), FASTCALL_KW, queue_size_doc},
    {"reserve", kelvo_cfunc(queue_reserve), FASTCALL_KW, queue_reserve_doc},
    {"reserve_many", kelvo_cfunc(queue_reserve_many), FASTCALL_KW, queue_reserve_many_doc},
    {"ack", kelvo_cfunc(queue_ack), FASTCALL_KW, queue_ack_doc},
    {"ack_many", kelvo_cfunc(queue_ack_many), FASTCALL_KW, queue_ack_many_doc},
    {"release", kelvo_cfunc(queue_release), FASTCALL_KW, queue_release_doc},
    {"touch", kelvo_cfunc(queue_touch), FASTCALL_KW, queue_touch_doc},
    {"leased", kelvo_cfunc(queue_leased), FASTCALL_KW, queue_leased_doc},
    KELVO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot queue_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {Py_tp_methods, queue_methods},
    {Py_tp_doc, const_cast<char*>(queue_doc)},
    {0, nullptr},
};

static PyType_Spec queue_spec = {
    "kelvoq.KelvoQueue",
    sizeof(KelvoQueueObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    queue_slots,
};

/* ---------------------------------------------------------------------
 * Module
 * --------------------------------------------------------------------- */

/* The interpreter that first imported the module; the core and the
 * module-wide objects are shared by the whole process, so no other
 * interpreter may load it. */
static int64_t owner_interpreter = -1;

/* Copies one attribute of what the import system found for the module onto
 * the module object, the way the interpreter sets up its own modules. */
static int copy_found_attr(PyObject* module, PyObject* found, const char* from, const char* to, bool skip_none) {
    PyRef value(PyObject_GetAttrString(found, from));
    if (!value) {
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyObject_SetAttrString(module, to, value.get());
}

static PyObject* module_create(PyObject* found, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (owner_interpreter == -1) {
        owner_interpreter = current;
    } else if (owner_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (kelvo_globals.module != nullptr) {
        return Py_NewRef(kelvo_globals.module);
    }
    PyRef name(PyObject_GetAttrString(found, "name"));
    if (!name) {
        return nullptr;
    }
    PyRef module(PyModule_NewObject(name.get()));
    if (!module || copy_found_attr(module.get(), found, "loader", "__loader__", false) < 0 ||
        copy_found_attr(module.get(), found, "origin", "__file__", false) < 0 ||
        copy_found_attr(module.get(), found, "parent", "__package__", false) < 0 ||
        copy_found_attr(module.get(), found, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

/* Binds a freshly made class (a new reference, or NULL) in the module. */
static int add_type(PyObject* module, const char* name, PyObject* type) {
    if (type == nullptr) {
        return -1;
    }
    int result = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    return result;
}

/* Imports `module_name` and binds it (or its attribute `attr`) as `as`. */
static int import_into(PyObject* module, const char* module_name, const char* attr, const char* as) {
    PyRef imported(PyImport_ImportModule(module_name));
    if (!imported) {
        return -1;
    }
    if (attr == nullptr) {
        return PyModule_AddObjectRef(module, as, imported.get());
    }
    PyRef value(PyObject_GetAttrString(imported.get(), attr));
    if (!value) {
        return -1;
    }
    return PyModule_AddObjectRef(module, as, value.get());
}

static int set_version(PyObject* module) {
    PyRef version(PyObject_GetAttrString(module, "version"));
    PyRef not_found(version ? PyObject_GetAttrString(module, "PackageNotFoundError") : nullptr);
    if (!not_found) {
        return -1;
    }
    PyRef text(PyObject_CallFunction(version.get(), "s", "kelvoq"));
    if (!text) {
        if (!PyErr_ExceptionMatches(not_found.get())) {
            return -1;
        }
        PyErr_Clear();
        text.reset(PyUnicode_FromString("0+unknown"));
        if (!text) {
            return -1;
        }
    }
    return PyModule_AddObjectRef(module, "__version__", text.get());
}

static int module_body(PyObject* module) {
    if (kelvo_common_init_constants() < 0) {
        return -1;
    }
    /* Every class exists before any import below runs. */
    if (add_type(module, "KelvoMessage", kelvo_message_type_create()) < 0 ||
        add_type(module, "KelvoClient", kelvo_client_type_create()) < 0 ||
        add_type(module, "KelvoWQueue", kelvo_wqueue_type_create()) < 0 ||
        add_type(module, "KelvoQueue", kelvo_make_type(&queue_spec, &kelvo_globals.queue_type)) < 0 ||
        add_type(module, "KelvoEngine", kelvo_make_type(&engine_spec, &kelvo_globals.engine_type)) < 0) {
        return -1;
    }
    if (import_into(module, "importlib.metadata", "PackageNotFoundError", "PackageNotFoundError") < 0 ||
        import_into(module, "importlib.metadata", "version", "version") < 0 || set_version(module) < 0 ||
        import_into(module, "socket", nullptr, "socket") < 0 || import_into(module, "time", nullptr, "time") < 0 ||
        import_into(module, "threading", "Lock", "Lock") < 0 ||
        import_into(module, "multiprocessing", nullptr, "multiprocessing") < 0) {
        return -1;
    }
    PyObject* exception = PyErr_NewException("kelvoq.KelvoException", PyExc_Exception, nullptr);
    if (exception == nullptr) {
        return -1;
    }
    Py_XSETREF(kelvo_globals.exception, exception);
    return PyModule_AddObjectRef(module, "KelvoException", exception);
}

/* Adds a traceback entry naming the module's initialisation to the error
 * on its way out of the import. */
static void add_init_traceback(PyObject* module) {
    PyCodeObject* code = nullptr;
    PyFrameObject* frame = nullptr;
    {
        PendingError original;
        code = PyCode_NewEmpty("kelvoq.cpp", "<module init>", 1);
        if (code != nullptr) {
            frame = PyFrame_New(PyThreadState_Get(), code, PyModule_GetDict(module), nullptr);
        }
        if (frame == nullptr) {
            PyErr_Clear();
        }
    }
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

static int module_exec(PyObject* module) {
    if (kelvo_globals.module != nullptr) {
        if (kelvo_globals.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'kelvoq' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    kelvo_globals.module = Py_NewRef(module);
    if (module_body(module) < 0) {
        add_init_traceback(module);
        /* Forget it, so that the next import starts from scratch. */
        Py_CLEAR(kelvo_globals.module);
        return -1;
    }
    return 0;
}

/* kelvoq.parse_url(url): the one URL reading that the engine, the clients
 * and the command line share. A new tuple (scheme, host, port) of str, str
 * and int; for unix:// the host is the socket's path and the port 0. */
static PyObject* module_parse_url(PyObject*, PyObject* url) {
    PyRef url_bytes(kelvoq::_to_bytes(url));
    if (!url_bytes) {
        return nullptr;
    }
    PyRef protocol, host;
    int32_t port;
    if (kelvo_parse_url(url_bytes.get(), nullptr, protocol, host, &port) < 0) {
        return nullptr;
    }
    PyRef scheme_text(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(protocol.get())));
    PyRef host_text(scheme_text ? PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(host.get()),
                                                                   PyBytes_GET_SIZE(host.get()))
                                : nullptr);
    if (!host_text) {
        return nullptr;
    }
    return Py_BuildValue("(OOi)", scheme_text.get(), host_text.get(), port);
}

PyDoc_STRVAR(module_parse_url_doc,
             "parse_url($module, url, /)\n--\n\n"
             "Split a kelvoq URL into (scheme, host, port): tcp://HOST:PORT, tcp://[IPV6]:PORT,\n"
             "tls://HOST:PORT, or unix:///PATH (host is the path, port 0). Raises ValueError\n"
             "for a URL of no such form; any other scheme reads like tcp://.");

static PyMethodDef module_methods[] = {
    {"parse_url", module_parse_url, METH_O, module_parse_url_doc},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

static PyModuleDef kelvoq_module = {
    PyModuleDef_HEAD_INIT,
    "kelvoq",     /* m_name */
    nullptr,      /* m_doc */
    0,            /* m_size */
    module_methods, /* m_methods */
    module_slots, /* m_slots */
    nullptr,      /* m_traverse */
    nullptr,      /* m_clear */
    nullptr,      /* m_free */
};

PyMODINIT_FUNC PyInit_kelvoq(void) {
    return PyModuleDef_Init(&kelvoq_module);
}
