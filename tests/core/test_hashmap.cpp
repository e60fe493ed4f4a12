/*
 * Exercises a C hash map and its hash functions through GoogleTest, from the public calls down to
 * bucket indexes and entry creation. The map keeps the key and value pointers it is given, so each
 * test must keep its keys alive while their entries exist; values are mostly small integers cast
 * to pointers and compared, not read. Fixtures create a map before each test body and destroy it
 * afterwards, while the plain tests do both themselves. Fixed tables of inputs and expected
 * numbers drive the hash function suites. Callbacks handed to the map report through a context
 * pointer or through file-level counters and lists, which a test resets just before the calls it
 * measures.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashmap.h"
#include "murmur_collisions.h"

namespace {

// Gives the caller a heap copy, which must be released with std::free because it comes from
// malloc; the extra byte holds the terminator.
char* dup(const char* s) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(copy, s);
    return copy;
}

// Turns a number into a value pointer that tests compare but never dereference. tag(0) stands for
// nullptr, which the model test uses as the expected result for an absent key.
void* tag(uintptr_t n) { return reinterpret_cast<void*>(n); }

/* Owns one map for a test; the map is destroyed with no release functions. */
class MapTest : public ::testing::Test {
protected:
    // Runs even when SetUp failed and map_ is still null, a handle that destroy accepts. Keys and
    // values stay with the test, so they may be stack arrays or tags.
    void TearDown() override { kelvo_hashmap_destroy(&map_, nullptr, nullptr); }
    kelvo_hashmap_t* map_ = nullptr;
};

/* The two string maps must behave alike in everything but placement: each
 * string-map test runs on both. */
struct StrFlavour {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only characters that GoogleTest allows there.
    const char* name;
    kelvo_hashmap_t* (*create)(void);
};

class StrMapTest : public MapTest, public ::testing::WithParamInterface<StrFlavour> {
protected:
    void SetUp() override {
        // The parameter's function makes the map, so the same test body runs unchanged on either
        // kind. A failed assertion here makes GoogleTest skip the body.
        map_ = GetParam().create();
        ASSERT_NE(map_, nullptr);
    }
};

/* An int map: each key's hash is its own value, so a test picks buckets. */
class IntMapTest : public MapTest {
protected:
    void SetUp() override {
        map_ = kelvo_hashmap_int_create();
        ASSERT_NE(map_, nullptr);
    }
    /* Keys must outlive their entries: they live in the fixture. */
    int* key(int value) {
        // The array never moves, so pointers handed out earlier stay valid as more keys are added;
        // a growing vector could relocate them. A test may call this at most 256 times, since the
        // index is not checked.
        keys_[used_] = value;
        return &keys_[used_++];
    }
    // Lists the keys in the order foreach reaches them, which exposes bucket and chain order. The
    // lambda captures nothing so that it converts to a plain function pointer, and the vector
    // travels through ctx instead. Returning 1 keeps the walk going; 0 would end it.
    std::vector<int> visit_order() {
        std::vector<int> seen;
        kelvo_hashmap_foreach(
            map_,
            [](void* k, void*, void* ctx) {
                static_cast<std::vector<int>*>(ctx)->push_back(*static_cast<int*>(k));
                return 1;
            },
            &seen);
        return seen;
    }

private:
    int keys_[256] = {};
    size_t used_ = 0;
};

