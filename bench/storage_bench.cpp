// The chain file: what one save and one load cost as the chain grows, next
// to the floor the disk sets (the same bytes through one write() of a ready
// buffer, with and without fsync) and the serialisation alone. The node's
// own save (save_chain_text of the text it keeps block by block) is set
// against the floor of a whole save: the same bytes to a fresh file, fsync,
// rename and directory fsync.
//
// Files go to a fresh directory under $TMPDIR (or /tmp); point TMPDIR at the
// disk the node would use.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "storage.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_text.hpp"

namespace {

namespace fs = std::filesystem;
using zlt_core::Chain;

// Hash bytes spread like real digests, so the decimal numbers in the file
// have their real lengths. No proof of work: storage verifies nothing.
std::uint8_t next_byte(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state >> 56);
}

Chain make_chain(std::int64_t length) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    Chain chain = Chain::new_chain([] { return std::uint64_t{1'700'000'000}; });
    for (std::int64_t height = 1; height < length; ++height) {
        zlt_core::Block block;
        block.header.version = 1;
        block.header.height = static_cast<std::uint64_t>(height);
        for (auto& byte : block.header.prev_block_hash) byte = next_byte(state);
        for (auto& byte : block.header.merkle_root) byte = next_byte(state);
        block.header.timestamp = 1'700'000'000 + static_cast<std::uint64_t>(height) * 12;
        block.header.difficulty = 8;
        block.header.nonce = next_byte(state) * 3u;
        zlt_core::Transaction coinbase;
        coinbase.version = 1;
        coinbase.outputs.push_back({7200, {}, "zlt1devminer0000000000000000000000000000"});
        block.transactions.push_back(std::move(coinbase));
        chain.blocks.push_back(std::move(block));
    }
    return chain;
}

const Chain& chain_of(std::int64_t length) {
    static std::map<std::int64_t, Chain> chains;
    auto found = chains.find(length);
    if (found == chains.end()) found = chains.emplace(length, make_chain(length)).first;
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

void BM_SaveChain(benchmark::State& state) {
    const Chain& chain = chain_of(state.range(0));
    const std::string path = chain_path(state.range(0));
    for (auto _ : state) {
        if (auto saved = zlt_node::save_chain(path, chain); !saved) state.SkipWithError(saved.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void BM_SerialiseOnly(benchmark::State& state) {
    const Chain& chain = chain_of(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = zlt_core::to_json_pretty(chain);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The floor: the finished text handed to the kernel in one write().
void write_floor(benchmark::State& state, bool with_fsync) {
    const std::string text = zlt_core::to_json_pretty(chain_of(state.range(0)));
    const std::string path = (bench_directory() / "floor.json").string();
    for (auto _ : state) {
        // A fresh file each time, like the save's temporary file (and freeing
        // the old one's blocks, like the save's rename).
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool synced = !with_fsync || ::fsync(fd) == 0;
        ::close(fd);
        if (!written || !synced) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// What the node does on every save: the text of each block was made when
// the block was appended, so the save only writes bytes.
void BM_SaveChainText(benchmark::State& state) {
    const zlt_core::PrettyChainText text(chain_of(state.range(0)));
    const std::string path = chain_path(state.range(0));
    for (auto _ : state) {
        if (auto saved = zlt_node::save_chain_text(path, text.pieces()); !saved) {
            state.SkipWithError(saved.error().c_str());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

// The floor of a whole save: one write() of a ready buffer to a fresh file,
// fsync, rename over the old file and fsync of the directory.
void BM_SaveFloor(benchmark::State& state) {
    const std::string text = zlt_core::to_json_pretty(chain_of(state.range(0)));
    const std::string path = (bench_directory() / "floor.json").string();
    const std::string temporary = path + ".tmp";
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        const bool renamed = ::rename(temporary.c_str(), path.c_str()) == 0;
        const int dir = ::open(bench_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool dir_synced = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
        if (!written || !synced || !renamed || !dir_synced) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_WriteFloor(benchmark::State& state) { write_floor(state, false); }
void BM_WriteFloorFsync(benchmark::State& state) { write_floor(state, true); }

void BM_LoadChain(benchmark::State& state) {
    const std::string path = chain_path(state.range(0));
    if (auto saved = zlt_node::save_chain(path, chain_of(state.range(0))); !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = zlt_node::load_chain(path);
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void chain_lengths(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_SaveChain)->Apply(chain_lengths);
BENCHMARK(BM_SaveChainText)->Apply(chain_lengths);
BENCHMARK(BM_SaveFloor)->Apply(chain_lengths);
BENCHMARK(BM_SerialiseOnly)->Apply(chain_lengths);
BENCHMARK(BM_WriteFloor)->Apply(chain_lengths);
BENCHMARK(BM_WriteFloorFsync)->Apply(chain_lengths);
BENCHMARK(BM_LoadChain)->Apply(chain_lengths);

}  // namespace

BENCHMARK_MAIN();
