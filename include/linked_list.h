/* linked_list.h - doubly linked list of untyped pointers, by position.
 *
 * No lock: the owner serialises access. Lookups walk from the nearer end, so
 * both ends cost nothing, which is all the FIFO needs. */
#ifndef KELVO_LINKED_LIST_H
#define KELVO_LINKED_LIST_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_linked_list_t {
} kelvo_linked_list_t;

typedef struct _kelvo_linked_list_node_t {
    void* data;
    struct _kelvo_linked_list_node_t* next;
    struct _kelvo_linked_list_node_t* prev;
} kelvo_linked_list_node_t;

typedef void (*kelvo_linked_list_on_insert_func_t)(kelvo_linked_list_t* list, void* context,
                                                   size_t pos, void* data);
typedef void (*kelvo_linked_list_on_remove_func_t)(kelvo_linked_list_t* list, void* context,
                                                   size_t pos, void* data);

/* An empty list; `release` (may be NULL) frees displaced elements, the hooks
 * (may be NULL) see every append and every unlink. NULL when out of memory. */
KELVO_API kelvo_linked_list_t* kelvo_linked_list_create_ex(release_func_t release,
                                                           kelvo_linked_list_on_insert_func_t on_insert,
                                                           void* insert_context,
                                                           kelvo_linked_list_on_remove_func_t on_remove,
                                                           void* remove_context);
/* The same without hooks. */
KELVO_API kelvo_linked_list_t* kelvo_linked_list_create(release_func_t release);

/* Adds `data` at the end; on_insert then sees its position (the old size)
 * and the new size. 0, or -1 when the node cannot be allocated (list
 * unchanged, no hook). */
KELVO_API int kelvo_linked_list_append(kelvo_linked_list_t* list, void* data);
/* The node at `index`, or NULL when index >= size. Both ends cost nothing. */
KELVO_API kelvo_linked_list_node_t* kelvo_linked_list_get_node(kelvo_linked_list_t* list, size_t index);
/* NULL when out of range (a stored NULL looks the same). */
KELVO_API void* kelvo_linked_list_get(kelvo_linked_list_t* list, size_t index);
/* Replaces and releases the previous element (unless NULL or the same
 * pointer); no hook runs. -1 when out of range, and nothing is released. */
KELVO_API int kelvo_linked_list_set(kelvo_linked_list_t* list, size_t index, void* data);
KELVO_API size_t kelvo_linked_list_size(kelvo_linked_list_t* list);
/* Unlinks and returns the element, which now belongs to the caller and is
 * not released; on_remove sees `pos` and the reduced size. NULL when out of
 * range (a stored NULL looks the same). */
KELVO_API void* kelvo_linked_list_pop(kelvo_linked_list_t* list, size_t pos);
/* Pops and releases the element (if non-NULL and the list has `release`). */
KELVO_API void kelvo_linked_list_remove(kelvo_linked_list_t* list, size_t pos);
/* Removes from the front until empty: elements are released oldest first
 * and on_remove sees position 0 each time. */
KELVO_API void kelvo_linked_list_clear(kelvo_linked_list_t* list);
/* Clears, frees and sets *list to NULL. NULL *list is a no-op. */
KELVO_API void kelvo_linked_list_destroy(kelvo_linked_list_t** list);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_LINKED_LIST_H */
