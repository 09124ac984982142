// Failures as the tools print them: one English sentence that names what
// failed in the user's terms, then, for reference, the library's status name
// and its own text (which may be Chinese):
//
//   cannot open /dev/ttyACM0: no such serial port (BUSY; library: 无法打开 RX7200 串口（…）)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel::tools {

// The name of a TAMREL_DAQ_* status without its prefix: "OK", "BUSY",
// "TIMEOUT", "INVALID_STATE"...; "STATUS <n>" for a value the interface
// does not define.
std::string statusName(std::int32_t status);

// What a status means, in a few plain words ("the instrument did not answer
// in time"), for a failure that has no more particular reason.
const char *plainReason(std::int32_t status);

// "<what>: <reason> (<STATUS>; library: <text>)"; reason empty: the plain
// reason of the status; text empty: no "library:" part.
std::string describeFailure(std::string_view what, std::string_view reason, std::int32_t status,
                            std::string_view libraryText);

}  // namespace tamrel::tools
