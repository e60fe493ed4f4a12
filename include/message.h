/* message.h - the message record that every queue stores and every push and
 * pop moves. The one transparent core record.
 *
 * Exactly one party owns a record at a time: its creator until a push
 * succeeds, then the FIFO, then the popper, which destroys it. */
#ifndef KELVO_MESSAGE_H
#define KELVO_MESSAGE_H

#include <time.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_message_t {
    time_t creation_date; /* calendar seconds when the record was made */
    uint64_t address;     /* origin: 0 for in-process and remote pushes */
    int32_t size;         /* content bytes; at most INT32_MAX */
    int32_t deliveries;   /* times handed out under a lease (lease.h); 0 until then */
    void* content;        /* owned (malloc'd) whenever size > 0 */
    uint64_t id;          /* given as it enters an engine's topic (kelvo_meter_t keys), else at
                           the first reserve; 0 until then */
} kelvo_message_t;

/* Adopts `data` (which must come from malloc) when size > 0; `size` must not
 * exceed INT32_MAX. On error NULL is returned and `data` stays the caller's. */
KELVO_API kelvo_message_t* kelvo_message_create_ex(uint64_t address, void* data, size_t size);
/* A record holding its own copy of `size` bytes at `data`, in the same
 * block as the record (one allocation, freed by kelvo_message_destroy);
 * content NULL when size is 0. `size` must not exceed INT32_MAX. NULL when
 * out of memory. */
KELVO_API kelvo_message_t* kelvo_message_create_copy(uint64_t address, const void* data, size_t size);
/* Copies the text with its terminating zero (size = strlen + 1), address 0.
 * NULL when out of memory; nothing leaks. */
KELVO_API kelvo_message_t* kelvo_message_create(const char* content);
/* Frees content (when size > 0 and it is not the record's own copy) and the
 * record, sets *message to NULL.
 * NULL *message is a no-op. */
KELVO_API void kelvo_message_destroy(kelvo_message_t** message);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_MESSAGE_H */
