// The hand-off between a topic's waiters and the threads that push, give back
// and time out: the order returned messages reach a waiter in, batches that
// stay consecutive when a waiter leaves the line holding something, pops that
// must not wait racing with pushes, and a park that fails half-way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "fifo.h"
#include "ioloop_linux.h"
#include "message.h"
#include "queue.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::Frame;
using wire::free_port;
using namespace std::chrono_literals;

// ---- FIFO level --------------------------------------------------------------

void* tag(uintptr_t value) {
    return reinterpret_cast<void*>(value);
}

std::vector<uintptr_t> untag(void* const* elements, size_t count) {
    std::vector<uintptr_t> values;
    for (size_t i = 0; i < count; ++i) {
        values.push_back(reinterpret_cast<uintptr_t>(elements[i]));
    }
    return values;
}

// A parked pop of `capacity` elements that counts its notifications.
struct Parked {
    explicit Parked(size_t capacity) : room(capacity) {
        waiter.notify = [](kelvo_waiter_t* w) { static_cast<Parked*>(w->context)->notified++; };
        waiter.context = this;
        waiter.elements = room.data();
        waiter.capacity = capacity;
    }
    std::vector<uintptr_t> held() const { return untag(waiter.elements, waiter.count); }

    std::vector<void*> room;
    kelvo_waiter_t waiter{};
    int notified = 0;
};

size_t one_byte(void*) {
    return 1;
}

class Handoff : public ::testing::Test {
  protected:
    void SetUp() override {
        fifo_ = kelvo_fifo_create(nullptr);
        ASSERT_NE(fifo_, nullptr);
        meter_.size_of = one_byte;
        kelvo_fifo_set_meter(fifo_, &meter_);
    }
    void TearDown() override { kelvo_fifo_destroy(&fifo_); }

    void push(std::initializer_list<uintptr_t> values) {
        for (uintptr_t value : values) {
            ASSERT_EQ(kelvo_fifo_push(fifo_, tag(value)), 0);
        }
    }
    // Pops `values.size()` elements and gives them back, as a consumer whose
    // peer left would.
    void give_back(const std::vector<uintptr_t>& values) {
        std::vector<void*> data;
        for (uintptr_t value : values) {
            data.push_back(tag(value));
        }
        ASSERT_EQ(kelvo_fifo_push_front_many(fifo_, data.data(), data.size()), 0);
    }
    std::vector<uintptr_t> drain() {
        void* out[64];
        size_t taken = kelvo_fifo_pop_many(fifo_, out, 64, 0);
        return untag(out, taken);
    }

    kelvo_fifo_t* fifo_ = nullptr;
    kelvo_meter_t meter_{};
};

struct GiveBackCase {
    const char* name;
    size_t first_capacity;                // the waiter first in line
    std::vector<uintptr_t> first_holds;   // pushed to it before the give-back
    size_t second_capacity;               // a waiter behind it; 0: none
    std::vector<uintptr_t> first_gets;    // what it holds afterwards
    std::vector<uintptr_t> second_gets;
    std::vector<uintptr_t> left_stored;   // at the head of the FIFO, in order
};

void PrintTo(const GiveBackCase& c, std::ostream* os) {
    *os << c.name;
}

class GiveBackOrder : public Handoff, public ::testing::WithParamInterface<GiveBackCase> {};

