// The last console line of the process stays the last one even while other
// threads are printing.

#include "platform/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace zlt_node {
namespace {

// Any status but success shows that the one asked for is the one the process ends with.
constexpr zlt_core::ExitStatus kLastLineStatus = zlt_core::ExitStatus::cannot_start;

// Runs in a forked child: standard output goes to `path`, two threads print
// without pause, and the main thread ends the process with its last line.
[[noreturn]] void print_last_line_among_busy_threads(const std::string& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0) std::_Exit(EXIT_FAILURE);

    std::atomic<int> busy_lines{0};
    for (int thread = 0; thread < 2; ++thread) {
        std::thread([&busy_lines] {
            for (;;) {
                console::out_line("busy");
                busy_lines.fetch_add(1);
            }
        }).detach();
    }
    while (busy_lines.load() < 100) std::this_thread::yield();
    console::out_last_line_and_exit("Stopped at height 5", kLastLineStatus);
}

// A line printed in the moment between the last line and the end is rare on
// any one run, so the run is repeated.
TEST(ConsoleDeathTest, NoLineOfAnotherThreadFollowsTheLastLine) {
    constexpr int kRuns = 30;
    constexpr std::string_view kLastLine = "Stopped at height 5\n";
    // Forked, not run afresh: the child must write to this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    zlt_test::TempDir dir;
    const std::string path = (dir / "stdout").string();
    for (int run = 0; run < kRuns; ++run) {
        EXPECT_EXIT(print_last_line_among_busy_threads(path),
                    ::testing::ExitedWithCode(zlt_core::exit_code(kLastLineStatus)), "");

        const std::string out = zlt_test::read_file(path);
        const std::string tail = out.substr(out.size() > 40 ? out.size() - 40 : 0);
        ASSERT_TRUE(out.ends_with(kLastLine)) << "run " << run << " ends with: " << tail;
        const std::string_view before_last(out.data(), out.size() - kLastLine.size());
        for (std::size_t at = 0; at < before_last.size(); at += 5) {
            ASSERT_EQ(before_last.compare(at, 5, "busy\n"), 0) << "a torn line at byte " << at;
        }
    }
}

}  // namespace
}  // namespace zlt_node
