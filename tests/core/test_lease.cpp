// Leases: reserve, ack, release, touch and redelivery, in-process through the
// lease table and remotely through keys 5 to 9, and a stress test racing
// expiry, acks, releases, touches, dropped connections and parked reserves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "lease.h"
#include "message.h"
#include "queue.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::Frame;
using wire::free_port;
using namespace std::chrono_literals;

// What one delivery looked like, copied out of the message. Tests keep it after the message itself
// has gone back to the table or been acked, so it holds no pointer into the engine.
struct Taken {
    uint64_t id;
    int32_t deliveries;
    std::string content;
};

// Length comes from the view, so the content needs no terminator and may contain zero bytes.
kelvo_message_t* make_message(std::string_view content) {
    return kelvo_message_create_copy(0, content.data(), content.size());
}

// ---- in-process ---------------------------------------------------------------

class Leases : public ::testing::Test {
  protected:
    // The engine is created but not run here, since these tests reach it through direct calls
    // alone. The table, queue and FIFO are obtained from the engine and belong to it, which is why
    // TearDown destroys nothing else.
    void SetUp() override {
        port_ = free_port();
        engine_ = kelvo_engine_create("tcp", "127.0.0.1", port_, 1);
        ASSERT_NE(engine_, nullptr);
        table_ = kelvo_engine_get_leases(engine_);
        queue_ = kelvo_engine_get_queue(engine_, "jobs");
        fifo_ = kelvo_queue_get_topic(queue_, "t");
    }
    void TearDown() override { kelvo_engine_destroy(&engine_); }

    // ASSERT_EQ returns from this helper, not from the test that called it, so a failed push is
    // reported while the test goes on.
    void push(std::string_view content) { ASSERT_EQ(kelvo_queue_push(queue_, "t", make_message(content)), 0); }

    // Reserve and grant in one, as the binding does; the content is read
    // between the two steps.
    std::vector<Taken> reserve(size_t max_count, int64_t timeout_ms, int32_t lease_ms,
                               kelvo_lease_holder_t* holder = nullptr) {
        // Sized to the largest answer, though just the first n slots are filled. With nothing to
        // take before the timeout, n is 0, the loop is skipped and the grant of zero messages must
        // still answer 0.
        std::vector<kelvo_message_t*> out(max_count);
        size_t n = kelvo_lease_reserve_many(table_, fifo_, out.data(), max_count, timeout_ms);
        std::vector<Taken> taken;
        for (size_t i = 0; i < n; ++i) {
            // Copied before the grant because a granted lease can run out at any moment, after
            // which the message may be in another consumer's hands. The delivery count already
            // includes this reserve at this point.
            taken.push_back({out[i]->id, out[i]->deliveries,
                             std::string(static_cast<const char*>(out[i]->content), static_cast<size_t>(out[i]->size))});
        }
        // Without a holder given, the lease goes to the process's own. EXPECT rather than ASSERT,
        // since gtest's fatal checks cannot be used in a function that returns a value.
        EXPECT_EQ(kelvo_lease_grant(table_, holder != nullptr ? holder : local(), "jobs", "t", fifo_, out.data(), n,
                                    lease_ms),
                  0);
        return taken;
    }

    Taken reserve_one(int64_t timeout_ms, int32_t lease_ms, kelvo_lease_holder_t* holder = nullptr) {
        auto taken = reserve(1, timeout_ms, lease_ms, holder);
        return taken.empty() ? Taken{0, 0, "<none>"} : taken[0];
    }

    // Takes the head straight from the FIFO with no lease and no waiting, which lets a test check
    // the order of what is stored. The popped message belongs to the caller, so it is destroyed
    // once its text has been copied.
    std::string pop_now() {
        kelvo_message_t* message = static_cast<kelvo_message_t*>(kelvo_fifo_pop_ms(fifo_, 0));
        if (message == nullptr) {
            return "<none>";
        }
        std::string text(static_cast<const char*>(message->content), static_cast<size_t>(message->size));
        kelvo_message_destroy(&message);
        return text;
    }

    kelvo_lease_holder_t* local() { return kelvo_lease_local_holder(table_); }
    // Leased and stored are disjoint: a reserve moves a message from the second count to the
    // first. A message released with a delay is in neither until the delay ends.
    int64_t leased() { return kelvo_lease_count(table_, "jobs", "t"); }
    size_t stored() { return kelvo_queue_size(queue_, "t"); }

    int port_ = 0;
    kelvo_engine_t* engine_ = nullptr;
    kelvo_lease_table_t* table_ = nullptr;
    kelvo_queue_t* queue_ = nullptr;
    kelvo_fifo_t* fifo_ = nullptr;
};

