// A real server on 127.0.0.1, spoken to by raw TCP clients.
//
// Workers receive connections strictly in turn (0, 1, ..., n-1, 0, ...) from
// the start of each run, so a test that connects one client at a time knows
// which worker serves which connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "queue.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::Frame;
using wire::free_port;
using wire::seconds_since;

// Takes string_view so that content may hold zero bytes. The server sends no reply to a push, so
// tests confirm one by a later pop or size request.
std::string push_request(std::string_view queue, std::string_view topic, std::string_view content) {
    return wire::push_frame(queue, topic, content).bytes();
}

// The timeout is one signed byte counting seconds, and 0 means no limit.
std::string pop_request(std::string_view queue, std::string_view topic, int8_t timeout) {
    return wire::pop_frame(queue, topic, timeout).bytes();
}

std::string message_response(std::string_view content) {
    // The parts are a zero status byte, an eight-byte address, a four-byte size and the content.
    // With the five-byte header that is 18 bytes plus the content, the sum behind the read lengths
    // in the tests below.
    return Frame().num(int8_t{0}).num(uint64_t{0}).num(static_cast<int32_t>(content.size())).raw(content).bytes();
}

// The length is given because the bytes include zeros; without it the string would end after the
// second byte. The body is one byte, status 1, so the whole answer is six bytes.
const std::string kNoMessage("\x4C\x01\x00\x00\x00\x01", 6);

// One raw client connection.
class Conn {
  public:
    // A constructor cannot use the ASSERT macros, which return a value-less result, so a failed
    // connect is recorded and the object stays usable enough for its destructor.
    explicit Conn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Without this, small writes could be held back and merged, and the test that sends one
        // byte at a time would no longer deliver its frame in pieces.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
        }
    }
    // Each object owns its descriptor; a copy would close the same number twice, perhaps after it
    // had been reused.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close_now(); }

    void close_now() {
        if (fd_ >= 0) {
            close(fd_);
            // Marks the descriptor as gone so that the destructor does nothing after an early
            // close.
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }

    void send_bytes(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take part of the bytes, so the loop continues from what was accepted.
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send: " << strerror(errno);
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Up to `count` bytes, whatever has arrived when `timeout_ms` is over.
    std::string read(size_t count, int timeout_ms = 5000) {
        std::string out;
        // One deadline covers the whole call, so bytes that trickle in do not extend the wait.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                break;
            }
            char buffer[65536];
            // Asks for no more than is still missing, so bytes of a following response stay in the
            // socket for the next call. With count 20 and 15 bytes read, it asks for 5.
            ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // True when nothing arrives (and the peer does not close) for `ms`.
    bool silent_for(int ms) {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 0 only when the time runs out. Data, a close or an error all make the
        // descriptor ready and the result false.
        return poll(&p, 1, ms) == 0;
    }

    // True when the server closes the connection within `ms`; bytes that
    // arrive first are collected in *before.
    bool closed_within(int ms, std::string* before = nullptr) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                return false;
            }
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // A reset counts as a close too: the kernel sends one instead of a FIN when the server
            // closes a socket that still has unread bytes.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (n < 0) {
                return false;
            }
            if (before != nullptr) {
                before->append(buffer, static_cast<size_t>(n));
            }
        }
    }

    // A push followed by a pop of the same message on a private topic.
    void expect_round_trip(const std::string& topic, int timeout_ms = 3000) {
        // Both requests go out in one write and rely on the server running them in order. The push
        // gives no reply, so the first bytes to come back must be the pop's answer of 22 bytes.
        send_bytes(push_request("rt", topic, "ping") + pop_request("rt", topic, 1));
        std::string expected = message_response("ping");
        EXPECT_EQ(read(expected.size(), timeout_ms), expected) << "round trip on " << topic;
    }

  private:
    int fd_ = -1;
};

// Owns one engine and its port. Tests that destroy the engine themselves leave a null pointer
// behind, which TearDown passes on again.
class Server : public ::testing::Test {
  protected:
    void TearDown() override { kelvo_engine_destroy(&engine_); }

    // The engine accepts TCP connections into its backlog from here on, before run. A failed
    // assertion returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void create(int threads) {
        port_ = free_port();
        ASSERT_GT(port_, 0) << "no free port";
        engine_ = kelvo_engine_create("tcp", "127.0.0.1", port_, threads);
        ASSERT_NE(engine_, nullptr);
    }

    void start(int threads) {
        ASSERT_NO_FATAL_FAILURE(create(threads));
        ASSERT_EQ(kelvo_engine_run(engine_), 0);
    }

    void push_local(const char* queue, const char* topic, std::string_view content) {
        // The extra byte keeps the allocation above zero for empty content. It is left unset, so
        // readers must go by the record's size and not by a terminator. The block is handed to the
        // record and not freed here.
        void* data = malloc(content.size() + 1);
        memcpy(data, content.data(), content.size());
        kelvo_message_t* message = kelvo_message_create_ex(0, data, content.size());
        // Asking for a queue by name creates it when it does not exist, so tests can push without
        // any setup. The address is 0, as the expected responses assume.
        ASSERT_EQ(kelvo_queue_push(kelvo_engine_get_queue(engine_, queue), topic, message), 0);
    }

    std::string pop_local(const char* queue, const char* topic) {
        kelvo_message_t* message = kelvo_queue_pop(kelvo_engine_get_queue(engine_, queue), topic, 1);
        if (message == nullptr) {
            return "<none>";
        }
        // Uses the stored size, since content that came over the wire or from push_local has no
        // terminator.
        std::string text(static_cast<const char*>(message->content), static_cast<size_t>(message->size));
        kelvo_message_destroy(&message);
        return text;
    }

    int port_ = 0;
    kelvo_engine_t* engine_ = nullptr;
};

