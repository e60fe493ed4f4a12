#include "transport.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <mutex>

struct kelvo_tls_context_t {
    SSL_CTX* ctx;
    bool server;
};

struct kelvo_transport_t {
    int fd;
    SSL* ssl;            /* NULL for a plain transport */
    int wants;           /* KELVO_WANT_ after the last EAGAIN */
    bool handshaken;     /* the TLS handshake is over */
    bool broken;         /* a fatal TLS error, or closed: no alert may follow */
    bool cert_requested; /* client side: the server asked for a certificate */
};

/* ---- the calling thread's last failure --------------------------------- */

static thread_local char last_error[256];

static void set_error(const char* text) {
    snprintf(last_error, sizeof last_error, "%s", text);
}

/* Takes the oldest entry of OpenSSL's error queue for this thread (and
 * empties the queue), prefixed by `what`. */
static void set_ssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    char reason[200] = "unknown error";
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        if (text != nullptr) {
            snprintf(reason, sizeof reason, "%s", text);
        } else {
            ERR_error_string_n(code, reason, sizeof reason);
        }
    }
    ERR_clear_error();
    snprintf(last_error, sizeof last_error, "%s: %s", what, reason);
}

const char* kelvo_tls_error(void) {
    return last_error;
}

/* ---- a socket BIO that never raises SIGPIPE ----------------------------
 *
 * OpenSSL's own socket BIO writes with write(2): a peer that has gone would
 * deliver SIGPIPE to the host program. This one sends with MSG_NOSIGNAL. */

static BIO_METHOD* socket_method = nullptr;
static std::once_flag socket_method_once;

static int bio_fd(BIO* bio) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

