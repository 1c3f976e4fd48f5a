#include "zlt_core/block_rules.hpp"

#include <algorithm>

#include "zlt_core/emission.hpp"

namespace zlt_core {
namespace {

using Kind = BlockRefusal::Kind;

// What this node writes into every block it makes.
constexpr std::uint32_t kBlockVersion = 1;
constexpr std::uint32_t kTransactionVersion = 1;
constexpr std::uint64_t kMinedDifficulty = 8;
constexpr std::uint64_t kGenesisDifficulty = 0;

std::unexpected<BlockRefusal> refusal(Kind kind, std::uint64_t got, std::uint64_t expected) {
    BlockRefusal refused{kind};
    refused.got = got;
    refused.expected = expected;
    return std::unexpected(refused);
}

std::expected<void, BlockRefusal> check_header_fields(const BlockHeader& header) {
    if (header.version != kBlockVersion) return refusal(Kind::block_version, header.version, kBlockVersion);
    const std::uint64_t difficulty = header.height == 0 ? kGenesisDifficulty : kMinedDifficulty;
    if (header.difficulty != difficulty) return refusal(Kind::difficulty, header.difficulty, difficulty);
    return {};
}

std::expected<void, BlockRefusal> check_coinbase(const Block& block) {
    if (block.transactions.size() != 1) return refusal(Kind::transaction_count, block.transactions.size(), 1);
    const Transaction& coinbase = block.transactions.front();
    if (coinbase.version != kTransactionVersion) {
        return refusal(Kind::transaction_version, coinbase.version, kTransactionVersion);
    }
    if (!coinbase.inputs.empty()) return refusal(Kind::transaction_inputs, coinbase.inputs.size(), 0);
    if (coinbase.lock_time != 0) return refusal(Kind::lock_time, coinbase.lock_time, 0);
    // The node's own genesis transaction pays nothing and has no output.
    if (block.header.height != 0 && coinbase.outputs.empty()) return refusal(Kind::no_outputs, 0, 1);

    const std::uint64_t reward = block_reward(block.header.height);
    std::uint64_t paid = 0;
    for (const TxOutput& output : coinbase.outputs) {
        // A sum that wraps could land on the reward exactly.
        if (output.value > UINT64_MAX - paid) return refusal(Kind::outputs_overflow, paid, output.value);
        paid += output.value;
    }
    if (paid != reward) return refusal(Kind::reward, paid, reward);
    return {};
}

std::expected<void, BlockRefusal> check_timestamp(const BlockHeader& header,
                                                  std::span<const std::uint64_t> previous_timestamps,
                                                  std::optional<std::uint64_t> now) {
    if (const auto median = median_time_past(previous_timestamps); median && header.timestamp <= *median) {
        return refusal(Kind::timestamp_not_after_median, header.timestamp, *median);
    }
    if (now) {
        const auto ahead = static_cast<std::uint64_t>(kMaxTimeAhead.count());
        const std::uint64_t latest = *now > UINT64_MAX - ahead ? UINT64_MAX : *now + ahead;
        if (header.timestamp > latest) return refusal(Kind::timestamp_ahead, header.timestamp, latest);
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> median_time_past(std::span<const std::uint64_t> timestamps) {
    if (timestamps.empty()) return std::nullopt;
    std::array<std::uint64_t, kMedianTimeBlocks> sorted{};
    const std::size_t count = std::min(timestamps.size(), sorted.size());
    std::copy_n(timestamps.begin(), count, sorted.begin());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(count));
    return *middle;
}

std::uint64_t earliest_timestamp_after(std::span<const std::uint64_t> previous_timestamps) {
    const auto median = median_time_past(previous_timestamps);
    return median ? *median + 1 : 0;
}

std::expected<void, BlockRefusal> check_block_rules(const Block& block,
                                                    std::span<const std::uint64_t> previous_timestamps,
                                                    std::optional<std::uint64_t> now) {
    // Cheapest first: fields, then the one transaction, then the median sort.
    if (auto checked = check_header_fields(block.header); !checked) return checked;
    if (auto checked = check_coinbase(block); !checked) return checked;
    return check_timestamp(block.header, previous_timestamps, now);
}

RecentTimestamps::RecentTimestamps(std::span<const Block> blocks) {
    const std::size_t count = std::min(blocks.size(), kMedianTimeBlocks);
    for (const Block& block : blocks.last(count)) add(block.header.timestamp);
}

void RecentTimestamps::add(std::uint64_t timestamp) {
    values_[next_] = timestamp;
    next_ = (next_ + 1) % values_.size();
    count_ = std::min(count_ + 1, values_.size());
}

std::expected<void, ChainFault> check_chain_rules(std::span<const Block> blocks) {
    RecentTimestamps recent;
    BlockLink expected{};  // a genesis block: height 0, a zero previous hash
    for (std::size_t position = 0; position < blocks.size(); ++position) {
        const Block& block = blocks[position];
        const RulesInput rules{recent.values(), std::nullopt};
        // The proof of work is not checked: a hash that meets every target
        // stands in for it.
        if (auto checked = check_block(block, expected, Hash32{}, rules); !checked) {
            return std::unexpected(ChainFault{position, checked.error()});
        }
        recent.add(block.header.timestamp);
        expected = link_after(block.header);
    }
    return {};
}

}  // namespace zlt_core
