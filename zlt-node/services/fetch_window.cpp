/*
 * Tracks a sync attempt's heights in order: requested moves heights into sent_at_, read moves the
 * next awaited one into held_ and adds its reply bytes, and take_first_held hands it out and frees
 * those bytes. Asserts guard that call order.
 */
#include "services/fetch_window.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace zlt_node::p2p {

FetchWindow::FetchWindow(std::uint64_t first, std::uint64_t last, FetchLimits limits, SteadyClock::time_point start)
    : limits_(limits), next_request_(first), unrequested_(last - first + 1), next_read_(first), last_read_at_(start) {
    assert(first <= last && first > 0 && "a window holds at least one height above genesis");
}

std::uint64_t FetchWindow::room() const {
    if (held_bytes_ >= limits_.max_held_bytes) return 0;
    const std::size_t in_flight = sent_at_.size() + held_.size();
    if (in_flight >= limits_.max_in_flight) return 0;
    // Held blocks count as in flight until taken: with max_in_flight 8, three sent, two held and
    // ten unrequested, room is min(10, 3) = 3.
    return std::min<std::uint64_t>(unrequested_, limits_.max_in_flight - in_flight);
}

void FetchWindow::requested(std::uint64_t count, SteadyClock::time_point at) {
    assert(count <= room());
    sent_at_.insert(sent_at_.end(), count, at);
    next_request_ += count;
    unrequested_ -= count;
}

SteadyClock::time_point FetchWindow::reply_deadline() const {
    assert(awaits_reply());
    // The clock restarts at each read, so a slow earlier reply does not eat into the next one's
    // time.
    return std::max(sent_at_.front(), last_read_at_) + limits_.reply_timeout;
}

void FetchWindow::read(ReceivedBlock block, SteadyClock::time_point at) {
    assert(awaits_reply());
    sent_at_.pop_front();
    ++next_read_;
    last_read_at_ = at;
    held_bytes_ += block.reply_bytes;
    held_.push_back(std::move(block));
}

bool FetchWindow::first_held_is_hashed() const {
    assert(holds_blocks());
    return held_.front().pow.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

ReceivedBlock FetchWindow::take_first_held() {
    assert(holds_blocks());
    ReceivedBlock first = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= first.reply_bytes;
    return first;
}

}  // namespace zlt_node::p2p
