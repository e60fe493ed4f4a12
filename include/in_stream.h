/* in_stream.h - frame reader: receives one frame, across as many calls as a
 * non-blocking socket needs, then decodes its body field by field. */
#ifndef KELVO_IN_STREAM_H
#define KELVO_IN_STREAM_H

#include "message.h"
#include "transport.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_in_stream_t {
} kelvo_in_stream_t;

/* A fresh stream reading `fd`, which it never closes. NULL when out of
 * memory. */
KELVO_API kelvo_in_stream_t* kelvo_in_stream_create(int fd);
/* From now on recv takes the frame's bytes through `transport` (not
 * owned; it must outlive the stream's receiving) instead of reading `fd`;
 * NULL goes back to the descriptor. Cannot fail. */
KELVO_API void kelvo_in_stream_set_transport(kelvo_in_stream_t* base, kelvo_transport_t* transport);
/* Frees the body and the record, sets *base to NULL. NULL *base is a no-op. */
KELVO_API void kelvo_in_stream_destroy(kelvo_in_stream_t** base);
/* Receives what the socket has of the frame, never a byte of the next one.
 * Returns the body length once the frame is complete (and again on later
 * calls, without touching the socket), 0 while bytes are missing (a partial
 * header or body is kept for the next call), and (size_t)-1 when the peer
 * closed, the socket failed or the body length is 0 or negative. Memory for
 * the body grows with the bytes that arrive, not with the length announced;
 * when it cannot grow, the system error is printed and (size_t)-1 returned.
 * Prints nothing otherwise. */
KELVO_API size_t kelvo_in_stream_recv(kelvo_in_stream_t* base);
/* Frames whose header announces a body longer than `max_body` make recv
 * fail (errno EMSGSIZE) before any of the body is stored; 0, or a value
 * above INT32_MAX, takes any length. Cannot fail. */
KELVO_API void kelvo_in_stream_set_max_body(kelvo_in_stream_t* base, size_t max_body);
/* Bytes held for the body received so far (what it has allocated); 0 for
 * NULL. */
KELVO_API size_t kelvo_in_stream_buffered(kelvo_in_stream_t* base);
/* Makes the stream a complete frame over `size` bytes at `frame` (header
 * and body, exactly one frame), which it reads in place and never frees:
 * they must stay unchanged until the stream is attached again or
 * destroyed. Drops whatever frame the stream held. 0, or -1 when the bytes
 * are not one whole frame (the stream is then empty). */
KELVO_API int kelvo_in_stream_attach(kelvo_in_stream_t* base, const void* frame, size_t size);
/* Takes the frame's bytes from `bytes` as if received (never a byte of the
 * next frame), so that recv goes on from there. Returns how many of the
 * `n` it took, or (size_t)-1 as recv would fail (bad length, too long:
 * EMSGSIZE, out of memory). */
KELVO_API size_t kelvo_in_stream_feed(kelvo_in_stream_t* base, const void* bytes, size_t n);
/* Hands the body of a complete frame the stream owns to the caller, who
 * frees it; its bytes are as received, and field reads fail afterwards.
 * NULL for an attached frame or an incomplete one. */
KELVO_API void* kelvo_in_stream_take_body(kelvo_in_stream_t* base);
/* The body byte at the read cursor of a complete frame, or NULL. */
KELVO_API const void* kelvo_in_stream_cursor(kelvo_in_stream_t* base);
/* Body bytes read so far by the field reads. */
KELVO_API size_t kelvo_in_stream_offset(kelvo_in_stream_t* base);
/* Body length from the header, sign-extended; 0 until the header is in. */
KELVO_API size_t kelvo_in_stream_size(kelvo_in_stream_t* base);

/* Field reads work only on a complete frame. Each returns 0, or -1 with the
 * cursor unchanged when the body is too short. */
KELVO_API int kelvo_in_stream_read(kelvo_in_stream_t* base, void* dest, size_t size);
KELVO_API int kelvo_in_stream_read_int16(kelvo_in_stream_t* base, int16_t* dest);
KELVO_API int kelvo_in_stream_read_int32(kelvo_in_stream_t* base, int32_t* dest);
KELVO_API int kelvo_in_stream_read_int64(kelvo_in_stream_t* base, int64_t* dest);
/* Reads a wire string into `dest` (room for 256 bytes) as zero-terminated
 * text. -1, with `dest` untouched and the cursor unchanged, for a negative
 * length, one above 255 or one longer than the rest of the body. */
KELVO_API int kelvo_in_stream_read_str(kelvo_in_stream_t* base, char* dest);
/* Decodes a pop response into a new message the caller owns (content NULL
 * when its size is 0); NULL, with the cursor unchanged, for the no-message
 * form, a malformed body or a failed allocation. */
KELVO_API kelvo_message_t* kelvo_in_stream_read_message(kelvo_in_stream_t* base);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_IN_STREAM_H */
