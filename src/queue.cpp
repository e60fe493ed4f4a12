#include "queue.h"

// Placeholder bodies: this module is being written.

kelvo_queue_t* kelvo_queue_create(const char* name) { return {}; }
int kelvo_queue_push(kelvo_queue_t* base, const char* topic, kelvo_message_t* message) { return {}; }
kelvo_message_t* kelvo_queue_pop(kelvo_queue_t* base, const char* topic, int timeout) { return {}; }
kelvo_fifo_t* kelvo_queue_remove_topic(kelvo_queue_t* base, const char* topic) { return {}; }
void kelvo_queue_destroy(kelvo_queue_t** base) {}
void release_message(void* message) {}
void release_fifo(void* fifo) {}
