#include "hashmap.h"

// Placeholder bodies: this module is being written.

kelvo_hashmap_t* kelvo_hashmap_create(hash_func_t hash, equals_func_t equals) { return {}; }
kelvo_hashmap_t* kelvo_hashmap_int_create(void) { return {}; }
kelvo_hashmap_t* kelvo_hashmap_str_create(void) { return {}; }
void kelvo_hashmap_destroy(kelvo_hashmap_t** base, release_func_t key_release, release_func_t value_release) {}
void* kelvo_hashmap_put(kelvo_hashmap_t* map, void* key, void* value) { return {}; }
void* kelvo_hashmap_lookup(kelvo_hashmap_t* map, void* key, int* found) { return {}; }
void* kelvo_hashmap_get(kelvo_hashmap_t* map, void* key) { return {}; }
int kelvo_hashmap_contains(kelvo_hashmap_t* map, void* key) { return {}; }
void* kelvo_hashmap_pop(kelvo_hashmap_t* map, void* key) { return {}; }
void kelvo_hashmap_foreach(kelvo_hashmap_t* map, callback_func_t callback, void* context) {}
size_t kelvo_hashmap_size(kelvo_hashmap_t* map) { return {}; }
size_t kelvo_hashmap_capacity(kelvo_hashmap_t* map) { return {}; }
uint32_t hash_key(kelvo_hashmap_t* map, void* key) { return {}; }
size_t calculate_index(size_t bucket_count, uint32_t hash) { return {}; }
kelvo_hashmap_entry_t* kelvo_hashmap_entry_create(void* key, int32_t hash, void* value) { return {}; }
int kelvo_hashmap_equal(void* key_a, int32_t hash_a, void* key_b, int32_t hash_b, equals_func_t equals) { return {}; }
void kelvo_hashmap_expand(kelvo_hashmap_t* map) {}
uint32_t kelvo_hashmap_int_hash(void* key) { return {}; }
int kelvo_hashmap_int_equals(void* key_a, void* key_b) { return {}; }
uint32_t kelvo_hashmap_str_hash(void* key) { return {}; }
int kelvo_hashmap_str_equals(void* key_a, void* key_b) { return {}; }
uint32_t str_hash_murmur3_32(char* key, uint32_t len, uint32_t seed) { return {}; }
uint32_t str_hash_prime(char* s) { return {}; }
uint32_t str_hash_super_fast(char* data, uint32_t len) { return {}; }
int kelvo_hashmap_hash(void* key, size_t keySize) { return {}; }
