/*
 * Collects one length-prefixed frame, a header followed by a body, and then reads typed values out
 * of the body. Bytes arrive by one of three routes: pulled from a socket or transport, fed in by
 * the caller, or attached as a whole frame in the caller's own memory. All three share the header
 * and body positions, so a partial frame resumes where it stopped. The length is turned to host
 * order once, when the header fills; other integers are converted as they are read. Reads need a
 * complete frame and advance one shared offset.
 */
#include "in_stream.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils.h"

namespace {

// The body buffer starts at most this large and doubles as bytes arrive, so a
// five-byte header announcing 2 GiB costs nothing until the bytes are there.
constexpr int32_t INITIAL_BODY_ROOM = 64 * 1024;

// Cannot be mistaken for a byte count, because body lengths are held in an int32_t.
constexpr size_t RECV_FAILED = static_cast<size_t>(-1);

}  // namespace

struct kelvo_in_stream_ex_t {
    // Must stay the first member: ex() casts a pointer to it back to the whole struct.
    kelvo_in_stream_t parent;
    int fd;
    kelvo_transport_t* transport; /* when set, bytes come through it instead of fd */
    // Read position within the body. It moves past bytes only after a bounds check, so it stays at
    // or below the body length.
    size_t offset;
    union {
        char all[KELVO_HEADER_SIZE];
        // Shares storage with all[0], the frame's byte-order mark; the length follows from all[1].
        char endian;
    } header;
    // Once this equals KELVO_HEADER_SIZE, the length in the header has already been converted to
    // host order.
    int32_t header_pos;
    int32_t body_pos;
    char* body;
    int32_t body_room; /* bytes allocated for body; body_pos <= it <= length */
    int32_t max_body;  /* largest body length taken; 0: any */
    bool borrowed;     /* body lies in someone else's buffer (attach) */
};

static kelvo_in_stream_ex_t* ex(kelvo_in_stream_t* base) {
    return reinterpret_cast<kelvo_in_stream_ex_t*>(base);
}

/* Host-order body length; only meaningful once the header is complete. */
static int32_t body_length(const kelvo_in_stream_ex_t* stream) {
    int32_t length;
    // The length starts at an odd offset in the header, so it is copied out instead of being read
    // through an int32_t pointer.
    memcpy(&length, stream->header.all + 1, sizeof(length));
    return length;
}

// A header alone never counts as a complete frame, since the length must be above zero. After
// kelvo_in_stream_take_body resets body_pos this turns false, which stops further reads.
static bool frame_complete(const kelvo_in_stream_ex_t* stream) {
    return stream->header_pos == KELVO_HEADER_SIZE && body_length(stream) > 0 &&
           stream->body_pos == body_length(stream);
}

static bool would_block(int err) {
#if EAGAIN != EWOULDBLOCK
    // The two codes may share one value on a platform; this test is compiled only where they
    // differ.
    if (err == EWOULDBLOCK) {
        return true;
    }
#endif
    return err == EAGAIN;
}

/* Receives up to `size` bytes. Returns `size` when all came, fewer when the
 * socket ran dry (EAGAIN), and -1 when the peer closed or the socket failed. */
static size_t recv_all(const kelvo_in_stream_ex_t* stream, void* dest, size_t size) {
    char* at = static_cast<char*>(dest);
    size_t received = 0;
    while (received < size) {
        ssize_t n = stream->transport != nullptr ? kelvo_transport_recv(stream->transport, at + received, size - received)
                                                 : recv(stream->fd, at + received, size - received, 0);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            return RECV_FAILED;
        }
        if (errno == EINTR) {
            continue;
        }
        return would_block(errno) ? received : RECV_FAILED;
    }
    return size;
}

/* False for a body length of 0 or less, and for one past the stream's
 * limit (errno EMSGSIZE). */
static bool length_allowed(const kelvo_in_stream_ex_t* stream, int32_t length) {
    if (length <= 0) {
        return false;
    }
    if (stream->max_body > 0 && length > stream->max_body) {
        errno = EMSGSIZE;
        return false;
    }
    return true;
}

