/* transport.h - what carries a connection's bytes: the socket itself, or a
 * TLS session over it (OpenSSL).
 *
 * Everything above it (the server's loop, the frame reader and writer, the
 * client) calls recv and send here and never asks which it is. All calls are
 * non-blocking: a step that cannot go on returns -1 with errno EAGAIN, and
 * kelvo_transport_wants tells which readiness of the socket to wait for
 * (a TLS read may need to write first, and a write to read).
 *
 * A TLS transport keeps decrypted bytes of its own: a record is read whole,
 * so part of it may wait inside the session while the socket has nothing
 * more to report. kelvo_transport_pending says so, and a caller must drain
 * those bytes before it waits on the socket again. */
#ifndef KELVO_TRANSPORT_H
#define KELVO_TRANSPORT_H

#include <sys/types.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Readiness a transport waits for after an EAGAIN. */
#define KELVO_WANT_READ 1
#define KELVO_WANT_WRITE 2

/* Settings and certificates shared by every session of one side: a server
 * (certificate and key, optionally the CA that client certificates must be
 * signed by) or a client (whose CA verifies the server). Opaque. */
typedef struct kelvo_tls_context_t kelvo_tls_context_t;
/* One connection's transport. Opaque. */
typedef struct kelvo_transport_t kelvo_transport_t;

/* A server context from PEM files: `cert` (chain) and `key` are required;
 * with `ca`, every client must present a certificate that it signed. TLS 1.2
 * or newer. On error NULL is returned and kelvo_tls_error tells why. */
KELVO_API kelvo_tls_context_t* kelvo_tls_server_context_create(const char* cert, const char* key, const char* ca);
/* A client context that verifies the server: against `ca` (a PEM file) when
 * given, else against the system's trusted authorities. `cert` and `key`
 * (both or neither) are presented to servers that ask for a client
 * certificate. On error NULL is returned and kelvo_tls_error tells why. */
KELVO_API kelvo_tls_context_t* kelvo_tls_client_context_create(const char* ca, const char* cert, const char* key);
/* Frees a context; sessions made from it keep what they need. Sets *context
 * to NULL; NULL *context is a no-op. */
KELVO_API void kelvo_tls_context_destroy(kelvo_tls_context_t** context);
/* The text of the calling thread's last TLS failure (a context that could
 * not be made, a handshake that failed); "" when there was none. Valid until
 * the thread's next TLS call. Cannot fail. */
KELVO_API const char* kelvo_tls_error(void);

/* A transport over the connected socket `fd`, which it never closes: plain
 * when `context` is NULL, else a TLS session of the context's side. A client
 * session checks that the server's certificate names `peer_name` (a host name
 * or an IP address; NULL checks nothing but the chain). NULL when out of
 * memory or when the session cannot be made. */
KELVO_API kelvo_transport_t* kelvo_transport_create(int fd, kelvo_tls_context_t* context, const char* peer_name);
/* Sends a TLS session's closing alert if the socket takes it at once; call
 * it just before closing the socket, never after. Nothing for a plain
 * transport, a failed session or a second call. Cannot fail. */
KELVO_API void kelvo_transport_shutdown(kelvo_transport_t* transport);
/* Frees the transport without any I/O (never closing the socket) and sets
 * *transport to NULL. NULL *transport is a no-op. */
KELVO_API void kelvo_transport_destroy(kelvo_transport_t** transport);
/* The socket. */
KELVO_API int kelvo_transport_fd(const kelvo_transport_t* transport);
/* 1 for a TLS transport, 0 for a plain one. */
KELVO_API int kelvo_transport_is_tls(const kelvo_transport_t* transport);

/* Carries the TLS handshake as far as the socket allows: 1 once it is done
 * (at once for a plain transport), 0 while it waits (see wants), -1 when it
 * failed (a peer that is not speaking TLS, a certificate that does not
 * verify: kelvo_tls_error tells why) or the peer left. */
KELVO_API int kelvo_transport_handshake(kelvo_transport_t* transport);
/* 1 once the handshake is done (always for a plain transport), else 0. */
KELVO_API int kelvo_transport_ready(const kelvo_transport_t* transport);
/* Like recv(2) without flags: bytes received (> 0), 0 once the peer has
 * ended the stream, or -1 with errno (EAGAIN: wait for kelvo_transport_wants;
 * ECONNRESET or EPROTO: the connection is unusable). Runs the handshake
 * first when it is not done. */
KELVO_API ssize_t kelvo_transport_recv(kelvo_transport_t* transport, void* dest, size_t size);
/* Like send(2) with MSG_NOSIGNAL: bytes taken (> 0), or -1 with errno
 * (EAGAIN, or the error that makes the connection unusable). After an
 * EAGAIN, a TLS transport must be offered the same bytes again (at least
 * the same first bytes) when it resumes. */
KELVO_API ssize_t kelvo_transport_send(kelvo_transport_t* transport, const void* src, size_t size);
/* After an EAGAIN: KELVO_WANT_READ or KELVO_WANT_WRITE. */
KELVO_API int kelvo_transport_wants(const kelvo_transport_t* transport);
/* How many received bytes wait inside the transport, ready to read, which
 * a wait on the socket would not report; 0 for a plain transport. */
KELVO_API int kelvo_transport_pending(const kelvo_transport_t* transport);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_TRANSPORT_H */
