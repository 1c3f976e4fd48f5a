/*
 * Sets socket options through setsockopt and fcntl, turning each failure into the system's text
 * with last_os_error.
 */
#include "platform/socket_options.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace zlt_node::net {
namespace {

std::expected<void, std::string> set_timeout(const Socket& socket, int option, std::chrono::milliseconds timeout) {
    // Splits the time-out into whole seconds and leftover microseconds for timeval: 1500 ms gives
    // tv_sec 1 and tv_usec 500000; zero gives a zero timeval, which the kernel takes as no
    // time-out.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>(micros.count());
    if (::setsockopt(socket.fd(), SOL_SOCKET, option, &value, sizeof value) != 0) return last_os_error();
    return {};
}

}  // namespace

std::expected<void, std::string> set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    return set_timeout(socket, SO_SNDTIMEO, timeout);
}

std::expected<void, std::string> allow_address_reuse(const Socket& socket) {
    const int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_os_error();
    return {};
}

std::expected<void, std::string> set_blocking(const Socket& socket, bool blocking) {
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0) return last_os_error();
    // Starts from the current flags so that only O_NONBLOCK changes and every other flag stays.
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(socket.fd(), F_SETFL, wanted) != 0) return last_os_error();
    return {};
}

}  // namespace zlt_node::net
