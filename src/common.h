/* common.h - pieces of the kelvoq module that every class shares: the
 * message object, the one text-to-bytes rule, integer conversions, the
 * interpreter-lock guard and the module-wide objects built at import. */
#ifndef KELVO_COMMON_H
#define KELVO_COMMON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "message.h"

/* Casts a method implementation of any calling convention to the type that
 * PyMethodDef stores, without tripping -Wcast-function-type. */
template <typename F>
inline PyCFunction kelvo_cfunc(F func) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(func));
}

/* Releases the interpreter lock for the lifetime of the guard. Nothing that
 * touches a PyObject may run while a guard is alive. */
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

/* Owns one strong reference; Py_XDECREF on scope exit. */
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* obj) : obj_(obj) {}
    ~PyRef() { Py_XDECREF(obj_); }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    /* Hands the reference over to the caller. */
    PyObject* release() {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    void reset(PyObject* obj) {
        PyObject* old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }

private:
    PyObject* obj_ = nullptr;
};

/* Takes the pending exception, if any, out of the way for the life of the
 * guard and puts it back at the end (replacing any newer one), so that
 * cleanup may call into Python while an error is on its way out. */
class PendingError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingError() : exc_(PyErr_GetRaisedException()) {}
    ~PendingError() {
        if (exc_ != nullptr) {
            PyErr_SetRaisedException(exc_);
        }
    }
#else
    PendingError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingError() {
        if (type_ != nullptr) {
            PyErr_Restore(type_, value_, traceback_);
        }
    }
#endif
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

/* Module-wide objects, valid once the module's exec step has built them.
 * All are strong references owned by the module for the life of the
 * process. */
struct KelvoGlobals {
    PyObject* module;           /* the one module object */
    PyObject* exception;        /* KelvoException */
    PyTypeObject* message_type; /* KelvoMessage */
    PyTypeObject* client_type;  /* KelvoClient */
    PyTypeObject* wqueue_type;  /* KelvoWQueue */
    PyTypeObject* queue_type;   /* KelvoQueue */
    PyTypeObject* engine_type;  /* KelvoEngine */

    /* Texts and numbers the classes use, built once. */
    PyObject* str_encode;
    PyObject* str_utf8;
    PyObject* str_split;
    PyObject* str_connect;
    PyObject* str_close;
    PyObject* str_fileno;
    PyObject* str_setblocking;
    PyObject* str_setsockopt;
    PyObject* str_ipproto_tcp;
    PyObject* str_tcp_nodelay;
    PyObject* str_socket;
    PyObject* str_af_inet;
    PyObject* str_sock_stream;
    PyObject* str_lock;
    PyObject* str_enter;
    PyObject* str_exit;
    PyObject* str_multiprocessing;
    PyObject* str_cpu_count;
    PyObject* bytes_scheme_sep; /* b"://" */
    PyObject* bytes_port_sep;   /* b":" */
    PyObject* bytes_localhost;  /* the address every message shows */
    PyObject* int_four;
};

extern KelvoGlobals kelvo_globals;

/* Keys of the server's push and pop commands, written first in every
 * request. */
constexpr int64_t PUSH_COMMAND = 0;
constexpr int64_t POP_COMMAND = 1;

/* A popped or reserved message. */
struct KelvoMessageObject {
    PyObject_HEAD
    PyObject* content; /* bytes or None */
    PyObject* address; /* bytes or None */
    int64_t creation_date;
    uint64_t id;         /* the lease's message id; 0 (None) for a popped message */
    int32_t deliveries;  /* 1 on the first delivery under a lease; 0 for a popped message */
};

/* Builds the shared texts and numbers; 0, or -1 with an exception set. */
int kelvo_common_init_constants();

/* Makes a class from `shape` and records it in *slot (the module-wide
 * reference the other classes check against); new reference or NULL. */
PyObject* kelvo_make_type(PyType_Spec* shape, PyTypeObject** slot);

/* Makes the KelvoMessage class and records it; new reference or NULL. */
PyObject* kelvo_message_type_create();

namespace kelvoq {
/* Returns bytes (new reference) for a str or bytes argument: bytes as they
 * are, a str through its encode('utf-8'). NULL with TypeError for anything
 * else, including subclasses of bytes. A str subclass whose encode returns
 * None yields None. */
PyObject* _to_bytes(PyObject* value);
}  // namespace kelvoq

