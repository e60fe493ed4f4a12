// The server over TLS and over Unix sockets: the same frames and the same
// behaviour as over TCP, through the transport layer. Certificates are made
// once with the openssl command.
#include "transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "engine.h"
#include "queue.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::Frame;

// ---- certificates -------------------------------------------------------

std::string cert_dir;

// The result is the exit status of the shell. Commands chained with && stop at the first one that
// fails, and that failure makes this return false.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// gtest calls SetUp once before the first test and TearDown after the last, so the fixtures can
// rely on cert_dir being filled in. A failed ASSERT here keeps the tests from running at all. The
// steps build on one another: the authority comes first, then the server's key and request, then
// the signature made with ca.key.
class Certificates : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kelvoq-tls-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        cert_dir = pattern;
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Every run starts a new shell, whose working directory is lost when it ends, so the cd
        // has to be repeated in front of each command.
        std::string at = "cd " + cert_dir + " && ";
        // The ec options carry -nodes, which leaves the private keys unencrypted; otherwise
        // openssl would ask for a passphrase and the run would hang or fail.
        ASSERT_TRUE(run(at + "openssl req -x509 " + ec +
                        " -keyout ca.key -out ca.pem -days 2 -subj /CN=kelvoq-ca"
                        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"))
            << "the openssl command is needed";
        ASSERT_TRUE(run(at + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext"));
        ASSERT_TRUE(run(at + "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost"));
        ASSERT_TRUE(run(at +
                        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                        "-days 2 -extfile server.ext"));
    }
    void TearDown() override { run("rm -rf " + cert_dir); }
};

// The initialiser runs before main reaches RUN_ALL_TESTS, which is when an environment must
// already be registered. gtest takes ownership of the object and deletes it, so nothing here may.
const auto* const certificates = ::testing::AddGlobalTestEnvironment(new Certificates);

// cert_dir is read at the time of the call, so this must not be used from a static initialiser,
// which would run before SetUp has named the directory.
std::string cert_file(const char* name) {
    return cert_dir + "/" + name;
}

// ---- a client over a transport -------------------------------------------

int connect_tcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // ASSERT macros need a function returning void, so the failure is recorded and the
        // function goes on. The caller gets the descriptor either way and has to close it.
        ADD_FAILURE() << "connect: " << strerror(errno);
    }
    return fd;
}

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, and the zeroed struct then supplies its terminating
    // zero. The fixture's path takes 30 bytes: 23 for the directory and 7 for /k.sock.
    memcpy(address.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
    }
    return fd;
}

// A non-blocking socket and its transport, driven with poll.
class Peer {
  public:
    // Takes over a connected descriptor, which the destructor closes. The socket turns
    // non-blocking first, so that transport calls come back with EAGAIN and the timeouts in wait
    // and read can work. A null context is what the Unix tests pass; they send without a
    // handshake.
    Peer(int fd, kelvo_tls_context_t* context) : fd_(fd) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        transport_ = kelvo_transport_create(fd_, context, "localhost");
        EXPECT_NE(transport_, nullptr);
    }
    // The order matters: the shutdown needs a live transport, and the descriptor the transport was
    // built on is closed after the transport is gone.
    ~Peer() {
        kelvo_transport_shutdown(transport_);
        kelvo_transport_destroy(&transport_);
        close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool wait(int timeout_ms = 5000) {
        // The direction comes from the transport and not from the caller's operation, because a
        // TLS session may have to read in order to send, or write in order to receive. A hang-up
        // or socket error also ends the poll as ready, and the next transport call then reports
        // it.
        short events = kelvo_transport_wants(transport_) == KELVO_WANT_WRITE ? POLLOUT : POLLIN;
        pollfd p{fd_, events, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }

    // Zero means the handshake needs another round, 1 means it is complete, and any other value is
    // a failure. The 5 second limit applies to each wait, not to the handshake as a whole.
    bool handshake() {
        for (;;) {
            int done = kelvo_transport_handshake(transport_);
            if (done != 0) {
                return done == 1;
            }
            if (!wait()) {
                return false;
            }
        }
    }

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = kelvo_transport_send(transport_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                // A send may take just part of the bytes, so the next one starts at the new
                // offset. On EAGAIN the same remainder is offered again once the socket is ready;
                // a wait that times out falls through to the failure below.
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN && wait()) {
                continue;
            } else {
                ADD_FAILURE() << "send: " << strerror(errno) << " " << kelvo_tls_error();
                return;
            }
        }
    }

    // Exactly `count` bytes, or what came before the end or the timeout.
    std::string read(size_t count, int timeout_ms = 5000) {
        std::string out;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[65536];
        while (out.size() < count && Clock::now() < deadline) {
            // Asking for no more than is still missing leaves later bytes for the next read.
            // Receiving comes before waiting, because the TLS session may already hold decrypted
            // bytes that poll on the socket cannot see.
            ssize_t n = kelvo_transport_recv(transport_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
            } else if (n < 0 && errno == EAGAIN) {
                // Short waits bring the loop back to its deadline check, so the timeout covers the
                // whole read. The result does not matter, since the next receive finds out what
                // happened.
                wait(100);
            } else {
                break;
            }
        }
        return out;
    }

  private:
    int fd_;
    kelvo_transport_t* transport_ = nullptr;
};

