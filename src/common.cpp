/* common.cpp - the message object, the text-to-bytes rule, integer
 * conversions and the small helpers every kelvoq class shares. */
#include "common.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstring>

// Zero-initialised, so a null slot means "not made yet". The init functions, the module lookup and
// the exception fallback below test for exactly that.
KelvoGlobals kelvo_globals = {};

/* ---------------------------------------------------------------------
 * Module-wide constants
 * --------------------------------------------------------------------- */

static int intern(PyObject** slot, const char* text) {
    // A slot that is already filled is kept, so running the setup again after a partial failure
    // makes just the missing objects and leaks none.
    if (*slot == nullptr) {
        *slot = PyUnicode_InternFromString(text);
    }
    return *slot == nullptr ? -1 : 0;
}

static int make_bytes(PyObject** slot, const char* text) {
    if (*slot == nullptr) {
        *slot = PyBytes_FromString(text);
    }
    return *slot == nullptr ? -1 : 0;
}

// Fills the shared constants. The chain stops at the first failure with its exception set; slots
// filled before that stay filled, and a later call carries on from there.
int kelvo_common_init_constants() {
    KelvoGlobals& g = kelvo_globals;
    if (intern(&g.str_encode, "encode") < 0 || intern(&g.str_utf8, "utf-8") < 0 ||
        intern(&g.str_split, "split") < 0 || intern(&g.str_connect, "connect") < 0 ||
        intern(&g.str_close, "close") < 0 || intern(&g.str_fileno, "fileno") < 0 ||
        intern(&g.str_setblocking, "setblocking") < 0 || intern(&g.str_setsockopt, "setsockopt") < 0 ||
        intern(&g.str_ipproto_tcp, "IPPROTO_TCP") < 0 || intern(&g.str_tcp_nodelay, "TCP_NODELAY") < 0 || intern(&g.str_socket, "socket") < 0 ||
        intern(&g.str_af_inet, "AF_INET") < 0 || intern(&g.str_sock_stream, "SOCK_STREAM") < 0 ||
        intern(&g.str_lock, "Lock") < 0 || intern(&g.str_enter, "__enter__") < 0 ||
        intern(&g.str_exit, "__exit__") < 0 || intern(&g.str_multiprocessing, "multiprocessing") < 0 ||
        intern(&g.str_cpu_count, "cpu_count") < 0 || make_bytes(&g.bytes_scheme_sep, "://") < 0 ||
        make_bytes(&g.bytes_port_sep, ":") < 0 || make_bytes(&g.bytes_localhost, "127.0.0.1") < 0) {
        return -1;
    }
    if (g.int_four == nullptr) {
        g.int_four = PyLong_FromLong(4);
        if (g.int_four == nullptr) {
            return -1;
        }
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Small shared helpers
 * --------------------------------------------------------------------- */

PyObject* kelvo_module_lookup(PyObject* name) {
    // Looks the name up in the module's dictionary on every call, so a name rebound in the module
    // takes effect at the next lookup.
    if (kelvo_globals.module == nullptr) {
        /* Only reachable through a class left over from a failed import. */
        PyErr_SetString(PyExc_RuntimeError, "module 'kelvoq' is not initialised");
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(kelvo_globals.module);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) {
        // A missing key gives NULL without an exception, while a failed hash or comparison gives
        // NULL with one. NameError is raised for the first case, and the second keeps its own
        // error.
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        return nullptr;
    }
    // Both the dictionary and the value are borrowed, so the caller gets a reference of its own
    // that survives a later rebinding.
    return Py_NewRef(value);
}

PyObject* kelvo_exception_type() {
    /* Missing only for a class left over from a failed import. */
    return kelvo_globals.exception != nullptr ? kelvo_globals.exception : PyExc_RuntimeError;
}

// The result is NULL on every call, so a function returning an object can raise and leave in one
// statement.
PyObject* kelvo_raise(const char* text) {
    PyErr_SetString(kelvo_exception_type(), text);
    return nullptr;
}

// A size equal to the limit passes. The check works on the length alone, so it can run before any
// memory is taken for the content.
int kelvo_check_content_size(Py_ssize_t size) {
    // Any message taken must fit in every response that can carry it, with
    // its fields, within a signed 32-bit body length. A larger one could be
    // stored but never delivered to a remote consumer.
    if (size > KELVO_MAX_CONTENT) {
        PyErr_Format(PyExc_OverflowError, "content too large: at most %d bytes", KELVO_MAX_CONTENT);
        return -1;
    }
    return 0;
}

int kelvo_raise_arg_type(const char* name, const char* expected, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(obj)->tp_name);
    return -1;
}

// Raises whatever the arguments are. A class that has this as its __reduce__ cannot be pickled
// through it, rather than yielding an object whose C fields were never set up.
PyObject* kelvo_reduce_refused(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyObject* kelvo_setstate_refused(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

static void raise_expected_bytes(PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(got)->tp_name);
}

// The text-to-bytes rule: exact bytes come back as the same object with a new reference, str is
// encoded as UTF-8, and everything else is a TypeError. A bytes subclass is refused too, as it
// could override the methods that later code calls on the result.
PyObject* kelvoq::_to_bytes(PyObject* value) {
    if (PyBytes_Check(value)) {
        if (PyBytes_CheckExact(value)) {
            return Py_NewRef(value);
        }
        raise_expected_bytes(value);
        return nullptr;
    }
    if (PyUnicode_Check(value)) {
        /* An ordinary method call, so a subclass's own encode is honoured. */
        PyObject* encoded = PyObject_CallMethodOneArg(value, kelvo_globals.str_encode, kelvo_globals.str_utf8);
        // A lone surrogate in an ordinary str ends here, with the UnicodeEncodeError that encode
        // raised.
        if (encoded == nullptr) {
            return nullptr;
        }
        // A str subclass may return None from its encode, and that None is passed on as the
        // result, so the return value is not bytes in every case. A bytes subclass or another type
        // is refused.
        if (encoded == Py_None || PyBytes_CheckExact(encoded)) {
            return encoded;
        }
        raise_expected_bytes(encoded);
        Py_DECREF(encoded);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "expected str or bytes");
    return nullptr;
}

// Finds the token and returns a borrowed pointer to it, which belongs to value or to the process
// environment. The caller must not free it and must keep value alive while using it. Returning 0
// with data still NULL means that no token was given.
int kelvo_token_bytes(PyObject* value, bool from_env, const char** data, Py_ssize_t* size) {
    *data = nullptr;
    *size = 0;
    if (value == nullptr || value == Py_None) {
        // The environment is read just when the caller asks for it and value is absent or None; an
        // explicit token wins over the variable.
        const char* text = from_env ? getenv(KELVO_AUTH_TOKEN_ENV) : nullptr;
        if (text == nullptr) {
            return 0;
        }
        *data = text;
        *size = static_cast<Py_ssize_t>(strlen(text));
    } else if (PyBytes_Check(value)) {
        *data = PyBytes_AS_STRING(value);
        *size = PyBytes_GET_SIZE(value);
    } else if (PyUnicode_Check(value)) {
        *data = PyUnicode_AsUTF8AndSize(value, size);
        // The UTF-8 text is cached inside the str object and lives as long as it does. NULL means
        // it could not be encoded, for example because of a lone surrogate.
        if (*data == nullptr) {
            return -1;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "auth_token must be str, bytes or None, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    // Covers the three sources at once. A variable that is set but empty raises as well, instead
    // of passing for "no token" and silently turning authentication off.
    if (*size == 0) {
        *data = nullptr;
        PyErr_SetString(PyExc_ValueError, "auth_token must not be empty");
        return -1;
    }
    return 0;
}

// The pointer is borrowed from obj and lasts no longer than it. The bytes may hold a NUL inside,
// where C string functions would stop early.
const char* kelvo_bytes_as_cstr(PyObject* obj) {
    if (PyBytes_Check(obj)) {
        return PyBytes_AS_STRING(obj);
    }
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(obj)->tp_name);
    return nullptr;
}

// Accepts any iterable of exactly two items, with the errors Python's own unpacking gives. Both
// outputs are new references and are written on success alone, so after -1 the caller has nothing
// to release.
int kelvo_unpack2(PyObject* list, PyObject** first, PyObject** second) {
    PyRef items(PySequence_Fast(list, "cannot unpack non-sequence"));
    if (!items) {
        return -1;
    }
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // One item reads "need more than 1 value to unpack" and none reads "need more than 0 values to
    // unpack".
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
        return -1;
    }
    if (count > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        return -1;
    }
    *first = Py_NewRef(PySequence_Fast_GET_ITEM(items.get(), 0));
    *second = Py_NewRef(PySequence_Fast_GET_ITEM(items.get(), 1));
    return 0;
}

// Calls split without a limit, so a separator that occurs twice gives three parts and fails in the
// unpacking: b'a:b:c' at b':' is a ValueError, not b'a' and b'b:c'.
int kelvo_split_in_two(PyObject* text, PyObject* sep, PyRef& first, PyRef& second) {
    PyRef parts(PyObject_CallMethodOneArg(text, kelvo_globals.str_split, sep));
    if (!parts) {
        return -1;
    }
    PyObject* a;
    PyObject* b;
    if (kelvo_unpack2(parts.get(), &a, &b) < 0) {
        return -1;
    }
    // The unpacked references move into the two holders here; until this point first and second
    // keep their earlier values.
    first.reset(a);
    second.reset(b);
    return 0;
}

/* ---------------------------------------------------------------------
 * URLs
 * --------------------------------------------------------------------- */

/* Splits `text` at `sep` into two parts. Without `sep` in `text`, `shown`
 * decides the error: KelvoException naming the URL, or (NULL) the
 * unpacking's ValueError, which the split and unpack below raise. */
static int split_url_part(PyObject* text, PyObject* sep, PyObject* shown, PyRef& first, PyRef& second) {
    // The test looks for a missing separator only. One that occurs more than once still reaches
    // the split and raises its ValueError, even when shown is set.
    if (shown != nullptr) {
        int found = PySequence_Contains(text, sep);
        if (found < 0) {
            return -1;
        }
        if (found == 0) {
            PyRef shown_text(PyObject_Str(shown));
            // If str() of the URL fails, its own exception is left in place and -1 is returned
            // just the same.
            if (shown_text) {
                PyErr_Format(kelvo_exception_type(), "Url [%U] is invalid. Example: tcp://host:port",
                             shown_text.get());
            }
            return -1;
        }
    }
    return kelvo_split_in_two(text, sep, first, second);
}

/* The URL's error for an address that is not of its scheme's form:
 * KelvoException naming the URL for an engine (`shown` set), ValueError
 * `text` for a client. Returns -1. */
static int invalid_address(PyObject* shown, const char* example, const char* text) {
    if (shown == nullptr) {
        PyErr_SetString(PyExc_ValueError, text);
        return -1;
    }
    PyRef shown_text(PyObject_Str(shown));
    if (shown_text) {
        PyErr_Format(kelvo_exception_type(), "Url [%U] is invalid. Example: %s", shown_text.get(), example);
    }
    return -1;
}

int kelvo_parse_url(PyObject* url_bytes, PyObject* shown, PyRef& protocol, PyRef& host, int32_t* port) {
    PyRef scheme, address;
    if (split_url_part(url_bytes, kelvo_globals.bytes_scheme_sep, shown, scheme, address) < 0) {
        return -1;
    }
    if (!PyBytes_Check(scheme.get()) || !PyBytes_Check(address.get())) {
        /* Only a bytes subclass or look-alike gets here; its own split
         * decided the parts. */
        PyErr_SetString(PyExc_TypeError, "expected bytes");
        return -1;
    }
    const char* address_text = PyBytes_AS_STRING(address.get());
    Py_ssize_t address_size = PyBytes_GET_SIZE(address.get());
    /* unix:///absolute/path: the rest of the URL is the socket's path. */
    if (strcmp(PyBytes_AS_STRING(scheme.get()), "unix") == 0) {
        // A lone "/" names no socket, so at least two characters are needed. A NUL inside is
        // refused because a C path would end there and name a different file.
        if (address_size < 2 || address_text[0] != '/' || memchr(address_text, '\0', address_size) != nullptr) {
            return invalid_address(shown, "unix:///path/to.sock",
                                   "a unix:// URL needs an absolute path, such as unix:///run/kelvoq.sock");
        }
        *port = 0;
        // The outputs are handed over last, once nothing can fail any more, so a failed call
        // leaves protocol and host as they were. The path goes out as host, with port 0.
        protocol.reset(scheme.release());
        host.reset(address.release());
        return 0;
    }
    /* [IPv6 address]:port, whose address holds colons of its own. */
    if (address_size > 0 && address_text[0] == '[') {
        const char* close = static_cast<const char*>(memchr(address_text, ']', address_size));
        // Refuses a missing bracket, an empty address as in [], anything but a colon after the
        // bracket, and an empty port. Reading close[1] stays in bounds even when the bracket is
        // last, because a bytes object ends with a NUL.
        if (close == nullptr || close == address_text + 1 || close[1] != ':' ||
            close + 2 == address_text + address_size) {
            return invalid_address(shown, "tcp://[::1]:port", "an IPv6 URL looks like tcp://[::1]:33444");
        }
        // For [::1]:33444 the closing bracket is at index 4, so the address has 4 - 1 = 3 bytes,
        // and the port 11 - 4 - 2 = 5. The brackets are not part of the host.
        PyRef name(PyBytes_FromStringAndSize(address_text + 1, close - address_text - 1));
        // Skipped when the first allocation failed, so that one test below covers both and no
        // Python call runs with an exception pending.
        PyRef port_text(name ? PyBytes_FromStringAndSize(close + 2, address_text + address_size - close - 2) : nullptr);
        if (!port_text) {
            return -1;
        }
        // int() rules apply to the port text: text that is no number raises ValueError, and a
        // number beyond 32 bits raises OverflowError in the conversion.
        PyRef port_number(PyNumber_Long(port_text.get()));
        if (!port_number || kelvo_to_int32(port_number.get(), port) < 0) {
            return -1;
        }
        protocol.reset(scheme.release());
        host.reset(name.release());
        return 0;
    }
    PyRef name, port_text;
    // The address must hold exactly one colon. An IPv6 address without brackets, such as
    // ::1:33444, splits into four parts and ends in a ValueError.
    if (split_url_part(address.get(), kelvo_globals.bytes_port_sep, shown, name, port_text) < 0) {
        return -1;
    }
    PyRef port_number(PyNumber_Long(port_text.get()));
    if (!port_number || kelvo_to_int32(port_number.get(), port) < 0) {
        return -1;
    }
    protocol.reset(scheme.release());
    host.reset(name.release());
    return 0;
}

/* ---------------------------------------------------------------------
 * Integer conversions
 * --------------------------------------------------------------------- */

/* An int (subclasses included) as it is, anything else through __int__.
 * New reference to an int, or NULL with an exception set. Strings are not
 * parsed: they have no __int__. */
static PyObject* as_integer(PyObject* obj) {
    // Subclasses of int pass unchanged, bool included, so True counts as 1.
    if (PyLong_Check(obj)) {
        return Py_NewRef(obj);
    }
    // Going through the slot means a float is accepted and cut towards zero, 3.9 becoming 3, while
    // a str has no such slot and gets the TypeError.
    auto nb_int = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(obj), Py_nb_int));
    if (nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* result = nb_int(obj);
    // The slot is called directly, without the result check that int() makes, so a wrong return
    // type has to be caught here before the PyLong functions see it.
    if (result != nullptr && !PyLong_Check(result)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

/* Reads a signed value into [low, high]; OverflowError `message` outside. */
static int to_signed(PyObject* obj, long long low, long long high, const char* message, long long* out) {
    // Shared core of the signed conversions: reads through long long, then applies the narrower
    // bounds. For int8_t, 128 fits a long long but exceeds 127, so it raises the caller's message.
    PyRef value(as_integer(obj));
    if (!value) {
        return -1;
    }
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    // -1 is also a legal value, so the pending exception decides. A number too big for long long
    // raises nothing here and sets overflow instead.
    if (result == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow != 0 || result < low || result > high) {
        PyErr_SetString(PyExc_OverflowError, message);
        return -1;
    }
    *out = result;
    return 0;
}

int kelvo_to_int8(PyObject* obj, int8_t* out) {
    long long value;
    if (to_signed(obj, INT8_MIN, INT8_MAX, "value too large to convert to int8_t", &value) < 0) {
        return -1;
    }
    *out = static_cast<int8_t>(value);
    return 0;
}

int kelvo_to_int32(PyObject* obj, int32_t* out) {
    long long value;
    if (to_signed(obj, INT32_MIN, INT32_MAX, "value too large to convert to int", &value) < 0) {
        return -1;
    }
    *out = static_cast<int32_t>(value);
    return 0;
}

// The bounds are those of long long itself, so the overflow flag alone can reject a value here.
int kelvo_to_int64(PyObject* obj, int64_t* out) {
    long long value;
    if (to_signed(obj, LLONG_MIN, LLONG_MAX, "value too large to convert to int64_t", &value) < 0) {
        return -1;
    }
    *out = static_cast<int64_t>(value);
    return 0;
}

// Reads the value as signed first, which tells a negative number from one that is merely large and
// gives each its own message. Only values from 2**63 up need the second, unsigned read.
int kelvo_to_uint64(PyObject* obj, uint64_t* out) {
    PyRef value(as_integer(obj));
    if (!value) {
        return -1;
    }
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (small == -1 && PyErr_Occurred()) {
        return -1;
    }
    // overflow below zero means less than the smallest long long; otherwise the sign of the value
    // that was read decides.
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return -1;
    }
    if (overflow == 0) {
        *out = static_cast<uint64_t>(small);
        return 0;
    }
    unsigned long long large = PyLong_AsUnsignedLongLong(value.get());
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Reached from 2**64 up. Only the overflow text is replaced; another kind of exception is
        // passed on.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint64_t");
        }
        return -1;
    }
    *out = static_cast<uint64_t>(large);
    return 0;
}

