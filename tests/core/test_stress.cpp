// Delivery under concurrency: in-process threads and TCP clients push to and
// pop from the same topics of a running engine at once. Every message must
// arrive exactly once, byte for byte, and each consumer must see each
// producer's messages on a topic in the order they were pushed. Sized to
// finish in a few seconds under ThreadSanitizer too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "message.h"
#include "queue.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::free_port;
using namespace std::chrono_literals;

// The in-process calls look this queue up through kelvo_engine_get_queue and the TCP requests
// carry the name in each frame, which is how both sides meet on the same topics.
constexpr const char* QUEUE = "stress";

// ---- payloads ----------------------------------------------------------------

// Every message but the empty ones starts with who pushed it; the bytes after
// that follow from those three numbers, zero bytes included, so a consumer
// can tell a torn or mixed-up message from the real one.
struct Tag {
    // Three 32-bit fields make 12 bytes with no padding, so the struct can be copied to and from a
    // payload as raw bytes. Both ends run in this process, so byte order needs no conversion.
    uint32_t producer;
    uint32_t topic;
    uint32_t seq;
};

// The result depends on the tag and the length alone, so a receiver can read the tag, call this
// again and compare. With extra 0 the payload is the bare 12-byte tag, so a tagged message is
// never empty.
std::string make_payload(const Tag& tag, size_t extra) {
    std::string payload(sizeof(Tag) + extra, '\0');
    memcpy(payload.data(), &tag, sizeof tag);
    // Unsigned arithmetic wraps by definition, so the same tag yields the same start value on
    // every call. Multiplication binds tighter than ^: producer 0, topic 0, seq 2 gives 194.
    uint32_t state = tag.producer * 2654435761u ^ tag.topic * 40503u ^ tag.seq * 97u;
    // The state advances for zeroed bytes too, so each byte depends on the tag and its own offset.
    // The zero runs cover offsets 12 to 63, 320 to 383, 640 to 703 and so on.
    for (size_t i = sizeof(Tag); i < payload.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // A run of zero bytes now and then.
        payload[i] = (i / 64) % 5 == 0 ? '\0' : static_cast<char>(state >> 16);
    }
    return payload;
}

// Mostly small, now and then large enough that neither end can move it in
// one system call.
size_t pick_extra(std::mt19937& rng) {
    // Rolls 0 to 79 give 0 to 511 extra bytes, 80 to 96 give 512 to 8703, and 97 to 99 give 131072
    // to 393215.
    uint32_t roll = rng() % 100;
    if (roll < 80) {
        return rng() % 512;
    }
    if (roll < 97) {
        return 512 + rng() % 8192;
    }
    return 128 * 1024 + rng() % (256 * 1024);
}

// ---- a raw TCP client --------------------------------------------------------

