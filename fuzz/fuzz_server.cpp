// Feeds arbitrary bytes, cut into arbitrary writes, into one server
// connection and serves it with the worker's own steps (read a frame,
// dispatch it to the engine, write the response) driven by an epoll instance
// exactly as a worker thread drives them, on one thread.
//
// Reserves (key 5) are turned into an unknown key before the bytes go out:
// a lease ends on a clock this model does not follow, and the lease table
// has tests of its own. So no lease ever exists here, and the other lease
// requests (keys 6 to 9) have answers the model knows: nothing acked,
// released or touched, nothing leased.
//
// A model of the queues decodes the same bytes independently and predicts
// what every step must do: which frames run, which close the connection,
// what each pop, pop-many, size and stats request answers. Any difference
// aborts, so the fuzzer reports wrong answers, lost or duplicated messages
// and wrong closes, not only crashes.
//
// A pop (or a pop-many that may wait) on an empty topic would make the
// worker wait, so before such a request runs the harness puts a marker
// message on that topic and expects it back. A pop-many takes markers like
// any message, so a request that would wait behind one on the same topic
// is held back to a later write, when a fresh marker can go first. Every
// input starts from a new engine, so that a finding replays alone.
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
#include <iterator>
#include <map>
#include <set>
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
using Messages = std::deque<std::string>;

struct Model {
    // Queue name, then topic, then contents oldest first. A queue or topic
    // is here once the server must have created it: stats count them.
    std::map<std::string, std::map<std::string, Messages>> queues;
    uint32_t markers = 0;
    int64_t pushes = 0;  // messages stored, markers included
    int64_t pops = 0;    // messages handed out

    // The topic, created with its queue as a push or a pop creates them.
    Messages& topic(const TopicKey& key) { return queues[key.first][key.second]; }

    // What a size request sees: never creates anything.
    size_t size(const TopicKey& key) const {
        auto queue = queues.find(key.first);
        if (queue == queues.end()) {
            return 0;
        }
        auto topic = queue->second.find(key.second);
        return topic == queue->second.end() ? 0 : topic->second.size();
    }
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

enum class FrameKind {
    Incomplete,
    BadLength,
    Malformed,
    Push,
    Pop,
    PopMany,
    Size,
    Stats,
    AckMany,  // key 6: answers 0, since no lease exists
    Release,  // keys 7 and 8: answer false
    Leased,   // key 9: answers 0
};

struct Frame {
    FrameKind kind = FrameKind::Incomplete;
    size_t total = 0;  // header + body, once the header is known
    std::string qname;
    std::string topic;
    std::string content;     // push
    int32_t timeout_ms = 0;  // pop-many
    int32_t max_count = 0;   // pop-many
};

// Whether the request would wait on an empty topic: a pop always does (a
// timeout of 0 or less waits without limit), a pop-many unless its timeout
// is 0.
bool waits(const Frame& frame) {
    return frame.kind == FrameKind::Pop || (frame.kind == FrameKind::PopMany && frame.timeout_ms != 0);
}

bool names_topic(const Frame& frame) {
    return frame.kind == FrameKind::Push || frame.kind == FrameKind::Pop || frame.kind == FrameKind::PopMany;
}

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

    bool int32(int32_t* value) {
        uint64_t raw;
        if (!integer(4, &raw)) {
            return false;
        }
        *value = static_cast<int32_t>(raw);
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

// Largest batch a pop-many may ask for; a larger or non-positive count is
// malformed.
constexpr int32_t MAX_BATCH = 65535;
// Longest lease or release delay a request may carry, in milliseconds.
constexpr int32_t MAX_LEASE_MS = 86400000;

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
    if (!body.integer(8, &key)) {
        return frame;
    }
    if (key == 4) {
        frame.kind = FrameKind::Stats;
        return frame;
    }
    if (key == 6) {
        int32_t count;
        std::string ids;
        if (body.int32(&count) && count >= 0 && count <= MAX_BATCH && body.bytes(static_cast<size_t>(count) * 8, &ids)) {
            frame.kind = FrameKind::AckMany;
        }
        return frame;
    }
    if (key == 7 || key == 8) {
        uint64_t id;
        int32_t ms;
        if (body.integer(8, &id) && body.int32(&ms) && ms >= 0 && ms <= MAX_LEASE_MS) {
            frame.kind = FrameKind::Release;
        }
        return frame;
    }
    if ((key > 3 && key != 9) || !body.name(&frame.qname) || !body.name(&frame.topic)) {
        return frame;
    }
    if (key == 9) {
        frame.kind = FrameKind::Leased;
        return frame;
    }
    if (key == 0) {
        int32_t size;
        if (body.int32(&size) && size >= 0 && body.bytes(static_cast<size_t>(size), &frame.content)) {
            frame.kind = FrameKind::Push;
        }
    } else if (key == 1) {
        std::string timeout;
        if (body.bytes(1, &timeout)) {
            frame.kind = FrameKind::Pop;
        }
    } else if (key == 2) {
        if (body.int32(&frame.timeout_ms) && body.int32(&frame.max_count) && frame.max_count >= 1 &&
            frame.max_count <= MAX_BATCH) {
            frame.kind = FrameKind::PopMany;
        }
    } else {
        frame.kind = FrameKind::Size;
    }
    return frame;
}

// Responses are written by this host: flag L, little-endian integers, and
// every message pushed over the wire or as a marker has address 0.
void put_le(std::string* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out->push_back(static_cast<char>(value >> (8 * i)));
    }
}

