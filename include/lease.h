/* lease.h - messages handed out under a lease: held by one holder until it
 * acknowledges them, given back to the head of their topic when the lease
 * ends first.
 *
 * One table per engine. Leased messages sit in a slab of records found by
 * message id through an open-addressing index, their deadlines in a binary
 * min-heap, and each holder's leases on a list of its own, so that a holder
 * that goes returns its leases in O(its leases). A thread of the table's
 * own, started with the first lease, sleeps on a condition variable until
 * the nearest deadline (monotonic clock) and gives back what expired: no
 * thread wakes while nothing is due.
 *
 * Who owns a message at each moment (the hand-off invariant): a message is
 * either stored in its FIFO, held by whoever took it from there (a waiter,
 * a reserving thread, a response being built), or in this table, never two
 * at once. Taking from the table (ack, expiry, release, a holder that goes)
 * unlinks the record under the table's lock before anything else touches
 * the message, so exactly one thread ever gives it back or frees it. */
#ifndef KELVO_LEASE_H
#define KELVO_LEASE_H

#include "fifo.h"
#include "message.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest lease and longest release delay, in milliseconds: 24 hours. */
#define KELVO_LEASE_MAX_MS 86400000

typedef struct _kelvo_lease_table_t {
} kelvo_lease_table_t;

/* Whoever may ack, release and touch a lease: the process itself (the
 * table's local holder) or one remote connection. Opaque. */
typedef struct kelvo_lease_holder_t kelvo_lease_holder_t;

/* The FIFO of queue `queue`, topic `topic`, created on first use; NULL when
 * out of memory. The table finds dead-letter topics through it. */
typedef kelvo_fifo_t* (*kelvo_lease_topic_func_t)(void* context, const char* queue, const char* topic);

typedef struct kelvo_lease_settings_t {
    int32_t max_deliveries;          /* 0: no limit */
    const char* dead_letter_queue;   /* copied; NULL means "dead" */
    kelvo_lease_topic_func_t topic;  /* needed only with max_deliveries */
    void* context;                   /* passed to `topic` */
    /* Where ids come from (atomic, the last one given): the meter key
     * counter of the FIFOs whose messages are leased, so that an id given
     * at push and one given at reserve never collide. NULL: the table's own
     * counter. Must outlive the table. */
    uint64_t* ids;
} kelvo_lease_settings_t;

typedef struct kelvo_lease_stats_t {
    int64_t leased;        /* messages held under a lease now */
    int64_t delayed;       /* released messages waiting out their delay now */
    int64_t acks;          /* leases acknowledged since the table was made */
    int64_t redeliveries;  /* deliveries of a message delivered before */
    int64_t dead_lettered; /* messages moved to the dead-letter queue */
} kelvo_lease_stats_t;

/* An empty table with its settings. NULL when out of memory. */
KELVO_API kelvo_lease_table_t* kelvo_lease_table_create(const kelvo_lease_settings_t* settings);
/* Stops the table's thread and destroys every message still leased or
 * delayed, and the local holder; sets *table to NULL. Every other holder
 * must be destroyed first, and no other call may overlap. NULL *table is a
 * no-op. */
KELVO_API void kelvo_lease_table_destroy(kelvo_lease_table_t** table);

/* Replaces the dead-letter settings given at create (`queue` is copied;
 * NULL means "dead"). Before the first lease is granted: it must not
 * overlap any other call on the table. 0, or -1 when out of memory (the
 * settings are then unchanged). */
KELVO_API int kelvo_lease_set_dead_letters(kelvo_lease_table_t* table, int32_t max_deliveries, const char* queue);

/* The holder for the process itself: any thread of it may ack what any
 * other took. Lives as long as the table. Cannot fail. */
KELVO_API kelvo_lease_holder_t* kelvo_lease_local_holder(kelvo_lease_table_t* table);
/* A new holder with no leases (one per remote connection). NULL when out of
 * memory. */
KELVO_API kelvo_lease_holder_t* kelvo_lease_holder_create(kelvo_lease_table_t* table);
/* Returns every lease of the holder (kelvo_lease_return_all), frees it and
 * sets *holder to NULL. NULL *holder is a no-op. */
KELVO_API void kelvo_lease_holder_destroy(kelvo_lease_table_t* table, kelvo_lease_holder_t** holder);
/* Gives back every message the holder leases now, at once, to the head of
 * its topic (to a waiting consumer first), oldest first, or to the
 * dead-letter queue when it has been delivered max_deliveries times. The
 * number given back. Cannot fail. */