class Wire {
  public:
    // A failure at any step leaves fd_ at -1, which ok() reports. Requests on such an object then
    // fail in send or recv, so callers may also just check the result of their first request.
    explicit Wire(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        // A server that stops answering fails the test instead of hanging it.
        timeval limit{10, 0};
        int on = 1;
        // The options are set before connect, so the send limit covers connecting as well.
        // TCP_NODELAY lets small frames leave at once instead of waiting for earlier data to be
        // acknowledged.
        if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close_now();
        }
    }
    ~Wire() { close_now(); }
    // The object owns its descriptor; a copy would close the same number a second time, perhaps
    // after another thread had been given it.
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The body is an 8-byte key of 0, both names with 2-byte lengths, a 4-byte size and the
    // content. Pushing "abc" to "stress"/"t0" gives 8 + 8 + 4 + 4 + 3 = 27 bytes, 32 with the
    // frame header. No answer is read, so true means the kernel took the bytes, not that the
    // message is queued.
    bool push(std::string_view queue, std::string_view topic, std::string_view content) {
        std::string body = key(0) + str(queue) + str(topic);
        int32_t size = static_cast<int32_t>(content.size());
        body.append(reinterpret_cast<const char*>(&size), sizeof size);
        body.append(content);
        return send_frame(body);
    }

    // Sends a pop and waits for its answer, with read_response's results;
    // *got tells whether a message came.
    int pop(std::string_view queue, std::string_view topic, int8_t timeout, std::string* content, bool* got) {
        return send_pop(queue, topic, timeout) ? read_response(content, got) : -1;
    }

    // Kept apart from read_response so that a test can leave a pop pending and do something else
    // meanwhile. The timeout travels as one signed byte, so -1 is sent as 0xFF.
    bool send_pop(std::string_view queue, std::string_view topic, int8_t timeout) {
        std::string body = key(1) + str(queue) + str(topic);
        body.push_back(static_cast<char>(timeout));
        return send_frame(body);
    }

    // 1: a frame came; 0: the server closed the connection; -1: nothing came
    // in time, or the bytes make no response.
    int read_response(std::string* content, bool* got) {
        char header[5];
        // The first byte is read alone to tell a close between frames, which returns 0, from one
        // in the middle of a frame, which recv_exact turns into -1.
        ssize_t first = recv(fd_, header, 1, 0);
        if (first == 0) {
            return 0;
        }
        int32_t length = 0;
        if (first != 1 || !recv_exact(header + 1, 4)) {
            return -1;
        }
        memcpy(&length, header + 1, sizeof length);
        // The length is checked before it sizes the buffer: a negative value cast to size_t would
        // ask for a huge allocation, and a body needs at least its kind byte.
        if (header[0] != 'L' || length < 1) {
            return -1;
        }
        std::string body(static_cast<size_t>(length), '\0');
        if (!recv_exact(body.data(), body.size())) {
            return -1;
        }
        // A one-byte body holding 1 is the no-message answer. It still counts as a frame, so the
        // result is 1 with *got false, and *content stays as it was.
        if (length == 1) {
            *got = false;
            return body[0] == 1 ? 1 : -1;
        }
        int32_t size = 0;
        // Starts at 1, a value the check below rejects, so only a zero really read from the body
        // passes.
        uint64_t address = 1;
        // A message body has a 13-byte head: kind byte 0, an 8-byte address and a 4-byte size.
        // Shorter bodies must be refused before the copies below read up to offset 12.
        if (length < 13 || body[0] != 0) {
            return -1;
        }
        memcpy(&address, body.data() + 1, sizeof address);
        memcpy(&size, body.data() + 9, sizeof size);
        // The size must account for the rest of the frame exactly: "abc" arrives as length 16 with
        // size 3. An empty message has length 13 and size 0, and is reported with *got true,
        // unlike the no-message answer.
        if (address != 0 || size != length - 13) {
            return -1;
        }
        content->assign(body, 13, std::string::npos);
        *got = true;
        return 1;
    }

  private:
    // Copies the eight bytes in host order; push sends 0 here and pop sends 1, which is what tells
    // the two requests apart.
    static std::string key(int64_t value) {
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    }

    // The length prefix is a signed 16-bit number, so a name must not exceed 32767 bytes. The
    // names used here are a few characters long.
    static std::string str(std::string_view text) {
        int16_t length = static_cast<int16_t>(text.size());
        return std::string(reinterpret_cast<const char*>(&length), sizeof length) + std::string(text);
    }

    // send may take just part of a large frame, so the loop goes on from where it stopped. After
    // false, part of the frame may already be on the wire, so the connection cannot carry another
    // request.
    bool send_frame(const std::string& body) {
        std::string frame("L");
        int32_t length = static_cast<int32_t>(body.size());
        frame.append(reinterpret_cast<const char*>(&length), sizeof length);
        frame.append(body);
        size_t sent = 0;
        while (sent < frame.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and kill the whole test process instead of returning an error.
            ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // TCP may hand over a frame in pieces of any size, hence the loop. A close or a timeout before
    // the last byte is a failure; the 10-second limit applies to each recv, not to the whole read.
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

    // Resetting fd_ makes a second call harmless, which matters because the destructor runs after
    // a constructor that has already closed the socket.
    void close_now() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

// ---- the engine under test ---------------------------------------------------

class RunningEngine {
  public:
    explicit RunningEngine(int threads) {
        // Each attempt probes for a new port, and the loop ends with the first engine that runs.
        // If all five attempts fail, get() returns null and the tests stop at their first
        // assertion.
        for (int attempt = 0; attempt < 5 && engine_ == nullptr; ++attempt) {
            port_ = free_port();
            engine_ = kelvo_engine_create("tcp", "127.0.0.1", port_, threads);
            if (engine_ != nullptr && kelvo_engine_run(engine_) != 0) {
                // No loop: the port was taken between the probe and the bind.
                kelvo_engine_destroy(&engine_);
            }
        }
    }
    ~RunningEngine() { kelvo_engine_destroy(&engine_); }

    kelvo_engine_t* get() const { return engine_; }
    int port() const { return port_; }

  private:
    kelvo_engine_t* engine_ = nullptr;
    int port_ = -1;
};

// ---- the ledger of what was received -------------------------------------------

struct Received {
    Tag tag;
    bool intact;
};

// Shared by all consumer threads without a lock: the sizes are fixed at construction and every
// counter is atomic. The log passed to take belongs to the calling consumer, so appending to it
// needs no lock either.
class Ledger {
  public:
    Ledger(int producers, int topics, int per_topic, int empties)
        : producers_(producers),
          topics_(topics),
          per_topic_(per_topic),
          empties_(empties),
          counts_(static_cast<size_t>(producers * topics * per_topic)),
          empty_counts_(static_cast<size_t>(topics)) {}

    // With 4 producers, 3 topics, 120 tagged and 4 empty messages this is 4 * 3 * 124 = 1488.
    int expected_total() const { return producers_ * topics_ * (per_topic_ + empties_); }
    // Reaching the total shows that enough messages came, not that they were the right ones: one
    // lost and one repeated cancel out. The per-message counts settle that after the threads are
    // joined.
    bool complete() const { return total_.load() >= expected_total(); }

    // Records one message popped from `topic`; false for bytes that no
    // producer pushed there.
    bool take(int topic, const std::string& content, std::vector<Received>* log) {
        // Counted before any check, so that a rejected message also moves the consumers towards
        // their end instead of keeping them busy until the deadline.
        total_++;
        // An empty message has no tag to say who pushed it, so it is counted per topic and left
        // out of the order check.
        if (content.empty()) {
            empty_counts_[static_cast<size_t>(topic)]++;
            return true;
        }
        Tag tag{};
        if (content.size() < sizeof tag) {
            return false;
        }
        memcpy(&tag, content.data(), sizeof tag);
        // The ranges must hold before index() is used, or a garbled tag would write outside
        // counts_. Comparing the topic also catches a message delivered on the wrong one.
        if (tag.producer >= static_cast<uint32_t>(producers_) || tag.topic != static_cast<uint32_t>(topic) ||
            tag.seq >= static_cast<uint32_t>(per_topic_)) {
            return false;
        }
        // Rebuilds the payload from the received tag and length. A message with a valid tag but
        // wrong bytes is still logged and counted, and the false result makes the caller record a
        // failure.
        bool intact = content == make_payload(tag, content.size() - sizeof tag);
        log->push_back({tag, intact});
        counts_[index(tag)]++;
        return intact;
    }

    int count(uint32_t producer, uint32_t topic, uint32_t seq) const {
        return counts_[index({producer, topic, seq})].load();
    }
    int empty_count(int topic) const { return empty_counts_[static_cast<size_t>(topic)].load(); }

  private:
    // Lays the counters out by producer, then topic, then seq. With 3 topics of 120, producer 2,
    // topic 1, seq 5 lands at (2 * 3 + 1) * 120 + 5 = 845. The tag must be in range.
    size_t index(const Tag& tag) const {
        return (static_cast<size_t>(tag.producer) * static_cast<size_t>(topics_) + tag.topic) *
                   static_cast<size_t>(per_topic_) +
               tag.seq;
    }

    int producers_;
    int topics_;
    int per_topic_;
    int empties_;
    std::atomic<int> total_{0};
    std::vector<std::atomic<int>> counts_;
    std::vector<std::atomic<int>> empty_counts_;
};

std::string topic_name(int topic) {
    return "t" + std::to_string(topic);
}

// Each producer pushes its messages for all topics in one shuffled stream,
// keeping each topic's own sequence in order, with a few empty messages mixed
// in.
std::vector<std::pair<int, std::string>> producer_script(int producer, int topics, int per_topic,
                                                         int empties) {
    // A fixed seed per producer keeps the sequence of topics, sizes and empties the same from run
    // to run; only the thread timing varies.
    std::mt19937 rng(static_cast<uint32_t>(producer) * 7919u + 1);
    std::vector<int> order;
    for (int topic = 0; topic < topics; ++topic) {
        order.insert(order.end(), static_cast<size_t>(per_topic + empties), topic);
    }
    // The entries are topic numbers, not messages, so shuffling mixes the topics while sequence
    // numbers are handed out in rising order afterwards.
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> next_seq(static_cast<size_t>(topics), 0);
    std::vector<int> empties_left(static_cast<size_t>(topics), empties);
    std::vector<std::pair<int, std::string>> script;
    for (int topic : order) {
        auto t = static_cast<size_t>(topic);
        // Each topic has per_topic + empties slots. An empty takes one by chance, 1 in 31 for 120
        // and 4, or by need once the tagged messages are used up, so next_seq never passes
        // per_topic. Testing empties_left first also keeps the division from running with empties
        // at 0.
        bool empty =
            empties_left[t] > 0 && (next_seq[t] == per_topic || rng() % (per_topic / empties + 1) == 0);
        if (empty) {
            empties_left[t]--;
            script.emplace_back(topic, std::string());
        } else {
            Tag tag{static_cast<uint32_t>(producer), static_cast<uint32_t>(topic),
                    static_cast<uint32_t>(next_seq[t]++)};
            script.emplace_back(topic, make_payload(tag, pick_extra(rng)));
        }
    }
    return script;
}

// Each consumer's view of one producer's messages on one topic must rise.
void expect_rising_per_producer(const std::vector<Received>& log, const char* who) {
    std::map<std::pair<uint32_t, uint32_t>, int64_t> last;
    for (const Received& item : log) {
        auto key = std::make_pair(item.tag.producer, item.tag.topic);
        auto found = last.find(key);
        // Gaps are allowed, since another consumer of the topic may have taken the messages
        // between; a repeated or lower number fails. The first message of a producer and topic has
        // nothing to compare with.
        if (found != last.end()) {
            EXPECT_GT(static_cast<int64_t>(item.tag.seq), found->second)
                << who << ": producer " << item.tag.producer << " topic " << item.tag.topic
                << " out of order";
        }
        // Updated after a failure too, so each message is compared with the one just before it: 5,
        // 3, 4 reports the 3 but not the 4.
        last[key] = item.tag.seq;
    }
}

TEST(Stress, LocalAndRemoteProducersAndConsumersShareTopicsExactlyOnceInOrder) {
    constexpr int LOCAL_PRODUCERS = 2;
    constexpr int REMOTE_PRODUCERS = 2;
    constexpr int PRODUCERS = LOCAL_PRODUCERS + REMOTE_PRODUCERS;
    constexpr int TOPICS = 3;
    constexpr int PER_TOPIC = 120;
    constexpr int EMPTIES = 4;
    const auto deadline = Clock::now() + 60s;

    RunningEngine engine(4);
    ASSERT_NE(engine.get(), nullptr) << "no engine could listen on a free port";
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine.get(), QUEUE);
    ASSERT_NE(queue, nullptr);
    Ledger ledger(PRODUCERS, TOPICS, PER_TOPIC, EMPTIES);
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int producer = 0; producer < PRODUCERS; ++producer) {
        // The producer number is captured by value because the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, producer] {
            auto script = producer_script(producer, TOPICS, PER_TOPIC, EMPTIES);
            if (producer < LOCAL_PRODUCERS) {
                for (auto& [topic, content] : script) {
                    // A record of size 0 owns no buffer, so an empty one gets none.
                    void* buffer = content.empty() ? nullptr : malloc(content.size());
                    if (buffer != nullptr) {
                        memcpy(buffer, content.data(), content.size());
                    }
                    kelvo_message_t* message = kelvo_message_create_ex(0, buffer, content.size());
                    // After a successful push the consumer that pops the message frees it; here it
                    // is destroyed just when the push did not take it.
                    if (message == nullptr ||
                        kelvo_queue_push(queue, topic_name(topic).c_str(), message) != 0) {
                        failures++;
                        kelvo_message_destroy(&message);
                    }
                }
                return;
            }
            // One connection carries the whole script, so the server receives the requests in
            // script order. It closes right after the last push, and requests still buffered at
            // that moment must be carried out all the same.
            Wire wire(engine.port());
            for (auto& [topic, content] : script) {
                if (!wire.push(QUEUE, topic_name(topic), content)) {
                    failures++;
                    return;
                }
            }
        });
    }

    // t0 has one local consumer, t1 one remote consumer, t2 one of each.
    struct Consumer {
        int topic;
        bool remote;
        std::vector<Received> log;
    };
    std::vector<Consumer> consumers{{0, false, {}}, {1, true, {}}, {2, false, {}}, {2, true, {}}};
    for (Consumer& consumer : consumers) {
        // Capturing by reference works because consumer names an element of the vector, not a loop
        // copy, and the vector does not grow once the threads have started.
        threads.emplace_back([&] {
            std::string topic = topic_name(consumer.topic);
            std::unique_ptr<Wire> wire;
            if (consumer.remote) {
                wire = std::make_unique<Wire>(engine.port());
            }
            // The pops below use a short timeout so that this condition is looked at again; a
            // consumer whose topic has run dry would otherwise not notice that the others have
            // finished.
            while (!ledger.complete() && Clock::now() < deadline) {
                std::string content;
                bool got = false;
                if (consumer.remote) {
                    // A pop that timed out also gives 1, with got false, and the loop goes on.
                    // Anything else means the connection is of no more use, so this consumer
                    // stops.
                    if (wire->pop(QUEUE, topic, 1, &content, &got) != 1) {
                        failures++;
                        return;
                    }
                } else {
                    kelvo_message_t* message = kelvo_queue_pop(queue, topic.c_str(), 1);
                    // Judged by the pointer, not the size, so an empty message counts as received.
                    // The content is copied out before the message is destroyed.
                    got = message != nullptr;
                    if (got) {
                        content.assign(static_cast<const char*>(message->content),
                                       static_cast<size_t>(message->size));
                        kelvo_message_destroy(&message);
                    }
                }
                if (got && !ledger.take(consumer.topic, content, &consumer.log)) {
                    failures++;
                }
            }
        });
    }
    // The logs are plain vectors, so they may be read only after their threads have ended.
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(failures.load(), 0) << "lost connections or foreign, torn or unpushable messages";
    ASSERT_TRUE(ledger.complete()) << "not every message arrived before the deadline";
    for (uint32_t producer = 0; producer < PRODUCERS; ++producer) {
        for (uint32_t topic = 0; topic < TOPICS; ++topic) {
            for (uint32_t seq = 0; seq < PER_TOPIC; ++seq) {
                // Exactly 1 catches both a loss and a repeat, even when the two balance out in the
                // total.
                ASSERT_EQ(ledger.count(producer, topic, seq), 1)
                    << "producer " << producer << " topic " << topic << " seq " << seq;
            }
        }
    }
    for (int topic = 0; topic < TOPICS; ++topic) {
        // Four producers with 4 empties each make 16 per topic.
        EXPECT_EQ(ledger.empty_count(topic), PRODUCERS * EMPTIES) << "empty messages on topic " << topic;
    }
    for (const Consumer& consumer : consumers) {
        expect_rising_per_producer(consumer.log, consumer.remote ? "remote consumer" : "local consumer");
    }
    // Nothing extra is left behind: a marker pushed now is the next message.
    for (int topic = 0; topic < TOPICS; ++topic) {
        kelvo_message_t* marker = kelvo_message_create("marker");
        ASSERT_EQ(kelvo_queue_push(queue, topic_name(topic).c_str(), marker), 0);
        kelvo_message_t* next = kelvo_queue_pop(queue, topic_name(topic).c_str(), 1);
        ASSERT_NE(next, nullptr);
        EXPECT_STREQ(static_cast<const char*>(next->content), "marker")
            << "topic " << topic << " held extra messages";
        kelvo_message_destroy(&next);
    }
}

