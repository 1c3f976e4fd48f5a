#pragma once
// The statuses the node's HTTP servers (RPC and metrics) answer with, and
// the status line each goes out with.

#include <cstdint>
#include <string_view>

namespace zlt_node::http {

inline constexpr std::uint16_t kOk = 200;
inline constexpr std::uint16_t kBadRequest = 400;
inline constexpr std::uint16_t kNotFound = 404;

/// "HTTP/1.1 200 OK" and the like; any other status goes out as
/// "HTTP/1.1 500 Internal Server Error".
std::string_view status_line(std::uint16_t status);

}  // namespace zlt_node::http
