#include "engine.h"

// Placeholder bodies: this module is being written.

kelvo_engine_t* kelvo_engine_create(const char* protocol, const char* host, int port, int num_threads) { return {}; }
int kelvo_engine_run(kelvo_engine_t* base) { return {}; }
int kelvo_engine_stop(kelvo_engine_t* base) { return {}; }
int kelvo_engine_execute(kelvo_engine_t* base, int64_t key, void* remote_client) { return {}; }
kelvo_queue_t* kelvo_engine_get_queue(kelvo_engine_t* base, const char* name) { return {}; }
void kelvo_engine_destroy(kelvo_engine_t** engine) {}
void kelvo_queue_release(void* value) {}
int engine_command_push(kelvo_command_t* command, kelvo_remote_client_t* client) { return {}; }
int engine_command_pop(kelvo_command_t* command, kelvo_remote_client_t* client) { return {}; }
