/* kelvoq.cpp - the extension module: its setup, the engine class and the
 * in-process queue class. */
#include "common.h"

#include <frameobject.h>

#include <atomic>
#include <cerrno>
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

static PyObject* raise_invalid_url(PyObject* url) {
    PyRef text(PyObject_Str(url));
    if (text) {
        PyErr_Format(kelvo_exception_type(), "Url [%U] is invalid. Example: tcp://host:port", text.get());
    }
    return nullptr;
}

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

static PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"url",
                                   "num_threads",
                                   LIMIT_NAMES[0],
                                   LIMIT_NAMES[1],
                                   LIMIT_NAMES[2],
                                   LIMIT_NAMES[3],
                                   LIMIT_NAMES[4],
                                   nullptr};
    PyObject* url;
    PyObject* threads_arg = nullptr;
    PyObject* given[LIMIT_COUNT] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$OOOOO:KelvoEngine", const_cast<char**>(kwlist), &url,
                                     &threads_arg, &given[0], &given[1], &given[2], &given[3], &given[4])) {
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

    int found = PySequence_Contains(url_bytes.get(), kelvo_globals.bytes_scheme_sep);
    if (found <= 0) {
        return found < 0 ? nullptr : raise_invalid_url(url);
    }
    PyRef protocol, address;
    if (kelvo_split_in_two(url_bytes.get(), kelvo_globals.bytes_scheme_sep, protocol, address) < 0) {
        return nullptr;
    }
    found = PySequence_Contains(address.get(), kelvo_globals.bytes_port_sep);
    if (found <= 0) {
        return found < 0 ? nullptr : raise_invalid_url(url);
    }
    PyRef host, port_text;
    if (kelvo_split_in_two(address.get(), kelvo_globals.bytes_port_sep, host, port_text) < 0) {
        return nullptr;
    }
    PyRef port_number(PyNumber_Long(port_text.get()));
    if (!port_number) {
        return nullptr;
    }
    int32_t port;
    if (kelvo_to_int32(port_number.get(), &port) < 0) {
        return nullptr;
    }
    const char* protocol_text = kelvo_bytes_as_cstr(protocol.get());
    const char* host_text = protocol_text ? kelvo_bytes_as_cstr(host.get()) : nullptr;
    if (host_text == nullptr) {
        return nullptr;
    }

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
    /* Binding the listening socket is quick; the interpreter lock stays. */
    self->handle = kelvo_engine_create(protocol_text, host_text, port, num_threads);
    if (self->handle == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    kelvo_engine_set_limits(self->handle, &limits);
    return reinterpret_cast<PyObject*>(self);
}

static void engine_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<KelvoEngineObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    /* The core engine outlives its object unless destroy() was called: the
     * server and the queues handed out keep working. */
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
    return reinterpret_cast<PyObject*>(self);
}

static void queue_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    liveness_release(self->liveness);
    self->liveness = nullptr;
    type->tp_free(op);
    Py_DECREF(type);
}

/* A text converted for the core: NULL with an exception set when `value`
 * is no str or bytes (or a str whose encode gave None). */
static PyObject* core_text(PyObject* value) {
    PyObject* bytes = kelvoq::_to_bytes(value);
    if (bytes != nullptr && kelvo_bytes_as_cstr(bytes) == nullptr) {
        Py_CLEAR(bytes);
    }
    return bytes;
}

