// Feeds arbitrary bytes, cut into arbitrary writes, into one server
// connection and serves it with the worker's own steps (read a frame,
// dispatch it to the engine, write the response) driven by an epoll instance
// exactly as a worker thread drives them, on one thread.
//
// A model of the queues decodes the same bytes independently and predicts
// what every step must do: which frames run, which close the connection,
// what each pop answers. Any difference aborts, so the fuzzer reports wrong
// answers, lost or duplicated messages and wrong closes, not only crashes.
//
// A pop on an empty topic would make the worker wait, so before such a pop
// runs the harness puts a marker message on that topic and expects it back.
// Every input starts from a new engine, so that a finding replays alone.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "ioloop_linux.h"
#include "message.h"
#include "queue.h"
#include "utils.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_server: %s\n", what);
    abort();
}

// ---- the model ------------------------------------------------------------

using TopicKey = std::pair<std::string, std::string>;

struct Model {
    std::map<TopicKey, std::deque<std::string>> topics;
    uint32_t markers = 0;
};

uint64_t read_field(const uint8_t* p, int width, uint8_t flag) {
    uint64_t value = 0;
    if (flag == 'B') {
        for (int i = 0; i < width; ++i) {
            value = (value << 8) | p[i];
        }
    } else {
        for (int i = width - 1; i >= 0; --i) {
            value = (value << 8) | p[i];
        }
    }
    return value;
}

enum class FrameKind { Incomplete, BadLength, Malformed, Push, Pop };

struct Frame {
    FrameKind kind = FrameKind::Incomplete;
    size_t total = 0;  // header + body, once the header is known
    std::string qname;
    std::string topic;
    std::string content;
};

// Reads fields of one body the way a server on this host must.
class BodyCursor {
  public:
    BodyCursor(const uint8_t* body, size_t length, uint8_t flag)
        : body_(body), length_(length), flag_(flag) {}

    bool integer(int width, uint64_t* value) {
        if (length_ - at_ < static_cast<size_t>(width)) {
            return false;
        }
        *value = read_field(body_ + at_, width, flag_);
        at_ += static_cast<size_t>(width);
        return true;
    }

    bool bytes(size_t count, std::string* out) {
        if (length_ - at_ < count) {
            return false;
        }
        out->assign(reinterpret_cast<const char*>(body_ + at_), count);
        at_ += count;
        return true;
    }

    // A wire string: 0 to 255 bytes, taken up to its first zero byte.
    bool name(std::string* out) {
        uint64_t raw;
        if (!integer(2, &raw)) {
            return false;
        }
        int16_t length = static_cast<int16_t>(raw);
        if (length < 0 || length > KELVO_MAX_NAME || !bytes(static_cast<size_t>(length), out)) {
            return false;
        }
        out->resize(strnlen(out->data(), out->size()));
        return true;
    }

  private:
    const uint8_t* body_;
    size_t length_;
    size_t at_ = 0;
    uint8_t flag_;
};

Frame decode(const uint8_t* p, size_t avail) {
    Frame frame;
    if (avail < 5) {
        return frame;
    }
    int32_t length = static_cast<int32_t>(read_field(p + 1, 4, p[0]));
    if (length <= 0) {
        frame.kind = FrameKind::BadLength;
        return frame;
    }
    frame.total = 5 + static_cast<size_t>(length);
    if (avail < frame.total) {
        return frame;
    }
    BodyCursor body(p + 5, static_cast<size_t>(length), p[0]);
    frame.kind = FrameKind::Malformed;
    uint64_t key;
    if (!body.integer(8, &key) || !body.name(&frame.qname) || !body.name(&frame.topic)) {
        return frame;
    }
    if (key == 0) {
        uint64_t raw_size;
        if (!body.integer(4, &raw_size)) {
            return frame;
        }
        int32_t size = static_cast<int32_t>(raw_size);
        if (size >= 0 && body.bytes(static_cast<size_t>(size), &frame.content)) {
            frame.kind = FrameKind::Push;
        }
    } else if (key == 1) {
        std::string timeout;
        if (body.bytes(1, &timeout)) {
            frame.kind = FrameKind::Pop;
        }
    }
    return frame;
}

std::string message_response(const std::string& content) {
    // Written by this host: flag L, little-endian integers, address 0.
    std::string frame;
    uint32_t length = 13 + static_cast<uint32_t>(content.size());
    frame.push_back('L');
    for (int i = 0; i < 4; ++i) {
        frame.push_back(static_cast<char>(length >> (8 * i)));
    }
    frame.push_back('\0');
    frame.append(8, '\0');
    uint32_t size = static_cast<uint32_t>(content.size());
    for (int i = 0; i < 4; ++i) {
        frame.push_back(static_cast<char>(size >> (8 * i)));
    }
    frame.append(content);
    return frame;
}

