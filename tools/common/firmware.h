// The firmware version an instrument reports, as every tool writes it.
#pragma once

#include <string>

#include "tamrel_daq.h"

namespace tamrel::tools {

// "1.0.2".
inline std::string firmwareVersion(const TamrelDaqInfo &info)
{
    return std::to_string(info.firmware_major) + "." + std::to_string(info.firmware_minor) + "." +
           std::to_string(info.firmware_patch);
}

}  // namespace tamrel::tools
