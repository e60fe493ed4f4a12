#include "queue.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hashmap.h"

namespace {

struct kelvo_queue_ex_t {
    kelvo_queue_t parent;
    char* name;
    kelvo_hashmap_t* map; /* topic copy -> kelvo_fifo_t* */
    bool closed;          /* topics made from now on start closed */
    kelvo_meter_t* meter; /* given to every topic, or NULL */
    uint64_t generation;  /* atomic: bumped by every topic removal */
    pthread_mutex_t lock; /* guards map and closed; never held around a FIFO
                             call except closing one */
};

inline kelvo_queue_ex_t* ex(kelvo_queue_t* queue) {
    return reinterpret_cast<kelvo_queue_ex_t*>(queue);
}

/* The topic's FIFO, created on first use. NULL when out of memory, with the
 * map unchanged. */
kelvo_fifo_t* kelvo_queue_get_fifo(kelvo_queue_ex_t* queue, char* topic) {
    if (pthread_mutex_lock(&queue->lock) != 0) {
        return nullptr;
    }
    int found = 0;
    auto* fifo = static_cast<kelvo_fifo_t*>(kelvo_hashmap_lookup(queue->map, topic, &found));
    if (!found) {
        fifo = kelvo_fifo_create(release_message);
        if (fifo != nullptr) {
            kelvo_fifo_set_meter(fifo, queue->meter);
            if (queue->closed) {
                kelvo_fifo_close(fifo);
            }
        }
        char* copy = fifo != nullptr ? strdup(topic) : nullptr;
        bool stored = false;
        if (copy != nullptr) {
            // put reports a failed insertion only through errno.
            errno = 0;
            kelvo_hashmap_put(queue->map, copy, fifo);
            stored = errno == 0;
        }
        if (!stored) {
            free(copy);
            kelvo_fifo_destroy(&fifo);
        }
    }
    pthread_mutex_unlock(&queue->lock);
    return fifo;
}

struct key_search_t {
    const char* topic;
    void* key;
};

int find_key(void* key, void* /*value*/, void* context) {
    auto* search = static_cast<key_search_t*>(context);
    if (strcmp(static_cast<const char*>(key), search->topic) != 0) {
        return 1;
    }
    search->key = key;
    return 0;
}

}  // namespace

kelvo_queue_t* kelvo_queue_create(const char* name) {
    auto* queue = static_cast<kelvo_queue_ex_t*>(malloc(sizeof(kelvo_queue_ex_t)));
    if (queue == nullptr) {
        return nullptr;
    }
    queue->closed = false;
    queue->meter = nullptr;
    queue->generation = 0;
    queue->name = strdup(name);
    // Topics come from peers: keyed, like the engine's queue names.
    queue->map = queue->name != nullptr ? kelvo_hashmap_str_keyed_create() : nullptr;
    if (queue->map == nullptr || pthread_mutex_init(&queue->lock, nullptr) != 0) {
        kelvo_hashmap_destroy(&queue->map, nullptr, nullptr);
        free(queue->name);
        free(queue);
        return nullptr;
    }
    return &queue->parent;
}

int kelvo_queue_push(kelvo_queue_t* base, const char* topic, kelvo_message_t* message) {
    kelvo_fifo_t* fifo = kelvo_queue_get_fifo(ex(base), const_cast<char*>(topic));
    if (fifo == nullptr) {
        return -1;
    }
    return kelvo_fifo_push(fifo, message);
}

kelvo_message_t* kelvo_queue_pop(kelvo_queue_t* base, const char* topic, int timeout) {
    kelvo_fifo_t* fifo = kelvo_queue_get_fifo(ex(base), const_cast<char*>(topic));
    if (fifo == nullptr) {
        return nullptr;
    }
    return static_cast<kelvo_message_t*>(kelvo_fifo_pop(fifo, timeout));
}

int kelvo_queue_push_many(kelvo_queue_t* base, const char* topic, kelvo_message_t* const* messages, size_t count) {
    kelvo_fifo_t* fifo = kelvo_queue_get_fifo(ex(base), const_cast<char*>(topic));
    if (fifo == nullptr) {
        return -1;
    }
    return kelvo_fifo_push_many(fifo, reinterpret_cast<void* const*>(messages), count);
}

int kelvo_queue_push_front_many(kelvo_queue_t* base, const char* topic, kelvo_message_t* const* messages,
                                size_t count) {
    kelvo_fifo_t* fifo = kelvo_queue_get_fifo(ex(base), const_cast<char*>(topic));
    if (fifo == nullptr) {
        return -1;
    }
    // By key when the topic keeps keys: leases may have come back to the
    // head meanwhile, and these go among them, not in front of them.
    return kelvo_fifo_push_front_ordered(fifo, reinterpret_cast<void* const*>(messages), count);
}

