// Wire framing of the RX7200: little-endian readers, the 16-byte command, the
// frame kinds, the streaming frame decoder and the sample-frame sequence
// tracker. No I/O and no clock: bytes in, frames out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tamrel::rx7200 {

// Frame kinds, byte 0 of every device-to-host frame.
inline constexpr std::uint8_t FRAME_ACK = 0x81;
inline constexpr std::uint8_t FRAME_SAMPLES = 0x82;
inline constexpr std::uint8_t FRAME_STATUS = 0x83;
inline constexpr std::uint8_t FRAME_TEDS = 0x84;
inline constexpr std::uint8_t FRAME_REFUSAL = 0x85;
inline constexpr std::uint8_t FRAME_VERSION = 0x86;
inline constexpr std::uint8_t FRAME_CALIBRATION = 0x87;
inline constexpr std::uint8_t FRAME_IGNORED = 0x88;
inline constexpr std::uint8_t FRAME_SENSOR = 0x89;
inline constexpr std::uint8_t FRAME_CALIBRATION_EXT = 0x8B;
inline constexpr std::uint8_t FRAME_SAMPLES_ELECTRICAL = 0x8D;
inline constexpr std::uint8_t FRAME_ELECTRICAL_BANK = 0x8E;
inline constexpr std::uint8_t FRAME_PORTABLE_CHUNK = 0x8F;
inline constexpr std::uint8_t FRAME_MEASUREMENT_TYPES = 0x90;
inline constexpr std::uint8_t FRAME_TEDS_PAGE = 0x91;

// Fixed lengths; FRAME_TEDS is 4 bytes (error) or 44 + n (n at offset 42).
inline constexpr std::size_t kAckLength = 8;
inline constexpr std::size_t kSamplesLength = 140;
inline constexpr std::size_t kStatusLength = 32;
inline constexpr std::size_t kTedsErrorLength = 4;
inline constexpr std::size_t kTedsHeaderLength = 44;
inline constexpr std::size_t kVersionLength = 96;
inline constexpr std::size_t kCalibrationLength = 96;
inline constexpr std::size_t kIgnoredLength = 16;
inline constexpr std::size_t kSensorLength = 16;
inline constexpr std::size_t kCalibrationExtLength = 104;
inline constexpr std::size_t kElectricalBankLength = 116;
inline constexpr std::size_t kPortableChunkLength = 116;
inline constexpr std::size_t kMeasurementTypesLength = 16;
inline constexpr std::size_t kTedsPageLength = 76;

inline constexpr std::size_t kCommandLength = 16;
inline constexpr std::size_t kMaxFeedChunk = 1048576;
inline constexpr std::size_t kMaxTedsPayload = 64;

using Command = std::array<std::uint8_t, kCommandLength>;

// Throws std::out_of_range "Truncated u16" when at + 2 lies beyond the span.
inline std::uint16_t readU16(std::span<const std::uint8_t> b, std::size_t at)
{
    if (b.size() < 2 || at > b.size() - 2)
        throw std::out_of_range("Truncated u16");
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Throws std::out_of_range "Truncated u32" when at + 4 lies beyond the span.
inline std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at)
{
    if (b.size() < 4 || at > b.size() - 4)
        throw std::out_of_range("Truncated u32");
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Opcode, a zero byte, the request sequence and three argument words, all
// little-endian. Never fails.
Command command(std::uint8_t opcode, std::uint16_t sequence, std::uint32_t word1 = 0, std::uint32_t word2 = 0,
                std::uint32_t word3 = 0) noexcept;

inline constexpr std::size_t kMaxFrameLength = kSamplesLength;  // the longest kind

// One complete frame exactly as received; byte 0 is the kind. The bytes are
// held inline (no frame is longer than kMaxFrameLength), so cutting, queuing
// and handing on a frame never touches the heap. Move-only, as a frame has
// one owner on its way from the decoder through the receive queue to a
// payload decoder; a moved-from frame is empty. Converts to
// std::span<const std::uint8_t>.
class Frame {
public:
    Frame() = default;
    // Throws std::length_error "Frame exceeds the longest frame kind" for
    // more than kMaxFrameLength bytes.
    explicit Frame(std::span<const std::uint8_t> bytes);
    explicit Frame(const std::vector<std::uint8_t> &bytes) : Frame(std::span<const std::uint8_t>(bytes)) {}
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    Frame(Frame &&other) noexcept { take(other); }
    Frame &operator=(Frame &&other) noexcept
    {
        if (this != &other)
            take(other);
        return *this;
    }
    ~Frame() = default;

    // 0 for an empty frame (which no decoder accepts).
    std::uint8_t kind() const noexcept { return length == 0 ? 0 : storage[0]; }
    std::size_t size() const noexcept { return length; }
    bool empty() const noexcept { return length == 0; }
    const std::uint8_t *data() const noexcept { return storage.data(); }
    const std::uint8_t *begin() const noexcept { return storage.data(); }
    const std::uint8_t *end() const noexcept { return storage.data() + length; }
    // Unchecked, like std::vector; use readU16/readU32 for checked access.
    std::uint8_t operator[](std::size_t at) const noexcept { return storage[at]; }
    std::span<const std::uint8_t> bytes() const noexcept { return {storage.data(), length}; }
    std::vector<std::uint8_t> release() && { return std::vector<std::uint8_t>(begin(), end()); }

private:
    void take(Frame &other) noexcept
    {
        std::copy_n(other.storage.data(), other.length, storage.data());
        length = std::exchange(other.length, 0);
    }

    std::array<std::uint8_t, kMaxFrameLength> storage;
    std::size_t length = 0;
};

// Cuts the received byte stream into frames. The frame kind alone decides the
// length (FRAME_TEDS also looks at bytes 1 and 42-43); there is no marker to
// resynchronise on, so an unknown kind discards everything held and the next
// byte that arrives is taken as a frame start.
class FrameDecoder {
public:
    // Returns every frame completed by chunk, in stream order; an incomplete
    // tail stays pending. Throws std::invalid_argument "Input chunk exceeds
    // decoder bound" for a chunk over kMaxFeedChunk (pending untouched), and
    // std::runtime_error "Unknown RX7200 frame; stream alignment lost" or
    // "TEDS length exceeds firmware limit" (pending emptied, frames of this
    // call dropped).
    std::vector<Frame> feed(std::span<const std::uint8_t> chunk);

    // The same, appending to frames; on an error the frames completed before
    // the break stay in frames (a stream that breaks mid-way still delivers
    // what arrived intact), pending is emptied and the error propagates.
    void feed(std::span<const std::uint8_t> chunk, std::vector<Frame> &frames);

    // Discards the pending bytes (acquisition start and stop).
    void clear() noexcept { pendingLength = 0; }
    std::size_t pendingSize() const noexcept { return pendingLength; }

private:
    std::array<std::uint8_t, kMaxFrameLength> pending;  // a partial frame, never more than one
    std::size_t pendingLength = 0;
};

// Detects lost, repeated and reversed sample frames by their 16-bit sequence
// numbers, which wrap from 65535 to 0.
class SequenceTracker {
public:
    // Returns how many frames were skipped since the previous one (0 for the
    // first after reset). Throws std::runtime_error "Duplicate or reversed
    // sample frame sequence" for a repeat or a number less than half the
    // sequence space behind; the tracker is unchanged then.
    std::uint32_t observe(std::uint16_t sequence);
    void reset() noexcept { primed = false; }

private:
    std::uint16_t last = 0;
    bool primed = false;
};

}  // namespace tamrel::rx7200
