#include "command.h"

// Placeholder bodies: this module is being written.

kelvo_command_t* kelvo_command_create(int64_t fixed_key, handle_func_t handle_func, void* context) { return {}; }
int kelvo_command_get_fixed_key(kelvo_command_t* base) { return {}; }
int kelvo_command_set_key(kelvo_command_t* base, int64_t key) { return {}; }
int64_t kelvo_command_get_key(kelvo_command_t* base) { return {}; }
void* kelvo_command_get_context(kelvo_command_t* base) { return {}; }
int kelvo_command_handle(kelvo_command_t* base, kelvo_remote_client_t* client) { return {}; }
int kelvo_command_destroy(kelvo_command_t** base) { return {}; }
void engine_release_command(void* ptr) {}
