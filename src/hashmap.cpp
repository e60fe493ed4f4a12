#include "hashmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct kelvo_hashmap_ex_t {
    kelvo_hashmap_t parent;
    kelvo_hashmap_entry_t** buckets; /* head of each chain */
    size_t bucket_count;             /* always a power of two */
    hash_func_t hash;
    equals_func_t equals;
    size_t size;
};

constexpr size_t initial_bucket_count = 32;

/* One entry per twelve buckets keeps chains to a single entry almost always,
 * which matters more here than memory: the maps are small registries. */
constexpr size_t buckets_per_entry = 12;

constexpr uint32_t str_hash_seed = 10;

inline kelvo_hashmap_ex_t* ex(kelvo_hashmap_t* map) {
    return reinterpret_cast<kelvo_hashmap_ex_t*>(map);
}

/* Successful allocations may still leave errno changed; a caller that clears
 * errno to detect a failed put must see it untouched on success. */
class errno_guard {
public:
    errno_guard() : saved_(errno) {}
    ~errno_guard() { errno = saved_; }
    errno_guard(const errno_guard&) = delete;
    errno_guard& operator=(const errno_guard&) = delete;

private:
    int saved_;
};

/* The entry equal to `key` whose hash is `hash`; *link_out (when given)
 * receives the link that points to it, so a caller can unlink it. */
kelvo_hashmap_entry_t* find_entry(kelvo_hashmap_ex_t* map, void* key, int32_t hash,
                                  kelvo_hashmap_entry_t*** link_out) {
    size_t index = calculate_index(map->bucket_count, static_cast<uint32_t>(hash));
    kelvo_hashmap_entry_t** link = &map->buckets[index];
    while (*link != nullptr) {
        kelvo_hashmap_entry_t* entry = *link;
        if (kelvo_hashmap_equal(entry->key, entry->hash, key, hash, map->equals)) {
            if (link_out != nullptr) *link_out = link;
            return entry;
        }
        link = &entry->next;
    }
    return nullptr;
}

inline uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t load_le16(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

/* A byte taken as signed 8-bit, then widened to 32 bits in two's complement. */
inline uint32_t signed_byte(unsigned char c) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

} // namespace

kelvo_hashmap_t* kelvo_hashmap_create(hash_func_t hash, equals_func_t equals) {
    auto* map = static_cast<kelvo_hashmap_ex_t*>(std::malloc(sizeof(kelvo_hashmap_ex_t)));
    if (map == nullptr) return nullptr;
    auto* buckets = static_cast<kelvo_hashmap_entry_t**>(
        std::calloc(initial_bucket_count, sizeof(kelvo_hashmap_entry_t*)));
    if (buckets == nullptr) {
        std::free(map);
        return nullptr;
    }
    map->buckets = buckets;
    map->bucket_count = initial_bucket_count;
    map->hash = hash;
    map->equals = equals;
    map->size = 0;
    return &map->parent;
}

kelvo_hashmap_t* kelvo_hashmap_int_create(void) {
    return kelvo_hashmap_create(kelvo_hashmap_int_hash, kelvo_hashmap_int_equals);
}

kelvo_hashmap_t* kelvo_hashmap_str_create(void) {
    return kelvo_hashmap_create(kelvo_hashmap_str_hash, kelvo_hashmap_str_equals);
}

void kelvo_hashmap_destroy(kelvo_hashmap_t** base, release_func_t key_release,
                           release_func_t value_release) {
    if (base == nullptr || *base == nullptr) return;
    kelvo_hashmap_ex_t* map = ex(*base);
    for (size_t i = 0; i < map->bucket_count; i++) {
        kelvo_hashmap_entry_t* entry = map->buckets[i];
        while (entry != nullptr) {
            kelvo_hashmap_entry_t* next = entry->next;
            if (key_release != nullptr && entry->key != nullptr) key_release(entry->key);
            if (value_release != nullptr && entry->value != nullptr) value_release(entry->value);
            std::free(entry);
            entry = next;
        }
    }
    std::free(map->buckets);
    std::free(map);
    *base = nullptr;
}

