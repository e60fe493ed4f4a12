/*
 * Keeps a growable array of void pointers behind an opaque handle. Append gets room from
 * ensure_capacity, which alone reallocates, while pop closes the gap and hands the element back to
 * the caller. Remove is pop plus the release callback, and clear and destroy are built on remove.
 * Nothing here locks, so callers sharing a list must serialize their calls.
 */
#include "array_list.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct kelvo_array_list_ex_t {
    kelvo_array_list_t parent;
    size_t size;     /* elements in items[0] .. items[size - 1] */
    size_t capacity; /* spare slots after the elements, not the total */
    void** items;    /* null until the first append */
    release_func_t release;
};

constexpr size_t first_growth_step = 8;

// Valid only because parent is the first field, so the handle and the private record share one
// address.
inline kelvo_array_list_ex_t* ex(kelvo_array_list_t* list) {
    return reinterpret_cast<kelvo_array_list_ex_t*>(list);
}

} // namespace

/* Makes room for one more element, doubling a full storage (8 slots for an
 * empty one). On failure the old storage is kept as it was and -1 returned. */
static int ensure_capacity(kelvo_array_list_ex_t* ex) {
    if (ex->capacity > 0) return 0;
    // With 8 elements and no spare slot, step is 8: storage grows to 16 slots and capacity becomes
    // 8, the spare half only.
    size_t step = ex->size > 0 ? ex->size : first_growth_step;
    // Keeps the byte count passed to realloc from wrapping around size_t.
    if (step > SIZE_MAX / sizeof(void*) - ex->size) return -1;
    void* items = std::realloc(ex->items, (ex->size + step) * sizeof(void*));
    if (items == nullptr) return -1;
    ex->items = static_cast<void**>(items);
    ex->capacity = step;
    return 0;
}

kelvo_array_list_t* kelvo_array_list_create(release_func_t release) {
    auto* list = static_cast<kelvo_array_list_ex_t*>(std::malloc(sizeof(kelvo_array_list_ex_t)));
    if (list == nullptr) return nullptr;
    list->size = 0;
    list->capacity = 0;
    list->items = nullptr;
    list->release = release;
    return &list->parent;
}

// Returns the new element count, so the first append gives 1 and the new element's index is the
// result minus one.
int kelvo_array_list_append(kelvo_array_list_t* base, void* data) {
    kelvo_array_list_ex_t* list = ex(base);
    /* The count is returned as an int; refuse to grow past what it can say. */
    if (list->size >= static_cast<size_t>(INT_MAX)) return -1;
    if (ensure_capacity(list) != 0) return -1;
    list->items[list->size] = data;
    list->size++;
    list->capacity--;
    return static_cast<int>(list->size);
}

void* kelvo_array_list_get(kelvo_array_list_t* base, size_t index) {
    kelvo_array_list_ex_t* list = ex(base);
    return index < list->size ? list->items[index] : nullptr;
}

int kelvo_array_list_set(kelvo_array_list_t* base, size_t index, void* data) {
    kelvo_array_list_ex_t* list = ex(base);
    if (index >= list->size) return -1;
    list->items[index] = data;
    return 0;
}

size_t kelvo_array_list_size(kelvo_array_list_t* list) { return ex(list)->size; }

void* kelvo_array_list_pop(kelvo_array_list_t* base, size_t index) {
    kelvo_array_list_ex_t* list = ex(base);
    if (index >= list->size) return nullptr;
    void* item = list->items[index];
    size_t tail = list->size - index - 1;
    // The ranges overlap, hence memmove. Popping index 1 of 4 moves two pointers down.
    if (tail > 0) std::memmove(&list->items[index], &list->items[index + 1], tail * sizeof(void*));
    list->size--;
    // The freed slot becomes spare, so size plus capacity still equals the allocated slots;
    // storage never shrinks here.
    list->capacity++;
    return item;
}

int kelvo_array_list_remove(kelvo_array_list_t* base, size_t index) {
    kelvo_array_list_ex_t* list = ex(base);
    void* item = kelvo_array_list_pop(base, index);
    if (item == nullptr) return -1;
    // Runs after the slot is closed, so the callback sees a list that no longer holds the item.
    if (list->release != nullptr) list->release(item);
    return 0;
}

void kelvo_array_list_clear(kelvo_array_list_t* base) {
    kelvo_array_list_ex_t* list = ex(base);
    while (list->size > 0) kelvo_array_list_remove(base, list->size - 1);
}

void kelvo_array_list_destroy(kelvo_array_list_t** base) {
    if (base == nullptr || *base == nullptr) return;
    kelvo_array_list_clear(*base);
    kelvo_array_list_ex_t* list = ex(*base);
    std::free(list->items);
    std::free(list);
    *base = nullptr;
}
