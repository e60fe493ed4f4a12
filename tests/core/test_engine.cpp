// The command object, the engine's registry and dispatch, and the push and
// pop handlers, driven through kelvo_engine_execute with a connection record
// whose socket is one end of a socketpair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "command.h"
#include "engine.h"
#include "in_stream.h"
#include "out_stream.h"
#include "queue.h"
#include "wire_helpers.h"

namespace {

using wire::Clock;
using wire::Frame;
using wire::pop_frame;
using wire::push_frame;
using wire::seconds_since;

// Builds the text from the message's size, so a zero byte counted in that size stays in the
// result. Content pushed over the wire as "hi" has size 2 and compares equal to "hi", while
// content made by kelvo_message_create would come back with its final zero byte attached.
std::string as_string(const kelvo_message_t* message) {
    return std::string(static_cast<const char*>(message->content), static_cast<size_t>(message->size));
}

// ---- command ---------------------------------------------------------------

int recording_handler(kelvo_command_t* command, kelvo_remote_client_t* client) {
    // The context must point to an int whenever the command is handled, because it is dereferenced
    // unchecked. Tests that create a command with a null context therefore read its keys or
    // release it but do not handle it.
    auto* calls = static_cast<int*>(kelvo_command_get_context(command));
    ++*calls;
    // Two distinct results let the caller tell that the client pointer arrived as passed: 42 for
    // null, -1 for a real record.
    return client == nullptr ? 42 : -1;
}

// Handles the command twice, without a client and then with one, so the shared counter must end at
// 2 and each call must return its own value from recording_handler. The second destroy runs on a
// handle that the first one set to null, and must still report success.
TEST(Command, HandsTheHandlerItsContextAndReturnsItsResult) {
    int calls = 0;
    kelvo_command_t* command = kelvo_command_create(3, recording_handler, &calls);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(kelvo_command_get_context(command), &calls);
    EXPECT_EQ(kelvo_command_handle(command, nullptr), 42);
    kelvo_remote_client_t client{};
    EXPECT_EQ(kelvo_command_handle(command, &client), -1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(kelvo_command_destroy(&command), 0);
    EXPECT_EQ(command, nullptr);
    EXPECT_EQ(kelvo_command_destroy(&command), 0);
}

// A command has two keys: the one set_key changes and the fixed one taken at creation. After
// creating with 3 and setting 7, they read 7 and 3.
TEST(Command, SetKeyLeavesTheFixedKeyAlone) {
    kelvo_command_t* command = kelvo_command_create(3, recording_handler, nullptr);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(kelvo_command_get_key(command), 3);
    EXPECT_EQ(kelvo_command_set_key(command, 7), 0);
    EXPECT_EQ(kelvo_command_get_key(command), 7);
    EXPECT_EQ(kelvo_command_get_fixed_key(command), 3);
    kelvo_command_destroy(&command);
}

// Pairs a 64-bit key given at creation with the int expected back as the fixed key.
class FixedKeyNarrowing : public ::testing::TestWithParam<std::pair<int64_t, int>> {};

// The full key must survive next to its narrowed form. For 2^32 + 5 the low half is 5, so the
// fixed key is 5 while get_key still returns 4294967301.
TEST_P(FixedKeyNarrowing, KeepsTheLow32Bits) {
    kelvo_command_t* command = kelvo_command_create(GetParam().first, recording_handler, nullptr);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(kelvo_command_get_fixed_key(command), GetParam().second);
    EXPECT_EQ(kelvo_command_get_key(command), GetParam().first);
    kelvo_command_destroy(&command);
}

// The last pair shows the sign change: 0xFFFFFFFF is 4294967295 as a 64-bit key, but its 32 set
// bits read as -1 in an int. A key of -1 ends at the same fixed key, so two different keys can
// share one.
INSTANTIATE_TEST_SUITE_P(Keys, FixedKeyNarrowing,
                         ::testing::Values(std::pair<int64_t, int>{1, 1}, std::pair<int64_t, int>{-1, -1},
                                           std::pair<int64_t, int>{(int64_t{1} << 32) + 5, 5},
                                           std::pair<int64_t, int>{int64_t{0xFFFFFFFF}, -1}));

TEST(Command, ReleaseAdapterFreesTheCommand) {
    // Nothing to observe but the absence of a leak under the sanitizers.
    engine_release_command(kelvo_command_create(0, recording_handler, nullptr));
    // The adapter must also accept null.
    engine_release_command(nullptr);
}

// ---- engine registry --------------------------------------------------------

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0: a real, never-shared listening socket; the loop never runs.
        engine_ = kelvo_engine_create("tcp", "127.0.0.1", 0, 1);
        // A fatal assertion here makes gtest skip the test body but still run TearDown. It returns
        // from this function alone, so a derived SetUp that calls this one carries on after the
        // failure.
        ASSERT_NE(engine_, nullptr);
    }
    void TearDown() override {
        kelvo_engine_destroy(&engine_);
        EXPECT_EQ(engine_, nullptr);
    }
    kelvo_engine_t* engine_ = nullptr;
};