/* Makes room for at least one more body byte, never past the frame's end. */
static int grow_body(kelvo_in_stream_ex_t* stream, int32_t length) {
    // Doubling is done in 64 bits because twice a large int32_t room would overflow before the cap
    // applies. For a length of 200000 the room goes 65536, 131072, 200000.
    int64_t room = stream->body == nullptr ? INITIAL_BODY_ROOM : int64_t{stream->body_room} * 2;
    if (room > length) {
        room = length;
    }
    void* body = realloc(stream->body, static_cast<size_t>(room));
    if (body == nullptr) {
        // A failed realloc leaves the old block valid, and it stays in stream->body for destroy to
        // free.
        print_system_error();
        return -1;
    }
    stream->body = static_cast<char*>(body);
    stream->body_room = static_cast<int32_t>(room);
    return 0;
}

kelvo_in_stream_t* kelvo_in_stream_create(int fd) {
    // Zeroed memory is the starting state: no header or body bytes, no transport, no body limit,
    // and a body that is not borrowed.
    auto* stream = static_cast<kelvo_in_stream_ex_t*>(calloc(1, sizeof(kelvo_in_stream_ex_t)));
    if (stream == nullptr) {
        return nullptr;
    }
    stream->fd = fd;
    return &stream->parent;
}

void kelvo_in_stream_set_transport(kelvo_in_stream_t* base, kelvo_transport_t* transport) {
    ex(base)->transport = transport;
}

// Frees the stream and any body it owns, then clears the caller's pointer. The descriptor and the
// transport are left open for whoever owns them.
void kelvo_in_stream_destroy(kelvo_in_stream_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_in_stream_ex_t* stream = ex(*base);
    if (!stream->borrowed) {
        free(stream->body);
    }
    free(stream);
    *base = nullptr;
}

// Call again whenever it returns 0, which means the socket ran dry before the frame was whole. A
// complete frame yields its body length, and calling again then reads nothing more.
size_t kelvo_in_stream_recv(kelvo_in_stream_t* base) {
    if (base == nullptr) {
        return RECV_FAILED;
    }
    kelvo_in_stream_ex_t* stream = ex(base);

    if (stream->header_pos < KELVO_HEADER_SIZE) {
        size_t want = static_cast<size_t>(KELVO_HEADER_SIZE - stream->header_pos);
        size_t got = recv_all(stream, stream->header.all + stream->header_pos, want);
        if (got == RECV_FAILED) {
            return RECV_FAILED;
        }
        stream->header_pos += static_cast<int32_t>(got);
        if (stream->header_pos < KELVO_HEADER_SIZE) {
            return 0;  // the rest of the header comes with a later call
        }
        // Runs once per frame, since this block is entered only while the header is short. A
        // second conversion would undo a byte swap.
        int32_t length = convert_int32(stream->header.endian, body_length(stream));
        memcpy(stream->header.all + 1, &length, sizeof(length));
    }

    int32_t length = body_length(stream);
    if (!length_allowed(stream, length)) {
        return RECV_FAILED;
    }
    // Ask for no more than the frame's own bytes: whatever follows on the
    // socket belongs to the next frame and its stream.
    while (stream->body_pos < length) {
        // Filled room is the only trigger for growth, so the request below is never for zero
        // bytes. The first pass allocates, as body_pos and body_room both start at 0.
        if (stream->body_pos == stream->body_room && grow_body(stream, length) != 0) {
            return RECV_FAILED;
        }
        size_t want = static_cast<size_t>(stream->body_room - stream->body_pos);
        size_t got = recv_all(stream, stream->body + stream->body_pos, want);
        if (got == RECV_FAILED) {
            return RECV_FAILED;
        }
        stream->body_pos += static_cast<int32_t>(got);
        if (got < want) {
            return 0;  // socket drained; the body continues on a later call
        }
    }
    return static_cast<size_t>(length);
}

void kelvo_in_stream_set_max_body(kelvo_in_stream_t* base, size_t max_body) {
    // A limit too large for int32_t becomes 0, meaning no limit, which is equivalent because no
    // announced length can exceed INT32_MAX.
    ex(base)->max_body = max_body > static_cast<size_t>(INT32_MAX) ? 0 : static_cast<int32_t>(max_body);
}

size_t kelvo_in_stream_buffered(kelvo_in_stream_t* base) {
    // A borrowed body counts as 0 because its memory is not the stream's own.
    return base == nullptr || ex(base)->borrowed ? 0 : static_cast<size_t>(ex(base)->body_room);
}

