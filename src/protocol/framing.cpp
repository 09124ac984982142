#include "protocol/framing.h"

#include <algorithm>

namespace tamrel::rx7200 {
namespace {

// Frame lengths of the kinds 0x81 to 0x91, indexed by kind - 0x81. A 0 marks
// a byte that is no frame kind (0x8A, 0x8C); FRAME_TEDS is handled apart.
constexpr std::array<std::uint8_t, 17> kFrameLengths{
    kAckLength,              // 0x81
    kSamplesLength,          // 0x82
    kStatusLength,           // 0x83
    0,                       // 0x84 FRAME_TEDS, variable
    kAckLength,              // 0x85
    kVersionLength,          // 0x86
    kCalibrationLength,      // 0x87
    kIgnoredLength,          // 0x88
    kSensorLength,           // 0x89
    0,                       // 0x8A
    kCalibrationExtLength,   // 0x8B
    0,                       // 0x8C
    kSamplesLength,          // 0x8D
    kElectricalBankLength,   // 0x8E
    kPortableChunkLength,    // 0x8F
    kMeasurementTypesLength, // 0x90
    kTedsPageLength,         // 0x91
};

// Length of the frame starting at p, or 0 while `available` bytes are too few
// to tell. Throws when p[0] is no frame kind or a TEDS frame is oversized.
std::size_t frameLength(const std::uint8_t *p, std::size_t available)
{
    const std::uint8_t kind = p[0];
    if (kind == FRAME_TEDS) {
        if (available < 2)
            return 0;
        if (p[1] != 0)
            return kTedsErrorLength;
        if (available < kTedsHeaderLength)
            return 0;
        const std::size_t n = static_cast<std::size_t>(p[42] | (p[43] << 8));
        if (n > kMaxTedsPayload)
            throw std::runtime_error("TEDS length exceeds firmware limit");
        return kTedsHeaderLength + n;
    }
    if (kind < FRAME_ACK || kind > FRAME_TEDS_PAGE || kFrameLengths[kind - FRAME_ACK] == 0)
        throw std::runtime_error("Unknown RX7200 frame; stream alignment lost");
    return kFrameLengths[kind - FRAME_ACK];
}

// Cuts complete frames from the front of bytes; returns how many bytes they took.
std::size_t cutFrames(std::span<const std::uint8_t> bytes, std::vector<Frame> &frames)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t available = bytes.size() - pos;
        const std::size_t length = frameLength(bytes.data() + pos, available);
        if (length == 0 || available < length)
            break;
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(pos);
        frames.emplace_back(std::span<const std::uint8_t>(first, length));
        pos += length;
    }
    return pos;
}

}  // namespace

Frame::Frame(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > kMaxFrameLength)
        throw std::length_error("Frame exceeds the longest frame kind");
    std::copy(bytes.begin(), bytes.end(), storage.data());
    length = bytes.size();
}

Command command(std::uint8_t opcode, std::uint16_t sequence, std::uint32_t word1, std::uint32_t word2,
                std::uint32_t word3) noexcept
{
    Command c{};
    c[0] = opcode;
    c[2] = static_cast<std::uint8_t>(sequence);
    c[3] = static_cast<std::uint8_t>(sequence >> 8);
    const std::uint32_t words[3] = {word1, word2, word3};
    for (std::size_t w = 0; w < 3; ++w)
        for (std::size_t i = 0; i < 4; ++i)
            c[4 + 4 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    return c;
}

std::vector<Frame> FrameDecoder::feed(std::span<const std::uint8_t> chunk)
{
    std::vector<Frame> frames;
    feed(chunk, frames);
    return frames;
}

void FrameDecoder::feed(std::span<const std::uint8_t> chunk, std::vector<Frame> &frames)
{
    if (chunk.size() > kMaxFeedChunk)
        throw std::invalid_argument("Input chunk exceeds decoder bound");
    try {
        const std::size_t wanted = frames.size() + chunk.size() / kSamplesLength + 1;
        if (frames.capacity() < wanted)
            frames.reserve(wanted);
        std::size_t used = 0;
        // The pending partial frame is completed with just the bytes it still
        // needs, so the bulk of the chunk is copied once, straight into frames.
        while (pendingLength != 0) {
            const std::size_t length = frameLength(pending.data(), pendingLength);
            std::size_t target = length;
            if (target == 0)  // a TEDS frame whose length is not known yet
                target = pendingLength < 2 ? 2 : kTedsHeaderLength;
            const std::size_t take = std::min(target - pendingLength, chunk.size() - used);
            std::copy_n(chunk.data() + used, take, pending.data() + pendingLength);
            pendingLength += take;
            used += take;
            if (pendingLength < target)
                return;
            if (length != 0) {
                frames.emplace_back(std::span<const std::uint8_t>(pending.data(), pendingLength));
                pendingLength = 0;
                break;
            }
        }
        const std::span<const std::uint8_t> rest = chunk.subspan(used);
        const std::size_t cut = cutFrames(rest, frames);
        // What is left is shorter than the frame it begins, so it fits.
        pendingLength = rest.size() - cut;
        std::copy_n(rest.data() + cut, pendingLength, pending.data());
    } catch (...) {
        pendingLength = 0;
        throw;
    }
}

std::uint32_t SequenceTracker::observe(std::uint16_t sequence)
{
    if (!primed) {
        last = sequence;
        primed = true;
        return 0;
    }
    const std::uint16_t d = static_cast<std::uint16_t>(sequence - last);
    if (d == 0 || d >= 32769)
        throw std::runtime_error("Duplicate or reversed sample frame sequence");
    last = sequence;
    return d - 1u;
}

}  // namespace tamrel::rx7200
