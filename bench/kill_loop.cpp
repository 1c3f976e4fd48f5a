// kill -9 at random instants of a node that imports or mines on a long chain,
// then a clean start on what it left: how many chains were lost (the start
// found fewer blocks than the file had before, or a chain that is not the
// chain's own text), how many files or records were set aside, how many
// undo records or temporary files the start left behind, how many blocks
// the killed node had reported ("Mined block #N", "P2P: imported block")
// that the start did not find, and how many appends a reader saw in the file
// before the start that the start then took back. All should be 0.
//
// Each round starts from the same chain file of --blocks made-up blocks (no
// proof of work: nothing checks stored blocks). Odd rounds import, from a
// fake peer, --imports blocks mined on top of that chain (found once and
// kept in $TMPDIR for later runs); even rounds mine. The kill comes at a
// random instant of the node's life (start-up included).
//
//   build/bench/kill_loop [--kills 500] [--blocks 100000] [--imports 40] [--seed S]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/chain_file.hpp"
#include "storage/chain_reading.hpp"
#include "support/fake_peer.hpp"
#include "support/ledger_samples.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/nonce_search.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zlt_core::Chain;
using zlt_test::NodeProcess;
using zlt_test::Stream;

struct Options {
    int kills = 500;
    std::uint64_t blocks = 100'000;
    std::uint64_t imports = 40;
    unsigned seed = std::random_device{}();
};

Options parse(int argc, char** argv) {
    Options options;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string_view name = argv[at];
        const std::string value = argv[at + 1];
        if (name == "--kills") options.kills = std::stoi(value);
        if (name == "--blocks") options.blocks = std::stoull(value);
        if (name == "--imports") options.imports = std::stoull(value);
        if (name == "--seed") options.seed = static_cast<unsigned>(std::stoul(value));
    }
    return options;
}

