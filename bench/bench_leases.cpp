// bench_leases - what leases cost the server.
//
//   (a) Expiry burst: 100,000 messages reserved at once with one lease, so
//       that every lease ends in the same second. Reports how long after
//       their deadline all of them were back in their topic, and the p99 of
//       a round trip (push + pop-many on another topic) on another
//       connection while they come back, against its p99 with no leases in
//       the same run.
//   (b) Memory: the engine's heap with N messages of 64 bytes queued, then
//       with the same messages leased; the difference per message.
//
//   bench_leases           the full run (100,000 leases; 200,000 for memory)
//   bench_leases --quick   a smoke run with 10,000 leases, a second or two
//
// Figures on a shared two-core machine are indicative; compare within a run.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "lease.h"
#include "message.h"
#include "queue.h"

namespace {

// Drives an engine inside this process by two routes: direct calls on its queue, topic and lease
// table, and a loopback TCP connection carrying hand-built frames. For the burst, RoundTrips
// samples latency on its own thread while the main thread fills a topic, leases it through
// lease_all and polls until the topic is full again. The samples are then sorted into a quiet and
// a busy window by their start time, which works because both threads read the engine's monotonic
// clock. The memory run uses no network and compares heap readings around the same lease_all.
// RoundTrips must end before its engine is destroyed.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Collects the fields of one request in host byte order; bytes() puts the L flag and a 32-bit body
// length in front.
class Frame {
  public:
    // The argument's type decides how many bytes go on the wire, so callers spell out the width:
    // int32_t{8} adds four bytes, int64_t{0} eight.
    template <typename T> Frame& num(T value) {
        body_.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Frame& str(std::string_view text) {
        num(static_cast<int16_t>(text.size()));
        body_.append(text);
        return *this;
    }
    std::string bytes() const {
        std::string out(1, 'L');
        auto length = static_cast<int32_t>(body_.size());
        out.append(reinterpret_cast<const char*>(&length), sizeof length);
        return out + body_;
    }

  private:
    std::string body_;
};

// TCP may deliver an answer in pieces, so this loops until size bytes are in. End of stream or an
// error gives false, and into may then be partly filled.
bool read_exact(int fd, char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, into + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// TCP_NODELAY keeps Nagle's algorithm from holding back a small request and adding its delay to
// the measured latency. The caller owns the descriptor; -1 means the connection failed.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Sample {
    int64_t at_ms;  // monotonic, when the round trip began
    double micros;
};

// Round trips on their own connection until told to stop: a push and a
// pop-many of that message in one write, then the batch answer.
class RoundTrips {
  public:
    explicit RoundTrips(int port) : fd_(connect_to(port)) {
        // The push carries an 8-byte content, the number 42. Both frames are built once and resent
        // unchanged: 36 bytes for the push and 32 for the pop-many, 68 in one send.
        request_ = Frame().num(int64_t{0}).str("bench").str("rt").num(int32_t{8}).num(uint64_t{42}).bytes() +
                   Frame().num(int64_t{2}).str("bench").str("rt").num(int32_t{1000}).num(int32_t{1}).bytes();
        // Started last, because run() uses the descriptor and the request at once.
        thread_ = std::thread([this] { run(); });
    }
    ~RoundTrips() {
        // The flag is looked at only between trips, so the join waits for the answer in progress
        // and needs an engine that still replies. The descriptor is closed after the join, when
        // the thread can no longer use it.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::vector<Sample> take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::move(samples_);
    }

  private:
    void run() {
        // 29 bytes, the size of a batch holding exactly one 8-byte message. An answer of another
        // length would shift every later read on this connection.
        char answer[5 + 4 + 12 + 8];
        while (!stop_) {
            auto start = std::chrono::steady_clock::now();
            int64_t at = kelvo_monotonic_ms();
            // A failed send or a closed connection ends the thread quietly; samples gathered until
            // then remain for take().
            if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()) ||
                !read_exact(fd_, answer, sizeof answer)) {
                return;
            }
            double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            // Locked only after the time is computed, so waiting for take() never counts as
            // latency.
            std::lock_guard<std::mutex> guard(lock_);
            samples_.push_back({at, micros});
        }
    }

