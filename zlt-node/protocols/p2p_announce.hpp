#pragma once
// The lines by which a node asks a peer to tell it when the peer's tip moves
// above a height, instead of asking again and again (--announce):
//
//   asker:    "ANNOUNCE height=H"     tell me once your tip is above H
//   answerer: "ANNOUNCE_ACK height=H" at once: the request is known
//   answerer: "TIP height=P"          later: P > H once the tip moved above
//                                     H; P <= H when the answerer gave up
//                                     waiting (its time-out, or a further
//                                     request came on the connection)
//
// No line of the older protocol begins with these keywords, and no older
// line changes its meaning. A node that does not know the request reports it
// as an unknown message and answers nothing, so the missing acknowledgement
// tells the asker to keep polling that peer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zlt_node::p2p {

inline constexpr std::string_view kAnnounceRequestPrefix = "ANNOUNCE height=";
inline constexpr std::string_view kAnnounceAckPrefix = "ANNOUNCE_ACK height=";
inline constexpr std::string_view kTipLinePrefix = "TIP height=";

// Whole lines, line feed included.
std::string announce_request_line(std::uint64_t height);
std::string announce_ack_line(std::uint64_t height);
std::string tip_line(std::uint64_t height);

/// The height H of a trimmed "ANNOUNCE height=H" line; nothing for any other
/// line, or when H is no height.
std::optional<std::uint64_t> announce_request_height(std::string_view trimmed_line);

/// True when a trimmed line acknowledges the request for `height`.
bool is_announce_ack(std::string_view trimmed_line, std::uint64_t height);

/// The height P of a trimmed "TIP height=P" line; nothing for any other line.
std::optional<std::uint64_t> tip_line_height(std::string_view trimmed_line);

}  // namespace zlt_node::p2p