/* Takes the header's bytes from `bytes`; true once the header is whole. */
static bool take_header(kelvo_in_stream_ex_t* stream, const char* bytes, size_t n, size_t* used) {
    size_t want = static_cast<size_t>(KELVO_HEADER_SIZE - stream->header_pos);
    // Takes no more than the header still lacks; the rest of the input is left to the body.
    size_t take = n < want ? n : want;
    memcpy(stream->header.all + stream->header_pos, bytes, take);
    stream->header_pos += static_cast<int32_t>(take);
    *used = take;
    if (stream->header_pos < KELVO_HEADER_SIZE) {
        return false;
    }
    int32_t length = convert_int32(stream->header.endian, body_length(stream));
    memcpy(stream->header.all + 1, &length, sizeof(length));
    return true;
}

// Points the stream at a whole frame without copying it, so the caller's buffer must outlive the
// reads. The size must match header plus body exactly. Whatever the stream held before is dropped,
// even when the new frame is refused.
int kelvo_in_stream_attach(kelvo_in_stream_t* base, const void* frame, size_t size) {
    kelvo_in_stream_ex_t* stream = ex(base);
    if (!stream->borrowed) {
        free(stream->body);
    }
    stream->body = nullptr;
    stream->borrowed = false;
    stream->header_pos = 0;
    stream->body_pos = 0;
    stream->body_room = 0;
    stream->offset = 0;
    size_t used = 0;
    if (size < KELVO_HEADER_SIZE || !take_header(stream, static_cast<const char*>(frame), size, &used)) {
        return -1;
    }
    int32_t length = body_length(stream);
    if (length <= 0 || size - KELVO_HEADER_SIZE != static_cast<size_t>(length)) {
        // Marks the header as missing again, so the refused frame reports size 0 and cannot be
        // read.
        stream->header_pos = 0;
        return -1;
    }
    // The const is cast away only to fit the shared field; the borrowed flag set next keeps
    // destroy from freeing this memory.
    stream->body = const_cast<char*>(static_cast<const char*>(frame)) + KELVO_HEADER_SIZE;
    stream->borrowed = true;
    stream->body_pos = length;
    stream->body_room = length;
    return 0;
}

// Returns how many bytes it consumed, which can be fewer than n: when 10 body bytes are missing
// and 15 arrive, it returns 10 and the other 5 belong to the next frame. A refused length fails as
// soon as the header is whole.
size_t kelvo_in_stream_feed(kelvo_in_stream_t* base, const void* bytes, size_t n) {
    kelvo_in_stream_ex_t* stream = ex(base);
    const char* at = static_cast<const char*>(bytes);
    size_t used = 0;
    if (stream->header_pos < KELVO_HEADER_SIZE && !take_header(stream, at, n, &used)) {
        return used;
    }
    int32_t length = body_length(stream);
    if (!length_allowed(stream, length)) {
        return RECV_FAILED;
    }
    while (used < n && stream->body_pos < length) {
        if (stream->body_pos == stream->body_room && grow_body(stream, length) != 0) {
            return RECV_FAILED;
        }
        size_t room = static_cast<size_t>(stream->body_room - stream->body_pos);
        size_t take = n - used < room ? n - used : room;
        memcpy(stream->body + stream->body_pos, at + used, take);
        stream->body_pos += static_cast<int32_t>(take);
        used += take;
    }
    return used;
}

// Hands the body to the caller, who must release it with free. Clearing the pointer keeps destroy
// from freeing it a second time.
void* kelvo_in_stream_take_body(kelvo_in_stream_t* base) {
    kelvo_in_stream_ex_t* stream = ex(base);
    if (stream->borrowed || !frame_complete(stream)) {
        return nullptr;
    }
    void* body = stream->body;
    stream->body = nullptr;
    stream->body_room = 0;
    stream->body_pos = 0;
    return body;
}

// Points at the next unread byte without advancing. The pointer lasts only as long as the body
// does.
const void* kelvo_in_stream_cursor(kelvo_in_stream_t* base) {
    kelvo_in_stream_ex_t* stream = ex(base);
    return frame_complete(stream) ? stream->body + stream->offset : nullptr;
}

size_t kelvo_in_stream_offset(kelvo_in_stream_t* base) {
    return ex(base)->offset;
}

// Gives the announced length as soon as the header is whole, even if the body is still arriving.
size_t kelvo_in_stream_size(kelvo_in_stream_t* base) {
    if (base == nullptr || ex(base)->header_pos < KELVO_HEADER_SIZE) {
        return 0;
    }
    return static_cast<size_t>(static_cast<int64_t>(body_length(ex(base))));
}