/* ---------------------------------------------------------------------
 * Waits of the pops that take milliseconds
 * --------------------------------------------------------------------- */

static int raise_timeout_too_large() {
    PyErr_SetString(PyExc_OverflowError, "timeout too large: at most 2147483.647 seconds");
    return -1;
}

/* Seconds as a float to milliseconds, rounded up. A product within a
 * millionth of a whole number is taken as that number: 0.007 * 1000 comes
 * out as 7.000000000000001, and the caller meant 7 ms. */
static int float_timeout_ms(double seconds, int32_t* ms) {
    // Tested first because NaN compares false with everything and would slip past the range tests
    // below.
    if (std::isnan(seconds)) {
        PyErr_SetString(PyExc_ValueError, "timeout must not be NaN");
        return -1;
    }
    // Zero, negative and infinite timeouts are all stored as -1, as in the integer path. Other
    // accepted values give at least 1, so 0 is never produced.
    if (std::isinf(seconds) || seconds <= 0) {
        *ms = -1;
        return 0;
    }
    double product = seconds * 1000.0;
    double nearest = std::nearbyint(product);
    // 0.0015 s gives 1.5, which is not near a whole number and goes up to 2 ms. A tiny positive
    // wait such as 1e-10 s is snapped to 0 here and raised to 1 below, so it does not turn into 0.
    double whole = std::fabs(product - nearest) < 1e-6 ? nearest : std::ceil(product);
    // Compared as a double before the cast, since converting a double outside the int32_t range is
    // undefined behaviour.
    if (whole > static_cast<double>(KELVO_MAX_TIMEOUT_MS)) {
        return raise_timeout_too_large();
    }
    *ms = whole < 1.0 ? 1 : static_cast<int32_t>(whole);
    return 0;
}

