// The byte pipe between the instrument driver and the instrument.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tamrel::rx7200 {

// An owned, bidirectional byte pipe. It knows nothing about frames. One thread
// uses a transport at a time; it has no lock of its own. Destroying it
// releases the port.
class Transport {
public:
    virtual ~Transport() = default;

    // Writes every byte or throws std::runtime_error. An empty span returns at once.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;

    // Returns the bytes that arrived within a short window, or an empty vector
    // when none did. Throws std::runtime_error when the port is gone or fails.
    virtual std::vector<std::uint8_t> read() = 0;
};

}  // namespace tamrel::rx7200