size_t kelvo_queue_pop_many(kelvo_queue_t* base, const char* topic, kelvo_message_t** out, size_t max_count,
                            int64_t timeout_ms) {
    kelvo_fifo_t* fifo = kelvo_queue_get_fifo(ex(base), const_cast<char*>(topic));
    if (fifo == nullptr) {
        errno = ENOMEM;  // the topic could not be made: never an empty answer
        return 0;
    }
    return kelvo_fifo_pop_many(fifo, reinterpret_cast<void**>(out), max_count, timeout_ms);
}

size_t kelvo_queue_size(kelvo_queue_t* base, const char* topic) {
    kelvo_queue_ex_t* queue = ex(base);
    pthread_mutex_lock(&queue->lock);
    auto* fifo = static_cast<kelvo_fifo_t*>(kelvo_hashmap_get(queue->map, const_cast<char*>(topic)));
    // Counted under the queue's lock so that the topic cannot be removed
    // meanwhile; the FIFO's lock is only taken, never waited on for long.
    size_t size = fifo != nullptr ? kelvo_fifo_size(fifo) : 0;
    pthread_mutex_unlock(&queue->lock);
    return size;
}

size_t kelvo_queue_topic_count(kelvo_queue_t* base) {
    kelvo_queue_ex_t* queue = ex(base);
    pthread_mutex_lock(&queue->lock);
    size_t count = kelvo_hashmap_size(queue->map);
    pthread_mutex_unlock(&queue->lock);
    return count;
}

uint64_t kelvo_queue_generation(kelvo_queue_t* base) {
    return std::atomic_ref<uint64_t>(ex(base)->generation).load();
}

kelvo_fifo_t* kelvo_queue_get_topic(kelvo_queue_t* base, const char* topic) {
    return kelvo_queue_get_fifo(ex(base), const_cast<char*>(topic));
}

static int meter_topic(void* /*key*/, void* value, void* context) {
    kelvo_fifo_set_meter(static_cast<kelvo_fifo_t*>(value), static_cast<kelvo_meter_t*>(context));
    return 1;
}

void kelvo_queue_set_meter(kelvo_queue_t* base, kelvo_meter_t* meter) {
    kelvo_queue_ex_t* queue = ex(base);
    pthread_mutex_lock(&queue->lock);
    queue->meter = meter;
    kelvo_hashmap_foreach(queue->map, meter_topic, meter);
    pthread_mutex_unlock(&queue->lock);
}

static int close_topic(void* /*key*/, void* value, void* /*context*/) {
    kelvo_fifo_close(static_cast<kelvo_fifo_t*>(value));
    return 1;
}

void kelvo_queue_close(kelvo_queue_t* base) {
    kelvo_queue_ex_t* queue = ex(base);
    pthread_mutex_lock(&queue->lock);
    queue->closed = true;
    // The one place a FIFO's lock is taken under the queue's: closing wakes
    // waiters but never waits, so it cannot hold the queue up for long.
    kelvo_hashmap_foreach(queue->map, close_topic, nullptr);
    pthread_mutex_unlock(&queue->lock);
}

kelvo_fifo_t* kelvo_queue_remove_topic(kelvo_queue_t* base, const char* topic) {
    kelvo_queue_ex_t* queue = ex(base);
    if (pthread_mutex_lock(&queue->lock) != 0) {
        return nullptr;
    }
    // The map's pop does not hand back the stored key, so find our copy of
    // the topic name first and free it once the entry is gone.
    key_search_t search = {topic, nullptr};
    kelvo_hashmap_foreach(queue->map, find_key, &search);
    kelvo_fifo_t* fifo = nullptr;
    if (search.key != nullptr) {
        fifo = static_cast<kelvo_fifo_t*>(kelvo_hashmap_pop(queue->map, search.key));
        free(search.key);
        std::atomic_ref<uint64_t>(queue->generation).fetch_add(1);
    }
    pthread_mutex_unlock(&queue->lock);
    return fifo;
}

void kelvo_queue_destroy(kelvo_queue_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_queue_ex_t* queue = ex(*base);
    kelvo_hashmap_destroy(&queue->map, free, release_fifo);
    pthread_mutex_destroy(&queue->lock);
    free(queue->name);
    free(queue);
    *base = nullptr;
}

void release_message(void* message) {
    auto* record = static_cast<kelvo_message_t*>(message);
    kelvo_message_destroy(&record);
}

void release_fifo(void* fifo) {
    auto* handle = static_cast<kelvo_fifo_t*>(fifo);
    kelvo_fifo_destroy(&handle);
}
