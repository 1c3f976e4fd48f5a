// The delay relay that network tests put between nodes: bytes and the end
// of each stream pass both ways, and a cut holds everything, new connections
// included, until it is restored.

#include "support/delay_relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "platform/line_reader.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"

namespace zlt_test {
namespace {

using zlt_node::net::LineReader;
using zlt_node::net::Socket;

constexpr std::chrono::milliseconds kDelay{20};

// The far end of the relay: a listener the test accepts on.
class DelayRelayTest : public ::testing::Test {
protected:
    Socket accept_at_target() {
        auto connection = zlt_node::net::accept_connection(target_);
        EXPECT_TRUE(connection.has_value()) << connection.error();
        return connection ? std::move(*connection) : Socket();
    }

    std::string read_line(const Socket& connection) {
        auto reader = LineReader::borrowing(connection, 4096);
        auto line = reader.read_line();
        return line && !line->end_of_stream() ? line->text : std::string("<nothing>");
    }

    bool target_has_a_caller() const {
        pollfd waiting{target_.fd(), POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

    // Waits (at most 10 s) until the relay holds `bytes` bytes.
    bool relay_holds(std::size_t bytes) const {
        for (int turn = 0; turn < 10000 && relay_.bytes_waiting() != bytes; ++turn) {
            std::this_thread::sleep_for(1ms);
        }
        return relay_.bytes_waiting() == bytes;
    }

    Socket target_ = zlt_node::net::bind_listener("127.0.0.1:0").value();
    DelayRelay relay_{loopback(zlt_node::net::local_port(target_).value()), kDelay};
};

TEST_F(DelayRelayTest, PassesBytesAndTheEndOfEachStreamBothWays) {
    TcpClient client(relay_.port());
    const Socket server = accept_at_target();
    client.send("ping\n");
    EXPECT_EQ(read_line(server), "ping\n");
    ASSERT_TRUE(zlt_node::net::write_all(server, "pong\n"));
    EXPECT_EQ(client.read_line(), "pong\n");

    client.shutdown_write();
    auto reader = LineReader::borrowing(server, 4096);
    const auto end = reader.read_line();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->end_of_stream()) << "the client's end of stream";
    ASSERT_TRUE(zlt_node::net::write_all(server, "last\n"));
    ::shutdown(server.fd(), SHUT_WR);
    EXPECT_EQ(client.read_until_close(), "last\n");
}

TEST_F(DelayRelayTest, HoldsEverythingWhileCutAndPassesItOnOnceRestored) {
    relay_.cut();
    TcpClient client(relay_.port());
    client.send("early\n");
    ASSERT_TRUE(relay_holds(6));
    EXPECT_FALSE(target_has_a_caller()) << "a connection made while cut reaches the target only after";

    relay_.restore();
    const Socket server = accept_at_target();
    EXPECT_EQ(read_line(server), "early\n");
    EXPECT_TRUE(relay_holds(0));

    // The same on a connection that was open before the cut.
    relay_.cut();
    ASSERT_TRUE(zlt_node::net::write_all(server, "while cut\n"));
    ASSERT_TRUE(relay_holds(10));
    relay_.restore();
    EXPECT_EQ(client.read_line(), "while cut\n");
}

// A link that drops in the middle of a line: the far end gets half of it
// and then the end of the connection, and the next connection passes whole.
TEST_F(DelayRelayTest, BreaksTheNextLineHalfwayThenRelaysAsBefore) {
    TcpClient client(relay_.port());
    const Socket server = accept_at_target();
    client.send("before\n");
    EXPECT_EQ(read_line(server), "before\n");

    relay_.break_within_next_line();
    ASSERT_TRUE(zlt_node::net::write_all(server, "BLOCK height=7\n"));
    EXPECT_EQ(client.read_until_close(), "BLOCK h");
    EXPECT_TRUE(client.closed_by_peer());

    TcpClient again(relay_.port());
    const Socket second = accept_at_target();
    again.send("after\n");
    EXPECT_EQ(read_line(second), "after\n");
}

TEST_F(DelayRelayTest, ADelayChangedMidwayHoldsTheBytesThatArriveAfterIt) {
    TcpClient client(relay_.port());
    const Socket server = accept_at_target();
    relay_.set_delay(3s);
    client.send("slow\n");
    ASSERT_TRUE(relay_holds(5));
    std::this_thread::sleep_for(200ms);  // ten times the old delay, well short of the new
    EXPECT_TRUE(relay_holds(5)) << "passed on at the old delay";
    relay_.set_delay(kDelay);
    EXPECT_EQ(read_line(server), "slow\n");
}

}  // namespace
}  // namespace zlt_test