// Floats keep their fraction; every other type is reduced to whole seconds through its __int__.
// Both paths share the same meaning of -1 and the same upper limit.
int kelvo_timeout_ms(PyObject* timeout, int32_t* ms) {
    if (PyFloat_Check(timeout)) {
        return float_timeout_ms(PyFloat_AS_DOUBLE(timeout), ms);
    }
    PyRef value(as_integer(timeout));
    if (!value) {
        return -1;
    }
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (seconds == -1 && PyErr_Occurred()) {
        return -1;
    }
    // An integer below the long long range is still just a negative timeout, so it is stored as -1
    // and not reported as an overflow.
    if (overflow < 0 || (overflow == 0 && seconds <= 0)) {
        *ms = -1;
        return 0;
    }
    // Dividing the limit, rather than multiplying the value, keeps the test itself from
    // overflowing. 2147483 seconds passes and becomes 2147483000 ms; 2147484 is refused.
    if (overflow > 0 || seconds > KELVO_MAX_TIMEOUT_MS / 1000) {
        return raise_timeout_too_large();
    }
    *ms = static_cast<int32_t>(seconds * 1000);
    return 0;
}

int kelvo_max_count(PyObject* max_count, int32_t* out) {
    // Stricter than the timeout conversion: __index__ is required, so 2.0 is a TypeError and is
    // not cut to 2.
    PyRef value(PyNumber_Index(max_count));
    if (!value) {
        return -1;
    }
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (count == -1 && PyErr_Occurred()) {
        return -1;
    }
    // Integers beyond long long are reported with the same ValueError as 0 or 65536, so callers
    // see one error for every count out of range.
    if (overflow != 0 || count < 1 || count > KELVO_MAX_POP_COUNT) {
        PyErr_SetString(PyExc_ValueError, "max_count must be between 1 and 65535");
        return -1;
    }
    *out = static_cast<int32_t>(count);
    return 0;
}

