// The outbound side of the peer-to-peer protocol: one thread per configured
// peer that, every 15 seconds (--sync-interval), asks the peer for its height
// and pulls every block the local chain lacks. With --reorg-depth, a peer
// whose longer chain forked from ours may have its branch switched to
// (branch_switch.hpp). With --announce, the thread waits for the peer to
// announce its next block instead (announce_wait.hpp), and the attempt that
// follows an announcement skips the status exchange. The blocks themselves
// come pipelined on the attempt's one connection (block_fetch.hpp).
//
// The chain's locks are taken only to read the local height and to change
// the chain (and save it, so the file always holds a state the chain really
// had); they are never held across network input or output.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/console.hpp"
#include "platform/threads.hpp"
#include "protocols/p2p_protocol.hpp"
#include "services/announce_wait.hpp"
#include "services/block_fetch.hpp"
#include "services/block_import.hpp"
#include "services/branch_switch.hpp"
#include "services/metrics.hpp"
#include "services/p2p.hpp"
#include "services/peer_connection.hpp"
#include "services/peer_contacts.hpp"
#include "services/reply_problems.hpp"
#include "services/vouched_pow.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node::p2p {
namespace {

// What the rest of an attempt does after one step.
enum class Next { go_on, stop };

// One attempt with one peer over one connection: the peer's height, then the
// peer's genesis for a chain still at its own, the peer's first block above
// our tip (with a reorg depth), and the blocks above it. Every failure to read
// or write is returned as an error; every protocol problem prints its own
// line and ends the attempt normally.
class SyncAttempt {
public:
    SyncAttempt(const std::string& peer, const ChainHandle& chain, const SyncSettings& settings,
                PeerConnection connection, SyncReport* report)
        : peer_(peer),
          chain_(chain),
          settings_(settings),
          connection_(std::move(connection)),
          report_(report),
          import_(peer, *chain) {}

    /// The whole attempt: the peer's height is asked first, unless the peer
    /// has just announced it on this connection.
    std::expected<void, std::string> run(std::optional<std::uint64_t> announced_height) {
        if (announced_height) return sync_up_to(*announced_height);
        if (auto sent = send(status_request_line()); !sent) return sent;
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        if (reply->end_of_stream()) return {};  // the peer left without answering
        return sync_up_to(status_reply_height(reply->text));
    }

private:
    // Everything after the peer's height is known.
    std::expected<void, std::string> sync_up_to(std::uint64_t peer_height) {
        if (report_ != nullptr) report_->peer_height = peer_height;
        metrics::peer_answered(peer_, peer_height);
        peer_contacts::answered(peer_, peer_height);
        std::uint64_t height = chain_->tip_height();
        if (peer_height == 0 || peer_height <= height) return {};
        console::out("P2P: peer {} height {} > local {} \u2192 syncing", peer_, peer_height, height);
        // No search while blocks are on their way: a block mined on a tip
        // about to move is wasted, and verification wants the processors.
        const SharedChain::MiningPause no_mining = chain_->pause_mining();

        if (height == 0 && settings_.adopt_peer_genesis) {
            auto adopted = adopt_peer_genesis();
            if (!adopted) return std::unexpected(adopted.error());
            if (*adopted == Next::stop) return {};
            height = chain_->tip_height();
        }
        if (settings_.reorg_depth > 0) {
            auto first = take_block_above(height);
            if (!first) return std::unexpected(first.error());
            if (*first == Next::stop) return {};
            ++height;  // the first block is on the chain: imported, or the tip of the branch switched to
        }
        if (peer_height <= height) return {};
        return BlockFetch(peer_, *chain_, connection_, settings_.assume_valid.get())
            .fetch_and_import(height + 1, peer_height);
    }

    std::expected<void, std::string> send(const std::string& line) ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        return net::write_all(connection_.socket, line);
    }

