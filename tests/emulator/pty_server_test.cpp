/*
 * Drives an emulated instrument through a pseudo-terminal, with the host side using the real
 * serial transport on the path the server reports. Each test shares one Instrument with its
 * PtyServer, so it can change or inspect the instrument while the server is serving it. Commands
 * are written to the port, and the bytes read back pass through a FrameDecoder before the payloads
 * are decoded and checked. The read loops watch a deadline, so missing data shows up as a failed
 * check.
 */
#include "pty_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/responses.h"
#include "support/throws.h"
#include "transport/serial.h"

namespace tamrel::emulator {
namespace {

using namespace rx7200;
using Clock = std::chrono::steady_clock;

// Reads the port until at least `count` frames arrived or the patience ran out.
std::vector<Frame> readFrames(Transport &port, FrameDecoder &decoder, std::size_t count)
{
    std::vector<Frame> out;
    const auto deadline = Clock::now() + test::kPatience;
    // The deadline is tested only between reads, and one read may complete several frames. The
    // result can therefore be longer than `count`, or shorter after a timeout, so callers check
    // its size before indexing.
    while (out.size() < count && Clock::now() < deadline)
        for (Frame &f : decoder.feed(port.read()))
            out.push_back(std::move(f));
    return out;
}

// Reads the port until it fails, and returns the failure's text.
std::string readUntilFailure(Transport &port)
{
    const auto deadline = Clock::now() + test::kPatience;
    try {
        // The bytes are discarded, since only the exception matters here. Anything not derived
        // from std::runtime_error passes through to the test.
        while (Clock::now() < deadline)
            port.read();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(PtyServer, TheSerialTransportReachesTheInstrumentAndItsStream)
{
    auto instrument = std::make_shared<Instrument>();
    PtyServer server(instrument);
    const auto port = openSerialDevice({server.path(), ""});
    FrameDecoder decoder;

    port->write(command(CMD_GET_VERSION, 1));
    auto frames = readFrames(*port, decoder, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(decodeVersion(frames[0]).model, "RX7200");

    // Paced frames at 4800 Hz: 150 frames a second.
    port->write(command(CMD_START_SAMPLING, 2));
    // 31 frames are one acknowledgement plus 30 sample frames, about 0.2 s at 150 a second.
    frames = readFrames(*port, decoder, 31);
    ASSERT_GE(frames.size(), 31u);
    EXPECT_EQ(frames[0].kind(), FRAME_ACK);
    // The acknowledgement takes index 0, so frames[1] must carry sequence 0 and frames[30]
    // sequence 29.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(decodeSamples(frames[i]).sequence, i - 1);
    port->write(command(CMD_STOP_SAMPLING, 3));
}

TEST(PtyServer, FlatOutStreamReachesTheHostWithoutALostFrame)
{
    auto instrument = std::make_shared<Instrument>();
    PtyServer server(instrument);
    const auto port = openSerialDevice({server.path(), ""});
    FrameDecoder decoder;
    // Set before sampling starts, so the mode is in place for the first sample frame.
    instrument->setFlatOut(true);
    port->write(command(CMD_START_SAMPLING, 1));

    // Far more than the terminal and the server hold at once: the host sets the pace.
    constexpr std::size_t kFrames = 5000;
    std::uint16_t next = 0;
    std::size_t seen = 0;
    const auto deadline = Clock::now() + test::kPatience;
    while (seen < kFrames && Clock::now() < deadline) {
        for (const Frame &f : decoder.feed(port->read())) {
            if (f.kind() == FRAME_ACK)
                continue;
            // A single lost, repeated or reordered frame breaks the count and ends the test at
            // once.
            ASSERT_EQ(decodeSamples(f).sequence, next++);
            ++seen;
        }
    }
    EXPECT_GE(seen, kFrames);
    EXPECT_EQ(instrument->framesOverflowed(), 0u);
}

TEST(PtyServer, ServesOneHostAtATimeAndOneSessionAfterAnother)
{
    auto instrument = std::make_shared<Instrument>();
    PtyServer server(instrument);
    // The port goes out of scope after each pass, which lets the second pass open the same path
    // while server and instrument live on.
    for (std::uint16_t session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        const auto port = openSerialDevice({server.path(), ""});
        EXPECT_THROW(openSerialDevice({server.path(), ""}), std::runtime_error) << "the port is locked";
        port->write(command(CMD_GET_STATUS, session));
        FrameDecoder decoder;
        const auto frames = readFrames(*port, decoder, 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(decodeStatus(frames[0]), defaultStatus());
    }
    // One status command per session, gathered by the same instrument: 1 + 1 = 2.
    EXPECT_EQ(instrument->commands().size(), 2u);
}

TEST(PtyServer, HostSeesAHangUpOfTheServerOrOfTheInstrumentAsADisconnect)
{
    for (const bool instrumentHangsUp : {false, true}) {
        SCOPED_TRACE(instrumentHangsUp ? "instrument hangs up" : "server hangs up");
        auto instrument = std::make_shared<Instrument>();
        PtyServer server(instrument);
        const auto port = openSerialDevice({server.path(), ""});
        if (instrumentHangsUp) {
            // What the instrument queued before it went away still arrives.
            port->write(command(CMD_GET_VERSION, 1));
            FrameDecoder decoder;
            ASSERT_EQ(readFrames(*port, decoder, 1).size(), 1u);
            instrument->hangUp();
        } else {
            server.hangUp();
        }
        // Both kinds of hang-up must give the same text; a timeout would give "<no failure>"
        // instead.
        EXPECT_EQ(readUntilFailure(*port), kHungUp);
    }
}

}  // namespace
}  // namespace tamrel::emulator
