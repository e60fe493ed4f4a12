#include "engine.h"

#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

#include "array_list.h"
#include "auth.h"
#include "hashmap.h"
#include "in_stream.h"
#include "lease.h"
#include "message.h"
#include "out_stream.h"
#include "utils.h"

struct kelvo_engine_ex_t {
    kelvo_engine_t parent;
    kelvo_hashmap_t* queues;       /* name copy -> kelvo_queue_t* */
    kelvo_array_list_t* commands;  /* kelvo_command_t*, fixed after create */
    kelvo_ioloop_t* ioloop;        /* NULL when the address could not be bound */
    kelvo_lease_table_t* leases;   /* every reserved message until acked */
    char* listen_failure;          /* why not, as run() reports it, or NULL */
    bool closed;                   /* queues made from now on start closed */
    pthread_mutex_t lock;          /* guards queues and closed */
    kelvo_meter_t meter;           /* content bytes stored in every queue */
    kelvo_engine_limits_t limits;  /* as last set; guarded by lock */
    kelvo_auth_t* auth;            /* the token connections must prove, or NULL; guarded by lock */
    /* Read and written through atomic_ref only. */
    int64_t max_message_size;
    int64_t oversized_messages;
    int64_t auth_failures;
};

static inline kelvo_engine_ex_t* engine_ex(kelvo_engine_t* base) {
    return reinterpret_cast<kelvo_engine_ex_t*>(base);
}

/* Room for the longest name a request may carry and its terminating zero. */
static constexpr size_t NAME_BUFFER_SIZE = KELVO_MAX_NAME + 1;

/* Room a push frame needs beside its content: the key, two names of at
 * most 255 bytes with their lengths, and the content size. */
static constexpr int64_t PUSH_OVERHEAD = 8 + 2 * (2 + KELVO_MAX_NAME) + 4;

static uint64_t* message_key(void* element) {
    return &static_cast<kelvo_message_t*>(element)->id;
}

static size_t message_bytes(void* element) {
    auto size = static_cast<kelvo_message_t*>(element)->size;
    return size > 0 ? static_cast<size_t>(size) : 0;
}

static int64_t physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? int64_t{pages} * page_size : 0;
}

void kelvo_engine_default_limits(kelvo_engine_limits_t* limits) {
    // Generous, in the way Redis and NATS choose theirs: far above what a
    // well-behaved peer needs, low enough that no peer can take the host.
    limits->max_connections = 65536;
    limits->max_message_size = 512L * 1024 * 1024;
    limits->max_queued_bytes = physical_memory() / 2;
    limits->max_pending_per_connection = 1024L * 1024 * 1024;
    limits->max_pending = 2048L * 1024 * 1024;
}

void kelvo_engine_set_limits(kelvo_engine_t* base, const kelvo_engine_limits_t* limits) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    pthread_mutex_lock(&engine->lock);
    engine->limits = *limits;
    std::atomic_ref<int64_t>(engine->max_message_size).store(limits->max_message_size);
    std::atomic_ref<int64_t>(engine->meter.limit).store(limits->max_queued_bytes);
    if (engine->ioloop != nullptr) {
        kelvo_ioloop_limits_t loop;
        loop.max_connections = limits->max_connections;
        // A frame longer than the largest push can carry is refused before
        // its body is read.
        loop.max_frame_body = limits->max_message_size > 0 && limits->max_message_size <= INT32_MAX - PUSH_OVERHEAD
                                  ? limits->max_message_size + PUSH_OVERHEAD
                                  : 0;
        loop.max_pending_per_connection = limits->max_pending_per_connection;
        loop.max_pending = limits->max_pending;
        kelvo_ioloop_set_limits(engine->ioloop, &loop);
    }
    pthread_mutex_unlock(&engine->lock);
}

void kelvo_engine_get_limits(kelvo_engine_t* base, kelvo_engine_limits_t* limits) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    pthread_mutex_lock(&engine->lock);
    *limits = engine->limits;
    pthread_mutex_unlock(&engine->lock);
}

static inline int64_t load(int64_t& value) {
    return std::atomic_ref<int64_t>(value).load(std::memory_order_relaxed);
}

static int count_topics(void* /*key*/, void* value, void* context) {
    *static_cast<int64_t*>(context) += static_cast<int64_t>(kelvo_queue_topic_count(static_cast<kelvo_queue_t*>(value)));
    return 1;
}

void kelvo_engine_get_stats(kelvo_engine_t* base, kelvo_engine_stats_t* stats) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    memset(stats, 0, sizeof *stats);
    pthread_mutex_lock(&engine->lock);
    stats->queues = static_cast<int64_t>(kelvo_hashmap_size(engine->queues));
    kelvo_hashmap_foreach(engine->queues, count_topics, &stats->topics);
    stats->limits = engine->limits;
    pthread_mutex_unlock(&engine->lock);
    stats->messages = kelvo_meter_stored(&engine->meter);
    stats->bytes = load(engine->meter.used);
    stats->pushes = load(engine->meter.pushes);
    stats->pops = load(engine->meter.pops);
    stats->refused_pushes = load(engine->meter.refused);
    stats->oversized_messages = load(engine->oversized_messages);
    kelvo_lease_stats_t leases;
    kelvo_lease_get_stats(engine->leases, &leases);
    stats->leased = leases.leased;
    stats->delayed = leases.delayed;
    stats->acks = leases.acks;
    stats->redeliveries = leases.redeliveries;
    stats->dead_lettered = leases.dead_lettered;
    stats->auth_failures = load(engine->auth_failures);
    if (engine->ioloop != nullptr) {
        kelvo_ioloop_get_counters(engine->ioloop, &stats->loop);
    }
}

size_t kelvo_engine_stats_items(const kelvo_engine_stats_t* stats, const char** names, int64_t* values,
                                size_t room) {
    const struct {
        const char* name;
        int64_t value;
    } items[] = {
        {"queues", stats->queues},
        {"topics", stats->topics},
        {"messages", stats->messages},
        {"bytes", stats->bytes},
        {"connections", stats->loop.connections},
        {"parked_pops", stats->loop.parked},
        {"pushes", stats->pushes},
        {"pops", stats->pops},
        {"max_connections", stats->limits.max_connections},
        {"max_message_size", stats->limits.max_message_size},
        {"max_queued_bytes", stats->limits.max_queued_bytes},
        {"max_pending_bytes_per_connection", stats->limits.max_pending_per_connection},
        {"max_pending_bytes", stats->limits.max_pending},
        {"refused_connections", stats->loop.refused_connections},
        {"oversized_frames", stats->loop.oversized_frames},
        {"oversized_messages", stats->oversized_messages},
        {"refused_pushes", stats->refused_pushes},
        {"pending_overflows", stats->loop.pending_overflows},
        {"pending_bytes", stats->loop.pending_bytes},
        {"leased", stats->leased},
        {"delayed", stats->delayed},
        {"acks", stats->acks},
        {"redeliveries", stats->redeliveries},
        {"dead_lettered", stats->dead_lettered},
        {"auth_failures", stats->auth_failures},
    };
    size_t given = 0;
    for (const auto& item : items) {
        if (given == room) {
            break;
        }
        names[given] = item.name;
        values[given] = item.value;
        ++given;
    }
    return given;
}