/* ---------------------------------------------------------------------
 * KelvoMessage
 * --------------------------------------------------------------------- */

static PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"creation_date", "address", "content", nullptr};
    PyObject* date_arg;
    PyObject* address_arg;
    PyObject* content_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:KelvoMessage", const_cast<char**>(kwlist), &date_arg,
                                     &address_arg, &content_arg)) {
        return nullptr;
    }
    int64_t creation_date;
    uint64_t address;
    // Arguments are converted and checked before the object is allocated, so no failure up to
    // there leaves a half-built message to undo.
    if (kelvo_to_int64(date_arg, &creation_date) < 0 || kelvo_to_uint64(address_arg, &address) < 0) {
        return nullptr;
    }
    // Exact bytes or None, the same rule the content setter applies.
    if (content_arg != Py_None && !PyBytes_CheckExact(content_arg)) {
        kelvo_raise_arg_type("content", "bytes", content_arg);
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so id and deliveries start at 0 and a message built from
    // Python looks like a popped one, not a reserved one.
    auto* self = reinterpret_cast<KelvoMessageObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->content = Py_NewRef(content_arg);
    /* Every message in this system comes from this host or from a
     * connection whose origin the server records as 0, so the text is fixed
     * and the integer is only range-checked. */
    self->address = Py_NewRef(kelvo_globals.bytes_localhost);
    self->creation_date = creation_date;
    return reinterpret_cast<PyObject*>(self);
}

