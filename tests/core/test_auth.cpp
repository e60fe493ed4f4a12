// The token handshake: HMAC-SHA256 against published vectors, and a real
// server that must serve nothing to a connection before it has answered
// its challenge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth.h"
#include "engine.h"
#include "utils.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::Frame;

// High nibble first, so byte 0xb0 becomes "b0" and the result compares directly with the published
// digests.
std::string hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// ---- HMAC-SHA256 ------------------------------------------------------------

struct Vector {
    // Keys and messages are strings with their own length, so the sizes handed to the hash come
    // from size() and not from a search for a terminator.
    std::string key;
    std::string data;
    const char* mac;
};

// RFC 4231, test cases 1, 2 and 6 (a key longer than the block is hashed
// first), plus an empty message.
TEST(AuthHmac, MatchesPublishedVectors) {
    const Vector vectors[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"key", "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
    };
    for (const Vector& v : vectors) {
        uint8_t mac[KELVO_AUTH_MAC_SIZE];
        ASSERT_EQ(kelvo_auth_hmac_sha256(v.key.data(), v.key.size(), v.data.data(), v.data.size(), mac), 0);
        EXPECT_EQ(hex(mac, sizeof mac), v.mac) << "key of " << v.key.size() << " bytes";
    }
}

// Recomputes the answer from its parts: the token is the HMAC key, and the message is the label
// followed by the whole challenge, version and flags bytes included. A client written from scratch
// has to build the same bytes in the same order.
TEST(AuthHmac, AnswerCoversLabelAndWholeChallenge) {
    const std::string token = "s3cret token";
    kelvo_auth_t* auth = kelvo_auth_create(token.data(), token.size());
    ASSERT_NE(auth, nullptr);
    uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE];
    ASSERT_EQ(kelvo_auth_challenge(challenge), 0);
    EXPECT_EQ(challenge[0], KELVO_AUTH_VERSION);
    EXPECT_EQ(challenge[1], 0);

    std::string text = KELVO_AUTH_LABEL;
    text.append(reinterpret_cast<const char*>(challenge), sizeof challenge);
    uint8_t by_hand[KELVO_AUTH_MAC_SIZE];
    uint8_t answer[KELVO_AUTH_MAC_SIZE];
    ASSERT_EQ(kelvo_auth_hmac_sha256(token.data(), token.size(), text.data(), text.size(), by_hand), 0);
    ASSERT_EQ(kelvo_auth_answer(auth, challenge, answer), 0);
    EXPECT_EQ(kelvo_auth_equal(answer, by_hand, sizeof answer), 1);

    // Any byte of the challenge changes the answer, the flags included.
    for (size_t at : {size_t{0}, size_t{1}, size_t{2}, sizeof challenge - 1}) {
        uint8_t changed[KELVO_AUTH_CHALLENGE_SIZE];
        memcpy(changed, challenge, sizeof changed);
        changed[at] ^= 1;
        uint8_t other[KELVO_AUTH_MAC_SIZE];
        ASSERT_EQ(kelvo_auth_answer(auth, changed, other), 0);
        EXPECT_EQ(kelvo_auth_equal(answer, other, sizeof answer), 0) << "byte " << at;
    }
    // Nonces do not repeat.
    uint8_t second[KELVO_AUTH_CHALLENGE_SIZE];
    ASSERT_EQ(kelvo_auth_challenge(second), 0);
    // The comparison starts at byte 2 because the version and flags bytes are the same in every
    // challenge.
    EXPECT_NE(memcmp(challenge + 2, second + 2, KELVO_AUTH_NONCE_SIZE), 0);

    kelvo_auth_destroy(&auth);
    EXPECT_EQ(auth, nullptr);
    // The first destroy nulled the handle, and a second one on it must do nothing.
    kelvo_auth_destroy(&auth);
    // An empty token is refused at creation, so no authenticator with an empty key can exist.
    EXPECT_EQ(kelvo_auth_create("", 0), nullptr);
}

// ---- the server's side --------------------------------------------------------

constexpr std::string_view kToken = "the right token";

