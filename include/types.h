/* types.h - types shared by every kelvo core module.
 *
 * Each module publishes an empty record as its handle; the module's own
 * source keeps a private record whose first field is that empty record, so a
 * handle and its private record share one address. Callers only ever hold
 * pointers to handles. */
#ifndef KELVO_TYPES_H
#define KELVO_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Every kelvo_ function is part of the shared object's interface, even when
 * the rest of the object is built with hidden visibility. */
#define KELVO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Frees one stored element, key or value. */
typedef void (*release_func_t)(void* ptr);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_TYPES_H */
