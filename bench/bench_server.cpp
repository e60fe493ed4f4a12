// bench_server.cpp - loopback load generator for the engine's TCP server.
//
// Every traffic shape is driven twice: once against the engine's event loop
// and once against a minimal blocking server written here (a byte sink for
// streamed pushes, an echo that answers each pop with a frame of the same
// size the engine would send). The second figure is the floor that the
// loopback and the client code alone cost, so the ratio shows what the
// server adds. Everything talks to 127.0.0.1 only, every measurement is
// bounded in time and count, and a watchdog ends a run that hangs.
//
// (d) measures what parked consumers cost, against the engine's own figures
// with none or one parked rather than against a floor: delivery latency with
// 10,000 parked, server memory per parked consumer, round trips beside 1,000
// parked, and stop + destroy under 10,000 parked pops. Its servers run in
// child processes (the same program with --serve).
//
//   bench_server            about 60 s: 3 runs of (a)-(c), medians; (d) once
//   bench_server --quick    about 5 s: one short run (smoke test), (d) with 1,000
//   bench_server --parked   about 10 s: (d) alone
//   bench_server --help     the other options
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>  // TCP_NODELAY, and the whole of tcp_info
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine.h"
#include "message.h"
#include "queue.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "frames are written in host order under the L flag");

using Clock = std::chrono::steady_clock;

constexpr char kQueueName[] = "bench";
constexpr int8_t kPopTimeout = 5;
constexpr int kIoTimeoutSeconds = 10;
constexpr size_t kStreamContent = 64;
constexpr size_t kStreamBatchBytes = 64 * 1024;
constexpr size_t kSmallContent = 64;
constexpr size_t kMediumContent = 64 * 1024;
constexpr size_t kLargeContent = 1024 * 1024;

struct Options {
    bool quick = false;
    int runs = 3;
    int threads = 4;
    bool kelvoq = true;
    bool floor = true;
    bool client_nodelay = true;
    bool pin = true;  // (d) on one processor, but for the stop
    std::string only;  // "", "a", "b", "c" or "d"
    double stream_seconds = 1.5;
    double rtt_seconds = 2.0;
    double size_seconds = 1.0;
    uint64_t stream_max_messages = 8'000'000;  // over all connections of one run
    // (d), measured once whatever --runs says: its figures are ratios
    // within one run, or single readings.
    int parked_consumers = 10'000;
    int parked_rtt_consumers = 1'000;
    // Many short rounds: on a virtual machine a round trip's latency can
    // jump several-fold with the load elsewhere on the host, and short
    // alternating rounds give both conditions the same share of that.
    int parked_rtt_rounds = 12;
    double parked_rtt_seconds = 0.15;
};

double elapsed_seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// CPU time of the whole process, client and server threads together. On a
// machine shared with other work the wall-clock rates depend on how much CPU
// the scheduler grants; the CPU spent per message does not.
double process_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// Sockets. Blocking, with receive and send timeouts so that a server that
// stops answering fails the measurement instead of hanging it.

