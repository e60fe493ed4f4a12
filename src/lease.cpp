#include "lease.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hashmap.h"

namespace {

constexpr uint32_t NONE = UINT32_MAX;
/* Records come in blocks of this many, never moved once made: a block is
 * 48 KiB, and the table's memory is the high-water mark of its leases. */
constexpr uint32_t BLOCK_BITS = 10;
constexpr uint32_t BLOCK_SIZE = 1u << BLOCK_BITS;
/* Leases taken out of the table under one hold of its lock when it has no
 * room to take them all at once. */
constexpr size_t CHUNK = 256;
/* Expired leases the timer thread takes out under one hold of the lock. */
constexpr size_t EXPIRE_TURN = 4096;

/* A topic that has had leases: where its messages go back to, and its name
 * for the dead-letter queue. Kept until the table goes, like the FIFO. */
struct topic_t {
    kelvo_fifo_t* fifo;
    char* queue;
    char* name;
    int64_t leased; /* held now; guarded by the table's lock */
};

/* One leased or delayed message. 40 bytes: with its heap entry and its
 * index cell, about 55 bytes per lease beside the message itself. Its
 * deadline lives in the heap entry, so that ordering the heap reads no
 * record. */
struct record_t {
    kelvo_message_t* message;      /* NULL while the record is free */
    topic_t* topic;
    kelvo_lease_holder_t* holder;  /* NULL while delayed: nobody may ack it */
    uint32_t prev;                 /* the holder's list */
    uint32_t next;                 /* the holder's list, or the free list */
    uint32_t heap_index;
    int32_t lease_ms;              /* what touch renews to by default */
};
static_assert(sizeof(record_t) == 40, "a lease record stays small");

/* A deadline in the heap: the low 32 bits of its monotonic milliseconds.
 * Every live deadline lies within a day or two of now (leases and delays
 * are at most 24 hours), far inside the 24 days that wrapping arithmetic
 * on 32 bits orders correctly. */
struct heap_entry_t {
    uint32_t due;
    uint32_t number;
};

inline bool earlier(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

/* The full deadline of `due`, read against `now`. */
inline int64_t deadline_of(uint32_t due, int64_t now) {
    return now + static_cast<int32_t>(due - static_cast<uint32_t>(now));
}

/* A message on its way out of the table, with where it goes. */
struct item_t {
    kelvo_message_t* message;
    topic_t* topic;
    bool check_dead; /* true: to the dead-letter queue if delivered too often */
};

}  // namespace

struct kelvo_lease_holder_t {
    uint32_t first; /* oldest lease */
    uint32_t last;
    size_t count;
};

struct kelvo_lease_table_ex_t {
    kelvo_lease_table_t parent;
    /* Guards everything below except what is marked otherwise. Never held
     * while calling a FIFO, a queue lookup or free for a message: those run
     * after the records they concern are unlinked, on the one thread that
     * unlinked them. */
    pthread_mutex_t lock;
    pthread_cond_t due; /* the timer thread sleeps here (monotonic clock) */

    record_t** blocks;
    size_t block_count;
    uint32_t free_first; /* free records, linked through `next` */
    size_t free_count;

    heap_entry_t* heap; /* a min-heap by deadline */
    size_t heap_count;
    size_t heap_room;

    /* Leased (not delayed) records by message id: open addressing, linear
     * probing, 1 + record number, 0 for an empty cell. */
    uint32_t* index;
    size_t index_room; /* a power of two */
    size_t index_count;

    kelvo_hashmap_t* topics; /* "<length of queue>:<queue><topic>" -> topic_t* */
    topic_t* last_topic;     /* of the last grant: a stream of reserves skips the lookup */
    kelvo_lease_holder_t local;

    pthread_t thread;
    bool thread_started;
    bool stopping;
    /* When the timer thread will look next: INT64_MAX while it sleeps
     * without limit, INT64_MIN while it is awake. A lease due earlier than
     * this signals `due`; any other lease wakes nobody. */
    int64_t wake_at;
    /* The timer thread's own: what expired, given back outside the lock. */
    item_t* scratch;
    size_t scratch_room;

    int32_t max_deliveries;
    char* dead_letter_queue;
    kelvo_lease_topic_func_t topic_func;
    void* context;

