#include "fifo.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <ctime>


namespace {

struct kelvo_fifo_ex_t {
    kelvo_fifo_t parent;
    /* The elements, oldest at `head`, in a ring that grows by doubling: a
     * push allocates nothing once the ring has room. */
    void** ring;
    size_t head;
    size_t stored;
    size_t room;
    release_func_t release;
    /* Parked pops, longest waiting first.
     * Invariant: a waiter is in line only while the ring is empty (a push
     * hands over before it stores, a wait takes before it parks).
     * Invariant: only the first waiter may hold elements; the others hold
     * none, and a waiter in line is never full.
     * Invariant: a waiter out of line never gains an element, so that what
     * a claim returns is a run of consecutive elements. */
    kelvo_waiter_t* first_waiter;
    kelvo_waiter_t* last_waiter;
    bool closed;
    kelvo_meter_t* meter; /* shared with other FIFOs, or NULL */
    pthread_mutex_t lock; /* guards everything above, for one short step */
};

inline kelvo_fifo_ex_t* ex(kelvo_fifo_t* fifo) {
    return reinterpret_cast<kelvo_fifo_ex_t*>(fifo);
}

void enqueue_waiter(kelvo_fifo_ex_t* fifo, kelvo_waiter_t* waiter) {
    assert(fifo->stored == 0 && !fifo->closed && !waiter->queued);
    waiter->element = nullptr;
    if (waiter->elements == nullptr || waiter->capacity == 0) {
        waiter->elements = &waiter->element;
        waiter->capacity = 1;
    }
    waiter->count = 0;
    waiter->next = nullptr;
    waiter->prev = fifo->last_waiter;
    if (fifo->last_waiter != nullptr) {
        fifo->last_waiter->next = waiter;
    } else {
        fifo->first_waiter = waiter;
    }
    fifo->last_waiter = waiter;
    waiter->queued = 1;
}

void unlink_waiter(kelvo_fifo_ex_t* fifo, kelvo_waiter_t* waiter) {
    if (waiter->prev != nullptr) {
        waiter->prev->next = waiter->next;
    } else {
        fifo->first_waiter = waiter->next;
    }
    if (waiter->next != nullptr) {
        waiter->next->prev = waiter->prev;
    } else {
        fifo->last_waiter = waiter->prev;
    }
    waiter->prev = nullptr;
    waiter->next = nullptr;
    waiter->queued = 0;
}

inline void count(int64_t& counter, int64_t delta) {
    std::atomic_ref<int64_t>(counter).fetch_add(delta, std::memory_order_relaxed);
}

/* Gives `element` to the longest-waiting waiter. The first element wakes
 * it; it stays first in line, collecting, until full or claimed. Counts
 * nothing: the caller knows whether the element is a new push. */
void give_to_first(kelvo_fifo_ex_t* fifo, void* element) {
    kelvo_waiter_t* waiter = fifo->first_waiter;
    assert(waiter != nullptr && waiter->queued && waiter->count < waiter->capacity);
    waiter->elements[waiter->count++] = element;
    if (waiter->count == waiter->capacity) {
        unlink_waiter(fifo, waiter);
    }
    if (waiter->count == 1) {
        waiter->notify(waiter);
    }
}

/* The element's ordering key slot, or NULL when the FIFO keeps no keys. */
inline uint64_t* key_slot(const kelvo_fifo_ex_t* fifo, void* element) {
    return fifo->meter != nullptr && fifo->meter->key_of != nullptr ? fifo->meter->key_of(element) : nullptr;
}

/* Gives a newly pushed element its key if it has none. Called with the
 * lock held, in the order elements enter the FIFO: that is what makes keys
 * rise along the FIFO. Nothing at all without keys, so that a plain push
 * pays one test. */
inline void stamp(kelvo_fifo_ex_t* fifo, void* element) {
    if (fifo->meter == nullptr || fifo->meter->key_of == nullptr) {
        return;
    }
    uint64_t* key = fifo->meter->key_of(element);
    if (*key == 0) {
        *key = std::atomic_ref<uint64_t>(fifo->meter->next_key).fetch_add(1, std::memory_order_relaxed) + 1;
    }
}

/* Hands a newly pushed element to the longest-waiting waiter: one push and
 * one pop at once. */
void hand_over(kelvo_fifo_ex_t* fifo, void* element) {
    stamp(fifo, element);
    give_to_first(fifo, element);
    if (fifo->meter != nullptr) {
        count(fifo->meter->pushes, 1);
        count(fifo->meter->pops, 1);
    }
}

/* Moves stored elements into the waiter while it has room. */
void top_up(kelvo_fifo_ex_t* fifo, kelvo_waiter_t* waiter);

/* kelvo_fifo_push_front_many, or with `ordered` ..._ordered. */
int push_front(kelvo_fifo_ex_t* fifo, void* const* data, size_t count, bool ordered);

int64_t metered_size(const kelvo_meter_t* meter, void* data) {
    return meter == nullptr ? 0 : static_cast<int64_t>(meter->size_of(data));
}

/* Counts `size` more bytes; false, counting nothing, when that would pass a
 * limit that applies. */
bool meter_take(kelvo_meter_t* meter, int64_t size, bool limited) {
    if (meter == nullptr) {
        return true;
    }
    std::atomic_ref<int64_t> used(meter->used);
    int64_t limit = std::atomic_ref<int64_t>(meter->limit).load(std::memory_order_relaxed);
    if (!limited || limit <= 0) {
        used.fetch_add(size);
        return true;
    }
    int64_t now = used.load();
    do {
        if (now + size > limit) {
            std::atomic_ref<int64_t>(meter->refused).fetch_add(1);
            return false;
        }
    } while (!used.compare_exchange_weak(now, now + size));
    return true;
}

void meter_give_back(kelvo_meter_t* meter, int64_t size) {
    if (meter != nullptr) {
        std::atomic_ref<int64_t>(meter->used).fetch_sub(size);
    }
}

inline void*& slot(kelvo_fifo_ex_t* fifo, size_t index) {
    return fifo->ring[(fifo->head + index) % fifo->room];
}

/* Room for `more` more elements; false when out of memory. */
bool ring_reserve(kelvo_fifo_ex_t* fifo, size_t more = 1) {
    if (more <= fifo->room - fifo->stored) {
        return true;
    }
    size_t room = fifo->room == 0 ? 16 : fifo->room * 2;
    while (room - fifo->stored < more) {
        if (room > SIZE_MAX / 2 / sizeof(void*)) {
            return false;
        }
        room *= 2;
    }
    auto* ring = static_cast<void**>(malloc(room * sizeof(void*)));
    if (ring == nullptr) {
        return false;
    }
    for (size_t i = 0; i < fifo->stored; ++i) {
        ring[i] = slot(fifo, i);
    }
    free(fifo->ring);
    fifo->ring = ring;
    fifo->room = room;
    fifo->head = 0;
    return true;
}

bool ring_push(kelvo_fifo_ex_t* fifo, void* data, bool front) {
    if (!ring_reserve(fifo)) {
        return false;
    }
    if (front) {
        fifo->head = (fifo->head + fifo->room - 1) % fifo->room;
        fifo->ring[fifo->head] = data;
    } else {
        slot(fifo, fifo->stored) = data;
    }
    fifo->stored++;
    return true;
}

void* ring_pop_front(kelvo_fifo_ex_t* fifo) {
    void* data = fifo->ring[fifo->head];
    fifo->head = (fifo->head + 1) % fifo->room;
    if (--fifo->stored == 0 && fifo->room > 4096) {
        // A burst is over: give its room back rather than keep it for good.
        free(fifo->ring);
        fifo->ring = nullptr;
        fifo->room = 0;
        fifo->head = 0;
    }
    return data;
}

/* The oldest element, taken out of the ring and the meter. */
void* take_first(kelvo_fifo_ex_t* fifo) {
    void* data = ring_pop_front(fifo);
    if (fifo->meter != nullptr) {
        meter_give_back(fifo->meter, metered_size(fifo->meter, data));
        count(fifo->meter->pops, 1);
    }
    return data;
}

/* Stores at the end one pushed element that no waiter took; the meter's
 * bytes are already taken. 0, or -1 (ENOMEM) with the bytes given back. */
int store(kelvo_fifo_ex_t* fifo, void* data, int64_t size) {
    if (!ring_push(fifo, data, false)) {
        meter_give_back(fifo->meter, size);
        errno = ENOMEM;
        return -1;
    }
    if (fifo->meter != nullptr) {
        stamp(fifo, data);
        count(fifo->meter->pushes, 1);
    }
    return 0;
}

int push_back(kelvo_fifo_t* base, void* data) {
    kelvo_fifo_ex_t* fifo = ex(base);
    if (pthread_mutex_lock(&fifo->lock) != 0) {
        return -1;
    }
    int result = 0;
    if (fifo->first_waiter != nullptr) {
        hand_over(fifo, data);
    } else {
        int64_t size = metered_size(fifo->meter, data);
        if (!meter_take(fifo->meter, size, true)) {
            errno = ENOBUFS;
            result = -1;
        } else {
            result = store(fifo, data, size);
        }
    }
    pthread_mutex_unlock(&fifo->lock);
    return result;
}

/* A thread blocked in a pop: its own semaphore, posted once by the notify
 * function, so that a hand-over wakes exactly the thread it chose. */
struct thread_waiter_t {
    kelvo_waiter_t waiter;
    sem_t wake;
};

void wake_thread(kelvo_waiter_t* waiter) {
    sem_post(&static_cast<thread_waiter_t*>(waiter->context)->wake);
}

int wait_until(sem_t* wake, int64_t timeout_ms, const struct timespec* deadline) {
    if (timeout_ms < 0) {
        return sem_wait(wake);
    }
    return sem_clockwait(wake, CLOCK_MONOTONIC, deadline);
}

}  // namespace

