#pragma once
// Identifiers and commitments: SHA-256 over fixed little-endian byte preimages,
// never over the JSON text. All four are pure and safe to call from any thread.

#include <span>

#include "zlt_core/types.hpp"

namespace zlt_core {

/// SHA-256 of the transaction preimage: version, lock_time, then each input
/// (prev_txid, output_index) and each output (value, script_pubkey). The
/// output's address is deliberately not covered.
Hash32 hash_transaction(const Transaction& tx);

/// SHA-256 of the 100-byte header preimage, members in declaration order.
Hash32 hash_block_header(const BlockHeader& header);

/// The hash of a block is the hash of its header.
Hash32 hash_block(const Block& block);

/// SHA-256 over the concatenated transaction ids; 32 zero bytes for no
/// transactions. Not a tree: there is no pairing and no second hashing.
Hash32 compute_merkle_root(std::span<const Transaction> transactions);

/// Plain SHA-256 of a byte string (used by tests and tools).
Hash32 sha256(std::span<const std::uint8_t> bytes);

}  // namespace zlt_core