    uint64_t next_id; /* atomic: the last id given, when `ids` is this */
    uint64_t* ids;    /* atomic: where ids are drawn from */
    /* Atomic: read by stats without the lock. */
    int64_t leased;
    int64_t delayed;
    int64_t acks;
    int64_t redeliveries;
    int64_t dead_lettered;
};

namespace {

inline kelvo_lease_table_ex_t* ex(kelvo_lease_table_t* table) {
    return reinterpret_cast<kelvo_lease_table_ex_t*>(table);
}

inline void add(int64_t& counter, int64_t delta) {
    std::atomic_ref<int64_t>(counter).fetch_add(delta, std::memory_order_relaxed);
}

inline int64_t load(int64_t& counter) {
    return std::atomic_ref<int64_t>(counter).load(std::memory_order_relaxed);
}

inline record_t& rec(kelvo_lease_table_ex_t* table, uint32_t number) {
    return table->blocks[number >> BLOCK_BITS][number & (BLOCK_SIZE - 1)];
}

/* ---- records ----------------------------------------------------------- */

bool records_reserve(kelvo_lease_table_ex_t* table, size_t count) {
    while (table->free_count < count) {
        if ((table->block_count + 1) << BLOCK_BITS > NONE) {
            errno = ENOMEM;
            return false;
        }
        auto* blocks = static_cast<record_t**>(realloc(table->blocks, (table->block_count + 1) * sizeof(record_t*)));
        if (blocks == nullptr) {
            return false;
        }
        table->blocks = blocks;
        auto* block = static_cast<record_t*>(calloc(BLOCK_SIZE, sizeof(record_t)));
        if (block == nullptr) {
            return false;
        }
        auto base = static_cast<uint32_t>(table->block_count << BLOCK_BITS);
        table->blocks[table->block_count++] = block;
        for (uint32_t i = BLOCK_SIZE; i-- > 0;) {
            block[i].next = table->free_first;
            table->free_first = base + i;
        }
        table->free_count += BLOCK_SIZE;
    }
    return true;
}

uint32_t record_alloc(kelvo_lease_table_ex_t* table) {
    assert(table->free_count > 0);
    uint32_t number = table->free_first;
    table->free_first = rec(table, number).next;
    table->free_count--;
    return number;
}

void record_free(kelvo_lease_table_ex_t* table, uint32_t number) {
    record_t& r = rec(table, number);
    r.message = nullptr;
    r.topic = nullptr;
    r.holder = nullptr;
    r.next = table->free_first;
    table->free_first = number;
    table->free_count++;
}

/* ---- the deadline heap ------------------------------------------------- */

inline void heap_place(kelvo_lease_table_ex_t* table, size_t index, heap_entry_t entry) {
    table->heap[index] = entry;
    rec(table, entry.number).heap_index = static_cast<uint32_t>(index);
}

void heap_sift_up(kelvo_lease_table_ex_t* table, size_t index) {
    heap_entry_t entry = table->heap[index];
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (!earlier(entry.due, table->heap[parent].due)) {
            break;
        }
        heap_place(table, index, table->heap[parent]);
        index = parent;
    }
    heap_place(table, index, entry);
}

void heap_sift_down(kelvo_lease_table_ex_t* table, size_t index) {
    heap_entry_t entry = table->heap[index];
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= table->heap_count) {
            break;
        }
        if (child + 1 < table->heap_count && earlier(table->heap[child + 1].due, table->heap[child].due)) {
            ++child;
        }
        if (!earlier(table->heap[child].due, entry.due)) {
            break;
        }
        heap_place(table, index, table->heap[child]);
        index = child;
    }
    heap_place(table, index, entry);
}

bool heap_reserve(kelvo_lease_table_ex_t* table, size_t count) {
    if (table->heap_count + count <= table->heap_room) {
        return true;
    }
    size_t room = table->heap_room == 0 ? 64 : table->heap_room;
    while (room < table->heap_count + count) {
        room *= 2;
    }
    auto* heap = static_cast<heap_entry_t*>(realloc(table->heap, room * sizeof(heap_entry_t)));
    if (heap == nullptr) {
        return false;
    }
    table->heap = heap;
    table->heap_room = room;
    return true;
}

void heap_push(kelvo_lease_table_ex_t* table, uint32_t number, int64_t deadline) {
    assert(table->heap_count < table->heap_room);
    table->heap[table->heap_count++] = {static_cast<uint32_t>(deadline), number};
    heap_sift_up(table, table->heap_count - 1);
}

void heap_remove(kelvo_lease_table_ex_t* table, uint32_t number) {
    size_t index = rec(table, number).heap_index;
    assert(index < table->heap_count && table->heap[index].number == number);
    heap_entry_t last = table->heap[--table->heap_count];
    if (index == table->heap_count) {
        return;
    }
    heap_place(table, index, last);
    heap_sift_up(table, index);
    heap_sift_down(table, rec(table, last.number).heap_index);
}

/* Moves a record's deadline. */
void heap_move(kelvo_lease_table_ex_t* table, uint32_t number, int64_t deadline) {
    size_t index = rec(table, number).heap_index;
    table->heap[index].due = static_cast<uint32_t>(deadline);
    heap_sift_up(table, index);
    heap_sift_down(table, rec(table, number).heap_index);
}

/* ---- the id index ------------------------------------------------------ */

inline size_t index_home(const kelvo_lease_table_ex_t* table, uint64_t id) {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> 32) & (table->index_room - 1);
}

