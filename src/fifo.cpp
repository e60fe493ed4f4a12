#include "fifo.h"

// Placeholder bodies: this module is being written.

kelvo_fifo_t* kelvo_fifo_create(release_func_t release_func) { return {}; }
int kelvo_fifo_push(kelvo_fifo_t* fifo, void* data) { return {}; }
void* kelvo_fifo_pop(kelvo_fifo_t* fifo, int timeout) { return {}; }
void kelvo_fifo_destroy(kelvo_fifo_t** fifo) {}