sockaddr_in loopback_address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int set_io_timeouts(int fd) {
    timeval tv{kIoTimeoutSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return -1;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listening socket on 127.0.0.1 with a port the system picked; -1 on error.
int listen_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback_address(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 16) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0 || set_io_timeouts(fd) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// A port that was free a moment ago, for the engine, which binds by itself.
int free_port() {
    int port = -1;
    int fd = listen_loopback(&port);
    if (fd < 0) return -1;
    close(fd);
    return port;
}

int connect_loopback(int port, bool nodelay) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback_address(port);
    int one = 1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        (nodelay && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) ||
        set_io_timeouts(fd) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int accept_one(int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    if (set_io_timeouts(fd) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Two buffers in as few calls as the socket allows, like one frame.
bool send_two(int fd, const void* a, size_t a_size, const void* b, size_t b_size) {
    iovec iov[2] = {{const_cast<void*>(a), a_size}, {const_cast<void*>(b), b_size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    while (iov[0].iov_len + iov[1].iov_len > 0) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t done = static_cast<size_t>(n);
        for (iovec& v : iov) {
            size_t take = std::min(done, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            done -= take;
        }
    }
    return true;
}

bool recv_exact(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Frames, written the way the engine's own client writes them: flag L, then
// every integer in host order.

template <typename T>
void append_int(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_text(std::string& out, std::string_view text) {
    append_int<int16_t>(out, static_cast<int16_t>(text.size()));
    out.append(text);
}

size_t begin_frame(std::string& out) {
    out.push_back('L');
    append_int<int32_t>(out, 0);
    return out.size();
}

void end_frame(std::string& out, size_t body_start) {
    int32_t length = static_cast<int32_t>(out.size() - body_start);
    std::memcpy(&out[body_start - 4], &length, sizeof length);
}

void append_push(std::string& out, std::string_view qname, std::string_view topic, std::string_view content) {
    size_t body = begin_frame(out);
    append_int<int64_t>(out, 0);
    append_text(out, qname);
    append_text(out, topic);
    append_int<int32_t>(out, static_cast<int32_t>(content.size()));
    out.append(content);
    end_frame(out, body);
}

void append_pop(std::string& out, std::string_view qname, std::string_view topic, int8_t timeout) {
    size_t body = begin_frame(out);
    append_int<int64_t>(out, 1);
    append_text(out, qname);
    append_text(out, topic);
    append_int<int8_t>(out, timeout);
    end_frame(out, body);
}

// Reads one pop response into `body`. The content size of the message form,
// -1 for the no-message form, -2 when the frame is missing or malformed.
int64_t read_pop_response(int fd, std::vector<char>& body) {
    char header[5];
    if (!recv_exact(fd, header, sizeof header)) return -2;
    int32_t length;
    std::memcpy(&length, header + 1, sizeof length);
    if (length < 1) return -2;
    if (body.size() < static_cast<size_t>(length)) body.resize(static_cast<size_t>(length));
    if (!recv_exact(fd, body.data(), static_cast<size_t>(length))) return -2;
    if (length == 1) return -1;
    if (length < 13 || body[0] != 0) return -2;
    int32_t size;
    std::memcpy(&size, body.data() + 9, sizeof size);
    if (size != length - 13) return -2;
    return size;
}

std::string pattern_content(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return content;
}

// ---------------------------------------------------------------------------
// The floor servers: one blocking thread per connection, no framing work
// beyond what answering requires.

// Receives into a large buffer until the peer shuts its side, counting bytes.
struct SinkConnection {
    int fd = -1;
    uint64_t bytes = 0;
    bool ok = false;
    Clock::time_point end;
};

void sink_serve(SinkConnection* c) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = recv(c->fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            c->bytes += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        c->ok = n == 0;
        break;
    }
    c->end = Clock::now();
}

// Reads request frames through one buffer; keeps the last pushed content and
// answers every pop with it, in a frame the size of the engine's response.
void echo_serve(int listen_fd) {
    int fd = accept_one(listen_fd);
    if (fd < 0) return;
    std::vector<char> buffer(256 * 1024);
    std::string stored;
    size_t begin = 0, end = 0;
    auto fill = [&](size_t need) {
        if (buffer.size() - begin < need) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            if (buffer.size() < need) buffer.resize(need);
        }
        while (end - begin < need) {
            ssize_t n = recv(fd, buffer.data() + end, buffer.size() - end, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            end += static_cast<size_t>(n);
        }
        return true;
    };
    for (;;) {
        if (!fill(5)) break;
        int32_t length;
        std::memcpy(&length, buffer.data() + begin + 1, sizeof length);
        if (length < 8 || !fill(5 + static_cast<size_t>(length))) break;
        const char* body = buffer.data() + begin + 5;
        int64_t key;
        std::memcpy(&key, body, sizeof key);
        if (key == 0) {
            size_t offset = 8;
            for (int text = 0; text < 2 && offset + 2 <= static_cast<size_t>(length); ++text) {
                int16_t n;
                std::memcpy(&n, body + offset, sizeof n);
                offset += 2 + static_cast<size_t>(n);
            }
            int32_t size = -1;
            if (offset + 4 <= static_cast<size_t>(length)) std::memcpy(&size, body + offset, sizeof size);
            if (size < 0 || offset + 4 + static_cast<size_t>(size) > static_cast<size_t>(length)) break;
            stored.assign(body + offset + 4, static_cast<size_t>(size));
        } else if (key == 1) {
            char head[18];
            int32_t response_length = static_cast<int32_t>(13 + stored.size());
            int32_t size = static_cast<int32_t>(stored.size());
            uint64_t address = 0;
            head[0] = 'L';
            std::memcpy(head + 1, &response_length, 4);
            head[5] = 0;
            std::memcpy(head + 6, &address, 8);
            std::memcpy(head + 14, &size, 4);
            if (!send_two(fd, head, sizeof head, stored.data(), stored.size())) break;
        } else {
            break;
        }
        begin += 5 + static_cast<size_t>(length);
        if (begin == end) begin = end = 0;
    }
    close(fd);
}

// ---------------------------------------------------------------------------
// (a) Streaming pushes: K connections, each sending 64 KiB batches of
// back-to-back push frames until its time is up.

struct StreamSender {
    int fd = -1;
    const std::string* batch = nullptr;
    uint64_t frames_per_batch = 0;
    uint64_t max_frames = 0;
    std::string final_pop;  // empty against the sink: shut down instead
    uint64_t sent = 0;
    bool ok = false;
    Clock::time_point end;
};

void stream_send(StreamSender* s, std::latch* start, const Clock::time_point* deadline) {
    start->wait();
    while (Clock::now() < *deadline && s->sent + s->frames_per_batch <= s->max_frames) {
        if (!send_all(s->fd, s->batch->data(), s->batch->size())) return;
        s->sent += s->frames_per_batch;
    }
    if (s->final_pop.empty()) {
        s->ok = shutdown(s->fd, SHUT_WR) == 0;
        return;
    }
    // Requests on one connection run in order, so the answer to this pop
    // means every push before it is stored.
    std::vector<char> body;
    if (!send_all(s->fd, s->final_pop.data(), s->final_pop.size())) return;
    s->ok = read_pop_response(s->fd, body) == static_cast<int64_t>(kStreamContent);
    s->end = Clock::now();
}

struct StreamResult {
    bool ok = false;
    uint64_t messages = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
    double cpu_us() const { return messages > 0 ? cpu_seconds / static_cast<double>(messages) * 1e6 : 0; }
};

std::string stream_topic(int k) {
    return "stream" + std::to_string(k);
}

// One batch of whole frames, as close to kStreamBatchBytes as they fit.
std::string stream_batch(const std::string& topic, uint64_t* frames) {
    std::string one;
    append_push(one, kQueueName, topic, pattern_content(kStreamContent));
    std::string batch;
    *frames = std::max<size_t>(1, kStreamBatchBytes / one.size());
    for (uint64_t i = 0; i < *frames; ++i) batch += one;
    return batch;
}

// Runs the senders against already connected sockets; returns the start time.
Clock::time_point drive_senders(std::vector<StreamSender>& senders, double seconds) {
    std::latch start(1);
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (StreamSender& s : senders) threads.emplace_back(stream_send, &s, &start, &deadline);
    Clock::time_point begin = Clock::now();
    deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    start.count_down();
    for (std::thread& t : threads) t.join();
    return begin;
}

StreamResult stream_kelvoq(kelvo_engine_t* engine, int port, int connections, const Options& opt) {
    StreamResult result;
    std::vector<std::string> batches(connections);
    std::vector<StreamSender> senders(connections);
    bool connected = true;
    for (int k = 0; k < connections; ++k) {
        StreamSender& s = senders[k];
        batches[k] = stream_batch(stream_topic(k), &s.frames_per_batch);
        s.batch = &batches[k];
        s.max_frames = opt.stream_max_messages / connections;
        append_pop(s.final_pop, kQueueName, stream_topic(k), kPopTimeout);
        s.fd = connect_loopback(port, opt.client_nodelay);
        connected = connected && s.fd >= 0;
    }
    if (connected) {
        double cpu = process_cpu_seconds();
        Clock::time_point begin = drive_senders(senders, opt.stream_seconds);
        result.cpu_seconds = process_cpu_seconds() - cpu;
        result.ok = true;
        Clock::time_point end = begin;
        for (StreamSender& s : senders) {
            result.ok = result.ok && s.ok;
            result.messages += s.sent;
            end = std::max(end, s.end);
        }
        result.seconds = elapsed_seconds(begin, end);
    }
    for (StreamSender& s : senders)
        if (s.fd >= 0) close(s.fd);

    // Check, off the clock, that the server stored every push: the final pop
    // took one message of each topic, the rest must still be there.
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, kQueueName);
    if (queue == nullptr) return StreamResult{};
    for (int k = 0; k < connections; ++k) {
        std::string topic = stream_topic(k);
        uint64_t expected = senders[k].ok ? senders[k].sent - 1 : 0;
        uint64_t found = 0;
        for (kelvo_message_t* m;
             found < expected && (m = kelvo_queue_pop(queue, topic.c_str(), 1)) != nullptr; ++found)
            kelvo_message_destroy(&m);
        if (found != expected) {
            std::fprintf(stderr, "stream: topic %s holds %llu messages, expected %llu\n", topic.c_str(),
                         static_cast<unsigned long long>(found), static_cast<unsigned long long>(expected));
            result.ok = false;
        }
    }
    return result;
}

StreamResult stream_sink(int connections, const Options& opt) {
    StreamResult result;
    int port = -1;
    int listen_fd = listen_loopback(&port);
    if (listen_fd < 0) return result;
    std::vector<std::string> batches(connections);
    std::vector<StreamSender> senders(connections);
    std::vector<SinkConnection> sinks(connections);
    bool connected = true;
    for (int k = 0; k < connections && connected; ++k) {
        StreamSender& s = senders[k];
        batches[k] = stream_batch(stream_topic(k), &s.frames_per_batch);
        s.batch = &batches[k];
        s.max_frames = UINT64_MAX / 2;  // the sink stores nothing: only time bounds it
        s.fd = connect_loopback(port, opt.client_nodelay);
        sinks[k].fd = s.fd >= 0 ? accept_one(listen_fd) : -1;
        connected = s.fd >= 0 && sinks[k].fd >= 0;
    }
    if (connected) {
        std::vector<std::thread> threads;
        double cpu = process_cpu_seconds();
        for (SinkConnection& c : sinks) threads.emplace_back(sink_serve, &c);
        Clock::time_point begin = drive_senders(senders, opt.stream_seconds);
        for (std::thread& t : threads) t.join();
        result.cpu_seconds = process_cpu_seconds() - cpu;
        result.ok = true;
        Clock::time_point end = begin;
        for (int k = 0; k < connections; ++k) {
            uint64_t frame = batches[k].size() / senders[k].frames_per_batch;
            bool all_in = sinks[k].bytes == senders[k].sent * frame;
            result.ok = result.ok && senders[k].ok && sinks[k].ok && all_in;
            result.messages += sinks[k].bytes / frame;
            end = std::max(end, sinks[k].end);
        }
        result.seconds = elapsed_seconds(begin, end);
    }
    for (int k = 0; k < connections; ++k) {
        if (senders[k].fd >= 0) close(senders[k].fd);
        if (sinks[k].fd >= 0) close(sinks[k].fd);
    }
    close(listen_fd);
    return result;
}

// ---------------------------------------------------------------------------
// (b) and (c) Round trips on one connection: push a message, pop it back,
// wait for the response; one after the other, as the engine's client does.

struct RoundTripResult {
    bool ok = false;
    uint64_t count = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    double p50_us = 0;
    double p99_us = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
    double cpu_us() const { return count > 0 ? cpu_seconds / static_cast<double>(count) * 1e6 : 0; }
};

// `samples`, when given, also receives every round trip's latency in us.
RoundTripResult round_trips(int port, size_t content_size, double seconds, const Options& opt,
                            std::vector<double>* samples = nullptr) {
    RoundTripResult result;
    int fd = connect_loopback(port, opt.client_nodelay);
    if (fd < 0) return result;
    const std::string topic = "rt" + std::to_string(content_size);
    const std::string content = pattern_content(content_size);
    std::string push, pop;
    append_push(push, kQueueName, topic, content);
    append_pop(pop, kQueueName, topic, kPopTimeout);
    std::vector<char> body;
    auto one = [&] {
        return send_all(fd, push.data(), push.size()) && send_all(fd, pop.data(), pop.size()) &&
               read_pop_response(fd, body) == static_cast<int64_t>(content_size);
    };
    auto same_content = [&] { return std::memcmp(body.data() + 13, content.data(), content_size) == 0; };

    bool ok = true;
    for (int i = 0, warm = content_size <= 4096 ? 200 : 4; i < warm && ok; ++i) ok = one();
    ok = ok && same_content();
    std::vector<double> latencies;
    const uint64_t max_count = 2'000'000;
    latencies.reserve(content_size <= 4096 ? 400'000 : 20'000);
    double cpu = process_cpu_seconds();
    Clock::time_point begin = Clock::now();
    Clock::time_point deadline =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (ok && result.count < max_count) {
        Clock::time_point t0 = Clock::now();
        ok = one();
        Clock::time_point t1 = Clock::now();
        latencies.push_back(elapsed_seconds(t0, t1) * 1e6);
        ++result.count;
        if (t1 >= deadline) break;
    }
    result.seconds = elapsed_seconds(begin, Clock::now());
    result.cpu_seconds = process_cpu_seconds() - cpu;
    close(fd);
    if (!ok || !same_content() || latencies.empty()) return RoundTripResult{};
    if (samples != nullptr) samples->insert(samples->end(), latencies.begin(), latencies.end());
    std::sort(latencies.begin(), latencies.end());
    result.p50_us = latencies[latencies.size() / 2];
    result.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    result.ok = true;
    return result;
}

RoundTripResult round_trips_echo(size_t content_size, double seconds, const Options& opt) {
    int port = -1;
    int listen_fd = listen_loopback(&port);
    if (listen_fd < 0) return RoundTripResult{};
    std::thread server(echo_serve, listen_fd);
    RoundTripResult result = round_trips(port, content_size, seconds, opt);
    server.join();  // the echo ends when the client closes
    close(listen_fd);
    return result;
}

// ---------------------------------------------------------------------------
// The ceiling for (a): what storing a 64-byte message costs in-process, with
// no network and no framing, done the way the push command does it (copy
// the content into its own buffer, make the record, push it).

StreamResult local_pushes(kelvo_engine_t* engine, double seconds) {
    StreamResult result;
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, kQueueName);
    if (queue == nullptr) return result;
    const std::string content = pattern_content(kStreamContent);
    const uint64_t max_count = 20'000'000;
    result.ok = true;
    double cpu = process_cpu_seconds();
    Clock::time_point begin = Clock::now();
    Clock::time_point deadline =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (result.ok && result.messages < max_count &&
           (result.messages % 1024 != 0 || Clock::now() < deadline)) {
        void* copy = std::malloc(content.size());
        kelvo_message_t* message =
            copy != nullptr ? kelvo_message_create_ex(0, copy, content.size()) : nullptr;
        if (message == nullptr) {
            std::free(copy);
            result.ok = false;
            break;
        }
        std::memcpy(copy, content.data(), content.size());
        if (kelvo_queue_push(queue, "local", message) != 0) {
            kelvo_message_destroy(&message);
            result.ok = false;
            break;
        }
        ++result.messages;
    }
    result.seconds = elapsed_seconds(begin, Clock::now());
    result.cpu_seconds = process_cpu_seconds() - cpu;
    for (uint64_t i = 0; i < result.messages; ++i) {
        kelvo_message_t* message = kelvo_queue_pop(queue, "local", 1);
        if (message == nullptr) {
            result.ok = false;
            break;
        }
        kelvo_message_destroy(&message);
    }
    return result;
}

// ---------------------------------------------------------------------------
// (d) Parked consumers. A remote pop that finds its topic empty parks its
// connection instead of holding a worker, so one server can hold thousands
// of waiting consumers. What holding them must not cost: delivery latency,
// memory per waiting consumer, the latency of everyone else's round trips,
// and the time to shut down.
//
// The large runs serve from a child process (this program again, with
// --serve): its resident memory is then the server's alone, and each of the
// two processes holds one end of every connection, so the descriptor limit
// is needed once per process rather than twice in one.

constexpr char kParkedQueue[] = "parked";
// Content of every pushed message: a sequence number and the producer's
// clock reading taken just before the push was sent.
constexpr size_t kStampSize = 16;
constexpr int32_t kStampResponseLength = 13 + static_cast<int32_t>(kStampSize);
// Idle time before each push, the same in every phase, so that the server's
// threads are asleep when a push arrives whatever came before it.
constexpr long kPushGapNs = 100'000;
constexpr int kDeliveryTimeoutMs = 5000;
constexpr double kParkWaitSeconds = 30;
// The pops that park for the latency and memory figures: long enough to
// outlast any run, short enough that a server left behind lets go.
constexpr int8_t kLongPopTimeout = 120;
constexpr int kConsumerEvents = 256;
constexpr uint32_t kTcpEstablished = 1;  // the kernel's state number

void start_watchdog(int seconds);

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_ns(long ns) {
    timespec ts{0, ns};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- processors

// On a virtual machine a wake-up that crosses processors can cost several
// times what one on the same processor does, and which of the two a
// delivery gets depends on where the scheduler happened to leave each
// thread: from one run to the next, that decided whether the one-consumer
// or the many-consumer server looked faster. So the latency figures are
// taken with the client and the servers on one processor, where every
// delivery pays the same kind of wake-ups and what differs is the server's
// own work.

// Restricts the calling thread, and every thread and process it starts from
// now on, to the last processor it may use. That processor, or -1 (nothing
// changed); *saved receives the mask to go back to.
int pin_to_one_cpu(cpu_set_t* saved) {
    if (sched_getaffinity(0, sizeof *saved, saved) != 0) return -1;
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, saved)) cpu = i;
    if (cpu < 0) return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

// Gives every thread of process `pid` the processors of `set`.
bool set_process_affinity(pid_t pid, const cpu_set_t& set) {
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(path.c_str());
    if (tasks == nullptr) return false;
    bool ok = true;
    while (dirent* entry = readdir(tasks)) {
        pid_t tid = std::atoi(entry->d_name);
        if (tid > 0) ok = sched_setaffinity(tid, sizeof set, &set) == 0 && ok;
    }
    closedir(tasks);
    return ok;
}

// Raises the soft limit on open descriptors to `needed` when it is lower.
// False, with the hard limit in *hard, when even the hard limit is lower.
bool raise_fd_limit(rlim_t needed, rlim_t* hard) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    *hard = limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---- what the kernel knows about the server's end of each connection

// One established TCP socket, as the kernel's socket diagnostics report it.
struct TcpSocket {
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
    uint32_t unread = 0;          // received, not yet read by the socket's owner
    uint64_t bytes_received = 0;  // in-order payload received over its life
};

// Asks the kernel (NETLINK_SOCK_DIAG) about the server's sockets. The
// benchmark needs to know when the server has read a consumer's pop, and
// only the kernel can tell without changing the server: an empty receive
// queue alone would also pass while the request is still on its way, so
// the received byte count must have reached what the consumer sent too.
class SocketDiag {
public:
    SocketDiag() {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        timeval tv{kIoTimeoutSeconds, 0};
        if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SocketDiag() {
        if (fd_ >= 0) close(fd_);
    }
    SocketDiag(const SocketDiag&) = delete;
    SocketDiag& operator=(const SocketDiag&) = delete;
    bool ok() const { return fd_ >= 0; }

    // The socket 127.0.0.1:local_port connected to 127.0.0.1:remote_port:
    // 1 when found, 0 when there is none, -1 when the kernel cannot say.
    int find(uint16_t local_port, uint16_t remote_port, TcpSocket* out) {
        std::vector<TcpSocket> found;
        if (!ask(local_port, remote_port, false) || !collect(&found, false)) return -1;
        // An exact lookup falls back to the listening socket of the port.
        for (const TcpSocket& s : found) {
            if (s.local_port == local_port && s.remote_port == remote_port) {
                *out = s;
                return 1;
            }
        }
        return 0;
    }

    // Every established socket whose local port is `local_port`.
    bool list(uint16_t local_port, std::vector<TcpSocket>* out) {
        out->clear();
        return ask(local_port, 0, true) && collect(out, true);
    }

private:
    bool ask(uint16_t local_port, uint16_t remote_port, bool dump) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
        message.header.nlmsg_seq = ++seq_;
        message.request.sdiag_family = AF_INET;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
        message.request.idiag_states = 1 << kTcpEstablished;
        message.request.id.idiag_sport = htons(local_port);
        message.request.id.idiag_dport = htons(remote_port);
        message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
        message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
               static_cast<ssize_t>(sizeof message);
    }

    static bool parse(nlmsghdr* header, TcpSocket* out) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
        auto* message = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
        out->local_port = ntohs(message->id.idiag_sport);
        out->remote_port = ntohs(message->id.idiag_dport);
        out->unread = message->idiag_rqueue;
        int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(sizeof *message));
        for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
            if (attribute->rta_type != INET_DIAG_INFO) continue;
            tcp_info info{};
            size_t size = std::min<size_t>(RTA_PAYLOAD(attribute), sizeof info);
            std::memcpy(&info, RTA_DATA(attribute), size);
            if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
            out->bytes_received = info.tcpi_bytes_received;
            return true;
        }
        return false;
    }

    // Reads the answer to the last request: sockets until the end of a dump,
    // or the one answer of a lookup.
    bool collect(std::vector<TcpSocket>* out, bool dump) {
        for (;;) {
            ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            int left = static_cast<int>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_seq != seq_) continue;  // the tail of an abandoned answer
                if (header->nlmsg_type == NLMSG_DONE) return true;
                if (header->nlmsg_type == NLMSG_ERROR) {
                    auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                    return !dump && error->error == -ENOENT;
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
                TcpSocket s;
                if (!parse(header, &s)) return false;
                out->push_back(s);
                if (!dump) return true;
            }
        }
    }

    int fd_ = -1;
    uint32_t seq_ = 0;
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

// ---- consumers: connections parked in pops, read by one thread via epoll

struct Delivery {
    uint64_t seq = 0;
    int64_t sent_ns = 0;      // the producer's clock just before it sent the push
    int64_t received_ns = 0;  // right after the receive that completed the response
};

struct Consumer {
    int fd = -1;
    uint16_t port = 0;          // local port: the server's end is found by it
    bool same_worker = false;   // served by the producer's worker thread
    uint64_t sent = 0;          // request bytes sent over the connection's life
    uint32_t messages = 0;      // message responses received
    uint32_t empties = 0;       // no-message responses received
    bool closed = false;        // end of stream (or reset) seen
    size_t have = 0;
    char buffer[64];            // two responses at most: one is 34 bytes
};

struct Consumers {
    std::vector<Consumer> list;
    int epollfd = epoll_create1(EPOLL_CLOEXEC);
    Consumers() = default;
    Consumers(const Consumers&) = delete;
    Consumers& operator=(const Consumers&) = delete;
    ~Consumers() {
        close_all();
        if (epollfd >= 0) close(epollfd);
    }
    void close_all() {
        for (Consumer& c : list)
            if (c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
            }
    }
};

// Connects `count` consumers to the server on `port`. `accepted` counts the
// connections that server has been given so far: its accept thread deals
// them to the `threads` workers in turn, starting with worker 0, which the
// producer (always the first connection) is on.
bool add_consumers(Consumers& cs, int port, size_t count, int threads, int* accepted) {
    if (cs.epollfd < 0) return false;
    cs.list.reserve(cs.list.size() + count);
    for (size_t i = 0; i < count; ++i) {
        Consumer c;
        c.fd = connect_loopback(port, true);
        if (c.fd < 0) return false;
        c.same_worker = (*accepted)++ % threads == 0;
        cs.list.push_back(c);
        Consumer& added = cs.list.back();
        sockaddr_in local{};
        socklen_t size = sizeof local;
        int flags = fcntl(added.fd, F_GETFL);
        if (getsockname(added.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || flags < 0 ||
            fcntl(added.fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return false;
        added.port = ntohs(local.sin_port);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = cs.list.size() - 1;
        if (epoll_ctl(cs.epollfd, EPOLL_CTL_ADD, added.fd, &event) != 0) return false;
    }
    return true;
}

// A small request on an idle connection: its send buffer takes it whole.
bool send_request(Consumer& c, const std::string& frame) {
    ssize_t n;
    do {
        n = send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(frame.size())) return false;
    c.sent += frame.size();
    return true;
}

// Reads what the socket holds and takes whole responses out of it. False on
// a receive error or a response this benchmark never asks for.
bool drain_consumer(Consumer& c, std::vector<Delivery>* deliveries) {
    for (;;) {
        if (c.have == sizeof c.buffer) return false;
        ssize_t n = recv(c.fd, c.buffer + c.have, sizeof c.buffer - c.have, 0);
        int64_t received = now_ns();
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno != ECONNRESET) return false;
            n = 0;
        }
        if (n == 0) {
            c.closed = true;
            return c.have == 0;  // a response cut short is a fault too
        }
        c.have += static_cast<size_t>(n);
        while (c.have >= 5) {
            int32_t length;
            std::memcpy(&length, c.buffer + 1, sizeof length);
            if (c.buffer[0] != 'L' || (length != 1 && length != kStampResponseLength)) return false;
            size_t whole = 5 + static_cast<size_t>(length);
            if (c.have < whole) break;
            if (length == 1) {
                if (c.buffer[5] != 1) return false;
                ++c.empties;
            } else {
                int32_t size;
                std::memcpy(&size, c.buffer + 14, sizeof size);
                if (c.buffer[5] != 0 || size != static_cast<int32_t>(kStampSize)) return false;
                Delivery d;
                std::memcpy(&d.seq, c.buffer + 18, sizeof d.seq);
                std::memcpy(&d.sent_ns, c.buffer + 26, sizeof d.sent_ns);
                d.received_ns = received;
                ++c.messages;
                if (deliveries != nullptr) deliveries->push_back(d);
            }
            std::memmove(c.buffer, c.buffer + whole, c.have - whole);
            c.have -= whole;
        }
    }
}

struct Arrival {
    size_t consumer;
    Delivery delivery;
};

// One wait of at most `timeout_ms` on the consumers' epoll instance; reads
// every consumer reported ready. False on a failed wait or a bad response.
bool poll_consumers(Consumers& cs, int timeout_ms, std::vector<Arrival>* arrivals) {
    epoll_event events[kConsumerEvents];
    int n = epoll_wait(cs.epollfd, events, kConsumerEvents, timeout_ms);
    if (n < 0) return errno == EINTR;
    std::vector<Delivery> got;
    for (int i = 0; i < n; ++i) {
        size_t index = events[i].data.u64;
        Consumer& c = cs.list[index];
        got.clear();
        if (!drain_consumer(c, &got)) {
            std::fprintf(stderr, "parked: consumer %zu received a malformed response\n", index);
            return false;
        }
        for (const Delivery& d : got) arrivals->push_back({index, d});
        // End of stream stays readable: without this it would be reported
        // on every wait from now on.
        if (c.closed) (void)epoll_ctl(cs.epollfd, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    return true;
}

// A push frame for `topic` whose content is a stamp; returns the offset of
// the content, where push_and_receive writes the stamp of each push.
size_t stamped_push(std::string& frame, std::string_view topic) {
    append_push(frame, kParkedQueue, topic, std::string(kStampSize, '\0'));
    return frame.size() - kStampSize;
}

// Stamps and sends one push, then waits for the one delivery it causes.
// False when the push cannot be sent, a response is bad, or the delivery
// does not come within kDeliveryTimeoutMs or comes with another one.
bool push_and_receive(int producer, std::string& frame, size_t stamp_at, uint64_t seq, Consumers& cs,
                      Arrival* arrival) {
    std::memcpy(&frame[stamp_at], &seq, sizeof seq);
    int64_t sent = now_ns();
    std::memcpy(&frame[stamp_at + 8], &sent, sizeof sent);
    if (!send_all(producer, frame.data(), frame.size())) return false;
    std::vector<Arrival> arrivals;
    int64_t deadline = sent + int64_t{kDeliveryTimeoutMs} * 1'000'000;
    while (arrivals.empty()) {
        int64_t left_ms = (deadline - now_ns()) / 1'000'000;
        if (left_ms < 0 || !poll_consumers(cs, static_cast<int>(left_ms) + 1, &arrivals)) {
            std::fprintf(stderr, "parked: message %llu not delivered within %d ms\n",
                         static_cast<unsigned long long>(seq), kDeliveryTimeoutMs);
            return false;
        }
    }
    if (arrivals.size() != 1 || arrivals[0].delivery.seq != seq) {
        std::fprintf(stderr, "parked: pushed message %llu, received %zu message(s), the first numbered %llu\n",
                     static_cast<unsigned long long>(seq), arrivals.size(),
                     static_cast<unsigned long long>(arrivals[0].delivery.seq));
        return false;
    }
    *arrival = arrivals[0];
    return true;
}

// Waits until the server has read every request byte each consumer sent.
// A pop the server has read has run; on an empty topic it is then parked.
bool wait_all_read(SocketDiag& diag, int server_port, const Consumers& cs, double seconds) {
    std::unordered_map<uint16_t, uint64_t> expected;
    for (const Consumer& c : cs.list) expected[c.port] = c.sent;
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<TcpSocket> sockets;
    size_t read = 0;
    for (;;) {
        if (!diag.list(static_cast<uint16_t>(server_port), &sockets)) {
            std::fprintf(stderr, "parked: the kernel's socket diagnostics failed\n");
            return false;
        }
        read = 0;
        for (const TcpSocket& s : sockets) {
            auto it = expected.find(s.remote_port);
            if (s.local_port == server_port && it != expected.end() && s.unread == 0 &&
                s.bytes_received == it->second)
                ++read;
        }
        if (read == cs.list.size()) return true;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "parked: after %.0f s the server has read the requests of %zu of %zu consumers\n", seconds,
                 read, cs.list.size());
    return false;
}

// The same for one consumer, polled without pause: it stands between a
// delivery and the next push.
bool wait_read(SocketDiag& diag, int server_port, const Consumer& c, double seconds) {
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    TcpSocket s;
    do {
        int found = diag.find(static_cast<uint16_t>(server_port), c.port, &s);
        if (found < 0) return false;
        if (found == 1 && s.unread == 0 && s.bytes_received == c.sent) return true;
    } while (Clock::now() < deadline);
    std::fprintf(stderr, "parked: the server did not read the pop of consumer port %u within %.0f s\n", c.port,
                 seconds);
    return false;
}

// ---- the engine in a child process

// `bench_server --serve PORT THREADS`: an engine on 127.0.0.1:PORT for a
// parent that measures it from outside. Commands arrive on standard input,
// one a line; replies leave on descriptor 3, so that nothing the engine
// prints on standard output can pass for one. "stop" stops and destroys
// the engine and replies with the time each call took; end of input (the
// parent gone) stops it too, and the process ends either way.
void serve_reply(const std::string& line) {
    std::string out = line + "\n";
    (void)!write(3, out.data(), out.size());
}

int serve_main(int port, int threads) {
    std::signal(SIGPIPE, SIG_IGN);
    start_watchdog(600);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    kelvo_engine_t* engine = kelvo_engine_create("tcp", "127.0.0.1", port, threads);
    if (engine == nullptr || kelvo_engine_run(engine) != 0) {
        serve_reply("failed");
        kelvo_engine_destroy(&engine);
        return 1;
    }
    serve_reply("ready");
    char line[64];
    bool asked = false;
    while (!asked && std::fgets(line, sizeof line, stdin) != nullptr) asked = std::strcmp(line, "stop\n") == 0;
    Clock::time_point t0 = Clock::now();
    kelvo_engine_stop(engine);
    Clock::time_point t1 = Clock::now();
    kelvo_engine_destroy(&engine);
    Clock::time_point t2 = Clock::now();
    if (asked) {
        auto ns = [](Clock::duration d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
        };
        serve_reply("stopped " + ns(t1 - t0) + " " + ns(t2 - t1));
    }
    return 0;
}

struct ServerProcess {
    pid_t pid = -1;
    int control = -1;      // its standard input
    int replies = -1;      // its descriptor 3
    int port = -1;
    int accepted = 0;      // connections made to it so far
    std::string unread;    // reply bytes read past the last line
};

// The next reply line, waiting at most `timeout_ms`; false at end of the
// replies or on timeout.
bool read_reply(ServerProcess& s, std::string* line, int timeout_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = s.unread.find('\n');
        if (end != std::string::npos) {
            *line = s.unread.substr(0, end);
            s.unread.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{s.replies, POLLIN, 0};
        int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[256];
        ssize_t n = read(s.replies, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.unread.append(buffer, static_cast<size_t>(n));
    }
}

// Closes its input, which ends it, and reaps it; kills it if it is still
// there after `seconds`.
void end_server(ServerProcess& s, double seconds = 10) {
    if (s.control >= 0) close(s.control);
    if (s.replies >= 0) close(s.replies);
    s.control = s.replies = -1;
    if (s.pid <= 0) return;
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int status = 0;
    while (waitpid(s.pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "parked: the server process did not end, killing it\n");
            kill(s.pid, SIGKILL);
            (void)waitpid(s.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.pid = -1;
}

bool spawn_server(int threads, ServerProcess* s) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = free_port();
        int to_child[2], from_child[2];
        if (port < 0 || pipe2(to_child, O_CLOEXEC) != 0) continue;
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            continue;
        }
        std::string port_arg = std::to_string(port), threads_arg = std::to_string(threads);
        char serve_arg[] = "--serve";
        char name[] = "bench_server";
        char* args[] = {name, serve_arg, port_arg.data(), threads_arg.data(), nullptr};
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec: this process has
            // threads. The copies above 10 keep dup2 from ever meeting its
            // own target; dup2 leaves close-on-exec off the targets.
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
            int out = fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 3) < 0) _exit(127);
            execv("/proc/self/exe", args);
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        if (pid < 0) {
            close(to_child[1]);
            close(from_child[0]);
            return false;
        }
        *s = ServerProcess{};
        s->pid = pid;
        s->control = to_child[1];
        s->replies = from_child[0];
        s->port = port;
        std::string line;
        if (read_reply(*s, &line, 10'000) && line == "ready") return true;
        end_server(*s);  // most likely the port was taken meanwhile
    }
    return false;
}

// Resident memory of a process in KiB, -1 when unknown.
long vm_rss_kib(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Pages the kernel holds for the buffers of every TCP socket of this
// network namespace, -1 when unknown: context for the RSS figure.
long kernel_tcp_pages() {
    FILE* f = std::fopen("/proc/net/sockstat", "r");
    if (f == nullptr) return -1;
    char line[256];
    long pages = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* mem = std::strncmp(line, "TCP:", 4) == 0 ? std::strstr(line, " mem ") : nullptr;
        if (mem != nullptr && std::sscanf(mem, " mem %ld", &pages) == 1) break;
    }
    std::fclose(f);
    return pages;
}

// ---- the measurements

// Latencies in us, also split by whether the consumer shared the
// producer's worker thread (the hand-over then needs no other thread).
struct Latencies {
    std::vector<double> all, same, cross;
    void add(double us, bool same_worker) {
        all.push_back(us);
        (same_worker ? same : cross).push_back(us);
    }
};

// The q-quantile the round-trip rows use: element n*q of the sorted samples.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

struct ParkedReport {
    int pinned_cpu = -1;  // the processor of (1)-(3), or -1: not pinned
    int consumers = 0;
    std::string skipped;  // why (1), (2) and (4) were not measured
    bool latency_done = false;
    Latencies one, many;
    std::vector<double> many_first;  // the first tenth of the deliveries: >= 90% still parked
    bool memory_done = false;
    long rss_before_kib = -1, rss_parked_kib = -1;
    long tcp_pages_before = -1, tcp_pages_parked = -1;
    bool stop_done = false;
    double stop_ms = 0, destroy_ms = 0;
    size_t stop_empties = 0, stop_messages = 0, stop_closed = 0;

    int rtt_consumers = 0;
    std::string rtt_skipped;
    bool rtt_done = false;
    std::vector<double> rtt_none, rtt_parked;
    std::vector<double> rtt_round_ratios;  // p50 parked / p50 none, round by round
};

// A producer connection to `server`; it is always a server's first
// connection, so it sits on worker 0.
int connect_producer(ServerProcess& server) {
    int fd = connect_loopback(server.port, true);
    if (fd >= 0) ++server.accepted;
    return fd;
}

// One delivery to one parked consumer: the consumer sends its pop, the
// server reads it, and only then (after the usual idle gap) the push
// follows. The latency goes to *us.
bool deliver_to_one(SocketDiag& diag, int port, int producer, Consumers& set, size_t who, const std::string& pop,
                    std::string& push, size_t stamp_at, uint64_t seq, double* us) {
    Consumer& c = set.list[who];
    if (!send_request(c, pop) || !wait_read(diag, port, c, kIoTimeoutSeconds)) return false;
    sleep_ns(kPushGapNs);
    Arrival a;
    if (!push_and_receive(producer, push, stamp_at, seq, set, &a)) return false;
    if (a.consumer != who) {
        std::fprintf(stderr, "parked: message %llu went to a consumer that was not waiting\n",
                     static_cast<unsigned long long>(seq));
        return false;
    }
    *us = static_cast<double>(a.delivery.received_ns - a.delivery.sent_ns) / 1e3;
    return true;
}

// (1), (2) and (4) against two child servers of 2 workers each: `one`
// never has more than one consumer parked, `many` has all of them. Their
// deliveries alternate, so that whatever else the machine is doing
// meanwhile weighs on both figures alike. Returns false when something the
// benchmark relies on went wrong (a lost, duplicated or malformed delivery,
// a server that does not answer), never for a figure that misses its target.
bool parked_many_serve(const Options& opt, SocketDiag& diag, ServerProcess& one, ServerProcess& many_server,
                       const cpu_set_t* all_cpus, ParkedReport* r) {
    constexpr int kThreads = 2;
    const int n = opt.parked_consumers;
    struct Closer {
        int fds[2] = {-1, -1};
        ~Closer() {
            for (int fd : fds)
                if (fd >= 0) close(fd);
        }
    } producers;
    int one_producer = producers.fds[0] = connect_producer(one);
    int many_producer = producers.fds[1] = connect_producer(many_server);
    if (one_producer < 0 || many_producer < 0) return false;

    // Two consumers take turns at being the one parked, one on each worker,
    // so that half the hand-overs cross workers, as they do among the many.
    Consumers pair;
    if (!add_consumers(pair, one.port, 2, kThreads, &one.accepted)) return false;
    std::string pair_pop, pair_push;
    append_pop(pair_pop, kParkedQueue, "one", kPopTimeout);
    size_t pair_stamp = stamped_push(pair_push, "one");

    // The many-consumer server serves the same kind of traffic first, so
    // that its allocator has made its arenas before memory is read. The two
    // connections stay: they pace the many-consumer deliveries below.
    Consumers pacers;
    if (!add_consumers(pacers, many_server.port, 2, kThreads, &many_server.accepted)) return false;
    {
        std::string warm_push;
        size_t warm_stamp = stamped_push(warm_push, "warm");
        std::string warm_pop;
        append_pop(warm_pop, kParkedQueue, "warm", kPopTimeout);
        double ignored;
        for (uint64_t i = 0; i < 100; ++i)
            if (!deliver_to_one(diag, many_server.port, many_producer, pacers, i % 2, warm_pop, warm_push,
                                warm_stamp, i, &ignored))
                return false;
    }
    // Before each reference push a consumer's pop has just been read by the
    // server; before each many-consumer push a pacer's push (to a topic of
    // its own) has, so that the two servers go from the same activity
    // through the same idle time to the measured push. On a virtual machine
    // how long a processor has been idle can decide a wake-up's cost.
    std::string pace_push;
    stamped_push(pace_push, "pace");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->rss_before_kib = vm_rss_kib(many_server.pid);
    r->tcp_pages_before = kernel_tcp_pages();

    Consumers many;
    std::string many_pop, many_push;
    append_pop(many_pop, kParkedQueue, "many", kLongPopTimeout);
    size_t many_stamp = stamped_push(many_push, "many");
    if (!add_consumers(many, many_server.port, static_cast<size_t>(n), kThreads, &many_server.accepted)) {
        std::fprintf(stderr, "parked: cannot connect %d consumers (%s)\n", n, std::strerror(errno));
        return false;
    }
    for (Consumer& c : many.list)
        if (!send_request(c, many_pop)) return false;
    if (!wait_all_read(diag, many_server.port, many, kParkWaitSeconds)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->rss_parked_kib = vm_rss_kib(many_server.pid);
    r->tcp_pages_parked = kernel_tcp_pages();
    r->memory_done = r->rss_before_kib > 0 && r->rss_parked_kib > 0;

    // (1) n pushes to the many, one at a time, each to the consumer waiting
    // longest, each following one delivery to the single parked consumer.
    for (int i = 0; i < n; ++i) {
        size_t turn = static_cast<size_t>(i) % 2;
        double us = 0;
        if (!deliver_to_one(diag, one.port, one_producer, pair, turn, pair_pop, pair_push, pair_stamp,
                            static_cast<uint64_t>(i), &us))
            return false;
        r->one.add(us, pair.list[turn].same_worker);

        Consumer& pacer = pacers.list[turn];
        if (!send_request(pacer, pace_push) || !wait_read(diag, many_server.port, pacer, kIoTimeoutSeconds))
            return false;
        sleep_ns(kPushGapNs);
        Arrival a;
        if (!push_and_receive(many_producer, many_push, many_stamp, static_cast<uint64_t>(i), many, &a))
            return false;
        const Consumer& c = many.list[a.consumer];
        if (c.messages != 1) {
            std::fprintf(stderr, "parked: consumer %zu received a second message (%d)\n", a.consumer, i);
            return false;
        }
        us = static_cast<double>(a.delivery.received_ns - a.delivery.sent_ns) / 1e3;
        r->many.add(us, c.same_worker);
        if (i < n / 10) r->many_first.push_back(us);
    }
    pair.close_all();
    pacers.close_all();
    // n distinct consumers each have one message, so all were delivered
    // once. Nothing else may arrive, and nothing may be left in the topic:
    // a message left there would come out of a pop before this one.
    std::vector<Arrival> extra;
    if (!poll_consumers(many, 50, &extra) || !extra.empty()) {
        std::fprintf(stderr, "parked: %zu message(s) beyond one per consumer\n", extra.size());
        return false;
    }
    for (const Consumer& c : many.list)
        if (c.closed || c.messages != 1 || c.empties != 0) {
            std::fprintf(stderr, "parked: a consumer ended with %u message(s), %u empty answer(s)%s\n", c.messages,
                         c.empties, c.closed ? ", closed" : "");
            return false;
        }
    std::string last, last_pop;
    size_t last_stamp = stamped_push(last, "many");
    const uint64_t marker = UINT64_MAX;
    std::memcpy(&last[last_stamp], &marker, sizeof marker);
    append_pop(last_pop, kParkedQueue, "many", 1);
    std::vector<char> body;
    if (!send_all(many_producer, last.data(), last.size()) ||
        !send_all(many_producer, last_pop.data(), last_pop.size()) ||
        read_pop_response(many_producer, body) != static_cast<int64_t>(kStampSize) ||
        std::memcmp(body.data() + 13, &marker, sizeof marker) != 0) {
        std::fprintf(stderr, "parked: the topic was not empty after the deliveries\n");
        return false;
    }
    r->latency_done = true;

    // (4) every consumer parks again, now without time limit, and the server
    // is stopped and destroyed under them.
    std::string endless_pop;
    append_pop(endless_pop, kParkedQueue, "many", 0);
    for (Consumer& c : many.list)
        if (!send_request(c, endless_pop)) return false;
    if (!wait_all_read(diag, many_server.port, many, kParkWaitSeconds)) return false;
    // Stopping is the server's work alone, and a server has every
    // processor for it.
    if (all_cpus != nullptr && !set_process_affinity(many_server.pid, *all_cpus))
        std::fprintf(stderr, "parked: cannot give the server back every processor; (4) ran on one\n");
    std::string reply;
    long long stop_ns = 0, destroy_ns = 0;
    if (write(many_server.control, "stop\n", 5) != 5 || !read_reply(many_server, &reply, 20'000) ||
        std::sscanf(reply.c_str(), "stopped %lld %lld", &stop_ns, &destroy_ns) != 2) {
        std::fprintf(stderr, "parked: the server did not report its stop\n");
        return false;
    }
    r->stop_ms = static_cast<double>(stop_ns) / 1e6;
    r->destroy_ms = static_cast<double>(destroy_ns) / 1e6;
    r->stop_done = true;
    // What the consumers were told: each should get its no-message answer,
    // then the end of the connection.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kIoTimeoutSeconds);
    std::vector<Arrival> late;
    auto all_closed = [&] {
        return std::all_of(many.list.begin(), many.list.end(), [](const Consumer& c) { return c.closed; });
    };
    while (!all_closed() && Clock::now() < deadline)
        if (!poll_consumers(many, 100, &late)) return false;
    for (const Consumer& c : many.list) {
        r->stop_empties += c.empties;
        r->stop_closed += c.closed ? 1 : 0;
    }
    r->stop_messages = late.size();
    return true;
}

// `all_cpus`: the processors to give the server for (4), or NULL to leave
// its threads where they are.
bool parked_many(const Options& opt, const cpu_set_t* all_cpus, ParkedReport* r) {
    r->consumers = opt.parked_consumers;
    rlim_t hard = 0;
    // Each process holds one end of every consumer's connection.
    const rlim_t needed = static_cast<rlim_t>(opt.parked_consumers) + 64;
    if (!raise_fd_limit(needed, &hard)) {
        r->skipped = "needs " + std::to_string(needed) + " descriptors per process, hard limit " + std::to_string(hard);
        return true;
    }
    SocketDiag diag;
    if (!diag.ok()) {
        r->skipped = "no socket diagnostics (NETLINK_SOCK_DIAG): cannot tell when the pops are parked";
        return true;
    }
    ServerProcess one, many;
    if (!spawn_server(2, &one) || !spawn_server(2, &many)) {
        std::fprintf(stderr, "parked: cannot start the server processes (bench_server --serve)\n");
        end_server(one);
        return false;
    }
    bool ok = parked_many_serve(opt, diag, one, many, all_cpus, r);
    end_server(one);
    end_server(many);
    return ok;
}

// (3) In-process engine with 1 worker: round trips on their own connection
// with no consumer parked, then with every consumer parked, in alternating
// rounds.
bool parked_round_trips(const Options& opt, ParkedReport* r) {
    const int n = opt.parked_rtt_consumers;
    r->rtt_consumers = n;
    rlim_t hard = 0;
    const rlim_t needed = 2 * static_cast<rlim_t>(n) + 64;  // both ends in this process
    if (!raise_fd_limit(needed, &hard)) {
        r->rtt_skipped = "needs " + std::to_string(needed) + " descriptors, hard limit " + std::to_string(hard);
        return true;
    }
    SocketDiag diag;
    if (!diag.ok()) {
        r->rtt_skipped = "no socket diagnostics (NETLINK_SOCK_DIAG): cannot tell when the pops are parked";
        return true;
    }
    int port = free_port();
    kelvo_engine_t* engine = port > 0 ? kelvo_engine_create("tcp", "127.0.0.1", port, 1) : nullptr;
    if (engine == nullptr || kelvo_engine_run(engine) != 0) {
        std::fprintf(stderr, "parked: cannot start an engine on 127.0.0.1:%d\n", port);
        kelvo_engine_destroy(&engine);
        return false;
    }
    bool ok = true;
    {
        Consumers cs;
        int accepted = 0;
        int producer = -1;
        ok = add_consumers(cs, port, static_cast<size_t>(n), 1, &accepted) &&
             (producer = connect_loopback(port, true)) >= 0;
        std::string pop, release;
        append_pop(pop, kParkedQueue, "idle", 60);
        for (int i = 0; i < n; ++i) stamped_push(release, "idle");
        std::vector<Arrival> arrivals;
        for (int round = 0; ok && round < opt.parked_rtt_rounds; ++round) {
            RoundTripResult none = round_trips(port, kSmallContent, opt.parked_rtt_seconds, opt, &r->rtt_none);
            ok = none.ok;
            for (Consumer& c : cs.list) ok = ok && send_request(c, pop);
            ok = ok && wait_all_read(diag, port, cs, kParkWaitSeconds);
            RoundTripResult parked;
            ok = ok && (parked = round_trips(port, kSmallContent, opt.parked_rtt_seconds, opt, &r->rtt_parked)).ok;
            if (ok) r->rtt_round_ratios.push_back(parked.p50_us / none.p50_us);
            // One message for each consumer lets them all go.
            ok = ok && send_all(producer, release.data(), release.size());
            Clock::time_point deadline = Clock::now() + std::chrono::seconds(kIoTimeoutSeconds);
            arrivals.clear();
            while (ok && arrivals.size() < static_cast<size_t>(n) && Clock::now() < deadline)
                ok = poll_consumers(cs, 100, &arrivals);
            ok = ok && arrivals.size() == static_cast<size_t>(n);
        }
        for (const Consumer& c : cs.list)
            ok = ok && c.messages == static_cast<uint32_t>(opt.parked_rtt_rounds) && c.empties == 0 && !c.closed;
        if (!ok) std::fprintf(stderr, "parked: round trips beside parked consumers failed\n");
        if (producer >= 0) close(producer);
    }
    kelvo_engine_stop(engine);
    kelvo_engine_destroy(&engine);
    r->rtt_done = ok;
    return ok;
}

std::string machine_description() {
    char host[256] = "?";
    (void)gethostname(host, sizeof host - 1);
    std::string model = "?";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const char* colon = std::strchr(line, ':');
            if (std::strncmp(line, "model name", 10) == 0 && colon != nullptr) {
                model = colon + 2;
                model.erase(model.find_last_not_of(" \n") + 1);
                break;
            }
        }
        std::fclose(f);
    }
    utsname names{};
    std::string kernel = uname(&names) == 0 ? names.release : "?";
    return std::string(host) + ", " + std::to_string(std::thread::hardware_concurrency()) + " cpus (" + model +
           "), Linux " + kernel;
}

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm parts{};
    char text[64] = "?";
    if (gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

void print_parked(const ParkedReport& r, int rounds, double round_seconds) {
    std::printf("\nparked consumers, %s, on %s\n", utc_now().c_str(), machine_description().c_str());
    if (r.pinned_cpu >= 0)
        std::printf("(1)-(3): client, servers and their threads all on cpu %d; (4): server on every cpu\n",
                    r.pinned_cpu);
    else
        std::printf("not pinned: every thread wherever the scheduler puts it\n");
    std::printf("%-54s %14s %12s  %s\n", "target", "figure", "threshold", "result");
    auto row = [](const std::string& target, bool done, const std::string& skip, double value, const char* unit,
                  double limit, bool strict, const char* threshold) {
        char figure_text[32] = "-";
        std::string result = "not measured";
        if (done) {
            std::snprintf(figure_text, sizeof figure_text, "%.2f %s", value, unit);
            result = (strict ? value < limit : value <= limit) ? "met" : "MISSED";
        } else if (!skip.empty()) {
            result = "skipped: " + skip;
        }
        std::printf("%-54s %14s %12s  %s\n", target.c_str(), figure_text, threshold, result.c_str());
    };
    const std::string n = std::to_string(r.consumers);
    double p99_one = quantile(r.one.all, 0.99), p99_many = quantile(r.many.all, 0.99);
    row("(1) push-to-delivery p99, " + n + " parked / 1 parked", r.latency_done, r.skipped,
        p99_one > 0 ? p99_many / p99_one : 0, "x", 3.0, false, "<= 3 x");
    double per_consumer_kib =
        r.consumers > 0 ? static_cast<double>(r.rss_parked_kib - r.rss_before_kib) / r.consumers : 0;
    row("(2) server RSS per parked consumer", r.memory_done, r.skipped, per_consumer_kib, "KiB", 16, false,
        "<= 16 KiB");
    double p50_none = quantile(r.rtt_none, 0.5), p50_parked = quantile(r.rtt_parked, 0.5);
    row("(3) round-trip p50, " + std::to_string(r.rtt_consumers) + " parked / none (1 worker)", r.rtt_done,
        r.rtt_skipped, p50_none > 0 ? p50_parked / p50_none : 0, "x", 1.5, false, "<= 1.5 x");
    row("(4) stop() + destroy() with " + n + " parked pops", r.stop_done, r.skipped, r.stop_ms + r.destroy_ms, "ms",
        200, true, "< 200 ms");

    auto figures = [](const std::vector<double>& v) {
        char text[96];
        std::snprintf(text, sizeof text, "p50 %.1f us, p99 %.1f us (n=%zu)", quantile(v, 0.5), quantile(v, 0.99),
                      v.size());
        return std::string(text);
    };
    if (r.latency_done) {
        std::printf("(1) 1 parked:  %s; same worker %s; other worker %s\n", figures(r.one.all).c_str(),
                    figures(r.one.same).c_str(), figures(r.one.cross).c_str());
        std::printf("    %s parked: %s; same worker %s; other worker %s\n", n.c_str(), figures(r.many.all).c_str(),
                    figures(r.many.same).c_str(), figures(r.many.cross).c_str());
        std::printf("    first tenth of the %s deliveries (at least 90%% still parked): %s\n", n.c_str(),
                    figures(r.many_first).c_str());
    }
    if (r.memory_done)
        std::printf("(2) server VmRSS %ld KiB before connecting, %ld KiB with %s parked: +%ld KiB;"
                    " kernel TCP memory of the whole machine meanwhile +%ld KiB\n",
                    r.rss_before_kib, r.rss_parked_kib, n.c_str(), r.rss_parked_kib - r.rss_before_kib,
                    r.tcp_pages_before >= 0 && r.tcp_pages_parked >= 0
                        ? (r.tcp_pages_parked - r.tcp_pages_before) * (sysconf(_SC_PAGESIZE) / 1024)
                        : -1);
    if (r.rtt_done) {
        std::printf("(3) none parked: %s; %d parked: %s\n", figures(r.rtt_none).c_str(), r.rtt_consumers,
                    figures(r.rtt_parked).c_str());
        std::printf("    p50 ratio round by round (median %.2f):", quantile(r.rtt_round_ratios, 0.5));
        for (double ratio : r.rtt_round_ratios) std::printf(" %.2f", ratio);
        std::printf("\n");
    }
    if (r.stop_done)
        std::printf("(4) stop %.2f ms + destroy %.2f ms; consumers: %zu answered 'no message', %zu got a message,"
                    " %zu saw the connection end\n",
                    r.stop_ms, r.destroy_ms, r.stop_empties, r.stop_messages, r.stop_closed);
    std::printf(
        "(1) latency: from the producer's clock just before send() of one push (stamped into its content) to\n"
        "    the consumer's receive that completes the response, one message in flight, one client thread\n"
        "    reading every consumer through one epoll instance, %ld us idle before each push. Two server\n"
        "    processes, 2 workers each. Reference: 1 consumer parked at a time, its next pop sent right\n"
        "    after its receipt and pushed to once the kernel shows the server has read that pop; 2\n"
        "    connections take turns (one per worker). Many: %s consumers parked at the start, each\n"
        "    receiving exactly one of %s pushes, so %s..1 are parked during the run. Deliveries alternate:\n"
        "    one to the reference, one to the many; before each of the latter a pacer connection's push to\n"
        "    another topic has just been read, as the consumer's pop has before each reference push.\n"
        "(2) VmRSS of the many-consumer server after 100 warm-up deliveries, before the %s connect, and\n"
        "    once the server has read all their pops. Socket buffers are the kernel's memory, not the\n"
        "    process's, and VmRSS does not count them (nor epoll's records); /proc/net/sockstat gives the\n"
        "    kernel's TCP total, for every socket of the machine.\n"
        "(3) push + pop of 64 B on one connection, p50 over %d alternating rounds of %.2f s without and with\n"
        "    every consumer parked (the idle connections stay open throughout); engine in this process,\n"
        "    1 worker.\n"
        "(4) wall time of kelvo_engine_stop + kelvo_engine_destroy in the server process, all pops parked\n"
        "    without time limit.\n",
        kPushGapNs / 1000, n.c_str(), n.c_str(), n.c_str(), n.c_str(), rounds, round_seconds);
}

// ---------------------------------------------------------------------------
// Reporting: every figure is kept per run; the table shows medians.

struct Row {
    std::string shape;
    std::string unit;
    bool lower_is_better = false;
    double target = 0;  // bound on kelvoq/floor, 0 for none
    std::vector<double> kelvoq, floor;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// (max - min) / median, in percent: how much the runs disagreed.
double spread(const std::vector<double>& v) {
    double m = median(v);
    if (v.size() < 2 || m == 0) return 0;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (*hi - *lo) / m * 100;
}

std::string figure(double value, bool measured) {
    if (!measured) return "-";
    char text[32];
    int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string percent(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// ---------------------------------------------------------------------------
// A peer in the same run: redis-benchmark's LPUSH with a pipeline of 100
// against a redis-server started here, when both programs are installed.

bool on_path(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Requests per second of LPUSH -P 100 from 4 connections, or 0 when the
// programs are missing or the run fails.
double redis_lpush_rate(const Options& opt) {
    if (!on_path("redis-server") || !on_path("redis-benchmark")) {
        std::printf("  (r) redis-benchmark: skipped, redis-server or redis-benchmark not installed\n");
        return 0;
    }
    int port = free_port();
    std::string start = "redis-server --port " + std::to_string(port) +
                        " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --logfile /dev/null";
    if (std::system(start.c_str()) != 0) {
        return 0;
    }
    long requests = opt.quick ? 200000 : 2000000;
    std::string run = "timeout 120 redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                      " -t lpush -P 100 -c 4 -d 64 -n " + std::to_string(requests) + " --csv 2>/dev/null";
    // The server may need a moment before it accepts.
    double rate = 0;
    for (int attempt = 0; attempt < 20 && rate == 0; ++attempt) {
        FILE* out = popen(run.c_str(), "r");
        char line[512];
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            // "LPUSH","2004008.00",...
            if (std::strncmp(line, "\"LPUSH\",\"", 9) == 0) {
                rate = std::atof(line + 9);
            }
        }
        if (out != nullptr) pclose(out);
        if (rate == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string stop = "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " shutdown nosave >/dev/null 2>&1";
    (void)std::system(stop.c_str());
    std::printf("  (r) redis-benchmark LPUSH -P 100, 4 conns %12.0f req/s\n", rate);
    return rate;
}

void print_table(const std::vector<Row>& rows, const Options& opt) {
    std::printf("\n%-36s %-6s %12s %6s %12s %6s %8s  %s\n", "shape", "unit", "kelvoq", "+-%", "floor", "+-%",
                "ratio", "target");
    for (const Row& r : rows) {
        bool have_k = !r.kelvoq.empty(), have_f = !r.floor.empty();
        double k = median(r.kelvoq), f = median(r.floor);
        std::string ratio = "-";
        if (have_k && have_f && f > 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%.3f", k / f);
            ratio = text;
        }
        std::string target;
        if (r.target > 0) {
            char text[48];
            bool met = r.lower_is_better ? k <= r.target * f : k >= r.target * f;
            std::snprintf(text, sizeof text, "%s %.2f%s", r.lower_is_better ? "<=" : ">=", r.target,
                          have_k && have_f ? (met ? "  met" : "  MISSED") : "");
            target = text;
        }
        std::printf("%-36s %-6s %12s %6s %12s %6s %8s  %s\n", r.shape.c_str(), r.unit.c_str(),
                    figure(k, have_k).c_str(), have_k ? percent(spread(r.kelvoq)).c_str() : "-",
                    figure(f, have_f).c_str(), have_f ? percent(spread(r.floor)).c_str() : "-", ratio.c_str(),
                    target.c_str());
    }
    std::printf("\nmedians of %d run(s); +-%% = (max - min) / median over the runs; ratio = kelvoq / floor\n",
                opt.runs);
    std::printf(
        "floor: (a) blocking sink thread per connection, recv() into 1 MiB; (b)(c) blocking echo that\n"
        "stores the pushed content and answers each pop with a response of the same size\n"
        "cpu us: CPU time of the whole process (client + server threads) per message or round trip\n"
        "(ref): in-process copy + record + kelvo_queue_push, one thread: the ceiling for (a)\n");
}

void usage() {
    std::printf(
        "usage: bench_server [--help] [--quick] [--runs N] [--threads N] [--only a|b|c|d]\n"
        "                    [--parked] [--consumers N] [--no-pin] [--no-floor] [--floor-only]\n"
        "                    [--client-nagle]\n"
        "       bench_server --serve PORT THREADS\n"
        "  --quick         one short run (about 5 s), for smoke tests; 1,000 parked consumers\n"
        "  --runs N        repeat every measurement of (a)-(c) N times and print medians (default 3)\n"
        "  --threads N     worker threads of the engine for (a)-(c) (default 4)\n"
        "  --only a|b|c|d  only streaming pushes, round trips, payload sizes or parked consumers\n"
        "  --parked        the same as --only d\n"
        "  --consumers N   parked consumers for the latency, memory and stop figures (default 10000)\n"
        "  --no-pin        leave the threads of (d) to the scheduler instead of one cpu\n"
        "  --serve P T     (used by --parked) serve an engine with T workers on 127.0.0.1:P until\n"
        "                  standard input says stop or ends; replies on descriptor 3\n"
        "  --no-floor      skip the minimal servers (for profiling the engine)\n"
        "  --floor-only    skip the engine\n"
        "  --client-nagle  leave Nagle's algorithm on in the client sockets\n");
}

bool parse_options(int argc, char** argv, Options* opt) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--help") {
            usage();
            std::exit(0);
        } else if (arg == "--quick") {
            opt->quick = true;
        } else if (arg == "--runs" && has_value) {
            opt->runs = std::atoi(argv[++i]);
        } else if (arg == "--threads" && has_value) {
            opt->threads = std::atoi(argv[++i]);
        } else if (arg == "--only" && has_value) {
            opt->only = argv[++i];
        } else if (arg == "--parked") {
            opt->only = "d";
        } else if (arg == "--consumers" && has_value) {
            opt->parked_consumers = std::atoi(argv[++i]);
        } else if (arg == "--no-floor") {
            opt->floor = false;
        } else if (arg == "--floor-only") {
            opt->kelvoq = false;
        } else if (arg == "--no-pin") {
            opt->pin = false;
        } else if (arg == "--client-nagle") {
            opt->client_nodelay = false;
        } else {
            return false;
        }
    }
    if (opt->quick) {
        opt->runs = 1;
        opt->stream_seconds = 0.25;
        opt->rtt_seconds = 0.3;
        opt->size_seconds = 0.2;
        opt->stream_max_messages = 1'000'000;
        if (opt->parked_consumers == 10'000) opt->parked_consumers = 1'000;
        opt->parked_rtt_rounds = 4;
        opt->parked_rtt_seconds = 0.05;
    }
    return opt->runs >= 1 && opt->runs <= 20 && opt->threads >= 1 && opt->threads <= 64 &&
           opt->parked_consumers >= 2 && opt->parked_consumers <= 100'000 &&
           (opt->only.empty() || opt->only == "a" || opt->only == "b" || opt->only == "c" || opt->only == "d") &&
           (opt->kelvoq || opt->floor);
}

// Ends the process if a measurement hangs despite the socket timeouts (a
// worker stuck in a pop, say): benchmarks must stop by themselves.
void start_watchdog(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "bench_server: still running after %d s, giving up\n", seconds);
        std::fflush(stdout);
        std::_Exit(2);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--serve") {
        int port = std::atoi(argv[2]), threads = std::atoi(argv[3]);
        return port > 0 && port < 65536 && threads >= 1 && threads <= 64 ? serve_main(port, threads) : 2;
    }
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    bool do_d = opt.kelvoq && (opt.only.empty() || opt.only == "d");
    bool only_d = opt.only == "d";
    start_watchdog((opt.quick ? 60 : 60 * opt.runs + 60) + (do_d ? 120 : 0));
    setvbuf(stdout, nullptr, _IOLBF, 0);

    kelvo_engine_t* engine = nullptr;
    int port = -1;
    if (opt.kelvoq && !only_d) {
        port = free_port();
        engine = port > 0 ? kelvo_engine_create("tcp", "127.0.0.1", port, opt.threads) : nullptr;
        if (engine == nullptr || kelvo_engine_run(engine) != 0) {
            std::fprintf(stderr, "bench_server: cannot start an engine on 127.0.0.1:%d\n", port);
            kelvo_engine_destroy(&engine);
            return 1;
        }
    }

#ifdef NDEBUG
    const char* assertions = "off";
#else
    const char* assertions = "on";
#endif
#ifdef __OPTIMIZE__
    const char* optimized = "yes";
#else
    const char* optimized = "no";
#endif
    std::printf(
        "kelvoq TCP server on 127.0.0.1, %u cpus; engine worker threads %d; optimized %s, assertions %s;"
        " client TCP_NODELAY %s\n",
        std::thread::hardware_concurrency(), only_d ? 2 : opt.threads, optimized, assertions,
        opt.client_nodelay ? "on" : "off");

    bool all_ok = true;
    auto check = [&](bool ok, const char* what) {
        if (!ok) std::fprintf(stderr, "bench_server: %s failed\n", what);
        all_ok = all_ok && ok;
        return ok;
    };
    Row stream_rate[2] = {{"(a) stream push 64 B, 1 conn", "msg/s", false, 0.5, {}, {}},
                          {"(a) stream push 64 B, 4 conns", "msg/s", false, 0.5, {}, {}}};
    Row stream_cpu[2] = {{"(a) stream push 64 B, 1 conn", "cpu us", true, 0, {}, {}},
                         {"(a) stream push 64 B, 4 conns", "cpu us", true, 0, {}, {}}};
    Row local_rate{"(ref) in-process push 64 B", "msg/s", false, 0, {}, {}};
    // The server alone against Redis serving pipelined LPUSHes: floor is
    // redis-benchmark's rate, kelvoq the 4-connection stream above.
    Row redis_rate{"(a) 4 conns vs redis LPUSH -P 100", "msg/s", false, 5.0, {}, {}};
    Row local_cpu{"(ref) in-process push 64 B", "cpu us", true, 0, {}, {}};
    Row rtt_p50{"(b) push+pop 64 B, p50", "us", true, 1.5, {}, {}};
    Row rtt_p99{"(b) push+pop 64 B, p99", "us", true, 0, {}, {}};
    const char* size_names[3] = {"(b)(c) push+pop 64 B", "(c) push+pop 64 KiB", "(c) push+pop 1 MiB"};
    Row size_rate[3], size_mb[3], size_cpu[3];
    for (int s = 0; s < 3; ++s) {
        size_rate[s] = Row{size_names[s], "msg/s", false, 0, {}, {}};
        size_mb[s] = Row{size_names[s], "MB/s", false, 0, {}, {}};
        size_cpu[s] = Row{size_names[s], "cpu us", true, 0, {}, {}};
    }
    const size_t sizes[3] = {kSmallContent, kMediumContent, kLargeContent};
    bool do_a = opt.only.empty() || opt.only == "a";
    bool runs_abc = !only_d;
    bool do_b = opt.only.empty() || opt.only == "b" || opt.only == "c";
    bool do_c = opt.only.empty() || opt.only == "c";

    for (int run = 1; runs_abc && run <= opt.runs; ++run) {
        std::printf("run %d/%d:\n", run, opt.runs);
        if (do_a) {
            for (int c = 0; c < 2; ++c) {
                int connections = c == 0 ? 1 : 4;
                auto report = [&](const StreamResult& r, bool is_floor, const char* who) {
                    if (!check(r.ok, is_floor ? "stream to the sink" : "stream to kelvoq")) return;
                    (is_floor ? stream_rate[c].floor : stream_rate[c].kelvoq).push_back(r.rate());
                    (is_floor ? stream_cpu[c].floor : stream_cpu[c].kelvoq).push_back(r.cpu_us());
                    std::printf("  (a) %d conn %-6s %12.0f msg/s  %6.3f cpu us/msg  (%llu msgs in %.2f s)\n",
                                connections, who, r.rate(), r.cpu_us(),
                                static_cast<unsigned long long>(r.messages), r.seconds);
                };
                if (opt.floor) report(stream_sink(connections, opt), true, "sink");
                if (opt.kelvoq) report(stream_kelvoq(engine, port, connections, opt), false, "kelvoq");
            }
            if (opt.kelvoq && opt.floor) {
                double redis = redis_lpush_rate(opt);
                if (redis > 0 && !stream_rate[1].kelvoq.empty()) {
                    redis_rate.floor.push_back(redis);
                    redis_rate.kelvoq.push_back(stream_rate[1].kelvoq.back());
                }
            }
            if (opt.kelvoq) {
                StreamResult r = local_pushes(engine, opt.stream_seconds / 2);
                if (check(r.ok, "in-process pushes")) {
                    local_rate.kelvoq.push_back(r.rate());
                    local_cpu.kelvoq.push_back(r.cpu_us());
                }
                std::printf("  (ref) in-process %12.0f msg/s  %6.3f cpu us/msg\n", r.rate(), r.cpu_us());
            }
        }
        for (int s = 0; s < 3; ++s) {
            if (s == 0 ? !do_b : !do_c) continue;
            size_t size = sizes[s];
            double seconds = s == 0 ? opt.rtt_seconds : opt.size_seconds;
            auto report = [&](const RoundTripResult& r, bool is_floor, const char* who) {
                auto pick = [&](Row& row) -> std::vector<double>& {
                    return is_floor ? row.floor : row.kelvoq;
                };
                if (!check(r.ok, "round trips")) return;
                double mb = r.rate() * static_cast<double>(size) / 1e6;
                pick(size_rate[s]).push_back(r.rate());
                pick(size_mb[s]).push_back(mb);
                pick(size_cpu[s]).push_back(r.cpu_us());
                if (s == 0) {
                    pick(rtt_p50).push_back(r.p50_us);
                    pick(rtt_p99).push_back(r.p99_us);
                }
                std::printf(
                    "  (%c) %7zu B %-6s %8.0f rt/s %7.1f MB/s  p50 %7.1f us  p99 %7.1f us  %7.2f cpu us/rt\n",
                    s == 0 ? 'b' : 'c', size, who, r.rate(), mb, r.p50_us, r.p99_us, r.cpu_us());
            };
            if (opt.floor) report(round_trips_echo(size, seconds, opt), true, "echo");
            if (opt.kelvoq) report(round_trips(port, size, seconds, opt), false, "kelvoq");
        }
    }

    std::vector<Row> rows;
    if (do_a) rows.insert(rows.end(), {stream_rate[0], stream_rate[1], redis_rate, local_rate});
    if (do_b) rows.insert(rows.end(), {rtt_p50, rtt_p99});
    for (int s = 0; s < 3; ++s)
        if (s == 0 ? do_b : do_c) rows.insert(rows.end(), {size_rate[s], size_mb[s]});
    if (do_a) rows.insert(rows.end(), {stream_cpu[0], stream_cpu[1], local_cpu});
    for (int s = 0; s < 3; ++s)
        if (s == 0 ? do_b : do_c) rows.push_back(size_cpu[s]);
    if (runs_abc) print_table(rows, opt);

    if (engine != nullptr) {
        kelvo_engine_stop(engine);
        kelvo_engine_destroy(&engine);
    }

    if (do_d) {
        std::printf("\nparked consumers: %d for (1)(2)(4), %d for (3)\n", opt.parked_consumers,
                    opt.parked_rtt_consumers);
        ParkedReport report;
        cpu_set_t all_cpus;
        report.pinned_cpu = opt.pin ? pin_to_one_cpu(&all_cpus) : -1;
        check(parked_many(opt, report.pinned_cpu >= 0 ? &all_cpus : nullptr, &report), "parked consumers (1)(2)(4)");
        check(parked_round_trips(opt, &report), "round trips beside parked consumers (3)");
        if (report.pinned_cpu >= 0) (void)sched_setaffinity(0, sizeof all_cpus, &all_cpus);
        print_parked(report, opt.parked_rtt_rounds, opt.parked_rtt_seconds);
    }
    return all_ok ? 0 : 1;
}
