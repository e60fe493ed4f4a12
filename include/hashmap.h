/* hashmap.h - separately chained hash map of untyped pointers.
 *
 * The map never copies keys or values and has no lock: its owner serialises
 * access. Capacity is bucket_count / 12, so chains stay very short. */
#ifndef KELVO_HASHMAP_H
#define KELVO_HASHMAP_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_hashmap_t {
} kelvo_hashmap_t;

typedef struct _kelvo_hashmap_entry_t {
    int32_t hash; /* computed once at insertion */
    void* key;
    void* value;
    struct _kelvo_hashmap_entry_t* next;
} kelvo_hashmap_entry_t;

typedef uint32_t (*hash_func_t)(void* key);
/* Non-zero when equal; the stored key is passed first, the probe second. */
typedef int (*equals_func_t)(void* key_a, void* key_b);
/* Return non-zero to go on, zero to end the walk. */
typedef int (*callback_func_t)(void* key, void* value, void* context);

/* A map with 32 empty buckets. On error NULL is returned and nothing leaks. */
KELVO_API kelvo_hashmap_t* kelvo_hashmap_create(hash_func_t hash, equals_func_t equals);
/* Keys point to an int that must stay readable while the entry lives. */
KELVO_API kelvo_hashmap_t* kelvo_hashmap_int_create(void);
/* Keys are non-null zero-terminated strings, compared by content. */
KELVO_API kelvo_hashmap_t* kelvo_hashmap_str_create(void);
/* Like kelvo_hashmap_str_create, for maps whose keys come from peers: keys
 * are hashed with SipHash-1-3 under a 128-bit key that the map draws from the
 * kernel's random source here and keeps to itself, so nobody outside the
 * process can choose names that share a bucket. Every map gets its own key,
 * so two maps place the same names differently and foreach orders differ.
 * The map's `hash` function is NULL: only hash_key knows how to hash for it.
 * On error NULL is returned with errno set (ENOMEM, or the reason the kernel
 * gave no random bytes); a map with a guessable key is never returned. */
KELVO_API kelvo_hashmap_t* kelvo_hashmap_str_keyed_create(void);

/* Passes every key, then its value, to the given release functions (either
 * may be NULL), frees the map and sets *base to NULL. NULL *base is a no-op. */
KELVO_API void kelvo_hashmap_destroy(kelvo_hashmap_t** base, release_func_t key_release,
                                     release_func_t value_release);

/* Inserts, or replaces the value of an equal key and returns the old value;
 * the map then keeps its first key pointer and `key` stays the caller's.
 * Returns NULL for a fresh insertion. If the entry cannot be allocated, errno
 * is set to ENOMEM, the map is unchanged and NULL is returned: clear errno
 * before the call to tell the two apart. */
KELVO_API void* kelvo_hashmap_put(kelvo_hashmap_t* map, void* key, void* value);
/* The value of `key`; *found is set to 1 when present, else 0 (and NULL). */
KELVO_API void* kelvo_hashmap_lookup(kelvo_hashmap_t* map, void* key, int* found);
/* The value of `key`, or NULL when absent (a stored NULL looks the same). */
KELVO_API void* kelvo_hashmap_get(kelvo_hashmap_t* map, void* key);
/* 1 when `key` is present, else 0. */
KELVO_API int kelvo_hashmap_contains(kelvo_hashmap_t* map, void* key);
/* Removes the entry and returns its value; the stored key is neither
 * released nor returned. NULL when absent. */
KELVO_API void* kelvo_hashmap_pop(kelvo_hashmap_t* map, void* key);
/* Visits entries bucket by bucket, each chain from its head, until the
 * callback returns 0. The callback may pop the entry it is handed, since the
 * successor is read first; it must not insert, nor pop any other entry. */
KELVO_API void kelvo_hashmap_foreach(kelvo_hashmap_t* map, callback_func_t callback, void* context);
KELVO_API size_t kelvo_hashmap_size(kelvo_hashmap_t* map);
/* bucket_count / 12: the most entries held before the buckets double. */
KELVO_API size_t kelvo_hashmap_capacity(kelvo_hashmap_t* map);

/* Building blocks of the map, exported for its tests. */
/* The map's hash of `key`: its hash function's result, or for a keyed string
 * map the low 32 bits of str_hash_siphash13 under the map's key. */
KELVO_API uint32_t hash_key(kelvo_hashmap_t* map, void* key);
/* hash masked by bucket_count - 1; bucket_count must be a power of two. */
KELVO_API size_t calculate_index(size_t bucket_count, uint32_t hash);
/* A new unlinked entry, freed with free(); NULL when out of memory. */
KELVO_API kelvo_hashmap_entry_t* kelvo_hashmap_entry_create(void* key, int32_t hash, void* value);
/* Identical pointers are equal without calling `equals`; differing hashes
 * are not; otherwise `equals(key_a, key_b)` decides. */
KELVO_API int kelvo_hashmap_equal(void* key_a, int32_t hash_a, void* key_b, int32_t hash_b,
                                  equals_func_t equals);
/* Doubles the buckets when size exceeds capacity; silent when out of memory. */
KELVO_API void kelvo_hashmap_expand(kelvo_hashmap_t* map);

KELVO_API uint32_t kelvo_hashmap_int_hash(void* key);
KELVO_API int kelvo_hashmap_int_equals(void* key_a, void* key_b);
KELVO_API uint32_t kelvo_hashmap_str_hash(void* key);
KELVO_API int kelvo_hashmap_str_equals(void* key_a, void* key_b);

/* MurmurHash3_x86_32. */
KELVO_API uint32_t str_hash_murmur3_32(char* key, uint32_t len, uint32_t seed);
/* SipHash-1-3 of `len` bytes of `data` under the 16-byte `key` (its two
 * 64-bit halves read little-endian). Can't fail. */
KELVO_API uint64_t str_hash_siphash13(const char* data, size_t len, const unsigned char key[16]);
KELVO_API uint32_t str_hash_prime(char* s);
/* SuperFastHash; 0 for a NULL or empty input. */
KELVO_API uint32_t str_hash_super_fast(char* data, uint32_t len);
KELVO_API int kelvo_hashmap_hash(void* key, size_t keySize);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_HASHMAP_H */
