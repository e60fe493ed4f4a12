// Frame reader: decoding of each frame kind in either byte order, frames that
// arrive in pieces or back to back, bounded memory for lying headers, and the
// refusals of the field reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_ macros while Clang answers through __has_feature, so both are
// probed. The inner #if is separate so that a preprocessor without __has_feature never has to
// parse a call to it.
#define KELVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVO_TEST_SANITIZED 1
#endif
#endif

#ifdef KELVO_TEST_SANITIZED
// From the sanitizer runtime's allocator interface (declared here because
// not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include "in_stream.h"
#include "message.h"
#include "out_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Receiving has three outcomes: 0 while the frame is incomplete, the body length once it is whole,
// and this value on failure. Zero stays unambiguous because a header announcing an empty body is
// refused.
constexpr size_t RECV_FAILED = static_cast<size_t>(-1);

/* Bytes the allocator has handed out and not yet taken back. */
size_t heap_in_use() {
#ifdef KELVO_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    // Large blocks are usually mapped on their own and do not show up in uordblks, so leaving out
    // hblkhd would hide exactly the oversized buffer the memory tests look for.
    return info.uordblks + info.hblkhd;  // small chunks + mmapped ones
#endif
}

// The existing flags are read first and kept, since F_SETFL replaces the whole set. A fatal
// assertion here returns only from this helper, so the calling test goes on running after the
// failure is recorded.
void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    ASSERT_NE(flags, -1);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

