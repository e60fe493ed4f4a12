/* array_list.h - growable array of untyped pointers.
 *
 * `capacity` counts spare slots, not the total; storage doubles when full and
 * never shrinks. No lock. */
#ifndef KELVO_ARRAY_LIST_H
#define KELVO_ARRAY_LIST_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelvo_array_list_t {
} kelvo_array_list_t;

/* An empty list without storage; NULL when out of memory. */
KELVO_API kelvo_array_list_t* kelvo_array_list_create(release_func_t release);
/* Returns the new element count, or -1 when storage cannot grow (unchanged). */
KELVO_API int kelvo_array_list_append(kelvo_array_list_t* list, void* data);
/* The element at `index`, or NULL when out of range. */
KELVO_API void* kelvo_array_list_get(kelvo_array_list_t* list, size_t index);
/* Overwrites without releasing the old element. -1 when out of range. */
KELVO_API int kelvo_array_list_set(kelvo_array_list_t* list, size_t index, void* data);
KELVO_API size_t kelvo_array_list_size(kelvo_array_list_t* list);
/* Takes the element out (the caller owns it), moving later elements down
 * one slot; NULL when out of range. */
KELVO_API void* kelvo_array_list_pop(kelvo_array_list_t* list, size_t index);
/* Pops and releases; -1 when the popped value is NULL (out of range, or a
 * slot that held NULL, which is taken out all the same). */
KELVO_API int kelvo_array_list_remove(kelvo_array_list_t* list, size_t index);
/* Removes from the end until empty, so elements are released last first and
 * nothing is ever moved. The storage is kept for later appends. */
KELVO_API void kelvo_array_list_clear(kelvo_array_list_t* list);
/* Clears, frees storage and record, sets *list to NULL. NULL is a no-op. */
KELVO_API void kelvo_array_list_destroy(kelvo_array_list_t** list);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_ARRAY_LIST_H */