static int append_command(kelvo_engine_ex_t* engine, int64_t key, handle_func_t handler) {
    kelvo_command_t* command = kelvo_command_create(key, handler, engine);
    if (command == nullptr) {
        return -1;
    }
    if (kelvo_array_list_append(engine->commands, command) < 0) {
        kelvo_command_destroy(&command);
        return -1;
    }
    return 0;
}

/* Where the lease table finds dead-letter topics. */
static kelvo_fifo_t* engine_topic(void* context, const char* queue_name, const char* topic) {
    kelvo_queue_t* queue = kelvo_engine_get_queue(static_cast<kelvo_engine_t*>(context), queue_name);
    return queue != nullptr ? kelvo_queue_get_topic(queue, topic) : nullptr;
}

kelvo_engine_t* kelvo_engine_create(const char* protocol, const char* host, int port, int num_threads) {
    return kelvo_engine_create_with(protocol, host, port, num_threads, nullptr);
}

static kelvo_ioloop_t* create_loop(kelvo_engine_t* engine, const char* protocol, const char* host, int port,
                                   int num_threads, const kelvo_listen_options_t* options);

/* The line run() prints when the engine has no loop: the address as a URL
 * (an IPv6 address in brackets) and the loop's reason. NULL when out of
 * memory. */
static char* describe_listen_failure(const char* protocol, const char* host, int port) {
    const char* scheme = protocol != nullptr ? protocol : "tcp";
    const char* reason = kelvo_ioloop_listen_error();
    char line[768];
    if (strcmp(scheme, "unix") == 0) {
        snprintf(line, sizeof line, "kelvoq: cannot serve on unix://%s: %s", host != nullptr ? host : "", reason);
    } else if (host != nullptr && strchr(host, ':') != nullptr) {
        snprintf(line, sizeof line, "kelvoq: cannot serve on %s://[%s]:%d: %s", scheme, host, port, reason);
    } else {
        snprintf(line, sizeof line, "kelvoq: cannot serve on %s://%s:%d: %s", scheme, host != nullptr ? host : "",
                 port, reason);
    }
    return strdup(line);
}

kelvo_engine_t* kelvo_engine_create_with(const char* protocol, const char* host, int port, int num_threads,
                                         const kelvo_listen_options_t* options) {
    auto* engine = static_cast<kelvo_engine_ex_t*>(calloc(1, sizeof(kelvo_engine_ex_t)));
    if (engine == nullptr) {
        return nullptr;
    }
    int threads = num_threads == 0 ? 8 : num_threads;
    // A loop that cannot be made (typically: the address cannot be bound)
    // leaves an engine that still serves its queues in-process; run() says
    // why it cannot serve.
    engine->ioloop = create_loop(&engine->parent, protocol, host, port, threads, options);
    if (engine->ioloop == nullptr) {
        engine->listen_failure = describe_listen_failure(protocol, host, port);
    }
    engine->closed = false;
    engine->meter.used = 0;
    engine->meter.refused = 0;
    engine->meter.size_of = message_bytes;

    // Names come from peers: a keyed hash keeps them from choosing names
    // that all land in one chain.
    engine->queues = kelvo_hashmap_str_keyed_create();
    if (engine->queues != nullptr) {
        engine->commands = kelvo_array_list_create(engine_release_command);
    }
    // Ids are drawn at push, by the FIFOs, from the meter's key counter:
    // within a topic they rise in push order, which is the order leased
    // messages come back in.
    engine->meter.key_of = message_key;
    kelvo_lease_settings_t lease_settings = {0, "dead", engine_topic, &engine->parent, &engine->meter.next_key};
    engine->leases = kelvo_lease_table_create(&lease_settings);
    if (engine->commands == nullptr || engine->leases == nullptr || append_command(engine, 0, engine_command_push) != 0 ||
        append_command(engine, 1, engine_command_pop) != 0 || append_command(engine, 2, engine_command_pop_many) != 0 ||
        append_command(engine, 3, engine_command_size) != 0 || append_command(engine, 4, engine_command_stats) != 0 ||
        append_command(engine, 5, engine_command_reserve_many) != 0 ||
        append_command(engine, 6, engine_command_ack_many) != 0 ||
        append_command(engine, 7, engine_command_release) != 0 ||
        append_command(engine, 8, engine_command_touch) != 0 || append_command(engine, 9, engine_command_leased) != 0 ||
        pthread_mutex_init(&engine->lock, nullptr) != 0) {
        kelvo_lease_table_destroy(&engine->leases);
        kelvo_array_list_destroy(&engine->commands);
        kelvo_hashmap_destroy(&engine->queues, nullptr, nullptr);
        kelvo_ioloop_destroy(&engine->ioloop);
        free(engine->listen_failure);
        free(engine);
        return nullptr;
    }
    kelvo_engine_limits_t limits;
    kelvo_engine_default_limits(&limits);
    kelvo_engine_set_limits(&engine->parent, &limits);
    return &engine->parent;
}

int kelvo_engine_run(kelvo_engine_t* base) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    if (engine->ioloop == nullptr) {
        // Only a loop that never was has a reason; one shut down on purpose
        // is no surprise to whoever did it.
        if (engine->listen_failure != nullptr) {
            kelvo_diag_line(engine->listen_failure);
        }
        return -1;
    }
    return kelvo_ioloop_run(engine->ioloop);
}

int kelvo_engine_stop(kelvo_engine_t* base) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    if (engine->ioloop == nullptr) {
        return -1;
    }
    return kelvo_ioloop_stop(engine->ioloop);
}

int kelvo_engine_execute(kelvo_engine_t* base, int64_t key, void* remote_client) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    auto* client = static_cast<kelvo_remote_client_t*>(remote_client);
    // No lock: the table is complete before the loop can call in and never
    // changes afterwards.
    size_t count = kelvo_array_list_size(engine->commands);
    for (size_t i = 0; i < count; ++i) {
        auto* command = static_cast<kelvo_command_t*>(kelvo_array_list_get(engine->commands, i));
        if (kelvo_command_get_key(command) == key) {
            return kelvo_command_handle(command, client);
        }
    }
    return -1;
}

