// The instrument's USB serial port on Linux, opened as a Transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "transport/discovery.h"
#include "transport/transport.h"

namespace tamrel::rx7200 {

inline constexpr std::chrono::milliseconds kReadWindow{20};     // longest wait of one read()
inline constexpr std::chrono::milliseconds kWriteTimeout{500};  // longest time one write() may take
inline constexpr std::size_t kReadChunk = 16384;                // largest single read()

// Opens the endpoint's path, takes the advisory lock and terminal exclusive
// mode, and configures raw 8N1 at 115200 baud with DTR and RTS asserted.
// Throws std::runtime_error with a serialError() message on any failure;
// nothing stays open or locked after a failure. Destroying the transport
// restores the port's previous attributes and releases it.
std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint &endpoint);

// A runtime error "prefix" + a hint built from the error number: a permission
// hint for EACCES and EPERM, otherwise the number and a hint about other
// programs holding the port. The first form reads errno, so call it right
// after the failing system call.
std::runtime_error serialError(std::string_view prefix);
std::runtime_error serialError(std::string_view prefix, int errorNumber);

}  // namespace tamrel::rx7200