int64_t kelvo_monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

kelvo_fifo_t* kelvo_fifo_create(release_func_t release_func) {
    auto* fifo = static_cast<kelvo_fifo_ex_t*>(malloc(sizeof(kelvo_fifo_ex_t)));
    if (fifo == nullptr) {
        return nullptr;
    }
    fifo->ring = nullptr;
    fifo->head = 0;
    fifo->stored = 0;
    fifo->room = 0;
    fifo->release = release_func;
    fifo->first_waiter = nullptr;
    fifo->last_waiter = nullptr;
    fifo->closed = false;
    fifo->meter = nullptr;
    if (pthread_mutex_init(&fifo->lock, nullptr) != 0) {
        free(fifo);
        return nullptr;
    }
    return &fifo->parent;
}

int kelvo_fifo_push(kelvo_fifo_t* base, void* data) {
    return push_back(base, data);
}

int kelvo_fifo_push_front(kelvo_fifo_t* base, void* data) {
    return kelvo_fifo_push_front_many(base, &data, 1);
}

int kelvo_fifo_push_front_many(kelvo_fifo_t* base, void* const* data, size_t count_) {
    return push_front(ex(base), data, count_, false);
}

int kelvo_fifo_push_front_ordered(kelvo_fifo_t* base, void* const* data, size_t count_) {
    return push_front(ex(base), data, count_, true);
}