// ---- the server under test ------------------------------------------------

struct Server {
    kelvo_engine_t* engine = nullptr;
    // A loop that never runs, created for the engine: its steps are the
    // worker's, and it dispatches to the engine like the engine's own loop.
    // The engine itself gets no loop (its host cannot be bound), which
    // saves a listening socket per input.
    kelvo_ioloop_t* loop = nullptr;
    Model model;

    Server() {
        engine = kelvo_engine_create("tcp", "no-address", 0, 1);
        if (engine == nullptr) {
            fail("kelvo_engine_create returned NULL");
        }
        loop = kelvo_ioloop_create(engine, "tcp", "127.0.0.1", 0, 1);
        if (loop == nullptr) {
            fail("kelvo_ioloop_create returned NULL");
        }
    }

    ~Server() {
        kelvo_ioloop_destroy(&loop);
        kelvo_engine_destroy(&engine);
    }
};

Server* g_server = nullptr;

kelvo_ioloop_ex_t* loop_record() {
    // The handle and the loop's record share one address.
    return reinterpret_cast<kelvo_ioloop_ex_t*>(g_server->loop);
}

void put_marker(const TopicKey& key, const std::string& content) {
    kelvo_queue_t* queue = kelvo_engine_get_queue(g_server->engine, key.first.c_str());
    void* buffer = malloc(content.size());
    if (queue == nullptr || buffer == nullptr) {
        fail("out of memory putting a marker");
    }
    memcpy(buffer, content.data(), content.size());
    kelvo_message_t* message = kelvo_message_create_ex(0, buffer, content.size());
    if (message == nullptr || kelvo_queue_push(queue, key.second.c_str(), message) != 0) {
        fail("could not push a marker");
    }
}

// ---- one connection -------------------------------------------------------