// Remote pops that would wait forever must not hold up stop or destroy; their
// clients get the no-message answer or see the connection end.
TEST(Stress, DestroyEndsRemotePopsWaitingWithoutLimit) {
    // Held by pointer so that the engine can be destroyed in mid-test while the client connections
    // stay open to read how their pops ended.
    auto engine = std::make_unique<RunningEngine>(3);
    ASSERT_NE(engine->get(), nullptr);
    std::vector<std::unique_ptr<Wire>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<Wire>(engine->port()));
        ASSERT_TRUE(waiting.back()->ok());
        // Each pop names its own topic, to which nothing is pushed, so no message can end the
        // wait. Only the request is sent; the answer is read after the engine is gone.
        ASSERT_TRUE(waiting.back()->send_pop(QUEUE, "never-" + std::to_string(i), 0));
    }
    // One more connection on a busy worker, with a request still unread.
    Wire queued(engine->port());
    ASSERT_TRUE(queued.send_pop(QUEUE, "never-3", -1));
    // Gives the server time to receive the pops and start waiting, so that the stop meets them in
    // that state.
    std::this_thread::sleep_for(300ms);

    auto start = Clock::now();
    kelvo_engine_stop(engine->get());
    engine.reset();
    EXPECT_LT(Clock::now() - start, 5s) << "destroy waited for pops that had no end";

    for (auto& wire : waiting) {
        std::string content;
        // Starts as true so that the check below passes only if read_response really reported the
        // no-message answer.
        bool got = true;
        int outcome = wire->read_response(&content, &got);
        EXPECT_TRUE(outcome == 0 || (outcome == 1 && !got)) << "a waiting pop ended with " << outcome;
    }
}

