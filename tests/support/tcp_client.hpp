#pragma once
// A raw TCP client for tests: sends exact bytes and reads replies with
// time-outs, so requests can be malformed on purpose.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zlt_test {

using namespace std::chrono_literals;

class TcpClient {
public:
    /// Connects to 127.0.0.1:port (the test fails if it cannot).
    explicit TcpClient(unsigned port);
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    ~TcpClient();

    bool connected() const { return fd_ >= 0; }

    /// The client's own port, as the server sees it in the peer address.
    unsigned local_port() const;

    void send(std::string_view bytes);

    /// Sends what fits without waiting; false when the connection is gone.
    /// For floods, where a closed connection is expected.
    bool try_send(std::string_view bytes);

    /// Closes the sending side; the server sees the end of the stream.
    void shutdown_write();

    /// The next line including its line feed (or what came before the end of
    /// the stream); nothing on time-out or when the stream ended empty.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);

    /// Everything until the server closes the connection (or the time-out).
    std::string read_until_close(std::chrono::milliseconds timeout = 10s);

    /// True when nothing arrives within `wait` and the connection is still open.
    bool silent_for(std::chrono::milliseconds wait);

    /// True once the server has closed the connection (within `timeout`).
    bool closed_by_peer(std::chrono::milliseconds timeout = 10s);

private:
    /// One read into the buffer; false on time-out, end of stream or error.
    bool fill(std::chrono::milliseconds timeout);

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
};

/// Sends `request` on a new connection and returns everything the server
/// sends before it closes the connection.
std::string http_exchange(unsigned port, std::string_view request);

}  // namespace zlt_test
