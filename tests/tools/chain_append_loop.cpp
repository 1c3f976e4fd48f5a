// Appends mined-like blocks to the chain file at <path> one save at a time,
// as a running node does, printing "appended <height>" after each save.
// Tests read the file beside it.
//   chain_append_loop <path> <blocks>

#include <cstdint>
#include <cstdio>
#include <string>

#include "chain_file.hpp"
#include "ledger_samples.hpp"
#include "storage.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: chain_append_loop <path> <blocks>\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t blocks = std::stoull(argv[2]);
    zlt_node::StartupChain startup = zlt_node::load_chain_for_startup(path, 0);
    if (startup.problem) {
        std::fprintf(stderr, "%s\n", startup.problem->c_str());
        return 1;
    }
    zlt_node::ChainFile file(path, startup.on_disk);
    for (std::uint64_t added = 0; added < blocks; ++added) {
        startup.chain.blocks.push_back(zlt_test::samples::mined_like_block(startup.chain.blocks.size()));
        if (auto saved = file.save(startup.chain); !saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
            return 1;
        }
        std::printf("appended %llu\n", static_cast<unsigned long long>(startup.chain.tip_height()));
        std::fflush(stdout);
    }
    return 0;
}
