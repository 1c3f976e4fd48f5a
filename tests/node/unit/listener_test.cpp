#include "platform/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "platform/line_reader.hpp"
#include "support/console_capture.hpp"
#include "support/tcp_client.hpp"

namespace zlt_node::net {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

ListenerLines test_lines() {
    return {.bind_failed = "failed to bind test address",
            .listening = "Test server listening",
            .accept_failed = "Test accept error",
            .connection_failed = "Test client error",
            .limit_reached = [](const Socket&, bool evicted) {
                return std::string(evicted ? "Test: evicting" : "Test: refusing");
            }};
}

// Says "ready", then answers each line until the client leaves or the
// connection is evicted: "busy" marks it busy (it can no longer be evicted),
// "fail" ends it with an error, and every line is echoed.
std::expected<void, std::string> echo(const Socket& connection, ConnectionSlots::Slot& slot) {
    if (!write_all(connection, "ready\n")) return {};
    auto reader = LineReader::borrowing(connection, 64);
    while (true) {
        auto line = reader.read_line();
        if (slot.evicted() || !line || line->end_of_stream()) return {};
        if (line->text == "busy\n") slot.busy();
        if (line->text == "fail\n") return std::unexpected("the work failed");
        if (!write_all(connection, line->text)) return {};
    }
}

// Starts threads as the node does, but the first `failures` starts fail.
ThreadStarter failing_first(int failures) {
    auto left = std::make_shared<std::atomic<int>>(failures);
    return [left](std::function<void()> work) -> std::expected<void, std::string> {
        if (left->fetch_sub(1) > 0) return std::unexpected("failed to spawn thread: no threads left");
        return spawn_detached(std::move(work));
    };
}

// Serves a loopback port of its own for ever, on a thread that outlives the
// test; what that thread uses lives as long as it does. Gives the port.
unsigned serve_for_ever(std::size_t max_connections, ThreadStarter start_thread = spawn_detached) {
    auto listener = std::make_shared<Socket>(bind_listener("127.0.0.1:0").value());
    const unsigned port = local_port(*listener).value();
    auto served = std::make_shared<const ListenerSettings>(ListenerSettings{.bind_address = "127.0.0.1:0",
                                                                            .max_connections = max_connections,
                                                                            .lines = test_lines(),
                                                                            .start_thread = std::move(start_thread)});
    std::thread([listener, served] { serve_connections(*listener, *served, echo); }).detach();
    return port;
}

bool served(zlt_test::TcpClient& client) { return client.read_line() == "ready\n"; }

TEST(Listener, AConnectionWhoseThreadCannotStartIsClosedAndReportedAndTheNextIsServed) {
    zlt_test::ConsoleCapture capture;
    const unsigned port = serve_for_ever(4, failing_first(1));
    zlt_test::TcpClient unlucky(port);
    const bool unlucky_closed_unanswered = unlucky.read_until_close().empty();
    zlt_test::TcpClient next(port);
    const bool next_served = served(next);
    next.send("fail\n");
    const bool next_closed = next.closed_by_peer();
    const auto console = capture.finish();

    EXPECT_TRUE(unlucky_closed_unanswered);
    EXPECT_TRUE(next_served);
    EXPECT_TRUE(next_closed);
    EXPECT_EQ(console.err, (Lines{"Test client error: failed to spawn thread: no threads left",
                                  "Test client error: the work failed"}));
    EXPECT_EQ(console.out, Lines{});
}

// At its limit the listener makes room by evicting the connection that
// waits for a request; one that is busy keeps its place, and the newcomer
// is refused. Either way one line says so.
TEST(Listener, AtItsLimitANewcomerEvictsAWaitingConnectionOrIsRefused) {
    for (const bool first_busy : {false, true}) {
        zlt_test::ConsoleCapture capture;
        const unsigned port = serve_for_ever(1);
        zlt_test::TcpClient first(port);
        const bool first_served = served(first);
        if (first_busy) {
            first.send("busy\n");
            (void)first.read_line();  // the echo: the connection is busy now
        }
        zlt_test::TcpClient newcomer(port);
        const bool newcomer_served = served(newcomer);
        const bool first_closed = first_busy ? false : first.closed_by_peer();
        const bool newcomer_closed = newcomer_served ? false : newcomer.closed_by_peer();
        first.send("still here\n");
        const bool first_answers = first_busy && first.read_line() == "still here\n";
        const auto console = capture.finish();

        EXPECT_TRUE(first_served) << first_busy;
        EXPECT_EQ(newcomer_served, !first_busy);
        EXPECT_EQ(first_closed, !first_busy);
        EXPECT_EQ(newcomer_closed, first_busy);
        EXPECT_EQ(first_answers, first_busy);
        EXPECT_EQ(console.err, Lines{first_busy ? "Test: refusing" : "Test: evicting"});
    }
}

// Without its own thread a server could not run at all: the process stops
// at once rather than run on without it.
TEST(ListenerDeathTest, StopsTheProcessWhenItsOwnThreadCannotStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = [] {
        start_listener({.bind_address = "127.0.0.1:0",
                        .max_connections = 1,
                        .lines = test_lines(),
                        .start_thread = failing_first(1)},
                       echo);
    };
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(101), "^failed to spawn thread: no threads left\n$");
}

}  // namespace
}  // namespace zlt_node::net
