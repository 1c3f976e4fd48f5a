#pragma once
// Ledger records made up for tests: every member holds a value that differs
// from its neighbours, so a member written or read in the wrong place shows.
// None has a valid proof of work or links to its parent (the committed
// fixture chains in fixtures.hpp do); they serve code that checks neither:
// JSON, hashing, storage, the shared chain, the RPC routes.

#include <cstdint>
#include <string>

#include "zlt_core/chain.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/types.hpp"

namespace zlt_test::samples {

using zlt_core::Block;
using zlt_core::BlockHeader;
using zlt_core::Chain;
using zlt_core::Hash32;
using zlt_core::Transaction;
using zlt_core::TxInput;
using zlt_core::TxOutput;

inline constexpr const char* miner_address = "zlt1devminer0000000000000000000000000000";

/// Bytes first, first + step, first + 2 * step, ... (modulo 256).
inline Hash32 stepped_hash(std::uint8_t first, std::uint8_t step = 7) {
    Hash32 hash{};
    for (std::size_t index = 0; index < hash.size(); ++index) {
        hash[index] = static_cast<std::uint8_t>(first + index * step);
    }
    return hash;
}

inline Transaction coinbase(std::uint64_t value = 7200, std::string address = miner_address) {
    return Transaction{.version = 1,
                       .inputs = {},
                       .outputs = {TxOutput{.value = value, .script_pubkey = {}, .address = std::move(address)}},
                       .lock_time = 0};
}

/// A transaction that uses every member: two inputs, two outputs, a script.
inline Transaction spending_transaction(std::string address) {
    return Transaction{
        .version = 2,
        .inputs = {TxInput{.prev_txid = stepped_hash(9), .output_index = 3},
                   TxInput{.prev_txid = stepped_hash(100, 3), .output_index = 4294967295u}},
        .outputs = {TxOutput{.value = 5, .script_pubkey = {0, 255, 16, 99}, .address = std::move(address)},
                    TxOutput{.value = 18446744073709551615u, .script_pubkey = {}, .address = ""}},
        .lock_time = 77};
}

/// A header for proof-of-work hashing, where only the height, the time and the
/// nonce vary between the headers hashed.
inline BlockHeader hashing_header(std::uint64_t height, std::uint64_t timestamp, std::uint64_t nonce = 0) {
    BlockHeader header{.version = 1, .height = height, .timestamp = timestamp, .difficulty = 8, .nonce = nonce};
    header.prev_block_hash.fill(0x5a);
    header.merkle_root.fill(0xa5);
    return header;
}

inline BlockHeader header(std::uint64_t height, std::uint8_t seed) {
    return BlockHeader{.version = 1,
                       .height = height,
                       .prev_block_hash = stepped_hash(seed),
                       .merkle_root = stepped_hash(static_cast<std::uint8_t>(seed + 128), 13),
                       .timestamp = 1700000000 + height,
                       .difficulty = 8,
                       .nonce = 12345 + height};
}

/// A mined-looking block followed by one that spends, with `address` (which
/// may hold characters that need escaping) in the spending output.
inline Block busy_block(std::uint64_t height, std::string address) {
    return Block{.header = header(height, static_cast<std::uint8_t>(height)),
                 .transactions = {coinbase(), spending_transaction(std::move(address))}};
}

inline Chain two_block_chain(std::string address) {
    Chain chain;
    chain.blocks.push_back(Block{.header = header(0, 0), .transactions = {coinbase(0)}});
    chain.blocks.push_back(busy_block(1, std::move(address)));
    return chain;
}

/// A block of one transaction paying `value` to `address`.
inline Block paying_block(std::uint64_t height, std::uint64_t value, std::string address = miner_address) {
    return Block{.header = header(height, static_cast<std::uint8_t>(height)),
                 .transactions = {coinbase(value, std::move(address))}};
}

/// Genesis and `mined` more blocks, each paying 7200 to one address: large
/// chains for storage and crash tests. The same argument gives the same chain.
inline Chain synthetic_chain(std::uint64_t mined) {
    Chain chain;
    chain.blocks.reserve(mined + 1);
    for (std::uint64_t height = 0; height <= mined; ++height) {
        chain.blocks.push_back(
            paying_block(height, height == 0 ? 0 : 7200, "zlt1synthetic0000000000000000000000000000"));
    }
    return chain;
}

/// 32 bytes spread over 0..255 as real digests are (so that their decimal
/// texts have real lengths): splitmix64 output from `seed`.
inline Hash32 digest_like_hash(std::uint64_t seed) {
    Hash32 hash{};
    for (std::size_t index = 0; index < hash.size(); index += 8) {
        std::uint64_t value = (seed += 0x9E3779B97F4A7C15u);
        value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
        value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
        value ^= value >> 31;
        for (std::size_t byte = 0; byte < 8; ++byte) {
            hash[index + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
        }
    }
    return hash;
}

/// A block shaped like a mined one at `height` (one coinbase paying 7200 to
/// the default address, digest-like hashes), with no proof of work.
inline Block mined_like_block(std::uint64_t height) {
    BlockHeader header{.version = 1,
                       .height = height,
                       .prev_block_hash = digest_like_hash(2 * height),
                       .merkle_root = digest_like_hash(2 * height + 1),
                       .timestamp = 1'700'000'000 + 10 * height,
                       .difficulty = height == 0 ? 0u : 8u,
                       .nonce = height * 37 % 1000};
    return Block{.header = header, .transactions = {coinbase(height == 0 ? 0 : 7200)}};
}

/// Genesis and `mined` more mined-like blocks, as long chains for benchmarks
/// are: their text is as long as a real chain's. The same argument gives the
/// same chain.
inline Chain mined_like_chain(std::uint64_t mined) {
    Chain chain;
    chain.blocks.reserve(mined + 1);
    for (std::uint64_t height = 0; height <= mined; ++height) chain.blocks.push_back(mined_like_block(height));
    return chain;
}

/// `chain` with each block's merkle root that of its transactions and each
/// block after the first linked to the one before it (still no proof of
/// work): what the storage's salvage of a damaged file checks.
inline Chain linked(Chain chain) {
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        BlockHeader& header = chain.blocks[position].header;
        header.merkle_root = zlt_core::compute_merkle_root(chain.blocks[position].transactions);
        if (position > 0) header.prev_block_hash = zlt_core::hash_block_header(chain.blocks[position - 1].header);
    }
    return chain;
}

}  // namespace zlt_test::samples
