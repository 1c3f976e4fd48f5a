/*
 * Turns a byte stream into lines in two layers: LineSplitter keeps received bytes and cuts
 * complete lines out of them, and LineReader feeds it from a descriptor, polling before each
 * receive under a deadline it works out again on every turn of its loop. read_line takes that
 * deadline from the reader's idle and line time-outs; read_line_until uses one fixed deadline
 * instead. The splitter's buffer persists across calls, so bytes of a later line that came in with
 * an earlier one are returned by the next call without touching the socket.
 */
#include "platform/line_reader.hpp"

#include <utility>

#include <fmt/format.h>

namespace zlt_node::net {

std::expected<SplitLine, std::string> LineSplitter::next_line() {
    // Searching from scanned_ skips bytes already known to hold no line feed, so a long line
    // arriving in many chunks is not scanned again from its start.
    const std::size_t newline = buffer_.find('\n', scanned_);
    // One read may bring a whole over-long line with its line feed; the
    // limit holds whether or not the end of the line has arrived yet.
    const std::size_t line_end = newline == std::string::npos ? buffer_.size() : newline + 1;
    // begin_ never passes line_end, so this cannot wrap. With a limit of 10, a buffer holding 11
    // bytes and no line feed fails here at once.
    if (line_end - begin_ > max_line_bytes_) {
        return std::unexpected(fmt::format("line longer than {} bytes", max_line_bytes_));
    }
    if (newline == std::string::npos) {
        // Drop consumed bytes so the buffer holds one line at most.
        buffer_.erase(0, begin_);
        begin_ = 0;
        scanned_ = buffer_.size();
        return SplitLine{};
    }
    // Example: buffer "ab\ncd" with begin_ 0 gives "ab\n" and moves begin_ and scanned_ to 3; the
    // next call finds no line feed, erases the first 3 bytes and leaves "cd" with scanned_ 2.
    std::string line = buffer_.substr(begin_, newline + 1 - begin_);
    begin_ = newline + 1;
    scanned_ = begin_;
    return SplitLine{SplitLine::Kind::line, std::move(line)};
}

std::optional<std::string> LineSplitter::take_rest() {
    if (between_lines()) return std::nullopt;
    std::string rest = buffer_.substr(begin_);
    buffer_.clear();
    begin_ = scanned_ = 0;
    return rest;
}

// owned_ is declared before fd_, so it is built first and fd_ reads the descriptor it now holds.
LineReader::LineReader(Socket socket, std::size_t max_line_bytes, LineTimeouts timeouts)
    : owned_(std::move(socket)), fd_(owned_.fd()), timeouts_(timeouts), splitter_(max_line_bytes) {}

// The returned reader's owned_ stays empty, so it closes nothing; the caller's socket must outlive
// it.
LineReader LineReader::borrowing(const Socket& borrowed, std::size_t max_line_bytes, LineTimeouts timeouts) {
    return LineReader(borrowed.fd(), max_line_bytes, timeouts);
}

std::optional<std::chrono::steady_clock::time_point> LineReader::deadline(
    std::chrono::steady_clock::time_point call, std::optional<std::chrono::steady_clock::time_point> first_byte) const {
    std::optional<std::chrono::steady_clock::time_point> limit;
    const auto tighten = [&limit](std::chrono::steady_clock::time_point candidate) {
        if (!limit || candidate < *limit) limit = candidate;
    };
    if (!first_byte && timeouts_.idle.count() > 0) tighten(call + timeouts_.idle);
    if (timeouts_.line.count() > 0) {
        if (timeouts_.line_from_call) {
            tighten(call + timeouts_.line);
        } else if (first_byte) {
            tighten(*first_byte + timeouts_.line);
        }
    }
    return limit;
}

std::expected<LineRead, ReadError> LineReader::read_line() {
    // Taken once, so every wait within this call counts from the same start.
    const auto call = std::chrono::steady_clock::now();
    return read_line_within([this, call](Deadline first_byte) { return deadline(call, first_byte); });
}

std::expected<LineRead, ReadError> LineReader::read_line_until(std::chrono::steady_clock::time_point deadline) {
    return read_line_within([deadline](Deadline) { return Deadline(deadline); });
}

std::expected<LineRead, ReadError> LineReader::read_line_within(
    const std::function<Deadline(Deadline first_byte)>& limit_for) {
    Deadline first_byte;
    // Bytes left over from an earlier read already begin this line, so its line limit counts from
    // now and the idle limit no longer applies.
    if (!splitter_.between_lines()) first_byte = std::chrono::steady_clock::now();
    char chunk[kBufferSize];
    while (true) {
        auto line = splitter_.next_line();
        if (!line) return std::unexpected(ReadError{ReadError::Kind::failed, std::move(line.error())});
        if (line->complete()) return LineRead::of(std::move(line->text));

        // With no limit there is no poll, and the receive below blocks on its own.
        if (const auto limit = limit_for(first_byte)) {
            if (auto ready = wait_readable(fd_, *limit); !ready) return std::unexpected(ready.error());
        }
        auto received = receive(fd_, chunk);
        if (!received) return std::unexpected(std::move(received.error()));
        if (*received == 0) {
            // A final line without a line feed still counts as a line; nothing left over means the
            // stream ended between lines.
            auto rest = splitter_.take_rest();
            return rest ? LineRead::of(std::move(*rest)) : LineRead::ended();
        }
        if (!first_byte) first_byte = std::chrono::steady_clock::now();
        splitter_.append(std::string_view(chunk, *received));
    }
}

}  // namespace zlt_node::net
