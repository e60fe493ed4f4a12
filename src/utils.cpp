#include "utils.h"

// Placeholder bodies: this module is being written.

char detect_host_endian(void) { return {}; }
int16_t convert_int16(char endian, int16_t value) { return {}; }
int32_t convert_int32(char endian, int32_t value) { return {}; }
int64_t convert_int64(char endian, int64_t value) { return {}; }
void print_system_error(void) {}
