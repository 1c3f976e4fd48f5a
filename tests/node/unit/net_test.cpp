/*
 * Tests for the node's networking pieces. LineReader is checked on splitting socket bytes into
 * lines against a byte limit and deadlines. The listener and connect helpers are checked on the
 * error texts they give, and LineSplitter on yielding the same lines however the bytes are
 * chunked. ConnectionSlots is checked on capping connections, evicting the one that waited
 * longest, and keeping a tally. Most tests use a local socket pair: the test writes to one end
 * while the code under test reads the other, and dropping the far end gives the reader its end of
 * stream.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "platform/address_lookup.hpp"
#include "platform/connection_slots.hpp"
#include "platform/connections.hpp"
#include "platform/line_reader.hpp"
#include "support/test_support.hpp"

namespace zlt_node::net {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: `near` for the code under test, `far` for the test.
struct SocketPair {
    Socket near_end;
    Socket far_end;
};

// A UNIX-domain stream pair needs no port or network, and SOCK_CLOEXEC keeps both descriptors out
// of any child process.
SocketPair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Socket(fds[0]), Socket(fds[1])};
}

TEST(LineReader, SplitsLinesKeepsLineFeedsAndReturnsALastLineWithoutOne) {
    auto [near_end, far_end] = socket_pair();
    // Everything is written before the reader exists, so it sees four lines and then end of
    // stream; "\r\n" is kept as is and the empty line is just "\n".
    ASSERT_TRUE(write_all(far_end, "one\ntwo\r\n\nlast"));
    far_end = Socket();  // end of stream

    LineReader reader(std::move(near_end), 4096);
    for (const std::string expected : {"one\n", "two\r\n", "\n", "last"}) {
        auto line = reader.read_line();
        ASSERT_TRUE(line.has_value()) << line.error().text;
        EXPECT_EQ(*line, LineRead::of(expected));
    }
    // After the unterminated "last" comes back, the next read reports end of stream as a value,
    // not as an error.
    auto end = reader.read_line();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->end_of_stream());
}

TEST(LineReader, ReadsLinesLongerThanItsBuffer) {
    auto [near_end, far_end] = socket_pair();
    const std::string long_line = std::string(3 * LineReader::kBufferSize + 17, 'x') + "\n";
    // The writer runs on its own thread and owns far_end by move, so writing and reading can
    // proceed together; the socket closes when the thread's lambda is destroyed.
    std::thread writer([&, fd = std::move(far_end)] { ASSERT_TRUE(write_all(fd, long_line + "next\n")); });
    // The 1 MiB limit is far above the line's 3 * kBufferSize + 18 bytes, so only growth past the
    // internal buffer is exercised.
    LineReader reader(std::move(near_end), 1 << 20);
    EXPECT_EQ(reader.read_line().value(), LineRead::of(long_line));
    EXPECT_EQ(reader.read_line().value(), LineRead::of("next\n"));
    writer.join();
}

TEST(LineReader, RefusesALineOverItsLimit) {
    auto [near_end, far_end] = socket_pair();
    // These are 100 bytes with no line feed, and the far end stays open; the reader fails once it
    // is past 64 bytes, without waiting for a line feed, and this is not reported as a timeout.
    ASSERT_TRUE(write_all(far_end, std::string(100, 'x')));
    LineReader reader(std::move(near_end), 64);
    const auto line = reader.read_line();
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().text, "line longer than 64 bytes");
    EXPECT_FALSE(line.error().timed_out());
}

TEST(LineReader, RefusesAnOverLongLineThatArrivedWholeWithItsLineFeed) {
    auto [near_end, far_end] = socket_pair();
    ASSERT_TRUE(write_all(far_end, std::string(64, 'x') + "\n" + std::string(65, 'y') + "\n"));
    // 64 x plus "\n" is 65 bytes and passes; 65 y plus "\n" is 66 bytes and is refused even though
    // its line feed arrived with it.
    LineReader reader(std::move(near_end), 65);  // the limit counts the line feed
    EXPECT_EQ(reader.read_line().value(), LineRead::of(std::string(64, 'x') + "\n"));
    const auto line = reader.read_line();
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().text, "line longer than 65 bytes");
}

TEST(LineReader, AcceptsALastLineOfExactlyTheLimitWithoutLineFeed) {
    auto [near_end, far_end] = socket_pair();
    // Without a line feed only the data bytes count, so 64 bytes at a limit of 64 come back once
    // the far end closes.
    ASSERT_TRUE(write_all(far_end, std::string(64, 'x')));
    far_end = Socket();
    LineReader reader(std::move(near_end), 64);
    EXPECT_EQ(reader.read_line().value(), LineRead::of(std::string(64, 'x')));
}

// A reader that comes late (it was busy) still takes what arrived in time;
// only what is not there by the deadline times out.
TEST(LineReader, TakesALineThatCameBeforeAPassedDeadlineAndTimesOutWithoutOne) {
    auto [near_end, far_end] = socket_pair();
    ASSERT_TRUE(write_all(far_end, "in time\n"));
    LineReader reader(std::move(near_end), 4096);
    // With a deadline a second in the past, the line already waiting in the socket is still
    // returned; only the second read, with nothing there, times out.
    const auto passed = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(reader.read_line_until(passed).value(), LineRead::of("in time\n"));

    const auto nothing = reader.read_line_until(passed);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_TRUE(nothing.error().timed_out());
}

TEST(Listener, BindsConnectsAndReportsPeerAddresses) {
    // Port 0 lets the system choose a free port, which local_port then reads back.
    auto listener = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    const auto port = local_port(*listener);
    ASSERT_TRUE(port.has_value());

    auto client = connect_to(zlt_test::loopback(*port), 5s);
    ASSERT_TRUE(client.has_value()) << client.error();
    auto accepted = accept_connection(*listener);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    // The accepted side's peer address must equal the client's own local address and port.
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
    // The first case is a system failure carrying the OS text and number; the others are parse
    // failures: no port, a service name instead of a number, and a port above 65535.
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
    // free_tcp_port gives a port with no listener, so the connect is refused at once rather than
    // timing out.
    const auto result = connect_to(zlt_test::loopback(zlt_test::free_tcp_port()), 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Connection refused (os error 111)");
}

TEST(ConnectionSlots, GivesOutAtMostItsCapacityAndTakesSlotsBack) {
    ConnectionSlots slots(2);
    auto first = slots.try_acquire();
    auto second = slots.try_acquire();
    ASSERT_TRUE(first && second);
    // A third try at capacity 2 fails; dropping the first handle returns its slot.
    EXPECT_FALSE(slots.try_acquire());
    first.reset();
    EXPECT_TRUE(slots.try_acquire());
}

TEST(LineSplitter, GivesTheSameLinesHoweverTheBytesArrive) {
    const std::string stream = "STATUS?\nGET_BLOCK height=1\r\n\nlast";
    // Each piece size from one byte to the whole stream is tried, so lines split across appends,
    // including a "\r\n" cut in half, must come out the same.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        LineSplitter splitter(64);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            splitter.append(std::string_view(stream).substr(at, piece));
            // next_line returns an incomplete line while no line feed is buffered, which ends the
            // inner loop until the next append.
            for (auto line = splitter.next_line().value(); line.complete(); line = splitter.next_line().value()) {
                lines.push_back(line.text);
            }
        }
        // take_rest hands over the bytes after the last line feed, here "last".
        if (auto rest = splitter.take_rest()) lines.push_back(*rest);
        EXPECT_EQ(lines, (std::vector<std::string>{"STATUS?\n", "GET_BLOCK height=1\r\n", "\n", "last"}))
            << "pieces of " << piece;
    }
}

TEST(LineSplitter, RefusesALineOverItsLimitBeforeItsEndArrives) {
    LineSplitter splitter(8);
    // Eight bytes at a limit of 8 are still pending; the ninth byte, with no line feed, makes
    // next_line fail.
    splitter.append("12345678");
    EXPECT_FALSE(splitter.next_line().value().complete());
    splitter.append("9");
    EXPECT_FALSE(splitter.next_line().has_value());
}

// The wait for a line's first byte and the time a line may take are bounded
// separately; a line dripped a byte at a time cannot outlast its deadline.
TEST(LineReader, GivesUpOnASilentPeerAfterItsIdleTimeOut) {
    auto [near_end, far_end] = socket_pair();
    // Nothing is ever written, so the 200 ms idle wait for a first byte ends the read long before
    // the 10 s line bound.
    LineReader reader(std::move(near_end), 64, {.idle = 200ms, .line = 10s});
    const auto line = reader.read_line();
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(line.error().timed_out()) << line.error().text;
}

TEST(LineReader, GivesUpOnALineDrippedPastItsDeadline) {
    // Run with line_from_call off and on; in both, a byte every 50 ms keeps the 10 s idle wait
    // from firing, so only the 500 ms line deadline can end the read.
    for (const bool from_call : {false, true}) {
        auto [near_end, far_end] = socket_pair();
        std::atomic<bool> done{false};
        std::thread dripper([&done, fd = std::move(far_end)] {
            while (!done && write_all(fd, "x")) std::this_thread::sleep_for(50ms);
        });
        LineReader reader(std::move(near_end), 1 << 20, {.idle = 10s, .line = 500ms, .line_from_call = from_call});
        const auto line = reader.read_line();
        // Set before the join so the dripper's loop stops after its current sleep.
        done = true;
        dripper.join();
        ASSERT_FALSE(line.has_value());
        EXPECT_TRUE(line.error().timed_out()) << line.error().text;
    }
}

TEST(LineReader, ReadsOverABorrowedSocketThatStaysOpen) {
    auto [near_end, far_end] = socket_pair();
    ASSERT_TRUE(write_all(far_end, "ping\n"));
    {
        // The borrowing reader does not own near_end, so once it is gone the same socket still
        // sends "pong".
        auto reader = LineReader::borrowing(near_end, 64);
        EXPECT_EQ(reader.read_line().value(), LineRead::of("ping\n"));
    }
    ASSERT_TRUE(write_all(near_end, "pong\n"));
    EXPECT_EQ(read_some(far_end, 64).value(), "pong\n");
}

TEST(ConnectionSlots, AtCapacityShutsDownTheConnectionThatWaitedLongest) {
    ConnectionSlots slots(2);
    auto first = socket_pair();
    auto second = socket_pair();
    auto third = socket_pair();
    auto first_slot = slots.admit(first.near_end);
    auto second_slot = slots.admit(second.near_end);
    ASSERT_TRUE(first_slot.slot && second_slot.slot);
    EXPECT_FALSE(first_slot.evicted || second_slot.evicted);
    first_slot.slot->waiting();  // the first completed a request: now the second waited longest

    // At capacity, admitting the third shuts down the second's socket, so the second's far end
    // reads zero bytes; only that slot reports evicted().
    auto third_slot = slots.admit(third.near_end);
    ASSERT_TRUE(third_slot.slot.has_value());
    EXPECT_TRUE(third_slot.evicted);
    EXPECT_EQ(read_some(second.far_end, 16).value(), "") << "the evicted connection sees its end";
    EXPECT_TRUE(second_slot.slot->evicted());
    EXPECT_FALSE(first_slot.slot->evicted());
    EXPECT_FALSE(third_slot.slot->evicted());
    ASSERT_TRUE(write_all(first.far_end, "x"));
    EXPECT_EQ(read_some(first.near_end, 16).value(), "x") << "the others are untouched";
}

TEST(ConnectionSlots, NeverEvictsABusyConnectionAndRefusesWhenNoneWaits) {
    ConnectionSlots slots(2);
    auto first = socket_pair();
    auto second = socket_pair();
    auto first_slot = slots.admit(first.near_end);
    auto second_slot = slots.admit(second.near_end);
    // Busy slots are never evicted, so with both busy the newcomer is refused outright; once the
    // second is waiting again, it is evicted to make room.
    first_slot.slot->busy();
    second_slot.slot->busy();
    auto newcomer = socket_pair();
    const auto refused = slots.admit(newcomer.near_end);
    EXPECT_FALSE(refused.slot.has_value());
    EXPECT_FALSE(refused.evicted);

    second_slot.slot->waiting();
    const auto admitted = slots.admit(newcomer.near_end);
    EXPECT_TRUE(admitted.slot.has_value());
    EXPECT_TRUE(admitted.evicted);
}

TEST(ConnectionSlots, AnEvictedSlotGivesNothingBackTwice) {
    ConnectionSlots slots(1);
    auto first = socket_pair();
    auto second = socket_pair();
    auto third = socket_pair();
    auto first_slot = slots.admit(first.near_end);
    auto second_slot = slots.admit(second.near_end);  // evicts the first
    ASSERT_TRUE(second_slot.evicted);
    // Releasing the evicted first slot must not free the place the second now holds, so the third
    // is refused while the second is busy.
    first_slot.slot.reset();  // the evicted connection's thread ends late
    second_slot.slot->busy();
    EXPECT_FALSE(slots.admit(third.near_end).slot.has_value()) << "the place is still the second's";
}

// The tally a server's metrics read: every place held, an evicted one until
// its thread gives it back, and every eviction.
TEST(ConnectionSlots, KeepsItsTallyOfOpenAndEvictedConnections) {
    ConnectionTally tally;
    ConnectionSlots slots(2, &tally);
    auto first = socket_pair();
    auto second = socket_pair();
    auto third = socket_pair();
    auto first_slot = slots.admit(first.near_end);
    // Both the admitted slot and the one from try_acquire count as open in the tally.
    auto unlimited = slots.try_acquire();
    EXPECT_EQ(tally.open.load(), 2u);
    EXPECT_EQ(tally.evicted.load(), 0u);

    auto second_slot = slots.admit(second.near_end);  // evicts the first, which waited
    ASSERT_TRUE(second_slot.evicted);
    EXPECT_EQ(tally.open.load(), 3u) << "the evicted connection is open until its thread ends";
    EXPECT_EQ(tally.evicted.load(), 1u);
    first_slot.slot.reset();
    EXPECT_EQ(tally.open.load(), 2u);

    unlimited.reset();
    second_slot.slot.reset();
    EXPECT_EQ(tally.open.load(), 0u);
    // With everything released, open is back to 0; a new admission counts 1, while evicted keeps
    // its total of 1.
    const auto third_slot = slots.admit(third.near_end);
    EXPECT_TRUE(third_slot.slot.has_value());
    EXPECT_EQ(tally.open.load(), 1u);
    EXPECT_EQ(tally.evicted.load(), 1u);
}

// Evicted connections hold their descriptors until their threads end; a
// flood faster than those threads finds newcomers refused, not descriptors
// piling up.
TEST(ConnectionSlots, RefusesNewcomersWhileTooManyEvictedConnectionsAreStillOpen) {
    ConnectionSlots slots(1);
    std::vector<SocketPair> pairs;
    std::list<ConnectionSlots::Admission> admitted;
    // At capacity 1, with nothing released, each admission after the first evicts the previous
    // holder, which stays open. The test expects 32 evictions and 33 admissions before a newcomer
    // is refused.
    for (int i = 0; i < 40; ++i) pairs.push_back(socket_pair());
    std::size_t evicted = 0;
    for (auto& pair : pairs) {
        auto admission = slots.admit(pair.near_end);
        if (!admission.slot) break;
        evicted += admission.evicted;
        admitted.push_back(std::move(admission));
    }
    EXPECT_EQ(evicted, 32u);
    EXPECT_EQ(admitted.size(), 33u);
    // Dropping the oldest evicted admission lowers the count of evicted but still open
    // connections, so a newcomer is admitted again.
    admitted.pop_front();  // the first evicted connection's thread ends
    EXPECT_TRUE(slots.admit(pairs.back().near_end).slot.has_value());
}

}  // namespace
}  // namespace zlt_node::net
