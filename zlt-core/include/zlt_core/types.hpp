#pragma once
// The ledger records. Plain values that own their lists and texts; members are
// declared in the order in which they are written to JSON and hashed.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zlt_core {

/// 32 raw bytes of a SHA-256 digest (or a proof-of-work hash), never reversed.
using Hash32 = std::array<std::uint8_t, 32>;

struct TxInput {
    Hash32 prev_txid{};
    std::uint32_t output_index = 0;

    bool operator==(const TxInput&) const = default;
};

struct TxOutput {
    std::uint64_t value = 0;
    std::vector<std::uint8_t> script_pubkey;
    std::string address;

    bool operator==(const TxOutput&) const = default;
};

struct Transaction {
    std::uint32_t version = 0;
    std::vector<TxInput> inputs;
    std::vector<TxOutput> outputs;
    std::uint64_t lock_time = 0;

    bool operator==(const Transaction&) const = default;
};

struct BlockHeader {
    std::uint32_t version = 0;
    std::uint64_t height = 0;
    Hash32 prev_block_hash{};
    Hash32 merkle_root{};
    std::uint64_t timestamp = 0;
    std::uint64_t difficulty = 0;
    std::uint64_t nonce = 0;

    bool operator==(const BlockHeader&) const = default;
};

struct Block {
    BlockHeader header;
    std::vector<Transaction> transactions;

    bool operator==(const Block&) const = default;
};

}  // namespace zlt_core