TEST_P(StrMapTest, NewMapIsEmptyAndFindsNothing) {
    EXPECT_EQ(kelvo_hashmap_size(map_), 0u);
    EXPECT_EQ(kelvo_hashmap_capacity(map_), 2u);
    char probe[] = "absent";
    // Starts at -1 so that the 0 expected below can only come from lookup writing it.
    int found = -1;
    EXPECT_EQ(kelvo_hashmap_lookup(map_, probe, &found), nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(kelvo_hashmap_get(map_, probe), nullptr);
    EXPECT_EQ(kelvo_hashmap_contains(map_, probe), 0);
    EXPECT_EQ(kelvo_hashmap_pop(map_, probe), nullptr);
    EXPECT_EQ(kelvo_hashmap_size(map_), 0u);
}

// A new map has room for two entries before it grows. The third put must raise the capacity from 2
// to 5 and still leave the two earlier entries reachable in their new buckets.
TEST_P(StrMapTest, ThirdEntryGrowsAndAllStayReachable) {
    char a[] = "alpha", b[] = "beta", c[] = "gamma";
    EXPECT_EQ(kelvo_hashmap_put(map_, a, tag(1)), nullptr);
    EXPECT_EQ(kelvo_hashmap_put(map_, b, tag(2)), nullptr);
    EXPECT_EQ(kelvo_hashmap_capacity(map_), 2u);
    EXPECT_EQ(kelvo_hashmap_put(map_, c, tag(3)), nullptr);
    EXPECT_EQ(kelvo_hashmap_size(map_), 3u);
    EXPECT_EQ(kelvo_hashmap_capacity(map_), 5u);

    // Probe with fresh buffers: lookups go by content, not by pointer.
    char a2[] = "alpha", b2[] = "beta", c2[] = "gamma";
    EXPECT_EQ(kelvo_hashmap_get(map_, a2), tag(1));
    EXPECT_EQ(kelvo_hashmap_get(map_, b2), tag(2));
    EXPECT_EQ(kelvo_hashmap_get(map_, c2), tag(3));
}

// Two arrays with equal content but different addresses show which pointer survives a replacement.
// The value changes, but the entry still refers to the first key, so a caller may discard the
// second one after put returns.
TEST_P(StrMapTest, ReplaceReturnsOldValueAndKeepsFirstKey) {
    char first[] = "name", second[] = "name";
    EXPECT_EQ(kelvo_hashmap_put(map_, first, tag(1)), nullptr);
    EXPECT_EQ(kelvo_hashmap_put(map_, second, tag(2)), tag(1));
    EXPECT_EQ(kelvo_hashmap_size(map_), 1u);
    EXPECT_EQ(kelvo_hashmap_get(map_, first), tag(2));

    void* stored_key = nullptr;
    // With a single entry in the map the callback runs once, so stored_key ends up as the pointer
    // the map really holds.
    kelvo_hashmap_foreach(
        map_,
        [](void* k, void*, void* ctx) {
            *static_cast<void**>(ctx) = k;
            return 1;
        },
        &stored_key);
    EXPECT_EQ(stored_key, static_cast<void*>(first));
}

TEST_P(StrMapTest, FreshInsertLeavesErrnoAlone) {
    // Enough entries to pass several expansions, each of which allocates.
    std::vector<std::string> names;
    // All names are built before any pointer is taken from them. Adding a string later could
    // relocate the vector's elements and leave the map with dangling keys. Fifty entries cross the
    // growth points at 3, 6, 11, 22 and 43.
    for (int i = 0; i < 50; i++) names.push_back("key-" + std::to_string(i));
    for (auto& name : names) {
        // EINTR serves only as a recognisable non-zero marker: a put that cleared errno or set
        // another code would change it.
        errno = EINTR;
        void* old = kelvo_hashmap_put(map_, name.data(), tag(1));
        // Saved at once, before the assertion macros run code that could alter errno themselves.
        int after = errno;
        EXPECT_EQ(old, nullptr);
        EXPECT_EQ(after, EINTR) << name;
    }
    EXPECT_EQ(kelvo_hashmap_size(map_), names.size());
}

// A null result from lookup is ambiguous, as it can mean a missing key or a stored null. The found
// flag and contains are what tell the two apart.
TEST_P(StrMapTest, StoredNullValueIsPresent) {
    char k[] = "k";
    EXPECT_EQ(kelvo_hashmap_put(map_, k, nullptr), nullptr);
    int found = 0;
    EXPECT_EQ(kelvo_hashmap_lookup(map_, k, &found), nullptr);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(kelvo_hashmap_contains(map_, k), 1);
}

// Removal goes by content, as a2 is a separate buffer. Popping the same name again returns nullptr
// and must not lower the size a second time.
TEST_P(StrMapTest, PopRemovesOnlyItsEntry) {
    char a[] = "a", b[] = "b", a2[] = "a";
    kelvo_hashmap_put(map_, a, tag(1));
    kelvo_hashmap_put(map_, b, tag(2));
    EXPECT_EQ(kelvo_hashmap_pop(map_, a2), tag(1));
    EXPECT_EQ(kelvo_hashmap_size(map_), 1u);
    EXPECT_EQ(kelvo_hashmap_contains(map_, a), 0);
    EXPECT_EQ(kelvo_hashmap_get(map_, b), tag(2));
    EXPECT_EQ(kelvo_hashmap_pop(map_, a), nullptr);
    EXPECT_EQ(kelvo_hashmap_size(map_), 1u);
}

// Runs 5000 random operations on the map and on a std::unordered_map side by side, comparing every
// result and the size after each step. The final walk then compares the whole contents.
TEST_P(StrMapTest, AgreesWithAModelOverRandomOperations) {
    // Names that differ only late, that are empty or one byte long, and that
    // collide under the plain map's hash: chains, expansions and the
    // hash-then-content comparison all get exercised.
    std::vector<std::string> pool = murmur_collisions::colliding_names(5);
    for (const char* extra : {"", "a", "b", "ab", "ba", "topic-000", "topic-001", "topic-010"}) {
        pool.push_back(extra);
    }
    // Stored keys must live as long as their entries; probes are fresh
    // copies, so every lookup goes by content.
    std::vector<std::string> stored = pool;
    // Holds what the map should contain. Zero is reserved for absence, which is why stored values
    // start at step + 1.
    std::unordered_map<std::string, uintptr_t> model;

    // The fixed seed repeats the same sequence on each run, so a reported step number can be
    // reproduced.
    uint32_t rng = 12345;
    auto next = [&rng] {
        // Unsigned arithmetic wraps modulo 2^32. The low bits of such a generator repeat quickly
        // (the last two have a period of at most 4), so they are shifted away before callers take
        // a remainder such as next() % 4.
        rng = rng * 1103515245u + 12345u;
        return rng >> 8;
    };
    for (int step = 0; step < 5000; step++) {
        size_t i = next() % pool.size();
        std::string probe = pool[i];
        auto it = model.find(probe);
        // Read before the switch, because the operation below changes the model. For an absent
        // name it is 0, matching the nullptr that put, lookup and pop return.
        const uintptr_t expected = it == model.end() ? 0 : it->second;
        switch (next() % 4) {
        case 0: {
            const auto value = static_cast<uintptr_t>(step) + 1;
            // A new entry keeps the pointer, so it must get the long-lived string. On replacement
            // the map keeps its earlier key, so the short-lived probe is enough; if the map took
            // the new pointer instead, it would dangle once this step ended.
            void* key = it == model.end() ? stored[i].data() : probe.data();
            ASSERT_EQ(kelvo_hashmap_put(map_, key, tag(value)), tag(expected)) << "step " << step;
            model[probe] = value;
            break;
        }
        case 1: {
            int found = -1;
            ASSERT_EQ(kelvo_hashmap_lookup(map_, probe.data(), &found), tag(expected)) << "step " << step;
            ASSERT_EQ(found, it == model.end() ? 0 : 1) << "step " << step;
            break;
        }
        case 2:
            ASSERT_EQ(kelvo_hashmap_contains(map_, probe.data()), it == model.end() ? 0 : 1);
            break;
        case 3:
            ASSERT_EQ(kelvo_hashmap_pop(map_, probe.data()), tag(expected)) << "step " << step;
            model.erase(probe);
            break;
        }
        ASSERT_EQ(kelvo_hashmap_size(map_), model.size()) << "step " << step;
    }

    // Every entry is visited exactly once, with the value the model holds.
    std::map<std::string, uintptr_t> seen;
    kelvo_hashmap_foreach(
        map_,
        [](void* k, void* v, void* ctx) {
            auto& out = *static_cast<std::map<std::string, uintptr_t>*>(ctx);
            EXPECT_TRUE(out.emplace(static_cast<char*>(k), reinterpret_cast<uintptr_t>(v)).second);
            return 1;
        },
        &seen);
    EXPECT_EQ(seen, (std::map<std::string, uintptr_t>(model.begin(), model.end())));
}

// Runs each string-map test once per flavour. The last argument names the runs after the flavour,
// so a failure or a test filter shows \"keyed\" rather than an index.
INSTANTIATE_TEST_SUITE_P(Flavours, StrMapTest,
                         ::testing::Values(StrFlavour{"murmur", kelvo_hashmap_str_create},
                                           StrFlavour{"keyed", kelvo_hashmap_str_keyed_create}),
                         [](const ::testing::TestParamInfo<StrFlavour>& info) {
                             return std::string(info.param.name);
                         });

/* Maps for names that peers choose. */
TEST(KeyedMap, EachMapDrawsItsOwnKey) {
    kelvo_hashmap_t* first = kelvo_hashmap_str_keyed_create();
    kelvo_hashmap_t* second = kelvo_hashmap_str_keyed_create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both counters add up comparisons, each contributing 0 or 1, over the 64 names.
    int same_hash = 0, same_bucket = 0;
    for (int i = 0; i < 64; i++) {
        std::string name = "queue-" + std::to_string(i);
        std::string again = name;
        const uint32_t h = hash_key(first, name.data());
        EXPECT_EQ(hash_key(first, again.data()), h) << "a map must hash a name the same way twice";
        same_hash += hash_key(second, name.data()) == h;
        // Uses a pretend table of 1024 buckets, not the size of these empty maps, to compare the
        // low ten bits of the hashes. Chance alone gives about 64 / 1024 = 0.06 agreements, so the
        // limit of 8 leaves ample room.
        same_bucket += calculate_index(1024, hash_key(second, name.data())) == calculate_index(1024, h);
    }
    // Under one shared key all 64 would agree; under two random keys a
    // single agreement of 32-bit hashes is already a one-in-ten-million event.
    EXPECT_EQ(same_hash, 0);
    EXPECT_LT(same_bucket, 8);
    kelvo_hashmap_destroy(&first, nullptr, nullptr);
    kelvo_hashmap_destroy(&second, nullptr, nullptr);
}

/* Names built to share one MurmurHash3 value are, for the plain map, a single
 * chain of 16,384 entries; the keyed map must spread them like any names. */
TEST(KeyedMap, MurmurMulticollisionSpreadsOverBuckets) {
    // First proves that the names are distinct and do collide, then that the keyed map spreads
    // them. Without the first half, a faulty name list would let the second half pass for no
    // reason.
    const std::vector<std::string> names = murmur_collisions::colliding_names(14);
    ASSERT_EQ(names.size(), 16384u);
    ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // Seed 10 is the one the plain string map uses. The second seed shows that the collisions do
    // not depend on that choice.
    for (uint32_t seed : {10u, 0x9747b28cu}) {
        std::string first = names[0];
        const uint32_t h = str_hash_murmur3_32(first.data(), static_cast<uint32_t>(first.size()), seed);
        for (const std::string& name : names) {
            // String keys end at their first zero byte, so a name with one inside would be cut
            // short when used as a key.
            ASSERT_EQ(std::strlen(name.c_str()), name.size()) << "a name holds a zero byte";
            std::string copy = name;
            ASSERT_EQ(str_hash_murmur3_32(copy.data(), static_cast<uint32_t>(copy.size()), seed), h)
                << "names must collide under seed " << seed;
        }
    }

    kelvo_hashmap_t* map = kelvo_hashmap_str_keyed_create();
    ASSERT_NE(map, nullptr);
    // These strings own the bytes the map points to. The vector is not resized after this and
    // outlives the map.
    std::vector<std::string> stored = names;
    for (size_t i = 0; i < stored.size(); i++) {
        ASSERT_EQ(kelvo_hashmap_put(map, stored[i].data(), tag(i + 1)), nullptr);
    }
    ASSERT_EQ(kelvo_hashmap_size(map), names.size());

    // The bucket count is the power of two whose twelfth is the capacity;
    // with it, each name's bucket follows from the map's own hash.
    size_t bucket_count = 32;
    while (bucket_count / 12 != kelvo_hashmap_capacity(map)) bucket_count *= 2;
    // For 16,384 entries the search above ends at 262,144 buckets: 131,072 / 12 = 10,922 would be
    // too few, while 262,144 / 12 = 21,845 suffices. This map counts the names in each occupied
    // bucket.
    std::unordered_map<size_t, size_t> chain;
    std::set<uint32_t> hashes;
    size_t longest = 0;
    for (size_t i = 0; i < names.size(); i++) {
        std::string probe = names[i];
        ASSERT_EQ(kelvo_hashmap_get(map, probe.data()), tag(i + 1));
        const uint32_t h = hash_key(map, probe.data());
        hashes.insert(h);
        longest = std::max(longest, ++chain[calculate_index(bucket_count, h)]);
    }
    // One entry per sixteen buckets, placed at random: chains of 9 or more
    // turn up about once in 10^11 maps.
    EXPECT_LE(longest, 8u);
    // About 134 million pairs of names among 2^32 hash values give roughly 0.03 expected
    // collisions, so losing 16 distinct values would already point to a shared hash.
    EXPECT_GT(hashes.size(), names.size() - 16);
    kelvo_hashmap_destroy(&map, nullptr, nullptr);
}

/* Reference values from an independent SipHash-1-3: CPython 3.11's hash of
 * bytes, with PYTHONHASHSEED=0 (an all-zero key) and PYTHONHASHSEED=1234567
 * (the key that its seed expands to, below). */
struct Sip {
    // A std::string carries its own length, so inputs may contain zero bytes.
    std::string data;
    // Chooses between the two fixed keys in the test body: true for the all-zero one, false for
    // the seeded one.
    bool zero_key;
    uint64_t expected;
};

class SipHashVectors : public ::testing::TestWithParam<Sip> {};

TEST_P(SipHashVectors, Matches) {
    const unsigned char zero[16] = {};
    const unsigned char seeded[16] = {0x7e, 0xdb, 0x50, 0xfe, 0xc1, 0x45, 0xc0, 0xee,
                                      0x77, 0xd2, 0x4c, 0xec, 0xd2, 0xfc, 0x5c, 0x55};
    const Sip& v = GetParam();
    // The length is passed explicitly, so zero bytes inside the data are hashed like any others.
    EXPECT_EQ(str_hash_siphash13(v.data.data(), v.data.size(), v.zero_key ? zero : seeded), v.expected);
}

// Builds the bytes 0, 1, ..., n - 1, so counting(1) is a single zero byte. Byte by byte appending
// keeps that zero, which a C string literal would treat as its end.
std::string counting(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(i));
    return s;
}

