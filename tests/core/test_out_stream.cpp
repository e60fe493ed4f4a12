// Frame writer: exact bytes of each frame kind, refused appends, resumable
// sends on a full socket, and writes to a peer that has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message.h"
#include "out_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// send returns a size_t with three outcomes: this value for failure, 0 when the frame is not yet
// fully written, and the full frame length once it is. 0 cannot be mistaken for a finished frame,
// since the smallest frame is 5 bytes.
constexpr size_t SEND_FAILED = static_cast<size_t>(-1);

// Needed where a frame outgrows the socket buffer: one thread both writes and reads here, so a
// blocking send would wait forever for a reader. The other flags are kept by OR-ing the new one
// in.
void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    ASSERT_NE(flags, -1);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

/* Everything waiting on `fd` right now, without blocking. */
Bytes drain(int fd) {
    Bytes out;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            out.insert(out.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reached when the queue is empty, when the peer has closed or on another error; in each
        // case the bytes gathered so far are returned.
        return out;
    }
}

// FIONREAD reports the waiting bytes without taking them, so a later drain still receives them.
size_t queued(int fd) {
    int n = 0;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return static_cast<size_t>(n);
}

class OutStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The descriptors go into the members before the stream is created, so TearDown closes
        // them even if that step fails.
        out_fd_ = fds[0];
        peer_ = fds[1];
        stream_ = kelvo_out_stream_create(out_fd_);
        ASSERT_NE(stream_, nullptr);
    }

    void TearDown() override {
        kelvo_out_stream_destroy(&stream_);
        if (out_fd_ >= 0) close(out_fd_);
        if (peer_ >= 0) close(peer_);
    }

    /* Sends the whole frame (the socket takes small frames at once) and
     * returns the bytes the peer received. */
    Bytes send_and_receive() {
        // size counts the body only; the 5 more are the leading 0x4C byte and the four-byte body
        // length.
        EXPECT_EQ(kelvo_out_stream_send(stream_), 5 + kelvo_out_stream_size(stream_));
        return drain(peer_);
    }

    int out_fd_ = -1;
    int peer_ = -1;
    kelvo_out_stream_t* stream_ = nullptr;
};

int build_nothing(kelvo_out_stream_t*) {
    return 0;
}

// The body is 23 bytes, the 0x17 in the expected frame: 8 for the key, 2 + 4 for "jobs", 2 + 1 for
// "a", 4 for the size and 2 for "hi". Texts carry a two-byte length and no final zero.
int build_push(kelvo_out_stream_t* s) {
    int64_t key = 0;
    int32_t size = 2;
    return kelvo_out_stream_append(s, &key, 8) | kelvo_out_stream_append_str(s, "jobs") |
           kelvo_out_stream_append_str(s, "a") | kelvo_out_stream_append(s, &size, 4) |
           kelvo_out_stream_append(s, "hi", 2);
}

int build_pop(kelvo_out_stream_t* s) {
    int64_t key = 1;
    int8_t timeout = 5;
    return kelvo_out_stream_append(s, &key, 8) | kelvo_out_stream_append_str(s, "jobs") |
           kelvo_out_stream_append_str(s, "a") | kelvo_out_stream_append(s, &timeout, 1);
}

// A message record on the stack, every other field zero.
kelvo_message_t record(uint64_t address, int32_t size, void* content) {
    kelvo_message_t message{};
    message.address = address;
    message.size = size;
    message.content = content;
    return message;
}

// A null message is not an error: it is written as the single byte 1, whereas a real message
// starts with 0.
int build_no_message(kelvo_out_stream_t* s) {
    return kelvo_out_stream_append_message(s, nullptr);
}

// content lives on this function's stack and the frame is sent after the function has returned, so
// the append must copy the bytes into the frame.
int build_message(kelvo_out_stream_t* s) {
    char content[] = {'h', 'i'};
    kelvo_message_t message = record(0, 2, content);
    return kelvo_out_stream_append_message(s, &message);
}

