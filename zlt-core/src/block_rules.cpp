#include "zlt_core/block_rules.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

// Blocks [first, last) of `blocks`, each checked against the block before it
// in the list; the first fault.
std::expected<void, ChainFault> check_stretch(std::span<const Block> blocks, std::size_t first, std::size_t last) {
    RecentTimestamps recent(blocks.first(first));
    // A genesis block follows nothing: height 0, a zero previous hash.
    BlockLink expected = first == 0 ? BlockLink{} : link_after(blocks[first - 1].header);
    for (std::size_t position = first; position < last; ++position) {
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

}  // namespace

std::expected<void, ChainFault> check_chain_rules(std::span<const Block> blocks, unsigned threads) {
    // Each block needs only the blocks just before it, so stretches of the
    // chain are checked at once; the fault nearest the genesis is the one
    // named, as a check from the genesis up would name it.
    const std::size_t stretches = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(blocks.size() / 1024, 1));
    std::vector<std::expected<void, ChainFault>> results(stretches);
    const auto bounds = [&](std::size_t stretch) { return blocks.size() * stretch / stretches; };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t stretch = 1; stretch < stretches; ++stretch) {
            try {
                helpers.emplace_back(
                    [&, stretch] { results[stretch] = check_stretch(blocks, bounds(stretch), bounds(stretch + 1)); });
            } catch (const std::system_error&) {
                // No thread: this one checks that stretch itself.
                results[stretch] = check_stretch(blocks, bounds(stretch), bounds(stretch + 1));
            }
        }
        results[0] = check_stretch(blocks, 0, bounds(1));
    }  // joins the helpers
    for (const auto& result : results) {
        if (!result) return result;
    }
    return {};
}

}  // namespace zlt_core