// Lengths around the 8-byte block, and high bytes that must enter unsigned
// (in a full block and in the last one).
INSTANTIATE_TEST_SUITE_P(
    Python311, SipHashVectors,
    ::testing::Values(Sip{counting(1), true, 0x68a914128e01e473}, Sip{counting(7), true, 0x2f098ab0c751325a},
                      Sip{counting(8), true, 0xead411e67ebe2eea}, Sip{counting(9), true, 0x75927f9d95124362},
                      Sip{counting(15), true, 0xf30eb725bb91c9ea},
                      Sip{counting(16), true, 0x8972188433a5c5b7},
                      Sip{counting(17), true, 0x4883c49a2c009c1d},
                      Sip{counting(63), true, 0x385d3e39e5f37359}, Sip{"prices", true, 0xbb4975b32c2ee1cf},
                      Sip{counting(1), false, 0x14b2b0bcdb7ebc47},
                      Sip{counting(8), false, 0x45c01830450c5788},
                      Sip{counting(9), false, 0x0e4090c266e979c5},
                      Sip{counting(63), false, 0xb80617969970e361},
                      Sip{"prices", false, 0xdc7a1f60c9623201},
                      Sip{"The quick brown fox jumps over the lazy dog", false, 0x938c64bd74aeb0af},
                      Sip{"\xff\xfe\x80" "abc", true, 0xbf60478854336237},
                      Sip{std::string(9, '\x80'), true, 0x27e9dd76d782c4e0},
                      Sip{"\xff\xfe\x80" "abc", false, 0xf3cadb52af7afea4},
                      Sip{std::string(9, '\x80'), false, 0x5453431149249fed}));

