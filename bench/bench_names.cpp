// Cost of names that a peer picks to collide, against random names of the
// same length, in the plain string map (MurmurHash3, fixed seed) and in the
// keyed one (SipHash-1-3, secret key per map).
//
// Each round is what the engine does with a request's queue name: look it
// up and insert it when absent, for every name; then look every name up
// again from a fresh buffer, as the next request would. The target is that
// the keyed map serves colliding names at no more than 1.5 times the cost of
// random ones; the plain map shows the quadratic cost it replaces.
//
//   bench_names           16,384 names (under 10 s on a 2-core box, nearly all
//                         of it the plain map's colliding rounds)
//   bench_names --quick   4,096 names, fewer rounds (well under a second)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../tests/core/murmur_collisions.h"
#include "hashmap.h"

namespace {

struct Config {
    int bits;           // 2^bits names
    int plain_rounds;   // the plain map's colliding rounds are slow
    int keyed_rounds;
};

std::vector<std::string> random_names(size_t count, size_t length) {
    // Non-zero bytes over the whole range, like the colliding names.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(1, 255);
    std::vector<std::string> names(count, std::string(length, ' '));
    for (auto& name : names) {
        for (auto& c : name) c = static_cast<char>(byte(rng));
    }
    return names;
}

/* Milliseconds for one round over `names`; `probes` holds the same names in
 * other buffers. */
double round_ms(kelvo_hashmap_t* (*create)(void), std::vector<std::string>& names,
                std::vector<std::string>& probes) {
    const auto start = std::chrono::steady_clock::now();
    kelvo_hashmap_t* map = create();
    if (map == nullptr) {
        std::fprintf(stderr, "cannot create a map\n");
        std::exit(1);
    }
    for (auto& name : names) {
        if (kelvo_hashmap_get(map, name.data()) == nullptr) kelvo_hashmap_put(map, name.data(), &name);
    }
    size_t found = 0;
    for (auto& probe : probes) found += kelvo_hashmap_get(map, probe.data()) != nullptr;
    kelvo_hashmap_destroy(&map, nullptr, nullptr);
    const auto end = std::chrono::steady_clock::now();
    if (found != names.size()) {
        std::fprintf(stderr, "lost names: found %zu of %zu\n", found, names.size());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    Config config{14, 3, 21};
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            config = Config{12, 1, 5};
        } else {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }

    std::vector<std::string> colliding = murmur_collisions::colliding_names(config.bits);
    std::vector<std::string> random = random_names(colliding.size(), colliding[0].size());
    std::vector<std::string> colliding_probes = colliding;
    std::vector<std::string> random_probes = random;

    struct Row {
        const char* map;
        kelvo_hashmap_t* (*create)(void);
        int rounds;
    };
    const Row rows[] = {{"plain (murmur3, fixed seed)", kelvo_hashmap_str_create, config.plain_rounds},
                        {"keyed (siphash-1-3)", kelvo_hashmap_str_keyed_create, config.keyed_rounds}};

    std::printf("%zu names of %zu bytes; median of rounds, each: insert-or-lookup every name, "
                "then look every name up again\n\n",
                colliding.size(), colliding[0].size());
    std::printf("%-28s %7s %14s %14s %10s\n", "map", "rounds", "colliding ms", "random ms", "ratio");
    for (const Row& row : rows) {
        std::vector<double> hot, cold;
        // Alternate the two kinds so that drift in the machine's speed
        // weighs on both alike.
        round_ms(row.create, random, random_probes);
        for (int r = 0; r < row.rounds; r++) {
            hot.push_back(round_ms(row.create, colliding, colliding_probes));
            cold.push_back(round_ms(row.create, random, random_probes));
        }
        const double h = median(hot), c = median(cold);
        std::printf("%-28s %7d %14.2f %14.2f %9.2fx\n", row.map, row.rounds, h, c, h / c);
        std::fflush(stdout);
    }
    std::printf("\ntarget: keyed ratio at most 1.50x\n");
    return 0;
}
