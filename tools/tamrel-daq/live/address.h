// Where the live page listens: "[ADDRESS:]PORT", 127.0.0.1 unless told.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrel::live {

struct Address {
    std::string host = "127.0.0.1";  // numeric IPv4 or IPv6
    int port = 0;                    // 0: any free port
};

// "8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080"; none when
// malformed (a name other than localhost, a port out of 0 to 65535).
std::optional<Address> parseAddress(std::string_view text);

// 127.0.0.0/8 and ::1: only this host can connect.
bool isLoopback(const std::string &host);

// The page's URL for a host and port: "http://[::1]:8080/".
std::string urlOf(const std::string &host, int port);

}  // namespace tamrel::live
