#pragma once
// TCP plumbing shared by the peer-to-peer and RPC layers: owned sockets,
// address resolution ("host:port"), listening, connecting, whole writes and a
// buffered line reader. Every failure is a value carrying the system's text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fd.hpp"

namespace zlt_node::net {

/// A connection or a listener: an owned descriptor like any other.
using Socket = UniqueFd;

/// Why a read failed. A read that waited in vain (an expired read time-out
/// or a deadline) is a failure of its own kind, which callers tell apart
/// without looking at the text; the text is what a console line says. A
/// peer that closes is no failure: reads give the end of the stream.
struct ReadError {
    enum class Kind { timed_out, failed };
    Kind kind;
    std::string text;

    bool timed_out() const { return kind == Kind::timed_out; }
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
std::expected<std::string, ReadError> read_some(const Socket& socket, std::size_t max_bytes);

/// One read of at most `max_bytes`, waiting no later than `deadline`; a
/// deadline that passes fails as an expired read time-out does.
std::expected<std::string, ReadError> read_some_until(const Socket& socket, std::size_t max_bytes,
                                                      std::chrono::steady_clock::time_point deadline);

/// Splits a stream of bytes into lines, free of any socket. A line ends with
/// a line feed (kept) or at the end of the stream.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }

    /// The next complete line, nothing while its end has not arrived, or an
    /// error when the line (its line feed included) is longer than the limit,
    /// whether or not its end has arrived.
    std::expected<std::optional<std::string>, std::string> next_line();

    /// At the end of the stream: the last line, which has no line feed.
    std::optional<std::string> take_rest();

    /// True while no byte of the next line has arrived.
    bool between_lines() const { return begin_ == buffer_.size(); }

private:
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t begin_ = 0;    // first byte of the next line
    std::size_t scanned_ = 0;  // bytes before this hold no line feed
};

/// How long a line reader waits. `idle` bounds the wait for the first byte of
/// a line; `line` bounds the whole line, counted from its first byte, or from
/// the start of the wait when `line_from_call` is set. Zero means no limit.
struct LineTimeouts {
    std::chrono::milliseconds idle{0};
    std::chrono::milliseconds line{0};
    bool line_from_call = false;
};

/// Reads lines through an 8192-byte buffer. A line ends with a line feed
/// (kept in the result) or at the end of the stream.
class LineReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    /// `max_line_bytes` bounds one line (its line feed included); a longer line
    /// is an error, so a peer cannot make the reader grow without end. This
    /// reader owns `socket`.
    LineReader(Socket socket, std::size_t max_line_bytes, LineTimeouts timeouts = {});

    /// The same over a socket that the caller keeps and writes to: one
    /// descriptor serves both directions.
    static LineReader borrowing(const Socket& borrowed, std::size_t max_line_bytes, LineTimeouts timeouts = {});

    /// The next line; nothing when the stream ended before any byte of a line.
    /// A line over the limit fails as `failed`.
    std::expected<std::optional<std::string>, ReadError> read_line();

    /// The same, but the whole line must be in by `deadline` (the reader's
    /// own time-outs do not count); a deadline that passes fails as `timed_out`.
    std::expected<std::optional<std::string>, ReadError> read_line_until(std::chrono::steady_clock::time_point deadline);

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    LineReader(int borrowed_fd, std::size_t max_line_bytes, LineTimeouts timeouts)
        : fd_(borrowed_fd), timeouts_(timeouts), splitter_(max_line_bytes) {}

    Deadline deadline(std::chrono::steady_clock::time_point call, Deadline first_byte) const;
    /// Reads the next line, waiting no later than `limit` says given the
    /// moment its first byte came (nothing before it has come).
    std::expected<std::optional<std::string>, ReadError> read_line_within(
        const std::function<Deadline(Deadline first_byte)>& limit);

    Socket owned_;
    int fd_;
    LineTimeouts timeouts_;
    LineSplitter splitter_;
};