namespace {

/* Puts `count` returned elements at the head. With keys, stored elements
 * are in ascending key order (the invariant every push keeps, since keys
 * are drawn under the lock in push order): a returned element is older
 * than everything pushed after it left, so its place is among the earlier
 * returns at the head, found by key. The scan stops at the first stored
 * key above the newest returned one: it covers earlier returns only. */
void merge_front(kelvo_fifo_ex_t* fifo, void* const* data, size_t count_) {
    auto key = [fifo](void* element) { return *fifo->meter->key_of(element); };
    uint64_t top = key(data[count_ - 1]);
    size_t prefix = 0;
    while (prefix < fifo->stored && key(slot(fifo, prefix)) < top) {
        ++prefix;
    }
    // Opens `count_` slots before the head and merges forward: the write
    // position never passes the next unread stored element.
    fifo->head = (fifo->head + fifo->room - count_ % fifo->room) % fifo->room;
    fifo->stored += count_;
    size_t from = count_;
    size_t end = count_ + prefix;
    size_t to = 0;
    for (size_t i = 0; i < count_;) {
        assert(i == 0 || key(data[i - 1]) < key(data[i]));
        if (from < end && key(slot(fifo, from)) < key(data[i])) {
            slot(fifo, to++) = slot(fifo, from++);
        } else {
            // Debug builds: the invariant holds around each returned one.
            assert(to == 0 || key(slot(fifo, to - 1)) < key(data[i]));
            assert(from == fifo->stored || key(data[i]) < key(slot(fifo, from)));
            slot(fifo, to++) = data[i++];
        }
    }
}

int push_front(kelvo_fifo_ex_t* fifo, void* const* data, size_t count_, bool ordered) {
    if (count_ == 0) {
        return 0;
    }
    if (pthread_mutex_lock(&fifo->lock) != 0) {
        return -1;
    }
    // The first waiter may already hold elements, all newer than those
    // coming back: they return to the ring behind them, and the line is
    // then served from the ring as a wait would be, so that each waiter
    // gets the next run in order. The ring is empty while anyone waits, so
    // everything must fit it at once: reserved first, all or nothing.
    kelvo_waiter_t* first = fifo->first_waiter;
    size_t held = first != nullptr ? first->count : 0;
    if (!ring_reserve(fifo, count_ + held)) {
        pthread_mutex_unlock(&fifo->lock);
        errno = ENOMEM;
        return -1;
    }
    bool first_notified = held > 0;
    for (size_t i = 0; i < held; ++i) {
        // Undoes the hand-over: stored again, and no longer popped.
        ring_push(fifo, first->elements[i], false);
        meter_take(fifo->meter, metered_size(fifo->meter, first->elements[i]), false);
    }
    if (first != nullptr) {
        first->count = 0;
    }
    if (ordered && key_slot(fifo, data[0]) != nullptr) {
        merge_front(fifo, data, count_);
    } else {
        for (size_t i = count_; i-- > 0;) {
            ring_push(fifo, data[i], true);
        }
    }
    for (size_t i = 0; i < count_; ++i) {
        meter_take(fifo->meter, metered_size(fifo->meter, data[i]), false);
    }
    if (fifo->meter != nullptr) {
        // Each element put back undoes the pop that took it; whatever a
        // waiter takes below is popped (once) again.
        count(fifo->meter->pops, -static_cast<int64_t>(count_ + held));
    }
    while (fifo->first_waiter != nullptr && fifo->stored > 0) {
        kelvo_waiter_t* waiter = fifo->first_waiter;
        top_up(fifo, waiter);
        if (waiter->count == waiter->capacity) {
            unlink_waiter(fifo, waiter);
        }
        // Notified once per wait: the first waiter was when it was handed
        // its first element, and keeps at least one.
        if (waiter != first || !first_notified) {
            waiter->notify(waiter);
        }
        if (waiter->queued) {
            break;  // not full, so the ring is empty now
        }
    }
    assert(fifo->first_waiter == nullptr || fifo->stored == 0);
    pthread_mutex_unlock(&fifo->lock);
    return 0;
}

}  // namespace