std::string response_frame(const std::string& body) {
    std::string frame(1, 'L');
    put_le(&frame, body.size(), 4);
    return frame + body;
}

std::string message_response(const std::string& content) {
    std::string body(1, '\0');
    put_le(&body, 0, 8);
    put_le(&body, content.size(), 4);
    return response_frame(body + content);
}

std::string batch_response(const std::vector<std::string>& contents) {
    std::string body;
    put_le(&body, contents.size(), 4);
    for (const std::string& content : contents) {
        put_le(&body, 0, 8);
        put_le(&body, content.size(), 4);
        body += content;
    }
    return response_frame(body);
}

std::string size_response(uint64_t count) {
    std::string body;
    put_le(&body, count, 8);
    return response_frame(body);
}

// Every figure a stats response carries today. The model predicts the
// store's own figures; the rest (the loop's counters, the limits) depend on
// the host and on how the engine was made, so only their presence and sign
// are checked.
const char* const STATS_NAMES[] = {
    "queues",
    "topics",
    "messages",
    "bytes",
    "connections",
    "parked_pops",
    "pushes",
    "pops",
    "max_connections",
    "max_message_size",
    "max_queued_bytes",
    "max_pending_bytes_per_connection",
    "max_pending_bytes",
    "refused_connections",
    "oversized_frames",
    "oversized_messages",
    "refused_pushes",
    "pending_overflows",
    "pending_bytes",
    "leased",
    "delayed",
    "acks",
    "redeliveries",
    "dead_lettered",
    "auth_failures",
};

std::map<std::string, int64_t> predict_stats(const Model& model) {
    int64_t topics = 0;
    int64_t messages = 0;
    int64_t bytes = 0;
    for (const auto& [qname, queue] : model.queues) {
        topics += static_cast<int64_t>(queue.size());
        for (const auto& [topic, fifo] : queue) {
            messages += static_cast<int64_t>(fifo.size());
            for (const std::string& content : fifo) {
                bytes += static_cast<int64_t>(content.size());
            }
        }
    }
    return {
        {"queues", static_cast<int64_t>(model.queues.size())},
        {"topics", topics},
        {"messages", messages},
        {"bytes", bytes},
        {"pushes", model.pushes},
        {"pops", model.pops},
        {"leased", 0},
        {"delayed", 0},
        {"acks", 0},
        {"redeliveries", 0},
        {"dead_lettered", 0},
    };
}

// Checks one whole stats frame (header included) against the figures the
// model predicts; aborts on the first difference.
void check_stats(const std::string& frame, const std::map<std::string, int64_t>& predicted) {
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
    size_t length = frame.size() - 5;
    size_t at = 5;
    auto take = [&](int width) {
        if (frame.size() - at < static_cast<size_t>(width)) {
            fail("a stats response ends inside a figure");
        }
        uint64_t value = read_field(p + at, width, 'L');
        at += static_cast<size_t>(width);
        return value;
    };
    if (p[0] != 'L' || length < 4) {
        fail("a stats response has a bad header");
    }
    auto count = static_cast<int32_t>(take(4));
    if (count < 0) {
        fail("a stats response counts fewer than no figures");
    }
    std::map<std::string, int64_t> seen;
    for (int32_t i = 0; i < count; ++i) {
        auto size = static_cast<int16_t>(take(2));
        if (size < 0 || frame.size() - at < static_cast<size_t>(size)) {
            fail("a stats name has a bad length");
        }
        std::string name = frame.substr(at, static_cast<size_t>(size));
        at += static_cast<size_t>(size);
        auto value = static_cast<int64_t>(take(8));
        if (std::find(std::begin(STATS_NAMES), std::end(STATS_NAMES), name) == std::end(STATS_NAMES)) {
            fprintf(stderr, "fuzz_server: stats name '%s'\n", name.c_str());
            fail("a stats response carries an unknown name");
        }
        if (value < 0) {
            fprintf(stderr, "fuzz_server: stats %s = %lld\n", name.c_str(), static_cast<long long>(value));
            fail("a stats figure is negative");
        }
        if (!seen.emplace(name, value).second) {
            fail("a stats response carries a name twice");
        }
    }
    if (at != frame.size()) {
        fail("a stats response's length does not match its figures");
    }
    if (seen.size() != std::size(STATS_NAMES)) {
        fail("a stats response lacks a figure");
    }
    for (const auto& [name, value] : predicted) {
        if (seen[name] != value) {
            fprintf(stderr, "fuzz_server: stats %s = %lld, the model has %lld\n", name.c_str(),
                    static_cast<long long>(seen[name]), static_cast<long long>(value));
            fail("a stats figure differs from the model");
        }
    }
}