// The two strings hold equal text in different buffers, so a registry that compared pointers would
// return different queues and fail here.
TEST_F(EngineTest, QueuesAreLookedUpByNameContent) {
    std::string first = "jobs";
    std::string second = std::string("jo") + "bs";
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine_, first.c_str());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(kelvo_engine_get_queue(engine_, second.c_str()), queue);
    EXPECT_NE(kelvo_engine_get_queue(engine_, "other"), queue);
}

TEST_F(EngineTest, RegistryKeepsItsOwnCopyOfTheName) {
    char name[] = "jobs";
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine_, name);
    ASSERT_NE(queue, nullptr);
    // The new text has the same four characters plus terminator as "jobs", so it fits the array.
    // Had the registry kept the caller's pointer, its entry would now read "xxxx": the lookup of
    // "jobs" would miss and the lookup of "xxxx" would find the old queue.
    std::strcpy(name, "xxxx");
    EXPECT_EQ(kelvo_engine_get_queue(engine_, "jobs"), queue);
    EXPECT_NE(kelvo_engine_get_queue(engine_, "xxxx"), queue);
}

TEST_F(EngineTest, ConcurrentFirstUseOfANameMakesOneQueue) {
    constexpr int kThreads = 4;
    kelvo_queue_t* seen[kThreads] = {};
    std::thread threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes its own slot of the array, so the slots need no lock. The joins below
        // come before the first read of them.
        threads[i] = std::thread([this, &seen, i] { seen[i] = kelvo_engine_get_queue(engine_, "shared"); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i], seen[0]);
    }
}

// Leaves one message in each of two queues, so that destroying the engine has to release queues,
// topics and messages together. A leak checker would report whatever is left over.
TEST(EngineLifecycle, DestroyReleasesQueuesWithTheirMessagesAndNullsTheHandle) {
    kelvo_engine_t* engine = kelvo_engine_create("tcp", "127.0.0.1", 0, 2);
    ASSERT_NE(engine, nullptr);
    for (const char* name : {"a", "b"}) {
        kelvo_queue_t* queue = kelvo_engine_get_queue(engine, name);
        ASSERT_NE(queue, nullptr);
        kelvo_message_t* message = kelvo_message_create("left behind");
        // A successful push hands the message to the queue, which is why the test does not destroy
        // it.
        ASSERT_EQ(kelvo_queue_push(queue, "t", message), 0);
    }
    kelvo_engine_destroy(&engine);
    EXPECT_EQ(engine, nullptr);
    kelvo_engine_destroy(&engine); // a null handle is a no-op
}

// ---- handlers through execute ----------------------------------------------