/* Bucket counts double from 32 at the 3rd, 6th, 11th, 22nd and 43rd entry. */
struct Growth {
    int entries;
    // Entries the map takes before it must grow: a twelfth of the bucket count, rounded down, so
    // 32 buckets give 2 and 64 give 5.
    size_t capacity;
};

class HashmapGrowth : public ::testing::TestWithParam<Growth> {};

TEST_P(HashmapGrowth, CapacityAfterInsertions) {
    const Growth& g = GetParam();
    kelvo_hashmap_t* map = kelvo_hashmap_int_create();
    ASSERT_NE(map, nullptr);
    // Sized up front so that the addresses passed to put stay valid through the whole test.
    std::vector<int> keys(static_cast<size_t>(g.entries));
    for (int i = 0; i < g.entries; i++) {
        keys[static_cast<size_t>(i)] = i * 7919;
        kelvo_hashmap_put(map, &keys[static_cast<size_t>(i)], tag(static_cast<uintptr_t>(i) + 1));
    }
    EXPECT_EQ(kelvo_hashmap_size(map), static_cast<size_t>(g.entries));
    EXPECT_EQ(kelvo_hashmap_capacity(map), g.capacity);
    for (int i = 0; i < g.entries; i++) {
        // Looks up through a separate variable, so the key must be found by value after all the
        // moves between tables.
        int probe = i * 7919;
        EXPECT_EQ(kelvo_hashmap_get(map, &probe), tag(static_cast<uintptr_t>(i) + 1));
    }
    kelvo_hashmap_destroy(&map, nullptr, nullptr);
}

