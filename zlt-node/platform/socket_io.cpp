/*
 * Carries out the socket reads and writes. read_some sizes a buffer to `max_bytes`, fills it with
 * one receive and trims it to what arrived; read_some_until first waits with wait_readable, then
 * does the same single read. Every read failure goes through read_error, which marks EAGAIN as
 * timed_out, so an expired socket read time-out and a passed deadline look alike to callers.
 */
#include "platform/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace zlt_node::net {
namespace {

// A failed read, told apart by whether it waited in vain.
std::unexpected<ReadError> read_error(int error_number) {
    // recv gives EAGAIN when a read time-out expires, and wait_readable passes EAGAIN for a passed
    // deadline, so both come out as timed_out.
    const auto kind = error_number == EAGAIN ? ReadError::Kind::timed_out : ReadError::Kind::failed;
    return std::unexpected(ReadError{kind, os_error_text(error_number)});
}

}  // namespace

std::expected<Socket, std::string> duplicate(const Socket& socket) {
    // The copy is closed on exec, as the original descriptor's flags do not carry over to it.
    Socket copy(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return last_os_error();
    return copy;
}

std::expected<void, std::string> write_all(const Socket& socket, std::string_view bytes) {
    return send_all(socket.fd(), bytes);
}

std::expected<std::string, ReadError> read_some(const Socket& socket, std::size_t max_bytes) {
    std::string buffer(max_bytes, '\0');
    auto received = receive(socket.fd(), buffer);
    if (!received) return std::unexpected(std::move(received.error()));
    buffer.resize(*received);
    return buffer;
}

std::expected<std::string, ReadError> read_some_until(const Socket& socket, std::size_t max_bytes,
                                                      std::chrono::steady_clock::time_point deadline) {
    if (auto ready = wait_readable(socket.fd(), deadline); !ready) return std::unexpected(ready.error());
    return read_some(socket, max_bytes);
}

std::expected<void, ReadError> wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Rounded up so that, say, 0.3 ms left becomes a 1 ms poll instead of a zero-wait one that
        // would end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // A passed deadline gives a negative count, clamped to 0, so poll only checks what is
        // already there.
        const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
        const int ready = ::poll(&waiting, 1, wait_ms);
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return read_error(errno);
        // Only a zero-wait poll that found nothing ends as timed out; a poll that timed out or was
        // interrupted with time left loops and recomputes the rest.
        if (ready == 0 && wait_ms == 0) return read_error(EAGAIN);
    }
}

std::expected<std::size_t, ReadError> receive(int fd, std::span<char> buffer) {
    while (true) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero bytes is the peer closing, passed on as an empty read.
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno != EINTR) return read_error(errno);
    }
}

}  // namespace zlt_node::net
