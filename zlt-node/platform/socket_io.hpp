#pragma once
// Reading and writing connected sockets: owned sockets, whole writes, single
// reads with or without a deadline. Every failure is a value carrying the
// system's text.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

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

/// A second descriptor for the same connection (one handle reads, one writes).
std::expected<Socket, std::string> duplicate(const Socket& socket);

/// Writes every byte of `bytes`, retrying short writes.
std::expected<void, std::string> write_all(const Socket& socket, std::string_view bytes);

/// One read of at most `max_bytes`; an empty result means the peer closed.
std::expected<std::string, ReadError> read_some(const Socket& socket, std::size_t max_bytes);

/// One read of at most `max_bytes`, waiting no later than `deadline`; a
/// deadline that passes fails as an expired read time-out does.
std::expected<std::string, ReadError> read_some_until(const Socket& socket, std::size_t max_bytes,
                                                      std::chrono::steady_clock::time_point deadline);

/// Waits until `fd` has something to read (or its peer closed), no later than
/// `deadline`. A deadline that passes fails as an expired read time-out does.
/// What arrived in time counts even when the reader comes to it after the
/// deadline (it was busy): a passed deadline still takes what is there.
std::expected<void, ReadError> wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

/// One recv(2) into `buffer`, retried when interrupted; 0 bytes: the peer closed.
std::expected<std::size_t, ReadError> receive(int fd, std::span<char> buffer);

}  // namespace zlt_node::net
