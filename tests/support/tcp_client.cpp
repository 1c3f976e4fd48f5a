/*
 * A blocking loopback TCP client for tests, built around one receive buffer. fill is the only
 * place that reads the socket: it appends one chunk to buffer_ and sets eof_ on end of stream or
 * error. read_line, read_until_close, silent_for and closed_by_peer take data from that buffer or
 * wait on it, each against its own deadline. A failed connect or send is recorded as a non-fatal
 * test failure, so the test keeps running and its later reads return quickly.
 */
#include "support/tcp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace zlt_test {

TcpClient::TcpClient(unsigned port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        ::close(fd_);
        fd_ = -1;
        eof_ = true;  // nothing will ever arrive: readers must not wait for it
    }
}

TcpClient::~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
}

unsigned TcpClient::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

void TcpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test process. A partial send is allowed: the loop sends what is left on
        // its next pass.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "send failed: errno " << errno;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

bool TcpClient::try_send(std::string_view bytes) {
    if (fd_ < 0) return false;
    // With MSG_DONTWAIT, a full send buffer gives EAGAIN, which still counts as connected. Any
    // other error returns false.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
}

void TcpClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool TcpClient::fill(std::chrono::milliseconds timeout) {
    if (eof_ || fd_ < 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    // poll returns 0 on time-out and a negative value on error. Neither sets eof_, so a later call
    // may still read.
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv returns 0 on an orderly close. An error is treated as end of stream too, so no later
    // call touches the socket again.
    if (received <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(received));
    return true;
}

std::optional<std::string> TcpClient::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            // The line keeps its '\n', and the bytes after it stay buffered. For example, a buffer
            // holding "a\nb" returns "a\n" and keeps "b".
            std::string line = buffer_.substr(0, newline + 1);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each wait is given only the time left before the deadline. A fill that times out or hits
        // end of stream ends the loop.
        if (left.count() <= 0 || !fill(left)) break;
    }
    // At end of stream, an unterminated tail is returned as the last line. On time-out, it stays
    // in the buffer for the next call.
    if (eof_ && !buffer_.empty()) return std::exchange(buffer_, {});
    return std::nullopt;
}

std::string TcpClient::read_until_close(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the server did not close the connection in time";
            break;
        }
        // The result of fill is ignored. A time-out just loops back to check the deadline, and end
        // of stream sets eof_, which stops the loop.
        fill(left);
    }
    // Returns everything buffered, even after a time-out, including bytes left over from earlier
    // reads.
    return std::exchange(buffer_, {});
}

bool TcpClient::silent_for(std::chrono::milliseconds wait) {
    // Bytes already in the buffer count as something having arrived.
    if (!buffer_.empty()) return false;
    return !fill(wait) && !eof_;
}

bool TcpClient::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
        fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return eof_;
}

std::string http_exchange(unsigned port, std::string_view request) {
    TcpClient client(port);
    client.send(request);
    return client.read_until_close();
}

}  // namespace zlt_test