// `count` blocks with real proof of work on top of `base`, mined once and kept.
Chain with_mined_blocks(const Chain& base, std::uint64_t count) {
    const fs::path kept = fs::temp_directory_path() / ("zlt-kill-loop-" + std::to_string(base.tip_height()) + "-" +
                                                       std::to_string(count) + ".json");
    if (fs::exists(kept)) {
        if (auto chain = zlt_core::from_json<Chain>(zlt_test::read_file(kept))) return std::move(*chain);
    }
    std::printf("mining %llu blocks on top of the chain (once; kept in %s)\n", static_cast<unsigned long long>(count),
                kept.c_str());
    std::fflush(stdout);
    Chain chain = base;
    const zlt_core::NonceSearchSettings settings{
        .threads = std::thread::hardware_concurrency(), .nonces_per_batch = 4, .before_hash = {}};
    for (std::uint64_t mined = 0; mined < count; ++mined) {
        zlt_core::Block block = chain.next_block_candidate("zlt1killloop", [] { return std::uint64_t{1'765'500'000}; });
        block.header.nonce = *zlt_core::search_smallest_nonce(block.header, {}, settings);
        chain.blocks.push_back(std::move(block));
    }
    zlt_test::write_file(kept, zlt_core::to_json_compact(chain));
    return chain;
}

std::vector<std::string> leftovers_in(const fs::path& directory) {
    std::vector<std::string> found;
    for (const std::string& name : zlt_test::names_in(directory)) {
        if (name != "chain.json") found.push_back(name);
    }
    return found;
}

// The height after the last block the node reported, imported or mined:
// each was saved before its line was printed, so the next start must have it.
std::uint64_t last_reported_height(const std::vector<std::string>& lines) {
    constexpr std::string_view kMined = "Mined block #";
    std::uint64_t height = 0;
    for (const std::string& line : lines) {
        const std::size_t at = line.rfind(", new height ");
        if (line.starts_with("P2P: imported block #") && at != std::string::npos) {
            height = std::max<std::uint64_t>(height, std::stoull(line.substr(at + 13)));
        }
        if (line.starts_with(kMined)) height = std::max<std::uint64_t>(height, std::stoull(line.substr(kMined.size())));
    }
    return height;
}

struct Tally {
    int rounds = 0;
    int chains_lost = 0;
    int files_set_aside = 0;
    int leftovers = 0;
    int killed_mid_save = 0;  // an undo record or temporary file was there at the kill
    int rolled_back = 0;
    int completed = 0;
    std::uint64_t blocks_added = 0;
    std::uint64_t reported_but_lost = 0;  // blocks whose line was printed, missing after the start
    int synced_appends_undone = 0;        // a reader saw blocks before the start that the start took back
};

// A start on what the killed node left: the start-up's lines, the chain it
// loaded (at least `height_before` blocks, and the file exactly its text),
// what is left beside the file.
void check_after_kill(const fs::path& data_dir, std::uint64_t height_before, std::uint64_t reported, Tally& tally) {
    // What `info` would read before the start.
    const auto read_before = zlt_node::load_chain((data_dir / "chain.json").string());
    NodeProcess start({.data_dir = data_dir, .mining = false, .p2p_bind = "127.0.0.1:0", .rpc_bind = "127.0.0.1:0"});
    const auto loaded = start.wait_for_line(Stream::out, "Loaded chain at height ", 120s);
    start.kill();
    const std::string errors = start.text(Stream::err);
    if (errors.find("moved it to") != std::string::npos || errors.find("cannot be used") != std::string::npos) {
        ++tally.files_set_aside;
        std::printf("round %d: %s", tally.rounds, errors.c_str());
    }
    if (errors.find("Rolled back") != std::string::npos) ++tally.rolled_back;
    if (errors.find("Kept a completed append") != std::string::npos) ++tally.completed;
    const std::uint64_t height = loaded ? std::stoull(loaded->substr(23)) : 0;
    if (height < reported) {
        tally.reported_but_lost += reported - height;
        std::printf("round %d: %llu reported blocks lost (height %llu, reported %llu)\n", tally.rounds,
                    static_cast<unsigned long long>(reported - height), static_cast<unsigned long long>(height),
                    static_cast<unsigned long long>(reported));
    }
    if (read_before && height < read_before->tip_height()) {
        ++tally.synced_appends_undone;
        std::printf("round %d: a reader saw height %llu, the start went on at %llu\n", tally.rounds,
                    static_cast<unsigned long long>(read_before->tip_height()),
                    static_cast<unsigned long long>(height));
    }
    const auto chain = zlt_node::load_chain((data_dir / "chain.json").string());
    const bool whole = chain && zlt_test::read_file(data_dir / "chain.json") == zlt_core::to_json_pretty(*chain);
    if (!loaded || height < height_before || !whole) {
        ++tally.chains_lost;
        std::printf("round %d: chain lost (height %llu, before %llu, whole text %d)\n%s", tally.rounds,
                    static_cast<unsigned long long>(height), static_cast<unsigned long long>(height_before), whole,
                    errors.c_str());
    } else {
        tally.blocks_added += height - height_before;
    }
    const auto left = leftovers_in(data_dir);
    tally.leftovers += static_cast<int>(left.size());
    for (const std::string& name : left) std::printf("round %d: left behind: %s\n", tally.rounds, name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::printf("kills %d, chain of %llu blocks, %llu to import, seed %u\n", options.kills,
                static_cast<unsigned long long>(options.blocks), static_cast<unsigned long long>(options.imports),
                options.seed);
    const Chain base = zlt_test::samples::mined_like_chain(options.blocks);
    const Chain ahead = with_mined_blocks(base, options.imports);
    zlt_test::TempDir work;
    const fs::path base_file = work / "base.json";
    if (!zlt_node::save_chain(base_file.string(), base)) return 1;
    zlt_test::FakePeer peer(zlt_test::serve_chain(ahead));

    std::mt19937 random(options.seed);
    Tally tally;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < options.kills; ++round) {
        tally.rounds = round;
        const fs::path data_dir = work / "data";
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        fs::copy_file(base_file, data_dir / "chain.json");

        const bool importing = round % 2 == 1;
        zlt_test::NodeOptions node_options{
            .data_dir = data_dir, .mining = !importing, .p2p_bind = "127.0.0.1:0", .rpc_bind = "127.0.0.1:0"};
        if (importing) node_options.peers = {peer.address()};
        // Start-up takes about 2 s (the RandomX cache, the chain); an import
        // run ends about 2 s later, a block is mined every few seconds.
        const auto lifetime = std::chrono::milliseconds(random() % (importing ? 5'000 : 10'000));
        std::uint64_t reported = 0;
        {
            NodeProcess node(node_options);
            std::this_thread::sleep_for(lifetime);
            node.kill();
            reported = last_reported_height(node.lines(Stream::out));
        }
        if (!leftovers_in(data_dir).empty()) ++tally.killed_mid_save;
        check_after_kill(data_dir, std::max(base.tip_height(), reported), reported, tally);
        if ((round + 1) % 50 == 0) {
            std::printf(
                "%d rounds: lost %d, set aside %d, leftovers %d, reported but lost %llu, "
                "synced appends undone %d\n",
                round + 1, tally.chains_lost, tally.files_set_aside, tally.leftovers,
                static_cast<unsigned long long>(tally.reported_but_lost), tally.synced_appends_undone);
            std::fflush(stdout);
        }
    }
    const auto minutes = std::chrono::duration<double, std::ratio<60>>(std::chrono::steady_clock::now() - started);
    std::printf(
        "\n%d kills in %.1f min: chains lost %d, files set aside %d, leftovers %d, blocks reported but "
        "lost %llu, synced appends undone %d\n",
        options.kills, minutes.count(), tally.chains_lost, tally.files_set_aside, tally.leftovers,
        static_cast<unsigned long long>(tally.reported_but_lost), tally.synced_appends_undone);
    std::printf(
        "kills with an undo record or temporary file present: %d; at the next start: roll-backs %d, "
        "completed appends kept %d; blocks kept in all: %llu\n",
        tally.killed_mid_save, tally.rolled_back, tally.completed, static_cast<unsigned long long>(tally.blocks_added));
    const bool all_kept = tally.reported_but_lost == 0 && tally.synced_appends_undone == 0;
    return tally.chains_lost + tally.files_set_aside + tally.leftovers == 0 && all_kept ? 0 : 1;
}
