/* utils.h - byte order of the wire and the transport's one diagnostic.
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

/* Prints errno's text to stderr and "System error:%d-\n" to stdout, unless
 * errno is 0 or EAGAIN. */
KELVO_API void print_system_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_UTILS_H */
