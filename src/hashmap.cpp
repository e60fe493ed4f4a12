#include "hashmap.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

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
    /* Set for maps made by kelvo_hashmap_str_keyed_create: hash_key then
     * runs SipHash under sip_key, and `hash` is unused (NULL). */
    bool keyed;
    unsigned char sip_key[16];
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

inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl64(v1, 13);
    v1 ^= v0;
    v0 = rotl64(v0, 32);
    v2 += v3;
    v3 = rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl64(v1, 17);
    v1 ^= v2;
    v2 = rotl64(v2, 32);
}

/* Reads exactly `len` bytes from /dev/urandom; 0 or -1 with errno set. */
int read_urandom(unsigned char* out, size_t len) {
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int result = 0;
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, out + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) errno = EIO; /* end of file on a random device: broken */
            result = -1;
            break;
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

/* Fills `out` with bytes from the kernel's random source; 0 or -1 with errno
 * set. getrandom blocks only until the kernel's pool is first seeded at boot,
 * which is the wait we want: a key drawn before that would be guessable.
 * /dev/urandom covers kernels or sandboxes without the system call. There is
 * deliberately no third fallback (clock, pid, addresses): a key a peer can
 * guess is no key, so with no randomness the map is not created at all. */
int random_bytes(unsigned char* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return read_urandom(out, len);
        }
    }
    return 0;
}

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
    map->keyed = false;
    std::memset(map->sip_key, 0, sizeof(map->sip_key));
    return &map->parent;
}

kelvo_hashmap_t* kelvo_hashmap_int_create(void) {
    return kelvo_hashmap_create(kelvo_hashmap_int_hash, kelvo_hashmap_int_equals);
}

kelvo_hashmap_t* kelvo_hashmap_str_create(void) {
    return kelvo_hashmap_create(kelvo_hashmap_str_hash, kelvo_hashmap_str_equals);
}

/* Chains are not bounded on top of the key: without the key a peer cannot
 * aim names at a bucket, so chain lengths are those of random placement at
 * one entry per twelve buckets whatever names arrive. A bound would need a
 * second structure (a tree, or rehashing under a new key) for a case that
 * the key already removes. */
kelvo_hashmap_t* kelvo_hashmap_str_keyed_create(void) {
    kelvo_hashmap_t* base = kelvo_hashmap_create(nullptr, kelvo_hashmap_str_equals);
    if (base == nullptr) return nullptr;
    kelvo_hashmap_ex_t* map = ex(base);
    if (random_bytes(map->sip_key, sizeof(map->sip_key)) != 0) {
        int saved = errno;
        kelvo_hashmap_destroy(&base, nullptr, nullptr);
        errno = saved;
        return nullptr;
    }
    map->keyed = true;
    return base;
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

uint32_t hash_key(kelvo_hashmap_t* base, void* key) {
    kelvo_hashmap_ex_t* map = ex(base);
    if (map->keyed) {
        const auto* s = static_cast<const char*>(key);
        /* The low half of a keyed hash is as unpredictable as the whole. */
        return static_cast<uint32_t>(str_hash_siphash13(s, std::strlen(s), map->sip_key));
    }
    return map->hash(key);
}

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

uint64_t str_hash_siphash13(const char* data, size_t len, const unsigned char key[16]) {
    const uint64_t k0 = load_le64(key);
    const uint64_t k1 = load_le64(key + 8);
    uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
    uint64_t v3 = k1 ^ 0x7465646279746573ull;

    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + (len & ~size_t{7});
    for (; p != end; p += 8) {
        uint64_t m = load_le64(p);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }

    /* Last block: the remaining bytes, and the length's low byte on top. */
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = len & 7; i > 0; i--) b |= static_cast<uint64_t>(p[i - 1]) << (8 * (i - 1));
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;

    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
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
