// The window of one sync attempt, on a clock of the test's own: how many
// heights it lets out, when the next reply is due, and that blocks leave it
// in height order.

#include "services/fetch_window.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zlt_node::p2p {
namespace {

using namespace std::chrono_literals;

constexpr FetchLimits kLimits{.max_in_flight = 3, .max_held_bytes = 100, .reply_timeout = 5s};
const SteadyClock::time_point kStart{};

// A block read for `height`, whose proof of work the test finishes (or not).
ReceivedBlock received(std::uint64_t height, std::size_t reply_bytes, std::promise<zlt_core::Hash32>& pow) {
    ReceivedBlock block;
    block.height = height;
    block.block.header.height = height;
    block.pow = pow.get_future();
    block.reply_bytes = reply_bytes;
    return block;
}

TEST(FetchWindow, LetsOutNoMoreHeightsThanItsCountAndHeldBytesAllow) {
    FetchWindow window(11, 20, kLimits, kStart);
    EXPECT_EQ(window.room(), 3u);
    window.requested(3, kStart);
    EXPECT_EQ(window.next_request(), 14u);
    EXPECT_EQ(window.room(), 0u);

    std::promise<zlt_core::Hash32> pow11, pow12;
    window.read(received(11, 40, pow11), kStart);
    EXPECT_EQ(window.room(), 0u) << "a held block still counts";
    EXPECT_TRUE(window.may_read());
    window.read(received(12, 70, pow12), kStart);
    EXPECT_EQ(window.room(), 0u);
    EXPECT_TRUE(window.awaits_reply());
    EXPECT_FALSE(window.may_read()) << "110 bytes held, 100 allowed";

    EXPECT_EQ(window.take_first_held().height, 11u);
    EXPECT_EQ(window.room(), 1u);
    EXPECT_TRUE(window.may_read());
}

TEST(FetchWindow, NeverLetsOutAHeightBeyondTheLast) {
    FetchWindow window(19, 20, kLimits, kStart);
    EXPECT_EQ(window.room(), 2u);
    window.requested(2, kStart);
    EXPECT_EQ(window.room(), 0u);
    std::promise<zlt_core::Hash32> pow19;
    window.read(received(19, 1, pow19), kStart);
    window.take_first_held();
    EXPECT_EQ(window.room(), 0u);
}

// A peer cannot answer before it is asked, nor before it has answered the
// request before; a peer that stalls gets 5 s from the later of the two.
TEST(FetchWindow, AReplyIsDueFromItsRequestOrTheReplyBeforeItWhicheverCameLater) {
    FetchWindow window(1, 10, kLimits, kStart);
    window.requested(2, kStart + 1s);
    EXPECT_EQ(window.next_read(), 1u);
    EXPECT_EQ(window.reply_deadline(), kStart + 6s);

    std::promise<zlt_core::Hash32> pow1, pow2;
    window.read(received(1, 1, pow1), kStart + 3s);
    EXPECT_EQ(window.next_read(), 2u);
    EXPECT_EQ(window.reply_deadline(), kStart + 8s);

    window.take_first_held();
    window.requested(1, kStart + 10s);
    window.read(received(2, 1, pow2), kStart + 4s);
    EXPECT_EQ(window.next_read(), 3u);
    EXPECT_EQ(window.reply_deadline(), kStart + 15s);
}

TEST(FetchWindow, HandsBlocksOutInHeightOrderOnceTheFirstIsHashed) {
    FetchWindow window(1, 2, kLimits, kStart);
    window.requested(2, kStart);
    std::promise<zlt_core::Hash32> pow1, pow2;
    window.read(received(1, 1, pow1), kStart);
    window.read(received(2, 1, pow2), kStart);
    EXPECT_FALSE(window.awaits_reply());

    pow2.set_value(zlt_core::Hash32{});
    EXPECT_FALSE(window.first_held_is_hashed()) << "the second block's hash says nothing of the first";
    pow1.set_value(zlt_core::Hash32{});
    EXPECT_TRUE(window.first_held_is_hashed());
    EXPECT_EQ(window.take_first_held().height, 1u);
    EXPECT_EQ(window.take_first_held().height, 2u);
    EXPECT_FALSE(window.holds_blocks());
}

}  // namespace
}  // namespace zlt_node::p2p