/* The cell holding `id`, or NONE. */
uint32_t index_find(kelvo_lease_table_ex_t* table, uint64_t id) {
    if (table->index_count == 0) {
        return NONE;
    }
    for (size_t cell = index_home(table, id);; cell = (cell + 1) & (table->index_room - 1)) {
        uint32_t entry = table->index[cell];
        if (entry == 0) {
            return NONE;
        }
        if (rec(table, entry - 1).message->id == id) {
            return static_cast<uint32_t>(cell);
        }
    }
}

void index_put(kelvo_lease_table_ex_t* table, uint32_t number) {
    size_t cell = index_home(table, rec(table, number).message->id);
    while (table->index[cell] != 0) {
        cell = (cell + 1) & (table->index_room - 1);
    }
    table->index[cell] = number + 1;
    table->index_count++;
}

/* Empties `cell`, shifting back the entries of its run that would no longer
 * be found, so that probing never needs tombstones. */
void index_erase(kelvo_lease_table_ex_t* table, size_t cell) {
    size_t mask = table->index_room - 1;
    size_t hole = cell;
    for (size_t next = (hole + 1) & mask; table->index[next] != 0; next = (next + 1) & mask) {
        size_t home = index_home(table, rec(table, table->index[next] - 1).message->id);
        // Moves back unless its home lies cyclically in (hole, next].
        bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!stays) {
            table->index[hole] = table->index[next];
            hole = next;
        }
    }
    table->index[hole] = 0;
    table->index_count--;
}

/* Room for `count` more ids at a load of at most three quarters. */
bool index_reserve(kelvo_lease_table_ex_t* table, size_t count) {
    size_t need = table->index_count + count;
    if (need * 4 <= table->index_room * 3) {
        return true;
    }
    size_t room = table->index_room == 0 ? 64 : table->index_room;
    while (need * 4 > room * 3) {
        room *= 2;
    }
    auto* cells = static_cast<uint32_t*>(calloc(room, sizeof(uint32_t)));
    if (cells == nullptr) {
        return false;
    }
    uint32_t* old = table->index;
    size_t old_room = table->index_room;
    table->index = cells;
    table->index_room = room;
    table->index_count = 0;
    for (size_t i = 0; i < old_room; ++i) {
        if (old[i] != 0) {
            index_put(table, old[i] - 1);
        }
    }
    free(old);
    return true;
}

/* ---- holders' lists ---------------------------------------------------- */

void holder_append(kelvo_lease_table_ex_t* table, kelvo_lease_holder_t* holder, uint32_t number) {
    record_t& r = rec(table, number);
    r.holder = holder;
    r.prev = holder->last;
    r.next = NONE;
    if (holder->last != NONE) {
        rec(table, holder->last).next = number;
    } else {
        holder->first = number;
    }
    holder->last = number;
    holder->count++;
}

void holder_unlink(kelvo_lease_table_ex_t* table, uint32_t number) {
    record_t& r = rec(table, number);
    kelvo_lease_holder_t* holder = r.holder;
    assert(holder != nullptr && holder->count > 0);
    if (r.prev != NONE) {
        rec(table, r.prev).next = r.next;
    } else {
        holder->first = r.next;
    }
    if (r.next != NONE) {
        rec(table, r.next).prev = r.prev;
    } else {
        holder->last = r.prev;
    }
    holder->count--;
    r.holder = nullptr;
}

/* ---- taking records out ------------------------------------------------ */

/* The record of the lease on `id` that `holder` has, or NONE; *cell gets
 * its index cell. */
uint32_t find_held(kelvo_lease_table_ex_t* table, kelvo_lease_holder_t* holder, uint64_t id, uint32_t* cell) {
    *cell = index_find(table, id);
    if (*cell == NONE) {
        return NONE;
    }
    uint32_t number = table->index[*cell] - 1;
    return rec(table, number).holder == holder ? number : NONE;
}

/* Unlinks a record from everything and frees it; the message it held is
 * the caller's from here on (invariant: only the thread that unlinks a
 * record may touch its message afterwards). */
item_t take(kelvo_lease_table_ex_t* table, uint32_t number, uint32_t cell) {
    record_t& r = rec(table, number);
    assert(r.message != nullptr);
    item_t item{r.message, r.topic, true};
    heap_remove(table, number);
    if (r.holder != nullptr) {
        if (cell == NONE) {
            cell = index_find(table, r.message->id);
        }
        assert(cell != NONE && table->index[cell] == number + 1);
        index_erase(table, cell);
        holder_unlink(table, number);
        r.topic->leased--;
        add(table->leased, -1);
    } else {
        // A delayed release: it already passed the dead-letter check.
        item.check_dead = false;
        add(table->delayed, -1);
    }
    record_free(table, number);
    return item;
}

/* ---- giving messages back ---------------------------------------------- */

