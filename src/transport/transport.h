// The byte pipe between the instrument driver and the instrument.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tamrel::rx7200 {

// The text of a port that has gone away (unplugged, hung up).
inline constexpr const char *kPortGone = "RX7200 串口已断开，请重新连接设备";

// What a transport throws when its port has gone away: nothing sent to it can
// reach an instrument any more. A plain std::runtime_error, as every transport
// failure is; portGone() tells it apart.
inline std::runtime_error portGoneError()
{
    return std::runtime_error(kPortGone);
}

inline bool portGone(const std::exception &e) noexcept
{
    return std::string_view(e.what()) == kPortGone;
}

// An owned, bidirectional byte pipe. It knows nothing about frames. One thread
// uses a transport at a time; it has no lock of its own. Destroying it
// releases the port.
class Transport {
public:
    virtual ~Transport() = default;

    // Writes every byte or throws std::runtime_error (portGoneError() when the
    // port is gone). An empty span returns at once.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;

    // Returns the bytes that arrived within a short window, or an empty vector
    // when none did. Throws portGoneError() when the port is gone, std::runtime_error
    // when it fails otherwise.
    virtual std::vector<std::uint8_t> read() = 0;

    // The same, into bytes (emptied first), so that a caller that keeps the
    // vector reads without allocating once its capacity suffices. The bytes
    // are copied, never moved in, so the caller's capacity stays.
    virtual void readInto(std::vector<std::uint8_t> &bytes)
    {
        const std::vector<std::uint8_t> got = read();
        bytes.assign(got.begin(), got.end());
    }
};

}  // namespace tamrel::rx7200
