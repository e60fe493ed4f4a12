/* auth.h - the shared-token handshake that a server may require before it
 * serves a connection.
 *
 * The token never travels. On accept the server sends a challenge frame
 * whose body is: key int64 = KELVO_AUTH_CHALLENGE_KEY, then the challenge
 * proper (KELVO_AUTH_CHALLENGE_SIZE bytes: version uint8, flags uint8 and a
 * nonce of KELVO_AUTH_NONCE_SIZE bytes from the kernel's random source).
 * The client answers with a frame whose body is key int64 =
 * KELVO_AUTH_ANSWER_KEY, version uint8, flags uint8 (both 0 for now, beside
 * the version) and the KELVO_AUTH_MAC_SIZE bytes of
 *
 *     HMAC-SHA256(token, KELVO_AUTH_LABEL || challenge)
 *
 * and the server, having compared it in constant time, sends a frame whose
 * body is one byte, 0: accepted. A wrong answer is never answered: the
 * connection closes. The label names the direction (a client proving itself
 * to a server), so the answer can serve for nothing else, and the nonce is
 * new on every connection, so an answer recorded on one is wrong on any
 * other. HMAC and SHA-256 come from OpenSSL's libcrypto. */
#ifndef KELVO_AUTH_H
#define KELVO_AUTH_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELVO_AUTH_ANSWER_KEY 11
#define KELVO_AUTH_CHALLENGE_KEY 12
#define KELVO_AUTH_VERSION 1
#define KELVO_AUTH_NONCE_SIZE 32
#define KELVO_AUTH_MAC_SIZE 32
/* version, flags, nonce */
#define KELVO_AUTH_CHALLENGE_SIZE (2 + KELVO_AUTH_NONCE_SIZE)
/* Body of the challenge frame, and of the answer frame: key and 34 or 2 + 32
 * bytes. */
#define KELVO_AUTH_CHALLENGE_BODY (8 + KELVO_AUTH_CHALLENGE_SIZE)
#define KELVO_AUTH_ANSWER_BODY (8 + 2 + KELVO_AUTH_MAC_SIZE)
/* Body of the server's "accepted" frame: one byte, 0. */
#define KELVO_AUTH_ACCEPTED 0
/* What the HMAC covers before the challenge (not zero-terminated there). */
#define KELVO_AUTH_LABEL "kelvoq auth client v1"

/* A token held for computing answers: a private copy, wiped when it is
 * destroyed. */
typedef struct _kelvo_auth_t {
} kelvo_auth_t;

/* Copies `size` bytes of `token`. NULL when size is 0 or above INT32_MAX, or
 * when out of memory. */
KELVO_API kelvo_auth_t* kelvo_auth_create(const void* token, size_t size);
/* Wipes and frees the copy, sets *auth to NULL. NULL *auth is a no-op. */
KELVO_API void kelvo_auth_destroy(kelvo_auth_t** auth);
/* Fills `challenge` for a new connection: this version, no flags, and a
 * fresh nonce from getrandom(2). 0, or -1 when the kernel gives no random
 * bytes (errno says why). */
KELVO_API int kelvo_auth_challenge(uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE]);
/* The answer to `challenge` under the token, into `mac`. 0, or -1 when the
 * HMAC cannot be computed (out of memory). */
KELVO_API int kelvo_auth_answer(const kelvo_auth_t* auth, const uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE],
                                uint8_t mac[KELVO_AUTH_MAC_SIZE]);
/* HMAC-SHA256 of `size` bytes at `data` under a key of `key_size` bytes
 * (at most INT32_MAX). 0, or -1 when it cannot be computed. */
KELVO_API int kelvo_auth_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size,
                                     uint8_t mac[KELVO_AUTH_MAC_SIZE]);
/* 1 when the `size` bytes at `a` and `b` are equal, else 0, in a time that
 * depends on `size` only. Cannot fail. */
KELVO_API int kelvo_auth_equal(const void* a, const void* b, size_t size);
/* Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
 * Cannot fail. */
KELVO_API void kelvo_auth_wipe(void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_AUTH_H */
