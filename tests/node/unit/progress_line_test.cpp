// What verify's progress line shows: the share done, the rate so far and the
// time left at that rate, on a terminal with a bar.

#include "program/progress_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zlt_node {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, ShowsTheShareTheRateAndTheTimeLeft) {
    struct Case {
        ProgressFigures figures;
        std::string terminal;
        std::string plain;
    };
    const std::vector<Case> cases = {
        {{1, 201, 0s},
         "[------------------------------]   0.5%  1/201 blocks  0 blocks/s  ? left",
         "verify: 1 of 201 blocks (0.5%), 0 blocks/s, ? left"},
        {{500, 2000, 10s},
         "[#######-----------------------]  25.0%  500/2000 blocks  50 blocks/s  0:30 left",
         "verify: 500 of 2000 blocks (25.0%), 50 blocks/s, 30 s left"},
        {{1000, 1'000'000, 20s},
         "[------------------------------]   0.1%  1000/1000000 blocks  50 blocks/s  5:33:00 left",
         "verify: 1000 of 1000000 blocks (0.1%), 50 blocks/s, 19980 s left"},
        {{6, 6, 2s},
         "[##############################] 100.0%  6/6 blocks  3 blocks/s  0:00 left",
         "verify: 6 of 6 blocks (100.0%), 3 blocks/s, 0 s left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_progress_text(c.figures), c.terminal);
        EXPECT_EQ(plain_progress_text(c.figures), c.plain);
    }
}

}  // namespace
}  // namespace zlt_node
