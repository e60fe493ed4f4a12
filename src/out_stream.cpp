#include "out_stream.h"

// Placeholder bodies: this module is being written.

kelvo_out_stream_t* kelvo_out_stream_create(int fd) { return {}; }
void kelvo_out_stream_destroy(kelvo_out_stream_t** base) {}
int kelvo_out_stream_append(kelvo_out_stream_t* base, const void* src, size_t size) { return {}; }
int kelvo_out_stream_append_str(kelvo_out_stream_t* base, const char* src) { return {}; }
int kelvo_out_stream_append_message(kelvo_out_stream_t* base, const kelvo_message_t* message) { return {}; }
size_t kelvo_out_stream_size(kelvo_out_stream_t* base) { return {}; }
size_t kelvo_out_stream_send(kelvo_out_stream_t* base) { return {}; }
