#pragma once
// One sync attempt against a scripted peer, run in this test's process so
// that every console line can be compared exactly; and the lines a sync
// prints, to compare with.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "services/p2p.hpp"
#include "storage/shared_chain.hpp"
#include "support/console_capture.hpp"
#include "support/test_support.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_test {

inline std::string syncing_line(const std::string& peer, std::uint64_t peer_height, std::uint64_t local) {
    return "P2P: peer " + peer + " height " + std::to_string(peer_height) + " > local " + std::to_string(local) +
           " \u2192 syncing";
}

inline std::string imported_line(std::uint64_t height, const std::string& peer) {
    return "P2P: imported block #" + std::to_string(height) + " from " + peer + ", new height " +
           std::to_string(height);
}

/// "STATUS?" and then a block request for each height, in order.
inline std::vector<std::string> requests_for_heights(std::initializer_list<std::uint64_t> heights) {
    std::vector<std::string> requests{"STATUS?"};
    for (const auto height : heights) requests.push_back("GET_BLOCK height=" + std::to_string(height));
    return requests;
}

class SyncWithPeer : public ::testing::Test {
protected:
    struct Outcome {
        std::expected<void, std::string> result;
        CapturedConsole console;
    };

    // One attempt with the chain starting as `local`; the console is captured.
    Outcome sync(const std::string& peer, zlt_core::Chain local) {
        chain_ = zlt_node::SharedChain::make(std::move(local), zlt_node::ChainFile(chain_path_), policy_);
        return sync_again(peer);
    }

    Outcome sync_again(const std::string& peer) {
        ConsoleCapture capture;
        auto result = zlt_node::p2p::sync_with_peer(peer, chain_, settings_);
        return {std::move(result), capture.finish()};
    }

    zlt_core::Chain local_chain() const { return *chain_->lock(); }

    TempDir dir_;
    std::string chain_path_ = (dir_ / "chain.json").string();
    zlt_node::p2p::SyncSettings settings_;
    /// The rules of the local chain (--strict-blocks), set before sync().
    zlt_core::BlockPolicy policy_;
    zlt_node::ChainHandle chain_;
};

}  // namespace zlt_test