/* Puts messages, in ascending id order, back at the head of `fifo`: each
 * to its place among the messages given back before it, by id, so that
 * returns one after another keep the order of the first pushes. */
void to_head(kelvo_fifo_t* fifo, kelvo_message_t* const* messages, size_t count) {
    if (count == 0) {
        return;
    }
    if (kelvo_fifo_push_front_ordered(fifo, reinterpret_cast<void* const*>(messages), count) == 0) {
        return;
    }
    // Out of memory for the whole run: one at a time, newest first, and a
    // message no FIFO can store is lost rather than leaked.
    for (size_t i = count; i-- > 0;) {
        if (kelvo_fifo_push_front_ordered(fifo, reinterpret_cast<void* const*>(&messages[i]), 1) != 0) {
            kelvo_message_t* message = messages[i];
            kelvo_message_destroy(&message);
        }
    }
}

/* Moves a message delivered max_deliveries times to the same topic of the
 * dead-letter queue, as a plain message; back to the head of its own topic
 * when that cannot be done. */
void dead_letter(kelvo_lease_table_ex_t* table, topic_t* topic, kelvo_message_t* message) {
    kelvo_fifo_t* fifo =
        table->topic_func != nullptr ? table->topic_func(table->context, table->dead_letter_queue, topic->name) : nullptr;
    uint64_t id = message->id;
    int32_t deliveries = message->deliveries;
    message->id = 0;
    message->deliveries = 0;
    if (fifo != nullptr && kelvo_fifo_push(fifo, message) == 0) {
        add(table->dead_lettered, 1);
        return;
    }
    message->id = id;
    message->deliveries = deliveries;
    to_head(topic->fifo, &message, 1);
}

bool item_order(const item_t& a, const item_t& b) {
    if (a.topic != b.topic) {
        return a.topic < b.topic;
    }
    return a.message->id < b.message->id;
}

/* Debug builds: none of `items` is in the table any more (the hand-off
 * invariant: a message that comes back has left the table first). */
void assert_out_of_table([[maybe_unused]] kelvo_lease_table_ex_t* table, [[maybe_unused]] const item_t* items,
                         [[maybe_unused]] size_t count) {
#ifndef NDEBUG
    pthread_mutex_lock(&table->lock);
    for (size_t i = 0; i < count; ++i) {
        assert(index_find(table, items[i].message->id) == NONE);
    }
    pthread_mutex_unlock(&table->lock);
#endif
}

/* Gives back what was taken out of the table, on the thread that took it
 * and without the lock: each topic's messages to its head, oldest (lowest
 * id, first pushed) first in line, handed to waiting consumers before
 * anything is stored. */
void come_back(kelvo_lease_table_ex_t* table, item_t* items, size_t count) {
    assert_out_of_table(table, items, count);
    std::sort(items, items + count, item_order);
    kelvo_message_t* local[CHUNK];
    size_t start = 0;
    while (start < count) {
        size_t end = start;
        while (end < count && items[end].topic == items[start].topic) {
            ++end;
        }
        topic_t* topic = items[start].topic;
        // One run per topic, so that waiting consumers get the oldest
        // first; without memory for that, pieces, the newest piece first,
        // so that at least what is stored keeps its order.
        size_t size = end - start;
        auto* run = size > CHUNK ? static_cast<kelvo_message_t**>(malloc(size * sizeof(kelvo_message_t*))) : nullptr;
        size_t room = run != nullptr ? size : CHUNK;
        if (run == nullptr) {
            run = local;
        }
        size_t piece_end = end;
        while (piece_end > start) {
            size_t piece_start = piece_end - std::min(room, piece_end - start);
            size_t n = 0;
            for (size_t i = piece_start; i < piece_end; ++i) {
                kelvo_message_t* message = items[i].message;
                if (items[i].check_dead && table->max_deliveries > 0 && message->deliveries >= table->max_deliveries) {
                    dead_letter(table, topic, message);
                } else {
                    run[n++] = message;
                }
            }
            to_head(topic->fifo, run, n);
            piece_end = piece_start;
        }
        if (run != local) {
            free(run);
        }
        start = end;
    }
}

/* ---- the timer thread -------------------------------------------------- */

struct timespec to_timespec(int64_t ms) {
    struct timespec at;
    at.tv_sec = static_cast<time_t>(ms / 1000);
    at.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return at;
}

/* Room for one more item in the scratch list; false when out of memory. */
bool scratch_reserve(kelvo_lease_table_ex_t* table, size_t count) {
    if (count < table->scratch_room) {
        return true;
    }
    size_t room = table->scratch_room == 0 ? 256 : table->scratch_room * 2;
    auto* grown = static_cast<item_t*>(realloc(table->scratch, room * sizeof(item_t)));
    if (grown == nullptr) {
        return false;
    }
    table->scratch = grown;
    table->scratch_room = room;
    return true;
}