std::string message_response(std::string_view content) {
    // num writes as many bytes as its argument's type has, so the explicit types fix the layout.
    // For the content "fine" the body is 1 + 8 + 4 + 4 = 17 bytes, and the frame with its flag and
    // length is 22.
    return Frame().num(int8_t{0}).num(uint64_t{0}).num(static_cast<int32_t>(content.size())).raw(content).bytes();
}

std::string batch_request(std::string_view queue, std::string_view topic, int32_t max_count) {
    return Frame().key(2).str(queue).str(topic).num(int32_t{5000}).num(max_count).bytes();
}

// ---- fixtures ---------------------------------------------------------------

class TlsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = wire::free_port();
        ASSERT_GT(port_, 0);
        std::string cert = cert_file("server.pem");
        std::string key = cert_file("server.key");
        kelvo_listen_options_t options{};
        // The options hold bare pointers into cert and key, so these strings have to stay alive
        // while the options are in use; here they last until SetUp returns.
        options.tls_cert = cert.c_str();
        options.tls_key = key.c_str();
        engine_ = kelvo_engine_create_with("tls", "127.0.0.1", port_, 2, &options);
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(kelvo_engine_run(engine_), 0);
        std::string ca = cert_file("ca.pem");
        client_tls_ = kelvo_tls_client_context_create(ca.c_str(), nullptr, nullptr);
        ASSERT_NE(client_tls_, nullptr) << kelvo_tls_error();
    }
    // gtest also runs this after a failed assertion in SetUp, so either pointer may still be null
    // here.
    void TearDown() override {
        kelvo_engine_destroy(&engine_);
        kelvo_tls_context_destroy(&client_tls_);
    }

    int port_ = 0;
    kelvo_engine_t* engine_ = nullptr;
    kelvo_tls_context_t* client_tls_ = nullptr;
};

TEST_F(TlsServer, RequestsBatchesAndLargeFramesRoundTrip) {
    Peer peer(connect_tcp(port_), client_tls_);
    ASSERT_TRUE(peer.handshake()) << kelvo_tls_error();
    // Larger than the server's 64 KiB read-ahead, so received on its own.
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i) {
        // As 7 is odd, the pattern passes through all 256 byte values before it repeats, so lost
        // or moved bytes show up unless the shift is a multiple of 256.
        big[i] = static_cast<char>(i * 7);
    }
    // The push gets no reply of its own: the expected bytes are the answer to the pop alone.
    peer.send(wire::push_frame("q", "t", big).bytes() + wire::pop_frame("q", "t", 1).bytes());
    std::string expected = message_response(big);
    ASSERT_EQ(peer.read(expected.size()), expected);

    // Thousands of small requests in one burst: more than one read of the
    // server takes, with the rest waiting inside its TLS session.
    constexpr int kCount = 5000;
    std::string burst;
    for (int i = 0; i < kCount; ++i) {
        burst += wire::push_frame("q", "burst", std::to_string(i)).bytes();
    }
    // The limit is well above kCount, so a smaller count in the answer means lost pushes and not a
    // capped batch.
    burst += batch_request("q", "burst", 65535);
    peer.send(burst);
    // Five bytes of flag and length, then the four-byte count that starts the body. The messages
    // behind it stay unread.
    std::string head = peer.read(4 + 5);
    ASSERT_EQ(head.size(), 9u);
    int32_t count;
    memcpy(&count, head.data() + 5, sizeof count);
    EXPECT_EQ(count, kCount);
}