int kelvo_in_stream_read(kelvo_in_stream_t* base, void* dest, size_t size) {
    if (base == nullptr) {
        return -1;
    }
    kelvo_in_stream_ex_t* stream = ex(base);
    if (!frame_complete(stream)) {
        return -1;
    }
    size_t length = static_cast<size_t>(body_length(stream));
    // Comparing with the remaining bytes avoids the overflow that offset + size could suffer. With
    // length 10 and offset 8, a read of 4 is refused because only 2 remain, and the offset does
    // not move.
    if (size > length - stream->offset) {
        return -1;
    }
    if (size > 0) {
        memcpy(dest, stream->body + stream->offset, size);
    }
    stream->offset += size;
    return 0;
}

int kelvo_in_stream_read_int16(kelvo_in_stream_t* base, int16_t* dest) {
    int16_t value;
    if (kelvo_in_stream_read(base, &value, sizeof(value)) != 0) {
        return -1;
    }
    *dest = convert_int16(ex(base)->header.endian, value);
    return 0;
}

int kelvo_in_stream_read_int32(kelvo_in_stream_t* base, int32_t* dest) {
    int32_t value;
    if (kelvo_in_stream_read(base, &value, sizeof(value)) != 0) {
        return -1;
    }
    *dest = convert_int32(ex(base)->header.endian, value);
    return 0;
}

int kelvo_in_stream_read_int64(kelvo_in_stream_t* base, int64_t* dest) {
    int64_t value;
    if (kelvo_in_stream_read(base, &value, sizeof(value)) != 0) {
        return -1;
    }
    *dest = convert_int64(ex(base)->header.endian, value);
    return 0;
}

// Reads a 16-bit length and that many characters, then adds the terminator, so dest needs room for
// KELVO_MAX_NAME + 1 bytes. The string "abc" moves the offset by 5.
int kelvo_in_stream_read_str(kelvo_in_stream_t* base, char* dest) {
    if (base == nullptr) {
        return -1;
    }
    kelvo_in_stream_ex_t* stream = ex(base);
    size_t start = stream->offset;
    int16_t length;
    if (kelvo_in_stream_read_int16(base, &length) != 0) {
        return -1;
    }
    if (length < 0 || length > KELVO_MAX_NAME ||
        kelvo_in_stream_read(base, dest, static_cast<size_t>(length)) != 0) {
        stream->offset = start;  // a refused string consumes nothing
        return -1;
    }
    dest[length] = '\0';
    return 0;
}

// Expects one error byte, a 64-bit address, a 32-bit size and then the content, 13 bytes before
// the content starts. On failure the offset returns to where it was, so the caller can read the
// same bytes in another form.
kelvo_message_t* kelvo_in_stream_read_message(kelvo_in_stream_t* base) {
    if (base == nullptr) {
        return nullptr;
    }
    kelvo_in_stream_ex_t* stream = ex(base);
    size_t start = stream->offset;
    int8_t error;  // not examined: the no-message form is told by its length
    int64_t address;
    int32_t size;
    // Declared before the first goto, because C++ does not let a jump skip an initialised
    // variable. It stays null for an empty message.
    void* content = nullptr;
    kelvo_message_t* message = nullptr;

    if (kelvo_in_stream_read(base, &error, sizeof(error)) != 0 ||
        kelvo_in_stream_read_int64(base, &address) != 0 || kelvo_in_stream_read_int32(base, &size) != 0 ||
        size < 0) {
        goto fail;
    }
    // Check the announced size against the bytes actually held before
    // allocating for it, so a lying response cannot make us reserve 2 GiB.
    if (static_cast<size_t>(size) > static_cast<size_t>(body_length(stream)) - stream->offset) {
        goto fail;
    }
    if (size > 0) {
        content = malloc(static_cast<size_t>(size));
        if (content == nullptr || kelvo_in_stream_read(base, content, static_cast<size_t>(size)) != 0) {
            goto fail;
        }
    }
    message = kelvo_message_create_ex(static_cast<uint64_t>(address), content, static_cast<size_t>(size));
    if (message == nullptr) {
        goto fail;
    }
    return message;

fail:
    // Reached with content either null, which free ignores, or still held by this function.
    free(content);
    stream->offset = start;
    return nullptr;
}
