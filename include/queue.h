/* queue.h - a named queue: one blocking FIFO of messages per topic, each
 * created on the first push or pop that names it. */
#ifndef KELVO_QUEUE_H
#define KELVO_QUEUE_H

#include "fifo.h"
#include "message.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_queue_t {
} kelvo_queue_t;

/* A queue with no topics; copies `name`. NULL when out of memory. */
KELVO_API kelvo_queue_t* kelvo_queue_create(const char* name);
/* 0 when the queue took the message; -1 when the topic cannot be created or
 * cannot take it, and the message then stays the caller's. */
KELVO_API int kelvo_queue_push(kelvo_queue_t* base, const char* topic, kelvo_message_t* message);
/* The oldest message of the topic, with kelvo_fifo_pop's timeout rules; the
 * caller owns it. NULL on expiry, interruption or out of memory. */
KELVO_API kelvo_message_t* kelvo_queue_pop(kelvo_queue_t* base, const char* topic, int timeout);
/* Pushes `count` messages to the topic in order, under one lock: all are
 * taken (0) or none (-1, errno as for kelvo_fifo_push_many, every message
 * still the caller's). */
KELVO_API int kelvo_queue_push_many(kelvo_queue_t* base, const char* topic, kelvo_message_t* const* messages,
                                    size_t count);
/* Gives back `count` messages popped from the topic that could not be
 * delivered: with kelvo_fifo_push_front_many's rules, messages[0] becomes
 * the oldest, ahead of everything pushed since, waiters first; with keys
 * (kelvo_fifo_push_front_ordered: messages popped together, so in key
 * order) among messages returned to the head meanwhile. 0; -1 when
 * out of memory, every message then still the caller's. */
KELVO_API int kelvo_queue_push_front_many(kelvo_queue_t* base, const char* topic, kelvo_message_t* const* messages,
                                          size_t count);
/* Waits for the first message with kelvo_fifo_pop_ms's rules (milliseconds
 * on the monotonic clock, negative: no limit, 0: no wait), then takes up
 * to `max_count` consecutive messages of the topic without waiting more;
 * how many went to `out` (the caller owns them), 0 with errno as for
 * kelvo_fifo_pop_ms (ECANCELED once the queue is closed). */
KELVO_API size_t kelvo_queue_pop_many(kelvo_queue_t* base, const char* topic, kelvo_message_t** out,
                                      size_t max_count, int64_t timeout_ms);
/* Messages stored in the topic now; 0 for a topic never used, which this
 * does not create. Cannot fail. */
KELVO_API size_t kelvo_queue_size(kelvo_queue_t* base, const char* topic);
/* Topics the queue has now. Cannot fail. */
KELVO_API size_t kelvo_queue_topic_count(kelvo_queue_t* base);
/* The topic's FIFO, created on first use; valid until the topic is removed
 * or the queue destroyed. NULL when out of memory. */
KELVO_API kelvo_fifo_t* kelvo_queue_get_topic(kelvo_queue_t* base, const char* topic);
/* Closes every topic, now and created later (kelvo_fifo_close): waiting
 * pops end with nothing, later ones do not wait. Idempotent. */
KELVO_API void kelvo_queue_close(kelvo_queue_t* base);
/* Meters every topic, now and created later, with `meter` (see
 * kelvo_fifo_set_meter). Set it before the first push. */
KELVO_API void kelvo_queue_set_meter(kelvo_queue_t* base, kelvo_meter_t* meter);
/* A number that changes whenever a topic is removed: a FIFO found for a
 * topic stays that topic's while the number is unchanged. Cannot fail. */
KELVO_API uint64_t kelvo_queue_generation(kelvo_queue_t* base);
/* Takes the topic's FIFO out and hands it, messages included, to the caller;
 * NULL when absent. The queue's copy of the topic name is released. */
KELVO_API kelvo_fifo_t* kelvo_queue_remove_topic(kelvo_queue_t* base, const char* topic);
/* Destroys every topic with its messages and sets *base to NULL. Must not
 * overlap any other operation on the queue. NULL *base is a no-op. */
KELVO_API void kelvo_queue_destroy(kelvo_queue_t** base);

/* Release adapters for containers of messages and FIFOs. */
KELVO_API void release_message(void* message);
KELVO_API void release_fifo(void* fifo);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_QUEUE_H */