// One raw client connection with a bounded read.
class Conn {
  public:
    // Connects over loopback and records the outcome instead of failing, so that code running in
    // worker threads can use it too. TCP_NODELAY keeps small frames from being held back to be
    // merged with later ones.
    explicit Conn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The destructor closes the descriptor, so a copy would close it twice.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close(fd_); }

    bool ok() const { return ok_; }

    // Loops over short sends. MSG_NOSIGNAL turns a write to a closed connection into an error
    // return; otherwise SIGPIPE would end the test program. True means the kernel took the bytes,
    // not that the server has read them.
    bool send_bytes(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Up to `count` bytes: fewer when the peer closes or `timeout_ms` runs
    // out. *closed tells which.
    std::string read(size_t count, bool* closed = nullptr, int timeout_ms = 5000) {
        std::string out;
        if (closed != nullptr) {
            *closed = false;
        }
        // One deadline covers the whole call: each poll gets only the time that is left, so a peer
        // that trickles bytes cannot stretch the wait.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            char buffer[4096];
            // Never takes more than was asked for, so the bytes of a following frame stay in the
            // socket for the next read.
            ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) {
                // A reset counts as a close because TCP may send one when the peer closes with
                // unread data still queued. When all `count` bytes arrive, *closed stays false
                // even if the peer has closed since.
                if (closed != nullptr) {
                    *closed = n == 0 || errno == ECONNRESET;
                }
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // True when the server closes the connection within `ms`, whatever it
    // sends first.
    bool closed_within(int ms) {
        bool closed = false;
        // The large count makes the read drain whatever arrives, up to 1 MiB, instead of stopping
        // at the first reply; only a close or the time limit is meant to end it.
        read(1 << 20, &closed, ms);
        return closed;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

const size_t kChallengeFrame = KELVO_HEADER_SIZE + KELVO_AUTH_CHALLENGE_BODY;
// The acceptance frame: the byte-order flag, a body length of 1 stored low byte first, and one
// zero byte as the body. The explicit length 6 is needed because the literal contains zero bytes,
// at the first of which a plain C string would end.
const std::string kAccepted("L\x01\x00\x00\x00\x00", 6);

// The challenge in a challenge frame, after checking the frame's shape.
bool challenge_of(const std::string& frame, uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE]) {
    int64_t key = KELVO_AUTH_CHALLENGE_KEY;
    std::string head = Frame().num(key).bytes().substr(0, KELVO_HEADER_SIZE + 8);
    int32_t body = KELVO_AUTH_CHALLENGE_BODY;
    memcpy(&head[1], &body, sizeof body);
    if (frame.size() != kChallengeFrame || frame.compare(0, head.size(), head) != 0) {
        return false;
    }
    memcpy(challenge, frame.data() + head.size(), KELVO_AUTH_CHALLENGE_SIZE);
    return true;
}

// The body is the key, the version byte, a zero byte and the MAC. The version is a parameter, but
// the byte can also be patched in the finished frame, at offset 8 of the body.
std::string answer_frame(const uint8_t mac[KELVO_AUTH_MAC_SIZE], uint8_t version = KELVO_AUTH_VERSION) {
    return Frame()
        .key(KELVO_AUTH_ANSWER_KEY)
        .num(version)
        .num(uint8_t{0})
        .raw(std::string_view(reinterpret_cast<const char*>(mac), KELVO_AUTH_MAC_SIZE))
        .bytes();
}

// The answer frame to a connection's challenge under `token`; empty when
// the challenge did not come.
std::string answer_for(Conn& conn, std::string_view token) {
    uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE];
    if (!challenge_of(conn.read(kChallengeFrame), challenge)) {
        return "";
    }
    kelvo_auth_t* auth = kelvo_auth_create(token.data(), token.size());
    uint8_t mac[KELVO_AUTH_MAC_SIZE];
    // The checks short-circuit, so `mac` is used only when it was filled in. Destroy runs either
    // way, as it accepts a null handle.
    bool made = auth != nullptr && kelvo_auth_answer(auth, challenge, mac) == 0;
    kelvo_auth_destroy(&auth);
    return made ? answer_frame(mac) : "";
}

// A push of "hi" followed by a pop of one message from the same topic. The push has no reply of
// its own, so the first bytes to come back are the message.
std::string round_trip(std::string_view topic) {
    return wire::push_frame("q", topic, "hi").bytes() + wire::pop_frame("q", topic, 1).bytes();
}

// The reply to that pop. The int32 value 2 is the length of "hi".
const std::string kMessageHi =
    Frame().num(int8_t{0}).num(uint64_t{0}).num(int32_t{2}).raw("hi").bytes();

// Starts a fresh engine with two workers for each test, so counters begin at zero and a test can
// compare them with exact numbers. The token is set before the engine runs, so no connection is
// accepted without a challenge.
class AuthServer : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = wire::free_port();
        ASSERT_GT(port_, 0);
        engine_ = kelvo_engine_create("tcp", "127.0.0.1", port_, 2);
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(kelvo_engine_set_auth_token(engine_, kToken.data(), kToken.size()), 0);
        ASSERT_EQ(kelvo_engine_auth_required(engine_), 1);
        ASSERT_EQ(kelvo_engine_run(engine_), 0);
    }
    void TearDown() override { kelvo_engine_destroy(&engine_); }

    kelvo_engine_stats_t stats() {
        kelvo_engine_stats_t figures;
        kelvo_engine_get_stats(engine_, &figures);
        return figures;
    }

    int port_ = 0;
    kelvo_engine_t* engine_ = nullptr;
};

