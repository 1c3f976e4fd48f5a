// The outbound side of the peer-to-peer protocol: one thread per configured
// peer that, every 15 seconds, asks the peer for its height and pulls every
// block the local chain lacks, one request and one reply at a time.
//
// The chain's locks are taken only to read the local height and to change
// the chain (and save it, so the file always holds a state the chain really
// had); they are never held across network input or output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "console.hpp"
#include "console_format.hpp"
#include "metrics.hpp"
#include "p2p.hpp"
#include "p2p_protocol.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::p2p {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kSyncPeriod = 15s;
// A peer that stops answering (or reading) holds its thread no longer than
// this: the whole reply must be in within this time of asking, however the
// peer spreads its bytes.
constexpr std::chrono::seconds kReplyTimeout = 5s;
constexpr net::LineTimeouts kReplyTimeouts{.idle = kReplyTimeout, .line = kReplyTimeout, .line_from_call = true};
constexpr std::chrono::seconds kConnectTimeout = 5s;
// Far above any real block reply, yet bounded so a peer cannot make the
// reader grow without end.
constexpr std::size_t kMaxReplyLineBytes = std::size_t{64} << 20;

std::uint64_t local_height(const ChainHandle& chain) { return chain->read()->tip_height(); }

// What the rest of an attempt does after one step.
enum class Next { go_on, stop };

// One attempt with one peer over one connection. Every failure to read or
// write is returned as an error; every protocol problem prints its own line
// and ends the attempt normally.
class SyncAttempt {
public:
    SyncAttempt(const std::string& peer, const ChainHandle& chain, net::Socket connection, net::LineReader reader)
        : peer_(peer), chain_(chain), connection_(std::move(connection)), reader_(std::move(reader)) {}

    std::expected<void, std::string> run() {
        if (auto sent = send(status_request_line()); !sent) return sent;
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        if (!reply->has_value()) return {};  // the peer left without answering

        const std::uint64_t peer_height = status_reply_height(**reply);
        metrics::peer_answered(peer_, peer_height);
        std::uint64_t height = local_height(chain_);
        if (peer_height == 0 || peer_height <= height) return {};
        console::out("P2P: peer {} height {} > local {} \u2192 syncing", peer_, peer_height, height);

        if (height == 0) {
            auto adopted = adopt_genesis();
            if (!adopted) return std::unexpected(adopted.error());
            if (*adopted == Next::stop) return {};
            height = local_height(chain_);
        }
        return fetch_blocks(height, peer_height);
    }

private:
    std::expected<void, std::string> send(const std::string& line) EXCLUDES_CHAIN_LOCKS(chain_) {
        return net::write_all(connection_, line);
    }

    std::expected<std::optional<std::string>, std::string> read_reply() EXCLUDES_CHAIN_LOCKS(chain_) {
        auto line = read_trimmed_line(reader_);
        if (!line) return std::unexpected(std::move(line.error().text));
        return std::move(*line);
    }

    std::expected<Next, std::string> adopt_genesis() {
        if (auto sent = send(block_request_line(0)); !sent) return std::unexpected(sent.error());
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        if (!reply->has_value()) {
            console::err("P2P: connection closed by peer {} while fetching genesis", peer_);
            return Next::stop;
        }
        auto genesis = read_genesis_reply(**reply);
        if (!genesis) {
            metrics::peer_sync_failed(peer_);
            return Next::stop;
        }
        replace_chain_by(std::move(*genesis));
        return Next::go_on;
    }

    // The genesis block of a reply, or nothing after the line that says why not.
    std::optional<zlt_core::Block> read_genesis_reply(std::string_view reply) {
        const auto parts = split_block_reply(reply);
        if (!parts) {
            if (is_not_found_reply(reply)) {
                console::err("P2P: peer {} does not have genesis block 0", peer_);
            } else {
                console::err("P2P: unexpected response for genesis from {}: {}", peer_, escape_text(reply));
            }
            return std::nullopt;
        }
        const auto height = parse_height(parts->height_text);
        if (!height) {
            console::err("P2P: invalid genesis BLOCK height from {}: {}", peer_, escape_text(parts->height_text));
            return std::nullopt;
        }
        if (*height != 0) {
            console::err("P2P: peer {} sent BLOCK height {} when we expected 0 for genesis", peer_, *height);
            return std::nullopt;
        }
        auto block = zlt_core::from_json<zlt_core::Block>(parts->json_text);
        if (!block) {
            console::err("P2P: failed to parse genesis block JSON from {}: {}", peer_, escape_text(block.error()));
            return std::nullopt;
        }
        return std::move(*block);
    }

    // The peer's genesis replaces ours only while our chain is still at
    // height 0: another peer thread may have adopted and imported meanwhile,
    // and a chain that has grown never loses a block.
    void replace_chain_by(zlt_core::Block genesis) {
        const std::uint64_t new_height = genesis.header.height;  // the adopted block is the whole chain
        chain_->adopt_genesis(std::move(genesis), [this, new_height](const SaveResult& saved) {
            if (!saved) {
                console::err("P2P: failed to save chain after importing genesis from {}: {}", peer_, saved.error());
            } else {
                console::out("P2P: adopted genesis block from {}, local height now {}", peer_, new_height);
            }
        });
    }

