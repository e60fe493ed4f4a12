/*
 * Keeps the private record behind a command handle: a fixed key, a changeable key, a handler and
 * its context. Creation sets both keys to the same value, the handler is later run with the
 * command and a client, and destruction frees the record. Callers hold a pointer to the record's
 * first member, which the functions here cast back.
 */
#include "command.h"

#include <cstdlib>

struct kelvo_command_ex_t {
    kelvo_command_t parent;
    int64_t fixed_key;
    int64_t key;
    handle_func_t handle_func;
    void* context;
};

// Valid because parent is the first member, so both structs share one address; base must come from
// kelvo_command_create.
static inline kelvo_command_ex_t* command_ex(kelvo_command_t* base) {
    return reinterpret_cast<kelvo_command_ex_t*>(base);
}

kelvo_command_t* kelvo_command_create(int64_t fixed_key, handle_func_t handle_func, void* context) {
    auto* command = static_cast<kelvo_command_ex_t*>(calloc(1, sizeof(kelvo_command_ex_t)));
    if (command == nullptr) {
        return nullptr;
    }
    command->fixed_key = fixed_key;
    command->key = fixed_key;
    command->handle_func = handle_func;
    command->context = context;
    return &command->parent;
}

int kelvo_command_get_fixed_key(kelvo_command_t* base) {
    // Narrowed on purpose: the low 32 bits, whatever the high ones hold.
    return static_cast<int>(static_cast<uint32_t>(command_ex(base)->fixed_key));
}

int kelvo_command_set_key(kelvo_command_t* base, int64_t key) {
    command_ex(base)->key = key;
    return 0;
}

int64_t kelvo_command_get_key(kelvo_command_t* base) {
    return command_ex(base)->key;
}

void* kelvo_command_get_context(kelvo_command_t* base) {
    return command_ex(base)->context;
}

int kelvo_command_handle(kelvo_command_t* base, kelvo_remote_client_t* client) {
    return command_ex(base)->handle_func(base, client);
}

int kelvo_command_destroy(kelvo_command_t** base) {
    if (base == nullptr || *base == nullptr) {
        return 0;
    }
    // Frees the record alone; what context points to is left as it is.
    free(command_ex(*base));
    *base = nullptr;
    return 0;
}

void engine_release_command(void* ptr) {
    auto* command = static_cast<kelvo_command_t*>(ptr);
    kelvo_command_destroy(&command);
}