static int bio_write(BIO* bio, const char* src, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = send(bio_fd(bio), src, static_cast<size_t>(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

static int bio_read(BIO* bio, char* dest, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = recv(bio_fd(bio), dest, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

static long bio_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Writes go straight to the socket, so there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

static int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

static void make_socket_method() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo socket");
    if (method == nullptr) {
        return;
    }
    if (BIO_meth_set_write(method, bio_write) != 1 || BIO_meth_set_read(method, bio_read) != 1 ||
        BIO_meth_set_ctrl(method, bio_ctrl) != 1 || BIO_meth_set_create(method, bio_create) != 1) {
        BIO_meth_free(method);
        return;
    }
    socket_method = method;
}

/* ---- contexts ---------------------------------------------------------- */

static SSL_CTX* new_ctx(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A peer that hangs up without the closing alert has simply left, as a
    // plain TCP peer would; nothing it sent is taken for more than it was.
    options |= SSL_OP_IGNORE_UNEXPECTED_EOF;
#endif
    SSL_CTX_set_options(ctx, options);
    // The frame writer resumes a partial write from where it stopped, and
    // an idle session (a parked consumer) gives its buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

static kelvo_tls_context_t* wrap_ctx(SSL_CTX* ctx, bool server) {
    auto* context = static_cast<kelvo_tls_context_t*>(calloc(1, sizeof(kelvo_tls_context_t)));
    if (context == nullptr) {
        SSL_CTX_free(ctx);
        set_error("out of memory");
        return nullptr;
    }
    context->ctx = ctx;
    context->server = server;
    return context;
}

/* Loads a certificate chain and its key into `ctx`; false with the error
 * set. */
static bool load_identity(SSL_CTX* ctx, const char* cert, const char* key) {
    char what[160];
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
        snprintf(what, sizeof what, "cannot load the certificate %s", cert);
        set_ssl_error(what);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        snprintf(what, sizeof what, "cannot load the key %s", key);
        set_ssl_error(what);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        set_ssl_error("the key does not match the certificate");
        return false;
    }
    return true;
}

kelvo_tls_context_t* kelvo_tls_server_context_create(const char* cert, const char* key, const char* ca) {
    ERR_clear_error();
    if (cert == nullptr || key == nullptr) {
        set_error("a TLS server needs a certificate and a key");
        return nullptr;
    }
    SSL_CTX* ctx = new_ctx(TLS_server_method());
    if (ctx == nullptr) {
        set_ssl_error("cannot make a TLS context");
        return nullptr;
    }
    if (!load_identity(ctx, cert, key)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (ca != nullptr) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
        if (names == nullptr || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            char what[160];
            snprintf(what, sizeof what, "cannot load the CA certificates %s", ca);
            set_ssl_error(what);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Clients of this protocol never resume sessions: tickets would only be
    // bytes each of them has to read and throw away.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return wrap_ctx(ctx, true);
}

/* Called on a client without a certificate when the server asks for one:
 * noted, so that the handshake can fail with that reason instead of the
 * first request failing without one (under TLS 1.3 the server refuses only
 * after the client has finished its side). */
static int no_client_cert(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
    auto* transport = static_cast<kelvo_transport_t*>(SSL_get_app_data(ssl));
    if (transport != nullptr) {
        transport->cert_requested = true;
    }
    return 0;
}

kelvo_tls_context_t* kelvo_tls_client_context_create(const char* ca, const char* cert, const char* key) {
    ERR_clear_error();
    if ((cert == nullptr) != (key == nullptr)) {
        set_error("a client certificate needs its key, and a key its certificate");
        return nullptr;
    }
    SSL_CTX* ctx = new_ctx(TLS_client_method());
    if (ctx == nullptr) {
        set_ssl_error("cannot make a TLS context");
        return nullptr;
    }
    int loaded = ca != nullptr ? SSL_CTX_load_verify_locations(ctx, ca, nullptr) : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
        char what[160];
        snprintf(what, sizeof what, "cannot load the CA certificates %s", ca != nullptr ? ca : "of the system");
        set_ssl_error(what);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (cert != nullptr && !load_identity(ctx, cert, key)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (cert == nullptr) {
        SSL_CTX_set_client_cert_cb(ctx, no_client_cert);
    }
    return wrap_ctx(ctx, false);
}

void kelvo_tls_context_destroy(kelvo_tls_context_t** context) {
    if (context == nullptr || *context == nullptr) {
        return;
    }
    SSL_CTX_free((*context)->ctx);
    free(*context);
    *context = nullptr;
}

/* ---- transports -------------------------------------------------------- */

/* Makes the client session check the server's certificate against `name`,
 * and announce a host name (not an address) with SNI. */
static bool expect_peer(SSL* ssl, const char* name) {
    unsigned char probe[sizeof(struct in6_addr)];
    bool address = inet_pton(AF_INET, name, probe) == 1 || inet_pton(AF_INET6, name, probe) == 1;
    if (address) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

kelvo_transport_t* kelvo_transport_create(int fd, kelvo_tls_context_t* context, const char* peer_name) {
    auto* transport = static_cast<kelvo_transport_t*>(calloc(1, sizeof(kelvo_transport_t)));
    if (transport == nullptr) {
        set_error("out of memory");
        return nullptr;
    }
    transport->fd = fd;
    if (context == nullptr) {
        transport->handshaken = true;
        return transport;
    }
    ERR_clear_error();
    std::call_once(socket_method_once, make_socket_method);
    SSL* ssl = socket_method != nullptr ? SSL_new(context->ctx) : nullptr;
    BIO* bio = ssl != nullptr ? BIO_new(socket_method) : nullptr;
    if (bio == nullptr) {
        set_ssl_error("cannot make a TLS session");
        SSL_free(ssl);
        free(transport);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here on
    if (context->server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        SSL_set_app_data(ssl, transport);
        if (peer_name != nullptr && !expect_peer(ssl, peer_name)) {
            set_ssl_error("cannot set the server name to verify");
            SSL_free(ssl);
            free(transport);
            return nullptr;
        }
    }
    transport->ssl = ssl;
    return transport;
}

void kelvo_transport_shutdown(kelvo_transport_t* transport) {
    if (transport == nullptr || transport->ssl == nullptr || !transport->handshaken || transport->broken) {
        return;
    }
    // One try, never a wait: the peer learns of an orderly end if the
    // socket takes the alert now, else it sees the hang-up.
    ERR_clear_error();
    (void)SSL_shutdown(transport->ssl);
    ERR_clear_error();
    transport->broken = true;
}

void kelvo_transport_destroy(kelvo_transport_t** transport) {
    if (transport == nullptr || *transport == nullptr) {
        return;
    }
    kelvo_transport_t* t = *transport;
    SSL_free(t->ssl);
    free(t);
    *transport = nullptr;
}

int kelvo_transport_fd(const kelvo_transport_t* transport) {
    return transport->fd;
}

int kelvo_transport_is_tls(const kelvo_transport_t* transport) {
    return transport->ssl != nullptr ? 1 : 0;
}

int kelvo_transport_ready(const kelvo_transport_t* transport) {
    return transport->handshaken ? 1 : 0;
}

int kelvo_transport_wants(const kelvo_transport_t* transport) {
    return transport->wants;
}

int kelvo_transport_pending(const kelvo_transport_t* transport) {
    // Decrypted bytes ready to read; not SSL_has_pending, which also counts
    // part of a record that cannot be read until the rest arrives.
    int held = transport->ssl != nullptr ? SSL_pending(transport->ssl) : 0;
    return held > 0 ? held : 0;
}

/* Turns a failed SSL call's outcome into the transport's convention: -1
 * with errno EAGAIN (and `wants` set) while the session waits on the
 * socket, 0 for an orderly end when `end_is_zero`, else -1 with errno set
 * and the session marked broken. */
static ssize_t settle_ssl(kelvo_transport_t* t, int result, const char* what, bool end_is_zero) {
    int saved = errno;
    int error = SSL_get_error(t->ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        t->wants = KELVO_WANT_READ;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        t->wants = KELVO_WANT_WRITE;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        if (end_is_zero) {
            return 0;
        }
        set_error("the peer closed the connection");
        errno = ECONNRESET;
        return -1;
    case SSL_ERROR_SYSCALL:
        t->broken = true;
        ERR_clear_error();
        if (saved == 0) {
            // The peer hung up without a word.
            if (end_is_zero) {
                return 0;
            }
            set_error("the peer closed the connection");
            saved = ECONNRESET;
        } else {
            snprintf(last_error, sizeof last_error, "%s: %s", what, strerror(saved));
        }
        errno = saved;
        return -1;
    default: {
        t->broken = true;
        long verify = SSL_get_verify_result(t->ssl);
        if (verify != X509_V_OK) {
            snprintf(last_error, sizeof last_error, "%s: certificate verify failed: %s", what,
                     X509_verify_cert_error_string(verify));
            ERR_clear_error();
        } else {
            set_ssl_error(what);
        }
        errno = EPROTO;
        return -1;
    }
    }
}

int kelvo_transport_handshake(kelvo_transport_t* transport) {
    if (transport->handshaken) {
        return 1;
    }
    ERR_clear_error();
    errno = 0;
    int result = SSL_do_handshake(transport->ssl);
    if (result == 1) {
        if (transport->cert_requested) {
            set_error("TLS handshake failed: the server requires a client certificate (tls_cert and tls_key)");
            transport->broken = true;
            errno = EPROTO;
            return -1;
        }
        transport->handshaken = true;
        return 1;
    }
    ssize_t settled = settle_ssl(transport, result, "TLS handshake failed", false);
    return settled < 0 && errno == EAGAIN ? 0 : -1;
}

ssize_t kelvo_transport_recv(kelvo_transport_t* transport, void* dest, size_t size) {
    if (transport->ssl == nullptr) {
        ssize_t n;
        do {
            n = recv(transport->fd, dest, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            transport->wants = KELVO_WANT_READ;
        }
        return n;
    }
    if (!transport->handshaken) {
        int done = kelvo_transport_handshake(transport);
        if (done <= 0) {
            if (done == 0) {
                errno = EAGAIN;
            }
            return -1;
        }
    }
    ERR_clear_error();
    errno = 0;
    int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int n = SSL_read(transport->ssl, dest, want);
    if (n > 0) {
        return n;
    }
    return settle_ssl(transport, n, "TLS read failed", true);
}

ssize_t kelvo_transport_send(kelvo_transport_t* transport, const void* src, size_t size) {
    if (transport->ssl == nullptr) {
        ssize_t n;
        do {
            n = send(transport->fd, src, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            transport->wants = KELVO_WANT_WRITE;
        }
        return n;
    }
    if (!transport->handshaken) {
        int done = kelvo_transport_handshake(transport);
        if (done <= 0) {
            if (done == 0) {
                errno = EAGAIN;
            }
            return -1;
        }
    }
    if (size == 0) {
        return 0;
    }
    ERR_clear_error();
    errno = 0;
    int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int n = SSL_write(transport->ssl, src, want);
    if (n > 0) {
        return n;
    }
    return settle_ssl(transport, n, "TLS write failed", false);
}
