/*
 * Parses the listening address, tells whether it is loopback, and builds the page's URL. Hosts are
 * checked with inet_pton, so no name is ever looked up; "localhost" is replaced by its IPv4 number
 * before the check.
 */
#include "live/address.h"

#include <arpa/inet.h>

#include <charconv>

namespace tamrel::live {
namespace {

bool isIpv4(const std::string &host)
{
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool isIpv6(const std::string &host)
{
    in6_addr a{};
    return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text)
{
    Address address;
    std::string_view port = text;
    if (text.starts_with("[")) {
        // Brackets keep the colons of an IPv6 address apart from the one before the port. In
        // "[::1]:8080" the match is at index 4, so the host is "::1" and the port text starts at
        // index 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        if (!isIpv6(address.host))
            return std::nullopt;
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // Only a text with no colon at all keeps the default host; ":8080" gives an empty host,
        // which isIpv4 refuses.
        address.host = std::string(text.substr(0, colon));
        if (address.host == "localhost")
            address.host = "127.0.0.1";
        if (!isIpv4(address.host))
            return std::nullopt;
        port = text.substr(colon + 1);
    }
    int number = -1;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The number must use up the whole text: "80a" stops early and is refused, as are an empty
    // port, "-1" and "65536".
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || number < 0 || number > 65535)
        return std::nullopt;
    address.port = number;
    return address;
}

bool isLoopback(const std::string &host)
{
    if (host == "::1")
        return true;
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string urlOf(const std::string &host, int port)
{
    // A colon can only come from an IPv6 address here, so the host must be passed without brackets
    // or a port.
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace tamrel::live