int kelvo_engine_set_auth_token(kelvo_engine_t* base, const void* token, size_t size) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    kelvo_auth_t* auth = nullptr;
    if (token != nullptr && size > 0 && (auth = kelvo_auth_create(token, size)) == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&engine->lock);
    kelvo_auth_t* old = engine->auth;
    engine->auth = auth;
    pthread_mutex_unlock(&engine->lock);
    kelvo_auth_destroy(&old);
    return 0;
}

int kelvo_engine_auth_required(kelvo_engine_t* base) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    pthread_mutex_lock(&engine->lock);
    int required = engine->auth != nullptr ? 1 : 0;
    pthread_mutex_unlock(&engine->lock);
    return required;
}

kelvo_queue_t* kelvo_engine_find_queue(kelvo_engine_t* base, const char* name) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    pthread_mutex_lock(&engine->lock);
    auto* queue = static_cast<kelvo_queue_t*>(kelvo_hashmap_get(engine->queues, const_cast<char*>(name)));
    pthread_mutex_unlock(&engine->lock);
    return queue;
}

kelvo_queue_t* kelvo_engine_get_queue(kelvo_engine_t* base, const char* name) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    pthread_mutex_lock(&engine->lock);
    auto* queue = static_cast<kelvo_queue_t*>(kelvo_hashmap_get(engine->queues, const_cast<char*>(name)));
    if (queue == nullptr) {
        queue = kelvo_queue_create(name);
        char* key = queue != nullptr ? strdup(name) : nullptr;
        if (key != nullptr) {
            errno = 0;
            kelvo_hashmap_put(engine->queues, key, queue);
            if (errno == ENOMEM) {
                free(key);
                key = nullptr;
            }
        }
        if (key == nullptr) {
            kelvo_queue_destroy(&queue);
        } else {
            // Before anyone else can see the queue: it never stores a
            // message uncounted.
            kelvo_queue_set_meter(queue, &engine->meter);
            if (engine->closed) {
                kelvo_queue_close(queue);
            }
        }
    }
    pthread_mutex_unlock(&engine->lock);
    return queue;
}

static int close_queue(void* /*key*/, void* value, void* /*context*/) {
    kelvo_queue_close(static_cast<kelvo_queue_t*>(value));
    return 1;
}

kelvo_lease_table_t* kelvo_engine_get_leases(kelvo_engine_t* base) {
    return engine_ex(base)->leases;
}

void kelvo_engine_shutdown_server(kelvo_engine_t* base) {
    kelvo_ioloop_destroy(&engine_ex(base)->ioloop);
}

void kelvo_engine_close(kelvo_engine_t* base) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    pthread_mutex_lock(&engine->lock);
    engine->closed = true;
    kelvo_hashmap_foreach(engine->queues, close_queue, nullptr);
    pthread_mutex_unlock(&engine->lock);
}

void kelvo_engine_destroy(kelvo_engine_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_engine_ex_t* engine = engine_ex(*base);
    // The loop goes first: its workers use the queues until they are
    // joined, and its parked pops must leave their topics before those go.
    if (engine->ioloop != nullptr) {
        kelvo_ioloop_destroy(&engine->ioloop);
    }
    // Then the leases: every connection has returned its own by now, and
    // the table's thread, which gives messages back to the queues, must
    // end before they go.
    kelvo_lease_table_destroy(&engine->leases);
    kelvo_hashmap_destroy(&engine->queues, free, kelvo_queue_release);
    kelvo_array_list_destroy(&engine->commands);
    kelvo_auth_destroy(&engine->auth);
    pthread_mutex_destroy(&engine->lock);
    free(engine->listen_failure);
    free(engine);
    *base = nullptr;
}

void kelvo_queue_release(void* value) {
    if (value != nullptr) {
        auto* queue = static_cast<kelvo_queue_t*>(value);
        kelvo_queue_destroy(&queue);
    }
}

/* A reserve's lease, for respond: who holds it, for how long, and the
 * names of the topic the messages came from. */
struct lease_request_t {
    kelvo_lease_table_t* table;
    int32_t lease_ms; /* 0: the request is a plain pop */
    kelvo_lease_holder_t* holder;
    const char* qname;
    const char* topic;
};

/* What the engine keeps for a connection served by the loop: the pop it
 * parks, and the messages of the response on its way, which go back to
 * their topic if not one byte of the response reaches the peer. Made at the
 * connection's first pop, freed with the connection. */
struct connection_state_t {
    kelvo_waiter_t waiter;   /* the connection's parked pop, if any */
    kelvo_fifo_t* fifo;      /* the topic of the last pop */
    bool batch;              /* the pop wants the batch answer (key 2) */
    bool gone;               /* the peer left while the pop was parked */
    size_t held;             /* messages in `room` that the response carries */
    size_t room_size;
    void** room;             /* a batch's messages; grows to the largest asked for */

    /* Leases. The connection's holder is made at its first reserve and
     * returns every lease it still has when the connection goes. While a
     * reserve's response is on its way its messages are already in the
     * lease table, so the connection keeps only their ids (`held_leased`):
     * the table may redeliver and free them at any moment. */
    lease_request_t lease;   /* of the pending reserve; qname and topic point at cached_* */
    bool held_leased;        /* the `held` messages of the response are leased, by id in `ids` */
    uint64_t* ids;           /* grows with room */
    size_t ids_size;

    /* The topic the connection named last, so that a stream of requests
     * to one topic skips both lookups and their locks. */
    kelvo_queue_t* cached_queue;
    kelvo_fifo_t* cached_fifo;
    uint64_t cached_generation;
    char cached_qname[NAME_BUFFER_SIZE];
    char cached_topic[NAME_BUFFER_SIZE];

    /* Set when the connection was challenged and has not answered yet: it
     * may send nothing but its answer, which must equal `expected`. */
    bool challenged;
    uint8_t expected[KELVO_AUTH_MAC_SIZE];
};

static connection_state_t* connection_state(kelvo_remote_client_t* client) {
    if (client->pending == nullptr) {
        client->pending = calloc(1, sizeof(connection_state_t));
    }
    return static_cast<connection_state_t*>(client->pending);
}

/* The FIFO of queue `qname`, topic `topic`, both created on first use;
 * NULL when out of memory. A connection served by a loop remembers the
 * last one it asked for. */
