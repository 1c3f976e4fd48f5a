/*
 * Turns an address text into a resolver list, hands each entry in turn to a caller's attempt, and
 * names the two ends of an open socket. split_host_port feeds resolve. The list from resolve is
 * owned by a unique_ptr that calls freeaddrinfo, so it is freed on every return path of
 * first_usable_address. peer_address and local_port read a socket's addresses back with
 * getpeername and getsockname.
 */
#include "platform/address_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "zlt_core/decimal.hpp"

namespace zlt_node::net {
namespace {

constexpr std::string_view kNoAddresses = "could not resolve to any addresses";

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Splits "host:port" at its last colon; "[v6]:port" loses its brackets.
std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view address) {
    // The last colon is used so IPv6 colons stay in the host: "[::1]:80" splits into "[::1]" and
    // "80", and the brackets are then dropped to give "::1".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // The length check turns away long digit strings before parse_decimal bounds the value at
    // 65535.
    if (port.size() > 5 || !zlt_core::parse_decimal(port, {.max = 65535})) {
        return std::unexpected("invalid port value");
    }
    return std::pair{std::string(host), std::string(port)};
}

std::expected<AddrInfoList, std::string> resolve(std::string_view address, bool passive) {
    auto host_port = split_host_port(address);
    if (!host_port) return std::unexpected(host_port.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AF_UNSPEC lets both IPv4 and IPv6 results come back, in the resolver's order. The port is
    // already known to be numeric, so AI_NUMERICSERV keeps it from being looked up as a service
    // name.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host_port->first.c_str(), host_port->second.c_str(), &hints, &list);
    // EAI_SYSTEM leaves the cause in errno, which last_os_error reads; other codes carry text only
    // through gai_strerror.
    if (status == EAI_SYSTEM) return last_os_error();
    if (status != 0) {
        return std::unexpected(fmt::format("failed to lookup address information: {}", ::gai_strerror(status)));
    }
    return AddrInfoList(list);
}

}  // namespace

std::expected<Socket, std::string> first_usable_address(std::string_view address, bool passive,
                                                        const AddressAttempt& attempt) {
    auto resolved = resolve(address, passive);
    if (!resolved) return std::unexpected(resolved.error());
    // An empty list returns this starting error. Each attempt overwrites it, so after a walk in
    // which every attempt fails, the last attempt's error is what remains.
    std::expected<Socket, std::string> result = std::unexpected(std::string(kNoAddresses));
    for (const addrinfo* info = resolved->get(); info != nullptr; info = info->ai_next) {
        result = attempt(*info);
        if (result) break;
    }
    return result;
}

std::optional<std::string> peer_address(const Socket& socket) {
    sockaddr_storage storage{};
    // The length starts at the full storage size so an address of either family fits; the family
    // field then picks the cast.
    socklen_t length = sizeof storage;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        // Ports come in network byte order, hence ntohs; IPv6 text is bracketed so its colons are
        // not read as the port separator.
        return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
    }
    // Families other than IPv4 and IPv6 give nothing.
    return std::nullopt;
}

std::optional<unsigned> local_port(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return std::nullopt;
}

}  // namespace zlt_node::net
