#include "utils.h"

#include <bit>
#include <cerrno>
#include <cstdio>

char detect_host_endian(void) {
    return std::endian::native == std::endian::little ? KELVO_ENDIAN_LITTLE : KELVO_ENDIAN_BIG;
}

// Only 'B' means "reverse": every host this runs on stores integers least
// significant byte first, so 'L' and any unknown flag are taken as stored.
int16_t convert_int16(char endian, int16_t value) {
    if (endian != KELVO_ENDIAN_BIG) {
        return value;
    }
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(value)));
}

int32_t convert_int32(char endian, int32_t value) {
    if (endian != KELVO_ENDIAN_BIG) {
        return value;
    }
    return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value)));
}

int64_t convert_int64(char endian, int64_t value) {
    if (endian != KELVO_ENDIAN_BIG) {
        return value;
    }
    return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(value)));
}

void print_system_error(void) {
    int err = errno;
    // EAGAIN is how a non-blocking socket says "nothing more for now": not
    // worth a line on the console.
    if (err == 0 || err == EAGAIN || err == EWOULDBLOCK) {
        return;
    }
    perror("");
    printf("System error:%d-%s\n", err, "");
    // The host process may be a Python program whose stdout is a pipe; a
    // diagnostic still sitting in our buffer when it dies is no diagnostic.
    fflush(stdout);
    // Leave errno as the caller saw it, in case it wants to act on it.
    errno = err;
}