static kelvo_fifo_t* find_topic(kelvo_engine_t* engine, kelvo_remote_client_t* client, const char* qname,
                                const char* topic) {
    connection_state_t* state = client->worker != nullptr ? connection_state(client) : nullptr;
    if (state != nullptr && state->cached_fifo != nullptr &&
        state->cached_generation == kelvo_queue_generation(state->cached_queue) &&
        strcmp(state->cached_qname, qname) == 0 && strcmp(state->cached_topic, topic) == 0) {
        return state->cached_fifo;
    }
    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, qname);
    if (queue == nullptr) {
        return nullptr;
    }
    // Read before the lookup: a removal in between makes the next request
    // look again rather than trust a stale FIFO.
    uint64_t generation = kelvo_queue_generation(queue);
    kelvo_fifo_t* fifo = kelvo_queue_get_topic(queue, topic);
    if (state != nullptr && fifo != nullptr) {
        state->cached_queue = queue;
        state->cached_fifo = fifo;
        state->cached_generation = generation;
        memcpy(state->cached_qname, qname, strlen(qname) + 1);
        memcpy(state->cached_topic, topic, strlen(topic) + 1);
    }
    return fifo;
}

/* Reads the queue name and the topic that open every queue request. */
static int read_names(kelvo_remote_client_t* client, char* qname, char* topic) {
    return kelvo_in_stream_read_str(client->in_stream, qname) != 0 ||
                   kelvo_in_stream_read_str(client->in_stream, topic) != 0
               ? -1
               : 0;
}

/* Content at least this large is taken over with the frame's own buffer
 * rather than copied out of it, so that a large push needs about its own
 * size in memory, not twice that. */
static constexpr size_t ADOPT_AT_LEAST = 64 * 1024;

/* The `size` bytes of content at the stream's cursor in a buffer of their
 * own that a message can adopt, or NULL when out of memory. */
static void* adopt_content(kelvo_in_stream_t* in, size_t size) {
    size_t offset = kelvo_in_stream_offset(in);
    auto* body = static_cast<char*>(kelvo_in_stream_take_body(in));
    if (body != nullptr) {
        memmove(body, body + offset, size);
        // Giving back the frame's fields and any bytes after the content
        // rarely moves a block this large; if it fails, the block stays.
        void* fitted = realloc(body, size);
        return fitted != nullptr ? fitted : body;
    }
    // A frame read in place owns no buffer to give away.
    void* content = malloc(size);
    if (content != nullptr) {
        memcpy(content, kelvo_in_stream_cursor(in), size);
    }
    return content;
}

int engine_command_push(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    int32_t size = 0;
    if (read_names(client, qname, topic) != 0 || kelvo_in_stream_read_int32(client->in_stream, &size) != 0) {
        return -1;
    }

    // Content can never be longer than the body it arrived in: refuse a size
    // that claims more before allocating it, so a small frame cannot make
    // the server reserve up to 2 GiB.
    if (size > 0 && static_cast<size_t>(size) > kelvo_in_stream_size(client->in_stream) -
                                                     kelvo_in_stream_offset(client->in_stream)) {
        return -1;
    }
    int64_t max_size = std::atomic_ref<int64_t>(engine_ex(engine)->max_message_size).load();
    if (max_size > 0 && size > max_size) {
        std::atomic_ref<int64_t>(engine_ex(engine)->oversized_messages).fetch_add(1);
        return -1;
    }

    // Small contents are copied into the record's own block; large ones
    // keep the buffer they arrived in.
    kelvo_message_t* message = nullptr;
    void* content = nullptr;
    if (size >= 0 && static_cast<size_t>(size) < ADOPT_AT_LEAST) {
        message = kelvo_message_create_copy(client->ip, kelvo_in_stream_cursor(client->in_stream),
                                            static_cast<size_t>(size));
    } else if (size > 0) {
        content = adopt_content(client->in_stream, static_cast<size_t>(size));
    }
    if (size < 0 || (message == nullptr && content == nullptr)) {
        // What a peer can trigger goes to standard error, at a few lines a
        // second at most, never to the host program's output.
        kelvo_diag_line("!!!Can not allocate memory to receive content.");
        print_system_error();
        return -1;
    }

    if (message == nullptr) {
        message = kelvo_message_create_ex(client->ip, content, static_cast<size_t>(size));
        if (message == nullptr) {
            free(content);
            return -1;
        }
    }
    kelvo_fifo_t* fifo = find_topic(engine, client, qname, topic);
    if (fifo == nullptr) {
        kelvo_message_destroy(&message);
        return -1;
    }
    if (kelvo_fifo_push(fifo, message) != 0) {
        kelvo_message_destroy(&message);
        return -1;
    }
    return 0;
}

/* ---- remote pops ------------------------------------------------------ */

/* Most messages one pop-many request may ask for. */
static constexpr int32_t MAX_BATCH = 65535;

static bool reserve_room(connection_state_t* state, size_t size) {
    if (state->room_size >= size) {
        return true;
    }
    void* grown = realloc(state->room, size * sizeof(void*));
    if (grown == nullptr) {
        return false;
    }
    state->room = static_cast<void**>(grown);
    state->room_size = size;
    return true;
}

/* Runs on the thread that pushes, with the topic's lock held: the worker
 * that owns the connection takes it from there. */
static void wake_connection(kelvo_waiter_t* waiter) {
    kelvo_ioloop_wake(static_cast<kelvo_remote_client_t*>(waiter->context));
}

/* Puts messages that never reached their consumer back at the head of
 * their topic, in their order, ahead of anything pushed since: to waiters
 * first, as if they had never left. Only out of memory can lose them. */
static void give_back(kelvo_fifo_t* fifo, void** messages, size_t count) {
    // Popped together, so in ascending id order: each goes back to its
    // place by id, which keeps the topic in push order even when leases
    // came back to its head meanwhile.
    if (count == 0 || kelvo_fifo_push_front_ordered(fifo, messages, count) == 0) {
        return;
    }
    // No room for the batch at once: one at a time, last first, so that
    // each still lands ahead of the others.
    for (size_t i = count; i-- > 0;) {
        if (kelvo_fifo_push_front_ordered(fifo, &messages[i], 1) != 0) {
            auto* message = static_cast<kelvo_message_t*>(messages[i]);
            kelvo_message_destroy(&message);
        }
    }
}

static void destroy_messages(void** messages, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        auto* message = static_cast<kelvo_message_t*>(messages[i]);
        kelvo_message_destroy(&message);
    }
}

/* Messages of `messages` that fit one batch response whose entries take
 * `overhead` bytes beside their content, at least one. */
static size_t batch_fit(void** messages, size_t count, int64_t overhead) {
    int64_t body = 4;
    size_t fit = 0;
    for (; fit < count; ++fit) {
        body += overhead + static_cast<kelvo_message_t*>(messages[fit])->size;
        if (fit > 0 && body > INT32_MAX) {
            break;
        }
    }
    return fit;
}

/* An empty frame for the response in out_stream (one left over is
 * dropped); false when out of memory. */
static bool start_response(kelvo_remote_client_t* client) {
    kelvo_out_stream_destroy(&client->out_stream);
    client->out_stream = kelvo_out_stream_create(client->socketfd);
    return client->out_stream != nullptr;
}

