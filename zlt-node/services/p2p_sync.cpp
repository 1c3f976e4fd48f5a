// The outbound side of the peer-to-peer protocol: one thread per configured
// peer that, every 15 seconds (--sync-interval), asks the peer for its height
// and pulls every block the local chain lacks. With --reorg-depth, a peer
// whose longer chain forked from ours may have its branch switched to
// (branch_switch.hpp). With --announce, the thread waits for the peer to
// announce its next block instead (announce_wait.hpp), and the attempt that
// follows an announcement skips the status exchange.
//
// Block requests are pipelined: a window of "GET_BLOCK height=" lines is in
// flight on the attempt's one connection, and the peer answers them in the
// order they came (every node answers a connection's lines in turn). Each
// block read goes to the verification threads for its proof of work while
// later replies arrive; its link, merkle root, append, save and console line
// follow in height order, once every block before it is in. The outcome is
// the one a fetch of one block at a time would have: at the first problem the
// blocks before it are imported and the replies after it are dropped.
//
// The chain's locks are taken only to read the local height and to change
// the chain (and save it, so the file always holds a state the chain really
// had); they are never held across network input or output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "announce_wait.hpp"
#include "branch_switch.hpp"
#include "console.hpp"
#include "console_format.hpp"
#include "fetch_window.hpp"
#include "metrics.hpp"
#include "p2p.hpp"
#include "peer_connection.hpp"
#include "p2p_protocol.hpp"
#include "peer_contacts.hpp"
#include "threads.hpp"
#include "vouched_pow.hpp"
#include "zlt_core/parallel_pow.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node::p2p {
namespace {

// Enough requests in flight to keep every verification thread busy across a
// long round trip; few enough that what a fault throws away stays small.
// Replies read and not yet imported stay in memory: while they take 16 MiB
// no more is requested or read (one more reply may add up to 64 MiB).
constexpr FetchLimits kFetchLimits{
    .max_in_flight = 64, .max_held_bytes = std::size_t{16} << 20, .reply_timeout = kReplyTimeout};

// The request a reply answered: the genesis request has lines of its own.
enum class Asked { genesis, block };

// The line for standard error that says why a reply holds no block, for the
// genesis request and for any other. In each, {peer} is the peer, {height}
// the height asked for, {sent} the height on the reply, {detail} what was wrong.
struct ReplyProblemFormats {
    std::string_view genesis;
    std::string_view block;
};

ReplyProblemFormats reply_problem_formats(BlockReplyError::Kind kind) {
    using Kind = BlockReplyError::Kind;
    switch (kind) {
        case Kind::not_found:
            return {"P2P: peer {peer} does not have genesis block 0",
                    "P2P: peer {peer} reported BLOCK_NOT_FOUND for height {height}"};
        case Kind::unexpected:
            return {"P2P: unexpected response for genesis from {peer}: {detail}",
                    "P2P: unexpected response from {peer}: {detail}"};
        case Kind::invalid_height:
            return {"P2P: invalid genesis BLOCK height from {peer}: {detail}",
                    "P2P: invalid BLOCK height from {peer}: {detail}"};
        case Kind::wrong_height:
            return {"P2P: peer {peer} sent BLOCK height {sent} when we expected 0 for genesis",
                    "P2P: peer {peer} sent block height {sent} when we expected {height}"};
        case Kind::invalid_json: break;
    }
    return {"P2P: failed to parse genesis block JSON from {peer}: {detail}",
            "P2P: failed to parse block JSON from {peer} for height {height}: {detail}"};
}

// The detail is the peer's text (or the reader's message about it): it is
// escaped, so it can neither forge a line of its own nor reach a terminal as
// an escape sequence.
std::string reply_problem_line(Asked asked, const BlockReplyError& error, const std::string& peer,
                               std::uint64_t height) {
    const ReplyProblemFormats formats = reply_problem_formats(error.kind);
    return fmt::format(fmt::runtime(asked == Asked::genesis ? formats.genesis : formats.block),
                       fmt::arg("peer", peer), fmt::arg("height", height), fmt::arg("sent", error.sent_height),
                       fmt::arg("detail", escape_text(error.detail)));
}

// What the rest of an attempt does after one step.
enum class Next { go_on, stop };

// Why fetching ended before the peer's height, at the height where a fetch of
// one block at a time would have met it: a protocol problem, whose line for
// standard error the attempt prints before it ends normally; or a failure to
// read or write, which ends the attempt as an error (the peer thread prints it).
struct FetchProblem {
    enum class Kind { line_to_print, connection_error };
    Kind kind;
    std::string text;
};

// One attempt with one peer over one connection. Every failure to read or
// write is returned as an error; every protocol problem prints its own line
// and ends the attempt normally.
class SyncAttempt {
public:
    SyncAttempt(const std::string& peer, const ChainHandle& chain, const SyncSettings& settings,
                PeerConnection connection, SyncReport* report)
        : peer_(peer), chain_(chain), settings_(settings), connection_(std::move(connection)), report_(report) {}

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
            auto adopted = adopt_genesis();
            if (!adopted) return std::unexpected(adopted.error());
            if (*adopted == Next::stop) return {};
            height = chain_->tip_height();
        }
        if (settings_.reorg_depth > 0) {
            auto first = take_first_block(height);
            if (!first) return std::unexpected(first.error());
            if (*first == Next::stop) return {};
            ++height;  // the first block is on the chain: imported, or the tip of the branch switched to
        }
        return fetch_blocks(height, peer_height);
    }

    std::expected<void, std::string> send(const std::string& line) ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        return net::write_all(connection_.socket, line);
    }

    std::expected<net::LineRead, std::string> read_reply() ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        auto line = read_trimmed_line(connection_.reader);
        if (!line) return std::unexpected(std::move(line.error().text));
        return std::move(*line);
    }

    std::expected<Next, std::string> adopt_genesis() {
        if (auto sent = send(block_request_line(0)); !sent) return std::unexpected(sent.error());
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        if (reply->end_of_stream()) {
            console::err("P2P: connection closed by peer {} while fetching genesis", peer_);
            return Next::stop;
        }
        auto genesis = read_block_reply(reply->text, 0);
        if (!genesis) {
            metrics::peer_sync_failed(peer_);
            console::err_line(reply_problem_line(Asked::genesis, genesis.error(), peer_, 0));
            return Next::stop;
        }
        if (auto checked = chain_->check_peer_genesis(*genesis); !checked) {
            reject(0, checked.error());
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

    // Heights local + 1 to peer_height, many requests in flight, imported in
    // order. A problem with one height counts only once every block below it
    // is imported: a refusal among those ends the attempt first.
    std::expected<void, std::string> fetch_blocks(std::uint64_t local, std::uint64_t peer_height) {
        if (peer_height <= local) return {};
        // Threads start as headers come, so a short fetch starts few.
        zlt_core::ParallelPow verifier;
        FetchWindow window(local + 1, peer_height, kFetchLimits, SteadyClock::now());
        std::optional<FetchProblem> problem;
        std::optional<FetchProblem> unsent;  // the first requests that could not go out
        while (!problem) {
            if (import_ready_blocks(window) == Next::stop) return {};
            if (!unsent) unsent = send_requests(window);
            if (window.may_read()) {
                problem = read_next_block(window, verifier);
            } else if (!window.awaits_reply() && unsent) {
                problem = std::move(unsent);  // every reply asked for before them is read
            } else if (window.holds_blocks()) {
                if (import_first_held(window) == Next::stop) return {};
            } else {
                break;  // every height fetched and imported
            }
        }
        while (window.holds_blocks()) {
            if (import_first_held(window) == Next::stop) return {};
        }
        if (!problem) return {};
        return report(*problem);
    }

    // Requests every height the window has room for, in one write. A write
    // that fails is the problem of the first height it asked for.
    std::optional<FetchProblem> send_requests(FetchWindow& window) ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        const std::uint64_t count = window.room();
        if (count == 0) return std::nullopt;
        std::string requests;
        for (std::uint64_t offset = 0; offset < count; ++offset) {
            requests += block_request_line(window.next_request() + offset);
        }
        if (auto sent = send(requests); !sent) {
            return FetchProblem{FetchProblem::Kind::connection_error, sent.error()};
        }
        window.requested(count, SteadyClock::now());
        return std::nullopt;
    }

    // Reads the next reply; its block goes to the verification threads and
    // into the window.
    std::optional<FetchProblem> read_next_block(FetchWindow& window, zlt_core::ParallelPow& verifier)
        ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        const std::uint64_t height = window.next_read();
        auto reply = read_trimmed_line_until(connection_.reader, window.reply_deadline());
        if (!reply) return FetchProblem{FetchProblem::Kind::connection_error, std::move(reply.error().text)};
        auto block = block_from_reply(*reply, height);
        if (!block) return FetchProblem{FetchProblem::Kind::line_to_print, std::move(block.error())};
        auto pow = proof_of_work_for(block->header, settings_.assume_valid.get(), verifier);
        window.read(ReceivedBlock{height, std::move(*block), std::move(pow), reply->text.size()}, SteadyClock::now());
        return std::nullopt;
    }

    // The block in the reply to the request for `height` (or the end of the
    // stream: the peer closed the connection instead), or the line that says
    // why there is none.
    std::expected<zlt_core::Block, std::string> block_from_reply(const net::LineRead& reply, std::uint64_t height) {
        if (reply.end_of_stream()) {
            return std::unexpected(
                fmt::format("P2P: connection closed by peer {} while fetching block {}", peer_, height));
        }
        auto block = read_block_reply(reply.text, height);
        if (!block) return std::unexpected(reply_problem_line(Asked::block, block.error(), peer_, height));
        return std::move(*block);
    }

    // The end of fetching before the peer's height.
    std::expected<void, std::string> report(const FetchProblem& problem) {
        if (problem.kind == FetchProblem::Kind::connection_error) return std::unexpected(problem.text);
        metrics::peer_sync_failed(peer_);
        console::err_line(problem.text);
        return {};
    }

    // Imports the held blocks, in order, as long as the first one's proof of
    // work is done. With a list of trusted hashes most blocks need no hashing
    // and would wait on a save each: they are held until every reply asked
    // for is read, and then imported together with one save.
    Next import_ready_blocks(FetchWindow& window) {
        if (settings_.assume_valid) return window.may_read() ? Next::go_on : import_ready_group(window);
        while (window.holds_blocks() && window.first_held_is_hashed()) {
            if (import_first_held(window) == Next::stop) return Next::stop;
        }
        return Next::go_on;
    }

    // With a reorg depth, the peer's block above the local tip comes first,
    // on its own. When it does not link to the tip, the peer's chain forked
    // from ours below it, and its branch may replace our blocks above the
    // fork. Otherwise (or when no branch can) it is imported as any block,
    // with the same lines. When the attempt goes on, the local tip is at
    // `local` + 1.
    std::expected<Next, std::string> take_first_block(std::uint64_t local) {
        auto fetched = fetch_one(local + 1);
        if (!fetched) return std::unexpected(fetched.error());
        if (std::holds_alternative<NoBlockReported>(*fetched)) return Next::stop;
        zlt_core::Block& first = std::get<zlt_core::Block>(*fetched);
        if (!links_to_local_block(*chain_, first, local)) {
            const auto branch = switch_to_peer_branch(
                peer_, *chain_, local, first, settings_.reorg_depth,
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
        return import_checked(std::move(first), local + 1, pow);
    }

    // One block requested on its own: the block, NoBlockReported after the
    // line that says why there is none, or the error that ends the attempt.
    std::expected<FetchedBlock, std::string> fetch_one(std::uint64_t height)
        ZLT_EXCLUDES_CHAIN_LOCKS(chain_) {
        if (auto sent = send(block_request_line(height)); !sent) return std::unexpected(sent.error());
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        auto block = block_from_reply(*reply, height);
        if (!block) {
            static_cast<void>(report(FetchProblem{FetchProblem::Kind::line_to_print, std::move(block.error())}));
            return NoBlockReported{};
        }
        return std::move(*block);
    }

    // Imports the first held block, once its proof of work is done.
    Next import_first_held(FetchWindow& window) {
        ReceivedBlock next = window.take_first_held();
        return import_checked(std::move(next.block), next.height, next.pow.get());
    }

    // A block whose proof of work is already computed: its validation,
    // append, save and console line under one hold of the lock.
    Next import_checked(zlt_core::Block block, std::uint64_t height, const zlt_core::Hash32& pow) {
        const WriteOutcome imported = chain_->import_block(
            std::move(block), [this, height](const SavedBlock& saved) { report_import(saved, height); }, pow);
        if (imported.refusal) {
            reject(height, *imported.refusal);
            return Next::stop;
        }
        metrics::block_imported();
        return Next::go_on;
    }

    // The held blocks whose proof of work is done (or vouched for), imported
    // with one save; each block's line as if it had been imported alone.
    Next import_ready_group(FetchWindow& window) {
        std::vector<SharedChain::PendingImport> group;
        std::uint64_t first_height = 0;
        while (window.holds_blocks() && window.first_held_is_hashed()) {
            ReceivedBlock next = window.take_first_held();
            if (group.empty()) first_height = next.height;
            group.push_back({std::move(next.block), next.pow.get()});
        }
        if (group.empty()) return Next::go_on;
        const WriteOutcome done = chain_->import_blocks(
            std::move(group), [this](const SavedBlock& saved) { report_import(saved, saved.block.header.height); });
        for (std::size_t counted = 0; counted < done.appended; ++counted) metrics::block_imported();
        if (done.refusal) {
            reject(first_height + done.appended, *done.refusal);
            return Next::stop;
        }
        return Next::go_on;
    }

    void report_import(const SavedBlock& saved, std::uint64_t height) {
        if (!saved.saved) {
            console::err("P2P: failed to save chain after importing block {} from {}: {}", height, peer_,
                         saved.saved.error());
        } else {
            console::out("P2P: imported block #{} from {}, new height {}", height, peer_, saved.block.header.height);
        }
    }

    void reject(std::uint64_t height, const zlt_core::BlockRefusal& refusal) {
        // Counted before the line, so that whoever sees the line finds it counted.
        metrics::block_rejected(peer_, refusal);
        console::err("P2P: rejected block #{} from {}: {}", height, peer_, refusal.text());
    }

    const std::string& peer_;
    const ChainHandle& chain_;
    const SyncSettings& settings_;
    PeerConnection connection_;
    SyncReport* report_;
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