TEST_F(AuthServer, RightAnswerIsAcceptedAndThenServed) {
    Conn conn(port_);
    ASSERT_TRUE(conn.ok());
    std::string answer = answer_for(conn, kToken);
    ASSERT_FALSE(answer.empty()) << "no challenge frame";
    // Answer and requests in one write: the server reads them in order.
    ASSERT_TRUE(conn.send_bytes(answer + round_trip("ok")));
    // One exact comparison covers both content and order: the acceptance comes first, then the
    // message, with nothing in between.
    EXPECT_EQ(conn.read(kAccepted.size() + kMessageHi.size()), kAccepted + kMessageHi);
    // A second answer once in is an unknown request like any other: closed,
    // but not an authentication failure.
    ASSERT_TRUE(conn.send_bytes(answer));
    EXPECT_TRUE(conn.closed_within(3000));
    EXPECT_EQ(stats().auth_failures, 0);
}

struct Refusal {
    const char* name;
    // What the peer sends once it has the challenge (given as `good`, the
    // right answer to it, and `replayed`, a right answer to another
    // connection's challenge).
    std::string (*send)(const std::string& good, const std::string& replayed);
};

const Refusal kRefusals[] = {
    {"request before the answer", [](const std::string&, const std::string&) { return round_trip("pre"); }},
    {"stats before the answer", [](const std::string&, const std::string&) { return Frame().key(4).bytes(); }},
    {"wrong token",
     [](const std::string& good, const std::string&) {
         std::string wrong = good;
         // Flips one bit in the last byte of the MAC. The frame stays well formed, so the only
         // ground for refusing it is the MAC itself, and the round trip behind it must not be
         // served.
         wrong.back() ^= 0x01;
         return wrong + round_trip("wrong");
     }},
    {"replayed answer", [](const std::string&, const std::string& replayed) { return replayed + round_trip("replay"); }},
    {"answer too short",
     [](const std::string& good, const std::string&) {
         std::string shorter = good.substr(0, good.size() - 1);
         // The length field is rewritten to match the missing byte. With the old length the server
         // would see an incomplete frame and wait for the rest instead of refusing it.
         int32_t body = static_cast<int32_t>(shorter.size()) - KELVO_HEADER_SIZE;
         memcpy(&shorter[1], &body, sizeof body);
         return shorter;
     }},
    {"answer with trailing bytes",
     [](const std::string& good, const std::string&) {
         std::string longer = good + "x";
         // Here too the length is corrected, so the extra byte belongs to the answer's body and is
         // not read as the start of another request.
         int32_t body = static_cast<int32_t>(longer.size()) - KELVO_HEADER_SIZE;
         memcpy(&longer[1], &body, sizeof body);
         return longer;
     }},
    {"unknown version",
     [](const std::string& good, const std::string&) {
         std::string other = good;
         // Offset 8 in the body is the version byte, right after the key. The MAC is still the
         // right one for this challenge, so the version alone has to cause the refusal.
         other[KELVO_HEADER_SIZE + 8] = KELVO_AUTH_VERSION + 1;
         return other;
     }},
};

// Runs each refusal on a connection of its own and expects the failure count to grow by exactly
// one each time. The connection that only supplies the recorded answer closes without sending one,
// and that must not be counted.
TEST_F(AuthServer, EveryOtherFirstRequestIsClosedAndCounted) {
    int64_t expected = 0;
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        // A first connection's right answer, recorded and never sent there.
        Conn first(port_);
        std::string recorded = answer_for(first, kToken);
        ASSERT_FALSE(recorded.empty());

        Conn conn(port_);
        std::string good = answer_for(conn, kToken);
        ASSERT_FALSE(good.empty());
        ASSERT_TRUE(conn.send_bytes(refusal.send(good, recorded)));
        bool closed = false;
        // A single byte is enough to fail: if the server sent anything at all, the read would end
        // with `closed` still false.
        std::string got = conn.read(1, &closed);
        EXPECT_TRUE(closed) << "got " << got.size() << " bytes instead";
        // Read as soon as the close is seen, so this relies on the server counting the failure
        // before it closes the connection.
        EXPECT_EQ(stats().auth_failures, ++expected);
    }
    // Nothing any of them sent reached a queue.
    EXPECT_EQ(stats().pushes, 0);
    EXPECT_EQ(stats().queues, 0);
}