// ---- the exchange on one connection ---------------------------------------

TEST_F(Server, PushAnswersNothingAndPopAnswersTheMessage) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn client(port_);
    std::string push = push_request("jobs", "a", "hi");
    // Five bytes of header, eight of key, 2 + 4 for "jobs", 2 + 1 for "a", four of content size
    // and two of content make 28.
    ASSERT_EQ(push.size(), 28u);
    client.send_bytes(push);
    EXPECT_TRUE(client.silent_for(300));

    std::string pop = pop_request("jobs", "a", 5);
    // As for the push up to the topic, 22 bytes, then one byte of timeout.
    ASSERT_EQ(pop.size(), 23u);
    client.send_bytes(pop);
    // Spelled out byte by byte to check the wire format independently of message_response. The
    // body length 0x0F is 1 + 8 + 4 + 2 = 15.
    EXPECT_EQ(client.read(20), std::string("\x4C\x0F\x00\x00\x00\x00"
                                           "\x00\x00\x00\x00\x00\x00\x00\x00"
                                           "\x02\x00\x00\x00"
                                           "hi",
                                           20));
    // The server's queues are the engine's own: visible in-process too.
    push_local("jobs", "a", "local");
    client.send_bytes(pop);
    EXPECT_EQ(client.read(18 + 5), message_response("local"));
    client.send_bytes(push_request("jobs", "b", "remote"));
    // The pause checks that the push is not answered and gives the worker time to store it before
    // the local pop looks.
    EXPECT_TRUE(client.silent_for(200));
    EXPECT_EQ(pop_local("jobs", "b"), "remote");
}

struct FlagCase {
    const char* name;
    std::string pop;
};

// GoogleTest finds this by argument type and prints the name; otherwise a failure would dump the
// raw bytes of the struct.
void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

// Joins the existing fixture with a parameter, so start and push_local stay available to the
// parameterized test.
class ByteOrderFlag : public Server, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ByteOrderFlag, PopIsServedLikeTheLittleEndianForm) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    push_local("jobs", "a", "hi");
    Conn client(port_);
    client.send_bytes(GetParam().pop);
    // The expected answer has the little-endian flag for all three cases, so a request flagged
    // 0x42 does not switch the byte order of its response.
    EXPECT_EQ(client.read(20), message_response("hi"));
}

