/* fifo.h - thread-safe FIFO of untyped pointers with waiting pops.
 *
 * A mutex guards the elements and a list of waiters, for one short step at a
 * time. A pop that finds the FIFO empty joins the waiters; a push that finds
 * a waiter hands its element straight to the one that has waited longest,
 * so elements go to waiters in their order of arrival. A waiter is either a
 * thread blocked in kelvo_fifo_pop (woken through its own semaphore) or a
 * record that the caller parks with kelvo_fifo_wait and is told about
 * through a callback, which lets an event loop wait without a thread. */
#ifndef KELVO_FIFO_H
#define KELVO_FIFO_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_fifo_t {
} kelvo_fifo_t;

typedef struct kelvo_waiter_t kelvo_waiter_t;

/* Called with the FIFO's lock held, once: when the waiter is handed its
 * first element, or when the FIFO closes while it has none. It must be
 * quick and must not call into the FIFO. The owner then claims what the
 * waiter holds with kelvo_fifo_claim (or by being a thread in a pop). */
typedef void (*kelvo_waiter_notify_func_t)(kelvo_waiter_t* waiter);

/* A parked pop of up to `capacity` elements. The owner sets `notify`,
 * `context` and, for more than one element, `elements` and `capacity`
 * (NULL and 0 mean one element, kept in `element`), and keeps the record
 * alive and unmoved until it is cancelled or claimed; the FIFO owns the
 * rest meanwhile.
 *
 * A waiter handed its first element is notified but stays first in line
 * until it is full, claimed or cancelled: the elements pushed meanwhile go
 * to it too, so that a batch is always a run of consecutive elements. Once
 * out of line it never gains another element.
 * Notified once per kelvo_fifo_wait that parked it, never after it left
 * the line without having been notified (kelvo_fifo_cancel returned 1). */
struct kelvo_waiter_t {
    kelvo_waiter_t* prev;
    kelvo_waiter_t* next;
    kelvo_waiter_notify_func_t notify;
    void* context;
    void* element;    /* the element of a one-element waiter */
    void** elements;  /* where handed elements go, in order */
    size_t capacity;  /* room in `elements` */
    size_t count;     /* elements handed so far */
    int queued;       /* 1 while in a FIFO's list */
};

/* A count of the bytes that a set of FIFOs hold, with an optional ceiling.
 * The core updates `used` atomically; the owner sets the rest before any
 * FIFO uses it and keeps the meter alive longer than every such FIFO. */
typedef struct kelvo_meter_t {
    int64_t used;                      /* bytes stored now */
    int64_t limit;                     /* a push past it is refused; 0: none */
    size_t (*size_of)(void* element); /* bytes an element counts for */
    int64_t refused;                   /* pushes refused for the limit */
    int64_t pushes;                    /* elements taken by pushes, ever */
    int64_t pops;                      /* elements handed out, ever (less those pushed back) */
    int64_t dropped;                   /* elements destroyed with their FIFO */
    /* Optional ordering keys. `key_of` (NULL: none) gives where an element
     * keeps its key, a uint64_t that is 0 until given. Each element a push
     * takes (stored or handed straight to a waiter) that has no key gets
     * the next one from `next_key`, under its FIFO's lock: so within one
     * FIFO keys rise in push order, and kelvo_fifo_push_front_ordered can
     * put returned elements back where they were first pushed. */
    uint64_t* (*key_of)(void* element);
    uint64_t next_key;                 /* atomic: the last key given, 0 before any */
} kelvo_meter_t;

/* Elements the meter's FIFOs store now: what was pushed and neither handed
 * out nor destroyed with its FIFO. Derived rather than kept, so that a push
 * and a pop each update one counter fewer. Cannot fail. */
KELVO_API int64_t kelvo_meter_stored(const kelvo_meter_t* meter);

/* An empty FIFO whose leftover elements go to `release_func` at destroy.
 * NULL when out of memory. */
KELVO_API kelvo_fifo_t* kelvo_fifo_create(release_func_t release_func);
/* Hands `data` to the longest-waiting waiter, or appends it. 0, or -1 when
 * the element cannot be stored (it then stays the caller's): errno ENOBUFS
 * when storing it would take its meter past the limit (an element handed
 * straight to a waiter is never refused), ENOMEM when out of memory. */
KELVO_API int kelvo_fifo_push(kelvo_fifo_t* fifo, void* data);
/* Pushes `count` elements in order under one lock: each goes to a waiter
 * if one is left, else to the end. All or nothing: 0, or -1 with errno as
 * for kelvo_fifo_push and every element still the caller's. */
