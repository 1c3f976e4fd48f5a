#pragma once
// A sync attempt's imports of a peer's blocks whose proof of work is already
// computed: each block's validation, append, save and console line under one
// hold of the writers' lock, or the line of its refusal.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/shared_chain.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node::p2p {

enum class ImportOutcome {
    imported,  // every block given is on the chain
    refused,   // a block was refused, and its line printed; those before it are on the chain
};

class PeerBlockImport {
public:
    PeerBlockImport(const std::string& peer, SharedChain& chain) : peer_(peer), chain_(chain) {}

    /// Imports the peer's block at `height`, whose proof-of-work hash is `pow`.
    ImportOutcome import_one(zlt_core::Block block, std::uint64_t height, const zlt_core::Hash32& pow)
        ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());

    /// Imports `group`, the peer's blocks from `first_height` on, with one
    /// save; each block's line as if it had been imported alone.
    ImportOutcome import_group(std::vector<SharedChain::PendingImport> group, std::uint64_t first_height)
        ZLT_EXCLUDES(chain_.writers_lock(), chain_.chain_lock());

    /// The line (and the count) of the peer's block at `height` refused.
    void reject(std::uint64_t height, const zlt_core::BlockRefusal& refusal);

private:
    void report_import(const SavedBlock& saved, std::uint64_t height);

    const std::string& peer_;
    SharedChain& chain_;
};

}  // namespace zlt_node::p2p
