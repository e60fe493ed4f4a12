/* command.h - one entry of the engine's command table: a key and the handler
 * that remote requests with that key are dispatched to. */
#ifndef KELVO_COMMAND_H
#define KELVO_COMMAND_H

#include "ioloop_linux.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_command_t {
} kelvo_command_t;

/* 0 on success, -1 when the request failed (the connection is then closed). */
typedef int (*handle_func_t)(kelvo_command_t* command, kelvo_remote_client_t* client);

/* A command answering to `fixed_key`. NULL when out of memory. */
KELVO_API kelvo_command_t* kelvo_command_create(int64_t fixed_key, handle_func_t handle_func, void* context);
/* The creation key, narrowed to its low 32 bits. */
KELVO_API int kelvo_command_get_fixed_key(kelvo_command_t* base);
/* Changes the key the command answers to; always 0. */
KELVO_API int kelvo_command_set_key(kelvo_command_t* base, int64_t key);
KELVO_API int64_t kelvo_command_get_key(kelvo_command_t* base);
KELVO_API void* kelvo_command_get_context(kelvo_command_t* base);
/* The handler's result, unchanged. */
KELVO_API int kelvo_command_handle(kelvo_command_t* base, kelvo_remote_client_t* client);
/* Frees the command and sets *base to NULL; always 0. */
KELVO_API int kelvo_command_destroy(kelvo_command_t** base);
/* Release adapter for the engine's command list. */
KELVO_API void engine_release_command(void* ptr);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_COMMAND_H */
