// The request/response engine on its own, over a transport the test scripts:
// the order of scanning and deadline, and draining a stream until it is quiet.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "frames/frame_encoders.h"
#include "protocol/commands.h"
#include "rig.h"
#include "rx7200/request_engine.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;

namespace {

// Each read hands over the next scripted piece (nothing once they run out)
// and lets the clock pass by `perRead`; writes are recorded.
class ScriptedTransport : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {}
    void write(std::span<const std::uint8_t> bytes) override { written.emplace_back(bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> read() override
    {
        ++reads;
        clock->advance(perRead);
        if (pieces.empty())
            return endless;
        std::vector<std::uint8_t> piece = std::move(pieces.front());
        pieces.pop_front();
        return piece;
    }
    // The bytes cut into pieces of `size`.
    void queue(const std::vector<std::uint8_t> &bytes, std::size_t size)
    {
        for (std::size_t at = 0; at < bytes.size(); at += size)
            pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + size)));
    }

    std::shared_ptr<ManualClock> clock;
    std::chrono::nanoseconds perRead{std::chrono::milliseconds(20)};
    std::deque<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> endless;  // returned once the pieces run out
    std::vector<std::vector<std::uint8_t>> written;
    int reads = 0;
};

std::vector<std::uint8_t> sampleFrames(std::size_t count)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < count; ++k) {
        SampleFrame f;
        f.sequence = static_cast<std::uint16_t>(k);
        f.header = frames::sampleHeader(32, false);
        const frames::Bytes frame = frames::encodeSamples(f);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

}  // namespace

TEST(RequestEngine, AReplyBroughtByTheLastReadBeforeTheDeadlineCounts)
{
    auto clock = std::make_shared<ManualClock>();
    ScriptedTransport port(clock);
    RequestEngine engine(port, clock);
    // The read that brings the acknowledgement takes the whole reply time.
    port.perRead = kDefaultReplyTimeout;
    port.queue(frames::encodeAck(CMD_START_SAMPLING, 1), 64);
    const Frame ack = engine.request(CMD_START_SAMPLING, FRAME_ACK);
    EXPECT_EQ(ack.kind(), FRAME_ACK);
    EXPECT_EQ(port.reads, 1);

    // With nothing coming, the same wait still runs out.
    EXPECT_EQ(test::messageOf([&] { engine.request(CMD_STOP_SAMPLING, FRAME_ACK); }), kReplyTimedOut);
}

TEST(RequestEngine, DrainReadsUntilTheStreamIsQuietWithinItsBound)
{
    auto clock = std::make_shared<ManualClock>();
    {
        // Forty frames in 10-byte pieces: hundreds of reads, then quiet. A
        // partial frame left behind would break the next exchange.
        ScriptedTransport port(clock);
        RequestEngine engine(port, clock);
        port.perRead = std::chrono::microseconds(100);
        port.queue(sampleFrames(40), 10);
        port.queue(frames::encodeAck(CMD_GET_STATUS, 99), 10);  // stale, from an earlier exchange
        EXPECT_TRUE(engine.drain());
        EXPECT_TRUE(port.pieces.empty());
        EXPECT_TRUE(engine.received().empty());
        port.queue(frames::encodeAck(CMD_STOP_SAMPLING, 1), 7);
        EXPECT_NO_THROW(engine.request(CMD_STOP_SAMPLING, FRAME_ACK));
    }
    {
        // A stream that never goes quiet ends the drain at its bound.
        ScriptedTransport port(clock);
        RequestEngine engine(port, clock);
        port.endless = sampleFrames(1);
        const auto before = clock->now();
        EXPECT_FALSE(engine.drain(std::chrono::milliseconds(500)));
        EXPECT_GE(clock->now() - before, std::chrono::milliseconds(500));
        EXPECT_LE(port.reads, 500 / 20 + 1);
    }
}