// Walks one lease through the wrong holder, the right holder, a repeated ack and an id that was
// never given out. Each refused call must answer 0 and leave the counts as they were.
TEST_F(Leases, AckRemovesTheMessageOnceAndOnlyForItsHolder) {
    push("a");
    Taken a = reserve_one(0, 10000);
    ASSERT_EQ(a.content, "a");
    EXPECT_NE(a.id, 0u);
    EXPECT_EQ(a.deliveries, 1);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(leased(), 1);

    kelvo_lease_holder_t* other = kelvo_lease_holder_create(table_);
    EXPECT_EQ(kelvo_lease_ack(table_, other, a.id), 0);
    EXPECT_EQ(kelvo_lease_release(table_, other, a.id, 0), 0);
    EXPECT_EQ(kelvo_lease_touch(table_, other, a.id, 0), 0);
    // Destroying a holder gives back what it holds. This one holds nothing, so the lease of the
    // local holder must survive it.
    kelvo_lease_holder_destroy(table_, &other);
    EXPECT_EQ(leased(), 1) << "another holder's calls changed nothing, and its going returned nothing of ours";

    EXPECT_EQ(kelvo_lease_ack(table_, local(), a.id), 1);
    EXPECT_EQ(kelvo_lease_ack(table_, local(), a.id), 0);
    EXPECT_EQ(kelvo_lease_ack(table_, local(), 987654321), 0);
    EXPECT_EQ(leased(), 0);
    EXPECT_EQ(stored(), 0u);
    kelvo_lease_stats_t stats;
    kelvo_lease_get_stats(table_, &stats);
    EXPECT_EQ(stats.acks, 1);
    EXPECT_EQ(stats.leased, 0);
}

TEST_F(Leases, ExpiredLeasesComeBackAtTheHeadInPushOrderWithTheSameIds) {
    for (const char* text : {"a", "b", "c", "d"}) {
        push(text);
    }
    // Takes a, b and c for 50 ms and leaves d behind, so one message stays stored.
    auto first = reserve(3, 0, 50);
    ASSERT_EQ(first.size(), 3u);
    push("e");
    auto deadline = Clock::now() + 5s;
    // With d and e stored, the count reaches 5 only when all three leases have ended. Reserving
    // sooner could catch just some of them and give a wrong order. The deadline keeps a broken
    // timer from hanging the test.
    while (stored() < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Back at the head, ahead of d and e, in their order, counted once more.
    auto again = reserve(5, 0, 10000);
    ASSERT_EQ(again.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again[i].content, first[i].content);
        EXPECT_EQ(again[i].id, first[i].id);
        EXPECT_EQ(again[i].deliveries, 2);
    }
    EXPECT_EQ(again[3].content, "d");
    EXPECT_EQ(again[4].content, "e");
    EXPECT_EQ(again[3].deliveries, 1);
    kelvo_lease_stats_t stats;
    kelvo_lease_get_stats(table_, &stats);
    // Counts a, b and c, each delivered a second time. The first deliveries of d and e do not
    // count.
    EXPECT_EQ(stats.redeliveries, 3);
}

TEST_F(Leases, AckAfterExpiryFailsAndLeavesTheMessageForTheNextConsumer) {
    push("a");
    // A holder of its own, so that the later lease, taken by the local holder, has a different
    // owner. With one shared holder the last ack would find a lease it owns and succeed.
    kelvo_lease_holder_t* slow = kelvo_lease_holder_create(table_);
    Taken a = reserve_one(0, 30, slow);
    auto deadline = Clock::now() + 3s;
    while (stored() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // The lease has ended and the message is stored again, so the id names no lease and both calls
    // answer 0.
    EXPECT_EQ(kelvo_lease_ack(table_, slow, a.id), 0);
    EXPECT_EQ(kelvo_lease_touch(table_, slow, a.id, 0), 0);
    Taken b = reserve_one(0, 10000);
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.deliveries, 2);
    EXPECT_EQ(kelvo_lease_ack(table_, slow, a.id), 0) << "the second consumer's lease is not the first one's";
    EXPECT_EQ(leased(), 1);
    kelvo_lease_holder_destroy(table_, &slow);
}

TEST_F(Leases, ReleaseGivesBackToTheHeadAtOnceOrAfterItsDelay) {
    push("a");
    push("b");
    Taken a = reserve_one(0, 10000);
    ASSERT_EQ(kelvo_lease_release(table_, local(), a.id, 0), 1);
    EXPECT_EQ(kelvo_lease_release(table_, local(), a.id, 0), 0);
    // The released a must come out before b, which was never taken. Its count is now 2, and the
    // delayed release below makes the next delivery its third.
    Taken again = reserve_one(0, 10000);
    EXPECT_EQ(again.content, "a");
    EXPECT_EQ(again.deliveries, 2);

    // Delayed: neither stored, nor leased, nor ackable until the delay ends.
    auto start = Clock::now();
    ASSERT_EQ(kelvo_lease_release(table_, local(), again.id, 300), 1);
    EXPECT_EQ(kelvo_lease_ack(table_, local(), again.id), 0);
    EXPECT_EQ(leased(), 0);
    kelvo_lease_stats_t stats;
    kelvo_lease_get_stats(table_, &stats);
    EXPECT_EQ(stats.delayed, 1);
    Taken b = reserve_one(0, 10000);
    EXPECT_EQ(b.content, "b");
    // Nothing is stored at this point: b is leased and a is still delayed. The reserve has to
    // wait, and is served when the 300 ms end.
    Taken late = reserve_one(5000, 10000);
    EXPECT_EQ(late.content, "a");
    // Checked a little below the 300 ms asked for, to leave room for timer rounding. An upper
    // bound would make the test depend on the machine's load.
    EXPECT_GE(wire::seconds_since(start), 0.29);
    EXPECT_EQ(late.deliveries, 3);
}