// Markers a run of frames needs so that no request in it waits, computed
// against the model before any of them runs. A marker goes to the tail of
// its topic before the run starts, so it lifts that topic's count by one
// at every later point only as long as pushes and single pops touch the
// topic: a pop-many takes what is there, markers included. A request that
// would wait after a pop-many on the same topic therefore cannot be served
// by a marker put there in advance, and the run must end before it.
// Returns how many leading frames of `frames` can run as one; *markers gets
// what they need per topic.
size_t markers_needed(const Model& model, const std::vector<Frame>& frames,
                      std::map<TopicKey, long>* markers) {
    std::map<TopicKey, long> available;
    std::set<TopicKey> taken_many;
    markers->clear();
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        if (!names_topic(frame)) {
            continue;
        }
        TopicKey key{frame.qname, frame.topic};
        auto slot = available.find(key);
        if (slot == available.end()) {
            slot = available.emplace(key, static_cast<long>(model.size(key))).first;
        }
        long& count = slot->second;
        if (waits(frame) && count == 0) {
            if (taken_many.count(key) != 0) {
                return i;
            }
            ++(*markers)[key];
            ++count;
        }
        if (frame.kind == FrameKind::Push) {
            ++count;
        } else if (frame.kind == FrameKind::Pop) {
            --count;
        } else {
            count -= std::min<long>(count, frame.max_count);
            taken_many.insert(key);
        }
    }
    return frames.size();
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