/* Turns a popped record into a KelvoMessage (new reference). The record is
 * always consumed: destroyed on success and on failure alike. */
PyObject* kelvo_message_detach(kelvo_message_t* message);

/* A KelvoMessage (exactly that class) holding `content` (bytes or None,
 * borrowed; the message takes its own reference) and `creation_date`, equal
 * to what KelvoMessage(creation_date, 0, content) makes. New reference, or
 * NULL with MemoryError. */
PyObject* kelvo_message_make(PyObject* content, int64_t creation_date);

/* kelvo_message_detach without the destroy: a KelvoMessage holding a copy
 * of the record's content. New reference, or NULL with an exception set.
 * The record is only read: it stays the caller's, who destroys it (with the
 * interpreter lock released), so that a batch can be destroyed in one go. */
PyObject* kelvo_message_from_record(const kelvo_message_t* record);

/* The zero-terminated text of a bytes object, or NULL with TypeError
 * "expected bytes, NoneType found" for None (and a matching message for any
 * other non-bytes object). The pointer lives as long as the object. */
const char* kelvo_bytes_as_cstr(PyObject* obj);

/* Integer conversions: an int by value, anything else through its __int__;
 * TypeError "an integer is required" without one, OverflowError outside the
 * target range. 0, or -1 with an exception set. */
int kelvo_to_int8(PyObject* obj, int8_t* out);
int kelvo_to_int32(PyObject* obj, int32_t* out);
int kelvo_to_int64(PyObject* obj, int64_t* out);
int kelvo_to_uint64(PyObject* obj, uint64_t* out);

/* Unpacks a list of exactly two items into new references, raising the
 * interpreter's ValueError texts for any other count. 0 or -1. */
int kelvo_unpack2(PyObject* list, PyObject** first, PyObject** second);

/* Splits `text` with its split(`sep`) method into exactly two parts (new
 * references stored in `first` and `second`); 0, or -1 with the error of
 * the call or of the unpacking. */
int kelvo_split_in_two(PyObject* text, PyObject* sep, PyRef& first, PyRef& second);

/* The value bound to `name` in the module's namespace (new reference), or
 * NULL with NameError when it is gone. */
PyObject* kelvo_module_lookup(PyObject* name);

/* Splits a URL given as bytes, protocol://host:port, into `protocol` and
 * `host` (new references to bytes, stored in the holders) and the port,
 * read with int() and taken as a signed 32-bit number. The protocol is not
 * examined. A URL with more than one "://", or more than one ":" after it,
 * raises ValueError "too many values to unpack (expected 2)"; a port that is
 * not a number raises the ValueError of int(), one outside 32 bits
 * OverflowError "value too large to convert to int". A URL without "://",
 * or without ":" after it, raises KelvoException "Url [<str(shown)>] is
 * invalid. Example: tcp://host:port" when `shown` (the caller's argument as
 * given) is not NULL, else ValueError "need more than 1 value to unpack".
 * 0, or -1 with an exception set and the holders left as they were. */
int kelvo_parse_url(PyObject* url_bytes, PyObject* shown, PyRef& protocol, PyRef& host, int32_t* port);

/* KelvoException (borrowed). */
PyObject* kelvo_exception_type();

/* Raises KelvoException with `text`; always returns NULL. */
PyObject* kelvo_raise(const char* text);

/* Largest content a push takes: every response that may carry it (a pop's
 * 13 bytes of fields, a batch's 16 for a batch of one) must fit in a
 * frame's signed 32-bit body length. */
constexpr int KELVO_MAX_CONTENT = INT32_MAX - 16;

/* 0 when a content of `size` bytes can be pushed (and so popped, locally or
 * remotely), else -1 with OverflowError set, before anything is copied. */
int kelvo_check_content_size(Py_ssize_t size);

/* ---- Waits of the pops that take milliseconds ---------------------------
 *
 * A pop given a timeout in seconds, an int or a float, waits in whole
 * milliseconds, rounded up: the wait is never shorter than asked. */

/* Longest finite wait in milliseconds that any pop takes. */
constexpr int32_t KELVO_MAX_TIMEOUT_MS = INT32_MAX;

