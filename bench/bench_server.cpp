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
//   bench_server            about 50 s: 3 runs of every shape, medians
//   bench_server --quick    about 5 s: one short run (smoke test)
//   bench_server --help     the other options
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
    std::string only;  // "", "a", "b" or "c"
    double stream_seconds = 1.5;
    double rtt_seconds = 2.0;
    double size_seconds = 1.0;
    uint64_t stream_max_messages = 8'000'000;  // over all connections of one run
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
        "usage: bench_server [--help] [--quick] [--runs N] [--threads N] [--only a|b|c]\n"
        "                    [--no-floor] [--floor-only] [--client-nagle]\n"
        "  --quick         one short run (about 5 s), for smoke tests\n"
        "  --runs N        repeat every measurement N times and print medians (default 3)\n"
        "  --threads N     worker threads of the engine (default 4)\n"
        "  --only a|b|c    only streaming pushes, round trips or payload sizes\n"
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
        } else if (arg == "--no-floor") {
            opt->floor = false;
        } else if (arg == "--floor-only") {
            opt->kelvoq = false;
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
    }
    return opt->runs >= 1 && opt->runs <= 20 && opt->threads >= 1 && opt->threads <= 64 &&
           (opt->only.empty() || opt->only == "a" || opt->only == "b" || opt->only == "c") &&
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
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    start_watchdog(opt.quick ? 60 : 60 * opt.runs + 60);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    kelvo_engine_t* engine = nullptr;
    int port = -1;
    if (opt.kelvoq) {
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
        std::thread::hardware_concurrency(), opt.threads, optimized, assertions,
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
    bool do_b = opt.only.empty() || opt.only == "b" || opt.only == "c";
    bool do_c = opt.only.empty() || opt.only == "c";

    for (int run = 1; run <= opt.runs; ++run) {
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
    if (do_a) rows.insert(rows.end(), {stream_rate[0], stream_rate[1], local_rate});
    if (do_b) rows.insert(rows.end(), {rtt_p50, rtt_p99});
    for (int s = 0; s < 3; ++s)
        if (s == 0 ? do_b : do_c) rows.insert(rows.end(), {size_rate[s], size_mb[s]});
    if (do_a) rows.insert(rows.end(), {stream_cpu[0], stream_cpu[1], local_cpu});
    for (int s = 0; s < 3; ++s)
        if (s == 0 ? do_b : do_c) rows.push_back(size_cpu[s]);
    print_table(rows, opt);

    if (engine != nullptr) {
        kelvo_engine_stop(engine);
        kelvo_engine_destroy(&engine);
    }
    return all_ok ? 0 : 1;
}
