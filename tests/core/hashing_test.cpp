/*
 * Pins the bytes that hash_transaction, compute_merkle_root and hash_block_header feed to sha256
 * by building each preimage by hand and comparing digests. A transaction preimage is version, then
 * lock_time, then each input's hash and index, then each output's value and raw script, all
 * little-endian with no counts, lengths or addresses. For one or two transactions the Merkle root
 * is sha256 of the identifiers laid end to end, and an empty list gives zero bytes. A header
 * preimage is its seven members in declaration order, and hash_block ignores transactions. A
 * threaded test checks that hashing done concurrently gives the same results.
 */
#include "zlt_core/hashing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zlt_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Assumes at least 64 hex digits and reads them two at a time into the 32 bytes; shorter text
// makes substr or stoul throw.
Hash32 hash_from_hex(std::string_view hex) {
    Hash32 hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return hash;
}

Bytes ascii_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins the byte pieces in order, so each preimage can be written as labelled fields.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Hash32 filled_hash(std::uint8_t byte) {
    Hash32 hash{};
    hash.fill(byte);
    return hash;
}

Bytes as_bytes(const Hash32& hash) { return Bytes(hash.begin(), hash.end()); }

const std::string kDefaultAddress = "zlt1devminer0000000000000000000000000000";

// A coinbase-shaped transaction: version 1, no inputs, lock_time 0, and one output with an empty
// script. Only the value and the address vary.
Transaction coinbase_paying(std::uint64_t value, std::string address) {
    return Transaction{1, {}, {TxOutput{value, {}, std::move(address)}}, 0};
}

// ---- SHA-256 itself (FIPS 180-4 examples) ----

TEST(Sha256, MatchesTheFipsExamples) {
    const struct {
        std::string_view message;
        std::string_view digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256(ascii_bytes(c.message)), hash_from_hex(c.digest)) << '"' << c.message << '"';
    }
}

// ---- transaction identifier ----

TEST(HashTransaction, CoinbaseHashesItsTwentyBytePreimage) {
    const Bytes preimage = {0x01, 0x00, 0x00, 0x00,                           // version
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // lock_time
                            0x20, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // value 7200
    // The twenty bytes are 4 for version, 8 for lock_time and 8 for the value; the empty script
    // adds nothing and the address is not hashed at all.
    EXPECT_EQ(hash_transaction(coinbase_paying(7200, kDefaultAddress)), sha256(preimage));
}

TEST(HashTransaction, GenesisTransactionHashesItsTwelveBytePreimage) {
    // Twelve bytes, version and lock_time only: a transaction with no inputs and no outputs adds
    // nothing after them.
    const Bytes preimage = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hash_transaction(Transaction{1, {}, {}, 0}), sha256(preimage));
}

