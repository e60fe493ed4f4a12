/* out_stream.h - frame writer: builds one frame in a single contiguous buffer
 * and writes it, resuming after partial writes on a non-blocking socket. */
#ifndef KELVO_OUT_STREAM_H
#define KELVO_OUT_STREAM_H

#include "message.h"
#include "transport.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_out_stream_t {
} kelvo_out_stream_t;

/* A stream for `fd` (never closed by it) holding an empty frame. NULL when
 * out of memory. */
KELVO_API kelvo_out_stream_t* kelvo_out_stream_create(int fd);
/* Frees the frame and the record, sets *base to NULL. NULL is a no-op. */
KELVO_API void kelvo_out_stream_destroy(kelvo_out_stream_t** base);
/* Appends raw bytes (integers are appended in host order). 0, or -1 with the
 * frame unchanged when the body would pass INT32_MAX or memory runs out. */
KELVO_API int kelvo_out_stream_append(kelvo_out_stream_t* base, const void* src, size_t size);
/* Appends a 16-bit length and the text without its zero. -1, with nothing
 * appended, for a text longer than 32,767 bytes or when the append fails. */
KELVO_API int kelvo_out_stream_append_str(kelvo_out_stream_t* base, const char* src);
/* Appends a pop response body for `message`, or the one-byte no-message body
 * for NULL. The message is only read. 0, or -1 with the frame unchanged
 * (negative size, body past INT32_MAX, out of memory). */
KELVO_API int kelvo_out_stream_append_message(kelvo_out_stream_t* base, const kelvo_message_t* message);
/* Current body length, header not counted. */
KELVO_API size_t kelvo_out_stream_size(kelvo_out_stream_t* base);
/* Writes as much of the rest of the frame as the socket takes now. Returns
 * the frame's total size once all of it is written (and again on later
 * calls, writing nothing), 0 while some is left, (size_t)-1 on a socket
 * error. Never raises SIGPIPE. */
KELVO_API size_t kelvo_out_stream_send(kelvo_out_stream_t* base);
/* From now on send writes through `transport` (not owned; it must outlive
 * the stream's sending) instead of to the descriptor; NULL goes back to the
 * descriptor. Cannot fail. */
KELVO_API void kelvo_out_stream_set_transport(kelvo_out_stream_t* base, kelvo_transport_t* transport);
/* Empties the stream for a new frame to `fd` (and no transport), keeping the memory it has
 * grown, so that one stream can serve frame after frame. Cannot fail. */
KELVO_API void kelvo_out_stream_reset(kelvo_out_stream_t* base, int fd);
/* The whole frame built so far, header included, and its size in *size;
 * valid until the next append, reset or destroy. Cannot fail. */
KELVO_API const void* kelvo_out_stream_frame(kelvo_out_stream_t* base, size_t* size);
/* Bytes of the frame the kernel has taken so far, including those taken by
 * a send that then failed. 0 for a NULL stream. */
KELVO_API size_t kelvo_out_stream_sent(kelvo_out_stream_t* base);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_OUT_STREAM_H */