void* kelvo_hashmap_put(kelvo_hashmap_t* base, void* key, void* value) {
    kelvo_hashmap_ex_t* map = ex(base);
    auto hash = static_cast<int32_t>(hash_key(base, key));
    size_t index = calculate_index(map->bucket_count, static_cast<uint32_t>(hash));

    /* Walk to the tail link, stopping early at an equal key. */
    kelvo_hashmap_entry_t** link = &map->buckets[index];
    while (*link != nullptr) {
        kelvo_hashmap_entry_t* entry = *link;
        if (kelvo_hashmap_equal(entry->key, entry->hash, key, hash, map->equals)) {
            void* old = entry->value;
            entry->value = value;
            return old;
        }
        link = &entry->next;
    }

    kelvo_hashmap_entry_t* entry;
    {
        errno_guard keep_errno;
        entry = kelvo_hashmap_entry_create(key, hash, value);
    }
    if (entry == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *link = entry;
    map->size++;
    kelvo_hashmap_expand(base);
    return nullptr;
}

void* kelvo_hashmap_lookup(kelvo_hashmap_t* base, void* key, int* found) {
    kelvo_hashmap_ex_t* map = ex(base);
    kelvo_hashmap_entry_t* entry =
        find_entry(map, key, static_cast<int32_t>(hash_key(base, key)), nullptr);
    if (found != nullptr) *found = entry != nullptr ? 1 : 0;
    return entry != nullptr ? entry->value : nullptr;
}

void* kelvo_hashmap_get(kelvo_hashmap_t* map, void* key) {
    return kelvo_hashmap_lookup(map, key, nullptr);
}

int kelvo_hashmap_contains(kelvo_hashmap_t* map, void* key) {
    int found = 0;
    kelvo_hashmap_lookup(map, key, &found);
    return found;
}

void* kelvo_hashmap_pop(kelvo_hashmap_t* base, void* key) {
    kelvo_hashmap_ex_t* map = ex(base);
    kelvo_hashmap_entry_t** link = nullptr;
    kelvo_hashmap_entry_t* entry =
        find_entry(map, key, static_cast<int32_t>(hash_key(base, key)), &link);
    if (entry == nullptr) return nullptr;
    *link = entry->next;
    void* value = entry->value;
    std::free(entry);
    map->size--;
    return value;
}

void kelvo_hashmap_foreach(kelvo_hashmap_t* base, callback_func_t callback, void* context) {
    kelvo_hashmap_ex_t* map = ex(base);
    for (size_t i = 0; i < map->bucket_count; i++) {
        kelvo_hashmap_entry_t* entry = map->buckets[i];
        while (entry != nullptr) {
            /* Read first: the callback may pop, and so free, this entry. */
            kelvo_hashmap_entry_t* next = entry->next;
            if (callback(entry->key, entry->value, context) == 0) return;
            entry = next;
        }
    }
}

size_t kelvo_hashmap_size(kelvo_hashmap_t* map) { return ex(map)->size; }

size_t kelvo_hashmap_capacity(kelvo_hashmap_t* map) {
    return ex(map)->bucket_count / buckets_per_entry;
}

uint32_t hash_key(kelvo_hashmap_t* map, void* key) { return ex(map)->hash(key); }

size_t calculate_index(size_t bucket_count, uint32_t hash) {
    return static_cast<size_t>(hash) & (bucket_count - 1);
}

kelvo_hashmap_entry_t* kelvo_hashmap_entry_create(void* key, int32_t hash, void* value) {
    auto* entry = static_cast<kelvo_hashmap_entry_t*>(std::malloc(sizeof(kelvo_hashmap_entry_t)));
    if (entry == nullptr) return nullptr;
    entry->hash = hash;
    entry->key = key;
    entry->value = value;
    entry->next = nullptr;
    return entry;
}

int kelvo_hashmap_equal(void* key_a, int32_t hash_a, void* key_b, int32_t hash_b,
                        equals_func_t equals) {
    if (key_a == key_b) return 1;
    if (hash_a != hash_b) return 0;
    return equals(key_a, key_b);
}

void kelvo_hashmap_expand(kelvo_hashmap_t* base) {
    kelvo_hashmap_ex_t* map = ex(base);
    if (map->size <= map->bucket_count / buckets_per_entry) return;

    size_t new_count = map->bucket_count * 2;
    kelvo_hashmap_entry_t** new_buckets;
    {
        /* Out of memory here is not an error: the map works at its old size
         * and the next insertion tries again. */
        errno_guard keep_errno;
        new_buckets = static_cast<kelvo_hashmap_entry_t**>(
            std::calloc(new_count, sizeof(kelvo_hashmap_entry_t*)));
    }
    if (new_buckets == nullptr) return;

    for (size_t i = 0; i < map->bucket_count; i++) {
        kelvo_hashmap_entry_t* entry = map->buckets[i];
        while (entry != nullptr) {
            kelvo_hashmap_entry_t* next = entry->next;
            size_t index = calculate_index(new_count, static_cast<uint32_t>(entry->hash));
            entry->next = new_buckets[index];
            new_buckets[index] = entry;
            entry = next;
        }
    }
    std::free(map->buckets);
    map->buckets = new_buckets;
    map->bucket_count = new_count;
}

uint32_t kelvo_hashmap_int_hash(void* key) {
    return static_cast<uint32_t>(*static_cast<int*>(key));
}

int kelvo_hashmap_int_equals(void* key_a, void* key_b) {
    return *static_cast<int*>(key_a) == *static_cast<int*>(key_b) ? 1 : 0;
}

uint32_t kelvo_hashmap_str_hash(void* key) {
    auto* s = static_cast<char*>(key);
    return str_hash_murmur3_32(s, static_cast<uint32_t>(std::strlen(s)), str_hash_seed);
}

int kelvo_hashmap_str_equals(void* key_a, void* key_b) {
    return std::strcmp(static_cast<char*>(key_a), static_cast<char*>(key_b)) == 0 ? 1 : 0;
}

uint32_t str_hash_murmur3_32(char* key, uint32_t len, uint32_t seed) {
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    const auto* data = reinterpret_cast<const unsigned char*>(key);
    const uint32_t nblocks = len / 4;
    uint32_t h = seed;

    for (uint32_t i = 0; i < nblocks; i++) {
        uint32_t k = load_le32(data + 4 * static_cast<size_t>(i));
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }

    const unsigned char* tail = data + 4 * static_cast<size_t>(nblocks);
    uint32_t k = 0;
    switch (len & 3) {
    case 3:
        k ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
    }

    h ^= len;
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

uint32_t str_hash_prime(char* s) {
    uint32_t h = 31;
    for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p != 0; p++) {
        h = (h * 54059u) ^ (signed_byte(*p) * 76963u);
    }
    return h % 86969u;
}

uint32_t str_hash_super_fast(char* data, uint32_t len) {
    if (len == 0 || data == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    uint32_t hash = len;
    const uint32_t rem = len & 3;

    for (uint32_t blocks = len >> 2; blocks > 0; blocks--) {
        hash += load_le16(p);
        uint32_t tmp = (load_le16(p + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        p += 4;
        hash += hash >> 11;
    }

    switch (rem) {
    case 3:
        hash += load_le16(p);
        hash ^= hash << 16;
        hash ^= signed_byte(p[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += load_le16(p);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += signed_byte(p[0]);
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    }

    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

int kelvo_hashmap_hash(void* key, size_t keySize) {
    if (keySize == 0) return 0;
    const auto* p = static_cast<const unsigned char*>(key);
    auto h = static_cast<uint32_t>(keySize);
    for (size_t i = 0; i < keySize; i++) h = 31 * h + signed_byte(p[i]);
    return static_cast<int>(h);
}