static int append_batch(kelvo_out_stream_t* out, void** messages, size_t count) {
    auto n = static_cast<int32_t>(count);
    if (kelvo_out_stream_append(out, &n, sizeof n) != 0) {
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        auto* message = static_cast<kelvo_message_t*>(messages[i]);
        if (kelvo_out_stream_append(out, &message->address, sizeof message->address) != 0 ||
            kelvo_out_stream_append(out, &message->size, sizeof message->size) != 0 ||
            kelvo_out_stream_append(out, message->content, static_cast<size_t>(message->size)) != 0) {
            return -1;
        }
    }
    return 0;
}

/* The reserved-batch response: like a batch, each entry led by the
 * message's id and deliveries. */
static int append_reserved(kelvo_out_stream_t* out, void** messages, size_t count) {
    auto n = static_cast<int32_t>(count);
    if (kelvo_out_stream_append(out, &n, sizeof n) != 0) {
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        auto* message = static_cast<kelvo_message_t*>(messages[i]);
        if (kelvo_out_stream_append(out, &message->id, sizeof message->id) != 0 ||
            kelvo_out_stream_append(out, &message->deliveries, sizeof message->deliveries) != 0 ||
            kelvo_out_stream_append(out, &message->address, sizeof message->address) != 0 ||
            kelvo_out_stream_append(out, &message->size, sizeof message->size) != 0 ||
            kelvo_out_stream_append(out, message->content, static_cast<size_t>(message->size)) != 0) {
            return -1;
        }
    }
    return 0;
}

/* respond for a reserve: stamps the messages, writes the reserved batch,
 * then leases them to the request's holder; from then on the table owns
 * them and only their ids, kept in the state, are the connection's. 0, or
 * -1 with the messages back at the head of their topic, unstamped. */
static int respond_reserved(kelvo_remote_client_t* client, connection_state_t* state, kelvo_fifo_t* fifo,
                            const lease_request_t* lease, void** messages, size_t count) {
    kelvo_lease_table_t* table = lease->table;
    if (count > 1) {
        size_t fit = batch_fit(messages, count, 24);
        give_back(fifo, messages + fit, count - fit);
        count = fit;
    }
    auto* taken = reinterpret_cast<kelvo_message_t**>(messages);
    kelvo_lease_stamp(table, taken, count);
    bool kept = true;
    if (state != nullptr && state->ids_size < count) {
        auto* grown = static_cast<uint64_t*>(realloc(state->ids, count * sizeof(uint64_t)));
        kept = grown != nullptr;
        if (kept) {
            state->ids = grown;
            state->ids_size = count;
        }
    }
    // The ids are copied before the grant: the moment it is made, another
    // thread may expire, redeliver and free these messages.
    for (size_t i = 0; kept && state != nullptr && i < count; ++i) {
        state->ids[i] = taken[i]->id;
    }
    bool built = kept && start_response(client) && append_reserved(client->out_stream, messages, count) == 0 &&
                 kelvo_lease_grant(table, lease->holder, lease->qname, lease->topic, fifo, taken, count,
                                   lease->lease_ms) == 0;
    if (!built) {
        int saved = errno;
        kelvo_out_stream_destroy(&client->out_stream);
        kelvo_lease_give_back(table, fifo, taken, count);
        errno = saved;
        print_system_error();
        return -1;
    }
    if (state != nullptr) {
        // Invariant: a connection holds either popped messages (`room`) or
        // the ids of leased ones, never both, and only one response's worth.
        assert(state->held == 0 && !state->held_leased);
        state->fifo = fifo;
        state->held = count;
        state->held_leased = count > 0;
    }
    return 0;
}

/* Leaves the response for `count` messages (none: the wait ended empty) in
 * the connection's out_stream, as one pop answer or as a batch, or for a
 * reserve (`lease` not NULL) as a reserved batch. With a state the
 * messages are held until the loop reports the response written; without
 * one they are destroyed at once. 0, or -1 with the messages back at the
 * head of their topic. */
static int respond(kelvo_remote_client_t* client, connection_state_t* state, kelvo_fifo_t* fifo, bool batch,
                   void** messages, size_t count, const lease_request_t* lease = nullptr) {
    if (lease != nullptr && lease->lease_ms > 0) {
        return respond_reserved(client, state, fifo, lease, messages, count);
    }
    if (batch && count > 1) {
        size_t fit = batch_fit(messages, count, 12);
        give_back(fifo, messages + fit, count - fit);
        count = fit;
    }
    bool built = start_response(client) &&
                 (batch ? append_batch(client->out_stream, messages, count)
                        : kelvo_out_stream_append_message(client->out_stream,
                                                          count > 0 ? static_cast<kelvo_message_t*>(messages[0])
                                                                    : nullptr)) == 0;
    if (!built) {
        int saved = errno;
        kelvo_out_stream_destroy(&client->out_stream);
        give_back(fifo, messages, count);
        errno = saved;
        print_system_error();
        return -1;
    }
    if (state != nullptr) {
        if (messages != state->room && count > 0) {
            // A single pop's message sits in the waiter: move it to the room
            // the held messages are kept in.
            if (!reserve_room(state, count)) {
                kelvo_out_stream_destroy(&client->out_stream);
                give_back(fifo, messages, count);
                return -1;
            }
            memcpy(state->room, messages, count * sizeof(void*));
        }
        state->fifo = fifo;
        state->held = count;
    } else {
        destroy_messages(messages, count);
    }
    return 0;
}

/* A pop on a record that no loop serves (a direct call): nothing can park
 * it, so it waits on the calling thread, across signal handlers. */
static int pop_here(kelvo_remote_client_t* client, kelvo_fifo_t* fifo, int64_t timeout_ms, bool batch,
                    size_t max_count, const lease_request_t* lease) {
    void* single = nullptr;
    void** out = max_count > 1 ? static_cast<void**>(malloc(max_count * sizeof(void*))) : &single;
    if (out == nullptr) {
        return -1;
    }
    int64_t deadline = timeout_ms < 0 ? -1 : kelvo_monotonic_ms() + timeout_ms;
    size_t taken;
    for (;;) {
        int64_t left = deadline < 0 ? -1 : deadline - kelvo_monotonic_ms();
        taken = kelvo_fifo_pop_many(fifo, out, max_count, deadline < 0 ? -1 : (left > 0 ? left : 0));
        if (taken > 0 || errno != EINTR) {
            break;
        }
    }
    errno = 0;
    int result = respond(client, nullptr, fifo, batch, out, taken, lease);
    if (out != &single) {
        free(out);
    }
    return result;
}

/* Answers a pop at once when its topic has messages (or is closed) or when
 * it must not wait, parks the connection otherwise. A reserve (`lease` not
 * NULL) is the same wait; its answer leases what it carries.
 * Invariant: the connection's waiter is in a topic's line only while the
 * connection is parked, so that the wake its first element brings always
 * finds a park to end. A pop that must not wait never joins the line. */
