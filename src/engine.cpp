#include "engine.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "array_list.h"
#include "hashmap.h"
#include "in_stream.h"
#include "message.h"
#include "out_stream.h"
#include "utils.h"

struct kelvo_engine_ex_t {
    kelvo_engine_t parent;
    kelvo_hashmap_t* queues;       /* name copy -> kelvo_queue_t* */
    kelvo_array_list_t* commands;  /* kelvo_command_t*, fixed after create */
    kelvo_ioloop_t* ioloop;        /* NULL when the address could not be bound */
    pthread_mutex_t lock;          /* guards queues */
};

static inline kelvo_engine_ex_t* engine_ex(kelvo_engine_t* base) {
    return reinterpret_cast<kelvo_engine_ex_t*>(base);
}

/* Room for the longest name a request may carry and its terminating zero. */
static constexpr size_t NAME_BUFFER_SIZE = KELVO_MAX_NAME + 1;

/* A remote pop waits in slices of this many seconds, so that a stopping
 * loop can take its worker back without waiting for a message. */
static constexpr int POP_SLICE_SECONDS = 1;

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

kelvo_engine_t* kelvo_engine_create(const char* protocol, const char* host, int port, int num_threads) {
    auto* engine = static_cast<kelvo_engine_ex_t*>(calloc(1, sizeof(kelvo_engine_ex_t)));
    if (engine == nullptr) {
        return nullptr;
    }
    int threads = num_threads == 0 ? 8 : num_threads;
    // A loop that cannot be made (typically: the address cannot be bound)
    // leaves an engine that still serves its queues in-process.
    engine->ioloop = kelvo_ioloop_create(&engine->parent, protocol, host, port, threads);

    engine->queues = kelvo_hashmap_str_create();
    if (engine->queues != nullptr) {
        engine->commands = kelvo_array_list_create(engine_release_command);
    }
    if (engine->commands == nullptr || append_command(engine, 0, engine_command_push) != 0 ||
        append_command(engine, 1, engine_command_pop) != 0 || pthread_mutex_init(&engine->lock, nullptr) != 0) {
        kelvo_array_list_destroy(&engine->commands);
        kelvo_hashmap_destroy(&engine->queues, nullptr, nullptr);
        kelvo_ioloop_destroy(&engine->ioloop);
        free(engine);
        return nullptr;
    }
    return &engine->parent;
}

int kelvo_engine_run(kelvo_engine_t* base) {
    kelvo_engine_ex_t* engine = engine_ex(base);
    if (engine->ioloop == nullptr) {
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
        }
    }
    pthread_mutex_unlock(&engine->lock);
    return queue;
}

void kelvo_engine_destroy(kelvo_engine_t** base) {
    if (base == nullptr || *base == nullptr) {
        return;
    }
    kelvo_engine_ex_t* engine = engine_ex(*base);
    // The loop goes first: its workers use the queues until they are joined.
    if (engine->ioloop != nullptr) {
        kelvo_ioloop_destroy(&engine->ioloop);
    }
    kelvo_hashmap_destroy(&engine->queues, free, kelvo_queue_release);
    kelvo_array_list_destroy(&engine->commands);
    pthread_mutex_destroy(&engine->lock);
    free(engine);
    *base = nullptr;
}

void kelvo_queue_release(void* value) {
    if (value != nullptr) {
        auto* queue = static_cast<kelvo_queue_t*>(value);
        kelvo_queue_destroy(&queue);
    }
}

