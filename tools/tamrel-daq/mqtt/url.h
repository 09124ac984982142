// Where 'tamrel-daq stream --mqtt' publishes: mqtt://[USER@]HOST[:PORT]/PREFIX,
// or mqtts:// for TLS. The topics are PREFIX/SERIAL/samples, .../status and
// .../stats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrel::mqtt {

struct BrokerUrl {
    bool tls = false;
    std::string user;    // empty: none
    std::string host;    // without the brackets of an IPv6 address
    int port = 0;        // 1883, or 8883 with TLS, unless given
    std::string prefix;  // topic levels, without a leading or trailing '/'

    // "mqtt://user@host:1883/prefix": never with a password.
    std::string text() const;
};

// The URL, or nullopt with what is wrong in `problem` (a phrase that follows
// "expected"; a password in it gets its own sentence, as it must not be
// given there).
std::optional<BrokerUrl> parseBrokerUrl(std::string_view text, std::string &problem);

// The URL as given, with a password in it (which parseBrokerUrl refuses)
// replaced by "***", for messages.
std::string hidePassword(std::string_view text);

// A serial number as one topic level: '/', '+' and '#' (and controls)
// become '_'; an empty one is "unknown".
std::string topicLevel(std::string_view serial);

}  // namespace tamrel::mqtt
