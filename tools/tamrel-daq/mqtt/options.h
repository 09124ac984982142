// Publishing to an MQTT broker: what 'tamrel-daq stream --mqtt...' asks of
// the publisher, as checked from the command line (stream_mqtt_options.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamrel::cli {

struct MqttOptions {
    std::string url;  // empty: no publishing
    bool influx = false;  // line protocol instead of JSON
    int qos = 1;
    std::optional<std::string> spoolDir;
    std::uint64_t spoolMemory = std::uint64_t{64} << 20;
    std::uint64_t spoolFile = std::uint64_t{1} << 30;
    double drainTimeoutS = 10.0;
    std::optional<std::string> password;  // from --mqtt-password-file or the environment
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

}  // namespace tamrel::cli
