#include "utils.h"

#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

/* A peer can make the server fail on purpose as often as it likes; its
 * diagnostics must cost the host at most this many events a second. */
constexpr int events_per_window = 5;
constexpr auto window_length = std::chrono::seconds(1);

/* Fixed windows: the first event after a window has run out opens the next
 * one and reports what the last one held back. Static storage and a mutex
 * with a constexpr constructor: nothing here allocates. */
struct limiter {
    std::mutex lock;
    bool open = false;
    std::chrono::steady_clock::time_point window_start{};
    int admitted = 0;
    unsigned long long suppressed_lines = 0;
};

limiter diag_limiter;

/* Writes every byte of the vector to standard error, retrying interrupted
 * and short writes. Failures are dropped: there is nowhere left to report. */
void write_stderr(iovec* iov, int count) {
    while (count > 0) {
        ssize_t n = writev(STDERR_FILENO, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

/* One event of `lines` lines, given as up to two pieces written together so
 * that threads writing at once cannot split it. The write happens outside the
 * lock: a host that stops reading its stderr then blocks only the few
 * admitted writers, never the suppressed ones. */
void diag_event(const char* first, size_t first_len, const char* second, size_t second_len,
                unsigned lines) {
    const int saved_errno = errno;
    const auto now = std::chrono::steady_clock::now();
    unsigned long long report = 0;
    bool admit;
    {
        std::lock_guard<std::mutex> guard(diag_limiter.lock);
        if (!diag_limiter.open || now - diag_limiter.window_start >= window_length) {
            report = diag_limiter.suppressed_lines;
            diag_limiter.open = true;
            diag_limiter.window_start = now;
            diag_limiter.admitted = 0;
            diag_limiter.suppressed_lines = 0;
        }
        admit = diag_limiter.admitted < events_per_window;
        if (admit) {
            diag_limiter.admitted++;
        } else {
            diag_limiter.suppressed_lines += lines;
        }
    }

    char note[64];
    iovec iov[3];
    int count = 0;
    if (report > 0) {
        int n = std::snprintf(note, sizeof(note), "(%llu similar lines suppressed)\n", report);
        iov[count++] = {note, static_cast<size_t>(n)};
    }
    if (admit) {
        iov[count++] = {const_cast<char*>(first), first_len};
        if (second_len > 0) iov[count++] = {const_cast<char*>(second), second_len};
    }
    write_stderr(iov, count);
    errno = saved_errno;
}

/* strerror_r comes in two flavours; either way the text ends up in a
 * caller's buffer or a static string, never in memory shared with strerror. */
[[maybe_unused]] const char* strerror_text(int result, const char* buf) {
    return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

} // namespace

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

void kelvo_diag_line(const char* text) {
    if (text == nullptr) return;
    const size_t len = std::strlen(text);
    const bool has_newline = len > 0 && text[len - 1] == '\n';
    diag_event(text, len, "\n", has_newline ? 0 : 1, 1);
}

void print_system_error(void) {
    int err = errno;
    // EAGAIN is how a non-blocking socket says "nothing more for now": not
    // worth a line.
    if (err == 0 || err == EAGAIN || err == EWOULDBLOCK) {
        return;
    }
    // The two lines perror("") and the number line used to make, as one
    // event: a flood of them is limited as a whole, never split in half.
    char text_buf[128];
    const char* text = strerror_text(strerror_r(err, text_buf, sizeof(text_buf)), text_buf);
    char line[256];
    int n = std::snprintf(line, sizeof(line), "%s\nSystem error:%d-%s\n", text, err, "");
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    diag_event(line, len, nullptr, 0, 2);
    // Leave errno as the caller saw it, in case it wants to act on it.
    errno = err;
}