// In case B the length 0x12 is 18: eight bytes of key, six for "jobs", three for "a" and one of
// timeout. The literal is split before "a" because a hex escape would otherwise swallow that
// letter as another digit. The last case overwrites the flag with a zero byte and leaves the rest
// little-endian.
INSTANTIATE_TEST_SUITE_P(
    Flags, ByteOrderFlag,
    ::testing::Values(FlagCase{"L", pop_request("jobs", "a", 5)},
                      FlagCase{"B", std::string("\x42\x00\x00\x00\x12"
                                                "\x00\x00\x00\x00\x00\x00\x00\x01"
                                                "\x00\x04jobs\x00\x01"
                                                "a\x05",
                                                23)},
                      FlagCase{"unknown_flag_read_as_L", pop_request("jobs", "a", 5).replace(0, 1, 1, '\0')}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST_F(Server, FrameSentOneByteAtATimeIsServed) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    Conn client(port_);
    std::string requests = push_request("jobs", "a", "hi") + pop_request("jobs", "a", 5);
    // 28 + 23 = 51 separate writes. The worker has to keep a partial header or body between reads,
    // and must not answer before the pop's final byte is in.
    for (char byte : requests) {
        client.send_bytes(std::string_view(&byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(client.read(20), message_response("hi"));
}

TEST_F(Server, RequestsInOneWriteRunInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    Conn client(port_);
    client.send_bytes(push_request("jobs", "a", "1") + push_request("jobs", "a", "2") + pop_request("jobs", "a", 5) +
                      pop_request("jobs", "a", 5));
    // Each answer is 18 bytes plus one of content. Reading both at once also checks that nothing
    // comes between them.
    EXPECT_EQ(client.read(2 * 19), message_response("1") + message_response("2"));
}

TEST_F(Server, RequestAfterAPopIsReadOnlyOnceThePopHasAnswered) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    Conn client(port_);
    auto start_time = Clock::now();
    // Were the push read before the pop ended, the pop would get its message.
    client.send_bytes(pop_request("jobs", "late", 1) + push_request("jobs", "late", "x"));
    EXPECT_EQ(client.read(6), kNoMessage);
    double elapsed = seconds_since(start_time);
    // About one second passes if the pop waits out its timeout. A quick no-message answer would
    // fail here even though its bytes are right.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
    // The push behind the pop was held back and not dropped: its message is in the topic
    // afterwards.
    EXPECT_EQ(pop_local("jobs", "late"), "x");
}

TEST_F(Server, LargeMessageCrossesManyReadsAndWrites) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    std::string content(4 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        // The i / 251 term shifts the pattern as it goes, so a chunk that is lost, repeated or out
        // of place does not line up with the expected bytes again.
        content[i] = static_cast<char>(i * 7 + i / 251);
    }
    Conn client(port_);
    client.send_bytes(push_request("big", "a", content) + pop_request("big", "a", 5));
    // Not reading for a while fills the socket: the response must resume
    // where the socket stopped taking it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string expected = message_response(content);
    std::string got = client.read(expected.size(), 10000);
    ASSERT_EQ(got.size(), expected.size());
    // Compared as a bool so that a mismatch does not print four mebibytes of content.
    EXPECT_TRUE(got == expected);
    // A further exchange shows that the stream still stands at a frame boundary after the partial
    // writes.
    client.expect_round_trip("after-big");
}

// ---- malformed requests -----------------------------------------------------

struct BadCase {
    const char* name;
    std::string frame;
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadRequest : public Server, public ::testing::WithParamInterface<BadCase> {};

// One worker serves all three connections, so a malformed frame that upset the worker would show
// on good or fresh. The good one is opened first to cover a connection that already has state.
TEST_P(BadRequest, ClosesOnlyThatConnection) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    Conn good(port_);
    good.expect_round_trip("before");
    Conn bad(port_);
    bad.send_bytes(GetParam().frame);
    std::string answer;
    EXPECT_TRUE(bad.closed_within(3000, &answer));
    // The refusal is silent: the connection ends without an error response.
    EXPECT_EQ(answer, "");
    good.expect_round_trip("after");
    Conn fresh(port_);
    fresh.expect_round_trip("fresh");
}

// Key 2 is the batch pop, whose two four-byte numbers are missing here; 5 and -1 match no request
// used in these tests. The negative length is FF FF FF FF, which is -1. A four-byte body cannot
// hold the eight-byte key. The last case announces nine bytes of content and sends two.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadRequest,
    ::testing::Values(BadCase{"key_2", Frame().key(2).str("jobs").str("a").num(int8_t{1}).bytes()},
                      BadCase{"key_5", Frame().key(5).bytes()},
                      BadCase{"key_minus_1", Frame().key(-1).str("jobs").str("a").num(int8_t{1}).bytes()},
                      BadCase{"body_length_0", std::string("\x4C\x00\x00\x00\x00", 5)},
                      BadCase{"body_length_negative", std::string("\x4C\xFF\xFF\xFF\xFF", 5) + std::string(8, '\0')},
                      BadCase{"body_shorter_than_key", Frame().raw("\x01\x00\x00\x00").bytes()},
                      BadCase{"name_of_256_bytes", push_request(std::string(256, 'q'), "a", "hi")},
                      BadCase{"content_size_past_body", Frame().key(0).str("jobs").str("a").num(int32_t{9}).raw("hi").bytes()}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(Server, PeerThatClosesIsForgotten) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    {
        Conn gone(port_);
        // The bytes are ahead of the FIN in the stream, so the worker must still carry out the
        // push before it drops the connection.
        gone.send_bytes(push_request("jobs", "a", "kept"));
    }
    Conn next(port_);
    next.expect_round_trip("next");
    EXPECT_EQ(pop_local("jobs", "a"), "kept");
}

// How a peer leaves while its pop is parked: a FIN, a reset, or a FIN with
// a pipelined request still unread behind the pop.
enum class Leaving { fin, reset, fin_with_unread_bytes };

class PendingResponse : public Server, public ::testing::WithParamInterface<Leaving> {
  protected:
    void leave(Conn& conn) {
        if (GetParam() == Leaving::reset) {
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset instead of a FIN.
            linger reset{1, 0};
            setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        conn.close_now();
    }
    std::string pop_then_extra(const char* topic, int8_t timeout) {
        std::string bytes = pop_request("jobs", topic, timeout);
        if (GetParam() == Leaving::fin_with_unread_bytes) {
            // Seven bytes are the header and two bytes of the body. They lie in front of the FIN
            // in the stream, so the server cannot reach the end of the stream by reading without
            // first taking in bytes of the next request.
            bytes += push_request("jobs", "other", "x").substr(0, 7);
        }
        return bytes;
    }
};

// The pop answers a peer that is no longer there; the server carries on.
TEST_P(PendingResponse, PeerLeavingBeforeItsPopAnswersDoesNotHurtTheServer) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    {
        Conn leaving(port_);
        leaving.send_bytes(pop_then_extra("never", 1));
        leave(leaving);
    }
    // Longer than the pop's one second, so the server has tried to answer the departed peer before
    // the next connection arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Conn next(port_);
    next.expect_round_trip("next");
}

// A parked pop whose peer has gone must leave its topic at once instead of
// taking a message that can no longer be delivered.
TEST_P(PendingResponse, PeerLeavingDuringAnUnlimitedPopLosesNoMessage) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    {
        Conn leaving(port_);
        leaving.send_bytes(pop_then_extra("wanted", 0));
        // Lets the pop park first. If the peer left sooner, the server might meet the hang-up
        // before there was a waiter to remove.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        leave(leaving);
    }
    // A round trip after the departure shows the worker has seen it: the
    // hang-up is reported before the newer connection's request.
    Conn next(port_);
    next.expect_round_trip("next");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    push_local("jobs", "wanted", "kept");
    EXPECT_EQ(pop_local("jobs", "wanted"), "kept");
}

// The returned strings become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(LeavingKinds, PendingResponse,
                         ::testing::Values(Leaving::fin, Leaving::reset, Leaving::fin_with_unread_bytes),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                             switch (info.param) {
                             case Leaving::fin:
                                 return std::string("fin");
                             case Leaving::reset:
                                 return std::string("reset");
                             default:
                                 return std::string("fin_with_unread_bytes");
                             }
                         });

// ---- batches, sizes and stats --------------------------------------------------

std::string pop_many_request(std::string_view queue, std::string_view topic, int32_t timeout_ms, int32_t max_count) {
    // Unlike the single pop, the timeout is in milliseconds, 0 does not wait and -1 waits without
    // limit. The count must lie between 1 and 65535.
    return Frame().key(2).str(queue).str(topic).num(timeout_ms).num(max_count).bytes();
}

// A batch response for `contents`, each with address 0.
std::string batch_response(const std::vector<std::string>& contents) {
    Frame frame;
    // The count comes first, then 12 bytes and the content for each message. There is no status
    // byte: an empty batch is just a count of 0, nine bytes with the header, and {"a", "bb"} takes
    // 5 + 4 + 13 + 14 = 36.
    frame.num(static_cast<int32_t>(contents.size()));
    for (const std::string& content : contents) {
        frame.num(uint64_t{0}).num(static_cast<int32_t>(content.size())).raw(content);
    }
    return frame.bytes();
}

