#include "zlt_core/hashing.hpp"

// The low-level SHA-256 functions hash on a context that lives on the stack.
// The EVP interface of OpenSSL 3.0 frees and re-creates its provider context
// on every initialisation, one heap allocation per hash, and the header hash
// runs once for every nonce the miner tries. OpenSSL 3.0 marks these
// functions deprecated; asking for the 1.1.1 interface declares them plainly.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zlt_core {
namespace {

// One SHA-256 computation fed piece by piece, integers little-endian at their
// full width, straight from the records' members: no preimage is assembled.
class Sha256Stream {
public:
    Sha256Stream() { SHA256_Init(&context_); }

    void feed(std::span<const std::uint8_t> bytes) { SHA256_Update(&context_, bytes.data(), bytes.size()); }

    void feed_u32(std::uint32_t value) { feed_little_endian<4>(value); }
    void feed_u64(std::uint64_t value) { feed_little_endian<8>(value); }

    Hash32 finish() {
        Hash32 digest{};
        SHA256_Final(digest.data(), &context_);
        return digest;
    }

private:
    template <std::size_t Width>
    void feed_little_endian(std::uint64_t value) {
        std::array<std::uint8_t, Width> bytes{};
        for (std::size_t i = 0; i < Width; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        feed(bytes);
    }

    SHA256_CTX context_;
};

}  // namespace

Hash32 hash_transaction(const Transaction& tx) {
    // lock_time comes straight after version, although it is the record's last
    // member; no counts or lengths are fed, and the address is not covered.
    Sha256Stream stream;
    stream.feed_u32(tx.version);
    stream.feed_u64(tx.lock_time);
    for (const TxInput& input : tx.inputs) {
        stream.feed(input.prev_txid);
        stream.feed_u32(input.output_index);
    }
    for (const TxOutput& output : tx.outputs) {
        stream.feed_u64(output.value);
        stream.feed(output.script_pubkey);
    }
    return stream.finish();
}

Hash32 hash_block_header(const BlockHeader& header) {
    Sha256Stream stream;
    stream.feed_u32(header.version);
    stream.feed_u64(header.height);
    stream.feed(header.prev_block_hash);
    stream.feed(header.merkle_root);
    stream.feed_u64(header.timestamp);
    stream.feed_u64(header.difficulty);
    stream.feed_u64(header.nonce);
    return stream.finish();
}

Hash32 hash_block(const Block& block) { return hash_block_header(block.header); }

Hash32 compute_merkle_root(std::span<const Transaction> transactions) {
    if (transactions.empty()) {
        return Hash32{};
    }
    Sha256Stream stream;
    for (const Transaction& tx : transactions) {
        stream.feed(hash_transaction(tx));
    }
    return stream.finish();
}

Hash32 sha256(std::span<const std::uint8_t> bytes) {
    Sha256Stream stream;
    stream.feed(bytes);
    return stream.finish();
}

}  // namespace zlt_core