TEST(HashTransaction, InputsAndOutputsFollowInListOrderLittleEndian) {
    const Transaction tx{
        0xA1B2C3D4,
        {TxInput{filled_hash(0x11), 0x01020304}, TxInput{filled_hash(0x22), 7}},
        {TxOutput{0x0102030405060708, {0xde, 0xad}, "first"}, TxOutput{1, {}, "second"}},
        0x1122334455667788,
    };
    const Bytes preimage = concat({
        {0xD4, 0xC3, 0xB2, 0xA1},                          // version
        {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},  // lock_time, straight after version
        as_bytes(filled_hash(0x11)),
        {0x04, 0x03, 0x02, 0x01},
        as_bytes(filled_hash(0x22)),
        {0x07, 0x00, 0x00, 0x00},
        {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
        {0xde, 0xad},
        {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    });
    // Each input adds 32 hash bytes and 4 index bytes, and each output adds 8 value bytes plus its
    // raw script: 12 + 72 + 10 + 8 = 102 bytes.
    ASSERT_EQ(preimage.size(), 12u + 2 * 36u + (8u + 2u) + 8u);
    EXPECT_EQ(hash_transaction(tx), sha256(preimage));
}

TEST(HashTransaction, PreimageHoldsNoCountsOrLengths) {
    // Two outputs of value 1 and 2 feed the same bytes as one output of value 1
    // whose script is the little-endian encoding of 2.
    const Transaction two_outputs{1, {}, {TxOutput{1, {}, "a"}, TxOutput{2, {}, "b"}}, 0};
    const Transaction one_output{1, {}, {TxOutput{1, {2, 0, 0, 0, 0, 0, 0, 0}, "a"}}, 0};
    EXPECT_EQ(hash_transaction(two_outputs), hash_transaction(one_output));
}

// A named change to a transaction, with a flag saying whether the change must alter the
// identifier. The same flag is checked against the one-transaction Merkle root.
struct TransactionChange {
    std::string_view name;
    std::function<void(Transaction&)> apply;
    bool changes_identifier;
};

TEST(HashTransaction, CoversEveryMemberButTheAddress) {
    const Transaction base{1, {TxInput{filled_hash(0x33), 2}}, {TxOutput{7200, {0x51}, kDefaultAddress}}, 0};
    const TransactionChange changes[] = {
        {"address", [](Transaction& tx) { tx.outputs[0].address = "zlt1someoneelse"; }, false},
        {"address emptied", [](Transaction& tx) { tx.outputs[0].address.clear(); }, false},
        {"value", [](Transaction& tx) { tx.outputs[0].value = 7201; }, true},
        {"script_pubkey", [](Transaction& tx) { tx.outputs[0].script_pubkey = {0x52}; }, true},
        {"script_pubkey emptied", [](Transaction& tx) { tx.outputs[0].script_pubkey.clear(); }, true},
        {"lock_time", [](Transaction& tx) { tx.lock_time = 1; }, true},
        {"version", [](Transaction& tx) { tx.version = 2; }, true},
        {"prev_txid", [](Transaction& tx) { tx.inputs[0].prev_txid[31] ^= 1; }, true},
        {"output_index", [](Transaction& tx) { tx.inputs[0].output_index = 3; }, true},
    };
    const Hash32 base_id = hash_transaction(base);
    // std::span(&base, 1) presents the single transaction as a one-element list for
    // compute_merkle_root.
    const Hash32 base_root = compute_merkle_root(std::span(&base, 1));
    for (const TransactionChange& change : changes) {
        Transaction changed = base;
        change.apply(changed);
        // Comparing the inequality with the flag checks both directions: covered members must
        // change the hash, and address edits must leave it unchanged.
        EXPECT_EQ(hash_transaction(changed) != base_id, change.changes_identifier) << change.name;
        EXPECT_EQ(compute_merkle_root(std::span(&changed, 1)) != base_root, change.changes_identifier) << change.name;
    }
}

TEST(HashTransaction, CoinbasesToDifferentAddressesShareTheIdentifier) {
    EXPECT_EQ(hash_transaction(coinbase_paying(7200, kDefaultAddress)),
              hash_transaction(coinbase_paying(7200, "zlt1another")));
}

// ---- merkle root ----

TEST(ComputeMerkleRoot, EmptyListIsZeroBytes) { EXPECT_EQ(compute_merkle_root({}), Hash32{}); }

// With one transaction the root is sha256 over the identifier's 32 bytes rather than the
// identifier itself, which the EXPECT_NE confirms.
TEST(ComputeMerkleRoot, OneTransactionIsTheHashOfItsIdentifier) {
    const Transaction tx = coinbase_paying(7200, kDefaultAddress);
    const Hash32 root = compute_merkle_root(std::span(&tx, 1));
    EXPECT_EQ(root, sha256(hash_transaction(tx)));
    EXPECT_NE(root, hash_transaction(tx));
}

TEST(ComputeMerkleRoot, TwoTransactionsHashBothIdentifiersFirstOneFirst) {
    const std::vector<Transaction> txs = {coinbase_paying(7200, "a"), coinbase_paying(5, "b")};
    const Bytes both = concat({as_bytes(hash_transaction(txs[0])), as_bytes(hash_transaction(txs[1]))});
    EXPECT_EQ(compute_merkle_root(txs), sha256(both));
    const std::vector<Transaction> swapped = {txs[1], txs[0]};
    // Swapping the pair changes the root, so the identifiers are hashed in list order and not
    // sorted first.
    EXPECT_NE(compute_merkle_root(swapped), compute_merkle_root(txs));
}

// ---- header and block hash ----

TEST(HashBlockHeader, AllZeroHeaderHashesOneHundredZeroBytes) {
    // The header preimage has a fixed size: 4 (version) + 8 (height) + 32 + 32 (hashes) + 8 + 8 +
    // 8 = 100 bytes.
    EXPECT_EQ(hash_block_header(BlockHeader{}), sha256(Bytes(100, 0)));
}

TEST(HashBlockHeader, MembersFollowDeclarationOrderLittleEndian) {
    const BlockHeader header{0x01020304,         0x1112131415161718, filled_hash(0xAA), filled_hash(0xBB),
                             0x2122232425262728, 0x3132333435363738, 0x4142434445464748};
    const Bytes preimage = concat({
        {0x04, 0x03, 0x02, 0x01},
        {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11},
        as_bytes(filled_hash(0xAA)),
        as_bytes(filled_hash(0xBB)),
        {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21},
        {0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31},
        {0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41},
    });
    ASSERT_EQ(preimage.size(), 100u);
    EXPECT_EQ(hash_block_header(header), sha256(preimage));
}

TEST(HashBlockHeader, NonceAndDifficultyAreCovered) {
    // The base header has difficulty 8 and nonce 0. Each copy changes only one of these two, and
    // each change must alter the hash.
    const BlockHeader base{1, 5, filled_hash(1), filled_hash(2), 1765497650, 8, 0};
    BlockHeader other_nonce = base;
    other_nonce.nonce = 1;
    BlockHeader other_difficulty = base;
    other_difficulty.difficulty = 0;
    EXPECT_NE(hash_block_header(other_nonce), hash_block_header(base));
    EXPECT_NE(hash_block_header(other_difficulty), hash_block_header(base));
}

TEST(HashBlock, IsTheHeaderHashWhateverTheTransactions) {
    Block block{BlockHeader{1, 3, filled_hash(7), filled_hash(9), 1765497630, 8, 42},
                {coinbase_paying(7200, kDefaultAddress)}};
    // Adding or clearing transactions leaves the hash unchanged because only the header is hashed.
    // The stored merkle_root is neither recomputed nor compared with the transactions here.
    const Hash32 before = hash_block(block);
    EXPECT_EQ(before, hash_block_header(block.header));
    block.transactions.push_back(coinbase_paying(1, "x"));
    EXPECT_EQ(hash_block(block), before);
    block.transactions.clear();
    EXPECT_EQ(hash_block(block), before);
}

TEST(Hashing, ThreadsHashingAtOnceAgreeWithOneThread) {
    const std::vector<Transaction> txs = {coinbase_paying(7200, "a"), coinbase_paying(9, "b")};
    const BlockHeader header{1, 2, filled_hash(3), filled_hash(4), 5, 6, 7};
    const Hash32 root = compute_merkle_root(txs);
    const Hash32 header_hash = hash_block_header(header);

    // Each of the four threads counts mismatches only in its own slot, so no counter is written by
    // two threads. Comparing the whole vector shows which thread disagreed.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (compute_merkle_root(txs) != root || hash_block_header(header) != header_hash) ++mismatches[t];
            }
        });
    }
    // The joins come before the check, so every thread's writes to mismatches are visible to the
    // main thread.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zlt_core
