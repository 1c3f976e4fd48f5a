#include "services/tip_announcer.hpp"

#include <stop_token>

#include "platform/wake_event.hpp"
#include "protocols/p2p_announce.hpp"

namespace zlt_node::p2p {

std::expected<void, std::string> announce_tip_above(const net::Socket& connection, const net::LineReader& reader,
                                                    const ChainHandle& chain, std::uint64_t height,
                                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto acknowledged = net::write_all(connection, announce_ack_line(height)); !acknowledged) {
        return acknowledged;
    }
    auto moved = net::WakeEvent::make();
    if (!moved) return std::unexpected(moved.error());
    // A request that came right behind this one must not wait for the tip.
    bool asker_sent_more = reader.holds_bytes();
    while (!asker_sent_more) {
        const SharedChain::TipWatch tip = chain->watch_tip();
        if (tip.height > height) break;
        // Runs in the writer that moves the tip; waking is one write(2).
        const std::stop_callback wake_on_move(tip.moved, [&moved] { moved->wake(); });
        auto ended = net::wait_readable_or_woken(connection, *moved, deadline);
        if (!ended) return std::unexpected(ended.error());
        if (*ended == net::WaitEnd::deadline) break;
        if (*ended == net::WaitEnd::woken) {
            moved->clear();  // the tip is looked at again above
            continue;
        }
        // Gone, or shut down to make room for another: nobody to tell.
        if (net::at_end_of_stream(connection)) return {};
        asker_sent_more = true;
    }
    return net::write_all(connection, tip_line(chain->watch_tip().height));
}

}  // namespace zlt_node::p2p