int kelvo_fifo_push_many(kelvo_fifo_t* base, void* const* data, size_t count_) {
    kelvo_fifo_ex_t* fifo = ex(base);
    if (pthread_mutex_lock(&fifo->lock) != 0) {
        return -1;
    }
    // What waiters do not take is stored: all of it must fit the meter and
    // the memory, or nothing is pushed.
    size_t handed = 0;
    for (kelvo_waiter_t* waiter = fifo->first_waiter; waiter != nullptr && handed < count_; waiter = waiter->next) {
        handed += waiter->capacity - waiter->count;
    }
    if (handed > count_) {
        handed = count_;
    }
    int64_t size = 0;
    for (size_t i = handed; i < count_; ++i) {
        size += metered_size(fifo->meter, data[i]);
    }
    int result = 0;
    if (!meter_take(fifo->meter, size, true)) {
        errno = ENOBUFS;
        result = -1;
    } else {
        size_t stored = 0;
        for (size_t i = handed; i < count_; ++i, ++stored) {
            if (!ring_push(fifo, data[i], false)) {
                break;
            }
        }
        if (stored < count_ - handed) {
            // Out of memory: undo the appends, so that the batch stays whole.
            fifo->stored -= stored;
            meter_give_back(fifo->meter, size);
            errno = ENOMEM;
            result = -1;
        } else {
            if (fifo->meter != nullptr) {
                // Keys in FIFO order: the handed elements come first.
                for (size_t i = 0; i < count_; ++i) {
                    stamp(fifo, data[i]);
                }
                count(fifo->meter->pushes, static_cast<int64_t>(stored));
            }
            for (size_t i = 0; i < handed; ++i) {
                hand_over(fifo, data[i]);
            }
        }
    }
    // Stored only when every waiter was filled and left the line.
    assert(fifo->first_waiter == nullptr || fifo->stored == 0);
    pthread_mutex_unlock(&fifo->lock);
    return result;
}