class HandlerTest : public EngineTest {
  protected:
    void SetUp() override {
        // The engine comes first because execute() needs it, and TearDown undoes the steps in
        // reverse.
        EngineTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        ASSERT_EQ(fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK), 0);
        // The peer's end is non-blocking so that peer_bytes() can find out that nothing was sent:
        // read() fails at once instead of hanging the test.
        ASSERT_EQ(fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK), 0);
        // Address zero makes the expected response bytes fixed; PushStoresTheConnectionsIp sets
        // another value before it pushes.
        client_.ip = 0;
        client_.socketfd = fds_[0];
    }
    void TearDown() override {
        // Both streams were made for fds_[0], so they go before the descriptor is closed and its
        // number can be reused.
        kelvo_in_stream_destroy(&client_.in_stream);
        kelvo_out_stream_destroy(&client_.out_stream);
        close(fds_[0]);
        close(fds_[1]);
        EngineTest::TearDown();
    }

    // Sends the frame from the peer, receives it as the server does, and
    // runs the command its key names. The reader stands after the key.
    int execute(const std::string& frame) {
        // These helpers return values, and gtest's fatal assertions compile only in functions
        // returning void, hence EXPECT and ADD_FAILURE here. The whole frame is written before the
        // single receive below, which therefore has to find all of it waiting.
        EXPECT_EQ(write(fds_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        client_.in_stream = kelvo_in_stream_create(client_.socketfd);
        EXPECT_NE(client_.in_stream, nullptr);
        size_t length = kelvo_in_stream_recv(client_.in_stream);
        // The received length leaves out the five bytes in front of the body: the 28-byte frame of
        // push_frame("jobs", "a", "hi") must give 23.
        EXPECT_EQ(length, frame.size() - 5) << "frame not received whole";
        int64_t key = 0;
        if (kelvo_in_stream_read_int64(client_.in_stream, &key) != 0) {
            ADD_FAILURE() << "frame has no key";
        }
        int result = kelvo_engine_execute(engine_, key, &client_);
        // The input stream serves one frame, so the next call starts with a new one. The output
        // stream is left in client_ for response() or for a check that no answer was queued.
        kelvo_in_stream_destroy(&client_.in_stream);
        return result;
    }

    // Writes out the response the last command queued and returns what the
    // peer receives; empty when no response was queued.
    std::string response() {
        if (client_.out_stream == nullptr) {
            return {};
        }
        size_t sent = kelvo_out_stream_send(client_.out_stream);
        EXPECT_NE(sent, size_t{0});
        // An error value of -1 turned into size_t is a huge number and would pass the check for
        // zero, so it is ruled out separately.
        EXPECT_NE(sent, static_cast<size_t>(-1));
        kelvo_out_stream_destroy(&client_.out_stream);
        return peer_bytes();
    }

    // Makes one read of up to 4096 bytes, which is ample for the short answers in these tests. No
    // data, end of stream and a read error all come back as an empty string.
    std::string peer_bytes() {
        char buffer[4096];
        ssize_t got = read(fds_[1], buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

    // Asking for a name that is not registered yet creates its queue, so a call to this helper can
    // raise the engine's queue count. Inside the body the local variable hides the method of the
    // same name.
    kelvo_queue_t* queue(const std::string& name) {
        kelvo_queue_t* queue = kelvo_engine_get_queue(engine_, name.c_str());
        EXPECT_NE(queue, nullptr);
        return queue;
    }

    // Stores a message directly in the queue, bypassing the wire and the handlers. The stored size
    // includes the text's zero byte, which pop_local() relies on to find the end.
    void push_local(const std::string& name, const char* topic, const char* text) {
        kelvo_message_t* message = kelvo_message_create(text);
        ASSERT_EQ(kelvo_queue_push(queue(name), topic, message), 0);
    }

    // The next message of the topic as text (the content of a message made
    // by kelvo_message_create ends with its zero byte), or "" after 1 s.
    std::string pop_local(const std::string& name, const char* topic) {
        kelvo_message_t* message = kelvo_queue_pop(queue(name), topic, 1);
        if (message == nullptr) {
            return "";
        }
        // Reads up to the first zero byte, so this suits messages stored by push_local(). A
        // message pushed through execute() does not count a terminator in its size; use
        // as_string() for those.
        std::string text(static_cast<const char*>(message->content));
        kelvo_message_destroy(&message);
        return text;
    }

    // A request that fails must leave the topic as it was: the markers come
    // out back to back, with nothing stored between them.
    void expect_topic_untouched(const std::string& name, const char* topic) {
        // The caller must have stored "before" ahead of the request under test. If that request
        // had stored something, the second pop would return it instead of "after". On success the
        // topic ends up empty.
        push_local(name, topic, "after");
        EXPECT_EQ(pop_local(name, topic), "before");
        EXPECT_EQ(pop_local(name, topic), "after");
    }

    // Until socketpair() succeeds these stay -1, and close(-1) in TearDown just fails without
    // touching another descriptor.
    int fds_[2] = {-1, -1};
    kelvo_remote_client_t client_{};
};

// The bytes after 4C hold a little-endian count, 0F or 15, of what follows: one byte that is 0
// when a message is present, eight zero bytes, a four-byte size of 2 and the two characters. With
// the five leading bytes that makes 20. Comparisons pass that length explicitly, since the text
// contains zero bytes and the array has an extra terminator.
const char kMessageResponseHi[] = "\x4C\x0F\x00\x00\x00\x00"
                                  "\x00\x00\x00\x00\x00\x00\x00\x00"
                                  "\x02\x00\x00\x00"
                                  "hi";
// The count is 1 and the single byte it covers is 1, meaning no message. The length 6 is needed
// because the text contains zero bytes.
const std::string kNoMessageResponse("\x4C\x01\x00\x00\x00\x01", 6);

TEST_F(HandlerTest, PushStoresTheContentWithAddressZeroAndAnswersNothing) {
    std::string frame = push_frame("jobs", "a", "hi").bytes();
    // 5 bytes before the body, 8 of key, 2 + 4 for "jobs", 2 + 1 for "a", 4 of content size and 2
    // of content add up to 28.
    ASSERT_EQ(frame.size(), 28u);
    time_t before = time(nullptr);
    EXPECT_EQ(execute(frame), 0);
    EXPECT_EQ(client_.out_stream, nullptr);
    EXPECT_EQ(peer_bytes(), "");

    kelvo_message_t* message = kelvo_queue_pop(queue("jobs"), "a", 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->size, 2);
    EXPECT_EQ(message->address, 0u);
    EXPECT_EQ(as_string(message), "hi");
    // The creation date has to fall between the clock readings taken before the push and after the
    // pop, which holds however long the request takes.
    EXPECT_GE(message->creation_date, before);
    EXPECT_LE(message->creation_date, time(nullptr));
    kelvo_message_destroy(&message);
}

TEST_F(HandlerTest, PushStoresTheConnectionsIp) {
    // All eight bytes differ, so an address that was cut to 32 bits or had its bytes reordered
    // would not compare equal.
    client_.ip = 0x0102030405060708u;
    EXPECT_EQ(execute(push_frame("jobs", "a", "x").bytes()), 0);
    kelvo_message_t* message = kelvo_queue_pop(queue("jobs"), "a", 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->address, 0x0102030405060708u);
    kelvo_message_destroy(&message);
}

// An empty message still counts as a message: the pop must return one, with size 0 and a null
// content pointer. Code that reads content has to allow for that null.
TEST_F(HandlerTest, PushOfEmptyContentStoresAnEmptyMessageWithoutBuffer) {
    EXPECT_EQ(execute(push_frame("jobs", "a", "").bytes()), 0);
    kelvo_message_t* message = kelvo_queue_pop(queue("jobs"), "a", 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->size, 0);
    EXPECT_EQ(message->content, nullptr);
    kelvo_message_destroy(&message);
}

// 255 is the longest accepted length for both the queue name and the topic; the 256-byte cases of
// MalformedRequest check the other side of the limit.
TEST_F(HandlerTest, NameOf255BytesIsAccepted) {
    std::string name(255, 'q');
    EXPECT_EQ(execute(push_frame(name, std::string(255, 't'), "hi").bytes()), 0);
    kelvo_message_t* message = kelvo_queue_pop(queue(name), std::string(255, 't').c_str(), 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(as_string(message), "hi");
    kelvo_message_destroy(&message);
}

TEST_F(HandlerTest, NameIsCutAtItsFirstZeroByte) {
    // The explicit lengths 5 and 3 keep the bytes after the embedded zero in the frame; a plain
    // literal would end at that zero. The message must then be found under "jo" and "a".
    EXPECT_EQ(execute(push_frame(std::string_view("jo\0bs", 5), std::string_view("a\0b", 3), "hi").bytes()), 0);
    kelvo_message_t* message = kelvo_queue_pop(queue("jo"), "a", 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(as_string(message), "hi");
    kelvo_message_destroy(&message);
}

TEST_F(HandlerTest, NegativeContentSizeIsRefusedWithItsMessage) {
    push_local("jobs", "a", "before");
    std::string frame = Frame().key(0).str("jobs").str("a").num(int32_t{-2}).raw("hi").bytes();
    testing::internal::CaptureStderr();
    int result = execute(frame);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    // rfind with position 0 can match only at the start, so this is a prefix test, and further
    // output after that line is accepted.
    EXPECT_EQ(printed.rfind("!!!Can not allocate memory to receive content.\n", 0), 0u) << printed;
    expect_topic_untouched("jobs", "a");
}

// A small frame that claims a huge content must be refused before the
// server reserves that much memory. A data limit well below the claimed size
// turns such an allocation into a visible failure (its diagnostic line).
TEST_F(HandlerTest, ContentSizeBeyondTheBodyIsRefusedBeforeAllocating) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need their own address-space reservations";
#else
    push_local("jobs", "a", "before");
    // The claimed size is 2147483647 bytes while 2 follow.
    std::string frame = Frame().key(0).str("jobs").str("a").num(int32_t{INT32_MAX}).raw("hi").bytes();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
    rlimit tight = saved;
    // Lowers the soft limit and leaves the hard one as it was, which is what allows an
    // unprivileged process to raise it again afterwards.
    tight.rlim_cur = 1024UL * 1024 * 1024; // 1 GiB: far above this test, far below 2 GiB
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &tight), 0);
    testing::internal::CaptureStderr();
    int result = execute(frame);
    std::string printed = testing::internal::GetCapturedStderr();
    // Restored before the result is examined, so that the remaining checks and any later tests in
    // this process run under the original limit.
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
    EXPECT_EQ(result, -1);
    // Silence is the proof here: a failed allocation would have printed the line that the
    // negative-size test expects, so the size must have been refused before any allocation was
    // tried.
    EXPECT_EQ(printed, "");
    expect_topic_untouched("jobs", "a");
#endif
}

// The name doubles as the gtest case name, so it must be unique and made of letters, digits and
// underscores. The frame is a std::string because it carries zero bytes.
struct MalformedCase {
    const char* name;
    std::string frame;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedRequest : public HandlerTest, public ::testing::WithParamInterface<MalformedCase> {};

// Every frame below is complete and well delimited; its body is what is
// wrong. A lenient parser would have touched jobs/a (or its 255-byte
// neighbour for the over-long names).
TEST_P(MalformedRequest, FailsWithoutTouchingAnyQueue) {
    std::string q255(255, 'q');
    push_local("jobs", "a", "before");
    push_local(q255, "a", "before");
    // Taken after both markers are stored, so the queues and topics they create are already
    // counted and any rise comes from the malformed request.
    kelvo_engine_stats_t before;
    kelvo_engine_get_stats(engine_, &before);
    EXPECT_EQ(execute(GetParam().frame), -1);
    EXPECT_EQ(client_.out_stream, nullptr);
    EXPECT_EQ(peer_bytes(), "");
    kelvo_engine_stats_t after;
    kelvo_engine_get_stats(engine_, &after);
    EXPECT_EQ(after.queues, before.queues) << "a malformed request made a queue";
    EXPECT_EQ(after.topics, before.topics) << "a malformed request made a topic";
    expect_topic_untouched("jobs", "a");
    expect_topic_untouched(q255, "a");
}

// Each body breaks one rule. For example, push_size_cut supplies two of the four size bytes, and
// push_content_shorter_than_size claims 5 bytes and brings 2. The last key is 2^32, whose low 32
// bits equal the push key 0, so dispatch has to compare all 64 bits to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MalformedRequest,
    ::testing::Values(
        MalformedCase{"push_name_of_256_bytes", push_frame(std::string(256, 'q'), "a", "hi").bytes()},
        MalformedCase{"push_negative_name_length", Frame().key(0).num(int16_t{-1}).str("a").num(int32_t{2}).raw("hi").bytes()},
        MalformedCase{"push_topic_of_256_bytes", push_frame("jobs", std::string(256, 'a'), "hi").bytes()},
        MalformedCase{"push_size_missing", Frame().key(0).str("jobs").str("a").bytes()},
        MalformedCase{"push_size_cut", Frame().key(0).str("jobs").str("a").raw("\x02\x00").bytes()},
        MalformedCase{"push_content_shorter_than_size", Frame().key(0).str("jobs").str("a").num(int32_t{5}).raw("hi").bytes()},
        MalformedCase{"push_name_cut", Frame().key(0).num(int16_t{4}).raw("jo").bytes()},
        MalformedCase{"pop_name_of_256_bytes", pop_frame(std::string(256, 'q'), "a", 1).bytes()},
        MalformedCase{"pop_topic_missing", Frame().key(1).str("jobs").bytes()},
        MalformedCase{"pop_timeout_missing", Frame().key(1).str("jobs").str("a").bytes()},
        MalformedCase{"pop_many_fields_cut", Frame().key(2).str("jobs").str("a").num(int32_t{2}).raw("hi").bytes()},
        MalformedCase{"unknown_key_minus_1", Frame().key(-1).str("jobs").str("a").num(int32_t{2}).raw("hi").bytes()},
        MalformedCase{"key_with_push_in_high_bits", Frame().key(int64_t{1} << 32).str("jobs").str("a").num(int32_t{2}).raw("hi").bytes()}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, PopOnAnEmptyTopicAnswersNoMessageAfterItsTimeout) {
    auto start = Clock::now();
    EXPECT_EQ(execute(pop_frame("jobs", "a", 1).bytes()), 0);
    double elapsed = seconds_since(start);
    // The timeout of 1 is in seconds. The lower bound leaves a little room for clock differences
    // and the upper one for a slow machine.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
    EXPECT_EQ(response(), kNoMessageResponse);
}

TEST_F(HandlerTest, PopAfterPushAnswersTheMessageAndEmptiesTheTopic) {
    ASSERT_EQ(execute(push_frame("jobs", "a", "hi").bytes()), 0);
    // A response left over from before is replaced, not leaked.
    client_.out_stream = kelvo_out_stream_create(client_.socketfd);
    ASSERT_EQ(execute(pop_frame("jobs", "a", 5).bytes()), 0);
    EXPECT_EQ(response(), std::string(kMessageResponseHi, 20));
    // If the pop had left "hi" in the topic, it would come out ahead of the marker.
    push_local("jobs", "a", "marker");
    EXPECT_EQ(pop_local("jobs", "a"), "marker");
}

TEST_F(HandlerTest, PopOfAnEmptyMessageAnswersBodyOf13Bytes) {
    ASSERT_EQ(execute(push_frame("jobs", "a", "").bytes()), 0);
    ASSERT_EQ(execute(pop_frame("jobs", "a", 1).bytes()), 0);
    std::string answer = response();
    // Without content the answer is 5 + 1 + 8 + 4 = 18 bytes, and its count field reads 13, or
    // 0x0D.
    ASSERT_EQ(answer.size(), 18u);
    EXPECT_EQ(answer.substr(0, 6), std::string("\x4C\x0D\x00\x00\x00\x00", 6));
}

// The parameter is the timeout byte of the pop request. Zero and negative values, down to the
// int8_t minimum of -128, mean waiting without a limit.
class UnlimitedPop : public HandlerTest, public ::testing::WithParamInterface<int8_t> {};

TEST_P(UnlimitedPop, WaitsUntilAnotherThreadPushes) {
    std::thread pusher([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Size 4 leaves out strdup's terminator, so the answer below is 18 + 4 = 22 bytes.
        kelvo_message_t* message = kelvo_message_create_ex(0, strdup("late"), 4);
        if (kelvo_queue_push(kelvo_engine_get_queue(engine_, "jobs"), "a", message) != 0) {
            // After a failed push the message still belongs to the caller, so it is released here.
            kelvo_message_destroy(&message);
        }
    });
    auto start = Clock::now();
    int result = execute(pop_frame("jobs", "a", GetParam()).bytes());
    double elapsed = seconds_since(start);
    // Joined before any assertion can return early, because destroying a std::thread that is still
    // joinable ends the process.
    pusher.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(elapsed, 1.3);
    std::string answer = response();
    ASSERT_EQ(answer.size(), 22u);
    EXPECT_EQ(answer.substr(18), "late");
}

INSTANTIATE_TEST_SUITE_P(Timeouts, UnlimitedPop, ::testing::Values(int8_t{0}, int8_t{-1}, int8_t{-128}));

// Closing is how a host ends the waits of an engine it is about to destroy;
// a pop that nobody could otherwise wake must end too.
TEST_F(HandlerTest, PopOnAClosedEngineAnswersNoMessageAtOnce) {
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Runs while the main thread is inside the pop, whose timeout of 0 would otherwise keep it
        // waiting without limit.
        kelvo_engine_close(engine_);
    });
    auto start = Clock::now();
    EXPECT_EQ(execute(pop_frame("jobs", "a", 0).bytes()), 0);
    closer.join();
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(response(), kNoMessageResponse);
    // Later pops do not wait, on old and new queues alike; a message that
    // is there is still taken.
    for (const char* name : {"jobs", "new"}) {
        start = Clock::now();
        // The timeout is 100 seconds, so finishing within 3 shows that a closed engine does not
        // wait. The queue "new" is first used after the close, so it must pick up the closed state
        // when it is created.
        EXPECT_EQ(execute(pop_frame(name, "a", 100).bytes()), 0);
        EXPECT_LT(seconds_since(start), 3.0) << name;
        EXPECT_EQ(response(), kNoMessageResponse) << name;
    }
    push_local("jobs", "a", "ready");
    EXPECT_EQ(execute(pop_frame("jobs", "a", 0).bytes()), 0);
    // The content starts at byte 18. It is 6 bytes long because push_local() stores the terminator
    // of "ready" as part of the message.
    EXPECT_EQ(response().substr(18), std::string("ready", 6));
}

TEST_F(HandlerTest, ExecuteRunsPushForKey0AndPopForKey1) {
    EXPECT_EQ(execute(push_frame("jobs", "a", "hi").bytes()), 0);
    EXPECT_EQ(client_.out_stream, nullptr);
    EXPECT_EQ(execute(pop_frame("jobs", "a", 1).bytes()), 0);
    EXPECT_NE(client_.out_stream, nullptr);
    EXPECT_EQ(response(), std::string(kMessageResponseHi, 20));
}

// ---- an engine whose address cannot be bound --------------------------------

struct UnboundAddress {
    const char* protocol;
    const char* host;
    int port;
    const char* reason; /* what run()'s line on stderr says */
};

void PrintTo(const UnboundAddress& a, std::ostream* out) { *out << a.protocol << "://" << a.host << ':' << a.port; }

// Does not build on EngineTest, because each case needs an engine created with its own address.
class UnboundEngine : public ::testing::TestWithParam<UnboundAddress> {};

TEST_P(UnboundEngine, ServesQueuesLocallyButCannotRunOrStop) {
    const UnboundAddress& address = GetParam();
    kelvo_engine_t* engine = kelvo_engine_create(address.protocol, address.host, address.port, 2);
    // Creation must succeed even with an unusable address; the failure shows up in run().
    ASSERT_NE(engine, nullptr);
    // Diagnostics are rate-limited to 5 a second per process: when the whole
    // table runs in one process, later cases wait for a window of their own.
    static int lines_so_far = 0;
    // The counter lasts for the whole process. The first four cases run at once and each of the
    // other five sleeps 1.1 seconds first, so its line falls into a fresh one-second window. A
    // case run in a process of its own sees a count of 1 and does not sleep.
    if (++lines_so_far > 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvo_engine_run(engine), -1);
    std::string said = testing::internal::GetCapturedStderr();
    // One line, naming the address and why.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("kelvoq: cannot serve on "), std::string::npos) << said;
    EXPECT_NE(said.find(address.host), std::string::npos) << said;
    EXPECT_NE(said.find(address.reason), std::string::npos) << said;
    EXPECT_EQ(kelvo_engine_stop(engine), -1);
    // From here on the queue is used directly, showing that push and pop do not depend on a
    // listening socket, even after run() and stop() have failed.
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, "jobs");
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(kelvo_queue_push(queue, "a", kelvo_message_create("hi")), 0);
    kelvo_message_t* message = kelvo_queue_pop(queue, "a", 1);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(static_cast<const char*>(message->content), "hi");
    kelvo_message_destroy(&message);
    kelvo_engine_destroy(&engine);
    EXPECT_EQ(engine, nullptr);
}

// Names are looked up (".invalid" never resolves); an address that is not
// this host's cannot be bound (192.0.2.1 is reserved for documentation).
INSTANTIATE_TEST_SUITE_P(
    Addresses, UnboundEngine,
    ::testing::Values(UnboundAddress{"tcp", "not-an-ip.invalid", 0, "cannot resolve"},
                      UnboundAddress{"tcp", "256.1.1.1", 0, "cannot resolve"},
                      UnboundAddress{"tcp", "", 0, "cannot resolve"},
                      UnboundAddress{"tcp", "192.0.2.1", 0, "Cannot assign requested address"},
                      UnboundAddress{"tcp", "127.0.0.1", 65536, "port must be between 0 and 65535"},
                      UnboundAddress{"tcp", "127.0.0.1", -1, "port must be between 0 and 65535"},
                      UnboundAddress{"unix", "relative.sock", 0, "must be absolute"},
                      UnboundAddress{"unix", "/nonexistent-dir-of-kelvoq/s.sock", 0, "No such file or directory"},
                      UnboundAddress{"tls", "127.0.0.1", 0, "certificate"}));

} // namespace