TEST_F(Server, PopManyAnswersUpToItsCountAndAnEmptyBatchAtItsTimeout) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    for (const char* content : {"a", "bb", "ccc"}) {
        push_local("jobs", "m", content);
    }
    Conn conn(port_);
    std::string two = batch_response({"a", "bb"});
    // Three messages are stored and two are asked for, so the third must stay for the next
    // request.
    conn.send_bytes(pop_many_request("jobs", "m", 1000, 2));
    EXPECT_EQ(conn.read(two.size()), two);
    std::string rest = batch_response({"ccc"});
    // The largest count allowed, with one message left: the batch leaves with what there is and
    // does not wait to fill up.
    conn.send_bytes(pop_many_request("jobs", "m", 1000, 65535));
    EXPECT_EQ(conn.read(rest.size()), rest);
    auto start_time = Clock::now();
    std::string none = batch_response({});
    conn.send_bytes(pop_many_request("jobs", "m", 300, 10));
    EXPECT_EQ(conn.read(none.size()), none);
    // Leaves 50 ms of slack under the 300 ms timeout.
    EXPECT_GE(seconds_since(start_time), 0.25);
    // A timeout of 0 does not wait.
    conn.send_bytes(pop_many_request("jobs", "m", 0, 10));
    EXPECT_EQ(conn.read(none.size(), 1000), none);
}

TEST_F(Server, ParkedPopManyIsAnsweredByTheNextPushes) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn waiter(port_);
    // With two workers the waiter sits on worker 0 and the producer on worker 1, so the wake-up
    // has to cross from one worker to the other.
    waiter.send_bytes(pop_many_request("jobs", "w", -1, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Conn producer(port_);
    producer.send_bytes(push_request("jobs", "w", "one") + push_request("jobs", "w", "two"));
    // The batch holds the first push, and what came before it was served.
    std::string answer = waiter.read(1 << 16, 1000);
    // The smallest valid answer is header, count, one message head and "one", 24 bytes. The read
    // asks for far more because the size of the batch is not known, so it takes its full second.
    ASSERT_GE(answer.size(), 5u + 4 + 12 + 3);
    // Both outcomes are right: the second push may or may not be stored by the time the parked
    // request collects its batch.
    EXPECT_TRUE(answer == batch_response({"one"}) || answer == batch_response({"one", "two"})) << answer.size();
    if (answer == batch_response({"one"})) {
        // When the batch held only the first message, the second must be in the topic and not lost
        // between the two.
        EXPECT_EQ(pop_local("jobs", "w"), "two");
    }
}

struct CountCase {
    const char* name;
    int32_t count;
};

class BadPopManyCount : public Server, public ::testing::WithParamInterface<CountCase> {};

TEST_P(BadPopManyCount, ClosesTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    push_local("jobs", "c", "kept");
    Conn conn(port_);
    conn.send_bytes(pop_many_request("jobs", "c", 0, GetParam().count));
    EXPECT_TRUE(conn.closed_within(2000));
    // The bad count is refused before anything is popped, so the stored message survives the
    // closed connection.
    EXPECT_EQ(pop_local("jobs", "c"), "kept");
}

// The values on either side of the allowed range, 0 and 65536, and one negative number.
INSTANTIATE_TEST_SUITE_P(Counts, BadPopManyCount,
                         ::testing::Values(CountCase{"zero", 0}, CountCase{"negative", -1},
                                           CountCase{"above_65535", 65536}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// A connection remembers the topic it named last; removing that topic must
// send its next push to the topic made anew, never to the FIFO taken out.
TEST_F(Server, RemovedTopicIsNotReachedThroughAConnectionsMemory) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    Conn conn(port_);
    conn.send_bytes(push_request("jobs", "r", "old"));
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine_, "jobs");
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // A push has no reply, so the stored size is polled until the message is there. Removing the
    // topic earlier would find nothing, or leave "old" to land in the new topic.
    while (kelvo_queue_size(queue, "r") == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kelvo_fifo_t* removed = kelvo_queue_remove_topic(kelvo_engine_get_queue(engine_, "jobs"), "r");
    ASSERT_NE(removed, nullptr);
    conn.send_bytes(push_request("jobs", "r", "new"));
    // Requests on one connection run in order, so this answer proves that the push before it has
    // been carried out.
    conn.expect_round_trip("sync");
    EXPECT_EQ(pop_local("jobs", "r"), "new");
    auto* old = static_cast<kelvo_message_t*>(kelvo_fifo_pop(removed, 1));
    ASSERT_NE(old, nullptr);
    // The length is given because the content carries no terminator.
    EXPECT_EQ(std::string(static_cast<const char*>(old->content), 3), "old");
    kelvo_message_destroy(&old);
    kelvo_fifo_destroy(&removed);
}

TEST_F(Server, SizeCountsStoredMessagesAndCreatesNothing) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    push_local("jobs", "s", "1");
    push_local("jobs", "s", "2");
    Conn conn(port_);
    // Sends a size request on the shared connection and returns its eight-byte number, or -1 when
    // the answer has another length or header. No expectation below uses -1, so a bad answer
    // fails. The bytes are copied as they are, which takes a little-endian host for granted.
    auto size_of = [&](std::string_view queue, std::string_view topic) {
        conn.send_bytes(Frame().key(3).str(queue).str(topic).bytes());
        std::string answer = conn.read(13);
        int64_t value = -1;
        if (answer.size() == 13 && answer.substr(0, 5) == std::string("L\x08\x00\x00\x00", 5)) {
            memcpy(&value, answer.data() + 5, sizeof value);
        }
        return value;
    };
    EXPECT_EQ(size_of("jobs", "s"), 2);
    EXPECT_EQ(size_of("jobs", "never"), 0);
    // An unknown queue gives 0 just like an unknown topic, and the lookup below shows that asking
    // did not create it.
    EXPECT_EQ(size_of("nobody", "s"), 0);
    EXPECT_EQ(kelvo_engine_find_queue(engine_, "nobody"), nullptr);
}

TEST_F(Server, StatsNameWhatTheEngineHolds) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    push_local("jobs", "s", "12345");
    Conn conn(port_);
    conn.send_bytes(Frame().key(4).bytes());
    // The body's length varies with the names in it, so the header is read first to learn how much
    // to ask for.
    std::string header = conn.read(5);
    ASSERT_EQ(header.size(), 5u);
    int32_t length = 0;
    memcpy(&length, header.data() + 1, sizeof length);
    std::string body = conn.read(static_cast<size_t>(length));
    ASSERT_EQ(body.size(), static_cast<size_t>(length));
    int32_t count = 0;
    memcpy(&count, body.data(), sizeof count);
    std::map<std::string, int64_t> stats;
    size_t at = 4;
    // Each entry is a two-byte name length, the name and an eight-byte value: "queues" takes 2 + 6
    // + 8 = 16 bytes. The second condition ends the loop when the count promises more entries than
    // the body holds.
    for (int32_t i = 0; i < count && at + 2 <= body.size(); ++i) {
        int16_t name_length = 0;
        memcpy(&name_length, body.data() + at, sizeof name_length);
        std::string name = body.substr(at + 2, static_cast<size_t>(name_length));
        at += 2 + static_cast<size_t>(name_length);
        int64_t value = 0;
        memcpy(&value, body.data() + at, sizeof value);
        at += sizeof value;
        stats[name] = value;
    }
    // The entries must fill the body exactly, with no bytes left over.
    EXPECT_EQ(at, body.size());
    // operator[] inserts 0 for a missing name, so a counter that was not sent fails against the
    // nonzero values here.
    EXPECT_EQ(stats["queues"], 1);
    EXPECT_EQ(stats["topics"], 1);
    EXPECT_EQ(stats["messages"], 1);
    EXPECT_EQ(stats["bytes"], 5);
    // The push was made inside the process, so the counter covers local pushes as well as those
    // from connections.
    EXPECT_EQ(stats["pushes"], 1);
    EXPECT_EQ(stats["connections"], 1);
    EXPECT_EQ(stats["max_message_size"], 512 << 20);
    // Checks that the name is present without fixing its value; operator[] could not tell a
    // missing name from a 0.
    EXPECT_EQ(stats.count("refused_connections"), 1u);
}

