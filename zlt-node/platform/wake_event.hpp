#pragma once
// A wake-up one thread gives another that waits on a socket: the waiter
// watches both at once with poll(2), so it needs neither a thread of its own
// for the wake-up nor a look at the clock now and then.

#include <chrono>
#include <expected>
#include <string>

#include "platform/fd.hpp"
#include "platform/socket_io.hpp"

namespace zlt_node::net {

/// An eventfd: any thread may wake() it, once or many times; the wake-ups
/// stay until the waiter has seen them.
class WakeEvent {
public:
    static std::expected<WakeEvent, std::string> make();

    /// Safe from any thread, never blocks; a wake-up already pending stays one.
    void wake() const noexcept;

    /// Takes the pending wake-ups, so that the next wait waits again.
    void clear() const noexcept;

    int fd() const { return fd_.fd(); }

private:
    explicit WakeEvent(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

/// What ended a wait on a socket and a wake event.
enum class WaitEnd {
    readable,  // the socket has bytes, its peer closed it, or it was shut down
    woken,     // the event was woken
    deadline,  // neither happened in time
};

/// Waits until `socket` can be read, `event` is woken or `deadline` passes,
/// whichever comes first (a readable socket wins a tie).
std::expected<WaitEnd, std::string> wait_readable_or_woken(const Socket& socket, const WakeEvent& event,
                                                           std::chrono::steady_clock::time_point deadline);

/// True when the peer has closed `socket` (or it was shut down or broke)
/// with no byte left to read: looked at without taking anything.
bool at_end_of_stream(const Socket& socket);

}  // namespace zlt_node::net