// The rows sit on both sides of each growth point. For example, 5 entries still fit the capacity
// of 5, and the 6th doubles 64 buckets to 128, where 128 / 12 = 10.
INSTANTIATE_TEST_SUITE_P(GrowthPoints, HashmapGrowth,
                         ::testing::Values(Growth{2, 2}, Growth{3, 5}, Growth{5, 5}, Growth{6, 10},
                                           Growth{10, 10}, Growth{11, 21}, Growth{21, 21},
                                           Growth{22, 42}, Growth{42, 42}, Growth{43, 85}));

TEST_F(IntMapTest, ExpansionRelinksEachChainInFront) {
    // 0, 32 and 64 share bucket 0 of 32; chains are appended at the tail.
    kelvo_hashmap_put(map_, key(0), tag(1));
    kelvo_hashmap_put(map_, key(32), tag(2));
    EXPECT_EQ(visit_order(), (std::vector<int>{0, 32}));
    // The 3rd entry doubles to 64 buckets: 0 and 64 meet in bucket 0, moved
    // in old chain order and each put in front, so 64 now leads.
    kelvo_hashmap_put(map_, key(64), tag(3));
    EXPECT_EQ(visit_order(), (std::vector<int>{64, 0, 32}));
}

// Negative keys must survive the conversion to an unsigned hash and the masking into a bucket. In
// 32 buckets, -1 lands in bucket 31 and INT32_MIN in bucket 0.
TEST_F(IntMapTest, NegativeAndDistinctPointerKeys) {
    kelvo_hashmap_put(map_, key(-1), tag(1));
    kelvo_hashmap_put(map_, key(INT32_MIN), tag(2));
    int probe_a = -1, probe_b = INT32_MIN, probe_c = 1;
    EXPECT_EQ(kelvo_hashmap_get(map_, &probe_a), tag(1));
    EXPECT_EQ(kelvo_hashmap_get(map_, &probe_b), tag(2));
    EXPECT_EQ(kelvo_hashmap_contains(map_, &probe_c), 0);
    EXPECT_EQ(kelvo_hashmap_int_hash(&probe_a), 0xFFFFFFFFu);
}