// An empty message still takes 13 bytes, 1 + 8 + 4, and so stays distinct from no message at all.
int build_empty_message(kelvo_out_stream_t* s) {
    kelvo_message_t message = record(0, 0, nullptr);
    return kelvo_out_stream_append_message(s, &message);
}

// The address travels in host order, like every integer the writer emits.
int build_addressed_message(kelvo_out_stream_t* s) {
    char content[] = {'z'};
    // All eight address bytes differ, so a swapped or cut-off order shows. The expected frame has
    // the low byte 0x08 first, as on a little-endian host.
    kelvo_message_t message = record(0x0102030405060708ULL, 1, content);
    return kelvo_out_stream_append_message(s, &message);
}

int build_empty_text(kelvo_out_stream_t* s) {
    return kelvo_out_stream_append_str(s, "");
}

struct FrameCase {
    const char* name;
    int (*build)(kelvo_out_stream_t*);
    Bytes expected;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class WireExamples : public OutStreamTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(WireExamples, ExactBytesThenNothingMore) {
    const FrameCase& c = GetParam();
    ASSERT_EQ(c.build(stream_), 0);
    // expected is the whole frame including its 5 leading bytes: 20 for Message, so the body size
    // is 15.
    EXPECT_EQ(kelvo_out_stream_size(stream_), c.expected.size() - 5);

    EXPECT_EQ(send_and_receive(), c.expected);

    // A finished frame answers with its size again and is not written twice.
    EXPECT_EQ(kelvo_out_stream_send(stream_), c.expected.size());
    EXPECT_EQ(queued(peer_), 0u);
}

// Each frame is laid out one field per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Frames, WireExamples,
    testing::Values(
        FrameCase{"Empty", build_nothing, {0x4C, 0, 0, 0, 0}},
        FrameCase{"PushRequest", build_push, {
            0x4C, 0x17, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0,
            0x04, 0x00, 0x6A, 0x6F, 0x62, 0x73,
            0x01, 0x00, 0x61,
            0x02, 0x00, 0x00, 0x00,
            0x68, 0x69}},
        FrameCase{"PopRequest", build_pop, {
            0x4C, 0x12, 0, 0, 0,
            0x01, 0, 0, 0, 0, 0, 0, 0,
            0x04, 0x00, 0x6A, 0x6F, 0x62, 0x73,
            0x01, 0x00, 0x61,
            0x05}},
        FrameCase{"NoMessage", build_no_message, {0x4C, 0x01, 0, 0, 0, 0x01}},
        FrameCase{"Message", build_message, {
            0x4C, 0x0F, 0, 0, 0,
            0x00,
            0, 0, 0, 0, 0, 0, 0, 0,
            0x02, 0, 0, 0,
            0x68, 0x69}},
        FrameCase{"EmptyMessage", build_empty_message, {
            0x4C, 0x0D, 0, 0, 0,
            0x00,
            0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 0, 0}},
        FrameCase{"AddressedMessage", build_addressed_message, {
            0x4C, 0x0E, 0, 0, 0,
            0x00,
            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
            0x01, 0, 0, 0,
            0x7A}},
        FrameCase{"EmptyText", build_empty_text, {0x4C, 0x02, 0, 0, 0, 0x00, 0x00}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });
// clang-format on

// Appends that must be refused whole, leaving the frame exactly as it was.
struct RefusalCase {
    const char* name;
    int (*attempt)(kelvo_out_stream_t*);
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedAppends : public OutStreamTest, public testing::WithParamInterface<RefusalCase> {};

// The 8-byte key gives the frame a valid start to protect. Sending afterwards shows more than the
// size does: a refusal that had already written part of its data or changed the length would alter
// these 13 bytes.
TEST_P(RefusedAppends, FrameUnchanged) {
    const int64_t key = 1;
    ASSERT_EQ(kelvo_out_stream_append(stream_, &key, 8), 0);
    EXPECT_EQ(GetParam().attempt(stream_), -1);
    EXPECT_EQ(kelvo_out_stream_size(stream_), 8u);
    EXPECT_EQ(send_and_receive(), (Bytes{0x4C, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Appends, RefusedAppends,
                         testing::Values(
                             // The checks come before any byte is read from src, so no buffer of
                             // that size is needed to prove the refusal.
                             RefusalCase{"BodyWouldPassInt32Max",
                                         [](kelvo_out_stream_t* s) {
                                             static const char src[1] = {0};
                                             // INT32_MAX - 7 added to the 8 bytes present is one
                                             // more than INT32_MAX, the smallest append that has
                                             // to be refused.
                                             return kelvo_out_stream_append(s, src, size_t{INT32_MAX} - 7);
                                         }},
                             RefusalCase{"SizeMax",
                                         [](kelvo_out_stream_t* s) {
                                             static const char src[1] = {0};
                                             // 8 + SIZE_MAX wraps round to 7, so a check on the
                                             // plain sum would let this through.
                                             return kelvo_out_stream_append(s, src, SIZE_MAX);
                                         }},
                             RefusalCase{"TextOver32767",
                                         [](kelvo_out_stream_t* s) {
                                             std::string text(32768, 'x');
                                             return kelvo_out_stream_append_str(s, text.c_str());
                                         }},
                             RefusalCase{"MessageWithNegativeSize",
                                         [](kelvo_out_stream_t* s) {
                                             char content[] = {'x'};
                                             // Converted to size_t, -1 would turn into SIZE_MAX.
                                             kelvo_message_t message = record(0, -1, content);
                                             return kelvo_out_stream_append_message(s, &message);
                                         }},
                             RefusalCase{"MessageWhoseContentPassesInt32Max",
                                         [](kelvo_out_stream_t* s) {
                                             char content[] = {'x'};
                                             // The fields before the content take 13 bytes: 8 + 13
                                             // + INT32_MAX - 20 is one past the limit. Those
                                             // fields would fit by themselves, so the whole
                                             // message has to be checked before the first of them
                                             // is written.
                                             kelvo_message_t message = record(0, INT32_MAX - 20, content);
                                             return kelvo_out_stream_append_message(s, &message);
                                         }}),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(OutStreamTest, LongestTextIsAccepted) {
    std::string text(32767, 'q');
    ASSERT_EQ(kelvo_out_stream_append_str(stream_, text.c_str()), 0);
    EXPECT_EQ(kelvo_out_stream_size(stream_), 2u + 32767u);
    Bytes got = send_and_receive();
    ASSERT_EQ(got.size(), 5u + 2u + 32767u);
    // 32767 is 0x7FFF, stored low byte first right after the 5 leading bytes; the text then starts
    // at offset 7.
    EXPECT_EQ(got[5], 0xFF);
    EXPECT_EQ(got[6], 0x7F);
    EXPECT_EQ(std::string(got.begin() + 7, got.end()), text);
}

TEST_F(OutStreamTest, ResumesAfterFullSocketWithoutGapsOrRepeats) {
    set_nonblocking(out_fd_);
    // Many appends of uneven sizes: the frame must grow without losing or
    // misplacing a byte, and be far larger than the socket buffer.
    Bytes body;
    // Piece sizes run 1, 8, 57, 400, 2801, 3212 and so on, never above 4099, so growth is hit at
    // many different offsets.
    for (size_t piece = 1; body.size() < 2 * 1024 * 1024; piece = piece * 7 % 4099 + 1) {
        Bytes chunk(piece);
        // The value depends on the offset in the whole body and repeats after 256 bytes, so a lost
        // or repeated piece shows as a mismatch unless its length is a multiple of 256.
        for (size_t i = 0; i < piece; ++i) chunk[i] = static_cast<uint8_t>((body.size() + i) * 31 + 7);
        ASSERT_EQ(kelvo_out_stream_append(stream_, chunk.data(), chunk.size()), 0);
        body.insert(body.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(kelvo_out_stream_size(stream_), body.size());
    const size_t total = 5 + body.size();

    ASSERT_EQ(kelvo_out_stream_send(stream_), 0u) << "the socket cannot take 2 MiB at once";
    const size_t first = queued(peer_);
    ASSERT_GT(first, 0u);
    // Still full: nothing more goes, and the position is kept.
    EXPECT_EQ(kelvo_out_stream_send(stream_), 0u);
    EXPECT_EQ(queued(peer_), first);

    Bytes got;
    size_t result = 0;
    int calls = 0;
    // Each turn empties the socket before sending again, so the writer can go on from where it
    // stopped. The limit of 1000 calls ends the loop if a send never makes progress.
    while (result == 0 && calls++ < 1000) {
        Bytes part = drain(peer_);
        got.insert(got.end(), part.begin(), part.end());
        ASSERT_LE(got.size(), total) << "bytes were written twice";
        result = kelvo_out_stream_send(stream_);
        ASSERT_NE(result, SEND_FAILED);
    }
    ASSERT_EQ(result, total);
    // The last send finishes with its bytes still waiting at the peer, so one more read is needed.
    Bytes rest = drain(peer_);
    got.insert(got.end(), rest.begin(), rest.end());

    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(got[0], 0x4C);
    int32_t length;
    memcpy(&length, got.data() + 1, 4);
    EXPECT_EQ(static_cast<size_t>(length), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 5));

    EXPECT_EQ(kelvo_out_stream_send(stream_), total);
    EXPECT_EQ(queued(peer_), 0u);
}

// SIGPIPE stays at its default disposition (terminate) in the child, so a
// send without the no-signal flag would kill it instead of exiting 0.
TEST(OutStreamDeathTest, ClosedPeerIsAnErrorNotASignal) {
    // The statement runs in a child process, which reports through its exit code: 0 if all four
    // checks hold, 1 if one fails, 2 if no socket pair could be made. For the second half, 1 MiB
    // is meant to exceed the socket buffer, so the first send returns 0 and the peer can be closed
    // with the frame half sent.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) exit(2);

            // Peer gone before the first byte.
            close(fds[1]);
            kelvo_out_stream_t* stream = kelvo_out_stream_create(fds[0]);
            int64_t key = 0;
            kelvo_out_stream_append(stream, &key, 8);
            bool first_failed = kelvo_out_stream_send(stream) == SEND_FAILED;
            // A failed frame keeps failing rather than claiming success.
            bool still_failed = kelvo_out_stream_send(stream) == SEND_FAILED;
            kelvo_out_stream_destroy(&stream);
            close(fds[0]);

            // Peer gone in the middle of a frame.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) exit(2);
            fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
            stream = kelvo_out_stream_create(fds[0]);
            std::vector<char> big(1 << 20, 'b');
            kelvo_out_stream_append(stream, big.data(), big.size());
            bool partial = kelvo_out_stream_send(stream) == 0;
            close(fds[1]);
            bool mid_failed = kelvo_out_stream_send(stream) == SEND_FAILED;
            kelvo_out_stream_destroy(&stream);
            close(fds[0]);

            exit(first_failed && still_failed && partial && mid_failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OutStreamLifecycle, DestroyClearsHandleAndIgnoresNull) {
    // No valid descriptor is needed, because creating, sizing and destroying a stream send
    // nothing.
    kelvo_out_stream_t* stream = kelvo_out_stream_create(-1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(kelvo_out_stream_size(stream), 0u);
    kelvo_out_stream_destroy(&stream);
    EXPECT_EQ(stream, nullptr);
    kelvo_out_stream_destroy(&stream);
    kelvo_out_stream_destroy(nullptr);
}

}  // namespace