// Stopping and running again while clients keep pushing loses and repeats
// nothing, and the connections opened before the stop keep working.
TEST(Stress, StopAndRunWhileClientsPushLoseNothing) {
    constexpr int PUSHERS = 2;
    constexpr int PER_PUSHER = 300;
    RunningEngine engine(2);
    ASSERT_NE(engine.get(), nullptr);
    std::atomic<bool> failed{false};
    std::vector<std::thread> pushers;
    for (int p = 0; p < PUSHERS; ++p) {
        pushers.emplace_back([&, p] {
            Wire wire(engine.port());
            for (uint32_t seq = 0; seq < PER_PUSHER; ++seq) {
                // The seq doubles as the extra size, giving messages of 12 to 311 bytes. A push
                // during a stop can still succeed, as it needs no more than room in the socket
                // buffers.
                if (!wire.push(QUEUE, "restart",
                               make_payload({static_cast<uint32_t>(p), 0, seq}, seq % 700))) {
                    failed = true;
                    return;
                }
                // Pauses at seq 0, 50, 100 and so on up to 250, which spreads the pushes over the
                // stops and runs below.
                if (seq % 50 == 0) {
                    std::this_thread::sleep_for(20ms);
                }
            }
            // A pop on the same connection is answered once the server runs:
            // by then every push before it has been executed.
            std::string content;
            bool got = false;
            if (wire.pop(QUEUE, "restart-done", 5, &content, &got) != 1) {
                failed = true;
            }
        });
    }
    // Every cycle ends with a run, so the loop is up when the pushers wait for the answer to their
    // final pop.
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(kelvo_engine_stop(engine.get()), 0);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(kelvo_engine_run(engine.get()), 0);
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    ASSERT_FALSE(failed.load()) << "a connection broke across stop and run";

    kelvo_queue_t* queue = kelvo_engine_get_queue(engine.get(), QUEUE);
    std::vector<uint32_t> next(PUSHERS, 0);
    for (int i = 0; i < PUSHERS * PER_PUSHER; ++i) {
        kelvo_message_t* message = kelvo_queue_pop(queue, "restart", 1);
        ASSERT_NE(message, nullptr) << "only " << i << " messages arrived";
        std::string content(static_cast<const char*>(message->content), static_cast<size_t>(message->size));
        kelvo_message_destroy(&message);
        Tag tag{};
        ASSERT_GE(content.size(), sizeof tag);
        memcpy(&tag, content.data(), sizeof tag);
        ASSERT_LT(tag.producer, static_cast<uint32_t>(PUSHERS));
        // One thread pops everything, so each pusher's numbers must come without gaps, not just
        // rising. The range check above has to come first, as the producer number is used as an
        // index.
        EXPECT_EQ(tag.seq, next[tag.producer]++) << "pusher " << tag.producer;
        EXPECT_EQ(content, make_payload(tag, content.size() - sizeof tag));
    }
    // Both pushers have been joined and all 600 messages popped, so a repeated one would still be
    // queued ahead of this marker and come out in its place.
    kelvo_message_t* extra = kelvo_message_create("end");
    ASSERT_EQ(kelvo_queue_push(queue, "restart", extra), 0);
    kelvo_message_t* last = kelvo_queue_pop(queue, "restart", 1);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(static_cast<const char*>(last->content), "end") << "a message was delivered twice";
    kelvo_message_destroy(&last);
}