// [1, 2, 3] popped earlier come back while consumers wait; 4 and up were
// pushed after them. Every waiter gets a consecutive run, in order, and what
// is left stays at the head.
TEST_P(GiveBackOrder, ReturnedMessagesReachWaitersAndTheHeadInTheirOrder) {
    const GiveBackCase& c = GetParam();
    Parked first(c.first_capacity);
    Parked second(c.second_capacity == 0 ? 1 : c.second_capacity);
    ASSERT_EQ(kelvo_fifo_wait(fifo_, &first.waiter), 0);
    if (c.second_capacity > 0) {
        ASSERT_EQ(kelvo_fifo_wait(fifo_, &second.waiter), 0);
    }
    for (uintptr_t value : c.first_holds) {
        push({value});
    }
    give_back({1, 2, 3});
    EXPECT_EQ(first.held(), c.first_gets);
    EXPECT_EQ(first.notified, 1) << "a waiter is notified once";
    if (c.second_capacity > 0) {
        EXPECT_EQ(second.held(), c.second_gets);
        EXPECT_EQ(second.notified, c.second_gets.empty() ? 0 : 1);
    }
    // A waiter still in line takes a new push; otherwise it is stored last.
    bool first_in_line = first.waiter.queued;
    bool second_in_line = c.second_capacity > 0 && second.waiter.queued;
    push({100});
    std::vector<uintptr_t> expected_left = c.left_stored;
    if (!first_in_line && !second_in_line) {
        expected_left.push_back(100);
    }
    EXPECT_EQ(drain(), expected_left);
    EXPECT_EQ(kelvo_fifo_claim(fifo_, &first.waiter), first.held().size());
    if (c.second_capacity > 0) {
        if (kelvo_fifo_cancel(fifo_, &second.waiter) == 0) {
            kelvo_fifo_claim(fifo_, &second.waiter);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, GiveBackOrder,
    ::testing::Values(
        GiveBackCase{"batch_waiter_takes_all", 3, {}, 0, {1, 2, 3}, {}, {}},
        GiveBackCase{"single_waiter_takes_the_oldest", 1, {}, 0, {1}, {}, {2, 3}},
        GiveBackCase{"collecting_waiter_gets_them_before_newer", 5, {4}, 0, {1, 2, 3, 4}, {}, {}},
        GiveBackCase{"full_collecting_waiter_passes_the_newer_on", 3, {4}, 2, {1, 2, 3}, {4}, {}},
        GiveBackCase{"overflow_goes_to_the_next_waiter_then_the_head", 2, {4}, 1, {1, 2}, {3}, {4}},
        GiveBackCase{"two_waiters_share_in_order", 2, {}, 4, {1, 2}, {3}, {}}),
    [](const ::testing::TestParamInfo<GiveBackCase>& info) { return std::string(info.param.name); });

TEST_F(Handoff, GiveBackWithoutWaitersGoesAheadOfLaterPushesAndCountsNoNewPush) {
    push({1, 2, 3, 4});
    void* out[3];
    ASSERT_EQ(kelvo_fifo_pop_many(fifo_, out, 3, 0), 3u);
    push({5});
    ASSERT_EQ(kelvo_fifo_push_front_many(fifo_, out, 3), 0);
    EXPECT_EQ(meter_.pushes, 5);
    EXPECT_EQ(meter_.pops, 0);
    EXPECT_EQ(meter_.used, 5);
    // Handed to a waiter, a returned element is popped once more, not pushed.
    Parked waiter(2);
    EXPECT_EQ(drain(), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(kelvo_fifo_wait(fifo_, &waiter.waiter), 0);
    void* back[1] = {tag(1)};
    ASSERT_EQ(kelvo_fifo_push_front_many(fifo_, back, 1), 0);
    EXPECT_EQ(kelvo_fifo_claim(fifo_, &waiter.waiter), 1u);
    EXPECT_EQ(meter_.pushes, 5);
    EXPECT_EQ(meter_.pops, 5);
    EXPECT_EQ(kelvo_meter_stored(&meter_), 0);
    EXPECT_EQ(meter_.used, 0);
}

TEST_F(Handoff, GiveBackIsNeverRefusedByTheMeter) {
    meter_.limit = 2;
    push({1, 2});
    EXPECT_NE(kelvo_fifo_push(fifo_, tag(3)), 0);
    void* out[2];
    ASSERT_EQ(kelvo_fifo_pop_many(fifo_, out, 2, 0), 2u);
    push({3, 4});
    ASSERT_EQ(kelvo_fifo_push_front_many(fifo_, out, 2), 0);
    EXPECT_EQ(drain(), (std::vector<uintptr_t>{1, 2, 3, 4}));
}

// A waiter holding m1 leaves the line at its deadline; m2 goes to another
// consumer; m3 arrives. The waiter's batch must stay [m1], never [m1, m3].
TEST_F(Handoff, WaiterTakenOutOfLineHoldingSomethingGainsNothingMore) {
    Parked waiter(3);
    ASSERT_EQ(kelvo_fifo_wait(fifo_, &waiter.waiter), 0);
    push({1});
    ASSERT_EQ(waiter.notified, 1);
    EXPECT_EQ(kelvo_fifo_cancel(fifo_, &waiter.waiter), 0) << "it was notified: its wake is on the way";
    push({2});
    EXPECT_EQ(drain(), (std::vector<uintptr_t>{2})) << "another consumer";
    push({3});
    EXPECT_EQ(kelvo_fifo_claim(fifo_, &waiter.waiter), 1u);
    EXPECT_EQ(waiter.held(), (std::vector<uintptr_t>{1}));
    EXPECT_EQ(drain(), (std::vector<uintptr_t>{3}));
}

TEST_F(Handoff, PopThatMustNotWaitNeverJoinsTheLine) {
    // Were it in line, the push would be handed to it (and to no one once it
    // had gone), instead of being stored for the parked waiter behind.
    void* out[4];
    EXPECT_EQ(kelvo_fifo_pop_many(fifo_, out, 4, 0), 0u);
    EXPECT_EQ(errno, ETIMEDOUT);
    Parked waiter(1);
    ASSERT_EQ(kelvo_fifo_wait(fifo_, &waiter.waiter), 0);
    push({7});
    EXPECT_EQ(waiter.held(), (std::vector<uintptr_t>{7}));
    EXPECT_EQ(kelvo_fifo_claim(fifo_, &waiter.waiter), 1u);
}

// A pop that must not wait, on one thread, as its FIFO closes on another:
// it answers "nothing" with ETIMEDOUT or ECANCELED, and reads whether the
// FIFO is closed under the lock it took (read after unlocking, it raced the
// close: a report under ThreadSanitizer).
TEST(HandoffClose, PopThatMustNotWaitRacingCloseReadsTheFifoUnderItsLock) {
    for (int round = 0; round < 50; ++round) {
        kelvo_fifo_t* fifo = kelvo_fifo_create(nullptr);
        ASSERT_NE(fifo, nullptr);
        std::atomic<bool> started{false};
        std::atomic<int> unexpected{0};
        std::thread popper([&] {
            void* out[2];
            const auto deadline = Clock::now() + 10s;
            for (;;) {
                started = true;
                if (kelvo_fifo_pop_many(fifo, out, 2, 0) != 0 || (errno != ETIMEDOUT && errno != ECANCELED)) {
                    unexpected++;
                    return;
                }
                if (errno == ECANCELED || Clock::now() > deadline) {
                    return;
                }
            }
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
        kelvo_fifo_close(fifo);
        popper.join();
        EXPECT_EQ(unexpected.load(), 0);
        kelvo_fifo_destroy(&fifo);
    }
}

// ---- engine level ------------------------------------------------------------

constexpr const char* QUEUE = "handoff";

// A blocking client of its own, speaking pop-many and push.
class Wire {
  public:
    explicit Wire(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        timeval limit{10, 0};  // a server that stops answering fails the test
        int on = 1;
        if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close_now();
        }
    }
    ~Wire() { close_now(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool push(std::string_view topic, std::string_view content) {
        return send_all(wire::push_frame(QUEUE, topic, content).bytes());
    }
    bool send_pop_many(std::string_view topic, int32_t timeout_ms, int32_t max_count) {
        return send_all(Frame().key(2).str(QUEUE).str(topic).num(timeout_ms).num(max_count).bytes());
    }
    // One batch response into `contents`: 1, or 0 when the server closed,
    // -1 for no answer in time or bytes that make no batch.
    int read_batch(std::vector<std::string>* contents) {
        char header[5];
        ssize_t first = recv(fd_, header, 1, 0);
        if (first == 0) {
            return 0;
        }
        int32_t length = 0;
        if (first != 1 || !recv_exact(header + 1, 4)) {
            return -1;
        }
        memcpy(&length, header + 1, sizeof length);
        if (header[0] != 'L' || length < 4) {
            return -1;
        }
        std::string body(static_cast<size_t>(length), '\0');
        if (!recv_exact(body.data(), body.size())) {
            return -1;
        }
        int32_t count = 0;
        memcpy(&count, body.data(), sizeof count);
        size_t at = 4;
        contents->clear();
        for (int32_t i = 0; i < count; ++i) {
            int32_t size = 0;
            if (body.size() - at < 12) {
                return -1;
            }
            memcpy(&size, body.data() + at + 8, sizeof size);
            at += 12;
            if (size < 0 || body.size() - at < static_cast<size_t>(size)) {
                return -1;
            }
            contents->emplace_back(body, at, static_cast<size_t>(size));
            at += static_cast<size_t>(size);
        }
        return at == body.size() ? 1 : -1;
    }

    void shutdown_write() { shutdown(fd_, SHUT_WR); }
    // Sends bytes as they are, in one call, so that the server reads them
    // together.
    bool send_bytes(const std::string& bytes) { return send_all(bytes); }

  private:
    bool send_all(const std::string& frame) {
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool recv_exact(char* dest, size_t size) {
        size_t got = 0;
        while (got < size) {
            ssize_t n = recv(fd_, dest + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }
    void close_now() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

class RunningEngine {
  public:
    explicit RunningEngine(int threads) {
        for (int attempt = 0; attempt < 5 && engine_ == nullptr; ++attempt) {
            port_ = free_port();
            engine_ = kelvo_engine_create("tcp", "127.0.0.1", port_, threads);
            if (engine_ != nullptr && kelvo_engine_run(engine_) != 0) {
                kelvo_engine_destroy(&engine_);  // the port was taken meanwhile
            }
        }
    }
    ~RunningEngine() { kelvo_engine_destroy(&engine_); }
    kelvo_engine_t* get() const { return engine_; }
    int port() const { return port_; }
    kelvo_queue_t* queue() const { return kelvo_engine_get_queue(engine_, QUEUE); }

  private:
    kelvo_engine_t* engine_ = nullptr;
    int port_ = -1;
};

kelvo_message_t* record_of(const std::string& content) {
    void* buffer = malloc(content.size() + 1);
    memcpy(buffer, content.data(), content.size());
    return kelvo_message_create_ex(0, buffer, content.size());
}

int64_t parked_gauge(kelvo_engine_t* engine) {
    kelvo_engine_stats_t stats;
    kelvo_engine_get_stats(engine, &stats);
    return stats.loop.parked;
}

// Consumers that must not wait (all but one), each on a connection of its own,
// loop against a local and a remote producer that push slowly, so that most
// pops find the topic empty just as a push comes; meanwhile one more consumer
// keeps parking and leaving, so that messages handed to it go back to the head. Each message
// arrives exactly once, every request gets exactly one answer, nothing is left
// parked, and the engine counts each message as one push and one pop.
TEST(HandoffStress, PopsThatMustNotWaitRaceLocalAndRemotePushes) {
    constexpr int CONSUMERS = 4;
    constexpr int PER_PRODUCER = 100000;  // a ceiling; the time below ends it first
    const auto produce_until = Clock::now() + 2s;
    const auto deadline = Clock::now() + 60s;
    RunningEngine engine(2);
    ASSERT_NE(engine.get(), nullptr);
    kelvo_queue_t* queue = engine.queue();
    ASSERT_NE(queue, nullptr);

    std::vector<std::atomic<int>> seen(2 * PER_PRODUCER);
    std::atomic<int> received{0};
    std::atomic<int> failures{0};
    std::atomic<bool> producing{true};
    auto content_of = [](int id) {
        std::string content = std::to_string(id);
        content.resize(64, '.');
        return content;
    };

    std::vector<std::thread> consumers;
    for (int c = 0; c < CONSUMERS; ++c) {
        consumers.emplace_back([&, c] {
            Wire wire(engine.port());
            if (!wire.ok()) {
                failures++;
                return;
            }
            std::vector<std::string> batch;
            // Drains to the end: once the producers are done, an empty answer
            // means the topic is empty for good.
            for (int round = 0; Clock::now() < deadline; ++round) {
                bool done = !producing.load();
                int32_t max_count = 1 + (round + c) % 4;
                // The last consumer parks briefly instead, so that messages
                // going back can meet a waiter.
                int32_t timeout_ms = c == CONSUMERS - 1 ? 2 : 0;
                if (!wire.send_pop_many("t", timeout_ms, max_count) || wire.read_batch(&batch) != 1 ||
                    batch.size() > static_cast<size_t>(max_count)) {
                    failures++;
                    return;
                }
                for (const std::string& content : batch) {
                    int id = std::atoi(content.c_str());
                    if (id < 0 || id >= 2 * PER_PRODUCER || content != content_of(id)) {
                        failures++;
                        return;
                    }
                    seen[static_cast<size_t>(id)]++;
                    received++;
                }
                if (batch.empty() && done) {
                    return;
                }
            }
        });
    }
    // Parks for up to three, then half-closes at once: taken as gone, so
    // whatever was handed to it meanwhile goes back, unless its answer was
    // already written, which it then reads before the server closes.
    std::thread leaver([&] {
        std::vector<std::string> batch;
        for (int round = 0; producing.load() && Clock::now() < deadline; ++round) {
            Wire wire(engine.port());
            if (!wire.ok() || !wire.send_pop_many("t", -1, 3)) {
                failures++;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(round % 5 * 40));
            wire.shutdown_write();
            for (int got; (got = wire.read_batch(&batch)) == 1;) {
                for (const std::string& content : batch) {
                    int id = std::atoi(content.c_str());
                    if (id < 0 || id >= 2 * PER_PRODUCER || content != content_of(id)) {
                        failures++;
                        return;
                    }
                    seen[static_cast<size_t>(id)]++;
                    received++;
                }
            }
        }
    });
    std::atomic<int> pushed{0};
    std::thread local([&] {
        for (int id = 0; id < PER_PRODUCER && Clock::now() < produce_until; ++id) {
            kelvo_message_t* message = record_of(content_of(id));
            if (message == nullptr || kelvo_queue_push(queue, "t", message) != 0) {
                kelvo_message_destroy(&message);
                failures++;
            }
            pushed++;
            std::this_thread::sleep_for(id % 2 == 0 ? 50us : 200us);
        }
    });
    std::thread remote([&] {
        Wire wire(engine.port());
        for (int id = PER_PRODUCER; id < 2 * PER_PRODUCER && Clock::now() < produce_until; ++id) {
            if (!wire.push("t", content_of(id))) {
                failures++;
                return;
            }
            pushed++;
            std::this_thread::sleep_for(id % 2 == 0 ? 50us : 200us);
        }
        // Served in order on one connection: a pop after the pushes answers
        // only once they are all in.
        std::vector<std::string> none;
        if (!wire.send_pop_many("other", 0, 1) || wire.read_batch(&none) != 1) {
            failures++;
        }
    });
    local.join();
    remote.join();
    producing = false;
    leaver.join();
    for (auto& consumer : consumers) {
        consumer.join();
    }
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(received.load(), pushed.load());
    for (size_t id = 0; id < seen.size(); ++id) {
        ASSERT_LE(seen[id].load(), 1) << "message " << id << " came twice";
    }
    EXPECT_EQ(parked_gauge(engine.get()), 0);
    EXPECT_EQ(kelvo_queue_size(queue, "t"), 0u);
    kelvo_engine_stats_t stats;
    kelvo_engine_get_stats(engine.get(), &stats);
    EXPECT_EQ(stats.pushes, pushed.load()) << "a message given back was counted as a new push";
    EXPECT_EQ(stats.pops, received.load());
    EXPECT_EQ(stats.messages, 0);
}

struct ParkFailure {
    const char* name;
    int interest_failures;
    int timer_failures;
};

void PrintTo(const ParkFailure& c, std::ostream* os) {
    *os << c.name;
}

class FailedPark : public ::testing::TestWithParam<ParkFailure> {
  protected:
    void TearDown() override { kelvo_ioloop_fail_parks(0, 0); }
};

// A park that fails half-way closes its connection, and leaves nothing in
// the topic's line that a later push could reach, nor anything counted.
TEST_P(FailedPark, ClosesTheConnectionAndLeavesNoWaiterBehind) {
    RunningEngine engine(1);
    ASSERT_NE(engine.get(), nullptr);
    kelvo_queue_t* queue = engine.queue();
    ASSERT_NE(queue, nullptr);
    kelvo_ioloop_fail_parks(GetParam().interest_failures, GetParam().timer_failures);
    {
        Wire failing(engine.port());
        ASSERT_TRUE(failing.ok());
        ASSERT_TRUE(failing.send_pop_many("t", -1, 3));
        std::vector<std::string> batch;
        EXPECT_EQ(failing.read_batch(&batch), 0) << "the server closes the connection";
    }
    kelvo_ioloop_fail_parks(0, 0);
    EXPECT_EQ(parked_gauge(engine.get()), 0);
    // The push must be stored, not handed to the freed connection's waiter.
    ASSERT_EQ(kelvo_queue_push(queue, "t", record_of("kept")), 0);
    kelvo_message_t* message = kelvo_queue_pop(queue, "t", 2);
    ASSERT_NE(message, nullptr) << "the message went to a waiter that was freed";
    EXPECT_EQ(std::string(static_cast<const char*>(message->content), static_cast<size_t>(message->size)), "kept");
    kelvo_message_destroy(&message);
    // The loop still parks and answers.
    Wire next(engine.port());
    ASSERT_TRUE(next.send_pop_many("t", -1, 2));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(kelvo_queue_push(queue, "t", record_of("later")), 0);
    std::vector<std::string> batch;
    ASSERT_EQ(next.read_batch(&batch), 1);
    EXPECT_EQ(batch, std::vector<std::string>{"later"});
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedPark,
                         ::testing::Values(ParkFailure{"epoll_ctl", 1, 0}, ParkFailure{"deadline_heap", 0, 1}),
                         [](const ::testing::TestParamInfo<ParkFailure>& info) {
                             return std::string(info.param.name);
                         });

// The engine fails a pop it has already parked when the message that came
// meanwhile cannot be answered (out of memory) or its wait cannot start,
// relying on the loop to end the park. A handler that does just that shows
// whether it does: the connection closes, and is no longer counted parked.
TEST(ParkedThenFailed, TheLoopEndsThePark) {
    kelvo_ioloop_handler_t handler{};
    handler.request = [](void*, kelvo_remote_client_t* client) {
        return kelvo_ioloop_park(client, -1) == 0 ? KELVO_REQUEST_FAILED : KELVO_REQUEST_DONE;
    };
    handler.resume = [](void*, kelvo_remote_client_t*, int) { return KELVO_REQUEST_FAILED; };
    kelvo_ioloop_t* loop = nullptr;
    int port = -1;
    for (int attempt = 0; attempt < 5 && loop == nullptr; ++attempt) {
        port = free_port();
        loop = kelvo_ioloop_create_ex(&handler, nullptr, "127.0.0.1", port, 1);
        if (loop != nullptr && kelvo_ioloop_run(loop) != 0) {
            kelvo_ioloop_destroy(&loop);
        }
    }
    ASSERT_NE(loop, nullptr);
    {
        Wire peer(port);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.send_bytes(Frame().key(7).bytes()));
        std::vector<std::string> batch;
        EXPECT_EQ(peer.read_batch(&batch), 0) << "the failed request closes the connection";
    }
    kelvo_ioloop_counters_t counters{};
    const auto deadline = Clock::now() + 10s;
    do {
        kelvo_ioloop_get_counters(loop, &counters);
    } while ((counters.parked != 0 || counters.connections != 0) && Clock::now() < deadline &&
             (std::this_thread::sleep_for(5ms), true));
    EXPECT_EQ(counters.parked, 0);
    EXPECT_EQ(counters.connections, 0);
    kelvo_ioloop_destroy(&loop);
}

// Disabled: a known fault, not mended yet. At destroy each worker closes the
// connections it finds registered, while the accept thread may still be
// between registering a new one (track_connection) and adding it to that
// worker's epoll instance: the worker closes and frees it, and the accept
// thread then adds a closed (or reused) descriptor, and on failure
// unregisters, closes and frees the record a second time. ThreadSanitizer
// reports the window every run (close against epoll_ctl); the double free
// itself needs the two to meet, which plain and ASan runs rarely do.
TEST(HandoffTeardown, DISABLED_DestroyRacingConnectionsBeingAccepted) {
    for (int round = 0; round < 20; ++round) {
        auto engine = std::make_unique<RunningEngine>(2);
        ASSERT_NE(engine->get(), nullptr);
        const int port = engine->port();
        std::atomic<bool> stop{false};
        std::vector<std::thread> connecting;
        for (int c = 0; c < 3; ++c) {
            connecting.emplace_back([&] {
                while (!stop.load()) {
                    Wire peer(port);  // connects, and closes at once
                }
            });
        }
        std::this_thread::sleep_for(20ms);
        engine.reset();
        stop = true;
        for (auto& thread : connecting) {
            thread.join();
        }
    }
}

struct BehindPark {
    const char* name;
    std::string bytes;  // what the peer sends right behind its pop
};

void PrintTo(const BehindPark& c, std::ostream* os) {
    *os << c.name;
}

class OverflowWhileParked : public ::testing::TestWithParam<BehindPark> {};

// A pop parks and the bytes read with it, kept for the requests behind it,
// pass the pending limit: the connection must go, but its waiter is in the
// topic's line, so it may only go through the end of its park, as if its
// peer had left. Closed at once, it was freed with the waiter still in line:
// the next push wrote into freed memory and woke a freed connection.
TEST_P(OverflowWhileParked, ConnectionGoesOnlyOnceItsWaiterHasLeftTheLine) {
    RunningEngine engine(1);
    ASSERT_NE(engine.get(), nullptr);
    kelvo_queue_t* queue = engine.queue();
    ASSERT_NE(queue, nullptr);
    kelvo_engine_limits_t limits;
    kelvo_engine_get_limits(engine.get(), &limits);
    limits.max_pending_per_connection = 16;
    kelvo_engine_set_limits(engine.get(), &limits);
    ASSERT_GT(GetParam().bytes.size(), 16u);
    {
        Wire peer(engine.port());
        ASSERT_TRUE(peer.ok());
        std::string pop = Frame().key(2).str(QUEUE).str("t").num(int32_t{-1}).num(int32_t{1}).bytes();
        ASSERT_TRUE(peer.send_bytes(pop + GetParam().bytes));
        std::vector<std::string> batch;
        EXPECT_EQ(peer.read_batch(&batch), 0) << "closed for the pending limit, unanswered";
    }
    const auto deadline = Clock::now() + 10s;
    while (parked_gauge(engine.get()) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(parked_gauge(engine.get()), 0);
    // Stored, not handed to the waiter of the connection that went.
    ASSERT_EQ(kelvo_queue_push(queue, "t", record_of("kept")), 0);
    EXPECT_EQ(kelvo_queue_size(queue, "t"), 1u);
    kelvo_message_t* message = kelvo_queue_pop(queue, "t", 2);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(message->content), static_cast<size_t>(message->size)), "kept");
    kelvo_message_destroy(&message);
}

INSTANTIATE_TEST_SUITE_P(
    Pipelined, OverflowWhileParked,
    ::testing::Values(
        BehindPark{"whole_request", Frame().key(2).str(QUEUE).str("other").num(int32_t{0}).num(int32_t{1}).bytes()},
        BehindPark{"partial_frame", wire::push_frame(QUEUE, "t", std::string(100, 'x')).bytes().substr(0, 30)}),
    [](const ::testing::TestParamInfo<BehindPark>& info) { return std::string(info.param.name); });

}  // namespace
