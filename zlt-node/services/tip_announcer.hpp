#pragma once
// The answering side of announcements (--announce): a connection that asked
// to be told when the tip moves above a height waits for that on its own
// thread, which sleeps in poll(2) on the connection and a wake-up that the
// chain gives when its tip moves. It holds no chain lock while it waits, and
// wakes at once when the asker sends more, leaves, or is shut down to make
// room for a newcomer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/line_reader.hpp"
#include "platform/socket_io.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node::p2p {

/// How long an announcement request is held open at most before the tip as
/// it is is sent: well within the time a connection may stay silent.
inline constexpr std::chrono::seconds kAnnounceTimeout{60};

/// Answers "ANNOUNCE height=`height`" on `connection`: the acknowledgement at
/// once, then "TIP height=P" as soon as the tip is above `height`, when
/// `timeout` has passed, or when the asker has sent a further line (whose
/// reply must follow). Nothing more when the asker has left meanwhile; the
/// next read then finds the end of the stream. `reader` is the connection's.
std::expected<void, std::string> announce_tip_above(const net::Socket& connection, const net::LineReader& reader,
                                                    const ChainHandle& chain, std::uint64_t height,
                                                    std::chrono::milliseconds timeout = kAnnounceTimeout)
    ZLT_EXCLUDES_CHAIN_LOCKS(chain);

}  // namespace zlt_node::p2p