void* timer_main(void* data) {
    auto* table = static_cast<kelvo_lease_table_ex_t*>(data);
    pthread_mutex_lock(&table->lock);
    while (!table->stopping) {
        int64_t now = kelvo_monotonic_ms();
        if (table->heap_count == 0) {
            table->wake_at = INT64_MAX;
            pthread_cond_wait(&table->due, &table->lock);
            continue;
        }
        int64_t next = deadline_of(table->heap[0].due, now);
        if (next > now) {
            table->wake_at = next;
            struct timespec at = to_timespec(next);
            pthread_cond_timedwait(&table->due, &table->lock, &at);
            continue;
        }
        // Awake: a lease granted meanwhile is seen on the next turn.
        table->wake_at = INT64_MIN;
        // Everything due now leaves in one go, so that leases expiring
        // together go back to their topic in order rather than piece by
        // piece, each piece ahead of the one before. The lock is let go
        // every few thousand, so that acks and reserves on other threads
        // never wait long for a burst.
        size_t count = 0;
        uint32_t due_now = static_cast<uint32_t>(now);
        for (size_t in_turn = 0; table->heap_count > 0 && !earlier(due_now, table->heap[0].due); ++in_turn) {
            if (!scratch_reserve(table, count) && count > 0) {
                break;
            }
            if (count >= table->scratch_room) {
                break;  // not even one item: try again on the next turn
            }
            if (in_turn == EXPIRE_TURN) {
                in_turn = 0;
                pthread_mutex_unlock(&table->lock);
                pthread_mutex_lock(&table->lock);
                if (table->heap_count == 0 || table->stopping) {
                    break;
                }
            }
            table->scratch[count++] = take(table, table->heap[0].number, NONE);
        }
        pthread_mutex_unlock(&table->lock);
        come_back(table, table->scratch, count);
        if (table->scratch_room > 65536) {
            // A burst is over: its room goes back.
            free(table->scratch);
            table->scratch = nullptr;
            table->scratch_room = 0;
        }
        pthread_mutex_lock(&table->lock);
        if (count == 0 && table->scratch_room == 0) {
            // Out of memory for even one item: wait a little, then retry.
            struct timespec at = to_timespec(kelvo_monotonic_ms() + 10);
            pthread_cond_timedwait(&table->due, &table->lock, &at);
        }
    }
    pthread_mutex_unlock(&table->lock);
    return nullptr;
}

/* With the lock held: starts the timer thread with every signal blocked,
 * so that signals meant for the host reach its own threads. */
bool start_timer(kelvo_lease_table_ex_t* table) {
    if (table->thread_started) {
        return true;
    }
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    int masked = pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;
    int error = pthread_create(&table->thread, nullptr, timer_main, table);
    if (masked) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (error != 0) {
        errno = error;
        return false;
    }
    table->thread_started = true;
    return true;
}

/* With the lock held, after a deadline was set: wakes the timer thread
 * only when it would otherwise look too late. */
void note_deadline(kelvo_lease_table_ex_t* table, int64_t deadline) {
    if (deadline < table->wake_at) {
        table->wake_at = deadline;
        pthread_cond_signal(&table->due);
    }
}

/* With the lock held: the topic's record, made on first use. */
topic_t* topic_of(kelvo_lease_table_ex_t* table, const char* queue, const char* name, kelvo_fifo_t* fifo) {
    topic_t* last = table->last_topic;
    if (last != nullptr && last->fifo == fifo && strcmp(last->name, name) == 0 && strcmp(last->queue, queue) == 0) {
        return last;
    }
    char key[2 * 256 + 16];
    int length = snprintf(key, sizeof key, "%zu:%s%s", strlen(queue), queue, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof key) {
        errno = EINVAL;
        return nullptr;
    }
    auto* topic = static_cast<topic_t*>(kelvo_hashmap_get(table->topics, key));
    if (topic != nullptr) {
        table->last_topic = topic;
        return topic;
    }
    topic = static_cast<topic_t*>(calloc(1, sizeof(topic_t)));
    char* copy = strdup(key);
    if (topic != nullptr && copy != nullptr) {
        topic->name = strdup(name);
        topic->queue = strdup(queue);
    }
    if (topic == nullptr || copy == nullptr || topic->name == nullptr || topic->queue == nullptr) {
        if (topic != nullptr) {
            free(topic->name);
            free(topic->queue);
        }
        free(topic);
        free(copy);
        errno = ENOMEM;
        return nullptr;
    }
    topic->fifo = fifo;
    errno = 0;
    kelvo_hashmap_put(table->topics, copy, topic);
    if (errno == ENOMEM) {
        free(topic->name);
        free(topic->queue);
        free(topic);
        free(copy);
        return nullptr;
    }
    table->last_topic = topic;
    return topic;
}

int free_topic(void* key, void* value, void* /*context*/) {
    auto* topic = static_cast<topic_t*>(value);
    free(topic->name);
    free(topic->queue);
    free(topic);
    free(key);
    return 1;
}