static PyObject* queue_push(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "content", nullptr};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* topic;
    PyObject* content;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:push", const_cast<char**>(kwlist), &topic, &content)) {
        return nullptr;
    }
    PyRef topic_bytes(core_text(topic));
    if (!topic_bytes) {
        return nullptr;
    }
    PyRef content_bytes(core_text(content));
    if (!content_bytes) {
        return nullptr;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(content_bytes.get());
    if (kelvo_check_content_size(size) < 0) {
        return nullptr;
    }
    if (!engine_enter(self->liveness)) {
        return kelvo_raise(ENGINE_DESTROYED);
    }
    /* Both bytes objects stay referenced until we return, so their buffers
     * remain valid while the interpreter lock is released. */
    const char* topic_text = PyBytes_AS_STRING(topic_bytes.get());
    const char* source = PyBytes_AS_STRING(content_bytes.get());
    kelvo_queue_t* handle = self->handle;
    int result = -1;
    int error = 0;
    {
        GilRelease unlocked;
        /* An empty message carries no buffer: a size-0 record never frees
         * its content, so one would leak. */
        void* buffer = nullptr;
        if (size > 0) {
            buffer = malloc(static_cast<size_t>(size));
            if (buffer != nullptr) {
                memcpy(buffer, source, static_cast<size_t>(size));
            }
        }
        if (size == 0 || buffer != nullptr) {
            kelvo_message_t* record = kelvo_message_create_ex(0, buffer, static_cast<size_t>(size));
            if (record == nullptr) {
                free(buffer);
            } else {
                result = kelvo_queue_push(handle, topic_text, record);
                if (result != 0) {
                    error = errno;
                    kelvo_message_destroy(&record);
                }
            }
        }
        engine_leave(self->liveness);
    }
    if (result != 0) {
        if (error == ENOBUFS) {
            return kelvo_raise(
                "Queue push error: the engine already holds max_queued_bytes of queued messages; pop some first "
                "or raise the limit.");
        }
        return kelvo_raise("Queue push error.");
    }
    Py_RETURN_NONE;
}

static PyObject* queue_pop(PyObject* op, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"topic", "timeout", nullptr};
    auto* self = reinterpret_cast<KelvoQueueObject*>(op);
    PyObject* topic;
    PyObject* timeout_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:pop", const_cast<char**>(kwlist), &topic, &timeout_arg)) {
        return nullptr;
    }
    int32_t timeout;
    if (kelvo_to_int32(timeout_arg, &timeout) < 0) {
        return nullptr;
    }
    PyRef topic_bytes(core_text(topic));
    if (!topic_bytes) {
        return nullptr;
    }
    const char* topic_text = PyBytes_AS_STRING(topic_bytes.get());
    kelvo_queue_t* handle = self->handle;
    /* The deadline is kept here, on the monotonic clock, so that a wait cut
     * short by a signal handler that returns goes on for what is left. */
    int64_t deadline = timeout > 0 ? kelvo_monotonic_ms() + int64_t{timeout} * 1000 : -1;
    kelvo_message_t* record = nullptr;
    for (;;) {
        if (!engine_enter(self->liveness)) {
            return kelvo_raise(ENGINE_DESTROYED);
        }
        int error;
        {
            GilRelease unlocked;
            int64_t left = deadline < 0 ? -1 : deadline - kelvo_monotonic_ms();
            record = kelvo_queue_pop_ms(handle, topic_text, deadline < 0 ? -1 : (left > 0 ? left : 0));
            error = errno;
            engine_leave(self->liveness);
        }
        if (record != nullptr) {
            break;
        }
        if (!self->liveness->alive) {
            /* Woken by destroy() on another thread. */
            return kelvo_raise(ENGINE_DESTROYED);
        }
        /* Handlers run here; one that raises (Ctrl-C) ends the pop. */
        if (PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        if (error != EINTR || (deadline >= 0 && kelvo_monotonic_ms() >= deadline)) {
            Py_RETURN_NONE;
        }
    }
    return kelvo_message_detach(record);
}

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

static PyMethodDef queue_methods[] = {
    {"push", kelvo_cfunc(queue_push), METH_VARARGS | METH_KEYWORDS, queue_push_doc},
    {"pop", kelvo_cfunc(queue_pop), METH_VARARGS | METH_KEYWORDS, queue_pop_doc},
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
    nullptr,      /* m_methods */
    module_slots, /* m_slots */
    nullptr,      /* m_traverse */
    nullptr,      /* m_clear */
    nullptr,      /* m_free */
};

PyMODINIT_FUNC PyInit_kelvoq(void) {
    return PyModuleDef_Init(&kelvoq_module);
}