static int start_pop(kelvo_remote_client_t* client, kelvo_fifo_t* fifo, int64_t timeout_ms, bool batch,
                     size_t max_count, const lease_request_t* lease = nullptr) {
    if (client->worker == nullptr) {
        return pop_here(client, fifo, timeout_ms, batch, max_count, lease);
    }
    connection_state_t* state = connection_state(client);
    if (state == nullptr || (max_count > 1 && !reserve_room(state, max_count))) {
        return -1;
    }
    assert(!state->waiter.queued && state->held == 0 && !state->held_leased);
    state->lease.lease_ms = 0;
    if (lease != nullptr) {
        if (state->lease.holder == nullptr) {
            state->lease.holder = kelvo_lease_holder_create(lease->table);
            if (state->lease.holder == nullptr) {
                return -1;
            }
        }
        // The names stay in cached_* while the reserve waits: nothing else
        // is read from the connection meanwhile.
        state->lease.table = lease->table;
        state->lease.lease_ms = lease->lease_ms;
        state->lease.qname = state->cached_qname;
        state->lease.topic = state->cached_topic;
    }
    // What is there now is taken under the topic's lock, without waiting.
    void* single = nullptr;
    void** out = max_count > 1 ? state->room : &single;
    size_t taken = kelvo_fifo_pop_many(fifo, out, max_count, 0);
    if (taken == 0 && errno != ETIMEDOUT && errno != ECANCELED) {
        return -1;
    }
    if (taken > 0 || errno == ECANCELED || timeout_ms == 0) {
        errno = 0;
        return respond(client, state, fifo, batch, out, taken, &state->lease);
    }
    // Parked before the waiter can be seen: from then on a push may hand it
    // a message and wake the connection at any moment, on any thread.
    if (kelvo_ioloop_park(client, timeout_ms < 0 ? -1 : kelvo_monotonic_ms() + timeout_ms) != 0) {
        return -1;
    }
    state->fifo = fifo;
    state->batch = batch;
    state->gone = false;
    state->waiter.notify = wake_connection;
    state->waiter.context = client;
    state->waiter.elements = max_count > 1 ? state->room : nullptr;
    state->waiter.capacity = max_count > 1 ? max_count : 0;
    int waited = kelvo_fifo_wait(fifo, &state->waiter);
    if (waited < 0 && errno != ECANCELED) {
        return -1;  // the waiter never joined; the loop ends the park
    }
    if (waited != 0) {
        // A message came since the look above, or the engine is closing:
        // answered at once (DONE ends the park). The waiter never joined.
        errno = 0;
        return respond(client, state, fifo, batch, state->waiter.elements, state->waiter.count, &state->lease);
    }
    // The loop resumes the connection when the waiter is handed a message,
    // at the deadline, or when the peer or the loop goes.
    return KELVO_REQUEST_PARKED;
}

int engine_command_pop(kelvo_command_t* command, kelvo_remote_client_t* client) {
    // Every field is read before the topic is made, so that a malformed
    // request creates nothing.
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    int8_t timeout = 0;
    if (read_names(client, qname, topic) != 0 ||
        kelvo_in_stream_read(client->in_stream, &timeout, sizeof timeout) != 0) {
        return -1;
    }
    kelvo_fifo_t* fifo = find_topic(engine, client, qname, topic);
    if (fifo == nullptr) {
        return -1;
    }
    return start_pop(client, fifo, timeout > 0 ? int64_t{timeout} * 1000 : -1, false, 1);
}

int engine_command_pop_many(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    int32_t timeout_ms = 0;
    int32_t max_count = 0;
    if (read_names(client, qname, topic) != 0 || kelvo_in_stream_read_int32(client->in_stream, &timeout_ms) != 0 ||
        kelvo_in_stream_read_int32(client->in_stream, &max_count) != 0 || max_count < 1 || max_count > MAX_BATCH) {
        return -1;
    }
    kelvo_fifo_t* fifo = find_topic(engine, client, qname, topic);
    if (fifo == nullptr) {
        return -1;
    }
    return start_pop(client, fifo, timeout_ms < 0 ? -1 : timeout_ms, true, static_cast<size_t>(max_count));
}

/* Leaves a response whose body is `size` bytes at `body` in out_stream. */
static int respond_raw(kelvo_remote_client_t* client, const void* body, size_t size) {
    if (!start_response(client) || kelvo_out_stream_append(client->out_stream, body, size) != 0) {
        kelvo_out_stream_destroy(&client->out_stream);
        return -1;
    }
    return 0;
}

int engine_command_size(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    if (read_names(client, qname, topic) != 0) {
        return -1;
    }
    kelvo_queue_t* queue = kelvo_engine_find_queue(engine, qname);
    auto size = static_cast<int64_t>(queue != nullptr ? kelvo_queue_size(queue, topic) : 0);
    return respond_raw(client, &size, sizeof size);
}

int engine_command_stats(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    kelvo_engine_stats_t stats;
    kelvo_engine_get_stats(engine, &stats);
    const char* names[KELVO_STATS_ITEMS];
    int64_t values[KELVO_STATS_ITEMS];
    size_t count = kelvo_engine_stats_items(&stats, names, values, KELVO_STATS_ITEMS);
    auto n = static_cast<int32_t>(count);
    bool built = start_response(client) && kelvo_out_stream_append(client->out_stream, &n, sizeof n) == 0;
    for (size_t i = 0; built && i < count; ++i) {
        built = kelvo_out_stream_append_str(client->out_stream, names[i]) == 0 &&
                kelvo_out_stream_append(client->out_stream, &values[i], sizeof values[i]) == 0;
    }
    if (!built) {
        kelvo_out_stream_destroy(&client->out_stream);
        return -1;
    }
    return 0;
}

/* ---- leases ------------------------------------------------------------ */

int engine_command_reserve_many(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    int32_t timeout_ms = 0;
    int32_t max_count = 0;
    int32_t lease_ms = 0;
    if (read_names(client, qname, topic) != 0 || kelvo_in_stream_read_int32(client->in_stream, &timeout_ms) != 0 ||
        kelvo_in_stream_read_int32(client->in_stream, &max_count) != 0 || max_count < 1 || max_count > MAX_BATCH ||
        kelvo_in_stream_read_int32(client->in_stream, &lease_ms) != 0 || lease_ms < 1 ||
        lease_ms > KELVO_LEASE_MAX_MS) {
        return -1;
    }
    kelvo_fifo_t* fifo = find_topic(engine, client, qname, topic);
    if (fifo == nullptr) {
        return -1;
    }
    kelvo_lease_table_t* table = kelvo_engine_get_leases(engine);
    // A record no loop serves has no connection to hold the leases: the
    // engine itself holds them, as for an in-process reserve.
    lease_request_t lease = {table, lease_ms, kelvo_lease_local_holder(table), qname, topic};
    return start_pop(client, fifo, timeout_ms < 0 ? -1 : timeout_ms, true, static_cast<size_t>(max_count), &lease);
}

