// The host's end of an emulated instrument for tests: numbered commands go
// in, the bytes that come back are cut into frames by the codec's decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "instrument.h"
#include "protocol/framing.h"

namespace tamrel::test {

// Longest wait for something the instrument does on its own (paced frames,
// late replies): far beyond what any of it takes, it only keeps a broken
// emulator from hanging a test.
inline constexpr std::chrono::seconds kPatience{10};

class Host {
public:
    explicit Host(emulator::Config config = {})
        : instrument(std::make_shared<emulator::Instrument>(std::move(config)))
    {
    }

    // Sends one command and returns its sequence number.
    std::uint16_t send(std::uint8_t opcode, std::uint32_t word1 = 0, std::uint32_t word2 = 0,
                       std::uint32_t word3 = 0)
    {
        const rx7200::Command c = rx7200::command(opcode, ++sequence, word1, word2, word3);
        instrument->hostWrite(c);
        return sequence;
    }

    // Every frame already queued for the host; never waits.
    std::vector<rx7200::Frame> frames()
    {
        std::vector<rx7200::Frame> out;
        for (;;) {
            const std::vector<std::uint8_t> bytes = instrument->hostRead(std::chrono::milliseconds(0));
            if (bytes.empty())
                return out;
            for (rx7200::Frame &f : decoder.feed(bytes))
                out.push_back(std::move(f));
        }
    }

    // Waits until at least `count` frames arrived (or kPatience passed) and
    // returns all that did.
    std::vector<rx7200::Frame> awaitFrames(std::size_t count)
    {
        std::vector<rx7200::Frame> out;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline)
            for (rx7200::Frame &f : decoder.feed(instrument->hostRead(std::chrono::milliseconds(100))))
                out.push_back(std::move(f));
        return out;
    }

    // The one reply to a command answered at once.
    rx7200::Frame ask(std::uint8_t opcode, std::uint32_t word1 = 0, std::uint32_t word2 = 0, std::uint32_t word3 = 0)
    {
        send(opcode, word1, word2, word3);
        std::vector<rx7200::Frame> got = frames();
        if (got.size() != 1)
            return {};
        return std::move(got.front());
    }

    std::shared_ptr<emulator::Instrument> instrument;
    rx7200::FrameDecoder decoder;
    std::uint16_t sequence = 0;
};

}  // namespace tamrel::test
