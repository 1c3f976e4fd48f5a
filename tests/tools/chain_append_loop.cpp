// Appends mined-like blocks to the chain file at <path> one save at a time,
// as a running node does, printing "appended <height>" after each save.
// Tests read the file beside it.
//   chain_append_loop <path> <blocks>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "storage/chain_file.hpp"
#include "storage/startup_chain.hpp"
#include "support/ledger_samples.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: chain_append_loop <path> <blocks>\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t blocks = std::stoull(argv[2]);
    zlt_node::StartupChain startup = zlt_node::open_chain_at_startup(path, 0);
    zlt_core::Chain chain;
    std::optional<zlt_node::ChainFileState> on_disk;
    if (auto* loaded = std::get_if<zlt_node::StartupChain::Loaded>(&startup.outcome)) {
        chain = std::move(loaded->chain);
        on_disk = loaded->on_disk;
    } else if (auto* fresh = std::get_if<zlt_node::StartupChain::NewChain>(&startup.outcome);
               fresh != nullptr && !fresh->left_in_place) {
        chain = std::move(fresh->chain);
    } else {
        std::fprintf(stderr, "the chain file %s cannot be used\n", path.c_str());
        return 1;
    }
    zlt_node::ChainFile file(path, on_disk);
    for (std::uint64_t added = 0; added < blocks; ++added) {
        chain.blocks.push_back(zlt_test::samples::mined_like_block(chain.blocks.size()));
        if (auto saved = file.save(chain); !saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
            return 1;
        }
        std::printf("appended %llu\n", static_cast<unsigned long long>(chain.tip_height()));
        std::fflush(stdout);
    }
    return 0;
}
