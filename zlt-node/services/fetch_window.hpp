#pragma once
// The blocks of one sync attempt on their way from request to import, always
// in height order: requested (their replies not read yet), then read and held
// (their proof of work being computed), then handed out for import. The
// window bounds how many heights are on their way and how many bytes of
// replies it holds, and says by when the next reply is due. It does no input
// or output of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>

#include "zlt_core/types.hpp"

namespace zlt_node::p2p {

using SteadyClock = std::chrono::steady_clock;

/// A block read from its reply, its proof-of-work hash on its way.
struct ReceivedBlock {
    std::uint64_t height = 0;
    zlt_core::Block block;
    std::future<zlt_core::Hash32> pow;
    std::size_t reply_bytes = 0;  // what holding it costs, as read
};

struct FetchLimits {
    /// Heights requested and not yet handed out for import.
    std::size_t max_in_flight = 1;
    /// While the held replies take this many bytes, nothing more is requested or read.
    std::size_t max_held_bytes = 0;
    /// A reply is due this long after its request went out and the reply
    /// before it was read, whichever came later.
    std::chrono::milliseconds reply_timeout{0};
};

class FetchWindow {
public:
    /// Heights `first` to `last` (first <= last), none requested yet; the
    /// reply before them (the peer's status) was read at `start`.
    FetchWindow(std::uint64_t first, std::uint64_t last, FetchLimits limits, SteadyClock::time_point start);

    /// How many heights may be requested now, from next_request() on.
    std::uint64_t room() const;
    std::uint64_t next_request() const { return next_request_; }
    /// The next `count` heights (at most room()) were requested at `at`.
    void requested(std::uint64_t count, SteadyClock::time_point at);

    /// A reply is awaited: some height was requested and its reply not read.
    bool awaits_reply() const { return !sent_at_.empty(); }
    /// A reply is awaited and the held replies leave room to read it.
    bool may_read() const { return awaits_reply() && held_bytes_ < limits_.max_held_bytes; }
    /// The height whose reply comes next.
    std::uint64_t next_read() const { return next_read_; }
    /// When the next reply is due (only while one is awaited).
    SteadyClock::time_point reply_deadline() const;
    /// The reply for next_read() was read at `at` and gave `block`.
    void read(ReceivedBlock block, SteadyClock::time_point at);

    bool holds_blocks() const { return !held_.empty(); }
    /// True when the first held block's proof of work is done (only while one is held).
    bool first_held_is_hashed() const;
    /// Hands the first held block out for import (only while one is held).
    ReceivedBlock take_first_held();

private:
    FetchLimits limits_;
    std::uint64_t next_request_;
    std::uint64_t unrequested_;  // heights from next_request_ on
    std::uint64_t next_read_;
    std::deque<SteadyClock::time_point> sent_at_;  // one per reply awaited, in height order
    SteadyClock::time_point last_read_at_;
    std::deque<ReceivedBlock> held_;
    std::size_t held_bytes_ = 0;
};

}  // namespace zlt_node::p2p
