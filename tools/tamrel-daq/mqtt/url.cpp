/*
 * Splits a broker address into TLS flag, user, host, port and topic prefix, and writes those parts
 * out again. parseBrokerUrl works inwards: it takes off the scheme, cuts at the first slash, then
 * separates user and port from the host. hidePassword needs no successful parse, since it searches
 * the raw text. The functions share no state, only the character test that the prefix check and
 * topicLevel both use.
 */
#include "url.h"

#include <charconv>

namespace tamrel::mqtt {
namespace {

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, and so
// below 0x20.
bool wildcardOrControl(char c)
{
    return c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20;
}

}  // namespace

std::string BrokerUrl::text() const
{
    std::string out = tls ? "mqtts://" : "mqtt://";
    if (!user.empty())
        out += user + "@";
    // A colon in the host means an IPv6 address; the brackets keep it apart from the port, as in
    // [::1]:8883.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    out += ":" + std::to_string(port) + "/" + prefix;
    return out;
}

std::optional<BrokerUrl> parseBrokerUrl(std::string_view text, std::string &problem)
{
    BrokerUrl url;
    // Set before any check, so that the plain returns below carry it; it stays set on success, so
    // only the result tells.
    problem = "a URL mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://...";
    if (text.starts_with("mqtts://")) {
        url.tls = true;
        text.remove_prefix(8);
    } else if (text.starts_with("mqtt://")) {
        text.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view authority = text.substr(0, slash);
    std::string_view prefix = text.substr(slash + 1);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        if (user.find(':') != std::string_view::npos) {
            problem = "a URL without a password: it would be seen by other users of this host; give it with "
                      "--mqtt-password-file or TAMREL_DAQ_MQTT_PASSWORD";
            return std::nullopt;
        }
        if (user.empty())
            return std::nullopt;
        url.user = std::string(user);
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(":"))
            return std::nullopt;
        if (!authority.empty())
            port = authority.substr(1);
    } else {
        // An IPv6 address needs its brackets: fe80::1 would split into host fe80 and port :1,
        // which is then refused as no number.
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
        if (colon != std::string_view::npos && port.empty())
            return std::nullopt;
    }
    if (url.host.empty())
        return std::nullopt;
    url.port = url.tls ? kTlsPort : kPlainPort;
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
        if (ec != std::errc() || end != port.data() + port.size() || url.port < 1 || url.port > 65535)
            return std::nullopt;
    }
    while (prefix.ends_with("/"))
        prefix.remove_suffix(1);
    // A prefix is where the topics go, not a filter: no wildcard, no empty level.
    if (prefix.empty() || prefix.find("//") != std::string_view::npos)
        return std::nullopt;
    for (char c : prefix) {
        if (wildcardOrControl(c))
            return std::nullopt;
    }
    url.prefix = std::string(prefix);
    return url;
}

std::string topicLevel(std::string_view serial)
{
    std::string level;
    for (char c : serial)
        level += c == '/' || wildcardOrControl(c) ? '_' : c;
    return level.empty() ? "unknown" : level;
}

std::string hidePassword(std::string_view text)
{
    std::string shown(text);
    const std::size_t from = shown.find("://");
    const std::size_t start = from == std::string::npos ? 0 : from + 3;
    const std::size_t at = shown.rfind('@', shown.find('/', start));
    if (at == std::string::npos || at < start)
        return shown;
    const std::size_t colon = shown.find(':', start);
    if (colon < at)
        shown.replace(colon + 1, at - colon - 1, "***");
    return shown;
}

}  // namespace tamrel::mqtt
