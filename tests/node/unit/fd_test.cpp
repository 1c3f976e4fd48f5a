/*
 * Tests the descriptor helpers: UniqueFd ownership and closing, the text os_error_text builds from
 * an errno, and the loops write_all and send_all. Each test gets a Channel of two connected ends,
 * opened close-on-exec and owned by UniqueFd, so both ends close when the test's scope ends. The
 * streaming test drains the read end on a second thread while the main thread writes, then drops
 * the write end so the reader sees end of stream. The order write, reset, join matters: joining
 * before the reset would block for ever.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace zlt_node {
namespace {

// F_GETFD fails with -1 on a number that is not an open descriptor, so this tells whether a close
// happened without reading or writing through it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two connected descriptors: a pipe, or a pair of sockets.
struct Channel {
    UniqueFd read_end;
    UniqueFd write_end;
};

Channel make_pipe() {
    int fds[2];
    // EXPECT is used because gtest's ASSERT macros only compile in functions that return void.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Channel make_socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string read_to_end(const UniqueFd& fd) {
    std::string all;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd.fd(), chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(got));
    return all;
}

TEST(OsErrorText, NamesTheSystemTextAndNumber) {
    EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(UniqueFd, ClosesWhatItOwnsOnceWhenMovedReplacedOrDestroyed) {
    auto [first, second] = make_pipe();
    // The raw numbers are kept because the owners are moved from below, after which their fd() no
    // longer names these descriptors.
    const int first_fd = first.fd();
    const int second_fd = second.fd();
    {
        UniqueFd moved(std::move(first));
        // The move hands the descriptor over without closing it, leaving the source empty.
        EXPECT_FALSE(first.valid());
        EXPECT_TRUE(is_open(first_fd));
        moved = std::move(second);  // the first descriptor closes here
        EXPECT_FALSE(is_open(first_fd));
        EXPECT_TRUE(is_open(second_fd));
    }
    // Leaving the scope destroys `moved`, which by then owns the second descriptor.
    EXPECT_FALSE(is_open(second_fd));
}

TEST(UniqueFd, CloseReportsItsFailure) {
    auto [read_end, write_end] = make_pipe();
    ::close(write_end.fd());  // closed behind the owner's back
    const auto closed = write_end.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), os_error_text(EBADF));
    // The owner lets go of the number even when close fails, so its destructor does not close it a
    // second time.
    EXPECT_FALSE(write_end.valid());
}

// A pipe or a socket takes some kilobytes at a time, so a 1 MiB write comes
// back short many times while the reader drains it.
TEST(WriteAll, WritesEveryByteThroughShortWrites) {
    for (const bool socket : {false, true}) {
        auto [read_end, write_end] = socket ? make_socket_pair() : make_pipe();
        // The byte at i is i * 7 cut to a char, so neighbouring bytes differ and a dropped or
        // repeated byte changes what the reader gets.
        std::string bytes(std::size_t{1} << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        std::string received;
        std::thread reader([&received, &read_end] { received = read_to_end(read_end); });
        const auto written = socket ? send_all(write_end.fd(), bytes) : write_all(write_end.fd(), bytes);
        write_end = UniqueFd();  // the end of the stream for the reader
        // The join comes after the reset; joined earlier, it would wait on a reader that never
        // sees end of stream.
        reader.join();
        EXPECT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(received, bytes) << (socket ? "socket" : "pipe");
    }
}

TEST(SendAll, APeerThatWentAwayIsAnErrorNotASignal) {
    auto [near_end, far_end] = make_socket_pair();
    // Sending on a stream socket whose peer has closed fails with EPIPE and by default also raises
    // SIGPIPE, which would end the test process.
    far_end = UniqueFd();
    const auto sent = send_all(near_end.fd(), "hello");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), os_error_text(EPIPE));
}

}  // namespace
}  // namespace zlt_node