// ---- workers and parked pops -------------------------------------------------

TEST_F(Server, ParkedPopsLeaveTheirWorkerFreeForOtherConnections) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    std::vector<std::unique_ptr<Conn>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<Conn>(port_));
        waiting.back()->send_bytes(pop_request("jobs", "empty", 2));
    }
    auto start_time = Clock::now();
    Conn other(port_);
    // The limit of one second is below the two-second timeouts of the parked pops, so the answer
    // must come while they are still waiting.
    other.expect_round_trip("other", 1000);
    EXPECT_LT(seconds_since(start_time), 1.0);
    for (auto& conn : waiting) {
        EXPECT_EQ(conn->read(6, 5000), kNoMessage);
    }
    // The clock started after the pops were sent, so the bound is kept below their two seconds.
    EXPECT_GE(seconds_since(start_time), 1.5);
}

// As many waiting consumers as workers, then a producer: with pops that held
// their worker, the producer's connection could never be served.
TEST_F(Server, ProducerIsServedWhileEveryWorkerHasParkedConsumers) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn a(port_);
    Conn b(port_);
    a.send_bytes(pop_request("jobs", "t", 6));
    // The two consumers sit on different workers, so only the pause makes sure that a parks before
    // b. The order of the answers depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.send_bytes(pop_request("jobs", "t", 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Connections go to the workers in turn, so this third one lands on worker 0, together with
    // the parked a.
    Conn producer(port_);
    auto start_time = Clock::now();
    producer.send_bytes(push_request("jobs", "t", "one") + push_request("jobs", "t", "two"));
    // 18 bytes plus three of content. The limit is half the pops' six-second timeout, so an answer
    // within it comes from a push.
    std::string got_a = a.read(21, 3000);
    std::string got_b = b.read(21, 3000);
    EXPECT_LT(seconds_since(start_time), 3.0);
    // Handed in the order the pops parked.
    EXPECT_EQ(got_a, message_response("one"));
    EXPECT_EQ(got_b, message_response("two"));
}

int thread_count() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // /proc lists one entry per thread. The null test sits inside the condition so that a failed
    // opendir ends the loop with a count of 0.
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

TEST_F(Server, ZeroThreadsGivesEightWorkers) {
    ASSERT_NO_FATAL_FAILURE(create(0));
    // Some runtimes (ThreadSanitizer's) start a helper thread of their own
    // with the first thread of the process: let that happen first.
    std::thread([] {}).join();
    // Counted before run, so that the difference below leaves out the threads the process already
    // had.
    int before = thread_count();
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    EXPECT_EQ(thread_count() - before, 8 + 1) << "eight workers and the accept thread";
}