    std::expected<net::LineRead, std::string> read_reply() ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        auto line = read_trimmed_line(connection_.reader);
        if (!line) return std::unexpected(std::move(line.error().text));
        return std::move(*line);
    }

    std::expected<Next, std::string> adopt_peer_genesis() {
        if (auto sent = send(block_request_line(0)); !sent) return std::unexpected(sent.error());
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        if (reply->end_of_stream()) {
            console::err("P2P: connection closed by peer {} while fetching genesis", peer_);
            return Next::stop;
        }
        auto genesis = genesis_in_reply(reply->text, peer_);
        if (!genesis) {
            report_reply_problem(peer_, genesis.error());
            return Next::stop;
        }
        if (auto checked = chain_->check_peer_genesis(*genesis); !checked) {
            import_.reject(0, checked.error());
            return Next::stop;
        }
        replace_chain_by(std::move(*genesis));
        return Next::go_on;
    }

    // The peer's genesis replaces ours only while our chain is still at
    // height 0: another peer thread may have adopted and imported meanwhile,
    // and a chain that has grown never loses a block.
    void replace_chain_by(zlt_core::Block genesis) {
        const WriteOutcome adopted = chain_->adopt_genesis(std::move(genesis), [this](const SavedBlock& saved) {
            if (!saved.saved) {
                console::err("P2P: failed to save chain after importing genesis from {}: {}", peer_,
                             saved.saved.error());
            } else {
                console::out("P2P: adopted genesis block from {}, local height now {}", peer_,
                             saved.block.header.height);
            }
        });
        // Nothing changed when the chain grew meanwhile (chain_moved): the
        // attempt goes on from it as it is, either way.
        static_cast<void>(adopted);
    }

    // With a reorg depth, the peer's block above the local tip comes first,
    // on its own. When it does not link to the tip, the peer's chain forked
    // from ours below it, and its branch may replace our blocks above the
    // fork. Otherwise (or when no branch can) it is imported as any block,
    // with the same lines. When the attempt goes on, the local tip is at
    // `local` + 1.
    std::expected<Next, std::string> take_block_above(std::uint64_t local) {
        auto fetched = fetch_one(local + 1);
        if (!fetched) return std::unexpected(fetched.error());
        if (std::holds_alternative<NoBlockReported>(*fetched)) return Next::stop;
        zlt_core::Block& first = std::get<zlt_core::Block>(*fetched);
        if (!links_to_local_block(*chain_, first, local)) {
            const auto branch = switch_to_peer_branch(peer_, *chain_, local, first, settings_.reorg_depth,
                                                      [this](std::uint64_t height) { return fetch_one(height); });
            if (!branch) return std::unexpected(branch.error());
            if (*branch == BranchOutcome::stopped) return Next::stop;
            if (*branch == BranchOutcome::switched) return Next::go_on;  // the branch ends with the first block
        }
        // Hashed here, with no lock held: a writer holds the chain's locks
        // for as short a time as it can.
        const zlt_core::Hash32 pow = is_vouched_for(settings_.assume_valid.get(), first.header)
                                         ? kVouchedProofOfWork
                                         : zlt_core::pow_hash(first.header);
        const ImportOutcome imported = import_.import_one(std::move(first), local + 1, pow);
        return imported == ImportOutcome::imported ? Next::go_on : Next::stop;
    }

    // One block requested on its own: the block, NoBlockReported after the
    // line that says why there is none, or the error that ends the attempt.
    std::expected<FetchedBlock, std::string> fetch_one(std::uint64_t height) ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        if (auto sent = send(block_request_line(height)); !sent) return std::unexpected(sent.error());
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        auto block = block_in_reply(*reply, peer_, height);
        if (!block) {
            report_reply_problem(peer_, block.error());
            return NoBlockReported{};
        }
        return std::move(*block);
    }

    const std::string& peer_;
    const ChainHandle& chain_;
    const SyncSettings& settings_;
    PeerConnection connection_;
    SyncReport* report_;
    PeerBlockImport import_;
};

void run_peer_thread(const std::string& peer, const ChainHandle& chain, const SyncSettings& settings,
                     AnnouncedAttemptTurns& turns) {
    AnnouncementWait announcements(peer);
    std::optional<AnnouncedTip> announced;
    while (true) {
        SyncReport report;
        auto result = announced ? turns.take_turn([&] {
            return sync_after_announcement(peer, chain, settings, std::move(*announced), &report);
        })
                                : sync_with_peer(peer, chain, settings, &report);
        if (!result) {
            metrics::peer_sync_failed(peer);
            console::err("P2P outbound error to {}: {}", peer, result.error());
        }
        const auto interval_ends = std::chrono::steady_clock::now() + settings.interval;
        announced.reset();
        if (settings.announce) {
            announcements.attempt_ended(chain);
            announced = announcements.told(report, chain, interval_ends);
            if (announced) continue;
        }
        std::this_thread::sleep_until(interval_ends);
    }
}

}  // namespace

void start_outbound_peers(std::vector<std::string> peers, ChainHandle chain, SyncSettings settings) {
    const auto turns = std::make_shared<AnnouncedAttemptTurns>();
    for (const std::string& peer : peers) {
        // The thread gets its own copy: `peer` still names it in the failure line.
        auto started =
            spawn_detached([peer, chain, settings, turns] { run_peer_thread(peer, chain, settings, *turns); });
        if (!started) console::err("P2P: no sync thread for peer {}: {}", peer, started.error());
    }
}

std::expected<void, std::string> sync_with_peer(const std::string& peer, const ChainHandle& chain,
                                                const SyncSettings& settings, SyncReport* report) {
    auto connection = connect_to_peer(peer);
    if (!connection) {
        metrics::peer_sync_failed(peer);
        console::err("P2P: failed to connect to {}: {}", peer, connection.error());
        return {};
    }
    return SyncAttempt(peer, chain, settings, std::move(*connection), report).run(std::nullopt);
}

std::expected<void, std::string> sync_after_announcement(const std::string& peer, const ChainHandle& chain,
                                                         const SyncSettings& settings, AnnouncedTip announced,
                                                         SyncReport* report) {
    return SyncAttempt(peer, chain, settings, std::move(announced.connection), report).run(announced.peer_height);
}

}  // namespace zlt_node::p2p