TEST_F(Leases, TouchKeepsAMessageThroughSeveralLeasePeriods) {
    push("a");
    // Touched four times a period, for three periods: a loaded machine may
    // stretch a sleep a lot before the lease ends under it.
    Taken a = reserve_one(0, 400);
    // Twelve sleeps of 100 ms come to 1200 ms, three times the 400 ms lease. Without the touches
    // the message would have been redelivered long before the loop ended. A touch that names no
    // length, 0, must still renew the lease.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(kelvo_lease_touch(table_, local(), a.id, 0), 1) << "turn " << i;
    }
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(leased(), 1);
    // A longer lease given to touch holds for that long.
    ASSERT_EQ(kelvo_lease_touch(table_, local(), a.id, 60000), 1);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(kelvo_lease_ack(table_, local(), a.id), 1);
}

TEST_F(Leases, AHolderThatGoesHandsItsLeasesToAParkedConsumerAtOnce) {
    push("a");
    kelvo_lease_holder_t* gone = kelvo_lease_holder_create(table_);
    // Ten minutes, so that expiry cannot be what hands the message on. The consumer can get it in
    // time only because its holder is destroyed.
    Taken a = reserve_one(0, 600000, gone);
    Taken got;
    std::thread consumer([&] { got = reserve_one(10000, 10000); });
    // Until the consumer has parked, the give-back could only be stored.
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    EXPECT_EQ(kelvo_lease_holder_count(table_, gone), 1u);
    kelvo_lease_holder_destroy(table_, &gone);
    // The consumer thread writes got, so it may be read only after this join.
    consumer.join();
    EXPECT_LT(wire::seconds_since(start), 2.0);
    EXPECT_EQ(got.id, a.id);
    EXPECT_EQ(got.deliveries, 2);
}

// Stands for an answer that never reached its consumer. Unlike a release, unsend takes the
// delivery back: the count goes from 1 to 0, and the next reserve makes it 1 again rather than 2.
TEST_F(Leases, UnsentMessagesGoBackWithTheirDeliveryUncounted) {
    push("a");
    push("b");
    auto taken = reserve(2, 0, 10000);
    uint64_t ids[] = {taken[0].id, taken[1].id};
    EXPECT_EQ(kelvo_lease_unsend(table_, local(), ids, 2), 2u);
    auto again = reserve(2, 0, 10000);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].content, "a");
    EXPECT_EQ(again[0].deliveries, 1);
    EXPECT_EQ(again[1].deliveries, 1);
}

// The two ways a delivery can fail without an ack. The limit must count both alike, so the same
// test body runs for each.
struct PoisonCase {
    const char* name;
    bool expire; // else released at once
};

class Poison : public Leases, public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(Poison, GoesToTheDeadLetterQueueAfterExactlyMaxDeliveries) {
    // Set before the push, with a limit of 3 deliveries. The message must be handed out with
    // counts 1, 2 and 3, and the third failure moves it to the other queue instead of back to the
    // topic.
    ASSERT_EQ(kelvo_lease_set_dead_letters(table_, 3, "graveyard"), 0);
    push("poison");
    int deliveries = 0;
    uint64_t leased_id = 0;
    // Ten turns are more than the four needed: three deliveries and one empty reserve. If the
    // message were never moved, the loop would still end and the check for 3 would fail.
    for (int turn = 0; turn < 10; ++turn) {
        // An expired lease is waited for; the turn after the last delivery
        // finds nothing, since the message has left the topic.
        Taken t = reserve_one(GetParam().expire ? 3000 : 0, GetParam().expire ? 20 : 10000);
        if (t.content == "<none>") {
            break;
        }
        // The local counter is raised inside the check, so it tracks how many deliveries were seen
        // and requires each count to be exactly one above the last.
        EXPECT_EQ(t.deliveries, ++deliveries);
        leased_id = t.id;
        if (!GetParam().expire) {
            ASSERT_EQ(kelvo_lease_release(table_, local(), t.id, 0), 1);
        }
    }
    EXPECT_EQ(deliveries, 3);
    // Looked up with find, which makes no queue, so a result proves that moving the message
    // created it. The message sits there under the topic name it came from.
    kelvo_queue_t* dead = kelvo_engine_find_queue(engine_, "graveyard");
    ASSERT_NE(dead, nullptr);
    auto* message = static_cast<kelvo_message_t*>(kelvo_queue_pop(dead, "t", 1));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(message->content), static_cast<size_t>(message->size)), "poison");
    // A plain message again: a new push, with a new id of its own (ids are
    // given as messages enter a topic) and no delivery yet.
    EXPECT_NE(message->id, 0u);
    EXPECT_NE(message->id, leased_id);
    EXPECT_EQ(message->deliveries, 0);
    kelvo_message_destroy(&message);
    kelvo_lease_stats_t stats;
    kelvo_lease_get_stats(table_, &stats);
    EXPECT_EQ(stats.dead_lettered, 1);
}