void holder_init(kelvo_lease_holder_t* holder) {
    holder->first = NONE;
    holder->last = NONE;
    holder->count = 0;
}

}  // namespace

kelvo_lease_table_t* kelvo_lease_table_create(const kelvo_lease_settings_t* settings) {
    auto* table = static_cast<kelvo_lease_table_ex_t*>(calloc(1, sizeof(kelvo_lease_table_ex_t)));
    if (table == nullptr) {
        return nullptr;
    }
    table->free_first = NONE;
    holder_init(&table->local);
    table->wake_at = INT64_MAX;
    table->max_deliveries = settings != nullptr && settings->max_deliveries > 0 ? settings->max_deliveries : 0;
    const char* dead = settings != nullptr && settings->dead_letter_queue != nullptr ? settings->dead_letter_queue : "dead";
    table->dead_letter_queue = strdup(dead);
    table->topic_func = settings != nullptr ? settings->topic : nullptr;
    table->context = settings != nullptr ? settings->context : nullptr;
    table->ids = settings != nullptr && settings->ids != nullptr ? settings->ids : &table->next_id;
    table->topics = kelvo_hashmap_str_keyed_create();

    pthread_condattr_t attributes;
    bool attributes_made = pthread_condattr_init(&attributes) == 0;
    bool lock_made = false;
    bool ok = table->dead_letter_queue != nullptr && table->topics != nullptr && attributes_made &&
              pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
              (lock_made = pthread_mutex_init(&table->lock, nullptr) == 0) &&
              pthread_cond_init(&table->due, &attributes) == 0;
    if (attributes_made) {
        pthread_condattr_destroy(&attributes);
    }
    if (!ok) {
        if (lock_made) {
            pthread_mutex_destroy(&table->lock);
        }
        kelvo_hashmap_destroy(&table->topics, nullptr, nullptr);
        free(table->dead_letter_queue);
        free(table);
        return nullptr;
    }
    return &table->parent;
}

void kelvo_lease_table_destroy(kelvo_lease_table_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_lease_table_ex_t* table = ex(*base);
    pthread_mutex_lock(&table->lock);
    table->stopping = true;
    pthread_cond_signal(&table->due);
    pthread_mutex_unlock(&table->lock);
    if (table->thread_started) {
        pthread_join(table->thread, nullptr);
    }
    // Only the local holder may still have leases; every record in the
    // heap holds a message that now goes with the table.
    assert(table->heap_count == table->local.count + static_cast<size_t>(load(table->delayed)));
    for (size_t i = 0; i < table->heap_count; ++i) {
        kelvo_message_t* message = rec(table, table->heap[i].number).message;
        kelvo_message_destroy(&message);
    }
    for (size_t i = 0; i < table->block_count; ++i) {
        free(table->blocks[i]);
    }
    free(table->blocks);
    free(table->heap);
    free(table->index);
    free(table->scratch);
    kelvo_hashmap_foreach(table->topics, free_topic, nullptr);
    kelvo_hashmap_destroy(&table->topics, nullptr, nullptr);
    free(table->dead_letter_queue);
    pthread_cond_destroy(&table->due);
    pthread_mutex_destroy(&table->lock);
    free(table);
    *base = nullptr;
}

int kelvo_lease_set_dead_letters(kelvo_lease_table_t* base, int32_t max_deliveries, const char* queue) {
    kelvo_lease_table_ex_t* table = ex(base);
    char* name = strdup(queue != nullptr ? queue : "dead");
    if (name == nullptr) {
        return -1;
    }
    free(table->dead_letter_queue);
    table->dead_letter_queue = name;
    table->max_deliveries = max_deliveries > 0 ? max_deliveries : 0;
    return 0;
}

kelvo_lease_holder_t* kelvo_lease_local_holder(kelvo_lease_table_t* base) {
    return &ex(base)->local;
}

kelvo_lease_holder_t* kelvo_lease_holder_create(kelvo_lease_table_t* /*table*/) {
    auto* holder = static_cast<kelvo_lease_holder_t*>(malloc(sizeof(kelvo_lease_holder_t)));
    if (holder != nullptr) {
        holder_init(holder);
    }
    return holder;
}

void kelvo_lease_holder_destroy(kelvo_lease_table_t* table, kelvo_lease_holder_t** holder) {
    if (holder == nullptr || *holder == nullptr) {
        return;
    }
    kelvo_lease_return_all(table, *holder);
    assert((*holder)->count == 0);
    free(*holder);
    *holder = nullptr;
}

