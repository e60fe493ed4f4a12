#include "array_list.h"

// Placeholder bodies: this module is being written.

kelvo_array_list_t* kelvo_array_list_create(release_func_t release) { return {}; }
int kelvo_array_list_append(kelvo_array_list_t* list, void* data) { return {}; }
void* kelvo_array_list_get(kelvo_array_list_t* list, size_t index) { return {}; }
int kelvo_array_list_set(kelvo_array_list_t* list, size_t index, void* data) { return {}; }
size_t kelvo_array_list_size(kelvo_array_list_t* list) { return {}; }
void* kelvo_array_list_pop(kelvo_array_list_t* list, size_t index) { return {}; }
int kelvo_array_list_remove(kelvo_array_list_t* list, size_t index) { return {}; }
void kelvo_array_list_clear(kelvo_array_list_t* list) {}
void kelvo_array_list_destroy(kelvo_array_list_t** list) {}