// One response the server owes: its exact bytes, or for stats (whose
// figures the model only partly knows) the figures it must carry.
struct Owed {
    bool stats = false;
    std::string bytes;  // what is still to come of an exact response
    std::map<std::string, int64_t> figures;
};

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
            size_t stop = run_end(end);
            if (stop <= written_) {
                fail("harness: a write was cut before it could make progress");
            }
            ssize_t n = send(peer_, data_ + written_, stop - written_, MSG_NOSIGNAL);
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
    // The frames whose bytes lie whole in data_[planned_ .. end), up to the
    // first that closes the connection (which runs nothing after it).
    std::vector<Frame> frames_until(size_t end, bool* closes) const {
        std::vector<Frame> frames;
        *closes = false;
        size_t at = planned_;
        for (;;) {
            Frame frame = decode(data_ + at, end - at);
            if (frame.kind == FrameKind::Incomplete) {
                break;
            }
            if (frame.kind == FrameKind::BadLength || frame.kind == FrameKind::Malformed) {
                *closes = true;
                break;
            }
            at += frame.total;
            frames.push_back(std::move(frame));
        }
        return frames;
    }

    // Where this write must stop so that markers put before it can keep
    // every request it completes from waiting: before the first frame that
    // a marker put now could not serve (see markers_needed), else `end`.
    // The cut never falls before written_: the first frame still to plan
    // always runs.
    size_t run_end(size_t end) const {
        if (close_expected_) {
            return end;
        }
        bool closes;
        std::vector<Frame> frames = frames_until(end, &closes);
        std::map<TopicKey, long> markers;
        size_t runnable = markers_needed(g_server->model, frames, &markers);
        if (runnable == frames.size()) {
            return end;
        }
        size_t at = planned_;
        for (size_t i = 0; i < runnable; ++i) {
            at += frames[i].total;
        }
        return at;
    }

    // Decodes the frames that have become complete and settles what the
    // server must do with them: the model runs them in order, and every
    // response they are owed is added to owed_. No request may find its
    // topic empty and wait, so markers go onto such topics first; they
    // queue behind what the topic holds now, ahead of the pushes still to
    // come.
    void plan() {
        if (close_expected_) {
            return;
        }
        bool closes;
        std::vector<Frame> batch = frames_until(written_, &closes);
        for (const Frame& frame : batch) {
            planned_ += frame.total;
        }
        close_expected_ = closes;
        Model& model = g_server->model;
        std::map<TopicKey, long> markers;
        if (markers_needed(model, batch, &markers) != batch.size()) {
            fail("harness: a write completed a request that no marker can keep from waiting");
        }
        for (const auto& [key, count] : markers) {
            for (long i = 0; i < count; ++i) {
                std::string content = "marker:" + std::to_string(model.markers++);
                put_marker(key, content);
                model.topic(key).push_back(content);
                ++model.pushes;
            }
        }
        for (const Frame& frame : batch) {
            run(model, frame);
        }
    }

    // Runs one request on the model and records the response it is owed.
    void run(Model& model, const Frame& frame) {
        TopicKey key{frame.qname, frame.topic};
        Owed owed;
        switch (frame.kind) {
            case FrameKind::Push:
                model.topic(key).push_back(frame.content);
                ++model.pushes;
                return;
            case FrameKind::Pop: {
                Messages& fifo = model.topic(key);
                if (fifo.empty()) {
                    fail("harness: a pop would wait");
                }
                owed.bytes = message_response(fifo.front());
                fifo.pop_front();
                ++model.pops;
                break;
            }
            case FrameKind::PopMany: {
                Messages& fifo = model.topic(key);
                if (fifo.empty() && waits(frame)) {
                    fail("harness: a pop-many would wait");
                }
                size_t count = std::min(fifo.size(), static_cast<size_t>(frame.max_count));
                std::vector<std::string> contents(fifo.begin(), fifo.begin() + static_cast<long>(count));
                fifo.erase(fifo.begin(), fifo.begin() + static_cast<long>(count));
                model.pops += static_cast<int64_t>(count);
                owed.bytes = batch_response(contents);
                break;
            }
            case FrameKind::Size:
                owed.bytes = size_response(model.size(key));
                break;
            case FrameKind::Stats:
                owed.stats = true;
                owed.figures = predict_stats(model);
                break;
            case FrameKind::AckMany:
                owed.bytes = response_frame(std::string(4, '\0'));
                break;
            case FrameKind::Release:
                owed.bytes = response_frame(std::string(1, '\0'));
                break;
            case FrameKind::Leased:
                owed.bytes = size_response(0);
                break;
            default:
                fail("harness: a frame that cannot run was planned");
        }
        owed_.push_back(std::move(owed));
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
        if (!owed_.empty() || !received_.empty()) {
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
            received_.append(buffer, static_cast<size_t>(n));
        }
        check_received();
    }

    // Matches what has arrived against the responses owed, in order,
    // consuming what matched; a stats response is judged once whole.
    void check_received() {
        while (!received_.empty()) {
            if (owed_.empty()) {
                fail("the server wrote bytes the model did not expect");
            }
            Owed& next = owed_.front();
            if (!next.stats) {
                size_t n = std::min(received_.size(), next.bytes.size());
                if (received_.compare(0, n, next.bytes, 0, n) != 0) {
                    fail("the server wrote bytes the model did not expect");
                }
                received_.erase(0, n);
                next.bytes.erase(0, n);
                if (!next.bytes.empty()) {
                    return;
                }
            } else {
                if (received_.size() < 5) {
                    return;
                }
                auto length = static_cast<int32_t>(
                    read_field(reinterpret_cast<const uint8_t*>(received_.data()) + 1, 4, 'L'));
                // Nineteen short names and their values fit in far less.
                if (length < 4 || length > 4096) {
                    fail("a stats response has an impossible length");
                }
                size_t total = 5 + static_cast<size_t>(length);
                if (received_.size() < total) {
                    return;
                }
                check_stats(received_.substr(0, total), next.figures);
                received_.erase(0, total);
            }
            owed_.pop_front();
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
    std::string received_;   // bytes from the server not yet matched
    std::deque<Owed> owed_;  // responses the server still owes, in order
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

// Gives every whole frame of `input` whose key is 5 (a reserve) an unknown
// key instead, in the frame's own byte order; see the top of this file.
std::vector<uint8_t> without_reserves(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    size_t at = 0;
    while (size - at >= 5 + 8) {
        uint8_t flag = input[at];
        auto length = static_cast<int32_t>(read_field(&input[at + 1], 4, flag));
        if (length <= 0 || static_cast<size_t>(length) > size - at - 5) {
            break;
        }
        uint8_t* key = &input[at + 5];
        if (length >= 8 && read_field(key, 8, flag) == 5) {
            for (int i = 0; i < 8; ++i) {
                key[i] = 0;
            }
            key[flag == 'B' ? 7 : 0] = 99;
        }
        at += 5 + static_cast<size_t>(length);
    }
    return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
    std::vector<uint8_t> input = without_reserves(raw, size);
    const uint8_t* data = input.data();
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