// The answer is computed, which proves that the challenge arrived, but never sent. After 300 ms of
// silence the connection must still be open and count as a connection, not as a failure.
TEST_F(AuthServer, ConnectionThatNeverAnswersStaysOpenUncounted) {
    Conn conn(port_);
    EXPECT_FALSE(answer_for(conn, kToken).empty());
    EXPECT_FALSE(conn.closed_within(300));
    EXPECT_EQ(stats().auth_failures, 0);
    EXPECT_EQ(stats().loop.connections, 1);
}

// Does without the fixture, which always sets a token.
TEST(AuthOff, NoChallengeAndTheAnswerKeyIsUnknown) {
    int port = wire::free_port();
    kelvo_engine_t* engine = kelvo_engine_create("tcp", "127.0.0.1", port, 1);
    ASSERT_NE(engine, nullptr);
    // Set and cleared again: the engine is back to today's protocol.
    ASSERT_EQ(kelvo_engine_set_auth_token(engine, "x", 1), 0);
    // A null token of length 0 switches authentication off again, and that has to happen before
    // the engine runs.
    ASSERT_EQ(kelvo_engine_set_auth_token(engine, nullptr, 0), 0);
    EXPECT_EQ(kelvo_engine_auth_required(engine), 0);
    ASSERT_EQ(kelvo_engine_run(engine), 0);
    {
        Conn conn(port);
        ASSERT_TRUE(conn.send_bytes(round_trip("plain")));
        // A challenge frame would arrive ahead of the reply and break this comparison, so equality
        // also shows that none was sent.
        EXPECT_EQ(conn.read(kMessageHi.size()), kMessageHi);
        uint8_t mac[KELVO_AUTH_MAC_SIZE] = {};
        ASSERT_TRUE(conn.send_bytes(answer_frame(mac)));
        // Without a token the answer key is just an unknown request: the connection is closed, but
        // the failure counter below stays at 0.
        EXPECT_TRUE(conn.closed_within(3000));
    }
    kelvo_engine_stats_t figures;
    kelvo_engine_get_stats(engine, &figures);
    EXPECT_EQ(figures.auth_failures, 0);
    kelvo_engine_destroy(&engine);
}

// Many connections handshake at once on two workers: the challenge is made
// on the accept thread and sent by the worker, so every connection crosses
// that hand-over. A third of them answer wrongly.
TEST_F(AuthServer, StressManyConcurrentHandshakes) {
    // 6 threads of 40 rounds make 240 handshakes. The rule (t + round) % 3 == 0 picks 80 of them
    // to answer wrongly, which leaves 160 to be served.
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. The counters
        // are shared by reference and outlive the threads, which are joined before the function
        // returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Conn conn(port_);
                bool wrong = (t + round) % 3 == 0;
                std::string answer = answer_for(conn, wrong ? std::string_view("not it") : kToken);
                // One topic per thread: its connections follow one another, so each pop finds the
                // message its own connection pushed and no other thread can take it.
                std::string topic = "t" + std::to_string(t);
                if (answer.empty() || !conn.send_bytes(answer + round_trip(topic))) {
                    broken++;
                    continue;
                }
                bool closed = false;
                std::string got = conn.read(kAccepted.size() + kMessageHi.size(), &closed);
                // A refusal counts only if the server closed without sending a byte; a timeout, or
                // an acceptance followed by a close, ends up in `broken`.
                if (wrong && closed && got.empty()) {
                    refused++;
                } else if (!wrong && got == kAccepted + kMessageHi) {
                    served++;
                } else {
                    broken++;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Counts the wrong answers again with the rule the threads used, so changing the number of
    // threads or rounds needs no new expected figures.
    int wrong = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 0; round < kRounds; ++round) {
            wrong += (t + round) % 3 == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(refused.load(), wrong);
    EXPECT_EQ(served.load(), kThreads * kRounds - wrong);
    // The server's own count must match too, which would expose failures lost or counted twice
    // when two workers refuse connections at once.
    EXPECT_EQ(stats().auth_failures, wrong);
}

}  // namespace
