#include "message.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

kelvo_message_t* kelvo_message_create_ex(uint64_t address, void* data, size_t size) {
    auto* message = static_cast<kelvo_message_t*>(malloc(sizeof(kelvo_message_t)));
    if (message == nullptr) {
        return nullptr;
    }
    message->creation_date = time(nullptr);
    message->address = address;
    message->size = static_cast<int32_t>(size);
    message->deliveries = 0;
    message->content = data;
    message->id = 0;
    return message;
}

/* Where the content of a record made by kelvo_message_create_copy lies:
 * right behind the record, in the same block. */
static void* inline_content(kelvo_message_t* message) {
    return message + 1;
}

kelvo_message_t* kelvo_message_create_copy(uint64_t address, const void* data, size_t size) {
    auto* message = static_cast<kelvo_message_t*>(malloc(sizeof(kelvo_message_t) + size));
    if (message == nullptr) {
        return nullptr;
    }
    message->creation_date = time(nullptr);
    message->address = address;
    message->size = static_cast<int32_t>(size);
    message->deliveries = 0;
    message->content = size > 0 ? inline_content(message) : nullptr;
    message->id = 0;
    if (size > 0) {
        memcpy(message->content, data, size);
    }
    return message;
}

kelvo_message_t* kelvo_message_create(const char* content) {
    size_t size = strlen(content) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy, content, size);
    kelvo_message_t* message = kelvo_message_create_ex(0, copy, size);
    if (message == nullptr) {
        free(copy);
    }
    return message;
}

void kelvo_message_destroy(kelvo_message_t** message) {
    if (message == nullptr || *message == nullptr) {
        return;
    }
    // A record of size 0 never owns its content: creators hand empty
    // messages no buffer (or one they still own), so nothing is freed here.
    if ((*message)->size > 0 && (*message)->content != nullptr && (*message)->content != inline_content(*message)) {
        free((*message)->content);
    }
    free(*message);
    *message = nullptr;
}
