// Helpers shared by the tests that speak the wire protocol to an engine.
#ifndef KELVO_TESTS_WIRE_HELPERS_H
#define KELVO_TESTS_WIRE_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds one frame the way a little-endian sender writes it; `flag` lets a
// test put another byte-order flag in front of the same bytes.
class Frame {
  public:
    template <typename T> Frame& num(T value) {
        body_.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Frame& key(int64_t value) { return num(value); }
    Frame& str(std::string_view text) {
        num(static_cast<int16_t>(text.size()));
        return raw(text);
    }
    Frame& raw(std::string_view bytes) {
        body_.append(bytes);
        return *this;
    }
    std::string bytes(char flag = 'L') const {
        std::string out(1, flag);
        int32_t length = static_cast<int32_t>(body_.size());
        out.append(reinterpret_cast<const char*>(&length), sizeof length);
        return out + body_;
    }

  private:
    std::string body_;
};

inline Frame push_frame(std::string_view queue, std::string_view topic, std::string_view content) {
    return Frame().key(0).str(queue).str(topic).num(static_cast<int32_t>(content.size())).raw(content);
}

inline Frame pop_frame(std::string_view queue, std::string_view topic, int8_t timeout) {
    return Frame().key(1).str(queue).str(topic).num(timeout);
}

// A TCP port on 127.0.0.1 that nothing listens on right now, or -1.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace wire

#endif  // KELVO_TESTS_WIRE_HELPERS_H
