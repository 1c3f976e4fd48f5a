#pragma once
// TCP plumbing shared by the peer-to-peer and RPC layers: owned sockets,
// address resolution ("host:port"), listening, connecting, whole writes and a
// buffered line reader. Every failure is a value carrying the system's text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zlt_node::net {

/// "<system description> (os error N)" for an errno value.
std::string os_error_text(int error_number);

/// An owned socket descriptor, closed when the owner goes away.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// Resolves `address` and binds the first resolved address that binds, with
/// address reuse and a backlog of 128. The last attempt's error counts; an
/// address that resolves to nothing fails with "could not resolve to any addresses".
std::expected<Socket, std::string> bind_listener(std::string_view address);

/// Resolves `address` and connects to the first resolved address that accepts,
/// giving each attempt at most `timeout`.
std::expected<Socket, std::string> connect_to(std::string_view address,
                                              std::chrono::milliseconds timeout);

/// Waits for the next connection on `listener`.
std::expected<Socket, std::string> accept_connection(const Socket& listener);


/// The remote address: "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6; nothing
/// when the system cannot tell.
std::optional<std::string> peer_address(const Socket& socket);

/// The local port a socket is bound to (tests bind port 0).
std::optional<unsigned> local_port(const Socket& socket);

/// A second descriptor for the same connection (one handle reads, one writes).
std::expected<Socket, std::string> duplicate(const Socket& socket);

/// Read and write time-outs on a connected socket.
std::expected<void, std::string> set_read_timeout(const Socket& socket, std::chrono::milliseconds timeout);
std::expected<void, std::string> set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout);

/// Writes every byte of `bytes`, retrying short writes.
std::expected<void, std::string> write_all(const Socket& socket, std::string_view bytes);

/// One read of at most `max_bytes`; an empty result means the peer closed.
std::expected<std::string, std::string> read_some(const Socket& socket, std::size_t max_bytes);

/// Reads lines through an 8192-byte buffer. A line ends with a line feed
/// (kept in the result) or at the end of the stream.
class LineReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    /// `max_line_bytes` bounds one line (its line feed included); a longer line
    /// is an error, so a peer cannot make the reader grow without end.
    LineReader(Socket socket, std::size_t max_line_bytes);

    /// The next line; nothing when the stream ended before any byte of a line.
    std::expected<std::optional<std::string>, std::string> read_line();

private:
    Socket socket_;
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t begin_ = 0;  // first unread byte in buffer_
};

/// Bounds the number of connection threads. A Slot is held for a connection's
/// whole life and gives its place back when destroyed.
class ConnectionSlots {
public:
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class ConnectionSlots;
        explicit Slot(ConnectionSlots* owner) : owner_(owner) {}
        ConnectionSlots* owner_;
    };

    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

    /// A slot, or nothing when `capacity` connections are already served.
    std::optional<Slot> try_acquire();

private:
    std::size_t capacity_;
    std::atomic<std::size_t> in_use_{0};
};

/// Starts a detached thread running `work`; the failure to start one is a value.
std::expected<void, std::string> spawn_detached(std::function<void()> work);

/// What a listener does with the events of its accept loop.
struct AcceptHandlers {
    /// An accept failed; the loop pauses briefly, then goes on.
    std::function<void(const std::string& error)> on_accept_error;
    /// A connection beyond the limit; it is closed once this returns.
    std::function<void(const Socket& connection)> on_refused;
    /// A connection within the limit, with the slot it must keep for its life.
    std::function<void(Socket connection, ConnectionSlots::Slot slot)> on_connection;
};

/// Accepts connections on `listener` for ever, at most `max_connections` of
/// them served at once.
[[noreturn]] void accept_forever(const Socket& listener, std::size_t max_connections,
                                 const AcceptHandlers& handlers);

}  // namespace zlt_node::net
