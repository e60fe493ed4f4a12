/*
 * Holds a shared token and does the cryptography of a challenge and answer handshake. One side
 * draws a random challenge, and the token's holder answers with an HMAC-SHA256 over a fixed label
 * and that challenge, so the token itself is not part of the answer. Equality checks and wiping of
 * secrets go through OpenSSL helpers.
 */
#include "auth.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

struct kelvo_auth_ex_t {
    kelvo_auth_t parent;
    size_t size;
    unsigned char* token;
};

static inline const kelvo_auth_ex_t* auth_ex(const kelvo_auth_t* base) {
    return reinterpret_cast<const kelvo_auth_ex_t*>(base);
}

// Leaves out the literal's terminating zero, which is therefore not signed.
static constexpr size_t LABEL_SIZE = sizeof(KELVO_AUTH_LABEL) - 1;

kelvo_auth_t* kelvo_auth_create(const void* token, size_t size) {
    // The upper bound matters because HMAC takes the key length as an int.
    if (token == nullptr || size == 0 || size > INT32_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    auto* auth = static_cast<kelvo_auth_ex_t*>(calloc(1, sizeof(kelvo_auth_ex_t)));
    if (auth == nullptr) {
        return nullptr;
    }
    auth->token = static_cast<unsigned char*>(malloc(size));
    if (auth->token == nullptr) {
        free(auth);
        return nullptr;
    }
    // The handle owns this copy, so the caller may wipe or free its own token afterwards.
    memcpy(auth->token, token, size);
    auth->size = size;
    return &auth->parent;
}

void kelvo_auth_destroy(kelvo_auth_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    auto* auth = reinterpret_cast<kelvo_auth_ex_t*>(*base);
    // Must come before free, or the token's bytes would linger in released heap memory.
    kelvo_auth_wipe(auth->token, auth->size);
    free(auth->token);
    free(auth);
    *base = nullptr;
}

// Fills in a version byte, a zero byte and then the random nonce from offset 2. Returns -1 with
// getrandom's errno on failure, when the buffer is only partly filled.
int kelvo_auth_challenge(uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE]) {
    challenge[0] = KELVO_AUTH_VERSION;
    challenge[1] = 0;
    // Requests of up to 256 bytes are never cut short once the pool is
    // ready; before that getrandom blocks, which only a host fresh from
    // boot would notice.
    size_t have = 0;
    while (have < KELVO_AUTH_NONCE_SIZE) {
        ssize_t n = getrandom(challenge + 2 + have, KELVO_AUTH_NONCE_SIZE - have, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // A short read advances the offset, and the loop asks only for the remainder.
        have += static_cast<size_t>(n);
    }
    return 0;
}

int kelvo_auth_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size,
                           uint8_t mac[KELVO_AUTH_MAC_SIZE]) {
    if (key_size > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    unsigned int mac_size = 0;
    // A key of no bytes still needs a valid pointer for OpenSSL.
    static const unsigned char empty = 0;
    if (HMAC(EVP_sha256(), key_size > 0 ? key : &empty, static_cast<int>(key_size),
             static_cast<const unsigned char*>(data), size, mac, &mac_size) == nullptr ||
        mac_size != KELVO_AUTH_MAC_SIZE) {
        // Set for every HMAC failure, whatever its real cause.
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int kelvo_auth_answer(const kelvo_auth_t* base, const uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE],
                      uint8_t mac[KELVO_AUTH_MAC_SIZE]) {
    const kelvo_auth_ex_t* auth = auth_ex(base);
    uint8_t signed_text[LABEL_SIZE + KELVO_AUTH_CHALLENGE_SIZE];
    memcpy(signed_text, KELVO_AUTH_LABEL, LABEL_SIZE);
    // The whole challenge is signed, version and zero byte included, so both sides must use
    // identical bytes.
    memcpy(signed_text + LABEL_SIZE, challenge, KELVO_AUTH_CHALLENGE_SIZE);
    return kelvo_auth_hmac_sha256(auth->token, auth->size, signed_text, sizeof signed_text, mac);
}

int kelvo_auth_equal(const void* a, const void* b, size_t size) {
    // CRYPTO_memcmp takes time that depends on size but not on where the bytes differ, unlike
    // memcmp.
    return CRYPTO_memcmp(a, b, size) == 0 ? 1 : 0;
}

void kelvo_auth_wipe(void* data, size_t size) {
    if (data != nullptr) {
        // A plain memset before free could be optimized away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(data, size);
    }
}
