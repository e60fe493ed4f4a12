#include "out_stream.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils.h"

namespace {

constexpr size_t MAX_BODY = INT32_MAX;
constexpr size_t MAX_STRING = INT16_MAX;
// Room reserved at create: a typical request or response frame fits without
// a single resize.
constexpr size_t INITIAL_ROOM = 64;

constexpr size_t SEND_FAILED = static_cast<size_t>(-1);

}  // namespace

struct kelvo_out_stream_ex_t {
    kelvo_out_stream_t parent;
    int fd;
    kelvo_transport_t* transport; /* when set, bytes go through it instead of fd */
    size_t sent;
    char* body;  /* the whole frame: flag, host-order length, body */
    size_t room; /* bytes allocated for body, >= 5 + body length */
};

static kelvo_out_stream_ex_t* ex(kelvo_out_stream_t* base) {
    return reinterpret_cast<kelvo_out_stream_ex_t*>(base);
}

static size_t body_length(const kelvo_out_stream_ex_t* stream) {
    int32_t length;
    memcpy(&length, stream->body + 1, sizeof(length));
    return static_cast<size_t>(length);
}

static void set_body_length(kelvo_out_stream_ex_t* stream, size_t length) {
    int32_t value = static_cast<int32_t>(length);
    memcpy(stream->body + 1, &value, sizeof(value));
}

static bool would_block(int err) {
#if EAGAIN != EWOULDBLOCK
    if (err == EWOULDBLOCK) {
        return true;
    }
#endif
    return err == EAGAIN;
}

/* Checks that `extra` more body bytes are allowed and makes room for them.
 * Capacity grows geometrically so that many small appends stay linear; the
 * frame itself (its bytes and its length) is exactly what was appended. On
 * -1 the frame is untouched. */
static int reserve(kelvo_out_stream_ex_t* stream, size_t extra) {
    size_t length = body_length(stream);
    if (extra > MAX_BODY - length) {
        return -1;
    }
    size_t need = KELVO_HEADER_SIZE + length + extra;
    if (need <= stream->room) {
        return 0;
    }
    size_t room = stream->room * 2;
    if (room < need) {
        room = need;
    }
    if (room > KELVO_HEADER_SIZE + MAX_BODY) {
        room = KELVO_HEADER_SIZE + MAX_BODY;
    }
    void* body = realloc(stream->body, room);
    if (body == nullptr && room > need) {
        room = need;  // doubling was too greedy; the exact size may still fit
        body = realloc(stream->body, room);
    }
    if (body == nullptr) {
        return -1;
    }
    stream->body = static_cast<char*>(body);
    stream->room = room;
    return 0;
}

/* Copies bytes for which reserve() has already made room. */
static void put(kelvo_out_stream_ex_t* stream, const void* src, size_t size) {
    size_t length = body_length(stream);
    if (size > 0) {
        memcpy(stream->body + KELVO_HEADER_SIZE + length, src, size);
    }
    set_body_length(stream, length + size);
}

/* Sends up to `size` bytes and adds what the kernel took to *taken.
 * Returns `size` when all went, fewer when the socket's buffer filled up
 * (EAGAIN), and -1 on a socket error. */
static size_t send_all(const kelvo_out_stream_ex_t* stream, const void* src, size_t size, size_t* taken) {
    const char* at = static_cast<const char*>(src);
    size_t written = 0;
    struct count_guard {
        size_t* total;
        const size_t* part;
        ~count_guard() { *total += *part; }
    } count{taken, &written};
    while (written < size) {
        // MSG_NOSIGNAL: a peer that has gone must come back as EPIPE, not
        // as a signal that kills whatever process hosts us.
        ssize_t n = stream->transport != nullptr
                        ? kelvo_transport_send(stream->transport, at + written, size - written)
                        : send(stream->fd, at + written, size - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            return written;
        }
        if (errno == EINTR) {
            continue;
        }
        return would_block(errno) ? written : SEND_FAILED;
    }
    return size;
}