    std::expected<void, std::string> fetch_blocks(std::uint64_t local, std::uint64_t peer_height) {
        // Counting up to peer_height inclusive without stepping past 2^64 - 1.
        for (std::uint64_t height = local + 1; height > local && height <= peer_height; ++height) {
            auto next = fetch_block(height);
            if (!next) return std::unexpected(next.error());
            if (*next == Next::stop) break;
        }
        return {};
    }

    std::expected<Next, std::string> fetch_block(std::uint64_t height) {
        if (auto sent = send(block_request_line(height)); !sent) return std::unexpected(sent.error());
        auto reply = read_reply();
        if (!reply) return std::unexpected(reply.error());
        if (!reply->has_value()) {
            console::err("P2P: connection closed by peer {} while fetching block {}", peer_, height);
            return Next::stop;
        }
        auto block = read_block_reply(**reply, height);
        if (!block) {
            metrics::peer_sync_failed(peer_);
            return Next::stop;
        }
        return import(std::move(*block), height);
    }

    // The block of a reply to the request for `height`, or nothing after the
    // line that says why not. The height on the line is checked before the JSON is read.
    std::optional<zlt_core::Block> read_block_reply(std::string_view reply, std::uint64_t height) {
        const auto parts = split_block_reply(reply);
        if (!parts) {
            if (is_not_found_reply(reply)) {
                console::err("P2P: peer {} reported BLOCK_NOT_FOUND for height {}", peer_, height);
            } else {
                console::err("P2P: unexpected response from {}: {}", peer_, escape_text(reply));
            }
            return std::nullopt;
        }
        const auto sent_height = parse_height(parts->height_text);
        if (!sent_height) {
            console::err("P2P: invalid BLOCK height from {}: {}", peer_, escape_text(parts->height_text));
            return std::nullopt;
        }
        if (*sent_height != height) {
            console::err("P2P: peer {} sent block height {} when we expected {}", peer_, *sent_height, height);
            return std::nullopt;
        }
        auto block = zlt_core::from_json<zlt_core::Block>(parts->json_text);
        if (!block) {
            console::err("P2P: failed to parse block JSON from {} for height {}: {}", peer_, height,
                         escape_text(block.error()));
            return std::nullopt;
        }
        return std::move(*block);
    }

    // Validation, append, save and the console line under one hold of the lock.
    Next import(zlt_core::Block block, std::uint64_t height) {
        auto imported = chain_->import_block(
            std::move(block), [this, height](const SaveResult& saved, std::uint64_t new_height) {
                if (!saved) {
                    console::err("P2P: failed to save chain after importing block {} from {}: {}", height, peer_,
                                 saved.error());
                } else {
                    console::out("P2P: imported block #{} from {}, new height {}", height, peer_, new_height);
                }
            });
        if (!imported) {
            console::err("P2P: rejected block #{} from {}: {}", height, peer_, imported.error());
            metrics::block_rejected(peer_, imported.error());
            return Next::stop;
        }
        metrics::block_imported();
        return Next::go_on;
    }

    const std::string& peer_;
    const ChainHandle& chain_;
    net::Socket connection_;
    net::LineReader reader_;
};

void run_peer_thread(const std::string& peer, const ChainHandle& chain) {
    while (true) {
        if (auto result = sync_with_peer(peer, chain); !result) {
            console::err("P2P outbound error to {}: {}", peer, result.error());
            metrics::peer_sync_failed(peer);
        }
        std::this_thread::sleep_for(kSyncPeriod);
    }
}

}  // namespace

void start_outbound_peers(std::vector<std::string> peers, ChainHandle chain) {
    for (const std::string& peer : peers) {
        // The thread gets its own copy: `peer` still names it in the failure line.
        auto started =
            spawn_detached([peer, chain] { run_peer_thread(peer, chain); });
        if (!started) console::err("P2P: no sync thread for peer {}: {}", peer, started.error());
    }
}

std::expected<void, std::string> sync_with_peer(const std::string& peer, const ChainHandle& chain) {
    auto connection = net::connect_to(peer, kConnectTimeout);
    if (!connection) {
        console::err("P2P: failed to connect to {}: {}", peer, connection.error());
        metrics::peer_sync_failed(peer);
        return {};
    }
    // Without a time-out the attempt still works; it only waits longer on a
    // peer that stops reading.
    (void)net::set_write_timeout(*connection, kReplyTimeout);

    // The reader borrows the connection's one descriptor, which the attempt keeps.
    auto reader = net::LineReader::borrowing(*connection, kMaxReplyLineBytes, kReplyTimeouts);
    return SyncAttempt(peer, chain, std::move(*connection), std::move(reader)).run();
}

}  // namespace zlt_node::p2p
