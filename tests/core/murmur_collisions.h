// murmur_collisions.h - names that share one MurmurHash3_x86_32 value under
// every seed, for the tests and the benchmark of names that peers choose.
//
// MurmurHash3_x86_32 mixes each 4-byte block k into the state h as
//   x = rotl(k * c1, 15) * c2;  h = rotl(h ^ x, 13) * 5 + 0xe6546b64.
// Flipping bit 18 of x flips bit 31 of h after the rotation; multiplying by 5
// and adding a constant keep a difference in bit 31 as exactly that bit. So a
// pair of blocks (x0, x1) and its twin (x0 ^ 1 << 18, x1 ^ 1 << 31) leave the
// state unchanged, whatever the state (and so the seed) was before. Each
// 8-byte chunk of a name is one such pair in one of its two forms: n chunks
// give 2^n names of 8n bytes with a single hash value.
#ifndef KELVO_TESTS_MURMUR_COLLISIONS_H
#define KELVO_TESTS_MURMUR_COLLISIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace murmur_collisions {

// The inverse of an odd number modulo 2^32: each Newton step doubles the
// number of correct low bits, from 3 for x = a.
constexpr uint32_t inverse(uint32_t a) {
    uint32_t x = a;
    for (int i = 0; i < 5; i++) x *= 2 - a * x;
    return x;
}

constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;
static_assert(c1 * inverse(c1) == 1 && c2 * inverse(c2) == 1);

constexpr uint32_t rotr(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

// The block that the hash scrambles into `x`.
constexpr uint32_t unscramble(uint32_t x) { return rotr(x * inverse(c2), 15) * inverse(c1); }

// A name is a C string, so no block may hold a zero byte. Printable bytes
// cannot be asked for as well: a block and its twin differ by an almost
// fixed amount, and no pair of printable twins turned up in a million tries.
inline bool zero_free_block(uint32_t k) {
    for (int i = 0; i < 4; i++) {
        if (((k >> (8 * i)) & 0xff) == 0) return false;
    }
    return true;
}

inline void append_block(std::string& out, uint32_t k) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((k >> (8 * i)) & 0xff));
}

// 2^bits distinct names of 8 * bits non-zero bytes that all hash alike under
// MurmurHash3_x86_32 with any seed. The same bits always give the same names.
inline std::vector<std::string> colliding_names(int bits) {
    constexpr uint32_t first_flip = 1u << 18;
    constexpr uint32_t second_flip = 1u << 31;
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    };
    // A scrambled value whose block and whose twin's block are both usable.
    auto pick = [&next](uint32_t flip) {
        for (;;) {
            uint32_t x = next();
            if (zero_free_block(unscramble(x)) && zero_free_block(unscramble(x ^ flip))) return x;
        }
    };

    // forms[i][0] and forms[i][1]: the two interchangeable 8-byte chunks i.
    std::vector<std::string> forms[2];
    for (int i = 0; i < bits; i++) {
        uint32_t x0 = pick(first_flip);
        uint32_t x1 = pick(second_flip);
        std::string plain, twin;
        append_block(plain, unscramble(x0));
        append_block(plain, unscramble(x1));
        append_block(twin, unscramble(x0 ^ first_flip));
        append_block(twin, unscramble(x1 ^ second_flip));
        forms[0].push_back(plain);
        forms[1].push_back(twin);
    }

    std::vector<std::string> names;
    names.reserve(size_t{1} << bits);
    for (size_t n = 0; n < (size_t{1} << bits); n++) {
        std::string name;
        name.reserve(8 * static_cast<size_t>(bits));
        for (int i = 0; i < bits; i++) name += forms[(n >> i) & 1][static_cast<size_t>(i)];
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace murmur_collisions

#endif /* KELVO_TESTS_MURMUR_COLLISIONS_H */