/* Converts a timeout in seconds to milliseconds for a pop that waits at
 * most that long: -1 (without limit) for 0 or less and for +inf or -inf, at
 * least 1 for anything above 0. A float goes up to the next whole
 * millisecond; an int is taken by value and any other object through its
 * __int__, as for the integer timeouts. ValueError "timeout must not be
 * NaN", OverflowError "timeout too large: at most 2147483.647 seconds" past
 * KELVO_MAX_TIMEOUT_MS, TypeError "an integer is required" for an object
 * that is neither. 0, or -1 with an exception set. */
int kelvo_timeout_ms(PyObject* timeout, int32_t* ms);

/* Most messages one pop_many may ask for. */
constexpr int32_t KELVO_MAX_POP_COUNT = 65535;

/* Reads a pop_many count: an int or an object with __index__ (TypeError
 * otherwise), 1 to KELVO_MAX_POP_COUNT (ValueError "max_count must be
 * between 1 and 65535" otherwise). 0, or -1 with an exception set. */
int kelvo_max_count(PyObject* max_count, int32_t* out);

/* ---- Leases -------------------------------------------------------------- */

/* A KelvoMessage for a reserved message: kelvo_message_make with the
 * lease's id and deliveries. New reference, or NULL with MemoryError. */
PyObject* kelvo_message_make_reserved(PyObject* content, int64_t creation_date, uint64_t id, int32_t deliveries);

/* The message id `method` was given: a KelvoMessage's id (0 for one with
 * id None, which no lease has), or an int (or __index__) from 0 to
 * 2**64-1. TypeError "<method>() argument must be a KelvoMessage or an int
 * id, not <type>", OverflowError "id must be between 0 and
 * 18446744073709551615". 0, or -1 with an exception set. */
int kelvo_lease_id(PyObject* value, const char* method, uint64_t* id);

/* Every id of an iterable of messages or ids (a str, bytes or a single
 * message is refused with TypeError), in order, into a PyMem block the
 * caller frees with PyMem_Free (NULL for none). 0, or -1 with an exception
 * and nothing to free. */
int kelvo_lease_ids(PyObject* items, const char* method, uint64_t** ids, Py_ssize_t* count);

/* Most milliseconds of a lease or a release delay: 24 hours. */
constexpr int32_t KELVO_LEASE_LIMIT_MS = 86400000;

/* A lease in seconds (int or float) as milliseconds, rounded up: from
 * 0.001 to 86400 seconds, ValueError "lease must be between 0.001 and 86400
 * seconds" otherwise and for NaN. None gives 0 (the reserve's lease) when
 * `none_ok`. 0, or -1 with an exception set. */
int kelvo_lease_ms(PyObject* value, bool none_ok, int32_t* ms);

/* A release delay in seconds as milliseconds, rounded up: 0 to 86400,
 * ValueError "delay must be between 0 and 86400 seconds" otherwise and for
 * NaN. 0, or -1 with an exception set. */
int kelvo_delay_ms(PyObject* value, int32_t* ms);

/* TypeError "Argument '<name>' has incorrect type (expected <expected>, got
 * <type of obj>)"; always returns -1. */
int kelvo_raise_arg_type(const char* name, const char* expected, PyObject* obj);

/* The environment variable a client takes its token from when given none. */
#define KELVO_AUTH_TOKEN_ENV "KELVOQ_AUTH_TOKEN"

/* Where the token of an auth_token argument lies: str as UTF-8 (the copy
 * the str caches for itself, so no new object holds the token), bytes as
 * they are; None gives KELVOQ_AUTH_TOKEN's value when `from_env` and the
 * variable is set, else no token (*data NULL). The bytes live as long as
 * `value` (or until the environment changes): copy them at once. 0, or -1
 * with TypeError (another type) or ValueError (an empty token) set. */
int kelvo_token_bytes(PyObject* value, bool from_env, const char** data, Py_ssize_t* size);

/* Pickling refusal shared by every class. */
PyObject* kelvo_reduce_refused(PyObject* self, PyObject* unused);
PyObject* kelvo_setstate_refused(PyObject* self, PyObject* state);

/* Method-table entries that refuse pickling and copying. */
#define KELVO_PICKLE_METHODS                                                  \
    {"__reduce__", kelvo_cfunc(kelvo_reduce_refused), METH_NOARGS, nullptr}, \
        {"__setstate__", kelvo_cfunc(kelvo_setstate_refused), METH_O, nullptr}

#endif /* KELVO_COMMON_H */