// Waiters are served in the order they arrived, whether a thread of the
// host or a connection.
TEST_F(Server, LocalAndRemoteWaitersAreServedInArrivalOrder) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    std::string local_got[2];
    std::vector<std::thread> locals;
    std::vector<std::unique_ptr<Conn>> remotes;
    // remote, local, remote, local: each given time to park before the next.
    for (int i = 0; i < 4; ++i) {
        if (i % 2 == 0) {
            remotes.push_back(std::make_unique<Conn>(port_));
            remotes.back()->send_bytes(pop_request("jobs", "order", 10));
        } else {
            // i is captured by value because the loop changes it. The threads with i = 1 and 3
            // write to slots 0 and 1, so they share no element.
            locals.emplace_back([this, &local_got, i] {
                kelvo_message_t* message = kelvo_queue_pop(kelvo_engine_get_queue(engine_, "jobs"), "order", 10);
                if (message != nullptr) {
                    local_got[i / 2].assign(static_cast<const char*>(message->content),
                                            static_cast<size_t>(message->size));
                    kelvo_message_destroy(&message);
                }
            });
        }
        // Arrival order is what is being tested, and it spans threads and connections, so each
        // waiter gets time to park before the next starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const char* content : {"m0", "m1", "m2", "m3"}) {
        push_local("jobs", "order", content);
    }
    // Joining comes before local_got is read, since the threads write to it without a lock.
    for (auto& thread : locals) {
        thread.join();
    }
    EXPECT_EQ(remotes[0]->read(20), message_response("m0"));
    EXPECT_EQ(local_got[0], "m1");
    EXPECT_EQ(remotes[1]->read(20), message_response("m2"));
    EXPECT_EQ(local_got[1], "m3");
}

// Raises the soft descriptor limit for tests that open a thousand
// connections (each costs this process two descriptors), and restores it.
class ManyDescriptors {
  public:
    explicit ManyDescriptors(rlim_t wanted) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        // A process may raise its soft limit up to the hard one, so the wish is capped there. The
        // limit is then read back, and ok() tells whether the wanted number was reached.
        raised.rlim_cur = std::min(wanted, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        ok_ = raised.rlim_cur >= wanted;
    }
    // Runs at the end of the test body, before TearDown destroys the engine. Lowering the limit
    // does not close descriptors that are already open above it.
    ~ManyDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST_F(Server, AThousandConsumersParkedOnOneWorkerGetOneMessageEach) {
    constexpr int kConsumers = 1000;
    // A thousand connections take 2000 descriptors, client and server ends together; asking for
    // 4000 leaves room for everything else.
    ManyDescriptors limit(4 * kConsumers);
    if (!limit.ok()) {
        GTEST_SKIP() << "cannot open enough descriptors";
    }
    ASSERT_NO_FATAL_FAILURE(start(1));
    std::vector<std::unique_ptr<Conn>> consumers;
    for (int i = 0; i < kConsumers; ++i) {
        consumers.push_back(std::make_unique<Conn>(port_));
        // Sixty seconds outlast the setup and the burst, so no consumer should time out before its
        // message comes.
        consumers.back()->send_bytes(pop_request("jobs", "many", 60));
    }
    // All parked before the producer connects: a round trip on a connection
    // made after them is served only after their requests.
    Conn probe(port_);
    probe.expect_round_trip("probe", 10000);
    Conn producer(port_);
    std::string burst;
    for (int i = 0; i < kConsumers; ++i) {
        char content[8];
        // The fixed width gives every message four characters, and so every answer 22 bytes.
        snprintf(content, sizeof content, "%04d", i);
        burst += push_request("jobs", "many", content);
    }
    auto start_time = Clock::now();
    producer.send_bytes(burst);
    std::vector<bool> seen(kConsumers, false);
    for (auto& consumer : consumers) {
        std::string answer = consumer->read(22, 20000);
        ASSERT_EQ(answer.size(), 22u);
        // The content starts after the 18 bytes in front of it; "0042" reads as 42.
        int index = std::stoi(answer.substr(18));
        EXPECT_FALSE(seen[static_cast<size_t>(index)]) << "message " << index << " delivered twice";
        // A thousand answers without a repeated index mean that every message was delivered once.
        seen[static_cast<size_t>(index)] = true;
    }
    EXPECT_LT(seconds_since(start_time), 30.0);
    // Nothing may be left over, so this pop waits out its second.
    EXPECT_EQ(pop_local("jobs", "many"), "<none>");
}

TEST_F(Server, OneMessageGoesToExactlyOneOfTwoWaitingPoppers) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn a(port_); // worker 0
    Conn b(port_); // worker 1
    a.send_bytes(pop_request("jobs", "x", 3));
    b.send_bytes(pop_request("jobs", "x", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start_time = Clock::now();
    push_local("jobs", "x", "only");
    // The message answers at once; the loser answers only at its timeout.
    pollfd both[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    // The 1500 ms end well before the pops' three-second timeout, so the one ready descriptor is
    // due to the message and not to a timeout.
    ASSERT_EQ(poll(both, 2, 1500), 1) << "expected exactly one prompt answer";
    Conn& winner = (both[0].revents & POLLIN) ? a : b;
    Conn& loser = (both[0].revents & POLLIN) ? b : a;
    EXPECT_EQ(winner.read(18 + 4), message_response("only"));
    EXPECT_EQ(loser.read(6), kNoMessage);
    // The pops started about 0.3 seconds before the clock, so the loser's answer is due near 2.7
    // seconds. An answer much earlier would mean that its wait was cut short.
    EXPECT_GE(seconds_since(start_time), 2.0);
}

TEST_F(Server, UnlimitedPopIsWokenByAnotherClientsPush) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn waiter(port_); // worker 0
    Conn pusher(port_); // worker 1
    waiter.send_bytes(pop_request("jobs", "w", 0));
    // Silence for longer than a second shows that 0 is not treated as a short timeout in whole
    // seconds.
    EXPECT_TRUE(waiter.silent_for(1500));
    pusher.send_bytes(push_request("jobs", "w", "wake"));
    EXPECT_EQ(waiter.read(18 + 4), message_response("wake"));
}

// ---- lifecycle ----------------------------------------------------------------

TEST_F(Server, ClientConnectingBeforeRunIsServedOnceRunning) {
    ASSERT_NO_FATAL_FAILURE(create(1));
    // The kernel completes the connection into the listen backlog, so connect and send succeed
    // although nothing accepts yet.
    Conn early(port_);
    early.send_bytes(push_request("jobs", "a", "hi") + pop_request("jobs", "a", 5));
    EXPECT_TRUE(early.silent_for(300));
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    EXPECT_EQ(early.read(20), message_response("hi"));
}

TEST_F(Server, RunWhileRunningChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    // A repeated run reports success, so a caller need not know whether the engine is already
    // running.
    EXPECT_EQ(kelvo_engine_run(engine_), 0);
    Conn a(port_); // worker 0
    a.send_bytes(pop_request("jobs", "empty", 2));
    EXPECT_EQ(kelvo_engine_run(engine_), 0);
    // Had run started the loop anew, b would land on worker 0, behind a's
    // waiting pop, instead of on worker 1.
    Conn b(port_);
    b.expect_round_trip("b", 1000);
    EXPECT_EQ(a.read(6), kNoMessage);
}

TEST_F(Server, StopThenRunServesTheOpenConnectionsAgain) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn waiter(port_); // worker 0, in a pop without limit
    Conn other(port_);  // worker 1
    waiter.send_bytes(pop_request("jobs", "never", 0));
    other.expect_round_trip("before");
    // The stop must find the pop already waiting; one read after it would
    // be served by the next run, without limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto start_time = Clock::now();
    ASSERT_EQ(kelvo_engine_stop(engine_), 0);
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    // The waiting pop has no time limit, so stop has to end it actively; waiting for it would hang
    // here.
    EXPECT_LT(seconds_since(start_time), 1.0);

    // The pop gave up with no message when the loop stopped; its answer,
    // queued meanwhile, leaves once the loop runs again.
    EXPECT_EQ(waiter.read(6), kNoMessage);
    waiter.expect_round_trip("waiter");
    other.expect_round_trip("after");
    // The older connections survive the restart, and this one shows that accepting has resumed
    // too.
    Conn fresh(port_);
    fresh.expect_round_trip("fresh");
}

TEST_F(Server, StoppedLoopAcceptsNothingUntilRunAgain) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_EQ(kelvo_engine_stop(engine_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Conn late(port_); // completes into the backlog
    late.send_bytes(push_request("jobs", "a", "hi") + pop_request("jobs", "a", 5));
    // The connection and its requests wait in the kernel; an answer here would mean that a stopped
    // engine still serves.
    EXPECT_TRUE(late.silent_for(300));
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    EXPECT_EQ(late.read(20), message_response("hi"));
}

TEST_F(Server, DestroyEndsAWaitingPopAndClosesEveryConnection) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn waiter(port_); // worker 0
    Conn idle(port_);   // worker 1
    idle.expect_round_trip("idle");
    // One parked pop and twenty pipelined behind it.
    std::string pops;
    // Each of these pops would wait without limit. Destroy must not run the twenty behind the
    // parked one, since every one of them would start a new wait.
    for (int i = 0; i < 21; ++i) {
        pops += pop_request("jobs", "never", 0);
    }
    waiter.send_bytes(pops);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto start_time = Clock::now();
    kelvo_engine_destroy(&engine_);
    // Measures destroy alone, which has to end the parked pop and join the workers before it
    // returns.
    EXPECT_LT(seconds_since(start_time), 1.0);
    EXPECT_EQ(engine_, nullptr);
    EXPECT_TRUE(idle.closed_within(2000));
    std::string unsent;
    EXPECT_TRUE(waiter.closed_within(2000, &unsent));
    // At most one answer may get out, that of the parked pop. Whether it is sent before the close
    // depends on timing, so both outcomes are accepted.
    EXPECT_TRUE(unsent.empty() || unsent == kNoMessage);
}

TEST_F(Server, ShutdownServerStopsListeningButKeepsTheQueues) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    Conn client(port_);
    client.expect_round_trip("before");
    push_local("jobs", "a", "kept");
    kelvo_engine_shutdown_server(engine_);
    // The second call checks that shutting down twice is harmless.
    kelvo_engine_shutdown_server(engine_);
    EXPECT_TRUE(client.closed_within(2000));
    // A plain socket is used because Conn records a failed connect as a test failure, and here
    // failure is what is expected.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "still listening";
    close(fd);
    // Shutdown is final, unlike stop: the engine cannot be run again, but its queues still work in
    // the process.
    EXPECT_EQ(kelvo_engine_run(engine_), -1);
    EXPECT_EQ(pop_local("jobs", "a"), "kept");
}