kelvo_out_stream_t* kelvo_out_stream_create(int fd) {
    auto* stream = static_cast<kelvo_out_stream_ex_t*>(calloc(1, sizeof(kelvo_out_stream_ex_t)));
    if (stream == nullptr) {
        return nullptr;
    }
    stream->body = static_cast<char*>(malloc(INITIAL_ROOM));
    if (stream->body == nullptr) {
        free(stream);
        return nullptr;
    }
    stream->fd = fd;
    stream->sent = 0;
    stream->room = INITIAL_ROOM;
    stream->body[0] = detect_host_endian();
    set_body_length(stream, 0);
    return &stream->parent;
}

void kelvo_out_stream_destroy(kelvo_out_stream_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_out_stream_ex_t* stream = ex(*base);
    free(stream->body);
    free(stream);
    *base = nullptr;
}

int kelvo_out_stream_append(kelvo_out_stream_t* base, const void* src, size_t size) {
    if (base == nullptr || reserve(ex(base), size) != 0) {
        return -1;
    }
    put(ex(base), src, size);
    return 0;
}

int kelvo_out_stream_append_str(kelvo_out_stream_t* base, const char* src) {
    if (base == nullptr || src == nullptr) {
        return -1;
    }
    size_t n = strlen(src);
    // Length and text go in together or not at all.
    if (n > MAX_STRING || reserve(ex(base), sizeof(int16_t) + n) != 0) {
        return -1;
    }
    int16_t length = static_cast<int16_t>(n);
    put(ex(base), &length, sizeof(length));
    put(ex(base), src, n);
    return 0;
}

int kelvo_out_stream_append_message(kelvo_out_stream_t* base, const kelvo_message_t* message) {
    if (base == nullptr) {
        return -1;
    }
    kelvo_out_stream_ex_t* stream = ex(base);
    if (message == nullptr) {
        const int8_t no_message = 1;
        return kelvo_out_stream_append(base, &no_message, sizeof(no_message));
    }
    if (message->size < 0) {
        return -1;
    }
    const int8_t error = 0;
    size_t size = static_cast<size_t>(message->size);
    if (reserve(stream, sizeof(error) + sizeof(message->address) + sizeof(message->size) + size) != 0) {
        return -1;
    }
    put(stream, &error, sizeof(error));
    put(stream, &message->address, sizeof(message->address));
    put(stream, &message->size, sizeof(message->size));
    put(stream, message->content, size);
    return 0;
}

size_t kelvo_out_stream_size(kelvo_out_stream_t* base) {
    return base == nullptr ? 0 : body_length(ex(base));
}

size_t kelvo_out_stream_send(kelvo_out_stream_t* base) {
    if (base == nullptr) {
        return SEND_FAILED;
    }
    kelvo_out_stream_ex_t* stream = ex(base);
    size_t total = KELVO_HEADER_SIZE + body_length(stream);
    if (stream->sent >= total) {
        return stream->sent;  // a finished frame is never written twice
    }
    // Bytes taken before a failure still count: whoever built the frame may
    // need to know whether any of it reached the peer.
    size_t n = send_all(stream, stream->body + stream->sent, total - stream->sent, &stream->sent);
    if (n == SEND_FAILED) {
        return SEND_FAILED;
    }
    return stream->sent < total ? 0 : stream->sent;
}

size_t kelvo_out_stream_sent(kelvo_out_stream_t* base) {
    return base == nullptr ? 0 : ex(base)->sent;
}

void kelvo_out_stream_set_transport(kelvo_out_stream_t* base, kelvo_transport_t* transport) {
    ex(base)->transport = transport;
}

void kelvo_out_stream_reset(kelvo_out_stream_t* base, int fd) {
    kelvo_out_stream_ex_t* stream = ex(base);
    stream->fd = fd;
    stream->transport = nullptr;
    stream->sent = 0;
    set_body_length(stream, 0);
}

const void* kelvo_out_stream_frame(kelvo_out_stream_t* base, size_t* size) {
    kelvo_out_stream_ex_t* stream = ex(base);
    *size = KELVO_HEADER_SIZE + body_length(stream);
    return stream->body;
}