TEST_F(TlsServer, ParkedPopIsAnsweredByAPushFromAnotherThread) {
    Peer peer(connect_tcp(port_), client_tls_);
    ASSERT_TRUE(peer.handshake());
    peer.send(wire::pop_frame("q", "later", 0).bytes());
    kelvo_engine_stats_t stats{};
    // The push must not come before the pop has parked, or the pop would find a message waiting
    // and the wake-up would go untested. The loop gives up after 500 rounds of 5 ms, about 2.5
    // seconds.
    for (int i = 0; i < 500 && stats.loop.parked == 0; ++i) {
        kelvo_engine_get_stats(engine_, &stats);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(stats.loop.parked, 1);
    std::thread producer([this] {
        kelvo_queue_push(kelvo_engine_get_queue(engine_, "q"), "later", kelvo_message_create("woken"));
    });
    producer.join();
    // A message made from a C string keeps its terminating zero.
    std::string expected = message_response(std::string("woken", 6));
    EXPECT_EQ(peer.read(expected.size()), expected);
}

TEST_F(TlsServer, ManyClientsAtOnce) {
    // Handshakes, parks and answers on two workers from eight threads.
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. served can be
        // a reference, as the threads are joined before it goes out of scope. Each thread has its
        // own topic, so a reply delivered to the wrong client shows up as wrong content.
        threads.emplace_back([this, t, &served] {
            Peer peer(connect_tcp(port_), client_tls_);
            if (!peer.handshake()) {
                ADD_FAILURE() << kelvo_tls_error();
                return;
            }
            std::string topic = "t" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                std::string content = topic + "-" + std::to_string(i);
                peer.send(wire::push_frame("many", topic, content).bytes() + wire::pop_frame("many", topic, 5).bytes());
                std::string expected = message_response(content);
                if (peer.read(expected.size()) != expected) {
                    ADD_FAILURE() << "round " << i << " of " << topic;
                    return;
                }
                served.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(served.load(), kThreads * kRounds);
}

TEST_F(TlsServer, GarbageInsteadOfAHelloIsClosedAndOthersGoOn) {
    const std::string garbage[] = {
        wire::pop_frame("q", "t", 1).bytes(),          // a request in the clear
        std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),  // a hello too short
        std::string(3000, '\xff'),
    };
    for (const std::string& bytes : garbage) {
        // A bare socket instead of a Peer, since the bytes have to reach the server without TLS
        // around them.
        int fd = connect_tcp(port_);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        pollfd p{fd, POLLIN, 0};
        bool closed = false;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!closed && Clock::now() < deadline && poll(&p, 1, 1000) > 0) {
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // Anything the server sends before closing, such as a TLS alert, is read and dropped.
            // A reset counts as closed too, because TCP may send one when a socket is closed with
            // received data still unread.
            closed = n == 0 || (n < 0 && errno == ECONNRESET);
        }
        EXPECT_TRUE(closed);
        close(fd);
    }
    Peer peer(connect_tcp(port_), client_tls_);
    ASSERT_TRUE(peer.handshake());
    peer.send(wire::push_frame("q", "after", "fine").bytes() + wire::pop_frame("q", "after", 1).bytes());
    std::string expected = message_response("fine");
    EXPECT_EQ(peer.read(expected.size()), expected);
}

// With a token, the challenge is the connection's first frame: over TLS it
// waits for the handshake, and nothing crosses the wire in the clear before
// it. The worker meets such a connection holding an unsent frame while it
// watches for the peer's hello.
TEST_F(TlsServer, AuthChallengeFollowsTheHandshake) {
    const std::string token = "transport-token";
    ASSERT_EQ(kelvo_engine_set_auth_token(engine_, token.data(), token.size()), 0);

    int raw = connect_tcp(port_);
    pollfd p{raw, POLLIN, 0};
    // Zero is poll's timeout. A connection closed by the server would make the socket readable as
    // well, so this also checks that it stays open.
    EXPECT_EQ(poll(&p, 1, 300), 0) << "bytes before the TLS handshake";
    close(raw);

    Peer peer(connect_tcp(port_), client_tls_);
    ASSERT_TRUE(peer.handshake()) << kelvo_tls_error();
    std::string challenge = peer.read(5 + 8 + KELVO_AUTH_CHALLENGE_SIZE);
    ASSERT_EQ(challenge.size(), 5u + 8u + KELVO_AUTH_CHALLENGE_SIZE);
    int64_t key;
    memcpy(&key, challenge.data() + 5, sizeof key);
    ASSERT_EQ(key, KELVO_AUTH_CHALLENGE_KEY);
    uint8_t mac[KELVO_AUTH_MAC_SIZE];
    kelvo_auth_t* auth = kelvo_auth_create(token.data(), token.size());
    ASSERT_NE(auth, nullptr);
    // The challenge bytes start at offset 13, after 5 bytes of flag and length and 8 bytes of key.
    int answered = kelvo_auth_answer(auth, reinterpret_cast<const uint8_t*>(challenge.data()) + 13, mac);
    kelvo_auth_destroy(&auth);
    ASSERT_EQ(answered, 0);
    std::string answer = Frame()
                             .key(KELVO_AUTH_ANSWER_KEY)
                             .num(uint8_t{KELVO_AUTH_VERSION})
                             .num(uint8_t{0})
                             .raw(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac))
                             .bytes();
    // The requests follow the answer without waiting for it to be accepted, so the server has to
    // deal with the answer first and still serve what arrived behind it.
    peer.send(answer + wire::push_frame("q", "authed", "in").bytes() + wire::pop_frame("q", "authed", 1).bytes());
    std::string accepted = Frame().num(int8_t{0}).bytes();
    std::string expected = accepted + message_response("in");
    EXPECT_EQ(peer.read(expected.size()), expected);
    kelvo_engine_stats_t figures;
    kelvo_engine_get_stats(engine_, &figures);
    // The bare connection above, which left without a handshake or an answer, must not count as a
    // failure.
    EXPECT_EQ(figures.auth_failures, 0);
}

