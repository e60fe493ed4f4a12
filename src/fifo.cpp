#include "fifo.h"

#include <pthread.h>
#include <semaphore.h>

#include <cstdlib>
#include <ctime>

#include "linked_list.h"

namespace {

struct kelvo_fifo_ex_t {
    kelvo_fifo_t parent;
    kelvo_linked_list_t* list;
    sem_t semaphore; /* elements pushed and not yet claimed by a popper */
    pthread_mutex_t lock; /* guards list, for one append or one removal */
};

inline kelvo_fifo_ex_t* ex(kelvo_fifo_t* fifo) {
    return reinterpret_cast<kelvo_fifo_ex_t*>(fifo);
}

}  // namespace

kelvo_fifo_t* kelvo_fifo_create(release_func_t release_func) {
    auto* fifo = static_cast<kelvo_fifo_ex_t*>(malloc(sizeof(kelvo_fifo_ex_t)));
    if (fifo == nullptr) {
        return nullptr;
    }
    fifo->list = kelvo_linked_list_create(release_func);
    if (fifo->list == nullptr) {
        goto fail_record;
    }
    if (sem_init(&fifo->semaphore, 0, 0) != 0) {
        goto fail_list;
    }
    if (pthread_mutex_init(&fifo->lock, nullptr) != 0) {
        goto fail_semaphore;
    }
    return &fifo->parent;

fail_semaphore:
    sem_destroy(&fifo->semaphore);
fail_list:
    kelvo_linked_list_destroy(&fifo->list);
fail_record:
    free(fifo);
    return nullptr;
}

int kelvo_fifo_push(kelvo_fifo_t* base, void* data) {
    kelvo_fifo_ex_t* fifo = ex(base);
    if (pthread_mutex_lock(&fifo->lock) != 0) {
        return -1;
    }
    int appended = kelvo_linked_list_append(fifo->list, data);
    pthread_mutex_unlock(&fifo->lock);
    if (appended != 0) {
        return -1;
    }
    // Posting outside the lock lets the woken popper take the lock at once.
    // A failed post (semaphore at its ceiling) leaves the element unclaimed
    // until a later post; there is nothing better to do with it here.
    sem_post(&fifo->semaphore);
    return 0;
}

void* kelvo_fifo_pop(kelvo_fifo_t* base, int timeout) {
    kelvo_fifo_ex_t* fifo = ex(base);
    if (timeout <= 0) {
        if (sem_wait(&fifo->semaphore) != 0) {
            return nullptr;
        }
    } else if (sem_trywait(&fifo->semaphore) != 0) {
        // Nothing was ready, so the deadline is needed after all; reading
        // the clock only here keeps it off the path of a pop that finds an
        // element waiting. The deadline follows the calendar clock because
        // that is the clock sem_timedwait measures against.
        struct timespec deadline;
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            return nullptr;
        }
        deadline.tv_sec += timeout;
        // An interrupted wait is not retried: a signal handler that runs on
        // this thread ends the pop, so its caller can react to the signal.
        if (sem_timedwait(&fifo->semaphore, &deadline) != 0) {
            return nullptr;
        }
    }
    if (pthread_mutex_lock(&fifo->lock) != 0) {
        // Hand the claim back so the element stays reachable.
        sem_post(&fifo->semaphore);
        return nullptr;
    }
    void* data = kelvo_linked_list_pop(fifo->list, 0);
    pthread_mutex_unlock(&fifo->lock);
    return data;
}

void kelvo_fifo_destroy(kelvo_fifo_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_fifo_ex_t* fifo = ex(*base);
    kelvo_linked_list_destroy(&fifo->list);
    sem_destroy(&fifo->semaphore);
    pthread_mutex_destroy(&fifo->lock);
    free(fifo);
    *base = nullptr;
}
