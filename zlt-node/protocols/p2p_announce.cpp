/*
 * Builds and reads the announce protocol's lines. Each builder writes a prefix, a decimal height
 * and a line feed. Each reader checks the prefix and then parses the rest with parse_height, so
 * lines built here read back to the same height.
 */
#include "protocols/p2p_announce.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zlt_node::p2p {
namespace {

// The height after `prefix`, read as every height of the protocol is.
std::optional<std::uint64_t> height_after(std::string_view prefix, std::string_view trimmed_line) {
    // The prefix match is exact and case-sensitive. An "ANNOUNCE_ACK height=5" line does not start
    // with "ANNOUNCE height=", because "_" follows "ANNOUNCE".
    if (!trimmed_line.starts_with(prefix)) return std::nullopt;
    return parse_height(trimmed_line.substr(prefix.size()));
}

}  // namespace

std::string announce_request_line(std::uint64_t height) {
    return fmt::format("{}{}\n", kAnnounceRequestPrefix, height);
}

std::string announce_ack_line(std::uint64_t height) { return fmt::format("{}{}\n", kAnnounceAckPrefix, height); }

std::string tip_line(std::uint64_t height) { return fmt::format("{}{}\n", kTipLinePrefix, height); }

std::optional<std::uint64_t> announce_request_height(std::string_view trimmed_line) {
    return height_after(kAnnounceRequestPrefix, trimmed_line);
}

bool is_announce_ack(std::string_view trimmed_line, std::uint64_t height) {
    // This is false both for a line that is no acknowledgement and for one naming another height;
    // an ack for 7 does not answer a request for 8.
    return height_after(kAnnounceAckPrefix, trimmed_line) == height;
}

std::optional<std::uint64_t> tip_line_height(std::string_view trimmed_line) {
    return height_after(kTipLinePrefix, trimmed_line);
}

}  // namespace zlt_node::p2p