KELVO_API int kelvo_fifo_push_many(kelvo_fifo_t* fifo, void* const* data, size_t count);
/* kelvo_fifo_push_front_many for one element. */
KELVO_API int kelvo_fifo_push_front(kelvo_fifo_t* fifo, void* data);
/* Gives back `count` elements that were popped and could not be delivered,
 * as if they had never left: data[0] becomes the oldest element, data[1]
 * the next, and all of them come before everything the FIFO stores or the
 * first waiter already holds (those were pushed after them). Waiters get
 * them first, in their order of arrival, each a consecutive run, exactly
 * as a pop would have; what no waiter takes stays at the head in order.
 * Never refused by the meter's limit (the bytes were counted before), and
 * the meter counts no new push: each element taken undoes one pop.
 * All or nothing: 0, or -1 with errno ENOMEM (or the lock's error) and
 * every element still the caller's, the FIFO unchanged. Returning an
 * element that was never popped from this FIFO, or returning one twice,
 * is the caller's error. 0 at once for count 0. Works on a closed FIFO
 * too (the elements are then stored for destroy). */
KELVO_API int kelvo_fifo_push_front_many(kelvo_fifo_t* fifo, void* const* data, size_t count);
/* kelvo_fifo_push_front_many for elements that come back one return after
 * another: each goes to its place by key (see kelvo_meter_t) among the
 * elements given back before it and still at the head, rather than in
 * front of them all, so that returns keep the order of the first pushes.
 * `data` must be in ascending key order. The FIFO's elements are kept in
 * ascending key order by every push and ordered return; the merge looks
 * only at the stored elements with a lower key than data[count - 1],
 * which are earlier returns. Waiters are served from the head as by
 * kelvo_fifo_push_front_many, and the same errors and meter counts apply.
 * Without a meter with keys, exactly kelvo_fifo_push_front_many. */
KELVO_API int kelvo_fifo_push_front_ordered(kelvo_fifo_t* fifo, void* const* data, size_t count);
/* The oldest element, waiting up to `timeout` whole seconds; 0 or less waits
 * without limit. NULL when the deadline passes, a signal handler runs on
 * this thread, the FIFO is closed or the wait fails: an interrupted wait is
 * not retried. errno tells which (see kelvo_fifo_pop_ms). */
KELVO_API void* kelvo_fifo_pop(kelvo_fifo_t* fifo, int timeout);
/* The oldest element, waiting up to `timeout_ms` milliseconds on the
 * monotonic clock: a negative timeout waits without limit, 0 does not wait.
 * On NULL errno is ETIMEDOUT (nothing came in time), EINTR (a signal handler
 * ran on this thread), ECANCELED (the FIFO is closed) or another wait
 * error. */
KELVO_API void* kelvo_fifo_pop_ms(kelvo_fifo_t* fifo, int64_t timeout_ms);
/* Waits like kelvo_fifo_pop_ms until there is an element, then takes up to
 * `max_count` of the oldest, in order, without waiting more. Returns how
 * many went to `out`; 0 with errno as for kelvo_fifo_pop_ms, or EINVAL for
 * a max_count of 0, or the error of a lock or semaphore that failed. A
 * timeout of 0 never joins the waiters: it takes what is stored under the
 * lock, or nothing. */
KELVO_API size_t kelvo_fifo_pop_many(kelvo_fifo_t* fifo, void** out, size_t max_count, int64_t timeout_ms);
/* Fills the waiter with up to its capacity of the oldest elements and
 * returns 1 when there was at least one; otherwise parks it at the end of
 * the waiters and returns 0, and its notify function runs later (on the
 * thread that pushes or closes). -1 with errno ECANCELED when the FIFO is
 * closed. */
KELVO_API int kelvo_fifo_wait(kelvo_fifo_t* fifo, kelvo_waiter_t* waiter);
/* Takes a parked waiter out of line. 1 when it had been handed nothing (it
 * will never be notified); 0 when it has been notified: what it holds is
 * then the caller's, as after kelvo_fifo_claim, and no element is added to
 * it any more (a later claim returns the same count). */
KELVO_API int kelvo_fifo_cancel(kelvo_fifo_t* fifo, kelvo_waiter_t* waiter);
/* For a notified waiter: takes it out of line if still in it, and returns
 * its count. Its elements are the caller's from then on. Nothing stored is
 * added: while it was in line nothing was stored, and after it left other
 * pops may have taken what followed its elements. */
KELVO_API size_t kelvo_fifo_claim(kelvo_fifo_t* fifo, kelvo_waiter_t* waiter);
/* Wakes every waiter with nothing and makes later pops and waits fail at
 * once; pushes are still taken (the elements go at destroy). Idempotent. */
KELVO_API void kelvo_fifo_close(kelvo_fifo_t* fifo);
/* Counts what the FIFO stores from now on in `meter` (NULL: nothing). Set
 * it before the first push. */
KELVO_API void kelvo_fifo_set_meter(kelvo_fifo_t* fifo, kelvo_meter_t* meter);
/* Elements stored now (not counting any being handed to a waiter). */
KELVO_API size_t kelvo_fifo_size(kelvo_fifo_t* fifo);
/* Releases the elements still inside, oldest first, and sets *fifo to NULL.
 * Must not overlap any other call on the FIFO, and no waiter may still be
 * parked. NULL *fifo is a no-op. */
KELVO_API void kelvo_fifo_destroy(kelvo_fifo_t** fifo);

/* Monotonic milliseconds: the clock of every deadline in the core. */
KELVO_API int64_t kelvo_monotonic_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_FIFO_H */
