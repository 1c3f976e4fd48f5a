/*
 * Builds listeners and outgoing connections on top of first_usable_address, passing bind_one or
 * connect_one as the attempt for each resolved address. Every socket is opened close-on-exec.
 * connect_one makes the socket non-blocking for the connect, waits in finish_connect with poll,
 * and makes it blocking again before returning it, so callers get an ordinary blocking socket.
 */
#include "platform/connections.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/address_lookup.hpp"
#include "platform/socket_options.hpp"

namespace zlt_node::net {
namespace {

constexpr int kListenBacklog = 128;

std::expected<Socket, std::string> open_socket(const addrinfo& info) {
    // SOCK_CLOEXEC keeps the descriptor out of any program started through exec.
    Socket socket(::socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC, info.ai_protocol));
    if (!socket.valid()) return last_os_error();
    return socket;
}

std::expected<Socket, std::string> bind_one(const addrinfo& info) {
    auto socket = open_socket(info);
    if (!socket) return socket;
    if (auto reused = allow_address_reuse(*socket); !reused) return std::unexpected(reused.error());
    // On any failure the Socket is destroyed on return, closing it, and the next resolved address
    // is tried.
    if (::bind(socket->fd(), info.ai_addr, info.ai_addrlen) != 0) return last_os_error();
    if (::listen(socket->fd(), kListenBacklog) != 0) return last_os_error();
    return socket;
}

// Waits for a non-blocking connect under way; gives its outcome.
std::expected<void, std::string> finish_connect(int fd, std::chrono::milliseconds timeout) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return last_os_error();
    // A return of 0 means the time ran out; it is reported with the system's ETIMEDOUT text.
    if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only shows that the connect has ended; SO_ERROR tells whether it succeeded, for
    // example holding ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_os_error();
    if (error != 0) return std::unexpected(os_error_text(error));
    return {};
}

// Connects without blocking past `timeout`: a black-holed address must not
// hold its thread for the minutes the system would wait.
std::expected<Socket, std::string> connect_one(const addrinfo& info, std::chrono::milliseconds timeout) {
    auto socket = open_socket(info);
    if (!socket) return socket;
    if (auto set = set_blocking(*socket, false); !set) return std::unexpected(set.error());
    // A connect that completes at once skips the wait entirely.
    if (::connect(socket->fd(), info.ai_addr, info.ai_addrlen) != 0) {
        // EINPROGRESS is the usual answer of a non-blocking connect still under way; any other
        // error fails this address.
        if (errno != EINPROGRESS) return last_os_error();
        if (auto connected = finish_connect(socket->fd(), timeout); !connected) {
            return std::unexpected(connected.error());
        }
    }
    if (auto set = set_blocking(*socket, true); !set) return std::unexpected(set.error());
    return socket;
}

}  // namespace

std::expected<Socket, std::string> bind_listener(std::string_view address) {
    return first_usable_address(address, /*passive=*/true, bind_one);
}

std::expected<Socket, std::string> connect_to(std::string_view address, std::chrono::milliseconds timeout) {
    return first_usable_address(address, /*passive=*/false,
                                [timeout](const addrinfo& info) { return connect_one(info, timeout); });
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
    while (true) {
        // The peer's address is not asked for here; peer_address can read it later. Only EINTR
        // retries, and any other error is returned.
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return last_os_error();
    }
}

}  // namespace zlt_node::net
