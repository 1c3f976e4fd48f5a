#pragma once
// Lines out of a stream of bytes: a splitter free of any socket, and a
// reader that takes them from a socket within its time limits.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/socket_io.hpp"

namespace zlt_node::net {

/// What a splitter gives for the next line.
struct SplitLine {
    enum class Kind {
        line,        // `text` holds it, its line feed kept
        incomplete,  // its end has not arrived yet
    };
    Kind kind = Kind::incomplete;
    std::string text;

    bool complete() const { return kind == Kind::line; }
    bool operator==(const SplitLine&) const = default;
};

/// What a reader gives for the next line.
struct LineRead {
    enum class Kind {
        line,           // `text` holds it, its line feed kept when it had one
        end_of_stream,  // the stream ended before any byte of a line
    };
    Kind kind = Kind::end_of_stream;
    std::string text;

    static LineRead of(std::string text) { return {Kind::line, std::move(text)}; }
    static LineRead ended() { return {}; }
    bool end_of_stream() const { return kind == Kind::end_of_stream; }
    bool operator==(const LineRead&) const = default;
};

/// Splits a stream of bytes into lines, free of any socket. A line ends with
/// a line feed (kept) or at the end of the stream.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }

    /// The next complete line, or that its end has not arrived; an error when
    /// the line (its line feed included) is longer than the limit, whether or
    /// not its end has arrived.
    std::expected<SplitLine, std::string> next_line();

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

    /// The next line, or the end of the stream before any byte of one. A line
    /// over the limit fails as `failed`.
    std::expected<LineRead, ReadError> read_line();

    /// The same, but the whole line must be in by `deadline` (the reader's
    /// own time-outs do not count); a deadline that passes fails as `timed_out`.
    std::expected<LineRead, ReadError> read_line_until(std::chrono::steady_clock::time_point deadline);

    /// True when bytes of a further line have already been read into the
    /// buffer: the peer sent more than the lines taken so far.
    bool holds_bytes() const { return !splitter_.between_lines(); }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    LineReader(int borrowed_fd, std::size_t max_line_bytes, LineTimeouts timeouts)
        : fd_(borrowed_fd), timeouts_(timeouts), splitter_(max_line_bytes) {}

    Deadline deadline(std::chrono::steady_clock::time_point call, Deadline first_byte) const;
    /// Reads the next line, waiting no later than `limit` says given the
    /// moment its first byte came (nothing before it has come).
    std::expected<LineRead, ReadError> read_line_within(const std::function<Deadline(Deadline first_byte)>& limit);

    Socket owned_;
    int fd_;
    LineTimeouts timeouts_;
    LineSplitter splitter_;
};

}  // namespace zlt_node::net