// Five entries are present, yet the callback returns 0 at once, so a single call is expected.
TEST_F(IntMapTest, ForeachStopsAtFirstZero) {
    for (int i = 0; i < 5; i++) kelvo_hashmap_put(map_, key(i), tag(1));
    int calls = 0;
    kelvo_hashmap_foreach(
        map_,
        [](void*, void*, void* ctx) {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 1);
}

TEST_F(IntMapTest, ForeachCallbackMayPopItsEntry) {
    // Long chains (all in bucket 0 or 1), so a stale successor would be read
    // from freed memory.
    for (int i = 0; i < 12; i++) kelvo_hashmap_put(map_, key(i * 1024 + (i & 1)), tag(1));
    // Carries both the map to pop from and the visit count through the one context pointer.
    struct Ctx {
        kelvo_hashmap_t* map;
        int visits;
    } ctx{map_, 0};
    kelvo_hashmap_foreach(
        map_,
        [](void* k, void* v, void* c) {
            auto* ctx = static_cast<Ctx*>(c);
            ctx->visits++;
            // Popping releases the entry being visited, so foreach must have taken its successor
            // beforehand. The key itself lives in the fixture and remains readable. A wrong value
            // returns 0 and ends the walk, which leaves the visit count below 12.
            return kelvo_hashmap_pop(ctx->map, k) == v ? 1 : 0;
        },
        &ctx);
    EXPECT_EQ(ctx.visits, 12);
    EXPECT_EQ(kelvo_hashmap_size(map_), 0u);
}

/* Equality calls, counted through a map whose hash and equality are ours. */
int equals_calls = 0;

// Looks at the first byte only, so \"a\" and \"ab\" both hash to 97 and collide on purpose. The
// unsigned cast keeps bytes above 127 from becoming huge values through sign extension.
uint32_t first_char_hash(void* key) { return static_cast<unsigned char>(*static_cast<char*>(key)); }

int counting_equals(void* a, void* b) {
    equals_calls++;
    return std::strcmp(static_cast<char*>(a), static_cast<char*>(b)) == 0;
}

// Follows a lookup through its three checks: same pointer, same hash, then the equality function.
// Counting calls shows that the costly content comparison is reached only when the first two
// cannot decide.
TEST(HashmapEquality, EqualsOnlyWhenPointersDifferAndHashesMatch) {
    kelvo_hashmap_t* map = kelvo_hashmap_create(first_char_hash, counting_equals);
    ASSERT_NE(map, nullptr);
    char a[] = "a";
    char a_copy[] = "a";
    char b_collides[] = "ab"; // same hash as "a", different content
    kelvo_hashmap_put(map, a, tag(1));

    equals_calls = 0;
    EXPECT_EQ(kelvo_hashmap_get(map, a), tag(1));
    EXPECT_EQ(equals_calls, 0) << "identical pointer must not call equals";

    EXPECT_EQ(kelvo_hashmap_get(map, a_copy), tag(1));
    EXPECT_EQ(equals_calls, 1);

    // "!" hashes to 33: bucket 1 of 32, same as "a" (97) only via the mask.
    char bang[] = "!";
    equals_calls = 0;
    EXPECT_EQ(kelvo_hashmap_get(map, bang), nullptr);
    EXPECT_EQ(equals_calls, 0) << "different hashes must not call equals";

    equals_calls = 0;
    // The hashes agree but the pointers differ, so equality is asked once, answers no, and the
    // name becomes a second entry.
    EXPECT_EQ(kelvo_hashmap_put(map, b_collides, tag(2)), nullptr);
    EXPECT_EQ(equals_calls, 1);
    EXPECT_EQ(kelvo_hashmap_size(map), 2u);
    kelvo_hashmap_destroy(&map, nullptr, nullptr);
}

TEST(HashmapEquality, EntryComparisonOrder) {
    int one = 1, other_one = 1, two = 2;
    // The same pointer is equal even if the hashes given disagree.
    EXPECT_TRUE(kelvo_hashmap_equal(&one, 5, &one, 6, kelvo_hashmap_int_equals));
    // Equal integers still compare as different here, because the mismatch of 5 and 6 is decided
    // before the equality function is consulted.
    EXPECT_FALSE(kelvo_hashmap_equal(&one, 5, &other_one, 6, kelvo_hashmap_int_equals));
    EXPECT_TRUE(kelvo_hashmap_equal(&one, 5, &other_one, 5, kelvo_hashmap_int_equals));
    EXPECT_FALSE(kelvo_hashmap_equal(&one, 5, &two, 5, kelvo_hashmap_int_equals));
}

// The index is the hash masked with the bucket count minus one, which works because counts are
// powers of two: 33 & 31 = 1, and 1024 & 1023 = 0.
TEST(HashmapBuildingBlocks, IndexMasksAndEntryStartsUnlinked) {
    EXPECT_EQ(calculate_index(32, 33), 1u);
    EXPECT_EQ(calculate_index(64, 0xFFFFFFFFu), 63u);
    EXPECT_EQ(calculate_index(1024, 1024), 0u);

    int k = 0;
    kelvo_hashmap_entry_t* e = kelvo_hashmap_entry_create(&k, -7, tag(9));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, &k);
    EXPECT_EQ(e->hash, -7);
    EXPECT_EQ(e->value, tag(9));
    EXPECT_EQ(e->next, nullptr);
    // The entry is a single heap block and does not own its key, which is a local variable here.
    std::free(e);

    kelvo_hashmap_t* map = kelvo_hashmap_str_create();
    ASSERT_NE(map, nullptr);
    char s[] = "abc";
    // The string map hashes the three characters without the terminator, using seed 10.
    EXPECT_EQ(hash_key(map, s), str_hash_murmur3_32(s, 3, 10));
    // Expanding below the threshold changes nothing.
    kelvo_hashmap_expand(map);
    EXPECT_EQ(kelvo_hashmap_capacity(map), 2u);
    kelvo_hashmap_destroy(&map, nullptr, nullptr);
}

/* Release calls recorded as "k<key>" and "v<value>". */
std::vector<std::string> released;

// Reads the key as an int, so it suits int maps only and must never receive a null key.
void release_key(void* p) { released.push_back("k" + std::to_string(*static_cast<int*>(p))); }
// Records the pointer's own number without following it, since the values here are tags rather
// than addresses.
void release_value(void* p) {
    released.push_back("v" + std::to_string(reinterpret_cast<uintptr_t>(p)));
}

