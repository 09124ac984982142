// The hint the tools print when an instrument refuses because it is still
// acquiring: often a program that crashed or was killed left it streaming,
// and tamrel-daq-service recover brings it back to rest without a replug.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrel::tools {

// The library's texts for "already acquiring": at open, and at start.
inline bool refusedAsAcquiring(std::string_view libraryMessage)
{
    return libraryMessage.find("设备正在采集") != std::string_view::npos ||
           libraryMessage.find("ADC 未就绪") != std::string_view::npos;
}

// One line, without the program's name, or nothing when the message is
// about something else. `port` is what the user gave (empty: the default).
inline std::optional<std::string> recoverHint(std::string_view libraryMessage, const std::string &port)
{
    if (!refusedAsAcquiring(libraryMessage))
        return std::nullopt;
    std::string command = "tamrel-daq-service recover";
    if (!port.empty())
        command += " --port " + port;
    return "the instrument may still be acquiring for a program that ended without stopping it; if no "
           "program is using it, '" +
           command + "' stops it and switches its excitation off";
}

}  // namespace tamrel::tools