TEST_F(Server, DestroyOfALoopThatNeverRanClosesItsBacklog) {
    ASSERT_NO_FATAL_FAILURE(create(1));
    Conn early(port_);
    // The connection was never accepted, so no worker knows of it; closing the listening socket is
    // what ends it.
    kelvo_engine_destroy(&engine_);
    EXPECT_TRUE(early.closed_within(2000));
}

TEST_F(Server, NegativeThreadCountCannotRun) {
    // Creating the engine accepts the bad count, and run is what refuses it. Stop still succeeds
    // and the queues stay usable without a server.
    ASSERT_NO_FATAL_FAILURE(create(-1));
    EXPECT_EQ(kelvo_engine_run(engine_), -1);
    EXPECT_EQ(kelvo_engine_stop(engine_), 0);
    push_local("jobs", "a", "local");
    EXPECT_EQ(pop_local("jobs", "a"), "local");
}

int open_descriptor_count() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
        // The descriptor that opendir itself uses is left out, so two counts can be compared. The
        // dot test comes first because std::stoi throws on "." and "..".
        count += entry->d_name[0] != '.' && std::stoi(entry->d_name) != dirfd(fds) ? 1 : 0;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return count;
}

TEST_F(Server, RunThatCannotMakeItsWorkersUndoesItselfAndCanBeRetried) {
    ASSERT_NO_FATAL_FAILURE(create(4));
    // Connected before the limit drops, so that this client's own descriptor exists already and
    // the failed run can be checked against a waiting connection.
    Conn early(port_);
    int count_before = open_descriptor_count();

    // New descriptors get the lowest free numbers: a limit two above the
    // lowest lets at most two of the four worker epoll instances be made.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // Frees the number again: it was opened just to learn the lowest free one.
    close(probe);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If the probe got 9, the limit is 11 and 9
    // and 10 are the highest numbers left to hand out.
    tight.rlim_cur = static_cast<rlim_t>(probe + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int result = kelvo_engine_run(engine_);
    // Restored before the result is checked, because the checks below open descriptors themselves.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(open_descriptor_count(), count_before) << "a failed run left descriptors open";
    // The failed run must leave the waiting connection in the backlog, neither answered nor
    // closed, for the second run to pick up.
    EXPECT_TRUE(early.silent_for(300));
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    early.expect_round_trip("early");
}

TEST_F(Server, SecondEngineOnABusyPortCannotRunAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Creating an engine on a port in use still gives an engine; the conflict is reported by run.
    kelvo_engine_t* second = kelvo_engine_create("tcp", "127.0.0.1", port_, 1);
    ASSERT_NE(second, nullptr);
    // Past the rate limit's window that other cases' lines may have used.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Capturing starts after the pause and just before run, so the exact comparison below covers
    // what that one call writes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvo_engine_run(second), -1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "kelvoq: cannot serve on tcp://127.0.0.1:" + std::to_string(port_) + ": address already in use\n");
    kelvo_engine_destroy(&second);
    // The first one never noticed.
    Conn client(port_);
    client.expect_round_trip("still-mine");
}

TEST_F(Server, EnginesThatBothAskForItShareOnePort) {
    port_ = free_port();
    ASSERT_GT(port_, 0);
    kelvo_listen_options_t shared;
    // Clears the fields this test does not set, so that they do not hold stray values.
    memset(&shared, 0, sizeof shared);
    shared.reuse_port = 1;
    engine_ = kelvo_engine_create_with("tcp", "127.0.0.1", port_, 1, &shared);
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    kelvo_engine_t* second = kelvo_engine_create_with("tcp", "127.0.0.1", port_, 1, &shared);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(kelvo_engine_run(second), 0);
    // Each connection lands on one of the two; either serves it whole.
    for (int i = 0; i < 4; ++i) {
        // Push and pop travel on the same connection and so reach the same engine. Split over two
        // connections, they could land on engines with separate queues.
        Conn client(port_);
        client.expect_round_trip("shared-" + std::to_string(i));
    }
    // The fixture destroys engine_ alone, so the second engine has to be released here.
    kelvo_engine_destroy(&second);
}

// ---- what the loop does to the host process -----------------------------------

// Blocked-signal mask of every thread of this process, by thread id, from
// /proc.
std::map<std::string, uint64_t> thread_signal_masks() {
    std::map<std::string, uint64_t> masks;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return masks;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread that ends between the listing and this open leaves an unreadable file, and it
        // then gets no entry in the map.
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                // Skips the seven characters of "SigBlk:"; std::stoull passes over the white space
                // and reads the mask as hexadecimal.
                masks[entry->d_name] = std::stoull(line.substr(7), nullptr, 16);
            }
        }
    }
    closedir(tasks);
    return masks;
}