void* kelvo_fifo_pop(kelvo_fifo_t* base, int timeout) {
    return kelvo_fifo_pop_ms(base, timeout <= 0 ? -1 : static_cast<int64_t>(timeout) * 1000);
}

void* kelvo_fifo_pop_ms(kelvo_fifo_t* base, int64_t timeout_ms) {
    void* data = nullptr;
    return kelvo_fifo_pop_many(base, &data, 1, timeout_ms) == 1 ? data : nullptr;
}

namespace {

void top_up(kelvo_fifo_ex_t* fifo, kelvo_waiter_t* waiter) {
    while (waiter->count < waiter->capacity && fifo->stored > 0) {
        waiter->elements[waiter->count++] = take_first(fifo);
    }
}

/* Takes the waiter out of line; its count. No top-up from the ring: while
 * the waiter was in line the ring was empty, and once out of line other
 * pops may have taken what came after its elements, so anything stored now
 * need not follow them. */
size_t claim_locked(kelvo_fifo_ex_t* fifo, kelvo_waiter_t* waiter) {
    if (waiter->queued) {
        assert(fifo->stored == 0);
        unlink_waiter(fifo, waiter);
    }
    return waiter->count;
}

struct timespec deadline_after(int64_t timeout_ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

size_t kelvo_fifo_pop_many(kelvo_fifo_t* base, void** out, size_t max_count, int64_t timeout_ms) {
    kelvo_fifo_ex_t* fifo = ex(base);
    if (max_count == 0) {
        errno = EINVAL;
        return 0;
    }
    int error = pthread_mutex_lock(&fifo->lock);
    if (error != 0) {
        errno = error;
        return 0;
    }
    thread_waiter_t self;
    self.waiter.queued = 0;
    self.waiter.elements = out;
    self.waiter.capacity = max_count;
    self.waiter.count = 0;
    top_up(fifo, &self.waiter);
    // Read under the lock: a close may come the moment it is released.
    bool closed = fifo->closed;
    if (self.waiter.count > 0 || closed || timeout_ms == 0) {
        pthread_mutex_unlock(&fifo->lock);
        if (self.waiter.count == 0) {
            errno = closed ? ECANCELED : ETIMEDOUT;
        }
        return self.waiter.count;
    }
    if (sem_init(&self.wake, 0, 0) != 0) {
        error = errno;
        pthread_mutex_unlock(&fifo->lock);
        errno = error;
        return 0;
    }
    self.waiter.notify = wake_thread;
    self.waiter.context = &self;
    enqueue_waiter(fifo, &self.waiter);
    pthread_mutex_unlock(&fifo->lock);

    // The clock is read only once the pop has to wait, which keeps it off
    // the path of a pop that finds an element. Monotonic, so that setting
    // the system clock neither stretches nor cuts the wait.
    struct timespec deadline = timeout_ms > 0 ? deadline_after(timeout_ms) : timespec{0, 0};
    bool woken = wait_until(&self.wake, timeout_ms, &deadline) == 0;
    if (!woken) {
        // An interrupted wait is not retried: a signal handler that runs on
        // this thread ends the pop, so its caller can react to the signal.
        error = errno;
    }
    // What the waiter holds is read under the lock it was handed over
    // with, which also orders it for tools that do not model semaphores.
    pthread_mutex_lock(&fifo->lock);
    bool notified = self.waiter.count > 0 || !self.waiter.queued;
    size_t taken = notified ? claim_locked(fifo, &self.waiter) : 0;
    if (!notified) {
        unlink_waiter(fifo, &self.waiter);
    }
    pthread_mutex_unlock(&fifo->lock);
    if (!woken && notified) {
        // Handed an element (or closed) while giving up: the post has been
        // made, so this wait ends at once, and nothing is lost.
        while (sem_wait(&self.wake) != 0) {
        }
    }
    sem_destroy(&self.wake);
    if (taken == 0) {
        errno = notified ? ECANCELED : error;
    }
    return taken;
}

int kelvo_fifo_wait(kelvo_fifo_t* base, kelvo_waiter_t* waiter) {
    kelvo_fifo_ex_t* fifo = ex(base);
    if (pthread_mutex_lock(&fifo->lock) != 0) {
        return -1;
    }
    int result;
    assert(!waiter->queued);
    if (waiter->elements == nullptr || waiter->capacity == 0) {
        waiter->elements = &waiter->element;
        waiter->capacity = 1;
    }
    waiter->count = 0;
    waiter->queued = 0;
    top_up(fifo, waiter);
    if (waiter->count > 0) {
        result = 1;
    } else if (fifo->closed) {
        errno = ECANCELED;
        result = -1;
    } else {
        enqueue_waiter(fifo, waiter);
        result = 0;
    }
    pthread_mutex_unlock(&fifo->lock);
    return result;
}

int kelvo_fifo_cancel(kelvo_fifo_t* base, kelvo_waiter_t* waiter) {
    kelvo_fifo_ex_t* fifo = ex(base);
    pthread_mutex_lock(&fifo->lock);
    // Never handed anything and still in line: it leaves without a trace.
    int cancelled = waiter->queued && waiter->count == 0;
    if (cancelled) {
        unlink_waiter(fifo, waiter);
    } else {
        claim_locked(fifo, waiter);
    }
    pthread_mutex_unlock(&fifo->lock);
    return cancelled;
}

size_t kelvo_fifo_claim(kelvo_fifo_t* base, kelvo_waiter_t* waiter) {
    kelvo_fifo_ex_t* fifo = ex(base);
    pthread_mutex_lock(&fifo->lock);
    size_t taken = claim_locked(fifo, waiter);
    pthread_mutex_unlock(&fifo->lock);
    return taken;
}

void kelvo_fifo_close(kelvo_fifo_t* base) {
    kelvo_fifo_ex_t* fifo = ex(base);
    pthread_mutex_lock(&fifo->lock);
    fifo->closed = true;
    // Those handed something were notified then, and keep what they hold.
    while (fifo->first_waiter != nullptr) {
        kelvo_waiter_t* waiter = fifo->first_waiter;
        unlink_waiter(fifo, waiter);
        if (waiter->count == 0) {
            waiter->notify(waiter);
        }
    }
    pthread_mutex_unlock(&fifo->lock);
}

void kelvo_fifo_set_meter(kelvo_fifo_t* base, kelvo_meter_t* meter) {
    kelvo_fifo_ex_t* fifo = ex(base);
    pthread_mutex_lock(&fifo->lock);
    fifo->meter = meter;
    pthread_mutex_unlock(&fifo->lock);
}

int64_t kelvo_meter_stored(const kelvo_meter_t* meter) {
    auto load = [](const int64_t& value) {
        return std::atomic_ref<int64_t>(const_cast<int64_t&>(value)).load(std::memory_order_relaxed);
    };
    return load(meter->pushes) - load(meter->pops) - load(meter->dropped);
}

size_t kelvo_fifo_size(kelvo_fifo_t* base) {
    kelvo_fifo_ex_t* fifo = ex(base);
    pthread_mutex_lock(&fifo->lock);
    size_t size = fifo->stored;
    pthread_mutex_unlock(&fifo->lock);
    return size;
}

void kelvo_fifo_destroy(kelvo_fifo_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_fifo_ex_t* fifo = ex(*base);
    // Leftovers go to the release function oldest first, out of the meter.
    for (size_t i = 0; i < fifo->stored; ++i) {
        void* data = slot(fifo, i);
        if (fifo->meter != nullptr) {
            meter_give_back(fifo->meter, metered_size(fifo->meter, data));
            count(fifo->meter->dropped, 1);
        }
        if (fifo->release != nullptr) {
            fifo->release(data);
        }
    }
    free(fifo->ring);
    pthread_mutex_destroy(&fifo->lock);
    free(fifo);
    *base = nullptr;
}
