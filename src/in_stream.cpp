#include "in_stream.h"

// Placeholder bodies: this module is being written.

kelvo_in_stream_t* kelvo_in_stream_create(int fd) { return {}; }
void kelvo_in_stream_destroy(kelvo_in_stream_t** base) {}
size_t kelvo_in_stream_recv(kelvo_in_stream_t* base) { return {}; }
size_t kelvo_in_stream_size(kelvo_in_stream_t* base) { return {}; }
int kelvo_in_stream_read(kelvo_in_stream_t* base, void* dest, size_t size) { return {}; }
int kelvo_in_stream_read_int16(kelvo_in_stream_t* base, int16_t* dest) { return {}; }
int kelvo_in_stream_read_int32(kelvo_in_stream_t* base, int32_t* dest) { return {}; }
int kelvo_in_stream_read_int64(kelvo_in_stream_t* base, int64_t* dest) { return {}; }
int kelvo_in_stream_read_str(kelvo_in_stream_t* base, char* dest) { return {}; }
kelvo_message_t* kelvo_in_stream_read_message(kelvo_in_stream_t* base) { return {}; }
