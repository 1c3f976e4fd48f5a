#include "services/announce_wait.hpp"

#include "protocols/p2p_announce.hpp"
#include "protocols/p2p_protocol.hpp"
#include "services/metrics.hpp"

namespace zlt_node::p2p {

void AnnouncementWait::attempt_ended(const ChainHandle& chain) {
    if (!last_) return;
    if (chain->tip_height() >= last_->height) metrics::announced_block_imported(Clock::now() - last_->at);
    last_.reset();
}

std::optional<AnnouncedTip> AnnouncementWait::told(const SyncReport& attempt, const ChainHandle& chain,
                                                   Clock::time_point interval_ends) {
    if (peer_knows_ == Knows::no) return std::nullopt;
    const std::uint64_t height = chain->tip_height();
    // A peer still ahead has blocks this node could not take; being told of
    // them at once would only repeat the attempt without pause.
    if (!attempt.peer_height || *attempt.peer_height > height) {
        link_.reset();
        return std::nullopt;
    }

    // A kept link may have been closed by the peer meanwhile (at its limit
    // of connections, or after a long silence): one more try on a new one.
    const bool kept = link_.has_value();
    if (!connect()) return std::nullopt;
    Asked asked = ask(height);
    if (asked == Asked::closed && kept && connect()) asked = ask(height);
    if (asked != Asked::acknowledged) return std::nullopt;
    // The peer gives up waiting now and then; the request is renewed until
    // the interval ends.
    for (bool first = true; Clock::now() < interval_ends; first = false) {
        if (!first && ask(height) != Asked::acknowledged) return std::nullopt;
        auto tip = read_trimmed_line_until(link_->reader, interval_ends);
        if (!tip && tip.error().timed_out()) return std::nullopt;  // the wait goes on at the next request
        const auto peer_height = tip && !tip->end_of_stream() ? tip_line_height(tip->text) : std::nullopt;
        if (!peer_height) {
            link_.reset();  // the peer left or failed
            return std::nullopt;
        }
        if (*peer_height > height) {
            last_ = Announcement{Clock::now(), *peer_height};
            AnnouncedTip announced{*peer_height, std::move(*link_)};
            link_.reset();
            return announced;
        }
    }
    return std::nullopt;
}

bool AnnouncementWait::connect() {
    if (link_) return true;
    auto connection = connect_to_peer(peer_);
    if (!connection) return false;  // the next attempt says why
    link_.emplace(std::move(*connection));
    return true;
}

AnnouncementWait::Asked AnnouncementWait::ask(std::uint64_t height) {
    if (!net::write_all(link_->socket, announce_request_line(height))) {
        link_.reset();
        return Asked::closed;
    }
    const auto deadline = Clock::now() + kAnnounceAckTimeout;
    while (true) {
        auto line = read_trimmed_line_until(link_->reader, deadline);
        if (!line && line.error().timed_out()) {
            // Silence from a peer never heard before: it does not know the request.
            if (peer_knows_ == Knows::not_yet_asked) peer_knows_ = Knows::no;
            link_.reset();
            return Asked::failed;
        }
        if (!line || line->end_of_stream()) {
            link_.reset();
            return Asked::closed;
        }
        if (is_announce_ack(line->text, height)) {
            peer_knows_ = Knows::yes;
            return Asked::acknowledged;
        }
        // The end of an earlier wait, which this request ended.
        if (peer_knows_ == Knows::yes && tip_line_height(line->text)) continue;
        peer_knows_ = Knows::no;  // a reply of another kind: the request is unknown there
        link_.reset();
        return Asked::failed;
    }
}

}  // namespace zlt_node::p2p