size_t kelvo_lease_return_all(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder) {
    kelvo_lease_table_ex_t* table = ex(base);
    size_t total = 0;
    item_t local[CHUNK];
    for (;;) {
        pthread_mutex_lock(&table->lock);
        size_t count = holder->count;
        if (count == 0) {
            pthread_mutex_unlock(&table->lock);
            return total;
        }
        // All at once when there is room, so that they go back in order;
        // else newest first, a chunk at a time.
        auto* items = count > CHUNK ? static_cast<item_t*>(malloc(count * sizeof(item_t))) : nullptr;
        size_t room = items != nullptr ? count : CHUNK;
        item_t* into = items != nullptr ? items : local;
        size_t taken = 0;
        while (taken < room && holder->last != NONE) {
            into[taken++] = take(table, holder->last, NONE);
        }
        pthread_mutex_unlock(&table->lock);
        come_back(table, into, taken);
        free(items);
        total += taken;
    }
}

size_t kelvo_lease_reserve_many(kelvo_lease_table_t* table, kelvo_fifo_t* fifo, kelvo_message_t** out,
                                size_t max_count, int64_t timeout_ms) {
    size_t count = kelvo_fifo_pop_many(fifo, reinterpret_cast<void**>(out), max_count, timeout_ms);
    int saved = errno;
    kelvo_lease_stamp(table, out, count);
    errno = saved;
    return count;
}

void kelvo_lease_stamp(kelvo_lease_table_t* base, kelvo_message_t* const* messages, size_t count) {
    kelvo_lease_table_ex_t* table = ex(base);
    for (size_t i = 0; i < count; ++i) {
        kelvo_message_t* message = messages[i];
        if (message->id == 0) {
            // Only a message that entered no keyed FIFO: those got their
            // id at push, in push order (kelvo_meter_t).
            message->id = std::atomic_ref<uint64_t>(*table->ids).fetch_add(1, std::memory_order_relaxed) + 1;
        }
        if (message->deliveries < INT32_MAX) {
            message->deliveries++;
        }
        if (message->deliveries > 1) {
            add(table->redeliveries, 1);
        }
    }
}

int kelvo_lease_grant(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder, const char* queue, const char* name,
                      kelvo_fifo_t* fifo, kelvo_message_t* const* messages, size_t count, int32_t lease_ms) {
    kelvo_lease_table_ex_t* table = ex(base);
    if (lease_ms < 1 || lease_ms > KELVO_LEASE_MAX_MS) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    pthread_mutex_lock(&table->lock);
    topic_t* topic = topic_of(table, queue, name, fifo);
    if (topic == nullptr || !records_reserve(table, count) || !heap_reserve(table, count) ||
        !index_reserve(table, count) || !start_timer(table)) {
        int saved = errno == 0 ? ENOMEM : errno;
        pthread_mutex_unlock(&table->lock);
        errno = saved;
        return -1;
    }
    assert(topic->fifo == fifo);
    int64_t deadline = kelvo_monotonic_ms() + lease_ms;
    for (size_t i = 0; i < count; ++i) {
        kelvo_message_t* message = messages[i];
        // Stamped by kelvo_lease_reserve_many, and in the table at most
        // once: a second lease on one id would mean the message was both
        // here and in its FIFO.
        assert(message->id != 0 && message->deliveries > 0);
        assert(index_find(table, message->id) == NONE);
        uint32_t number = record_alloc(table);
        record_t& r = rec(table, number);
        r.message = message;
        r.topic = topic;
        r.lease_ms = lease_ms;
        heap_push(table, number, deadline);
        index_put(table, number);
        holder_append(table, holder, number);
    }
    topic->leased += static_cast<int64_t>(count);
    add(table->leased, static_cast<int64_t>(count));
    note_deadline(table, deadline);
    pthread_mutex_unlock(&table->lock);
    return 0;
}

/* Undoes kelvo_lease_stamp's count for a delivery that never happened:
 * the message's deliveries, and the redelivery it was counted as. */
static void uncount_delivery(kelvo_lease_table_ex_t* table, kelvo_message_t* message) {
    if (message->deliveries > 1) {
        add(table->redeliveries, -1);
    }
    if (message->deliveries > 0) {
        message->deliveries--;
    }
}

void kelvo_lease_give_back(kelvo_lease_table_t* base, kelvo_fifo_t* fifo, kelvo_message_t* const* messages,
                           size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uncount_delivery(ex(base), messages[i]);
    }
    to_head(fifo, messages, count);
}

int kelvo_lease_ack(kelvo_lease_table_t* table, kelvo_lease_holder_t* holder, uint64_t id) {
    return kelvo_lease_ack_many(table, holder, &id, 1) == 1 ? 1 : 0;
}

