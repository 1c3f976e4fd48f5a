/*
 * Hands a peer's blocks to SharedChain, singly with a known proof-of-work hash or as a group, and
 * turns the chain's WriteOutcome into an ImportOutcome. The chain calls report_import for each
 * saved block, which prints either the save failure or the imported line. Every appended block
 * bumps the import metric, and a refusal goes through reject, which counts it and prints its line.
 */
#include "services/block_import.hpp"

#include <cstddef>
#include <utility>

#include "platform/console.hpp"
#include "services/metrics.hpp"

namespace zlt_node::p2p {

ImportOutcome PeerBlockImport::import_one(zlt_core::Block block, std::uint64_t height, const zlt_core::Hash32& pow) {
    const WriteOutcome imported = chain_.import_block(
        std::move(block), [this, height](const SavedBlock& saved) { report_import(saved, height); }, pow);
    if (imported.refusal) {
        reject(height, *imported.refusal);
        return ImportOutcome::refused;
    }
    metrics::block_imported();
    return ImportOutcome::imported;
}

ImportOutcome PeerBlockImport::import_group(std::vector<SharedChain::PendingImport> group, std::uint64_t first_height) {
    const WriteOutcome done = chain_.import_blocks(
        std::move(group), [this](const SavedBlock& saved) { report_import(saved, saved.block.header.height); });
    // Counted before the refusal is checked, since the blocks before a refused one stay on the
    // chain.
    for (std::size_t counted = 0; counted < done.appended; ++counted) metrics::block_imported();
    if (done.refusal) {
        // The refused block is the one just after those appended: a group from height 100 with two
        // appended was refused at 102.
        reject(first_height + done.appended, *done.refusal);
        return ImportOutcome::refused;
    }
    return ImportOutcome::imported;
}

void PeerBlockImport::reject(std::uint64_t height, const zlt_core::BlockRefusal& refusal) {
    // Counted before the line, so that whoever sees the line finds it counted.
    metrics::block_rejected(peer_, refusal);
    console::err("P2P: rejected block #{} from {}: {}", height, peer_, refusal.text());
}

void PeerBlockImport::report_import(const SavedBlock& saved, std::uint64_t height) {
    if (!saved.saved) {
        console::err("P2P: failed to save chain after importing block {} from {}: {}", height, peer_,
                     saved.saved.error());
    } else {
        console::out("P2P: imported block #{} from {}, new height {}", height, peer_, saved.block.header.height);
    }
}

}  // namespace zlt_node::p2p
