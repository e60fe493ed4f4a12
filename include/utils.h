/* utils.h - byte order of the wire and the transport's diagnostics.
 *
 * Frame layout: a byte-order flag ('L' or 'B'), a signed 32-bit body length
 * in that order, then the body. Writers always use the host's order; readers
 * reverse multi-byte integers when the flag is 'B' and keep them otherwise. */
#ifndef KELVO_UTILS_H
#define KELVO_UTILS_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELVO_ENDIAN_LITTLE 'L'
#define KELVO_ENDIAN_BIG 'B'
/* Bytes of a frame header: flag + body length. */
#define KELVO_HEADER_SIZE 5
/* Longest queue name or topic a server accepts (a 256-byte buffer with its
 * terminating zero). */
#define KELVO_MAX_NAME 255

/* 'L' on a host that stores integers least significant byte first, else 'B'. */
KELVO_API char detect_host_endian(void);
/* `value` with its bytes reversed when endian is 'B', unchanged otherwise. */
KELVO_API int16_t convert_int16(char endian, int16_t value);
KELVO_API int32_t convert_int32(char endian, int32_t value);
KELVO_API int64_t convert_int64(char endian, int64_t value);

/* Diagnostics are what a peer can trigger at will (a malformed frame, a
 * size that cannot be allocated), so they never reach the host's standard
 * output and are rate-limited: at most 5 events a second are written to
 * standard error; the rest are counted, and the first event of the next
 * second is preceded by "(N similar lines suppressed)". Both functions are
 * thread-safe, allocate nothing, keep errno as they found it and cannot
 * fail (a failed write to stderr is dropped). They are not async-signal-safe. */

/* Writes `text` as one line to standard error, adding a newline unless it
 * ends with one, subject to the limit above. A NULL text is ignored. */
KELVO_API void kelvo_diag_line(const char* text);
/* Unless errno is 0 or EAGAIN, writes errno's text (what perror("") writes)
 * and then "System error:%d-\n" with errno's number to standard error; the
 * two lines count as one event of the limit above. */
KELVO_API void print_system_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_UTILS_H */