INSTANTIATE_TEST_SUITE_P(Leases, Poison,
                         ::testing::Values(PoisonCase{"Released", false}, PoisonCase{"Expired", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Leases, OutOfRangeLeaseIsRefusedAndTheMessagesStayTheCallers) {
    push("a");
    kelvo_message_t* out[1];
    ASSERT_EQ(kelvo_lease_reserve_many(table_, fifo_, out, 1, 0), 1u);
    // Zero, a negative value and one above the maximum, the values right outside the range at both
    // ends. A refused grant takes no message, so the same out array can be tried again each time.
    for (int32_t bad : {0, -1, KELVO_LEASE_MAX_MS + 1}) {
        EXPECT_EQ(kelvo_lease_grant(table_, local(), "jobs", "t", fifo_, out, 1, bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Reserved messages are out of the FIFO but under no lease, so no timer would bring them back.
    // Giving them back is up to the caller, and the pop proves the message survived the refusals.
    kelvo_lease_give_back(table_, fifo_, out, 1);
    EXPECT_EQ(pop_now(), "a");
}

TEST_F(Leases, DestroyEndsLeasesAndDelaysStillRunning) {
    // Leaves work of every kind for the destroy. Of 100 messages 60 are leased, one of those is
    // released into a ten-minute delay, and ten more are leased and returned by a holder that
    // goes. That ends with 59 leased, 1 delayed and 40 stored.
    for (int i = 0; i < 100; ++i) {
        push("m" + std::to_string(i));
    }
    auto taken = reserve(60, 0, 600000);
    ASSERT_EQ(taken.size(), 60u);
    EXPECT_EQ(kelvo_lease_release(table_, local(), taken[0].id, 600000), 1);
    kelvo_lease_holder_t* holder = kelvo_lease_holder_create(table_);
    reserve(10, 0, 600000, holder);
    kelvo_lease_holder_destroy(table_, &holder);
    // TearDown destroys the engine: the sanitizers see nothing leak.
}

// ---- remote --------------------------------------------------------------------

class Peer {
  public:
    // Connects to the engine over loopback. TCP_NODELAY sends small frames at once, so the timing
    // checks do not measure Nagle's delay. A failed connect is reported with ADD_FAILURE because a
    // constructor cannot use ASSERT.
    explicit Peer(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
        }
    }
    // The object owns its descriptor, and a copy would close it twice.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { close_now(false); }

    // Closes the connection, with a reset when `reset`.
    void close_now(bool reset) {
        // Makes a second call do nothing, which matters because the destructor calls this again
        // after a test has closed the connection itself.
        if (fd_ < 0) {
            return;
        }
        if (reset) {
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset instead of the normal shutdown. The engine then sees an error rather than an
            // end of stream.
            linger abort{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(fd_);
        fd_ = -1;
    }

    bool send(const Frame& frame) {
        std::string bytes = frame.bytes();
        size_t done = 0;
        // The kernel may take just part of the bytes, so the loop goes on from where it stopped.
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise
            // SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The body of the next frame, or nullopt-like empty with ok=false when
    // the connection ends or `timeout_ms` passes first.
    bool read_body(std::string* body, int timeout_ms = 5000) {
        std::string header;
        // A frame starts with five bytes: one that is skipped here, then the body's length in
        // four, copied in the host's byte order. An empty body counts as a failure, since each
        // answer read by these tests carries at least one byte.
        if (!read_exact(&header, 5, timeout_ms)) {
            return false;
        }
        int32_t length;
        memcpy(&length, header.data() + 1, 4);
        return length > 0 && read_exact(body, static_cast<size_t>(length), timeout_ms);
    }

    // True when the connection ends within the time, by a normal close or an error. A byte of data
    // makes it false, so an engine that answers a bad request instead of closing fails the test.
    bool closed_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        char byte;
        return recv(fd_, &byte, 1, 0) <= 0;
    }

    // Reserve (key 5); the messages of the answer, or none when it fails.
    std::vector<Taken> reserve(std::string_view topic, int32_t timeout_ms, int32_t max_count, int32_t lease_ms,
                               bool* ok = nullptr) {
        std::vector<Taken> taken;
        std::string body;
        // Waits 5 s longer than the engine was asked to, so 50 ms becomes 5050 ms, and a late
        // answer is not taken for a lost one. A negative timeout gives nothing to add to and gets
        // a flat 30 s.
        bool good = send(Frame().key(5).str("jobs").str(topic).num(timeout_ms).num(max_count).num(lease_ms)) &&
                    read_body(&body, timeout_ms < 0 ? 30000 : timeout_ms + 5000);
        if (good) {
            int32_t count;
            memcpy(&count, body.data(), 4);
            // The body is a four-byte count followed by the messages. Each has a 24-byte head,
            // with the id at 0, the deliveries at 8 and the content size at 20, and then its
            // content. A message "a" alone makes 4 + 24 + 1 = 29 bytes.
            size_t at = 4;
            for (int32_t i = 0; i < count; ++i) {
                Taken t;
                int32_t size;
                memcpy(&t.id, body.data() + at, 8);
                memcpy(&t.deliveries, body.data() + at + 8, 4);
                memcpy(&size, body.data() + at + 20, 4);
                t.content = body.substr(at + 24, static_cast<size_t>(size));
                at += 24 + static_cast<size_t>(size);
                taken.push_back(t);
            }
            // The records must end exactly at the end of the body. An answer with no messages is 4
            // bytes long and passes, which is how ok tells an empty answer from a failed one.
            good = at == body.size();
        }
        if (ok != nullptr) {
            *ok = good;
        }
        return taken;
    }

    // Ack many (key 6): the count answered, or -1 when the connection fails.
    int32_t ack(const std::vector<uint64_t>& ids) {
        Frame frame;
        frame.key(6).num(static_cast<int32_t>(ids.size()));
        for (uint64_t id : ids) {
            frame.num(id);
        }
        std::string body;
        if (!send(frame) || !read_body(&body) || body.size() != 4) {
            return -1;
        }
        int32_t acked;
        memcpy(&acked, body.data(), 4);
        return acked;
    }

    // Release (key 7) or touch (key 8): 1, 0, or -1 when the connection fails.
    int flag(int64_t key, uint64_t id, int32_t ms) {
        std::string body;
        // Both requests have the same shape, an id and a time in milliseconds, and both are
        // answered by a single byte. That is why one method serves two keys.
        if (!send(Frame().key(key).num(id).num(ms)) || !read_body(&body) || body.size() != 1) {
            return -1;
        }
        return body[0];
    }

    // Reads no answer and drops the result of the send. A reserve sent afterwards on the same
    // connection still finds the message, as the tests below rely on.
    void push(std::string_view topic, std::string_view content) { send(wire::push_frame("jobs", topic, content)); }

  private:
    bool read_exact(std::string* out, size_t count, int timeout_ms) {
        out->clear();
        // One deadline for all the bytes, so a peer that sends them slowly cannot stretch the wait
        // by restarting the timeout with each piece.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out->size() < count) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                return false;
            }
            char buffer[65536];
            // Never asks for more than is still missing. Reading further would swallow the start
            // of the next frame, as nothing here keeps leftover bytes.
            ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out->size()), 0);
            if (n <= 0) {
                return false;
            }
            out->append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
};

class RemoteLeases : public ::testing::Test {
  protected:
    // Unlike the in-process fixture this one runs the engine, so that it accepts connections on
    // the port.
    void SetUp() override {
        port_ = free_port();
        engine_ = kelvo_engine_create("tcp", "127.0.0.1", port_, 2);
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(kelvo_engine_run(engine_), 0);
    }
    void TearDown() override { kelvo_engine_destroy(&engine_); }

    // Finds a counter by its published name. A fresh snapshot is taken on every call, which lets a
    // test poll until a value changes. An unknown name fails the test and gives -1, so a renamed
    // counter does not pass as zero.
    int64_t stat(const char* name) {
        kelvo_engine_stats_t stats;
        kelvo_engine_get_stats(engine_, &stats);
        const char* names[KELVO_STATS_ITEMS];
        int64_t values[KELVO_STATS_ITEMS];
        size_t n = kelvo_engine_stats_items(&stats, names, values, KELVO_STATS_ITEMS);
        for (size_t i = 0; i < n; ++i) {
            if (strcmp(names[i], name) == 0) {
                return values[i];
            }
        }
        ADD_FAILURE() << "no stat " << name;
        return -1;
    }

    int port_ = 0;
    kelvo_engine_t* engine_ = nullptr;
};

TEST_F(RemoteLeases, ReserveAckAndOnlyTheHoldingConnectionMayAct) {
    Peer holder(port_);
    Peer other(port_);
    holder.push("t", "a");
    holder.push("t", "b");
    auto taken = holder.reserve("t", 1000, 10, 60000);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].content, "a");
    EXPECT_EQ(taken[0].deliveries, 1);
    EXPECT_NE(taken[0].id, taken[1].id);

    // The ids are right but the connection is not. The ack answers 0 acked, and release and touch
    // answer 0, without closing the connection.
    EXPECT_EQ(other.ack({taken[0].id, taken[1].id}), 0);
    EXPECT_EQ(other.flag(7, taken[0].id, 0), 0);
    EXPECT_EQ(other.flag(8, taken[0].id, 0), 0);
    EXPECT_EQ(kelvo_lease_ack(kelvo_engine_get_leases(engine_), kelvo_lease_local_holder(kelvo_engine_get_leases(engine_)),
                              taken[0].id),
              0)
        << "the process does not hold a connection's lease";

    EXPECT_EQ(holder.flag(8, taken[1].id, 120000), 1);
    // Four ids but two acks: the repeated id has no lease left by the time it is reached, and 42
    // was never leased. Such ids are left out of the count and do not spoil the others.
    EXPECT_EQ(holder.ack({taken[0].id, taken[1].id, taken[0].id, 42}), 2);
    EXPECT_EQ(holder.ack({}), 0);
    EXPECT_EQ(stat("acks"), 2);
    EXPECT_EQ(stat("leased"), 0);
    EXPECT_EQ(stat("messages"), 0);
}

TEST_F(RemoteLeases, ReserveThatMustNotWaitAnswersEmptyAndNeverParks) {
    Peer peer(port_);
    bool ok = false;
    auto taken = peer.reserve("t", 0, 1, 1000, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(taken.empty());
    // A timeout of 0 must be answered directly. Had the request been parked, even briefly, this
    // counter is where it would show while it waited.
    EXPECT_EQ(stat("parked_pops"), 0);
}

TEST_F(RemoteLeases, LeasedCountsATopicsLeasesAndCreatesNothing) {
    Peer peer(port_);
    std::string body;
    ASSERT_TRUE(peer.send(Frame().key(9).str("nothing").str("here")));
    ASSERT_TRUE(peer.read_body(&body));
    ASSERT_EQ(body.size(), 8u);
    // Eight zero bytes are a 64-bit count of 0. The queue named in the request must still not
    // exist afterwards, so asking has no side effect.
    EXPECT_EQ(body, std::string(8, '\0'));
    EXPECT_EQ(kelvo_engine_find_queue(engine_, "nothing"), nullptr);

    peer.push("t", "a");
    ASSERT_EQ(peer.reserve("t", 1000, 1, 60000).size(), 1u);
    ASSERT_TRUE(peer.send(Frame().key(9).str("jobs").str("t")));
    ASSERT_TRUE(peer.read_body(&body));
    int64_t count;
    memcpy(&count, body.data(), 8);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(kelvo_queue_size(kelvo_engine_get_queue(engine_, "jobs"), "t"), 0u) << "size counts ready messages only";
}

struct DropCase {
    const char* name;
    bool reset;
};

class ConnectionDrop : public RemoteLeases, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ConnectionDrop, ReturnsItsLeasesAtOnceToAParkedConsumer) {
    // Held by pointer and closed by hand, so that the moment the connection ends is chosen by the
    // test and not by scope.
    auto dropping = std::make_unique<Peer>(port_);
    Peer waiting(port_);
    dropping->push("t", "a");
    // The lease of ten minutes rules out expiry, leaving the dropped connection as the one thing
    // that can free the message.
    auto taken = dropping->reserve("t", 1000, 1, 600000);
    ASSERT_EQ(taken.size(), 1u);

    std::vector<Taken> got;
    std::thread consumer([&] { got = waiting.reserve("t", 10000, 1, 60000); });
    auto deadline = Clock::now() + 5s;
    // Waits for the engine to report a parked reserve, so the drop is sure to meet a waiting
    // consumer. Otherwise the message might just be stored first and the hand-over go untested.
    while (stat("parked_pops") < 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    auto start = Clock::now();
    dropping->close_now(GetParam().reset);
    consumer.join();
    EXPECT_LT(wire::seconds_since(start), 3.0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, taken[0].id);
    EXPECT_EQ(got[0].deliveries, 2);
}

TEST_P(ConnectionDrop, WithoutAConsumerTheMessageWaitsAtTheHead) {
    auto dropping = std::make_unique<Peer>(port_);
    dropping->push("t", "a");
    dropping->push("t", "b");
    ASSERT_EQ(dropping->reserve("t", 1000, 1, 600000).size(), 1u);
    dropping->close_now(GetParam().reset);
    Peer next(port_);
    auto deadline = Clock::now() + 5s;
    // The engine notices the closed connection in its own time. Reserving before the lease is
    // returned would find b alone and fail the count of 2.
    while (stat("leased") != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    auto got = next.reserve("t", 1000, 2, 60000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].content, "a");
    EXPECT_EQ(got[0].deliveries, 2);
    EXPECT_EQ(got[1].content, "b");
}

INSTANTIATE_TEST_SUITE_P(RemoteLeases, ConnectionDrop, ::testing::Values(DropCase{"Close", false}, DropCase{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    Frame frame;
};

// Each request is well framed but carries a value out of range or too few fields. The engine must
// close the connection rather than answer or wait for more bytes.
class MalformedLeaseRequest : public RemoteLeases, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedLeaseRequest, ClosesTheConnection) {
    Peer peer(port_);
    ASSERT_TRUE(peer.send(GetParam().frame));
    EXPECT_TRUE(peer.closed_within(3000));
    EXPECT_EQ(kelvo_engine_find_queue(engine_, "jobs"), nullptr) << "a malformed reserve makes no topic";
}

// Varies just the two values under test and keeps the rest valid, so a closed connection can be
// put down to them. The timeout of 0 keeps an accepted request from waiting.
Frame reserve_frame(int32_t max_count, int32_t lease_ms) {
    return Frame().key(5).str("jobs").str("t").num(int32_t{0}).num(max_count).num(lease_ms);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteLeases, MalformedLeaseRequest,
    ::testing::Values(MalformedCase{"LeaseZero", reserve_frame(1, 0)},
                      MalformedCase{"LeaseOverADay", reserve_frame(1, KELVO_LEASE_MAX_MS + 1)},
                      MalformedCase{"CountZero", reserve_frame(0, 1000)},
                      MalformedCase{"CountOver65535", reserve_frame(65536, 1000)},
                      MalformedCase{"ReserveWithoutLease", Frame().key(5).str("jobs").str("t").num(int32_t{0}).num(int32_t{1})},
                      MalformedCase{"AckCountNegative", Frame().key(6).num(int32_t{-1})},
                      MalformedCase{"AckFewerIdsThanCounted", Frame().key(6).num(int32_t{2}).num(uint64_t{1})},
                      MalformedCase{"ReleaseDelayNegative", Frame().key(7).num(uint64_t{1}).num(int32_t{-1})},
                      MalformedCase{"ReleaseDelayOverADay",
                                    Frame().key(7).num(uint64_t{1}).num(int32_t{KELVO_LEASE_MAX_MS + 1})},
                      MalformedCase{"TouchLeaseNegative", Frame().key(8).num(uint64_t{1}).num(int32_t{-5})},
                      MalformedCase{"TouchWithoutLease", Frame().key(8).num(uint64_t{1})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stress ------------------------------------------------------------------

// Remote consumers with leases of a few milliseconds ack, release (with and
// without delay), touch, let leases run out or drop their connection (closed
// or reset) while holding leases; parked reserves wait for what comes back;
// in-process threads do the same with the engine's own holder. Each message
// must be acknowledged exactly once in the end, and nothing may be left
// stored, leased or delayed.
TEST(LeaseStress, ExpiryAcksReleasesTouchesAndDropsLoseAndDuplicateNothing) {
    int port = free_port();
    kelvo_engine_t* engine = kelvo_engine_create("tcp", "127.0.0.1", port, 2);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(kelvo_engine_run(engine), 0);
    kelvo_lease_table_t* table = kelvo_engine_get_leases(engine);
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, "jobs");
    kelvo_fifo_t* fifo = kelvo_queue_get_topic(queue, "t");

    // Every text is different, m0 to m2999, so the text identifies a message in the set of acked
    // ones.
    constexpr int MESSAGES = 3000;
    for (int i = 0; i < MESSAGES; ++i) {
        std::string text = "m" + std::to_string(i);
        ASSERT_EQ(kelvo_queue_push(queue, "t", make_message(text)), 0);
    }
    std::mutex lock;
    std::set<std::string> acked;
    int duplicates = 0;
    // Called only after an ack answered 1. If a text is already in the set, two acks have
    // succeeded for one message, which is the fault being looked for.
    auto record = [&](const std::string& content) {
        std::lock_guard<std::mutex> guard(lock);
        if (!acked.insert(content).second) {
            ++duplicates;
        }
    };
    auto done = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return acked.size() >= static_cast<size_t>(MESSAGES);
    };
    // Shared by all workers. If a message is lost, done never becomes true, and this lets the
    // threads finish so that the checks below report it.
    auto deadline = Clock::now() + 60s;

    auto remote = [&](unsigned seed) {
        // A fixed seed per thread repeats the same rolls on each run. How the threads interleave
        // still differs.
        std::mt19937 rng(seed);
        auto peer = std::make_unique<Peer>(port);
        while (!done() && Clock::now() < deadline) {
            int32_t count = 1 + static_cast<int32_t>(rng() % 8);
            // Leases last 2 to 21 ms, short enough that some end before the loop reaches their
            // message. An ack then answers 0 and the message is left for its next delivery.
            auto taken = peer->reserve("t", 50, count, 2 + static_cast<int32_t>(rng() % 20));
            for (const Taken& t : taken) {
                uint32_t roll = rng() % 100;
                // The thresholds give 55 in 100 an ack, 10 a release, 10 a touch, 5 a dropped
                // connection and the remaining 20 nothing. A released or touched message is not
                // acked in this pass and must come round again.
                if (roll < 55) {
                    if (peer->ack({t.id}) == 1) {
                        record(t.content);
                    }
                } else if (roll < 65) {
                    peer->flag(7, t.id, static_cast<int32_t>(rng() % 3));
                } else if (roll < 75) {
                    peer->flag(8, t.id, 1 + static_cast<int32_t>(rng() % 5));
                } else if (roll < 80) {
                    peer->close_now(rng() % 2 == 0);
                    peer = std::make_unique<Peer>(port);
                    // The other messages of this batch were leased to the closed connection, so
                    // the new one could do nothing with them. They come back through the drop.
                    break;
                }
                // else: left to expire
            }
        }
    };
    auto local = [&](unsigned seed) {
        std::mt19937 rng(seed);
        // Both local threads share this holder. When one lets a lease run out and the other takes
        // the message, the first can still ack it by its id, but just one of the two acks may
        // answer 1.
        kelvo_lease_holder_t* holder = kelvo_lease_local_holder(table);
        kelvo_message_t* out[4];
        while (!done() && Clock::now() < deadline) {
            // One to four messages, never more than out can hold. The 20 ms wait keeps an idle
            // thread from spinning while still letting it check done often.
            size_t n = kelvo_lease_reserve_many(table, fifo, out, 1 + rng() % 4, 20);
            std::vector<std::pair<uint64_t, std::string>> taken;
            for (size_t i = 0; i < n; ++i) {
                taken.emplace_back(out[i]->id,
                                   std::string(static_cast<const char*>(out[i]->content), static_cast<size_t>(out[i]->size)));
            }
            if (n > 0 && kelvo_lease_grant(table, holder, "jobs", "t", fifo, out, n, 1 + rng() % 10) != 0) {
                // After a failed grant the messages are still this thread's and must be put back,
                // or they would be lost and never acked.
                kelvo_lease_give_back(table, fifo, out, n);
                continue;
            }
            for (auto& [id, content] : taken) {
                uint32_t roll = rng() % 100;
                if (roll < 60) {
                    if (kelvo_lease_ack(table, holder, id) == 1) {
                        record(content);
                    }
                } else if (roll < 75) {
                    kelvo_lease_release(table, holder, id, static_cast<int32_t>(rng() % 3));
                } else if (roll < 85) {
                    kelvo_lease_touch(table, holder, id, 0);
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i) {
        threads.emplace_back(remote, 100 + i);
    }
    for (unsigned i = 0; i < 2; ++i) {
        threads.emplace_back(local, 200 + i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(acked.size(), static_cast<size_t>(MESSAGES));
    EXPECT_EQ(duplicates, 0) << "a message was acknowledged twice";
    kelvo_lease_stats_t stats;
    kelvo_lease_get_stats(table, &stats);
    // The engine's own count must agree with what the threads saw, so an ack that was applied
    // without its answer being recorded shows up here as well.
    EXPECT_EQ(stats.acks, MESSAGES);
    EXPECT_EQ(stats.leased, 0);
    EXPECT_EQ(stats.delayed, 0);
    EXPECT_EQ(kelvo_queue_size(queue, "t"), 0u);
    kelvo_engine_destroy(&engine);
}

// ---- hand-off faults ----------------------------------------------------------

// How the first of two leased messages comes back before the second does.
enum class Return { Expire, Release, HolderGoes };

struct OrderCase {
    const char* name;
    Return how;
};

class RedeliveryOrder : public Leases, public ::testing::WithParamInterface<OrderCase> {};

// a and b are leased one after the other and come back one after the other,
// a first: each went to the head of the topic on its own, so b, returning
// last, must still queue behind a, which was pushed before it.
TEST_P(RedeliveryOrder, MessagesReturningOneAfterAnotherKeepTheirPushOrder) {
    for (const char* text : {"a", "b", "c"}) {
        push(text);
    }
    kelvo_lease_holder_t* first = kelvo_lease_holder_create(table_);
    kelvo_lease_holder_t* second = kelvo_lease_holder_create(table_);
    bool expire = GetParam().how == Return::Expire;
    // Expiring: a's lease ends well before b's, so the timer takes them in
    // two turns (a slow machine that merges the turns only hides the fault).
    Taken a = reserve_one(0, expire ? 100 : 600000, first);
    Taken b = reserve_one(0, expire ? 1500 : 600000, second);
    ASSERT_EQ(a.content, "a");
    ASSERT_EQ(b.content, "b");
    // Does nothing for Expire, where the timer returns the message. It takes a pointer to the
    // holder variable because destroy is given its address.
    auto give_back = [&](kelvo_lease_holder_t** holder, const Taken& t) {
        if (GetParam().how == Return::Release) {
            ASSERT_EQ(kelvo_lease_release(table_, *holder, t.id, 0), 1);
        } else if (GetParam().how == Return::HolderGoes) {
            kelvo_lease_holder_destroy(table_, holder);
        }
    };
    give_back(&first, a);
    auto deadline = Clock::now() + 10s;
    // Only c is stored at first, so a count of 2 means a is back and 3 that b is too. Returning b
    // before a is stored would not test two separate returns. Both waits share one deadline.
    while (stored() < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(stored(), 2u) << "a is back, b still leased";
    give_back(&second, b);
    while (stored() < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(stored(), 3u);
    // Putting each returning message at the very head would give b, a, c. Placing them by push
    // order gives a, b, c.
    EXPECT_EQ(pop_now(), "a");
    EXPECT_EQ(pop_now(), "b");
    EXPECT_EQ(pop_now(), "c");
    kelvo_lease_holder_destroy(table_, &first);
    kelvo_lease_holder_destroy(table_, &second);
}

INSTANTIATE_TEST_SUITE_P(Leases, RedeliveryOrder,
                         ::testing::Values(OrderCase{"Expire", Return::Expire}, OrderCase{"Release", Return::Release},
                                           OrderCase{"HolderGoes", Return::HolderGoes}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reserve answer that never reached its peer was no delivery: the
// redeliveries counter must not keep it, or every unsent redelivery counts
// twice once the message is delivered again.
TEST_F(Leases, AnUnsentRedeliveryIsNotCounted) {
    push("a");
    Taken first = reserve_one(0, 600000);
    ASSERT_EQ(kelvo_lease_release(table_, local(), first.id, 0), 1);
    kelvo_lease_holder_t* connection = kelvo_lease_holder_create(table_);
    Taken unsent = reserve_one(0, 600000, connection);
    ASSERT_EQ(unsent.deliveries, 2);
    // The second delivery is undone, so the message's count goes from 2 back to 1 and the counter
    // of redeliveries from 1 to 0.
    ASSERT_EQ(kelvo_lease_unsend(table_, connection, &unsent.id, 1), 1u);
    // The same for a reserve whose messages were never granted.
    kelvo_message_t* out[1];
    ASSERT_EQ(kelvo_lease_reserve_many(table_, fifo_, out, 1, 0), 1u);
    // Reserving alone already counts a delivery, before any grant. Giving the message back must
    // undo that too, so the final reserve again makes it delivery 2.
    kelvo_lease_give_back(table_, fifo_, out, 1);
    Taken second = reserve_one(0, 600000);
    EXPECT_EQ(second.deliveries, 2);
    kelvo_lease_stats_t stats;
    kelvo_lease_get_stats(table_, &stats);
    EXPECT_EQ(stats.redeliveries, 1) << "one message delivered twice";
    kelvo_lease_holder_destroy(table_, &connection);
}

// Two threads reserve one message at a time from one topic; every lease
// then comes back in one go. They must come back in push order, but the id
// that orders them is drawn after the message left the FIFO's lock, so a
// thread that popped later can draw the lower id. Bounded: a few rounds of
// a few hundred messages, stopping at the first misordering.
TEST_F(Leases, ConcurrentReservesComeBackInPushOrder) {
    constexpr int MESSAGES = 400;
    // The check for failures matters because an ASSERT inside the worker ends just that worker,
    // not the test.
    for (int round = 0; round < 50 && !HasFailure(); ++round) {
        for (int i = 0; i < MESSAGES; ++i) {
            // Starting at 1000 gives each text four digits, so a failure message reads in order.
            push(std::to_string(1000 + i));
        }
        auto worker = [&] {
            kelvo_message_t* out[1];
            // All messages are stored before the threads start, and no lease ends within ten
            // minutes. An empty answer therefore means the topic is used up and the worker may
            // stop.
            while (kelvo_lease_reserve_many(table_, fifo_, out, 1, 0) == 1) {
                ASSERT_EQ(kelvo_lease_grant(table_, local(), "jobs", "t", fifo_, out, 1, 600000), 0);
            }
        };
        std::thread one(worker);
        std::thread two(worker);
        one.join();
        two.join();
        // Returns all 400 leases of both threads in a single call, which is possible because both
        // used the local holder. The exact count shows that none was lost between reserve and
        // grant.
        ASSERT_EQ(kelvo_lease_return_all(table_, local()), static_cast<size_t>(MESSAGES));
        for (int i = 0; i < MESSAGES; ++i) {
            ASSERT_EQ(pop_now(), std::to_string(1000 + i)) << "round " << round;
        }
    }
}

}  // namespace
