// handle_inbound_peer in this process, over a connection whose peer address
// the system cannot report (a local socket pair).

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/socket_io.hpp"
#include "services/p2p.hpp"
#include "support/console_capture.hpp"

namespace zlt_node::p2p {
namespace {

// The write end is shut after the bytes, so the handler sees end of stream once it has read both
// lines.
TEST(HandleInboundPeer, NamesNoAddressWhenThePeerHasNone) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    net::Socket server_end(fds[0]);
    net::Socket client_end(fds[1]);
    // STATUS? has no trailing newline and is still answered.
    ASSERT_TRUE(net::write_all(client_end, "hello there\nSTATUS?"));
    ::shutdown(client_end.fd(), SHUT_WR);

    // A chain of only a genesis block, so the status reply gives height 0 and total 0.
    const auto chain = SharedChain::make(zlt_core::Chain::new_chain([] { return std::uint64_t{1}; }));
    zlt_test::ConsoleCapture capture;
    const auto result = handle_inbound_peer(std::move(server_end), chain);
    const auto console = capture.finish();

    EXPECT_TRUE(result.has_value()) << result.error();
    // The unknown line is logged without a peer address, because a socket pair has none to report.
    EXPECT_EQ(console.err, std::vector<std::string>{"P2P: unknown message: hello there"});
    EXPECT_TRUE(console.out.empty());
    // The reply is read only after the handler has returned, so it sits waiting in the socket
    // buffer.
    EXPECT_EQ(net::read_some(client_end, 1024).value(), "STATUS height=0 total_mined=0\n");
}

}  // namespace
}  // namespace zlt_node::p2p