/* Who holds the leases of this connection: its own holder (NULL before
 * its first reserve), or the engine's for a record no loop serves. */
static kelvo_lease_holder_t* holder_of(kelvo_engine_t* engine, kelvo_remote_client_t* client) {
    if (client->worker == nullptr) {
        return kelvo_lease_local_holder(kelvo_engine_get_leases(engine));
    }
    auto* state = static_cast<connection_state_t*>(client->pending);
    return state != nullptr ? state->lease.holder : nullptr;
}

/* Reads a lease id and a count of milliseconds from 0 to the longest
 * lease. */
static int read_id_and_ms(kelvo_remote_client_t* client, uint64_t* id, int32_t* ms) {
    int64_t raw = 0;
    if (kelvo_in_stream_read_int64(client->in_stream, &raw) != 0 || kelvo_in_stream_read_int32(client->in_stream, ms) != 0 ||
        *ms < 0 || *ms > KELVO_LEASE_MAX_MS) {
        return -1;
    }
    *id = static_cast<uint64_t>(raw);
    return 0;
}

static int respond_bool(kelvo_remote_client_t* client, int result) {
    int8_t answer = result != 0 ? 1 : 0;
    if (!start_response(client) || kelvo_out_stream_append(client->out_stream, &answer, sizeof answer) != 0) {
        kelvo_out_stream_destroy(&client->out_stream);
        return -1;
    }
    return 0;
}

int engine_command_ack_many(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    int32_t count = 0;
    if (kelvo_in_stream_read_int32(client->in_stream, &count) != 0 || count < 0 || count > MAX_BATCH ||
        kelvo_in_stream_size(client->in_stream) - kelvo_in_stream_offset(client->in_stream) <
            static_cast<size_t>(count) * sizeof(uint64_t)) {
        return -1;
    }
    kelvo_lease_holder_t* holder = holder_of(engine, client);
    kelvo_lease_table_t* table = kelvo_engine_get_leases(engine);
    int32_t acked = 0;
    uint64_t ids[256];
    for (int32_t done = 0; done < count;) {
        int32_t n = 0;
        for (; n < 256 && done < count; ++n, ++done) {
            int64_t raw = 0;
            kelvo_in_stream_read_int64(client->in_stream, &raw);
            ids[n] = static_cast<uint64_t>(raw);
        }
        if (holder != nullptr) {
            acked += static_cast<int32_t>(kelvo_lease_ack_many(table, holder, ids, static_cast<size_t>(n)));
        }
    }
    if (!start_response(client) || kelvo_out_stream_append(client->out_stream, &acked, sizeof acked) != 0) {
        kelvo_out_stream_destroy(&client->out_stream);
        return -1;
    }
    return 0;
}

int engine_command_release(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    uint64_t id = 0;
    int32_t delay_ms = 0;
    if (read_id_and_ms(client, &id, &delay_ms) != 0) {
        return -1;
    }
    kelvo_lease_holder_t* holder = holder_of(engine, client);
    return respond_bool(client, holder != nullptr &&
                                    kelvo_lease_release(kelvo_engine_get_leases(engine), holder, id, delay_ms) == 1);
}

int engine_command_touch(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    uint64_t id = 0;
    int32_t lease_ms = 0;
    if (read_id_and_ms(client, &id, &lease_ms) != 0) {
        return -1;
    }
    kelvo_lease_holder_t* holder = holder_of(engine, client);
    return respond_bool(client, holder != nullptr &&
                                    kelvo_lease_touch(kelvo_engine_get_leases(engine), holder, id, lease_ms) == 1);
}

int engine_command_leased(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    if (read_names(client, qname, topic) != 0) {
        return -1;
    }
    int64_t count = kelvo_lease_count(kelvo_engine_get_leases(engine), qname, topic);
    return respond_raw(client, &count, sizeof count);
}

/* ---- the loop's handler ------------------------------------------------ */

/* ---- authentication ---------------------------------------------------- */

/* "127.0.0.1:5555", "[::1]:5555" or "a Unix socket peer (pid 7)" for the
 * connection's log lines. */
static void describe_peer(int fd, char* text, size_t size) {
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    memset(&peer, 0, sizeof peer);
    char address[INET6_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0) {
        snprintf(text, size, "an unknown peer");
    } else if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
        snprintf(text, size, "%s:%u", address, ntohs(in->sin_port));
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
        snprintf(text, size, "[%s]:%u", address, ntohs(in6->sin6_port));
    } else if (peer.ss_family == AF_UNIX) {
        struct ucred credentials;
        socklen_t credentials_size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_size) == 0) {
            snprintf(text, size, "a Unix socket peer (pid %ld, uid %ld)", static_cast<long>(credentials.pid),
                     static_cast<long>(credentials.uid));
        } else {
            snprintf(text, size, "a Unix socket peer");
        }
    } else {
        snprintf(text, size, "a peer of address family %d", static_cast<int>(peer.ss_family));
    }
}

/* Counts a refused connection and says so on stderr (rate-limited: a peer
 * can fail as often as it likes). Never says anything of the token or the
 * answer. KELVO_REQUEST_FAILED, which closes the connection. */
static int refuse_auth(kelvo_engine_ex_t* engine, kelvo_remote_client_t* client, const char* why) {
    std::atomic_ref<int64_t>(engine->auth_failures).fetch_add(1, std::memory_order_relaxed);
    char peer[INET6_ADDRSTRLEN + 64];
    describe_peer(client->socketfd, peer, sizeof peer);
    char line[sizeof peer + 128];
    snprintf(line, sizeof line, "kelvoq: authentication failed for %s: %s; connection closed", peer, why);
    kelvo_diag_line(line);
    errno = 0;
    return KELVO_REQUEST_FAILED;
}

/* On the accept thread: a server that requires a token challenges every new
 * connection at once, with a nonce of its own, and keeps only the answer it
 * expects. */