/// What a server's connections come to, for its metrics: kept current by
/// the server's ConnectionSlots, read by anyone at any time.
struct ConnectionTally {
    /// Connections holding a place right now (evicted ones until their
    /// threads have closed them).
    std::atomic<std::size_t> open{0};
    /// Connections shut down so far to make room for a newcomer.
    std::atomic<std::uint64_t> evicted{0};
};

/// Bounds the number of connections a server serves at once. A Slot is held
/// for a connection's whole life and gives its place back when destroyed.
/// When all places are taken, a newcomer may take the place of the connection
/// that has waited longest without completing a request: that connection is
/// shut down, which ends its blocked read at once.
class ConnectionSlots {
public:
    class Slot {
    public:
        Slot(Slot&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

        /// From now on the connection waits for a request and may be evicted
        /// when it has waited longest.
        void waiting();
        /// The connection is working on a request and is not evicted.
        void busy();
        /// True once the connection was shut down to make room for another:
        /// what it reads or writes from then on means nothing.
        bool evicted() const;

    private:
        friend class ConnectionSlots;
        Slot(ConnectionSlots* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        ConnectionSlots* owner_;
        std::uint64_t id_;
    };

    /// `tally`, when given, is kept current and must outlive the slots.
    explicit ConnectionSlots(std::size_t capacity, ConnectionTally* tally = nullptr)
        : capacity_(capacity), tally_(tally) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    /// A slot, or nothing when `capacity` connections are already served.
    /// The slot is never evicted.
    std::optional<Slot> try_acquire();

    /// A slot for `connection`, which waits for its first request from now.
    /// At capacity, the waiting connection that has waited longest is shut
    /// down to make room (`evicted` tells); nothing when none is waiting, or
    /// while too many evicted connections have not closed yet.
    /// The caller keeps `connection` open for as long as the slot lives.
    struct Admission {
        std::optional<Slot> slot;
        bool evicted = false;
        std::size_t open = 0;  // connections served once this one is in
    };
    Admission admit(const Socket& connection);

private:
    // Evicted connections keep their descriptors until their threads have
    // seen the shutdown; at most this many such connections at once, so a
    // flood faster than those threads cannot pile descriptors up.
    static constexpr std::size_t kMaxClosing = 32;

    struct Entry {
        int fd;  // -1: never evicted
        bool waiting;
        bool closing;  // shut down, its thread not yet ended
        std::chrono::steady_clock::time_point since;
    };

    void release(std::uint64_t id);
    void set_waiting(std::uint64_t id, bool waiting);
    bool holds(std::uint64_t id);
    void count_open() const;

    std::size_t capacity_;
    ConnectionTally* tally_;
    std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
    std::uint64_t next_id_ = 0;               // guarded by mutex_
};

/// What a listener does with the events of its accept loop.
struct AcceptHandlers {
    /// An accept failed; the loop pauses briefly, then goes on.
    std::function<void(const std::string& error)> on_accept_error;
    /// The first connection of an episode at the limit: `newcomer` is closed
    /// unanswered once this returns (`evicted` false), or took the place of
    /// the connection that had waited longest (`evicted` true). The episode
    /// lasts until a connection is admitted without either while at most
    /// three quarters of the limit are in use.
    std::function<void(const Socket& newcomer, bool evicted)> on_limit_reached;
    /// A connection admitted, with the slot it must keep for its life; the
    /// slot must be given up before the connection is closed.
    std::function<void(Socket connection, ConnectionSlots::Slot slot)> on_connection;
    /// Kept current with the server's connections when given; must live as
    /// long as the loop.
    ConnectionTally* tally = nullptr;
};

/// Accepts connections on `listener` for ever, at most `max_connections` of
/// them served at once.
[[noreturn]] void accept_forever(const Socket& listener, std::size_t max_connections,
                                 const AcceptHandlers& handlers);

}  // namespace zlt_node::net
