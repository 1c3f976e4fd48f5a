// Speed of the chain file's JSON: writing and reading the indented text of a
// 10,000-block chain, each against RapidJSON doing the nearest generic job
// on the same text (PrettyWriter with two-blank indentation for writing, a
// DOM parse for reading). All figures are bytes of indented text per second.
//
//   build/bench/json_bench

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zlt_core/json.hpp"

namespace {

using namespace zlt_core;

constexpr std::uint64_t chain_length = 10'000;

/// Hashes need no meaning here, only bytes spread over 0..255 as real
/// digests are (so the digit counts are realistic): splitmix64 output.
Hash32 arbitrary_hash(std::uint64_t seed) {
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

/// Blocks shaped like mined ones: one coinbase transaction paying 7200 to
/// the default address; no proof of work.
const Chain& sample_chain() {
    static const Chain chain = [] {
        Chain built;
        built.blocks.reserve(chain_length);
        for (std::uint64_t height = 0; height < chain_length; ++height) {
            Block block;
            block.header = BlockHeader{.version = 1,
                                       .height = height,
                                       .prev_block_hash = arbitrary_hash(2 * height),
                                       .merkle_root = arbitrary_hash(2 * height + 1),
                                       .timestamp = 1'700'000'000 + 2 * height,
                                       .difficulty = 8,
                                       .nonce = height * 37 % 1000};
            block.transactions.push_back(Transaction{
                .version = 1,
                .inputs = {},
                .outputs = {TxOutput{
                    .value = 7200, .script_pubkey = {}, .address = "zlt1devminer0000000000000000000000000000"}},
                .lock_time = 0});
            built.blocks.push_back(std::move(block));
        }
        return built;
    }();
    return chain;
}

const std::string& pretty_text() {
    static const std::string text = to_json_pretty(sample_chain());
    return text;
}

void WritePretty_Zeltad(benchmark::State& state) {
    const Chain& chain = sample_chain();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_json_pretty(chain);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void WritePretty_RapidJsonPrettyWriter_Reference(benchmark::State& state) {
    rapidjson::Document document;
    document.Parse(to_json_compact(sample_chain()).c_str());
    if (document.HasParseError()) {
        state.SkipWithError("RapidJSON could not parse the compact chain");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        document.Accept(writer);
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    if (bytes != pretty_text().size()) {
        state.SkipWithError("PrettyWriter wrote a different amount of text");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ReadPretty_Zeltad(benchmark::State& state) {
    const std::string& text = pretty_text();
    for (auto _ : state) {
        const auto chain = from_json<Chain>(text);
        if (!chain.has_value() || chain->blocks.size() != chain_length) {
            state.SkipWithError("the chain did not read back");
            return;
        }
        benchmark::DoNotOptimize(chain->blocks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadPretty_RapidJsonDocumentParse_Reference(benchmark::State& state) {
    const std::string& text = pretty_text();
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.c_str());
        if (document.HasParseError()) {
            state.SkipWithError("RapidJSON could not parse the indented chain");
            return;
        }
        benchmark::DoNotOptimize(&document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(WritePretty_Zeltad)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePretty_RapidJsonPrettyWriter_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPretty_Zeltad)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPretty_RapidJsonDocumentParse_Reference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
