/*
 * Wraps a non-blocking eventfd as a wake-up counter and waits on it together with a socket in a
 * single poll(2) call. wake() adds one to the counter and clear() reads it back to zero.
 * wait_readable_or_woken reports which descriptor became ready or that the deadline passed, and
 * at_end_of_stream peeks without consuming.
 */
#include "platform/wake_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace zlt_node::net {

std::expected<WakeEvent, std::string> WakeEvent::make() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) return last_os_error();
    return WakeEvent(std::move(fd));
}

void WakeEvent::wake() const noexcept {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which still means "woken".
    [[maybe_unused]] const ssize_t written = ::write(fd_.fd(), &one, sizeof one);
}

void WakeEvent::clear() const noexcept {
    std::uint64_t count = 0;
    // Non-blocking: nothing pending is no error worth telling.
    [[maybe_unused]] const ssize_t read = ::read(fd_.fd(), &count, sizeof count);
}

std::expected<WaitEnd, std::string> wait_readable_or_woken(const Socket& socket, const WakeEvent& event,
                                                           std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Rounds up, so a deadline 0.4 ms away waits 1 ms instead of ending early. A past deadline
        // clamps to 0 and a far one to INT32_MAX.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
        std::array<pollfd, 2> watched{{{socket.fd(), POLLIN, 0}, {event.fd(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), watched.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // POLLHUP and POLLERR come without being asked for: a read then ends.
        if (watched[0].revents != 0) return WaitEnd::readable;
        if (watched[1].revents != 0) return WaitEnd::woken;
        // A timeout with a non-zero wait loops once more, so the deadline is reported only after a
        // zero-length poll finds nothing ready.
        if (wait_ms == 0) return WaitEnd::deadline;
    }
}

bool at_end_of_stream(const Socket& socket) {
    char byte = 0;
    while (true) {
        const ssize_t peeked = ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) return false;
        if (peeked == 0) return true;
        if (errno == EINTR) continue;
        // EAGAIN means the socket is open with nothing to read yet; any other error counts as
        // ended.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

}  // namespace zlt_node::net
