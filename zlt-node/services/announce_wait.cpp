#include "announce_wait.hpp"

#include "connections.hpp"
#include "line_reader.hpp"
#include "metrics.hpp"
#include "p2p_announce.hpp"
#include "p2p_protocol.hpp"
#include "socket_options.hpp"

namespace zlt_node::p2p {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kConnectTimeout = 5s;
constexpr std::chrono::seconds kWriteTimeout = 5s;

std::uint64_t local_height(const ChainHandle& chain) { return chain->read()->tip_height(); }

}  // namespace

void AnnouncementWait::attempt_ended(const ChainHandle& chain) {
    if (!last_) return;
    if (local_height(chain) >= last_->height) metrics::announced_block_imported(Clock::now() - last_->at);
    last_.reset();
}

bool AnnouncementWait::told(const SyncReport& attempt, const ChainHandle& chain, Clock::time_point interval_ends) {
    if (peer_knows_ == Knows::no) return false;
    const std::uint64_t height = local_height(chain);
    // A peer still ahead has blocks this node could not take; being told of
    // them at once would only repeat the attempt without pause.
    if (!attempt.peer_height || *attempt.peer_height > height) return false;

    auto connection = net::connect_to(peer_, kConnectTimeout);
    if (!connection) return false;  // the next attempt says why
    (void)net::set_write_timeout(*connection, kWriteTimeout);
    auto reader = net::LineReader::borrowing(*connection, kMaxRequestLineBytes);
    // The peer gives up waiting now and then; the request is renewed until
    // the interval ends.
    while (Clock::now() < interval_ends) {
        if (!net::write_all(*connection, announce_request_line(height))) return false;
        auto ack = read_trimmed_line_until(reader, Clock::now() + kAnnounceAckTimeout);
        if (!ack) {
            if (ack.error().timed_out() && peer_knows_ == Knows::not_yet_asked) peer_knows_ = Knows::no;
            return false;
        }
        if (!*ack) return false;  // the peer left
        if (!is_announce_ack(**ack, height)) {
            peer_knows_ = Knows::no;
            return false;
        }
        peer_knows_ = Knows::yes;
        auto tip = read_trimmed_line_until(reader, interval_ends);
        if (!tip || !*tip) return false;  // the interval ended, or the peer left or failed
        const auto peer_height = tip_line_height(**tip);
        if (!peer_height) return false;
        if (*peer_height > height) {
            last_ = Announcement{Clock::now(), *peer_height};
            return true;
        }
    }
    return false;
}

}  // namespace zlt_node::p2p