// Entries go in as 5, 1, 2, 65 but are released in bucket order. In 64 buckets, 65 & 63 = 1 puts
// key 65 behind key 1, so bucket 1 yields both before buckets 2 and 5.
TEST(HashmapDestroy, ReleasesKeyThenValueBucketByBucket) {
    kelvo_hashmap_t* map = kelvo_hashmap_int_create();
    ASSERT_NE(map, nullptr);
    int k5 = 5, k1 = 1, k2 = 2, k65 = 65;
    kelvo_hashmap_put(map, &k5, tag(50));
    kelvo_hashmap_put(map, &k1, tag(10));
    kelvo_hashmap_put(map, &k2, nullptr);   // a null value is not released; now 64 buckets
    kelvo_hashmap_put(map, &k65, tag(650)); // chained behind 1 in bucket 1
    released.clear();
    kelvo_hashmap_destroy(&map, release_key, release_value);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(released, (std::vector<std::string>{"k1", "v10", "k65", "v650", "k2", "k5", "v50"}));
}

// Accepts a null key, which the test below stores; reading through the pointer would crash.
uint32_t null_safe_hash(void* key) { return key == nullptr ? 0 : 1; }
int never_equal(void*, void*) { return 0; }

// release_key dereferences its argument, so destroy must skip the null key while still releasing
// the value beside it.
TEST(HashmapDestroy, NullKeyIsNotReleased) {
    kelvo_hashmap_t* map = kelvo_hashmap_create(null_safe_hash, never_equal);
    ASSERT_NE(map, nullptr);
    kelvo_hashmap_put(map, nullptr, tag(7));
    released.clear();
    kelvo_hashmap_destroy(&map, release_key, release_value);
    EXPECT_EQ(released, (std::vector<std::string>{"v7"}));
}

TEST(HashmapDestroy, NullHandleAndNullReleaseFunctions) {
    kelvo_hashmap_t* map = nullptr;
    kelvo_hashmap_destroy(&map, release_key, release_value);
    EXPECT_EQ(map, nullptr);

    // Without release functions the caller keeps keys and values.
    map = kelvo_hashmap_str_create();
    ASSERT_NE(map, nullptr);
    char* key = dup("owned");
    // One block serves as both key and value. That works only because no release functions are
    // passed; with two, it would be freed twice.
    kelvo_hashmap_put(map, key, key);
    kelvo_hashmap_destroy(&map, nullptr, nullptr);
    EXPECT_EQ(map, nullptr);
    EXPECT_STREQ(key, "owned");
    std::free(key);
}

TEST(HashmapDestroy, FreeReleasesCopiedKeys) {
    kelvo_hashmap_t* map = kelvo_hashmap_str_create();
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < 20; i++) {
        std::string name = "topic-" + std::to_string(i);
        // The map stores pointers and name ends with each pass, so every entry needs its own heap
        // copies. The names are all different, so put never hands back an old value that would
        // need freeing.
        kelvo_hashmap_put(map, dup(name.c_str()), dup("payload"));
    }
    // Leak checking (ASan) verifies every key and value reaches free.
    auto release = [](void* p) { std::free(p); };
    // One function serves both roles because keys and values alike come from dup.
    kelvo_hashmap_destroy(&map, release, release);
    EXPECT_EQ(map, nullptr);
}

/* Hash functions against fixed vectors. */
struct Murmur {
    std::string data;
    uint32_t seed;
    uint32_t expected;
};

class MurmurVectors : public ::testing::TestWithParam<Murmur> {};

TEST_P(MurmurVectors, Matches) {
    const Murmur& m = GetParam();
    // A copy provides a writable buffer, as the parameter itself is const.
    std::string data = m.data;
    EXPECT_EQ(str_hash_murmur3_32(data.data(), static_cast<uint32_t>(data.size()), m.seed),
              m.expected);
}

