/*
 * Computes the checksum a byte at a time, using a 256-entry table built at compile time.
 */
#include "protocol/crc.h"

#include <array>

namespace tamrel::rx7200 {
namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

std::uint32_t portableCrc(std::span<const std::uint8_t> bytes) noexcept
{
    // Starting from 0 would leave crc at 0 through any leading zero bytes, so their number would
    // not affect the result.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes)
        crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

}  // namespace tamrel::rx7200
