#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.hpp"

namespace zlt_node {
namespace {

// Standard streams, four listeners, the data-directory lock, a save's
// temporary file and directory, the outbound peers' connections, connections
// that were evicted but whose threads have not closed them yet, the metrics
// server's few connections, the explorer's (kExplorerConnectionCap), and whatever the C++ and sanitizer runtimes
// open: far below this.
constexpr std::size_t kReservedDescriptors = 128;
constexpr std::size_t kMaxConnectionsPerServer = 1024;
constexpr std::size_t kMinConnectionsPerServer = 64;

}  // namespace

std::expected<std::size_t, std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return last_os_error();
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return last_os_error();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connection_cap_for(std::size_t descriptor_limit) {
    const std::size_t spare = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
    return std::clamp(spare / 2, kMinConnectionsPerServer, kMaxConnectionsPerServer);
}

std::size_t connection_cap_per_server() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMinConnectionsPerServer;
    const std::size_t current =
        limit.rlim_cur == RLIM_INFINITY ? kMaxConnectionsPerServer * 4 : static_cast<std::size_t>(limit.rlim_cur);
    return connection_cap_for(current);
}

}  // namespace zlt_node