TEST(TlsClient, RefusesAServerItCannotVerify) {
    int port = wire::free_port();
    std::string cert = cert_file("server.pem");
    std::string key = cert_file("server.key");
    kelvo_listen_options_t options{};
    options.tls_cert = cert.c_str();
    options.tls_key = key.c_str();
    kelvo_engine_t* engine = kelvo_engine_create_with("tls", "127.0.0.1", port, 1, &options);
    ASSERT_EQ(kelvo_engine_run(engine), 0);
    // The server's own certificate is no authority.
    std::string wrong_ca = cert_file("server.pem");
    kelvo_tls_context_t* context = kelvo_tls_client_context_create(wrong_ca.c_str(), nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    {
        // The inner block ends the peer, and with it the transport made from the context, before
        // the context is destroyed.
        Peer peer(connect_tcp(port), context);
        EXPECT_FALSE(peer.handshake());
        EXPECT_NE(std::string(kelvo_tls_error()).find("certificate verify failed"), std::string::npos)
            << kelvo_tls_error();
    }
    kelvo_tls_context_destroy(&context);
    kelvo_engine_destroy(&engine);
}

// ---- Unix sockets -----------------------------------------------------------------

class UnixServer : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvoq-unix-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/k.sock";
    }
    void TearDown() override {
        // The engine goes first, as it may still be using the socket. The unlink may find nothing,
        // because an engine can have removed its file already, but it has to precede rmdir, which
        // takes only an empty directory.
        kelvo_engine_destroy(&engine_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_;
    std::string path_;
    kelvo_engine_t* engine_ = nullptr;
};

TEST_F(UnixServer, ServesReplacesAStaleFileAndRemovesItsOwn) {
    // A socket file left by a server that is gone.
    int left = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(bind(left, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket leaves its file in place, so the path now exists with nobody
    // behind it, and a plain bind to it would fail.
    close(left);

    engine_ = kelvo_engine_create("unix", path_.c_str(), 0, 2);
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    struct stat found {};
    ASSERT_EQ(lstat(path_.c_str(), &found), 0);
    // The mask removes the file type bits from the mode. What remains must let the owner alone
    // read and write.
    EXPECT_EQ(found.st_mode & 0777, 0600u);

    Peer peer(connect_unix(path_), nullptr);
    peer.send(wire::push_frame("q", "t", "local").bytes() + wire::pop_frame("q", "t", 1).bytes());
    std::string expected = message_response("local");
    EXPECT_EQ(peer.read(expected.size()), expected);

    // A second engine on the live socket is refused and leaves it alone.
    kelvo_engine_t* second = kelvo_engine_create("unix", path_.c_str(), 0, 1);
    // Past the rate limit's window that the TLS cases' lines may have used.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvo_engine_run(second), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("address already in use"), std::string::npos);
    kelvo_engine_destroy(&second);
    // Destroying the refused engine must not remove a file that belongs to the first one.
    EXPECT_EQ(lstat(path_.c_str(), &found), 0);

    kelvo_engine_destroy(&engine_);
    EXPECT_NE(lstat(path_.c_str(), &found), 0);
}

TEST_F(UnixServer, LastRequestsOfAPeerThatClosedAreServed) {
    // A Unix peer that closes reports a hang-up with its requests unread.
    engine_ = kelvo_engine_create("unix", path_.c_str(), 0, 1);
    ASSERT_EQ(kelvo_engine_run(engine_), 0);
    constexpr int kPeers = 50;
    for (int i = 0; i < kPeers; ++i) {
        int fd = connect_unix(path_);
        std::string push = wire::push_frame("q", "t", std::to_string(i)).bytes();
        ASSERT_EQ(::send(fd, push.data(), push.size(), MSG_NOSIGNAL), static_cast<ssize_t>(push.size()));
        // Closing right after the send lets the request and the hang-up reach the server close
        // together, which is the case under test.
        close(fd);
    }
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine_, "q");
    for (int i = 0; i < kPeers; ++i) {
        // The test counts messages and does not compare their content, so it makes no claim about
        // the order between connections. A popped message belongs to the caller, which destroys
        // it.
        kelvo_message_t* message = kelvo_queue_pop(queue, "t", 5);
        ASSERT_NE(message, nullptr) << "message " << i << " was lost";
        kelvo_message_destroy(&message);
    }
}

}  // namespace