/* A frame around `body`, its length written in the order `flag` announces. */
Bytes frame(uint8_t flag, const Bytes& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    Bytes out{flag};
    for (int i = 0; i < 4; ++i) {
        // For n = 0x17, 'B' shifts by 24, 16, 8, 0 and writes 00 00 00 17, while other flags shift
        // by 0, 8, 16, 24 and write 17 00 00 00. Only the length is ordered here; multi-byte
        // fields inside the body must already be in the matching order.
        int shift = flag == 'B' ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<uint8_t>(n >> shift));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// clang-format off
// Wire examples, written by a little-endian sender.
const Bytes PUSH_L = {0x4C, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0x6A, 0x6F, 0x62, 0x73,
                      0x01, 0x00, 0x61, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69};
// The body is key 1, two strings with 16-bit lengths and a one-byte timeout of 5: 8 + 6 + 3 + 1 =
// 18, or 0x12. A push has key 0 and ends in a 32-bit size and the content instead, giving 23, or
// 0x17.
const Bytes POP_L = {0x4C, 0x12, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0x6A, 0x6F, 0x62, 0x73, 0x01,
                     0x00, 0x61, 0x05};
// The same two requests from a big-endian sender.
const Bytes PUSH_B = {0x42, 0, 0, 0, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x6A, 0x6F, 0x62, 0x73,
                      0x00, 0x01, 0x61, 0x00, 0x00, 0x00, 0x02, 0x68, 0x69};
// Only the multi-byte integers are reversed against the little-endian form; text and the single
// timeout byte are the same in both.
const Bytes POP_B = {0x42, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x04, 0x6A, 0x6F, 0x62, 0x73, 0x00,
                     0x01, 0x61, 0x05};
// clang-format on

Bytes with_flag(Bytes bytes, uint8_t flag) {
    // The parameter is a copy, so the shared frame constants stay intact. It must hold at least
    // one byte.
    bytes[0] = flag;
    return bytes;
}

// Each test gets a fresh socket pair with the reader on in_fd_ and the test acting as sender on
// peer_. The fixture owns both descriptors and the stream; destroying a stream leaves its
// descriptor open, which the tests with a second stream on in_fd_ rely on.
class InStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        in_fd_ = fds[0];
        peer_ = fds[1];
        // Only the reading end is non-blocking, so that a receive with no data returns instead of
        // hanging the test. The sending end stays blocking unless a test changes it.
        set_nonblocking(in_fd_);
        stream_ = kelvo_in_stream_create(in_fd_);
        ASSERT_NE(stream_, nullptr);
    }

    // This also runs after a fatal failure in SetUp, when the stream may still be null and the
    // descriptors still -1, so each step has to cope with a resource that was never made.
    void TearDown() override {
        kelvo_in_stream_destroy(&stream_);
        if (in_fd_ >= 0) close(in_fd_);
        if (peer_ >= 0) close(peer_);
    }

    // A send may take only part of the data, hence the loop; an empty vector sends nothing. With a
    // blocking peer_ and no other thread reading, feeding more than the socket can buffer would
    // hang here, so use it for small frames.
    void feed(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed socket into an error that the assertion
            // reports, rather than a SIGPIPE that would end the whole test program.
            ssize_t n = send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
    }

    void close_peer() {
        close(peer_);
        // Marks the descriptor as gone so that TearDown does not close the same number a second
        // time.
        peer_ = -1;
    }

    /* Bytes left on the socket after the stream is done with its frame. */
    Bytes leftover() {
        Bytes out;
        uint8_t chunk[4096];
        ssize_t n;
        // The loop ends both on a drained socket (-1) and on a closed peer (0), and does not tell
        // them apart. The bytes are taken off the socket, so a second call does not return them
        // again.
        while ((n = recv(in_fd_, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            out.insert(out.end(), chunk, chunk + n);
        return out;
    }

    /* A stream whose complete frame has `body`. */
    void receive_body(uint8_t flag, const Bytes& body) {
        feed(frame(flag, body));
        // The body must not be empty, because a zero length is refused as a bad header.
        ASSERT_EQ(kelvo_in_stream_recv(stream_), body.size());
    }

    int in_fd_ = -1;
    int peer_ = -1;
    kelvo_in_stream_t* stream_ = nullptr;
};

/* Reads the fields of a push or pop request the way the server does. */
void expect_request(kelvo_in_stream_t* s, int64_t key) {
    // Starting from a value no caller expects means a read that reports success without storing
    // anything still fails the comparison.
    int64_t got_key = -1;
    // The string read takes no buffer size, so the caller must provide room for its longest
    // result: 255 bytes of text plus the terminator.
    char qname[256];
    char topic[256];
    ASSERT_EQ(kelvo_in_stream_read_int64(s, &got_key), 0);
    EXPECT_EQ(got_key, key);
    ASSERT_EQ(kelvo_in_stream_read_str(s, qname), 0);
    EXPECT_STREQ(qname, "jobs");
    ASSERT_EQ(kelvo_in_stream_read_str(s, topic), 0);
    EXPECT_STREQ(topic, "a");
    // The key decides the rest of the layout: 0 is a push with size and content, anything else is
    // read as a pop with a timeout.
    if (key == 0) {
        int32_t size = -1;
        char content[2];
        ASSERT_EQ(kelvo_in_stream_read_int32(s, &size), 0);
        // This must be fatal and come before the content read, since the buffer holds exactly two
        // bytes. The content has no terminator either, which is why the string below is built with
        // an explicit length.
        ASSERT_EQ(size, 2);
        ASSERT_EQ(kelvo_in_stream_read(s, content, 2), 0);
        EXPECT_EQ(std::string(content, 2), "hi");
    } else {
        int8_t timeout = 0;
        ASSERT_EQ(kelvo_in_stream_read(s, &timeout, 1), 0);
        EXPECT_EQ(timeout, 5);
    }
    char extra;
    EXPECT_EQ(kelvo_in_stream_read(s, &extra, 1), -1) << "every body byte should have been consumed";
}

struct RequestCase {
    const char* name;
    Bytes bytes;
    int64_t key;
};

// GoogleTest finds this overload by argument type and uses it when reporting a parameter; without
// it the raw bytes of the struct would be printed.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class Requests : public InStreamTest, public testing::WithParamInterface<RequestCase> {};

// A B frame is understood exactly like its L twin; any other flag is read as L.
TEST_P(Requests, DecodeLikeTheLittleEndianForm) {
    const RequestCase& c = GetParam();
    feed(c.bytes);
    // The five bytes taken off are the flag and the 32-bit length, as the receive call reports the
    // body alone.
    ASSERT_EQ(kelvo_in_stream_recv(stream_), c.bytes.size() - 5);
    EXPECT_EQ(kelvo_in_stream_size(stream_), c.bytes.size() - 5);
    expect_request(stream_, c.key);
}

INSTANTIATE_TEST_SUITE_P(Frames, Requests,
                         testing::Values(RequestCase{"PushL", PUSH_L, 0}, RequestCase{"PushB", PUSH_B, 0},
                                         RequestCase{"PushUnknownFlag", with_flag(PUSH_L, 0x00), 0},
                                         RequestCase{"PopL", POP_L, 1}, RequestCase{"PopB", POP_B, 1},
                                         RequestCase{"PopUnknownFlag", with_flag(POP_L, 'X'), 1}),
                         [](const testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

// Frames built by the writer come back field for field through the reader.
TEST_F(InStreamTest, WriterFramesReadBack) {
    // Both writers share the sending end, so the order of the two send calls below is the order of
    // the frames on the wire.
    kelvo_out_stream_t* push = kelvo_out_stream_create(peer_);
    kelvo_out_stream_t* pop = kelvo_out_stream_create(peer_);
    ASSERT_NE(push, nullptr);
    ASSERT_NE(pop, nullptr);
    const int64_t push_key = 0;
    const int64_t pop_key = 1;
    const int32_t size = 2;
    const int8_t timeout = 5;
    ASSERT_EQ(kelvo_out_stream_append(push, &push_key, 8), 0);
    ASSERT_EQ(kelvo_out_stream_append_str(push, "jobs"), 0);
    ASSERT_EQ(kelvo_out_stream_append_str(push, "a"), 0);
    ASSERT_EQ(kelvo_out_stream_append(push, &size, 4), 0);
    ASSERT_EQ(kelvo_out_stream_append(push, "hi", 2), 0);
    ASSERT_EQ(kelvo_out_stream_append(pop, &pop_key, 8), 0);
    ASSERT_EQ(kelvo_out_stream_append_str(pop, "jobs"), 0);
    ASSERT_EQ(kelvo_out_stream_append_str(pop, "a"), 0);
    ASSERT_EQ(kelvo_out_stream_append(pop, &timeout, 1), 0);
    // The send result counts the header too: 5 + 23 for the push and 5 + 18 for the pop. The pop's
    // 23 therefore only happens to equal the push body length that the reader reports next.
    EXPECT_EQ(kelvo_out_stream_send(push), 28u);
    EXPECT_EQ(kelvo_out_stream_send(pop), 23u);
    kelvo_out_stream_destroy(&push);
    kelvo_out_stream_destroy(&pop);

    ASSERT_EQ(kelvo_in_stream_recv(stream_), 23u);
    expect_request(stream_, 0);
    // A stream handles a single frame, so the pop needs its own. It may start reading only once
    // the first is complete; before that the socket would not be positioned at a frame boundary.
    kelvo_in_stream_t* second = kelvo_in_stream_create(in_fd_);
    ASSERT_EQ(kelvo_in_stream_recv(second), 18u);
    expect_request(second, 1);
    kelvo_in_stream_destroy(&second);
}

// A response body is one leading byte, then an 8-byte address, a 4-byte size and the content. A
// false has_message covers both a genuine "no message" reply and a malformed body, since the
// reader returns null for either; address and content are then not checked.
struct ResponseCase {
    const char* name;
    Bytes bytes;
    bool has_message;
    uint64_t address;
    std::string content;
};

void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << c.name;
}

class Responses : public InStreamTest, public testing::WithParamInterface<ResponseCase> {};

TEST_P(Responses, DecodeToMessageOrNothing) {
    const ResponseCase& c = GetParam();
    feed(c.bytes);
    ASSERT_EQ(kelvo_in_stream_recv(stream_), c.bytes.size() - 5);
    kelvo_message_t* message = kelvo_in_stream_read_message(stream_);
    if (!c.has_message) {
        EXPECT_EQ(message, nullptr);
        // A refused response consumes nothing: the whole body is still there.
        Bytes body(c.bytes.size() - 5);
        EXPECT_EQ(kelvo_in_stream_read(stream_, body.data(), body.size()), 0);
        return;
    }
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->address, c.address);
    ASSERT_EQ(message->size, static_cast<int32_t>(c.content.size()));
    if (c.content.empty()) {
        EXPECT_EQ(message->content, nullptr) << "an empty message gets no buffer";
    } else {
        // The content carries no terminator to rely on, so the comparison takes its length from
        // the expected text.
        EXPECT_EQ(std::string(static_cast<char*>(message->content), c.content.size()), c.content);
    }
    // The frame holds no date, so this one is taken from the local clock during decoding. One
    // second of slack allows for the clock ticking over in between.
    EXPECT_LE(std::abs(time(nullptr) - message->creation_date), 1);
    // The message belongs to the caller and is released separately from the stream.
    kelvo_message_destroy(&message);
}

// Thirteen bytes (1 + 8 + 4) is the smallest body that holds a message, as in the all-zero
// EmptyMessage. The refusals cover a size of -1, a size of 5 with two bytes present, and
// 0x7FFFFFFF with one byte present, where adding the 13 bytes in signed 32-bit arithmetic would
// overflow instead of exceeding the body length.
INSTANTIATE_TEST_SUITE_P(
    Frames, Responses,
    testing::Values(
        ResponseCase{"Message",
                     {0x4C, 0x0F, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x68, 0x69},
                     true,
                     0,
                     "hi"},
        ResponseCase{"NoMessage", {0x4C, 0x01, 0, 0, 0, 0x01}, false, 0, ""},
        ResponseCase{"EmptyMessage", frame('L', Bytes(13, 0)), true, 0, ""},
        ResponseCase{
            "BigEndianAddressAndSize",
            frame('B', {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 3, 'a', 'b', 'c'}),
            true, 0x0102030405060708ULL, "abc"},
        ResponseCase{
            "TrailingBytesIgnored",
            frame('L', {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 1, 0, 0, 0, 'z', 'q', 'q'}),
            true, 0x0102030405060708ULL, "z"},
        ResponseCase{"NegativeSize", frame('L', {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
                     false, 0, ""},
        ResponseCase{"SizeBeyondBody", frame('L', {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'h', 'i'}),
                     false, 0, ""},
        ResponseCase{"SizeOfTwoGiBBeyondBody",
                     frame('L', {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'h'}), false, 0, ""},
        ResponseCase{"TooShortForAddress", frame('L', {0x00, 1, 2, 3, 4}), false, 0, ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST_F(InStreamTest, FrameArrivingOneByteAtATime) {
    // Results are collected while the console is captured and checked after,
    // so that a failure cannot leave stdout redirected.
    std::vector<size_t> results;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    results.push_back(kelvo_in_stream_recv(stream_));  // nothing sent yet
    for (uint8_t byte : PUSH_L) {
        // The receive after each byte forces the reader to resume at every possible split,
        // including inside the length field and between header and body.
        feed({byte});
        results.push_back(kelvo_in_stream_recv(stream_));
    }
    // The next frame's first byte is not the complete stream's business.
    feed({0x4C});
    results.push_back(kelvo_in_stream_recv(stream_));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    // One call before any data plus one for each of the first 27 bytes of the 28-byte frame makes
    // 28 zeros.
    std::vector<size_t> expected(1 + PUSH_L.size() - 1, 0);  // waiting: 0, silently
    expected.push_back(23);                                  // the last byte
    expected.push_back(23);                                  // again, reading nothing
    EXPECT_EQ(results, expected);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(leftover(), Bytes{0x4C});
    expect_request(stream_, 0);
}

TEST_F(InStreamTest, BackToBackFramesAreReadByTwoStreamsInTurn) {
    // The two whole frames use different byte orders, which shows that the order belongs to the
    // frame and not to the connection.
    feed(concat({PUSH_L, POP_B, {0x4C, 0x09}}));  // and the start of a third

    ASSERT_EQ(kelvo_in_stream_recv(stream_), 23u);
    expect_request(stream_, 0);

    kelvo_in_stream_t* second = kelvo_in_stream_create(in_fd_);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(kelvo_in_stream_recv(second), 18u);
    expect_request(second, 1);
    kelvo_in_stream_destroy(&second);

    // Neither stream may read ahead: a byte buffered beyond its own frame would be lost to the
    // next reader and missing here.
    EXPECT_EQ(leftover(), (Bytes{0x4C, 0x09}));
}

// Writer and reader over one socket pair, both non-blocking, neither side
// able to move more than the socket buffer at a time: the body grows in
// steps as bytes arrive and must come out byte for byte.
TEST_F(InStreamTest, LargeFrameInChunksIsByteIdentical) {
    // One thread plays both sides, so a blocking send of a body larger than the socket buffer
    // would wait forever for a reader that never gets its turn.
    set_nonblocking(peer_);
    const size_t length = 8 * 1024 * 1024 + 12345;  // not a power of two
    Bytes body(length);
    // The product alone repeats every 256 bytes. Adding i >> 16 shifts the pattern in each 64 KiB
    // block (byte 0 is 0, byte 65536 is 1), so exchanged neighbouring blocks are noticed as well.
    for (size_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(i * 131 + (i >> 16));

    kelvo_out_stream_t* out = kelvo_out_stream_create(peer_);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(kelvo_out_stream_append(out, body.data(), body.size()), 0);

    size_t sent = 0;
    size_t received = 0;
    int partial_reads = 0;
    // The turn limit makes a stalled transfer end in a failed assertion rather than an endless
    // loop.
    for (int turn = 0; turn < 10000 && received == 0; ++turn) {
        // The writer returns 0 while part of the frame is still unsent and the full frame size
        // once it is done, so it is called again only until then.
        if (sent == 0) {
            sent = kelvo_out_stream_send(out);
            ASSERT_NE(sent, RECV_FAILED);
        }
        received = kelvo_in_stream_recv(stream_);
        ASSERT_NE(received, RECV_FAILED);
        if (received == 0) ++partial_reads;
    }
    kelvo_out_stream_destroy(&out);
    ASSERT_EQ(sent, 5 + length);
    ASSERT_EQ(received, length);
    EXPECT_GT(partial_reads, 1) << "the frame should have needed several calls";

    Bytes got(length);
    ASSERT_EQ(kelvo_in_stream_read(stream_, got.data(), got.size()), 0);
    EXPECT_TRUE(got == body);
    EXPECT_TRUE(leftover().empty());
}

// A five-byte header may announce up to 2 GiB. Memory must follow the bytes
// that actually arrive, not the announcement.
TEST_F(InStreamTest, LyingHeaderCostsOnlyWhatArrives) {
    feed(concat({{0x4C, 0xFF, 0xFF, 0xFF, 0x7F}, Bytes(100, 0xAB)}));
    // Measured after feeding, when the temporary vectors are already freed, so the difference
    // reflects the receive call alone.
    const size_t before = heap_in_use();
    EXPECT_EQ(kelvo_in_stream_recv(stream_), 0u);
    // The subtraction is unsigned: if the heap had shrunk, the result would wrap to a huge number
    // and the check below would fail.
    const size_t grown = heap_in_use() - before;
    EXPECT_LT(grown, size_t{1} << 20) << "allocated " << grown << " bytes for 100 received";
    // The announced length, 0x7FFFFFFF, is reported as soon as the header is in. It says nothing
    // about how much of the body has arrived or whether fields can be read.
    EXPECT_EQ(kelvo_in_stream_size(stream_), size_t{INT32_MAX});

    char byte;
    EXPECT_EQ(kelvo_in_stream_read(stream_, &byte, 1), -1);

    close_peer();
    // The same incomplete frame that gave 0 while the peer was open becomes a failure once no more
    // bytes can come.
    EXPECT_EQ(kelvo_in_stream_recv(stream_), RECV_FAILED);
}

struct ClosedCase {
    const char* name;
    Bytes before_close;
    size_t expected;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerCloses : public InStreamTest, public testing::WithParamInterface<ClosedCase> {};

TEST_P(PeerCloses, FailsSilentlyUnlessTheFrameIsAlreadyIn) {
    const ClosedCase& c = GetParam();
    feed(c.before_close);
    // Bytes sent before the close remain readable, so the stream meets the end of the connection
    // only after using them up.
    close_peer();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A non-fatal check is needed here: returning early would skip the two calls below that end
    // the capture.
    EXPECT_EQ(kelvo_in_stream_recv(stream_), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// InsideBody stops after 12 bytes, which is the 5-byte header and 7 of the 23 body bytes.
INSTANTIATE_TEST_SUITE_P(
    Closes, PeerCloses,
    testing::Values(ClosedCase{"BeforeAnyByte", {}, RECV_FAILED},
                    ClosedCase{"InsideHeader", {0x4C, 0x17, 0x00}, RECV_FAILED},
                    ClosedCase{"InsideBody", Bytes(PUSH_L.begin(), PUSH_L.begin() + 12), RECV_FAILED},
                    // The frame is whole before the close is seen, and the
                    // stream never reads past its end.
                    ClosedCase{"AfterWholeFrame", PUSH_L, 23}),
    [](const testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

class BadLength : public InStreamTest, public testing::WithParamInterface<Bytes> {};

TEST_P(BadLength, RefusedWithoutAllocating) {
    // The sixteen extra bytes give the reader something to take by mistake, so the leftover count
    // at the end can prove that it stopped after the header.
    feed(concat({GetParam(), Bytes(16, 0)}));
    const size_t before = heap_in_use();
    EXPECT_EQ(kelvo_in_stream_recv(stream_), RECV_FAILED);
    EXPECT_EQ(heap_in_use(), before);
    EXPECT_EQ(kelvo_in_stream_recv(stream_), RECV_FAILED) << "the failure is final";
    char byte;
    // Even a zero-byte read is refused on a failed stream, whereas a completed stream accepts one
    // at its end.
    EXPECT_EQ(kelvo_in_stream_read(stream_, &byte, 0), -1);
    EXPECT_EQ(leftover().size(), 16u) << "no body bytes are consumed";
}

// As signed 32-bit values the lengths are 0, -1, the minimum in both byte orders, and -2. Each is
// below the smallest accepted length of 1.
INSTANTIATE_TEST_SUITE_P(Headers, BadLength,
                         testing::Values(Bytes{0x4C, 0, 0, 0, 0}, Bytes{0x4C, 0xFF, 0xFF, 0xFF, 0xFF},
                                         Bytes{0x4C, 0, 0, 0, 0x80}, Bytes{0x42, 0x80, 0, 0, 0},
                                         Bytes{0x42, 0xFF, 0xFF, 0xFF, 0xFE}));

TEST_F(InStreamTest, ReadsRefusedUntilFrameComplete) {
    char dest[256];
    int64_t wide;
    EXPECT_EQ(kelvo_in_stream_read(stream_, dest, 1), -1) << "fresh stream";

    feed({0x4C, 0x07, 0x00});
    EXPECT_EQ(kelvo_in_stream_recv(stream_), 0u);
    EXPECT_EQ(kelvo_in_stream_read(stream_, dest, 1), -1) << "header incomplete";

    // The first two bytes finish the header with length 7 and the other three start the body, so a
    // single call has to cross from one to the other.
    feed({0x00, 0x00, 1, 2, 3});
    EXPECT_EQ(kelvo_in_stream_recv(stream_), 0u);
    EXPECT_EQ(kelvo_in_stream_size(stream_), 7u);
    EXPECT_EQ(kelvo_in_stream_read(stream_, dest, 1), -1) << "body incomplete";
    EXPECT_EQ(kelvo_in_stream_read_str(stream_, dest), -1);

    feed({4, 5, 6, 7});
    ASSERT_EQ(kelvo_in_stream_recv(stream_), 7u);

    // Past the end fails and leaves the cursor where it was.
    EXPECT_EQ(kelvo_in_stream_read(stream_, dest, 8), -1);
    // An 8-byte integer does not fit in 7 bytes; the full read that follows shows that neither
    // refusal used up part of the body.
    EXPECT_EQ(kelvo_in_stream_read_int64(stream_, &wide), -1);
    ASSERT_EQ(kelvo_in_stream_read(stream_, dest, 7), 0);
    EXPECT_EQ(Bytes(dest, dest + 7), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(kelvo_in_stream_read(stream_, dest, 1), -1);
    EXPECT_EQ(kelvo_in_stream_read(stream_, dest, 0), 0);
}

TEST_F(InStreamTest, BigEndianIntegersOfEachWidth) {
    // The widths 2, 4 and 8 are packed without padding, so the later integers start at offsets 2
    // and 6, which are not multiples of their size.
    receive_body('B', {0xFF, 0xFE, 0x00, 0x00, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    int16_t a;
    int32_t b;
    int64_t c;
    ASSERT_EQ(kelvo_in_stream_read_int16(stream_, &a), 0);
    ASSERT_EQ(kelvo_in_stream_read_int32(stream_, &b), 0);
    ASSERT_EQ(kelvo_in_stream_read_int64(stream_, &c), 0);
    // Read in the wrong order, FF FE would give -257, so the value checks the byte order as well
    // as the sign.
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 0x0102);
    EXPECT_EQ(c, 0x0102030405060708LL);
}

// The consumed count includes the two length bytes, so "jobs" uses 6. It comes from the wire
// length and not from text, which is why EmbeddedZero uses 7 although strcmp sees only "jo".
struct StrCase {
    const char* name;
    uint8_t flag;
    Bytes body;  // length field, text, then a 0x7E sentinel byte
    bool accepted;
    std::string text;  // as seen by strcmp
    size_t consumed;
};

void PrintTo(const StrCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadStr : public InStreamTest, public testing::WithParamInterface<StrCase> {};

TEST_P(ReadStr, AcceptsUpTo255BytesAndLeavesRefusalsUntouched) {
    const StrCase& c = GetParam();
    receive_body(c.flag, c.body);
    // The buffer is larger than the 256 bytes a string may need and filled with a marker, so a
    // write past the terminator lands inside it and can be detected.
    char dest[300];
    memset(dest, 0x5A, sizeof(dest));
    int result = kelvo_in_stream_read_str(stream_, dest);
    if (!c.accepted) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(std::all_of(dest, dest + sizeof(dest), [](char ch) { return ch == 0x5A; }))
            << "dest was written";
        // Nothing consumed: the whole body is still readable.
        Bytes all(c.body.size());
        EXPECT_EQ(kelvo_in_stream_read(stream_, all.data(), all.size()), 0);
        return;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(std::string(dest), c.text);
    // Subtracting the length field gives the index of the terminator: for "jobs" that is dest[4],
    // with dest[5] still holding the marker. At the 255-byte limit the two are dest[255] and
    // dest[256].
    EXPECT_EQ(dest[c.consumed - 2], '\0') << "terminated right after the text";
    EXPECT_EQ(dest[c.consumed - 1], 0x5A) << "nothing written past the terminator";
    uint8_t next;
    ASSERT_EQ(kelvo_in_stream_read(stream_, &next, 1), 0);
    EXPECT_EQ(next, 0x7E) << "cursor should sit right after the text";
}

// The length bytes are given separately from the real text size so that a case can declare one
// length and carry another, as Negative does with 0xFFFF and four bytes of text.
Bytes str_body(uint8_t lo, uint8_t hi, size_t text_bytes, uint8_t fill = 'n') {
    Bytes body{lo, hi};
    body.insert(body.end(), text_bytes, fill);
    body.push_back(0x7E);
    return body;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, ReadStr,
    testing::Values(StrCase{"Jobs", 'L', {0x04, 0x00, 'j', 'o', 'b', 's', 0x7E}, true, "jobs", 6},
                    StrCase{"JobsBigEndian", 'B', {0x00, 0x04, 'j', 'o', 'b', 's', 0x7E}, true, "jobs", 6},
                    StrCase{"Empty", 'L', {0x00, 0x00, 0x7E}, true, "", 2},
                    StrCase{"EmbeddedZero", 'L', {0x05, 0x00, 'j', 'o', 0, 'b', 's', 0x7E}, true, "jo", 7},
                    StrCase{"Longest255", 'L', str_body(0xFF, 0x00, 255), true, std::string(255, 'n'), 257},
                    StrCase{"TooLong256", 'L', str_body(0x00, 0x01, 256), false, "", 0},
                    StrCase{"Negative", 'L', str_body(0xFF, 0xFF, 4), false, "", 0},
                    StrCase{"ShorterThanItsLength", 'L', {0x0A, 0x00, 'j', 'o', 'b', 's'}, false, "", 0}),
    [](const testing::TestParamInfo<StrCase>& info) { return std::string(info.param.name); });

TEST(InStreamLifecycle, DestroyClearsHandleAndIgnoresNull) {
    // Creating a stream does no I/O that would reject the descriptor, so -1 is enough for a test
    // that never receives.
    kelvo_in_stream_t* stream = kelvo_in_stream_create(-1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(kelvo_in_stream_size(stream), 0u);
    kelvo_in_stream_destroy(&stream);
    EXPECT_EQ(stream, nullptr);
    // The first call set the handle to null, so this one passes the address of a null handle,
    // while the next passes no handle at all.
    kelvo_in_stream_destroy(&stream);
    kelvo_in_stream_destroy(nullptr);
}

}  // namespace