// Parked remote consumers, local consumers and producers keep working while
// several threads stop and run the loop at random; every message arrives
// exactly once, and closing the engine then ends every local wait.
TEST(Stress, RunAndStopFromManyThreadsWhileConsumersParkLoseNothing) {
    constexpr int MESSAGES = 600;
    RunningEngine engine(2);
    ASSERT_NE(engine.get(), nullptr);
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine.get(), QUEUE);
    std::vector<std::atomic<int>> seen(MESSAGES);
    std::atomic<int> total{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> churning{true};

    // Called from all six consumer threads. The atomic increment returns the earlier count, so the
    // second thread to see a number finds 1 and flags it. The range test comes first to protect
    // the index, and total rises for bad messages too.
    auto record = [&](const std::string& content) {
        int index = std::stoi(content);
        if (index < 0 || index >= MESSAGES || seen[static_cast<size_t>(index)]++ != 0) {
            failed = true;
        }
        total++;
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&] {
            Wire wire(engine.port());
            while (total.load() < MESSAGES && !failed.load()) {
                std::string content;
                bool got = false;
                // A stop answers parked pops with no message: ask again.
                int outcome = wire.pop(QUEUE, "churn", 1, &content, &got);
                if (outcome != 1) {
                    failed = true;
                    return;
                }
                if (got) {
                    record(content);
                }
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (total.load() < MESSAGES) {
                kelvo_message_t* message = kelvo_queue_pop(queue, "churn", 1);
                if (message != nullptr) {
                    record(std::string(static_cast<const char*>(message->content),
                                       static_cast<size_t>(message->size)));
                    kelvo_message_destroy(&message);
                }
            }
        });
    }
    std::vector<std::thread> churners;
    for (int c = 0; c < 3; ++c) {
        churners.emplace_back([&, c] {
            std::mt19937 rng(static_cast<uint32_t>(c) + 11);
            // Results are ignored, because with three threads flipping the state a call may find
            // the loop already stopped or running.
            while (churning.load()) {
                if (rng() % 2 == 0) {
                    kelvo_engine_stop(engine.get());
                } else {
                    kelvo_engine_run(engine.get());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            }
        });
    }
    {
        Wire producer(engine.port());
        for (int i = 0; i < MESSAGES; ++i) {
            std::string content = std::to_string(i);
            // Even numbers go over TCP and odd ones straight into the queue, so both paths are
            // used throughout the churn.
            if (i % 2 == 0) {
                ASSERT_TRUE(producer.push(QUEUE, "churn", content));
            } else {
                // The size leaves out the terminator that strdup adds, so a consumer gets just the
                // digits. The heap copy is handed to the message.
                kelvo_message_t* message = kelvo_message_create_ex(0, strdup(content.c_str()), content.size());
                ASSERT_EQ(kelvo_queue_push(queue, "churn", message), 0);
            }
            if (i % 100 == 0) {
                std::this_thread::sleep_for(10ms);
            }
        }
        // The churners must be joined before the final run, or a late stop could follow it and
        // leave the remote requests unanswered.
        churning = false;
        for (std::thread& churner : churners) {
            churner.join();
        }
        // The producer's pushes are all in once its loop runs again.
        ASSERT_EQ(kelvo_engine_run(engine.get()), 0);
        auto deadline = Clock::now() + 30s;
        while (total.load() < MESSAGES && !failed.load() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Equality matters here: a repeated message could push the total above 600.
    EXPECT_EQ(total.load(), MESSAGES);
    EXPECT_FALSE(failed.load()) << "a message was lost, repeated or a connection broke";
    // Comes before the joins, so that a local consumer still inside a pop is released by the
    // close.
    kelvo_engine_close(engine.get());
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace
