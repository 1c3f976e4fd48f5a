// The chain file at 1,000, 100,000 and 1,000,000 blocks.
//
//  - BM_AppendSave: the node's save after one new block (an append), with
//    the bytes it hands the kernel per save (the "written_bytes" counter,
//    from /proc/self/io, the undo record included) next to the text of one
//    block ("block_text_bytes"). Its time should not grow with the chain.
//  - BM_WholeSave: the same chain written whole (temporary file, fsync,
//    rename, directory fsync), as every save did before appends.
//  - BM_SwitchReplacing100Blocks: a switch to a peer's branch that replaces
//    the last 100 blocks of a 100,000-block chain: time and bytes written.
//  - BM_StartupLoad: what a starting node does with the file (the undo and
//    clean-up checks, the read, the index), next to BM_BareSaxParse: RapidJSON's
//    SAX reader with a handler that does nothing, over the same file mapped
//    into memory, validating UTF-8 as the node's reader does.
//  - BM_StartupDamaged: the same start-up on the same file with its last
//    block cut in half: the general reader's refusal, the whole blocks read
//    and their links and merkle roots checked, the file set aside under a
//    second name and the kept blocks written whole as a fresh file.
//
// Files go to a fresh directory under $TMPDIR (or /tmp); point TMPDIR at the
// disk the node would use. The 1,000,000-block file takes 1.5 GB.
//
//   build/bench/storage_bench --benchmark_filter='AppendSave|StartupLoad|BareSax'

#include <fcntl.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "storage/chain_file.hpp"
#include "storage/shared_chain.hpp"
#include "storage/startup_chain.hpp"
#include "support/ledger_samples.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace {

namespace fs = std::filesystem;
using zlt_core::Chain;

Chain& chain_of(std::int64_t length) {
    static std::map<std::int64_t, Chain> chains;
    auto found = chains.find(length);
    if (found == chains.end()) {
        // Linked, so that a start-up on a damaged file keeps its whole blocks.
        found = chains
                    .emplace(length, zlt_test::samples::linked(
                                         zlt_test::samples::mined_like_chain(static_cast<std::uint64_t>(length - 1))))
                    .first;
    }
    return found->second;
}

// One directory for the whole run, removed at exit.
const fs::path& bench_directory() {
    static const fs::path directory = [] {
        std::string pattern = (fs::temp_directory_path() / "zlt-storage-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return fs::path(pattern);
    }();
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        }
    } remover;
    return directory;
}

std::string chain_path(std::int64_t length) {
    return (bench_directory() / ("chain-" + std::to_string(length) + ".json")).string();
}

// The chain of `length` blocks saved whole at its own path (once per run).
const std::string& saved_chain(std::int64_t length) {
    static std::map<std::int64_t, std::string> paths;
    auto found = paths.find(length);
    if (found == paths.end()) {
        const std::string path = chain_path(length);
        if (!zlt_node::save_chain(path, chain_of(length))) throw std::runtime_error("cannot save " + path);
        found = paths.emplace(length, path).first;
    }
    return found->second;
}

// Bytes this process has handed to write(2) and pwrite(2) so far.
std::uint64_t bytes_written_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

void BM_AppendSave(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    Chain chain = chain_of(length);
    const std::string path = chain_path(length) + ".appended";
    const auto first = zlt_node::replace_chain_file(path, chain);
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    zlt_node::ChainFile file(path, *first);
    std::uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        chain.blocks.push_back(zlt_test::samples::mined_like_block(chain.blocks.size()));
        const std::uint64_t before = bytes_written_so_far();
        state.ResumeTiming();
        if (auto saved = file.save(chain); !saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
        state.PauseTiming();
        written += bytes_written_so_far() - before;
        state.ResumeTiming();
    }
    std::string block_text;
    zlt_core::append_json_pretty(block_text, chain.blocks.back(), 2);
    state.counters["written_bytes"] = static_cast<double>(written) / static_cast<double>(state.iterations());
    state.counters["block_text_bytes"] = static_cast<double>(block_text.size());
    fs::remove(path);
}

void BM_WholeSave(benchmark::State& state) {
    const Chain& chain = chain_of(state.range(0));
    const std::string path = chain_path(state.range(0)) + ".whole";
    for (auto _ : state) {
        if (auto saved = zlt_node::save_chain(path, chain); !saved) state.SkipWithError(saved.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
    fs::remove(path);
}

// A switch to a peer's branch that replaces the last 100 blocks (and adds
// one): the chain changed in its middle, so the file is written whole.
void BM_SwitchReplacing100Blocks(benchmark::State& state) {
    constexpr std::uint64_t kReplaced = 100;
    const std::int64_t length = state.range(0);
    const std::string path = chain_path(length) + ".switched";
    Chain start = chain_of(length);
    const auto saved = zlt_node::replace_chain_file(path, start);
    if (!saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    const auto shared = zlt_node::SharedChain::make(std::move(start), zlt_node::ChainFile(path, *saved));
    std::uint64_t written = 0;
    std::uint64_t salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint64_t tip = shared->read()->tip_height();
        const std::uint64_t fork = tip - kReplaced;
        std::vector<zlt_core::Block> branch;
        for (std::uint64_t height = fork + 1; height <= tip + 1; ++height) {
            branch.push_back(zlt_test::samples::mined_like_block(height));
            branch.back().header.nonce += ++salt;  // not the blocks it replaces
        }
        const zlt_core::Hash32 fork_hash = zlt_core::hash_block_header(shared->read().block_by_height(fork)->header);
        const std::uint64_t before = bytes_written_so_far();
        state.ResumeTiming();
        const auto switched =
            shared->switch_to_branch(fork, fork_hash, std::move(branch), [&state](const zlt_node::SavedBlock& done) {
                if (!done.saved) {
                    state.SkipWithError(done.saved.error().c_str());
                }
            });
        state.PauseTiming();
        if (!switched.written()) state.SkipWithError("no switch");
        written += bytes_written_so_far() - before;
        state.ResumeTiming();
    }
    state.counters["written_bytes"] = static_cast<double>(written) / static_cast<double>(state.iterations());
    fs::remove(path);
}

void BM_StartupLoad(benchmark::State& state) {
    const std::string& path = saved_chain(state.range(0));
    for (auto _ : state) {
        auto startup = zlt_node::open_chain_at_startup(path, 0);
        auto* loaded = std::get_if<zlt_node::StartupChain::Loaded>(&startup.outcome);
        if (loaded == nullptr || !loaded->on_disk) {
            state.SkipWithError("the chain file was not read in its own layout");
            break;
        }
        auto shared = zlt_node::SharedChain::make(std::move(loaded->chain), zlt_node::ChainFile(path, loaded->on_disk));
        benchmark::DoNotOptimize(shared);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void BM_StartupDamaged(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    const std::string& whole = saved_chain(length);
    const std::string damaged_directory = (bench_directory() / "damaged").string();
    const std::string path = damaged_directory + "/chain.json";
    std::string last_block;
    zlt_core::append_json_pretty(last_block, chain_of(length).blocks.back(), 2);
    const std::uintmax_t cut_length =
        fs::file_size(whole) - zlt_core::pretty_chain::kClosing.size() - last_block.size() / 2;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(damaged_directory);
        fs::create_directories(damaged_directory);
        fs::copy_file(whole, path);
        fs::resize_file(path, cut_length);
        state.ResumeTiming();
        auto startup = zlt_node::open_chain_at_startup(path, 0);
        auto* salvaged = std::get_if<zlt_node::StartupChain::Salvaged>(&startup.outcome);
        if (salvaged == nullptr || !salvaged->on_disk ||
            salvaged->chain.blocks.size() != static_cast<std::size_t>(length - 1)) {
            state.SkipWithError("the damaged file's whole blocks were not kept");
            break;
        }
        auto shared =
            zlt_node::SharedChain::make(std::move(salvaged->chain), zlt_node::ChainFile(path, salvaged->on_disk));
        benchmark::DoNotOptimize(shared);
    }
    fs::remove_all(damaged_directory);
}

void BM_BareSaxParse(benchmark::State& state) {
    const std::string& path = saved_chain(state.range(0));
    for (auto _ : state) {
        zlt_node::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const auto facts = zlt_node::facts_of(file);
        auto mapped = zlt_node::MappedFile::map(file, facts ? facts->size : 0);
        if (!mapped) {
            state.SkipWithError(mapped.error().c_str());
            break;
        }
        rapidjson::MemoryStream stream(mapped->bytes().data(), mapped->bytes().size());
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::Reader reader;
        if (reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler).IsError()) {
            state.SkipWithError("RapidJSON refused the chain file");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void chain_lengths(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_AppendSave)->Apply(chain_lengths);
BENCHMARK(BM_WholeSave)->Apply(chain_lengths);
BENCHMARK(BM_SwitchReplacing100Blocks)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartupLoad)->Apply(chain_lengths);
BENCHMARK(BM_StartupDamaged)->Apply(chain_lengths);
BENCHMARK(BM_BareSaxParse)->Apply(chain_lengths);

}  // namespace

BENCHMARK_MAIN();
