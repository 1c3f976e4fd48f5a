// Saves two synthetic chains (of N and N + 1 mined blocks) to one path in
// turn, for ever, with the node's own save_chain, printing "saved <height>"
// after each save. Crash tests kill it at random moments.
//   chain_save_loop <path> <N>

#include <cstdint>
#include <cstdio>
#include <string>

#include "storage/chain_file.hpp"
#include "support/ledger_samples.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: chain_save_loop <path> <blocks>\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t blocks = std::stoull(argv[2]);
    const zlt_core::Chain chains[] = {zlt_test::samples::synthetic_chain(blocks),
                                      zlt_test::samples::synthetic_chain(blocks + 1)};
    for (unsigned turn = 0;; turn ^= 1) {
        if (auto saved = zlt_node::save_chain(path, chains[turn]); !saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
            return 1;
        }
        std::printf("saved %llu\n", static_cast<unsigned long long>(chains[turn].tip_height()));
        std::fflush(stdout);
    }
}