size_t kelvo_lease_ack_many(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder, const uint64_t* ids,
                            size_t count) {
    kelvo_lease_table_ex_t* table = ex(base);
    size_t acked = 0;
    kelvo_message_t* done[CHUNK];
    for (size_t start = 0; start < count; start += CHUNK) {
        size_t end = std::min(count, start + CHUNK);
        size_t n = 0;
        pthread_mutex_lock(&table->lock);
        for (size_t i = start; i < end; ++i) {
            uint32_t cell;
            uint32_t number = find_held(table, holder, ids[i], &cell);
            if (number != NONE) {
                done[n++] = take(table, number, cell).message;
            }
        }
        add(table->acks, static_cast<int64_t>(n));
        pthread_mutex_unlock(&table->lock);
        for (size_t i = 0; i < n; ++i) {
            kelvo_message_destroy(&done[i]);
        }
        acked += n;
    }
    return acked;
}

int kelvo_lease_release(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder, uint64_t id, int32_t delay_ms) {
    kelvo_lease_table_ex_t* table = ex(base);
    if (delay_ms < 0 || delay_ms > KELVO_LEASE_MAX_MS) {
        return 0;
    }
    pthread_mutex_lock(&table->lock);
    uint32_t cell;
    uint32_t number = find_held(table, holder, id, &cell);
    if (number == NONE) {
        pthread_mutex_unlock(&table->lock);
        return 0;
    }
    record_t& r = rec(table, number);
    bool dead = table->max_deliveries > 0 && r.message->deliveries >= table->max_deliveries;
    if (delay_ms == 0 || dead) {
        item_t item = take(table, number, cell);
        pthread_mutex_unlock(&table->lock);
        come_back(table, &item, 1);
        return 1;
    }
    // Delayed: out of the index and off the holder, so that nobody can ack
    // it, but still on the heap, which brings it back at the end.
    index_erase(table, cell);
    holder_unlink(table, number);
    r.topic->leased--;
    add(table->leased, -1);
    add(table->delayed, 1);
    int64_t deadline = kelvo_monotonic_ms() + delay_ms;
    heap_move(table, number, deadline);
    note_deadline(table, deadline);
    pthread_mutex_unlock(&table->lock);
    return 1;
}

int kelvo_lease_touch(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder, uint64_t id, int32_t lease_ms) {
    kelvo_lease_table_ex_t* table = ex(base);
    if (lease_ms < 0 || lease_ms > KELVO_LEASE_MAX_MS) {
        return 0;
    }
    pthread_mutex_lock(&table->lock);
    uint32_t cell;
    uint32_t number = find_held(table, holder, id, &cell);
    if (number != NONE) {
        record_t& r = rec(table, number);
        int64_t deadline = kelvo_monotonic_ms() + (lease_ms > 0 ? lease_ms : r.lease_ms);
        heap_move(table, number, deadline);
        note_deadline(table, deadline);
    }
    pthread_mutex_unlock(&table->lock);
    return number != NONE ? 1 : 0;
}

size_t kelvo_lease_unsend(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder, const uint64_t* ids,
                          size_t count) {
    kelvo_lease_table_ex_t* table = ex(base);
    size_t total = 0;
    item_t items[CHUNK];
    // Newest chunk first, so that the oldest ends up first in line.
    for (size_t end = count; end > 0;) {
        size_t start = end - std::min(CHUNK, end);
        size_t n = 0;
        pthread_mutex_lock(&table->lock);
        for (size_t i = start; i < end; ++i) {
            uint32_t cell;
            uint32_t number = find_held(table, holder, ids[i], &cell);
            if (number != NONE) {
                items[n] = take(table, number, cell);
                // Never delivered: neither counted nor a reason to dead-letter.
                items[n].check_dead = false;
                uncount_delivery(table, items[n].message);
                ++n;
            }
        }
        pthread_mutex_unlock(&table->lock);
        come_back(table, items, n);
        total += n;
        end = start;
    }
    return total;
}

int64_t kelvo_lease_count(kelvo_lease_table_t* base, const char* queue, const char* name) {
    kelvo_lease_table_ex_t* table = ex(base);
    char key[2 * 256 + 16];
    int length = snprintf(key, sizeof key, "%zu:%s%s", strlen(queue), queue, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof key) {
        return 0;
    }
    pthread_mutex_lock(&table->lock);
    auto* topic = static_cast<topic_t*>(kelvo_hashmap_get(table->topics, key));
    int64_t count = topic != nullptr ? topic->leased : 0;
    pthread_mutex_unlock(&table->lock);
    return count;
}

size_t kelvo_lease_holder_count(kelvo_lease_table_t* base, kelvo_lease_holder_t* holder) {
    kelvo_lease_table_ex_t* table = ex(base);
    pthread_mutex_lock(&table->lock);
    size_t count = holder->count;
    pthread_mutex_unlock(&table->lock);
    return count;
}

void kelvo_lease_get_stats(kelvo_lease_table_t* base, kelvo_lease_stats_t* stats) {
    kelvo_lease_table_ex_t* table = ex(base);
    stats->leased = load(table->leased);
    stats->delayed = load(table->delayed);
    stats->acks = load(table->acks);
    stats->redeliveries = load(table->redeliveries);
    stats->dead_lettered = load(table->dead_lettered);
}