int engine_command_push(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    int32_t size = 0;
    if (kelvo_in_stream_read_str(client->in_stream, qname) != 0 ||
        kelvo_in_stream_read_str(client->in_stream, topic) != 0 ||
        kelvo_in_stream_read_int32(client->in_stream, &size) != 0) {
        return -1;
    }

    // Content can never be longer than the body it arrived in: refuse a size
    // that claims more before allocating it, so a small frame cannot make
    // the server reserve up to 2 GiB.
    if (size > 0 && static_cast<size_t>(size) > kelvo_in_stream_size(client->in_stream)) {
        return -1;
    }

    // An empty message carries no buffer at all.
    void* content = nullptr;
    if (size > 0) {
        content = malloc(static_cast<size_t>(size));
    }
    if (size < 0 || (size > 0 && content == nullptr)) {
        puts("!!!Can not allocate memory to receive content.");
        print_system_error();
        return -1;
    }
    if (size > 0 && kelvo_in_stream_read(client->in_stream, content, static_cast<size_t>(size)) != 0) {
        free(content);
        return -1;
    }

    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, qname);
    if (queue == nullptr) {
        free(content);
        return -1;
    }
    kelvo_message_t* message = kelvo_message_create_ex(client->ip, content, static_cast<size_t>(size));
    if (message == nullptr) {
        free(content);
        return -1;
    }
    if (kelvo_queue_push(queue, topic, message) != 0) {
        kelvo_message_destroy(&message);
        return -1;
    }
    return 0;
}

/* True once the engine's loop is shutting down: a waiting pop then gives up
 * so that the worker can be joined. */
static bool loop_is_stopping(kelvo_engine_ex_t* engine) {
    return engine->ioloop != nullptr && kelvo_ioloop_is_stopping(engine->ioloop);
}

/* True when the peer has closed its end or the connection has failed. A
 * pop for a peer that has gone must stop waiting: the message it would take
 * next could never be delivered and would be lost. Bytes of a pipelined
 * request are left where they are. */
static bool peer_has_gone(int fd) {
    int saved = errno;
    char byte;
    ssize_t n;
    do {
        n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    errno = saved;
    return gone;
}

enum class PopWait { message, empty, peer_gone };

/* Waits like kelvo_queue_pop(queue, topic, timeout), but one slice at a
 * time, and ends with no message as soon as the loop is stopping or the
 * peer has gone. */
static PopWait pop_in_slices(kelvo_engine_ex_t* engine, kelvo_remote_client_t* client, kelvo_queue_t* queue,
                             const char* topic, int timeout, kelvo_message_t** message) {
    for (int slices = 1;; ++slices) {
        *message = kelvo_queue_pop(queue, topic, POP_SLICE_SECONDS);
        if (*message != nullptr) {
            return PopWait::message;
        }
        if ((timeout > 0 && slices >= timeout) || loop_is_stopping(engine)) {
            return PopWait::empty;
        }
        if (peer_has_gone(client->socketfd)) {
            return PopWait::peer_gone;
        }
    }
}

int engine_command_pop(kelvo_command_t* command, kelvo_remote_client_t* client) {
    auto* engine = static_cast<kelvo_engine_t*>(kelvo_command_get_context(command));
    char qname[NAME_BUFFER_SIZE];
    char topic[NAME_BUFFER_SIZE];
    int8_t timeout = 0;
    if (kelvo_in_stream_read_str(client->in_stream, qname) != 0 ||
        kelvo_in_stream_read_str(client->in_stream, topic) != 0 ||
        kelvo_in_stream_read(client->in_stream, &timeout, sizeof timeout) != 0) {
        return -1;
    }

    kelvo_queue_t* queue = kelvo_engine_get_queue(engine, qname);
    if (queue == nullptr) {
        return -1;
    }
    kelvo_message_t* message = nullptr;
    if (pop_in_slices(engine_ex(engine), client, queue, topic, timeout, &message) == PopWait::peer_gone) {
        errno = 0;  // nothing worth printing: the worker just closes the connection
        return -1;
    }

    if (client->out_stream != nullptr) {
        kelvo_out_stream_destroy(&client->out_stream);
    }
    client->out_stream = kelvo_out_stream_create(client->socketfd);
    if (client->out_stream == nullptr) {
        kelvo_message_destroy(&message);
        print_system_error();
        return -1;
    }
    int appended = kelvo_out_stream_append_message(client->out_stream, message);
    // The frame holds its own copy of the content.
    kelvo_message_destroy(&message);
    if (appended != 0) {
        print_system_error();
        return -1;
    }
    return 0;
}
