#include "linked_list.h"

// Placeholder bodies: this module is being written.

kelvo_linked_list_t* kelvo_linked_list_create_ex(release_func_t release, kelvo_linked_list_on_insert_func_t on_insert, void* insert_context, kelvo_linked_list_on_remove_func_t on_remove, void* remove_context) { return {}; }
kelvo_linked_list_t* kelvo_linked_list_create(release_func_t release) { return {}; }
int kelvo_linked_list_append(kelvo_linked_list_t* list, void* data) { return {}; }
kelvo_linked_list_node_t* kelvo_linked_list_get_node(kelvo_linked_list_t* list, size_t index) { return {}; }
void* kelvo_linked_list_get(kelvo_linked_list_t* list, size_t index) { return {}; }
int kelvo_linked_list_set(kelvo_linked_list_t* list, size_t index, void* data) { return {}; }
size_t kelvo_linked_list_size(kelvo_linked_list_t* list) { return {}; }
void* kelvo_linked_list_pop(kelvo_linked_list_t* list, size_t pos) { return {}; }
void kelvo_linked_list_remove(kelvo_linked_list_t* list, size_t pos) {}
void kelvo_linked_list_clear(kelvo_linked_list_t* list) {}
void kelvo_linked_list_destroy(kelvo_linked_list_t** list) {}