// Inputs of one to three bytes reach the tail handling that follows the 4-byte blocks. Strings of
// zero bytes are built with an explicit count, since a literal would end at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Published, MurmurVectors,
    ::testing::Values(
        Murmur{"", 0, 0}, Murmur{"", 1, 0x514E28B7}, Murmur{"", 0xffffffff, 0x81F16F39},
        Murmur{std::string("\xff\xff\xff\xff", 4), 0, 0x76293B50},
        Murmur{"\x21\x43\x65\x87", 0, 0xF55B516B},
        Murmur{"\x21\x43\x65\x87", 0x5082EDEE, 0x2362F9DE}, Murmur{"\x21\x43\x65", 0, 0x7E4A8634},
        Murmur{"\x21\x43", 0, 0xA0F7B07A}, Murmur{"\x21", 0, 0x72661CF4},
        Murmur{std::string(4, '\0'), 0, 0x2362F9DE}, Murmur{std::string(3, '\0'), 0, 0x85F0B427},
        Murmur{std::string(2, '\0'), 0, 0x30F4C306}, Murmur{std::string(1, '\0'), 0, 0x514E28B7},
        Murmur{"abc", 0, 0xB3DD93FA}, Murmur{"aaaa", 0x9747b28c, 0x5A97808A},
        Murmur{"aaa", 0x9747b28c, 0x283E0130}, Murmur{"aa", 0x9747b28c, 0x5D211726},
        Murmur{"a", 0x9747b28c, 0x7FA09EA6}, Murmur{"Hello, world!", 1234, 0xFAF6CDB3},
        Murmur{"Hello, world!", 0x9747b28c, 0x24884CBA},
        Murmur{"\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80", 0x9747b28c,
               0xD58063C1},
        Murmur{"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
        Murmur{"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
        // High tail bytes must be mixed in unsigned.
        Murmur{"\xff\xfe\xfd", 0, 0xD2BEF2DC}, Murmur{"abcd\xff\xfe\xfd", 0, 0xFF9410E4}));

// Shared by the two suites below whose hashes take no seed.
struct Bytes {
    std::string data;
    uint32_t expected;
};

class SuperFastVectors : public ::testing::TestWithParam<Bytes> {};

TEST_P(SuperFastVectors, Matches) {
    std::string data = GetParam().data;
    EXPECT_EQ(str_hash_super_fast(data.data(), static_cast<uint32_t>(data.size())),
              GetParam().expected);
}

// Lengths one to five cover every remainder after 4-byte blocks, including none at \"abcd\"; the
// 13-byte and 43-byte strings leave one and three bytes over.
INSTANTIATE_TEST_SUITE_P(
    Tails, SuperFastVectors,
    ::testing::Values(Bytes{"a", 0x115EA782},
                      // A lone 0xff is -1 signed: 1 + (-1) leaves nothing to mix.
                      Bytes{"\xff", 0}, Bytes{"ab", 0x516B8B44},
                      // Two tail bytes form an unsigned 16-bit pair.
                      Bytes{"\xff\xfe", 0xF9EBDCF0}, Bytes{"abc", 0xD2BE198A},
                      Bytes{"ab\xff", 0xC25F0954}, Bytes{"abcd", 0xDAD8B8DB},
                      Bytes{"\xff\xfe\xfd\xfc", 0xB9765366}, Bytes{"abcd\x80", 0x0397FB3F},
                      Bytes{"Hello, world!", 0x5FF295A7},
                      Bytes{"The quick brown fox jumps over the lazy dog", 0x05BF7CE3}));

// Null data gives 0 even with a length of 3, so the pointer must be checked before anything is
// read.
TEST(HashFunctions, SuperFastHashOfNothingIsZero) {
    char s[] = "abc";
    EXPECT_EQ(str_hash_super_fast(s, 0), 0u);
    EXPECT_EQ(str_hash_super_fast(nullptr, 3), 0u);
}

class PrimeVectors : public ::testing::TestWithParam<Bytes> {};

TEST_P(PrimeVectors, Matches) {
    std::string data = GetParam().data;
    // No length is passed, so the hash stops at the terminator and inputs must not contain zero
    // bytes.
    EXPECT_EQ(str_hash_prime(data.data()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, PrimeVectors,
                         ::testing::Values(Bytes{"", 31}, Bytes{"abc", 46347}, Bytes{"hello", 31341},
                                           // High bytes count as negative.
                                           Bytes{"\xff", 33986}, Bytes{"a\x80z", 49042}));

struct Keyed {
    std::string data;
    int expected;
};

class KeyHashVectors : public ::testing::TestWithParam<Keyed> {};

TEST_P(KeyHashVectors, Matches) {
    std::string data = GetParam().data;
    EXPECT_EQ(kelvo_hashmap_hash(data.data(), data.size()), GetParam().expected);
}

// The numbers follow from starting at the length and then, for each byte, multiplying by 31 and
// adding it. For \"ab\": 2 * 31 + 97 = 159, then 159 * 31 + 98 = 5027. Bytes count as signed, so
// \"\\xff\" gives 31 - 1 = 30. The eight 0x80 bytes overflow 32 bits and pin down the wrapped
// result.
INSTANTIATE_TEST_SUITE_P(ByteStrings, KeyHashVectors,
                         ::testing::Values(Keyed{"", 0}, Keyed{"a", 128}, Keyed{"ab", 5027},
                                           Keyed{"\xff", 30}, Keyed{"hello", 242308077},
                                           Keyed{std::string(8, '\x80'), 1555773448}));

// Changing the seed or counting the terminator would alter the hash of every string key, which the
// fixed number for \"abc\" would reveal.
TEST(HashFunctions, StringMapHashesWithoutTerminatorSeedTen) {
    char abc[] = "abc";
    EXPECT_EQ(kelvo_hashmap_str_hash(abc), 0x3897B853u);
    char empty[] = "";
    EXPECT_EQ(kelvo_hashmap_str_hash(empty), str_hash_murmur3_32(empty, 0, 10));
}

// Both functions compare what the pointers refer to, not the addresses, and answer exactly 1 or 0.
// The int pair 3 and -3 checks that the sign counts.
TEST(HashFunctions, KeyEquality) {
    char a[] = "same", b[] = "same", c[] = "samE";
    EXPECT_EQ(kelvo_hashmap_str_equals(a, b), 1);
    EXPECT_EQ(kelvo_hashmap_str_equals(a, c), 0);
    int x = 3, y = 3, z = -3;
    EXPECT_EQ(kelvo_hashmap_int_equals(&x, &y), 1);
    EXPECT_EQ(kelvo_hashmap_int_equals(&x, &z), 0);
}

} // namespace