// An instance of a heap type owns a reference to its type. The type is read before tp_free, as op
// is gone afterwards, and released last, as tp_free is reached through it.
static void message_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<KelvoMessageObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    Py_CLEAR(self->content);
    Py_CLEAR(self->address);
    type->tp_free(op);
    Py_DECREF(type);
}

/* Shared setter of the two bytes-or-None fields; deleting stores None. */
static int set_bytes_or_none(PyObject** slot, PyObject* value) {
    if (value == nullptr) {
        value = Py_None;
    } else if (value != Py_None && !PyBytes_CheckExact(value)) {
        raise_expected_bytes(value);
        return -1;
    }
    // Stores the new value before releasing the old one, so the slot never holds a freed object.
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

static PyObject* message_get_content(PyObject* op, void*) {
    return Py_NewRef(reinterpret_cast<KelvoMessageObject*>(op)->content);
}

static int message_set_content(PyObject* op, PyObject* value, void*) {
    return set_bytes_or_none(&reinterpret_cast<KelvoMessageObject*>(op)->content, value);
}

static PyObject* message_get_address(PyObject* op, void*) {
    return Py_NewRef(reinterpret_cast<KelvoMessageObject*>(op)->address);
}

static int message_set_address(PyObject* op, PyObject* value, void*) {
    return set_bytes_or_none(&reinterpret_cast<KelvoMessageObject*>(op)->address, value);
}

// 0 is what allocation leaves, so it stands for "no lease" and is shown as None.
static PyObject* message_get_id(PyObject* op, void*) {
    uint64_t id = reinterpret_cast<KelvoMessageObject*>(op)->id;
    return id == 0 ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(id);
}

static PyObject* message_get_deliveries(PyObject* op, void*) {
    return PyLong_FromLong(reinterpret_cast<KelvoMessageObject*>(op)->deliveries);
}

static PyObject* message_get_creation_date(PyObject* op, void*) {
    return PyLong_FromLongLong(reinterpret_cast<KelvoMessageObject*>(op)->creation_date);
}

static int message_set_creation_date(PyObject* op, PyObject* value, void*) {
    // The field is a plain int64_t with no empty state, so deleting it is refused, whereas
    // deleting content or address stores None.
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int64_t date;
    if (kelvo_to_int64(value, &date) < 0) {
        return -1;
    }
    // Written after the conversion has succeeded; a bad value leaves the old date in place.
    reinterpret_cast<KelvoMessageObject*>(op)->creation_date = date;
    return 0;
}

/* How much of a content repr shows before it cuts the rest short. */
constexpr Py_ssize_t MESSAGE_REPR_CONTENT = 50;

/* repr of the content: in full when short, else its first bytes, "..."
 * and its length, so that a large message stays readable in a log. New
 * reference, or NULL with an exception set. */
static PyObject* message_repr_content(PyObject* content) {
    // None also takes this path and prints as None. Content of 50 bytes is shown whole; 51 bytes
    // show the first 50 followed by "... (51 bytes)".
    if (!PyBytes_Check(content) || PyBytes_GET_SIZE(content) <= MESSAGE_REPR_CONTENT) {
        return PyObject_Repr(content);
    }
    PyRef head(PyBytes_FromStringAndSize(PyBytes_AS_STRING(content), MESSAGE_REPR_CONTENT));
    if (!head) {
        return nullptr;
    }
    return PyUnicode_FromFormat("%R... (%zd bytes)", head.get(), PyBytes_GET_SIZE(content));
}

/* The fields repr shows, in order: a new field is one more line here.
 * `show` writes the value (repr() when null); `wanted`, when set, leaves
 * a field out of messages it says nothing about. */
static const struct {
    const char* name;
    getter get;
    PyObject* (*show)(PyObject* value);
    bool (*wanted)(PyObject* message);
} message_repr_fields[] = {
    {"content", message_get_content, message_repr_content, nullptr},
    {"creation_date", message_get_creation_date, nullptr, nullptr},
    {"address", message_get_address, nullptr, nullptr},
};

/* <kelvoq.KelvoMessage content=b'...' creation_date=... address=b'...'>,
 * by the message's own type name. New reference, or NULL with an
 * exception set. */
static PyObject* message_repr(PyObject* op) {
    PyRef parts(PyList_New(0));
    if (!parts) {
        return nullptr;
    }
    // Builds one name=value text per field and joins them at the end. The C getters are called
    // directly, so an attribute that a subclass redefines does not change what repr prints.
    for (const auto& field : message_repr_fields) {
        if (field.wanted != nullptr && !field.wanted(op)) {
            continue;
        }
        // The getters in the table ignore their closure argument, so a null one will do.
        PyRef value(field.get(op, nullptr));
        if (!value) {
            return nullptr;
        }
        PyRef shown(field.show != nullptr ? field.show(value.get()) : PyObject_Repr(value.get()));
        if (!shown) {
            return nullptr;
        }
        PyRef part(PyUnicode_FromFormat("%s=%U", field.name, shown.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) {
            return nullptr;
        }
    }
    PyRef separator(PyUnicode_FromString(" "));
    if (!separator) {
        return nullptr;
    }
    PyRef joined(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<%s %U>", Py_TYPE(op)->tp_name, joined.get());
}

static PyMethodDef message_methods[] = {
    KELVO_PICKLE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// id and deliveries have no setter, so Python code cannot assign them; they are filled in by
// kelvo_message_make_reserved.
static PyGetSetDef message_getset[] = {
    {"content", message_get_content, message_set_content, nullptr, nullptr},
    {"address", message_get_address, message_set_address, nullptr, nullptr},
    {"creation_date", message_get_creation_date, message_set_creation_date, nullptr, nullptr},
    {"id", message_get_id, nullptr,
     const_cast<char*>("The lease's message id (an int) for a reserved message; None for a popped one."), nullptr},
    {"deliveries", message_get_deliveries, nullptr,
     const_cast<char*>("How often a reserved message has been delivered, this time included; 0 when popped."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static const char message_doc[] =
    "\n"
    "    It contains message data like creation date, address and the content.\n"
    "\n"
    "    Example:\n"
    "    >>> message = queue.pop('topic', 1)\n"
    "    >>> print(message.creation_date, message.address, message.content)\n"
    "    ";

// There is no Py_tp_init: message_new takes the arguments, and object's own __init__ ignores extra
// ones when only __new__ is replaced.
static PyType_Slot message_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(message_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(message_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(message_repr)},
    {Py_tp_methods, message_methods},
    {Py_tp_getset, message_getset},
    {Py_tp_doc, const_cast<char*>(message_doc)},
    {0, nullptr},
};

// Subclassing is allowed, but attributes of the class itself cannot be changed from Python.
// Garbage collection is not enabled: the constructor and setters store exact bytes or None, which
// cannot form a reference cycle.
static PyType_Spec message_spec = {
    "kelvoq.KelvoMessage",
    sizeof(KelvoMessageObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    message_slots,
};

// Gives out two references to the new type, one for the caller and one for the slot. On failure
// the slot keeps its former type; on success that former type is released.
PyObject* kelvo_make_type(PyType_Spec* shape, PyTypeObject** slot) {
    PyObject* type = PyType_FromSpec(shape);
    if (type != nullptr) {
        Py_XSETREF(*slot, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    }
    return type;
}

PyObject* kelvo_message_type_create() {
    return kelvo_make_type(&message_spec, &kelvo_globals.message_type);
}

// Builds a message straight from C values, without the argument parsing of message_new. The
// message type must have been created before, as it is used without a null check, and the result
// is of that exact type, never a subclass.
PyObject* kelvo_message_make(PyObject* content, int64_t creation_date) {
    PyTypeObject* type = kelvo_globals.message_type;
    auto* self = reinterpret_cast<KelvoMessageObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    /* What the constructor stores: the content itself and the fixed
     * address, whatever the record's address was. */
    self->content = Py_NewRef(content);
    self->address = Py_NewRef(kelvo_globals.bytes_localhost);
    self->creation_date = creation_date;
    return reinterpret_cast<PyObject*>(self);
}

// Turns a record into a message and destroys the record, whether or not that succeeds. Only the
// local pointer is passed to the destroy call, so the caller's copy dangles afterwards and must
// not be used. NULL means failure, with an exception set.
PyObject* kelvo_message_detach(kelvo_message_t* message) {
    PyObject* result = nullptr;
    {
        // The inner block makes content drop its reference here, while the interpreter lock is
        // still held. A size of zero or less gives empty bytes, and the record's content pointer
        // is then not read.
        Py_ssize_t size = message->size > 0 ? message->size : 0;
        PyRef content(
            PyBytes_FromStringAndSize(size > 0 ? static_cast<const char*>(message->content) : nullptr, size));
        if (content) {
            result = kelvo_message_make(content.get(), static_cast<int64_t>(message->creation_date));
        }
    }
    /* The record is ours either way; keeping it on failure would only leak. */
    {
        // Freeing the record needs no Python object, so other threads may run meanwhile. The block
        // ends before the return, so the lock is held again when the caller gets the result.
        GilRelease unlocked;
        kelvo_message_destroy(&message);
    }
    return result;
}

// Copies the content and leaves the record untouched, so unlike kelvo_message_detach the caller
// still has to dispose of it.
PyObject* kelvo_message_from_record(const kelvo_message_t* record) {
    Py_ssize_t size = record->size > 0 ? record->size : 0;
    PyRef content(PyBytes_FromStringAndSize(size > 0 ? static_cast<const char*>(record->content) : nullptr, size));
    if (!content) {
        return nullptr;
    }
    return kelvo_message_make(content.get(), static_cast<int64_t>(record->creation_date));
}

/* ---------------------------------------------------------------------
 * Leases
 * --------------------------------------------------------------------- */

PyObject* kelvo_message_make_reserved(PyObject* content, int64_t creation_date, uint64_t id, int32_t deliveries) {
    // The ordinary constructor leaves both lease fields at 0; they are set before the object is
    // handed to anyone, so Python code never sees the message without them.
    PyObject* message = kelvo_message_make(content, creation_date);
    if (message != nullptr) {
        auto* self = reinterpret_cast<KelvoMessageObject*>(message);
        self->id = id;
        self->deliveries = deliveries;
    }
    return message;
}

// Reads the lease id from a message or from an integer. method is used for the error text alone.
int kelvo_lease_id(PyObject* value, const char* method, uint64_t* id) {
    // A popped message is accepted as well and yields id 0; no error is raised for it here.
    if (PyObject_TypeCheck(value, kelvo_globals.message_type)) {
        *id = reinterpret_cast<KelvoMessageObject*>(value)->id;
        return 0;
    }
    // Checked first so that a float or str gets an error naming the method, instead of the general
    // one from PyNumber_Index.
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be a KelvoMessage or an int id, not %.200s", method,
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    PyRef number(PyNumber_Index(value));
    if (!number) {
        return -1;
    }
    unsigned long long raw = PyLong_AsUnsignedLongLong(number.get());
    // The largest id, 18446744073709551615, has the same bits as the error value, so the pending
    // exception tells them apart. Negative numbers raise OverflowError too and get the same range
    // message.
    if (raw == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return -1;
        }
        PyErr_SetString(PyExc_OverflowError, "id must be between 0 and 18446744073709551615");
        return -1;
    }
    *id = raw;
    return 0;
}

// Collects the ids into one array, all or nothing. On success the caller owns the array and
// releases it with PyMem_Free; on failure ids is NULL and count is 0.
int kelvo_lease_ids(PyObject* items, const char* method, uint64_t** ids, Py_ssize_t* count) {
    *ids = nullptr;
    *count = 0;
    // str and bytes are iterable, and bytes would even work by accident: b'\x01\x02' would be read
    // as ids 1 and 2. A single message in place of a list also gets this clear error.
    if (PyUnicode_Check(items) || PyBytes_Check(items) || PyObject_TypeCheck(items, kelvo_globals.message_type)) {
        PyErr_Format(PyExc_TypeError, "%s() takes an iterable of KelvoMessage or int ids, not %.200s", method,
                     Py_TYPE(items)->tp_name);
        return -1;
    }
    // A list or tuple is used as it is; another iterable is read to its end into a new list, so a
    // generator is used up even if a later item is refused.
    PyRef sequence(PySequence_Fast(items, "ack_many() takes an iterable of KelvoMessage or int ids"));
    if (!sequence) {
        return -1;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    // Room for at least one id is requested, so an empty input also yields a real pointer, with a
    // count of 0.
    auto* out = static_cast<uint64_t*>(PyMem_Malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(uint64_t)));
    if (out == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The first bad item stops the loop with its exception set, and the ids gathered so far
        // are dropped with the array.
        if (kelvo_lease_id(PySequence_Fast_GET_ITEM(sequence.get(), i), method, &out[i]) < 0) {
            PyMem_Free(out);
            return -1;
        }
    }
    *ids = out;
    *count = n;
    return 0;
}

/* Seconds as whole milliseconds, rounded up, when within [low, 86400]
 * seconds; -1 with an exception set otherwise. */
static int seconds_to_ms(PyObject* value, double low, const char* error, int32_t* ms) {
    // Accepts int and float alike, and other types that offer __float__ or __index__. As -1.0 can
    // be a real value, the pending exception decides whether the call failed.
    double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(seconds >= low && seconds <= KELVO_LEASE_LIMIT_MS / 1000.0)) {
        PyErr_SetString(PyExc_ValueError, error);
        return -1;
    }
    // The small subtraction absorbs floating-point noise before rounding up: 0.007 s gives
    // 7.000000000000001, which would otherwise become 8 ms. 0.0015 s still goes up to 2 ms, and 0
    // stays 0.
    double rounded = std::ceil(seconds * 1000.0 - 1e-9);
    *ms = static_cast<int32_t>(rounded < 0 ? 0 : rounded);
    return 0;
}

// With none_ok set, None is stored as 0. A number gives at least 1 ms, so 0 cannot be confused
// with a real lease; without none_ok, None is a TypeError.
int kelvo_lease_ms(PyObject* value, bool none_ok, int32_t* ms) {
    if (none_ok && value == Py_None) {
        *ms = 0;
        return 0;
    }
    if (seconds_to_ms(value, 0.001, "lease must be between 0.001 and 86400 seconds", ms) < 0) {
        return -1;
    }
    if (*ms < 1) {
        *ms = 1;
    }
    return 0;
}

// Unlike a lease, a delay may be 0. None is not accepted and raises TypeError from the float
// conversion.
int kelvo_delay_ms(PyObject* value, int32_t* ms) {
    return seconds_to_ms(value, 0.0, "delay must be between 0 and 86400 seconds", ms);
}
