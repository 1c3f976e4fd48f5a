#pragma once
// A scripted peer whose chain, the first blocks of chain_200.json (which
// begins with chain_5.json), grows when the test says: a node that follows
// it gets new blocks at known moments, with stored nonces and no mining. It
// does not announce: it closes the connection on the request, so a node
// with --announce polls it every interval.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"

namespace zlt_test {

class GrowingPeer {
public:
    explicit GrowingPeer(std::uint64_t tip)
        : tip_(tip), peer_([this](const std::string& request) -> std::optional<std::string> {
              if (request.starts_with("ANNOUNCE")) return std::nullopt;
              zlt_core::Chain served = full_;
              served.blocks.resize(tip_.load() + 1);
              return serve_chain(std::move(served))(request);
          }) {}

    /// From now on the peer's tip is `tip` (at most 199).
    void grow_to(std::uint64_t tip) { tip_ = tip; }
    std::string address() const { return peer_.address(); }

private:
    const zlt_core::Chain full_ = load_fixture_chain("chain_200.json");
    std::atomic<std::uint64_t> tip_;
    FakePeer peer_;
};

}  // namespace zlt_test
