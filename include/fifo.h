/* fifo.h - thread-safe FIFO of untyped pointers with a blocking pop.
 *
 * A mutex guards the list for one append or one removal; poppers wait on a
 * counting semaphore with no lock held, so producers never wait for them. */
#ifndef KELVO_FIFO_H
#define KELVO_FIFO_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_fifo_t {
} kelvo_fifo_t;

/* An empty FIFO whose leftover elements go to `release_func` at destroy.
 * NULL when out of memory. */
KELVO_API kelvo_fifo_t* kelvo_fifo_create(release_func_t release_func);
/* Appends and wakes one waiter. 0, or -1 when the element cannot be stored
 * (it then stays the caller's). */
KELVO_API int kelvo_fifo_push(kelvo_fifo_t* fifo, void* data);
/* The oldest element, waiting up to `timeout` whole seconds; 0 or less waits
 * without limit. NULL when the deadline passes, a signal handler runs on
 * this thread, or the wait fails: an interrupted wait is not retried. */
KELVO_API void* kelvo_fifo_pop(kelvo_fifo_t* fifo, int timeout);
/* Releases the elements still inside, oldest first, and sets *fifo to NULL.
 * Must not overlap any push or pop. NULL *fifo is a no-op. */
KELVO_API void kelvo_fifo_destroy(kelvo_fifo_t** fifo);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_FIFO_H */