static int engine_opened(void* context, kelvo_remote_client_t* client) {
    kelvo_engine_ex_t* engine = engine_ex(static_cast<kelvo_engine_t*>(context));
    uint8_t challenge[KELVO_AUTH_CHALLENGE_SIZE];
    uint8_t expected[KELVO_AUTH_MAC_SIZE];
    pthread_mutex_lock(&engine->lock);
    bool required = engine->auth != nullptr;
    int made = required && kelvo_auth_challenge(challenge) == 0 && kelvo_auth_answer(engine->auth, challenge, expected) == 0;
    pthread_mutex_unlock(&engine->lock);
    if (!required) {
        return 0;
    }
    connection_state_t* state = made ? connection_state(client) : nullptr;
    int64_t key = KELVO_AUTH_CHALLENGE_KEY;
    bool sent = state != nullptr && start_response(client) &&
                kelvo_out_stream_append(client->out_stream, &key, sizeof key) == 0 &&
                kelvo_out_stream_append(client->out_stream, challenge, sizeof challenge) == 0;
    if (sent) {
        state->challenged = true;
        memcpy(state->expected, expected, sizeof expected);
    }
    kelvo_auth_wipe(expected, sizeof expected);
    if (!sent) {
        print_system_error();
        return -1;
    }
    return 0;
}

/* The only request a challenged connection may send: its answer. Anything
 * else, or a wrong answer, closes the connection. */
static int engine_authenticate(kelvo_engine_ex_t* engine, kelvo_remote_client_t* client, connection_state_t* state,
                               int64_t key) {
    if (key != KELVO_AUTH_ANSWER_KEY) {
        return refuse_auth(engine, client, "a request before authentication");
    }
    uint8_t version = 0;
    uint8_t flags = 0;
    uint8_t answer[KELVO_AUTH_MAC_SIZE];
    if (kelvo_in_stream_read(client->in_stream, &version, 1) != 0 ||
        kelvo_in_stream_read(client->in_stream, &flags, 1) != 0 ||
        kelvo_in_stream_read(client->in_stream, answer, sizeof answer) != 0 ||
        kelvo_in_stream_offset(client->in_stream) != kelvo_in_stream_size(client->in_stream)) {
        return refuse_auth(engine, client, "a malformed answer");
    }
    // Compared whole, whatever the version says, so that the time taken
    // tells nothing about the answer.
    bool right = kelvo_auth_equal(answer, state->expected, sizeof answer) == 1;
    if (!right || version != KELVO_AUTH_VERSION || flags != 0) {
        return refuse_auth(engine, client, "a wrong answer");
    }
    state->challenged = false;
    kelvo_auth_wipe(state->expected, sizeof state->expected);
    uint8_t accepted = KELVO_AUTH_ACCEPTED;
    return respond_raw(client, &accepted, sizeof accepted) == 0 ? KELVO_REQUEST_DONE : KELVO_REQUEST_FAILED;
}

static int engine_request(void* context, kelvo_remote_client_t* client) {
    int64_t key = 0;
    if (kelvo_in_stream_read_int64(client->in_stream, &key) != 0) {
        return KELVO_REQUEST_FAILED;
    }
    // The gate: no request of a connection that owes an answer runs.
    auto* state = static_cast<connection_state_t*>(client->pending);
    if (state != nullptr && state->challenged) {
        return engine_authenticate(engine_ex(static_cast<kelvo_engine_t*>(context)), client, state, key);
    }
    int result = kelvo_engine_execute(static_cast<kelvo_engine_t*>(context), key, client);
    return result == KELVO_REQUEST_PARKED || result == KELVO_REQUEST_DONE ? result : KELVO_REQUEST_FAILED;
}

static int engine_resume(void* /*context*/, kelvo_remote_client_t* client, int why) {
    auto* state = static_cast<connection_state_t*>(client->pending);
    switch (why) {
    case KELVO_RESUME_READY: {
        // Only now is what the waiter holds ours: until it is claimed, a
        // push may still add to it.
        size_t count = kelvo_fifo_claim(state->fifo, &state->waiter);
        if (state->gone) {
            // Handed over just as the peer left: never delivered, so the
            // messages go back where they came from.
            give_back(state->fifo, state->waiter.elements, count);
            return KELVO_REQUEST_FAILED;
        }
        // None when the engine closed the topic: no message.
        errno = 0;
        return respond(client, state, state->fifo, state->batch, state->waiter.elements, count, &state->lease);
    }
    case KELVO_RESUME_GONE:
        state->gone = true;
        return kelvo_fifo_cancel(state->fifo, &state->waiter) ? KELVO_REQUEST_FAILED : KELVO_REQUEST_PARKED;
    default:  // deadline, stop
        if (!kelvo_fifo_cancel(state->fifo, &state->waiter)) {
            return KELVO_REQUEST_PARKED;  // messages are on their way: deliver them
        }
        errno = 0;
        return respond(client, state, state->fifo, state->batch, nullptr, 0, &state->lease);
    }
}

static void engine_written(void* context, kelvo_remote_client_t* client, int accepted) {
    auto* state = static_cast<connection_state_t*>(client->pending);
    if (state == nullptr || state->held == 0) {
        return;
    }
    size_t held = state->held;
    state->held = 0;
    if (state->held_leased) {
        assert(state->lease.holder != nullptr && held <= state->ids_size);
        // The table owns the messages. Not one byte reached the peer: those
        // still leased to this connection go back as if never reserved.
        state->held_leased = false;
        if (!accepted) {
            kelvo_lease_unsend(kelvo_engine_get_leases(static_cast<kelvo_engine_t*>(context)), state->lease.holder,
                               state->ids, held);
        }
        return;
    }
    // Not one byte reached the peer: the messages are still undelivered.
    if (accepted) {
        destroy_messages(state->room, held);
    } else {
        give_back(state->fifo, state->room, held);
    }
}

static void engine_closed(void* context, kelvo_remote_client_t* client) {
    auto* state = static_cast<connection_state_t*>(client->pending);
    if (state != nullptr) {
        // Unlinked before freed: a closed connection is never parked, and
        // its waiter is in line only while it is.
        assert(!state->waiter.queued);
        // Closed or broken: every lease it still has comes back at once, to
        // a parked consumer first.
        kelvo_lease_holder_destroy(kelvo_engine_get_leases(static_cast<kelvo_engine_t*>(context)), &state->lease.holder);
        free(state->ids);
        kelvo_auth_wipe(state->expected, sizeof state->expected);
        free(state->room);
        free(state);
    }
    client->pending = nullptr;
}

static const kelvo_ioloop_handler_t engine_handler = {engine_request, engine_resume, engine_written, engine_closed,
                                                      engine_opened};

static kelvo_ioloop_t* create_loop(kelvo_engine_t* engine, const char* protocol, const char* host, int port,
                                   int num_threads, const kelvo_listen_options_t* options) {
    return kelvo_ioloop_create_listening(&engine_handler, engine, protocol, host, port, num_threads, options);
}

kelvo_ioloop_t* kelvo_ioloop_create(kelvo_engine_t* engine, const char* protocol, const char* host, int port,
                                    int num_threads) {
    return create_loop(engine, protocol, host, port, num_threads, nullptr);
}