KELVO_API size_t kelvo_lease_return_all(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder);

/* Reserving is two steps, because a lease can end the moment it starts:
 * once granted, a message is the table's and may be redelivered and freed
 * by another thread at any time, so whatever the caller needs from it (the
 * content for its answer) is read between the two.
 *
 * Step one: waits like kelvo_fifo_pop_many (milliseconds; negative: no
 * limit, 0: no wait, and then the call never joins the waiters) and takes
 * up to `max_count` consecutive messages of `fifo` into `out`, each
 * stamped: given an id if it has none (a 64-bit counter, unique for the
 * table's life) and its deliveries counted. How many; 0 with errno as for
 * kelvo_fifo_pop_many. The messages are the caller's until it hands them
 * to kelvo_lease_grant or kelvo_lease_give_back. */
KELVO_API size_t kelvo_lease_reserve_many(kelvo_lease_table_t* table, kelvo_fifo_t* fifo, kelvo_message_t** out,
                                          size_t max_count, int64_t timeout_ms);
/* Step one's stamp alone, for messages taken from their FIFO some other
 * way (a parked consumer's waiter): gives each an id if it has none and
 * counts its delivery. Cannot fail. */
KELVO_API void kelvo_lease_stamp(kelvo_lease_table_t* table, kelvo_message_t* const* messages, size_t count);
/* Step two: leases `count` stamped messages of queue `queue`, topic
 * `topic` (whose FIFO is `fifo`) to `holder` for `lease_ms` (1 to
 * KELVO_LEASE_MAX_MS). 0, or -1 (ENOMEM, EINVAL for a lease out of range)
 * with every message still the caller's. */
KELVO_API int kelvo_lease_grant(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, const char* queue,
                                const char* topic, kelvo_fifo_t* fifo, kelvo_message_t* const* messages,
                                size_t count, int32_t lease_ms);
/* Instead of step two, for messages that were never delivered: their
 * deliveries uncounted, back to the head of `fifo` in order (a message
 * that cannot be stored is destroyed). Cannot fail. */
KELVO_API void kelvo_lease_give_back(kelvo_lease_table_t* table, kelvo_fifo_t* fifo, kelvo_message_t* const* messages,
                                     size_t count);

/* 1 when `holder` held the lease of message `id` and the message is now
 * gone (destroyed); 0 when it did not (expired, acked, released, another
 * holder's, unknown). Cannot fail. */
KELVO_API int kelvo_lease_ack(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, uint64_t id);
/* kelvo_lease_ack for each of `count` ids; how many were acknowledged. */
KELVO_API size_t kelvo_lease_ack_many(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, const uint64_t* ids,
                                      size_t count);
/* 1 when `holder` held the lease of `id`: the message goes back to the head
 * of its topic now (delay_ms 0) or once `delay_ms` (at most
 * KELVO_LEASE_MAX_MS) have passed, invisible and unackable meanwhile, or to
 * the dead-letter queue when it has been delivered max_deliveries times. 0
 * when it did not. Cannot fail. */
KELVO_API int kelvo_lease_release(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, uint64_t id,
                                  int32_t delay_ms);
/* 1 when `holder` held the lease of `id`, which now ends `lease_ms` from
 * now (0: the lease it was granted with; at most KELVO_LEASE_MAX_MS); 0
 * when it did not. Cannot fail. */
KELVO_API int kelvo_lease_touch(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, uint64_t id,
                                int32_t lease_ms);
/* For a response that never reached its peer: of the `count` ids, those
 * `holder` still leases go back to the head of their topic with their
 * delivery uncounted, as if never reserved. How many. Cannot fail. */
KELVO_API size_t kelvo_lease_unsend(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, const uint64_t* ids,
                                    size_t count);
/* Messages of queue `queue`, topic `topic` held under a lease now (not
 * counting delayed releases). Cannot fail. */
KELVO_API int64_t kelvo_lease_count(kelvo_lease_table_t* table, const char* queue, const char* topic);
/* Leases `holder` has now. Cannot fail. */
KELVO_API size_t kelvo_lease_holder_count(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder);
/* Fills `stats`. Cannot fail. */
KELVO_API void kelvo_lease_get_stats(kelvo_lease_table_t* table, kelvo_lease_stats_t* stats);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_LEASE_H */
