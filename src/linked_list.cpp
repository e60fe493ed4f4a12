/*
 * Implements a doubly linked list of void pointers, addressed by zero-based index and handed out
 * as a base pointer that is cast back to a larger private struct. Lookup, replacement and removal
 * go through one node search, which also does the bounds check. Appending and popping keep the end
 * pointers and the size in step, then report the change through optional callbacks. Removing,
 * clearing and destroying build on popping and add the optional release function, so an element's
 * removal callback runs before its data is released.
 */
#include "linked_list.h"

#include <cstdlib>

namespace {

struct kelvo_linked_list_ex_t {
    // Must stay the first member: the cast in ex() relies on the base pointer and the full struct
    // sharing one address.
    kelvo_linked_list_t parent;
    // May be null, in which case the list never frees element data and ownership stays with the
    // caller.
    release_func_t release;
    size_t size;
    kelvo_linked_list_node_t* begin;
    kelvo_linked_list_node_t* end;
    kelvo_linked_list_on_insert_func_t on_insert;
    void* insert_context;
    kelvo_linked_list_on_remove_func_t on_remove;
    void* remove_context;
};

// Valid only for pointers that came from the create functions, since the full struct must really
// be there.
inline kelvo_linked_list_ex_t* ex(kelvo_linked_list_t* list) {
    return reinterpret_cast<kelvo_linked_list_ex_t*>(list);
}

}  // namespace

kelvo_linked_list_t* kelvo_linked_list_create_ex(release_func_t release,
                                                 kelvo_linked_list_on_insert_func_t on_insert,
                                                 void* insert_context,
                                                 kelvo_linked_list_on_remove_func_t on_remove,
                                                 void* remove_context) {
    auto* list = static_cast<kelvo_linked_list_ex_t*>(malloc(sizeof(kelvo_linked_list_ex_t)));
    if (list == nullptr) {
        return nullptr;
    }
    list->release = release;
    list->size = 0;
    list->begin = nullptr;
    list->end = nullptr;
    list->on_insert = on_insert;
    list->insert_context = insert_context;
    list->on_remove = on_remove;
    list->remove_context = remove_context;
    return &list->parent;
}

kelvo_linked_list_t* kelvo_linked_list_create(release_func_t release) {
    return kelvo_linked_list_create_ex(release, nullptr, nullptr, nullptr, nullptr);
}

// Returns -1 if the node can't be allocated; the list is then unchanged and data is not released,
// so the caller still has to deal with it.
int kelvo_linked_list_append(kelvo_linked_list_t* base, void* data) {
    kelvo_linked_list_ex_t* list = ex(base);
    auto* node = static_cast<kelvo_linked_list_node_t*>(malloc(sizeof(kelvo_linked_list_node_t)));
    if (node == nullptr) {
        return -1;
    }
    node->data = data;
    node->next = nullptr;
    node->prev = list->end;
    if (list->end != nullptr) {
        list->end->next = node;
    } else {
        list->begin = node;
    }
    list->end = node;
    // The old size is the new node's index: appending to a list of 3 reports position 3, and the
    // callback already sees a size of 4.
    size_t pos = list->size++;
    if (list->on_insert != nullptr) {
        list->on_insert(base, list->insert_context, pos, data);
    }
    return 0;
}

kelvo_linked_list_node_t* kelvo_linked_list_get_node(kelvo_linked_list_t* base, size_t index) {
    kelvo_linked_list_ex_t* list = ex(base);
    size_t n = list->size;
    if (index >= n) {
        return nullptr;
    }
    if (index == 0) {
        return list->begin;
    }
    if (index == n - 1) {
        return list->end;
    }
    // Walk from whichever end is nearer, so a lookup costs at most n / 2 steps.
    if (index <= n / 2) {
        kelvo_linked_list_node_t* node = list->begin;
        for (size_t pos = 0; node != nullptr && pos != index; pos++) {
            node = node->next;
        }
        return node;
    }
    kelvo_linked_list_node_t* node = list->end;
    // With n = 6 and index 4, this starts at position 5 and takes one step back.
    for (size_t pos = n - 1; node != nullptr && pos != index; pos--) {
        node = node->prev;
    }
    return node;
}

void* kelvo_linked_list_get(kelvo_linked_list_t* list, size_t index) {
    kelvo_linked_list_node_t* node = kelvo_linked_list_get_node(list, index);
    return node != nullptr ? node->data : nullptr;
}

int kelvo_linked_list_set(kelvo_linked_list_t* base, size_t index, void* data) {
    kelvo_linked_list_node_t* node = kelvo_linked_list_get_node(base, index);
    if (node == nullptr) {
        return -1;
    }
    void* previous = node->data;
    node->data = data;
    release_func_t release = ex(base)->release;
    // Storing the same pointer again must not release it, or the node would be left holding freed
    // data.
    if (release != nullptr && previous != nullptr && previous != data) {
        release(previous);
    }
    return 0;
}

size_t kelvo_linked_list_size(kelvo_linked_list_t* list) {
    return ex(list)->size;
}

// Hands the data to the caller without releasing it. A null result can mean a bad position or a
// stored null.
void* kelvo_linked_list_pop(kelvo_linked_list_t* base, size_t pos) {
    kelvo_linked_list_ex_t* list = ex(base);
    kelvo_linked_list_node_t* node = kelvo_linked_list_get_node(base, pos);
    if (node == nullptr) {
        return nullptr;
    }
    void* data = node->data;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    if (node == list->end) {
        list->end = node->prev;
    }
    if (node == list->begin) {
        list->begin = node->next;
    }
    if (--list->size == 0) {
        list->begin = nullptr;
        list->end = nullptr;
    }
    // Runs once the node is unlinked and the size reduced, so the callback sees the list without
    // the element while data is still intact.
    if (list->on_remove != nullptr) {
        list->on_remove(base, list->remove_context, pos, data);
    }
    free(node);
    return data;
}

void kelvo_linked_list_remove(kelvo_linked_list_t* base, size_t pos) {
    void* data = kelvo_linked_list_pop(base, pos);
    release_func_t release = ex(base)->release;
    if (release != nullptr && data != nullptr) {
        release(data);
    }
}

void kelvo_linked_list_clear(kelvo_linked_list_t* base) {
    while (ex(base)->size > 0) {
        // Index 0 takes the direct path to the first node, so no removal has to walk the list.
        kelvo_linked_list_remove(base, 0);
    }
}

void kelvo_linked_list_destroy(kelvo_linked_list_t** list) {
    if (list == nullptr || *list == nullptr) {
        return;
    }
    kelvo_linked_list_clear(*list);
    free(ex(*list));
    *list = nullptr;
}
