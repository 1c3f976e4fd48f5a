/*
 * Tests for the net module, run against real sockets: error text built from a system error number,
 * LineReader on one end of a socket pair while the test writes to the other, binding, connecting
 * and accepting on loopback, and ConnectionSlots handing out a bounded number of slots.
 * LineReader::read_line returns an expected whose value is an optional line; an empty optional
 * means end of stream, and the error carries the text of a refused line. The expected error
 * strings carry Linux errno numbers (111, 2, 98).
 */
#include "net.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace zlt_node::net {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: `near` for the code under test, `far` for the test.
struct SocketPair {
    // End handed to the code under test.
    Socket near_end;
    // End kept by the test for writing or closing.
    Socket far_end;
};

SocketPair socket_pair() {
    int fds[2];
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Socket(fds[0]), Socket(fds[1])};
}

TEST(OsErrorText, NamesTheSystemTextAndNumber) {
    EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(LineReader, SplitsLinesKeepsLineFeedsAndReturnsALastLineWithoutOne) {
    auto [near_end, far_end] = socket_pair();
    ASSERT_TRUE(write_all(far_end, "one\ntwo\r\n\nlast"));
    // Replacing the far end with an empty Socket closes it, so the reader sees end of stream after
    // "last".
    far_end = Socket();  // end of stream

    LineReader reader(std::move(near_end), 4096);
    // Line feeds stay on each line, a CRLF stays whole, an empty line comes back as "\n", and the
    // final bytes come back without one.
    for (const std::string expected : {"one\n", "two\r\n", "\n", "last"}) {
        auto line = reader.read_line();
        ASSERT_TRUE(line.has_value()) << line.error();
        ASSERT_TRUE(line->has_value());
        EXPECT_EQ(**line, expected);
    }
    auto end = reader.read_line();
    ASSERT_TRUE(end.has_value());
    // After the last line an empty optional, not an error, reports end of stream.
    EXPECT_FALSE(end->has_value());
}

TEST(LineReader, ReadsLinesLongerThanItsBuffer) {
    auto [near_end, far_end] = socket_pair();
    // Three buffers and 17 bytes more, so the line is assembled over several reads and ends
    // partway into a buffer.
    const std::string long_line = std::string(3 * LineReader::kBufferSize + 17, 'x') + "\n";
    // A separate writer thread, because a write this size could block until the reader drains the
    // socket; the lambda owns the far end.
    std::thread writer([&, fd = std::move(far_end)] { ASSERT_TRUE(write_all(fd, long_line + "next\n")); });
    LineReader reader(std::move(near_end), 1 << 20);
    EXPECT_EQ(reader.read_line().value().value(), long_line);
    EXPECT_EQ(reader.read_line().value().value(), "next\n");
    writer.join();
}

TEST(LineReader, RefusesALineOverItsLimit) {
    auto [near_end, far_end] = socket_pair();
    // 100 bytes with no line feed and the far end still open: the reader must refuse once the
    // limit is passed instead of waiting for more.
    ASSERT_TRUE(write_all(far_end, std::string(100, 'x')));
    LineReader reader(std::move(near_end), 64);
    const auto line = reader.read_line();
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), "line longer than 64 bytes");
}

TEST(LineReader, RefusesAnOverLongLineThatArrivedWholeWithItsLineFeed) {
    auto [near_end, far_end] = socket_pair();
    ASSERT_TRUE(write_all(far_end, std::string(64, 'x') + "\n" + std::string(65, 'y') + "\n"));
    // 64 bytes plus line feed fits the 65-byte limit; the next 65 bytes plus line feed make 66,
    // refused even though it arrived complete.
    LineReader reader(std::move(near_end), 65);  // the limit counts the line feed
    EXPECT_EQ(reader.read_line().value().value(), std::string(64, 'x') + "\n");
    const auto line = reader.read_line();
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), "line longer than 65 bytes");
}

TEST(LineReader, AcceptsALastLineOfExactlyTheLimitWithoutLineFeed) {
    auto [near_end, far_end] = socket_pair();
    ASSERT_TRUE(write_all(far_end, std::string(64, 'x')));
    far_end = Socket();
    LineReader reader(std::move(near_end), 64);
    // 64 bytes ended by end of stream equal the limit of 64 and are accepted.
    EXPECT_EQ(reader.read_line().value().value(), std::string(64, 'x'));
}

TEST(Listener, BindsConnectsAndReportsPeerAddresses) {
    // Port 0 lets the system choose a free port, read back through local_port.
    auto listener = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    const auto port = local_port(*listener);
    ASSERT_TRUE(port.has_value());

    auto client = connect_to(zlt_test::loopback(*port), 5s);
    ASSERT_TRUE(client.has_value()) << client.error();
    auto accepted = accept_connection(*listener);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    // The accepted socket's peer address is the client's own local address.
    EXPECT_EQ(peer_address(*accepted).value(), "127.0.0.1:" + std::to_string(local_port(*client).value()));
}

TEST(Listener, ReportsAddressesThatCannotBeUsed) {
    auto taken = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(taken.has_value());
    const std::string taken_address = zlt_test::loopback(local_port(*taken).value());

    struct Case {
        std::string address;
        std::string error;
    };
    // In order: a port already bound, no port at all, a port that is not a number, and one above
    // 65535.
    const Case cases[] = {
        {taken_address, "Address already in use (os error 98)"},
        {"127.0.0.1", "invalid socket address"},
        {"127.0.0.1:http", "invalid port value"},
        {"127.0.0.1:65536", "invalid port value"},
    };
    for (const auto& c : cases) {
        auto result = bind_listener(c.address);
        ASSERT_FALSE(result.has_value()) << c.address;
        EXPECT_EQ(result.error(), c.error) << c.address;
    }
}

TEST(Connect, ReportsARefusedConnection) {
    // free_tcp_port yields a port nothing listens on, so the connection is refused.
    const auto result = connect_to(zlt_test::loopback(zlt_test::free_tcp_port()), 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Connection refused (os error 111)");
}

TEST(ConnectionSlots, GivesOutAtMostItsCapacityAndTakesSlotsBack) {
    ConnectionSlots slots(2);
    // try_acquire returns a handle tested as a bool; releasing it returns the slot.
    auto first = slots.try_acquire();
    auto second = slots.try_acquire();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(slots.try_acquire());
    first.reset();
    // With the second slot still held, the slot freed by reset can be taken again.
    EXPECT_TRUE(slots.try_acquire());
}

}  // namespace
}  // namespace zlt_node::net
