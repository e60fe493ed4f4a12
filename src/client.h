/* client.h - the remote client and the client-side queue proxy. */
#ifndef KELVO_CLIENT_H
#define KELVO_CLIENT_H

#include "auth.h"
#include "common.h"
#include "out_stream.h"

/* One connection to an engine server: TCP, TLS over TCP, or a Unix
 * socket. */
struct KelvoClientObject {
    PyObject_HEAD
    PyObject* socket; /* socket.socket, or None while the client holds none */
    /* A capsule owning the connection's kelvo_transport_t (set for TLS
     * only), or None. Exchanges reference it like the socket, so that it
     * outlives a close() on another thread; its session is shut down by
     * whoever closes the socket, just before. */
    PyObject* transport;
    /* TLS settings: bytes (file-system paths, a server name) or None. */
    PyObject* tls_ca;
    PyObject* tls_cert;
    PyObject* tls_key;
    PyObject* server_name;
    PyObject* lock;   /* threading.Lock serialising request/response pairs */
    PyObject* url;    /* bytes or None, e.g. b'tcp://127.0.0.1:33444' */
    int socket_fd;    /* descriptor of `socket` while connected, else -1 */
    int busy_fd;      /* descriptor an exchange is using, else -1 */
    /* Frame writer reused by every request; made on first use, used only
     * under `lock`, owned by the client and freed with it. */
    kelvo_out_stream_t* writer;
    /* The token every connect() proves to the server, or NULL: a private
     * copy, wiped when the client is freed. Never shown. */
    kelvo_auth_t* auth;
    /* 1 from a connect() without a token until the first response is read:
     * a challenge then means the server requires one. */
    int first_reply_due;
};

/* The client's internal operations, in table order. Each runs with the
 * interpreter lock held and releases it around frame work and every wait
 * on the socket. A close() or reconnect() on another thread ends one that
 * is waiting with KelvoException "Client is not connected."; a signal
 * handler that raises ends it with that exception and drops the
 * connection. */
struct KelvoClientVTable {
    /* Sends a push request. 0, or -1 with an exception set. */
    int (*push)(KelvoClientObject* self, const char* qname, const char* topic, PyObject* data);
    /* A KelvoMessage or None (new reference), or NULL with an exception. */
    PyObject* (*pop)(KelvoClientObject* self, const char* qname, const char* topic, int8_t timeout);
    /* A record the caller owns, or NULL: no message when no exception is
     * set, a failure when one is. */
    kelvo_message_t* (*_pop)(KelvoClientObject* self, const char* qname, const char* topic, int8_t timeout);
};

extern const KelvoClientVTable kelvo_client_vtable;

/* A client-side mirror of one named server queue. */
struct KelvoWQueueObject {
    PyObject_HEAD
    PyObject* client; /* KelvoClient (or a subclass) */
    PyObject* name;   /* queue name as produced by _to_bytes */
};

/* Make the two classes and record them; new references or NULL. */
PyObject* kelvo_client_type_create();
PyObject* kelvo_wqueue_type_create();

#endif /* KELVO_CLIENT_H */
