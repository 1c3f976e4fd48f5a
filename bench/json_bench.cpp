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

#include "support/ledger_samples.hpp"
#include "zlt_core/json.hpp"

namespace {

using namespace zlt_core;

constexpr std::uint64_t chain_length = 10'000;

// Built once on first use, so every benchmark shares the same chain and none pays for making it
// inside its timed loop; made from chain_length - 1, it reads back with chain_length blocks, as
// the read checks expect.
const Chain& sample_chain() {
    static const Chain chain = zlt_test::samples::mined_like_chain(chain_length - 1);
    return chain;
}

// Also built once: the input of every read, and the length the PrettyWriter output is held
// against.
const std::string& pretty_text() {
    static const std::string text = to_json_pretty(sample_chain());
    return text;
}

void WritePretty_Zeltad(benchmark::State& state) {
    const Chain& chain = sample_chain();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_json_pretty(chain);
        // The chain never changes, so every pass writes the same length and the last one stands
        // for all.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void WritePretty_RapidJsonPrettyWriter_Reference(benchmark::State& state) {
    rapidjson::Document document;
    // The DOM is filled from the compact text outside the loop, so only the writing is timed and
    // all indentation comes from PrettyWriter itself.
    document.Parse(to_json_compact(sample_chain()).c_str());
    if (document.HasParseError()) {
        state.SkipWithError("RapidJSON could not parse the compact chain");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        // Two blanks per level, the layout of to_json_pretty, so both write text of the same
        // shape.
        writer.SetIndent(' ', 2);
        document.Accept(writer);
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    // Only the length is compared, after timing: a different size means the two did not write the
    // same layout, and the figures would not be comparable.
    if (bytes != pretty_text().size()) {
        state.SkipWithError("PrettyWriter wrote a different amount of text");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ReadPretty_Zeltad(benchmark::State& state) {
    const std::string& text = pretty_text();
    for (auto _ : state) {
        const auto chain = from_json<Chain>(text);
        // Checking the block count on every pass ends the run at the first bad read instead of
        // timing a failing parse.
        if (!chain.has_value() || chain->blocks.size() != chain_length) {
            state.SkipWithError("the chain did not read back");
            return;
        }
        benchmark::DoNotOptimize(chain->blocks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The chain file's own layout, read without a general parser (the node's
// load takes this path first).
void ReadPretty_ZeltadExactLayout(benchmark::State& state) {
    const std::string& text = pretty_text();
    for (auto _ : state) {
        // This reader expects exactly the layout to_json_pretty writes.
        const auto chain = from_json_pretty_exact(text);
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
        // A fresh Document on each pass, so every parse also pays for building its tree.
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

// Whole-chain passes take milliseconds, hence the unit.
BENCHMARK(WritePretty_Zeltad)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePretty_RapidJsonPrettyWriter_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPretty_Zeltad)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPretty_ZeltadExactLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPretty_RapidJsonDocumentParse_Reference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