class Connection {
  public:
    explicit Connection(const uint8_t* data) : data_(data) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            fail("socketpair failed");
        }
        peer_ = fds[1];
        epollfd_ = epoll_create1(EPOLL_CLOEXEC);
        client_ = static_cast<kelvo_remote_client_t*>(calloc(1, sizeof(kelvo_remote_client_t)));
        if (epollfd_ == -1 || client_ == nullptr) {
            fail("out of resources");
        }
        client_->socketfd = fds[0];
        if (epoll_modify(epollfd_, EPOLL_CTL_ADD, fds[0], EPOLLIN, client_) != 0) {
            fail("epoll_ctl failed");
        }
    }

    ~Connection() {
        if (client_ != nullptr) {
            kelvo_ioloop_client_close(loop_record(), epollfd_, client_);
        }
        close(epollfd_);
        close(peer_);
    }

    // Writes data_[written_ .. written_ + count) and serves what it makes
    // ready. Returns false once the server has closed the connection.
    bool feed(size_t count) {
        size_t end = written_ + count;
        while (client_ != nullptr && written_ < end) {
            ssize_t n = send(peer_, data_ + written_, end - written_, MSG_NOSIGNAL);
            if (n > 0) {
                written_ += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN) {
                fail("send to the server failed");
            }
            plan();
            serve();
        }
        return client_ != nullptr;
    }

    // The peer stops sending; the server must close the connection.
    void finish() {
        shutdown(peer_, SHUT_WR);
        eof_ = true;
        serve();
        if (client_ != nullptr) {
            fail("the server kept a connection whose peer had finished");
        }
    }

  private:
    // Decodes the frames that have become complete and settles what the
    // server must do with them: the model runs them in order, and every
    // response they are owed is added to expected_. A pop must never find
    // its topic empty, so markers go onto such topics first; they queue
    // behind what the topic holds now, ahead of the pushes still to come.
    void plan() {
        std::vector<Frame> batch;
        while (!close_expected_) {
            Frame frame = decode(data_ + planned_, written_ - planned_);
            if (frame.kind == FrameKind::Incomplete) {
                break;
            }
            if (frame.kind == FrameKind::BadLength || frame.kind == FrameKind::Malformed) {
                close_expected_ = true;
                break;
            }
            planned_ += frame.total;
            batch.push_back(std::move(frame));
        }
        auto& topics = g_server->model.topics;
        // Markers each topic needs: its deepest shortfall over the batch.
        std::map<TopicKey, long> available;
        std::map<TopicKey, long> markers;
        for (const Frame& frame : batch) {
            TopicKey key{frame.qname, frame.topic};
            if (available.find(key) == available.end()) {
                available[key] = static_cast<long>(topics[key].size());
            }
            available[key] += frame.kind == FrameKind::Push ? 1 : -1;
            if (available[key] < 0) {
                markers[key] = std::max(markers[key], -available[key]);
            }
        }
        for (const auto& [key, count] : markers) {
            for (long i = 0; i < count; ++i) {
                std::string content = "marker:" + std::to_string(g_server->model.markers++);
                put_marker(key, content);
                topics[key].push_back(content);
            }
        }
        for (const Frame& frame : batch) {
            auto& fifo = topics[{frame.qname, frame.topic}];
            if (frame.kind == FrameKind::Push) {
                fifo.push_back(frame.content);
            } else {
                expected_ += message_response(fifo.front());
                fifo.pop_front();
            }
        }
    }

    // One turn of a worker: every ready event, dispatched as the worker
    // does, until nothing is ready.
    void serve() {
        for (;;) {
            struct epoll_event events[MAX_EVENTS];
            int count = epoll_wait(epollfd_, events, MAX_EVENTS, 0);
            if (count < 0) {
                fail("epoll_wait failed");
            }
            drain_peer();
            if (count == 0) {
                break;
            }
            for (int i = 0; i < count && client_ != nullptr; ++i) {
                if (events[i].data.ptr != client_) {
                    fail("an event carries a foreign record");
                }
                uint32_t ready = events[i].events;
                if (ready & (EPOLLERR | EPOLLHUP)) {
                    fail("error or hang-up on a connection whose peer is alive");
                } else if (ready & EPOLLIN) {
                    if (kelvo_ioloop_client_read(loop_record(), epollfd_, client_) == -1) {
                        closed();
                    }
                } else if (ready & EPOLLOUT) {
                    if (kelvo_ioloop_client_write(loop_record(), epollfd_, client_) == -1) {
                        fail("writing a response failed");
                    }
                }
            }
        }
        if (client_ != nullptr && close_expected_) {
            fail("a malformed request, or a body length of 0 or less, was not refused");
        }
    }

    // What the worker does with a failed read.
    void closed() {
        if (!close_expected_ && !eof_) {
            fail("a connection was closed while every frame on it was well-formed");
        }
        kelvo_ioloop_client_close(loop_record(), epollfd_, client_);
        client_ = nullptr;
        // Nothing is read while a response waits, so every response owed
        // must be out by the time a later frame closes the connection.
        drain_peer();
        if (response_ != expected_) {
            fail("the connection closed before every response was written");
        }
    }

    void drain_peer() {
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            response_.append(buffer, static_cast<size_t>(n));
        }
        if (response_.size() > expected_.size() || expected_.compare(0, response_.size(), response_) != 0) {
            fail("the server wrote bytes the model did not expect");
        }
    }

    const uint8_t* data_;
    size_t written_ = 0;
    size_t planned_ = 0;  // bytes of the frames the model has run
    bool close_expected_ = false;
    bool eof_ = false;
    int peer_ = -1;
    int epollfd_ = -1;
    kelvo_remote_client_t* client_ = nullptr;
    std::string response_;
    std::string expected_;
};

// Read sizes come from the input itself, so that every input is also a
// particular way of splitting its frames: mostly tiny, sometimes whole.
class Chunker {
  public:
    Chunker(const uint8_t* data, size_t size) {
        state_ = 1469598103934665603ull;
        for (size_t i = 0; i < size; ++i) {
            state_ = (state_ ^ data[i]) * 1099511628211ull;
        }
        state_ |= 1;
    }

    size_t next(size_t left) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        size_t pick = state_ % 100;
        size_t limit = pick < 30 ? 4 : pick < 60 ? 32 : pick < 85 ? 512 : left;
        size_t chunk = 1 + static_cast<size_t>((state_ >> 8) % limit);
        return chunk < left ? chunk : left;
    }

  private:
    uint64_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server server;
    g_server = &server;
    {
        Connection connection(data);
        Chunker chunker(data, size);
        size_t written = 0;
        bool open = true;
        while (open && written < size) {
            size_t chunk = chunker.next(size - written);
            // Once the server closes, the rest would be discarded.
            open = connection.feed(chunk);
            written += chunk;
        }
        if (open) {
            connection.finish();
        }
    }
    g_server = nullptr;
    return 0;
}