TEST_F(Server, LoopThreadsBlockSignalsAndTheCallersMaskIsKept) {
    ASSERT_NO_FATAL_FAILURE(create(2));
    uint64_t host_signals = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
        // Signal n is bit n - 1 in the mask from /proc, so SIGINT, which is 2, gives 0x2.
        host_signals |= uint64_t{1} << (signal - 1);
    }
    sigset_t before;
    // With a null new set this call changes nothing and just reports the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    std::map<std::string, uint64_t> threads_before = thread_signal_masks();
    ASSERT_EQ(kelvo_engine_run(engine_), 0);

    // Compare by thread id: a sanitizer runtime may start threads of its own.
    int started = 0;
    for (const auto& [tid, mask] : thread_signal_masks()) {
        if (threads_before.count(tid) == 0) {
            ++started;
            // Signals sent to the process go to a thread that does not block them, so blocking
            // them here leaves them to the host's own threads.
            EXPECT_EQ(mask & host_signals, host_signals) << "thread " << tid;
        }
    }
    EXPECT_GE(started, 3); // two workers and the accept thread
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int signal = 1; signal < 32; ++signal) {
        // A new thread inherits the mask of its creator. If run changes the caller's mask to start
        // its threads, it must put the old one back.
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << "signal " << signal;
    }
}

TEST_F(Server, EveryDescriptorOfTheLoopIsCloseOnExec) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    Conn a(port_);
    Conn b(port_);
    a.expect_round_trip("a");
    b.expect_round_trip("b");
    int checked = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator, so one byte of the zeroed buffer is held back for it.
        // Entries that cannot be read are skipped.
        if (readlink(path.c_str(), target, sizeof target - 1) < 0) {
            continue;
        }
        std::string_view kind(target);
        if (kind.rfind("socket:", 0) == 0 || kind == "anon_inode:[eventpoll]") {
            int fd = std::stoi(entry->d_name);
            // A descriptor without this flag would stay open in programs the host starts, and
            // could keep a port or a connection alive after the engine has closed it.
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << kind << " on descriptor " << fd;
            ++checked;
        }
    }
    closedir(fds);
    // Listening socket, accept epoll, two worker epolls, two accepted
    // sockets, and the test's own two clients.
    EXPECT_GE(checked, 8);
}

} // namespace
