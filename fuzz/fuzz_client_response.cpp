// Feeds arbitrary bytes to the client's response decoding: the frame reader
// on a blocking socket (as the client uses it) followed by the pop-response
// decoder, frame after frame, checking every result against an independent
// reading of the same bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "in_stream.h"
#include "message.h"

namespace {

constexpr size_t RECV_FAILED = static_cast<size_t>(-1);
// A pop response is followed by at most this many more on one connection
// before the harness stops reading; enough to cover back-to-back frames.
constexpr int MAX_FRAMES = 8;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_client_response: %s\n", what);
    abort();
}

uint64_t read_le(const uint8_t* p, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// A multi-byte field as a receiver on this host must see it: reversed when
// the flag is B, as stored for every other flag.
uint64_t read_field(const uint8_t* p, int width, uint8_t flag) {
    if (flag != 'B') {
        return read_le(p, width);
    }
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Writes as much of the input as the socket buffer takes; returns the count.
size_t write_some(int fd, const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    return written;
}

// Checks one frame starting at `p` with `avail` bytes left on the
// connection; returns the frame's total size, or 0 once the stream is over.
size_t check_one_frame(int fd, const uint8_t* p, size_t avail) {
    kelvo_in_stream_t* stream = kelvo_in_stream_create(fd);
    if (stream == nullptr) {
        fail("kelvo_in_stream_create returned NULL");
    }
    size_t got = kelvo_in_stream_recv(stream);

    size_t consumed = 0;
    int64_t length = avail >= 5 ? static_cast<int32_t>(read_field(p + 1, 4, p[0])) : 0;
    if (avail < 5 || length <= 0 || static_cast<uint64_t>(length) > avail - 5) {
        // End of stream inside the frame, or a length no frame can have.
        if (got != RECV_FAILED) {
            fail("recv accepted a frame that is cut short or has a bad length");
        }
        if (kelvo_in_stream_read_message(stream) != nullptr) {
            fail("read_message decoded a frame that never completed");
        }
    } else {
        if (got != static_cast<size_t>(length) ||
            kelvo_in_stream_size(stream) != static_cast<size_t>(length)) {
            fail("recv did not return the body length of a complete frame");
        }
        consumed = 5 + static_cast<size_t>(length);
        const uint8_t* body = p + 5;
        kelvo_message_t* message = kelvo_in_stream_read_message(stream);
        bool decodable = length >= 13;
        int32_t size = 0;
        uint64_t address = 0;
        if (decodable) {
            address = read_field(body + 1, 8, p[0]);
            size = static_cast<int32_t>(read_field(body + 9, 4, p[0]));
            decodable = size >= 0 && size <= length - 13;
        }
        if (!decodable) {
            if (message != nullptr) {
                fail("read_message decoded a malformed response");
            }
        } else {
            if (message == nullptr) {
                fail("read_message refused a well-formed response");
            }
            if (message->address != address || message->size != size ||
                (size > 0 && memcmp(message->content, body + 13, static_cast<size_t>(size)) != 0)) {
                fail("read_message decoded different fields than the frame holds");
            }
            kelvo_message_destroy(&message);
            if (message != nullptr) {
                fail("kelvo_message_destroy left the handle set");
            }
        }
        // A complete frame stays complete: a second recv reads nothing more.
        if (kelvo_in_stream_recv(stream) != static_cast<size_t>(length)) {
            fail("a second recv on a complete frame changed its answer");
        }
    }
    kelvo_in_stream_destroy(&stream);
    return consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("socketpair failed");
    }
    // The writer must never block; the reader blocks, as the client's does.
    if (fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0) {
        fail("fcntl failed");
    }
    size_t avail = write_some(fds[1], data, size);
    shutdown(fds[1], SHUT_WR);

    size_t offset = 0;
    for (int i = 0; i < MAX_FRAMES; ++i) {
        size_t consumed = check_one_frame(fds[0], data + offset, avail - offset);
        if (consumed == 0) {
            break;
        }
        offset += consumed;
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