    int fd_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

// Takes a copy, so sorting leaves the caller's order alone. 200 values pick index 198, the second
// largest; 100 pick index 99, the largest.
double p99(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

kelvo_message_t* payload(size_t size) {
    std::string content(size, 'x');
    return kelvo_message_create_copy(0, content.data(), content.size());
}

// Takes every message of the topic for the engine's local holder.
size_t lease_all(kelvo_lease_table_t* table, kelvo_fifo_t* fifo, const char* queue, const char* topic,
                 int32_t lease_ms, int64_t* first_grant, int64_t* last_grant) {
    // One batch holds at most 65,535 messages, so 100,000 leases need at least two grants, each
    // with its own deadline.
    std::vector<kelvo_message_t*> out(65535);
    size_t total = 0;
    for (;;) {
        size_t n = kelvo_lease_reserve_many(table, fifo, out.data(), out.size(), 0);
        if (n == 0) {
            return total;
        }
        // Read before the grant, so time spent granting counts towards the reported delay. If the
        // topic is empty from the start, neither output time is written.
        int64_t now = kelvo_monotonic_ms();
        if (total == 0) {
            *first_grant = now;
        }
        *last_grant = now;
        if (kelvo_lease_grant(table, kelvo_lease_local_holder(table), queue, topic, fifo, out.data(), n, lease_ms) !=
            0) {
            // This batch is reserved but has no lease, so it is handed back and left out of the
            // total.
            kelvo_lease_give_back(table, fifo, out.data(), n);
            return total;
        }
        total += n;
    }
}

int expiry_burst(size_t leases) {
    int port = free_port();
    kelvo_engine_t* engine = kelvo_engine_create("tcp", "127.0.0.1", port, 2);
    if (engine == nullptr || kelvo_engine_run(engine) != 0) {
        std::fprintf(stderr, "cannot start an engine\n");
        return 1;
    }
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, "bench");
    kelvo_fifo_t* fifo = kelvo_queue_get_topic(queue, "expiring");
    kelvo_lease_table_t* table = kelvo_engine_get_leases(engine);
    for (size_t i = 0; i < leases; ++i) {
        kelvo_queue_push(queue, "expiring", payload(64));
    }

    int64_t baseline_end;
    std::vector<Sample> samples;
    int64_t first_grant = 0, last_grant = 0, back = -1;
    constexpr int32_t LEASE_MS = 1500;
    {
        // The inner scope joins the sampling thread before the engine is destroyed below.
        RoundTrips trips(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        baseline_end = kelvo_monotonic_ms();
        size_t leased = lease_all(table, fifo, "bench", "expiring", LEASE_MS, &first_grant, &last_grant);
        if (leased != leases) {
            std::fprintf(stderr, "leased %zu of %zu\n", leased, leases);
        }
        int64_t give_up = last_grant + LEASE_MS + 30000;
        while (kelvo_monotonic_ms() < give_up) {
            // Nothing else pushes to or pops from this topic, so reaching the original count means
            // every message is back. back stays -1 if that takes over 30 s past the last deadline.
            if (kelvo_queue_size(queue, "expiring") == leases) {
                back = kelvo_monotonic_ms();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Leaves time to record trips that began up to 50 ms after the return, which the busy
        // window includes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        samples = trips.take();
    }
    int64_t first_deadline = first_grant + LEASE_MS;
    int64_t last_deadline = last_grant + LEASE_MS;
    std::vector<double> before, during;
    for (const Sample& s : samples) {
        // Trips begun between the baseline and 50 ms before the first deadline belong to neither
        // set, so granting does not colour the result. With a first deadline at 2500 and back at
        // 2600, the busy window is 2450 to 2650.
        if (s.at_ms < baseline_end) {
            before.push_back(s.micros);
        } else if (s.at_ms >= first_deadline - 50 && back >= 0 && s.at_ms <= back + 50) {
            during.push_back(s.micros);
        }
    }
    double base = p99(before), busy = p99(during);
    std::printf("(a) %zu leases granted within %lld ms, ending together\n", leases,
                static_cast<long long>(last_grant - first_grant));
    if (back < 0) {
        std::printf("    NOT all back within 30 s of their deadline\n");
    } else {
        // The bound is judged from the first deadline, the stricter choice: grants 20 ms apart and
        // a return 300 ms after the last deadline count as 320 ms.
        std::printf("    all back %lld ms after the last deadline (%lld ms after the first); bound 1000 ms: %s\n",
                    static_cast<long long>(back - last_deadline), static_cast<long long>(back - first_deadline),
                    back - first_deadline <= 1000 ? "met" : "MISSED");
    }
    std::printf("    round trip on another connection: p99 %.1f us with no leases (%zu trips), %.1f us while they "
                "come back (%zu trips): %.2fx; bound 3x: %s\n",
                base, before.size(), busy, during.size(), base > 0 ? busy / base : 0.0,
                base > 0 && busy <= 3 * base ? "met" : "MISSED");
    kelvo_engine_destroy(&engine);
    return 0;
}

// Large blocks can be served by mmap, which uordblks leaves out, so hblkhd is added.
size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

int memory(size_t count) {
    int port = free_port();
    // The engine is created but never run; everything here goes through direct calls.
    kelvo_engine_t* engine = kelvo_engine_create("tcp", "127.0.0.1", port, 1);
    if (engine == nullptr) {
        return 1;
    }
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, "bench");
    kelvo_fifo_t* fifo = kelvo_queue_get_topic(queue, "memory");
    kelvo_lease_table_t* table = kelvo_engine_get_leases(engine);
    // A first round makes the table's thread and its topic record, which
    // every later lease shares.
    kelvo_queue_push(queue, "memory", payload(64));
    int64_t a = 0, b = 0;
    // Ten minutes, so that no lease should end and move messages back while the heap is being
    // read.
    lease_all(table, fifo, "bench", "memory", 600000, &a, &b);
    malloc_trim(0);
    size_t empty = heap_in_use();
    for (size_t i = 0; i < count; ++i) {
        kelvo_queue_push(queue, "memory", payload(64));
    }
    size_t queued = heap_in_use();
    size_t leased = lease_all(table, fifo, "bench", "memory", 600000, &a, &b);
    size_t held = heap_in_use();
    double per_queued = static_cast<double>(queued - empty) / static_cast<double>(count);
    // Subtracted as doubles because the heap may shrink, and an unsigned difference would wrap.
    // 8,000,000 more bytes over 200,000 leases print as +40.0 B.
    double extra = (static_cast<double>(held) - static_cast<double>(queued)) / static_cast<double>(leased);
    std::printf("(b) %zu messages of 64 B: %.1f B each while queued, %+.1f B each once leased; bound 64 B: %s\n",
                leased, per_queued, extra, extra <= 64 ? "met" : "MISSED");
    kelvo_engine_destroy(&engine);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
    if (argc > 1 && !quick) {
        std::fprintf(stderr, "usage: bench_leases [--quick]\n");
        return 2;
    }
    int failed = expiry_burst(quick ? 10000 : 100000);
    // Runs even if the burst could not start. A missed bound is only printed; the exit status
    // reports engines that failed to start.
    failed |= memory(quick ? 20000 : 200000);
    return failed;
}
