#pragma once
// The asking side of announcements (--announce). After a sync attempt that
// left the node level with its peer, the peer thread asks the peer to tell
// it when its tip moves above the local height ("ANNOUNCE height=H",
// p2p_announce.hpp), and starts its next attempt as soon as it is told, or
// when the sync interval ends, whichever comes first. A peer that does not
// acknowledge the request within a short time does not know it: it is polled
// as without the option, and never asked again while the process lives.
//
// The request's connection is kept from one wait to the next: a renewed
// request ends the one before it, so an idle network costs one open
// connection per peer and no more connections made than polling does. Once
// the peer tells of a higher tip, the connection goes to the next attempt,
// which asks for the blocks on it at once: no new connection, and no status
// exchange, is in the way of an announced block.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "services/p2p.hpp"
#include "services/peer_connection.hpp"
#include "storage/shared_chain.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_node::p2p {

/// How long an asker waits for the acknowledgement before it takes the peer
/// for one that does not announce: the time any reply may take.
inline constexpr std::chrono::seconds kAnnounceAckTimeout{5};

/// The attempts that follow announcements take turns, one at a time across
/// the peer threads. A node that imports a block tells its own askers at
/// once, so one block is announced by several peers within a round trip: the
/// first attempt fetches, checks and imports it, and the others then find
/// the node level with their peers. No block is fetched and checked twice,
/// and none is refused for having come second. An attempt that stalls holds
/// the others back no longer than its own reply time-outs.
class AnnouncedAttemptTurns {
public:
    template <typename Attempt>
    auto take_turn(Attempt&& attempt) ZLT_EXCLUDES(lock_) {
        const zlt_core::ExclusiveLock<zlt_core::Mutex> turn(lock_);
        return std::forward<Attempt>(attempt)();
    }

private:
    zlt_core::Mutex lock_;
};

/// One peer thread's announcements from its peer.
class AnnouncementWait {
public:
    using Clock = std::chrono::steady_clock;

    explicit AnnouncementWait(std::string peer) : peer_(std::move(peer)) {}

    /// Called after each attempt: when it followed an announcement and the
    /// announced height is now reached, the delay from the announcement to
    /// the import goes to the metrics.
    void attempt_ended(const ChainHandle& chain) ZLT_EXCLUDES_CHAIN_LOCKS(chain);

    /// After an attempt that told `attempt`: waits for the peer's
    /// announcement, no later than `interval_ends`. The announced tip when
    /// the peer's tip moved above the local height (the next attempt starts
    /// at once, on its connection); nothing when the rest of the interval is
    /// to be waited out: the attempt did not leave the node level with the
    /// peer, the peer does not announce, left, failed, or the interval ended.
    std::optional<AnnouncedTip> told(const SyncReport& attempt, const ChainHandle& chain,
                                     Clock::time_point interval_ends) ZLT_EXCLUDES_CHAIN_LOCKS(chain);

    /// False once the peer has shown that it does not know the request.
    bool peer_may_announce() const { return peer_knows_ != Knows::no; }

private:
    enum class Knows { not_yet_asked, yes, no };
    struct Announcement {
        Clock::time_point at;
        std::uint64_t height;
    };
    /// Opens the link unless it is open; false when the peer cannot be reached.
    bool connect();
    /// What came of a request: acknowledged; the link closed (by the peer,
    /// or broken); or no acknowledgement (silence, or a reply of another kind).
    enum class Asked { acknowledged, closed, failed };
    /// Sends the request for `height` and reads up to its acknowledgement,
    /// past what the peer still said about an earlier request. The link is
    /// dropped unless acknowledged.
    Asked ask(std::uint64_t height);

    std::string peer_;
    Knows peer_knows_ = Knows::not_yet_asked;
    std::optional<PeerConnection> link_;  // the request's connection, kept between waits
    std::optional<Announcement> last_;
};

}  // namespace zlt_node::p2p
