/*
 * Drives the emulated instrument through numbered commands and checks the bytes it sends back, so
 * the emulator can stand in for hardware in other tests. Most tests build a fresh Host, use ask()
 * for a command answered at once, and decode the reply with the same codec the host side uses.
 * Streaming tests start sampling, call emitFrames() to produce frames on demand, then drain them
 * with frames(). Only the late-answer, paced and flat-out tests depend on the instrument acting by
 * itself, and these wait against a deadline. Settings must be sent before the start command,
 * because a running instrument refuses them as busy.
 */
#include "instrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frames/frame_encoders.h"
#include "host.h"
#include "protocol/commands.h"
#include "protocol/crc.h"
#include "protocol/framing.h"
#include "protocol/responses.h"
#include "support/throws.h"

namespace tamrel::emulator {
namespace {

using namespace rx7200;
using test::Host;
using Clock = std::chrono::steady_clock;

// Kind and status byte of a reply: acknowledgements and refusals carry a
// status, data frames count as status 0.
struct Outcome {
    std::uint8_t kind = 0;
    std::uint8_t status = 0;
    bool operator==(const Outcome &) const = default;
};

// Lets a failed EXPECT_EQ print an outcome in readable form. The int casts matter because a
// uint8_t would be streamed as a character.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    // std::hex stays set on the stream, so std::dec has to come back before the status, or status
    // 10 would print as a.
    return os << "{kind 0x" << std::hex << int(o.kind) << ", status " << std::dec << int(o.status) << "}";
}

Outcome outcomeOf(const Frame &f)
{
    // Byte 2 holds the status in both kinds, so an accepted command gives {FRAME_ACK, 0}, while an
    // acknowledgement with status 5 compares unequal to it.
    if (f.kind() == FRAME_ACK || f.kind() == FRAME_REFUSAL)
        return {f.kind(), f[2]};
    return {f.kind(), 0};
}

constexpr Outcome kAccepted{FRAME_ACK, 0};

Outcome refused(std::uint8_t status)
{
    return {FRAME_REFUSAL, status};
}

// An acknowledgement or refusal that answers exactly this command.
bool answers(const Frame &f, std::uint8_t opcode, std::uint16_t sequence)
{
    // The length test has to stay first: ask() returns a default-constructed frame when it did not
    // get exactly one reply, and short-circuiting then keeps bytes 1, 4 and 5 from being read.
    return f.size() == kAckLength && f[1] == opcode && readU16(f, 4) == sequence;
}

// Keeps the order of arrival and gives one entry per input frame, so index i here matches index i
// in the raw list. Pass sample frames only; replies mixed into the list would reach the sample
// decoder too.
std::vector<SampleFrame> decodeAll(const std::vector<Frame> &fs)
{
    std::vector<SampleFrame> out;
    for (const Frame &f : fs)
        out.push_back(decodeSamples(f));
    return out;
}

// Reads the raw byte at offset 134, which names the bank used. The offset applies to electrical
// sample frames, so callers check the format first.
std::uint8_t bankByte(const Frame &f)
{
    return f[134];
}


// Runs each read against one instrument. Every ask() must find the queue empty beforehand, since a
// leftover frame would make two replies and turn the result into an empty frame.
TEST(InstrumentReplies, EveryHandshakeReadDecodesWithTheCodec)
{
    Config c;
    c.deviceSerial = "SN-42";
    c.description = "bench unit";
    Host host(c);

    const Version v = decodeVersion(host.ask(CMD_GET_VERSION));
    EXPECT_EQ(v.model, "RX7200");
    EXPECT_EQ(v.vendor, "TAMREL");
    EXPECT_EQ(versionCode(v), versionCode(1, 0, 2));
    EXPECT_EQ(v.serialNumber, "SN-42");
    EXPECT_EQ(v.description, "bench unit");
    EXPECT_EQ(v.measurementProtocol, 1);

    // The reply echoes the request's sequence number and argument.
    const std::uint16_t seq = host.send(CMD_READ_MEASUREMENT_TYPES, 0x55);
    const auto types = host.frames();
    ASSERT_EQ(types.size(), 1u);
    const MeasurementSelection m = decodeMeasurementTypes(types[0], seq, 0x55);
    EXPECT_EQ(m.type, MeasurementType::Bridge);
    EXPECT_EQ(m.supportedTypes, std::vector<MeasurementType>{MeasurementType::Bridge});

    EXPECT_EQ(decodeStatus(host.ask(CMD_GET_STATUS)), defaultStatus());
    EXPECT_EQ(decodeSensor(host.ask(CMD_READ_SENSOR)), defaultSensor());

    // The two banks are read by index and validated as a pair, because they belong to one table
    // and must share its id.
    std::array<ElectricalBank, 2> banks;
    for (std::uint32_t k = 0; k < 2; ++k) {
        banks[k] = decodeElectricalBank(host.ask(CMD_READ_ELEC_BANK, k));
        EXPECT_EQ(banks[k].bank, k);
        EXPECT_TRUE(banks[k].present);
    }
    EXPECT_NO_THROW(validateElectricalBanks(banks));
    EXPECT_EQ(banks[0].tableId, banks[1].tableId);
    EXPECT_EQ(banks, defaultBanks());

    // No portable payload stored: chunk 0 says so, and its frame CRC holds.
    const Frame chunk = host.ask(CMD_READ_PORTABLE_CHUNK, 0);
    ASSERT_EQ(chunk.size(), kPortableChunkLength);
    EXPECT_EQ(chunk.kind(), FRAME_PORTABLE_CHUNK);
    EXPECT_EQ(chunk[2], 0);
    // The frame CRC sits in bytes 112 to 115 and covers bytes 0 to 111, so it is computed over
    // everything before itself.
    EXPECT_EQ(readU32(chunk, 112), portableCrc(chunk.bytes().first(112)));

    // No TEDS sensor: the short error report.
    const Frame teds = host.ask(CMD_READ_TEDS);
    ASSERT_EQ(teds.size(), kTedsErrorLength);
    EXPECT_EQ(teds.kind(), FRAME_TEDS);
    EXPECT_EQ(teds[1], kTedsAbsent);
}

TEST(InstrumentReplies, StoredPortablePayloadComesInThreeConsistentChunks)
{
    Config c;
    PortablePayload payload;
    // Multiplying by 7 and keeping the low byte makes the three chunks start differently: offsets
    // 0, 96 and 192 give 0, 160 and 64. Chunks returned in the wrong order would therefore fail
    // the final comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);
    c.portablePayload = payload;
    c.portableSequence = 5;
    Host host(c);

    PortablePayload assembled{};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Frame f = host.ask(CMD_READ_PORTABLE_CHUNK, i);
        ASSERT_EQ(f.size(), kPortableChunkLength);
        EXPECT_EQ(f[1], i);
        EXPECT_EQ(f[2], 1);
        EXPECT_TRUE(f[3] == 0 || f[3] == 2) << "commit state " << int(f[3]);
        EXPECT_EQ(readU32(f, 4), 5u);
        // Two checksums are in play: bytes 104 to 107 repeat the CRC of the whole payload in every
        // chunk, while bytes 112 to 115 protect this one frame and so differ with its content.
        EXPECT_EQ(readU32(f, 104), portableCrc(payload));
        EXPECT_EQ(readU32(f, 108), 0u);
        EXPECT_EQ(readU32(f, 112), portableCrc(f.bytes().first(112)));
        // Each chunk carries 96 payload bytes from offset 8, so chunk 2 fills positions 192 to 287
        // of the assembled payload.
        std::copy_n(f.begin() + 8, 96, assembled.begin() + 96 * i);
    }
    EXPECT_EQ(assembled, payload);
}

TEST(InstrumentReplies, AckDataRepliesSendsAnAcknowledgementBeforeTheData)
{
    Config c;
    c.ackDataReplies = true;
    Host host(c);
    // send() and frames() are used in place of ask(), which accepts exactly one reply and would
    // return an empty frame for the two expected here.
    const std::uint16_t seq = host.send(CMD_GET_STATUS);
    const auto got = host.frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(outcomeOf(got[0]), kAccepted);
    EXPECT_TRUE(answers(got[0], CMD_GET_STATUS, seq));
    EXPECT_EQ(got[1].kind(), FRAME_STATUS);
}


// Table of firmware version, command and first argument against the expected outcome. Many rows
// come in pairs on both sides of a version limit: 0.17.10 refuses the keep-excitation stop as
// unknown and 0.17.11 accepts it. An unknown command and a bad argument have different statuses,
// so a row also shows which check decided.
TEST(InstrumentCommands, AnswersEachCommandAsItsFirmwareDoes)
{
    struct Case {
        std::uint8_t major, minor, patch;
        std::uint8_t opcode;
        std::uint32_t word1;
        Outcome expected;
    };
    const Case cases[] = {
        {1, 0, 2, 0x99, 0, refused(kRefusedUnknown)},
        {1, 0, 2, 0x00, 0, refused(kRefusedUnknown)},
        {0, 17, 10, CMD_STOP_KEEP_EXCITATION, 0, refused(kRefusedUnknown)},
        {0, 17, 11, CMD_STOP_KEEP_EXCITATION, 0, kAccepted},
        {0, 17, 10, CMD_SET_ELECTRICAL_FORMAT, 1, refused(kRefusedUnknown)},
        {0, 17, 11, CMD_SET_ELECTRICAL_FORMAT, 1, kAccepted},
        {0, 17, 11, CMD_SET_ELECTRICAL_FORMAT, 2, refused(kRefusedArgument)},
        {0, 17, 10, CMD_READ_ELEC_BANK, 0, refused(kRefusedUnknown)},
        {0, 17, 11, CMD_READ_ELEC_BANK, 1, {FRAME_ELECTRICAL_BANK, 0}},
        {0, 17, 11, CMD_READ_ELEC_BANK, 2, refused(kRefusedArgument)},
        {0, 17, 12, CMD_READ_PORTABLE_CHUNK, 0, refused(kRefusedUnknown)},
        {0, 17, 13, CMD_READ_PORTABLE_CHUNK, 0, {FRAME_PORTABLE_CHUNK, 0}},
        {0, 17, 7, CMD_READ_CALIBRATION_EXT, 0, refused(kRefusedUnknown)},
        {0, 17, 8, CMD_READ_CALIBRATION_EXT, 0, {FRAME_CALIBRATION_EXT, 0}},
        {0, 17, 15, CMD_READ_MEASUREMENT_TYPES, 0, refused(kRefusedUnknown)},  // protocol 0
        {0, 17, 16, CMD_READ_MEASUREMENT_TYPES, 0, {FRAME_MEASUREMENT_TYPES, 0}},
        {0, 17, 16, CMD_READ_TEDS_PAGE, 0, refused(kRefusedUnknown)},
        {0, 17, 17, CMD_READ_TEDS_PAGE, 0, {FRAME_TEDS_PAGE, 0}},
        {1, 0, 2, CMD_SET_SAMPLE_RATE, 2500, kAccepted},
        {1, 0, 2, CMD_SET_SAMPLE_RATE, 38400000, kAccepted},
        {1, 0, 2, CMD_SET_SAMPLE_RATE, 3000, refused(kRefusedArgument)},
        {1, 0, 2, CMD_SET_SAMPLE_RATE, 0, refused(kRefusedArgument)},
        {1, 0, 2, CMD_SET_GAIN, 32, kAccepted},
        {1, 0, 2, CMD_SET_GAIN, 16, refused(kRefusedArgument)},
        {0, 13, 5, CMD_SET_GAIN, 16, kAccepted},
        {0, 13, 5, CMD_SET_GAIN, 3, refused(kRefusedArgument)},
        {0, 13, 5, CMD_SET_WIRING, 0, kAccepted},
        {1, 0, 2, CMD_SET_WIRING, 0, refused(kRefusedArgument)},
        {1, 0, 2, CMD_SET_EXCITATION, 2, refused(kRefusedArgument)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch) << " opcode 0x"
                                        << std::hex << int(c.opcode) << std::dec << " word1 " << c.word1);
        // A new host per row keeps a setting accepted in one row from affecting the next.
        Host host(Config::firmware(c.major, c.minor, c.patch));
        const std::uint16_t seq = host.send(c.opcode, c.word1);
        const auto got = host.frames();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(outcomeOf(got[0]), c.expected);
        // Only acknowledgements and refusals have the layout that answers() checks; a data frame
        // would fail its length test.
        if (got[0].kind() == FRAME_ACK || got[0].kind() == FRAME_REFUSAL) {
            EXPECT_TRUE(answers(got[0], c.opcode, seq));
        }
    }
}

TEST(InstrumentCommands, StatusReadsBackEverySettingExactly)
{
    // This firmware is needed because it accepts wiring 0, which 1.0.2 refuses as a bad argument.
    Host host(Config::firmware(0, 13, 5));
    for (const auto &[opcode, word] : {std::pair{CMD_SET_SAMPLE_RATE, 2500u}, std::pair{CMD_SET_GAIN, 4u},
                                       std::pair{CMD_SET_WIRING, 0u}, std::pair{CMD_SET_EXCITATION, 1u}})
        EXPECT_EQ(outcomeOf(host.ask(opcode, word)), kAccepted);
    // Starting from the default status and changing four fields makes the whole-struct comparison
    // also prove that no other field moved.
    DeviceStatus expected = defaultStatus();
    expected.rateMilliHz = 2500;
    expected.gain = 4;
    expected.wiring = false;
    expected.excitationOn = true;
    EXPECT_EQ(decodeStatus(host.ask(CMD_GET_STATUS)), expected);
    // Compares the instrument's own state as well, so a mistake in the encoded reply can be told
    // from a setting that was stored wrongly.
    EXPECT_EQ(host.instrument->status(), expected);

    // A refused setting leaves the status as it was.
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_SAMPLE_RATE, 7)), refused(kRefusedArgument));
    EXPECT_EQ(decodeStatus(host.ask(CMD_GET_STATUS)), expected);
}

TEST(InstrumentCommands, SensorNameplateReadsBackAsWritten)
{
    Host host;
    // The third word packs several fields: the unit in the low byte, the direction from bit 8, and
    // bit 16 set in every write here. 47 | 1 << 8 | 1 << 16 is 65839 and reads back as unit 47,
    // direction 1. The range has its own command.
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR, 777, 1'500'000, 47 | 1u << 8 | 1u << 16)), kAccepted);
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR_RANGE, 250'000)), kAccepted);
    const SensorRecord written{true, 47, 1, 777, 1'500'000, 250'000};
    EXPECT_EQ(decodeSensor(host.ask(CMD_READ_SENSOR)), written);

    // A unit the instrument cannot store, a direction above 1 and a range
    // beyond 24 bits are refused and change nothing.
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR, 1, 1, 51 | 1u << 16)), refused(kRefusedArgument));
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR, 1, 1, 4 | 2u << 8 | 1u << 16)), refused(kRefusedArgument));
    // 0x1000000 is 16777216, one more than the largest 24-bit value, so it tests the limit itself.
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR_RANGE, 0x1000000)), refused(kRefusedArgument));
    EXPECT_EQ(decodeSensor(host.ask(CMD_READ_SENSOR)), written);
}

TEST(InstrumentCommands, WhileSamplingOnlyStopsExcitationAndReadsAreServed)
{
    // 0.17.11 is used because it knows both the keep-excitation stop and the electrical format;
    // older firmware would refuse them as unknown, hiding the busy answer.
    Host host(Config::firmware(0, 17, 11));
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_EXCITATION, 1)), kAccepted);
    EXPECT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), kAccepted);
    EXPECT_TRUE(host.instrument->status().running);

    // These commands are refused for the running stream, not for their content: the status
    // expected is busy, where a bad argument would give another one. Status and bank reads still
    // get data.
    EXPECT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), refused(kRefusedBusy));
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_SAMPLE_RATE, 2500)), refused(kRefusedBusy));
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_GAIN, 32)), refused(kRefusedBusy));
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR, 1, 1, 4 | 1u << 16)), refused(kRefusedBusy));
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_ELECTRICAL_FORMAT, 1)), refused(kRefusedBusy));
    EXPECT_EQ(outcomeOf(host.ask(CMD_READ_TEDS)), refused(kRefusedBusy));
    EXPECT_TRUE(decodeStatus(host.ask(CMD_GET_STATUS)).running);
    EXPECT_EQ(host.ask(CMD_READ_ELEC_BANK, 0).kind(), FRAME_ELECTRICAL_BANK);

    // The keep-excitation stop leaves the excitation on; so does the plain
    // stop, which switches nothing but the stream.
    EXPECT_EQ(outcomeOf(host.ask(CMD_STOP_KEEP_EXCITATION)), kAccepted);
    DeviceStatus s = decodeStatus(host.ask(CMD_GET_STATUS));
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.excitationOn);
    EXPECT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), kAccepted);
    EXPECT_EQ(outcomeOf(host.ask(CMD_STOP_SAMPLING)), kAccepted);
    s = decodeStatus(host.ask(CMD_GET_STATUS));
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.excitationOn);

    // A converter that is not ready does not start.
    s.adcReady = false;
    host.instrument->setStatus(s);
    EXPECT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), refused(kRefusedBusy));
}


// Computes the sample code expected at index k, counted from the start of the stream and not from
// the frame. The rate is in millihertz, hence the factor 1000: at 2500, sample 5 falls at t = 2 s.
// The result is rounded and clamped to the signed 24-bit range before the cast, so an overdriven
// signal sits at 8388607 or -8388608 instead of wrapping.
std::int32_t signalCode(const Config &c, std::uint64_t k, std::uint32_t rateMilliHz)
{
    const double t = static_cast<double>(k) * 1000.0 / rateMilliHz;
    const double v = c.dcCode + c.amplitudeCode * std::sin(2 * std::numbers::pi * c.frequencyHz * t);
    return static_cast<std::int32_t>(std::clamp(std::round(v), -8388608.0, 8388607.0));
}

TEST(InstrumentStreaming, FramesFollowTheRateAndTheFirmware)
{
    struct Case {
        const char *name;
        Config config;
        std::uint32_t rateMilliHz;
        bool electrical;
        std::size_t perFrame;
        // False only drops the strict check. At 38400 Hz a frame of 32 samples lasts 0.83 ms, less
        // than the timer's step, so neighbours can share a value: frames 5 and 6 both read 5 ms
        // (192 and 224 samples).
        bool timerRises;  // strictly, from frame to frame
    };
    const Case cases[] = {
        {"2.5 Hz", Config{}, 2500, false, 1, true},
        {"50 Hz", Config{}, 50000, false, 1, true},
        {"60 Hz", Config{}, 60000, false, 32, false},
        {"38400 Hz", Config{}, 38400000, false, 32, false},
        {"electrical 50 Hz", Config::firmware(0, 17, 11), 50000, true, 1, true},
        {"electrical 4800 Hz", Config::firmware(0, 17, 11), 4800000, true, 15, false},
        {"electrical 38400 Hz", Config::firmware(0, 17, 11), 38400000, true, 15, false},
        {"0.12.5 at 10 Hz, counts not reported", Config::firmware(0, 12, 5), 10000, false, 32, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.config);
        // Rate and format must go in before the start, as both are refused while sampling.
        host.ask(CMD_SET_SAMPLE_RATE, c.rateMilliHz);
        if (c.electrical)
            host.ask(CMD_SET_ELECTRICAL_FORMAT, 1);
        ASSERT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), kAccepted);
        EXPECT_EQ(host.instrument->samplesPerFrame(), c.perFrame);

        host.instrument->emitFrames(40);
        const auto raw = host.frames();
        ASSERT_EQ(raw.size(), 40u);
        const auto frames = decodeAll(raw);
        // k is the stream index of the current frame's first sample. It runs on across frames, so
        // a gap or repeat in the signal between two frames shows up as a sample mismatch.
        std::uint64_t k = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const SampleFrame &f = frames[i];
            EXPECT_EQ(raw[i].kind(), c.electrical ? FRAME_SAMPLES_ELECTRICAL : FRAME_SAMPLES);
            EXPECT_EQ(f.count, c.perFrame);
            EXPECT_EQ(f.sequence, i);
            for (std::size_t j = 0; j < c.perFrame; ++j)
                EXPECT_EQ(f.samples[j], signalCode(c.config, k + j, c.rateMilliHz)) << "sample " << k + j;
            // Advanced before the timer check on purpose: k now equals the number of completed
            // samples. For the first 60 Hz frame that is 32, and 32 * 1000000 / 60000 truncates to
            // 533 ms.
            k += c.perFrame;
            // The timer is the time of the frame's last sample, sample k
            // being complete (k + 1) / rate after the start.
            EXPECT_EQ(f.deviceMillis, k * 1'000'000 / c.rateMilliHz);
            if (i > 0 && c.timerRises) {
                EXPECT_GT(f.deviceMillis, frames[i - 1].deviceMillis);
            }
            if (i > 0) {
                EXPECT_GE(f.deviceMillis, frames[i - 1].deviceMillis);
            }
            if (c.electrical) {
                // Rates below 60 Hz use bank 0 and the rest bank 1, so the 50 Hz case expects 0
                // and the 4800 Hz case expects 1.
                EXPECT_EQ(bankByte(raw[i]), c.rateMilliHz < 60000 ? 0 : 1);
                EXPECT_EQ(f.tableId, defaultBanks()[0].tableId);
            }
        }
        EXPECT_EQ(host.instrument->framesEmitted(), 40u);
        // After the loop k is the total over 40 frames, for example 1280 with 32 samples per frame
        // or 600 with 15.
        EXPECT_EQ(host.instrument->samplesEmitted(), k);
    }
}

TEST(InstrumentStreaming, SequenceNumbersWrapAndTheLowRateTimerKeepsRising)
{
    Host host;
    host.ask(CMD_SET_SAMPLE_RATE, 50000);
    host.ask(CMD_START_SAMPLING);
    std::uint32_t expected = 0;
    std::uint32_t lastTimer = 0;
    std::size_t seen = 0;
    // Ten frames beyond 65536 carry the 16-bit sequence past its wrap from 65535 to 0. Batches of
    // 4096 mean 17 rounds, 69632 frames in all. The queue is drained after each batch so that it
    // does not fill up, which the overflow count at the end confirms.
    while (seen < 65536 + 10) {
        host.instrument->emitFrames(4096);
        for (const SampleFrame &f : decodeAll(host.frames())) {
            EXPECT_EQ(f.sequence, expected % 65536);
            if (seen > 0) {
                // The timer is wider than the sequence number and must not restart with it: at 50
                // Hz it gains 20 ms per frame right through the wrap.
                EXPECT_GT(f.deviceMillis, lastTimer);
            }
            lastTimer = f.deviceMillis;
            ++expected;
            ++seen;
        }
    }
    EXPECT_EQ(host.instrument->framesOverflowed(), 0u);
}

TEST(InstrumentStreaming, ElectricalValuesInterpolateTheBankAndAreValidOnlyInsideIt)
{
    // Codes 0 to 1000000 at 10 nV per code, then 20 nV per code up to 2000000.
    std::array<ElectricalBank, 2> banks = defaultBanks();
    for (ElectricalBank &b : banks) {
        b.tableId = 9;
        // Bank codes are stored in 1/256 of a sample code, hence the factor 256, while samples in
        // frames are whole codes. The second value of each point is in nanovolts. The largest
        // stored code, 512000000, still fits a signed 32-bit integer.
        b.points = {{0, 0}, {1'000'000 * 256, 10'000'000}, {2'000'000 * 256, 30'000'000}};
    }
    Config c = Config::firmware(0, 17, 11);
    c.banks = banks;
    // The signal swings from -300000 to 2700000, past both ends of the bank, so values below,
    // inside and above it all occur.
    c.dcCode = 1'200'000;
    c.amplitudeCode = 1'500'000;
    c.frequencyHz = 100;
    Host host(c);
    host.ask(CMD_SET_ELECTRICAL_FORMAT, 1);
    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(40);  // 600 samples at 4800 Hz: a period and a quarter

    std::size_t valid = 0, invalid = 0;
    for (const SampleFrame &f : decodeAll(host.frames())) {
        EXPECT_EQ(f.tableId, 9u);
        for (std::size_t i = 0; i < f.count; ++i) {
            const std::int32_t code = f.samples[i];
            // Both end points count as inside, so codes 0 and 2000000 themselves must be marked
            // valid.
            const bool inside = code >= 0 && code <= 2'000'000;
            // Bit i of the mask belongs to sample i. Values of samples with a clear bit are not
            // compared.
            EXPECT_EQ((f.validMask >> i & 1) != 0, inside) << "code " << code;
            if (!inside) {
                ++invalid;
                continue;
            }
            ++valid;
            // Follows the two straight segments by hand: code 1500000 gives 10000000 + 20 * 500000
            // = 20000000 nV.
            const double expected = code <= 1'000'000 ? 10.0 * code : 10'000'000 + 20.0 * (code - 1'000'000);
            EXPECT_EQ(f.electricalValues[i], std::llround(expected)) << "code " << code;
        }
    }
    // Both counts must be above zero, or the loop could pass having checked only one side of the
    // limits.
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

TEST(InstrumentStreaming, FramesWithoutABankCarryNoValidValues)
{
    Config c = Config::firmware(0, 17, 11);
    // Empty banks leave the electrical format usable: the start is not refused for lack of a
    // table, and frames come with table id 0 and an empty mask.
    c.banks = {};
    Host host(c);
    host.ask(CMD_SET_ELECTRICAL_FORMAT, 1);
    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(3);
    for (const SampleFrame &f : decodeAll(host.frames())) {
        EXPECT_EQ(f.tableId, 0u);
        EXPECT_EQ(f.validMask, 0u);
    }
}

TEST(InstrumentStreaming, SaturatedSamplesRaiseTheFrameAlarm)
{
    Config c;
    // The peak would be 8500000, above the 24-bit limit of 8388607, and the trough is 8100000.
    // Only the upper limit is reached, so searching for that one code is enough.
    c.dcCode = 8'300'000;
    c.amplitudeCode = 200'000;
    c.frequencyHz = 10;  // 15 frames a period at 4800 Hz
    Host host(c);
    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(60);
    std::size_t alarms = 0;
    for (const SampleFrame &f : decodeAll(host.frames())) {
        const bool saturated = std::find(f.samples.begin(), f.samples.end(), 8388607) != f.samples.end();
        EXPECT_EQ(f.alarm(), saturated);
        alarms += f.alarm();
    }
    // 60 frames cover four periods, so some frames must touch the limit and others must not. An
    // alarm stuck on or off fails one of these two checks.
    EXPECT_GT(alarms, 0u);
    EXPECT_LT(alarms, 60u);
}

TEST(InstrumentStreaming, StopEndsTheStreamAndTheNextStartBeginsAfresh)
{
    Host host;
    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(3);
    const auto first = decodeAll(host.frames());
    EXPECT_EQ(outcomeOf(host.ask(CMD_STOP_SAMPLING)), kAccepted);
    // Emitting while stopped must queue nothing and must not advance the next run either.
    host.instrument->emitFrames(3);
    EXPECT_TRUE(host.frames().empty());

    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(1);
    const auto again = decodeAll(host.frames());
    ASSERT_EQ(again.size(), 1u);
    // A new start resets the sequence, the timer and the phase of the signal, so the first frame
    // of the second run equals that of the first.
    EXPECT_EQ(again[0].sequence, 0);
    EXPECT_EQ(again[0].deviceMillis, first[0].deviceMillis);
    EXPECT_EQ(again[0].samples, first[0].samples);
}


TEST(InstrumentFaults, RefusalsReplaceTheAnswerForTheGivenNumberOfCommands)
{
    Host host;
    // Without a count the refusal applies to one command, which is why the same request is
    // accepted afterwards. The refused one must not change the rate.
    host.instrument->refuse(CMD_SET_SAMPLE_RATE, 9);
    const std::uint16_t seq = host.send(CMD_SET_SAMPLE_RATE, 2500);
    const auto got = host.frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(outcomeOf(got[0]), refused(9));
    EXPECT_TRUE(answers(got[0], CMD_SET_SAMPLE_RATE, seq));
    EXPECT_EQ(host.instrument->status().rateMilliHz, defaultStatus().rateMilliHz);
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_SAMPLE_RATE, 2500)), kAccepted);

    // As an acknowledgement with a status, twice; a data request gets no data.
    host.instrument->refuse(CMD_GET_STATUS, 5, true, 2);
    EXPECT_EQ(outcomeOf(host.ask(CMD_GET_STATUS)), (Outcome{FRAME_ACK, 5}));
    EXPECT_EQ(outcomeOf(host.ask(CMD_GET_STATUS)), (Outcome{FRAME_ACK, 5}));
    EXPECT_EQ(host.ask(CMD_GET_STATUS).kind(), FRAME_STATUS);
}

TEST(InstrumentFaults, SilencedCommandsAreRecordedButNeitherExecutedNorAnswered)
{
    Host host;
    // With a count the fault wears off after that many commands; without one, as below, it lasts
    // until clearFaults().
    host.instrument->silence(CMD_SET_EXCITATION, 1);
    const std::uint16_t seq = host.send(CMD_SET_EXCITATION, 1);
    EXPECT_TRUE(host.frames().empty());
    EXPECT_FALSE(host.instrument->status().excitationOn);
    // The record holds the opcode, the sequence number and all three argument words, so tests can
    // check what the host sent even when nothing was done with it.
    EXPECT_EQ(host.instrument->commands(), (std::vector<CommandRecord>{{CMD_SET_EXCITATION, seq, 1, 0, 0}}));
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_EXCITATION, 1)), kAccepted);
    EXPECT_TRUE(host.instrument->status().excitationOn);

    // Until cleared.
    host.instrument->silence(CMD_GET_VERSION);
    for (int i = 0; i < 3; ++i) {
        host.send(CMD_GET_VERSION);
        EXPECT_TRUE(host.frames().empty());
    }
    host.instrument->clearFaults();
    EXPECT_EQ(host.ask(CMD_GET_VERSION).kind(), FRAME_VERSION);
}

TEST(InstrumentFaults, LateAnswersArriveNoSoonerThanTheirDelay)
{
    Host host;
    constexpr std::chrono::milliseconds kDelay{150};
    host.instrument->answerLate(CMD_GET_STATUS, kDelay);
    // The clock is read before sending, so the measured time can only be longer than the
    // instrument's own delay and the lower bound holds on a slow machine.
    const auto sent = Clock::now();
    host.send(CMD_GET_STATUS);
    host.send(CMD_GET_VERSION);
    // The version request overtakes the late status reply.
    const auto got = host.awaitFrames(2);
    const auto arrived = Clock::now();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind(), FRAME_VERSION);
    EXPECT_EQ(got[1].kind(), FRAME_STATUS);
    EXPECT_GE(arrived - sent, kDelay);
}

TEST(InstrumentFaults, IgnoredSettingsAreAcknowledgedButNotApplied)
{
    Host host;
    host.instrument->ignoreSetting(CMD_SET_SAMPLE_RATE);
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_SAMPLE_RATE, 2500)), kAccepted);
    // The acknowledgement alone looks like success; only reading the status back shows that the
    // rate did not change.
    EXPECT_EQ(decodeStatus(host.ask(CMD_GET_STATUS)).rateMilliHz, defaultStatus().rateMilliHz);
    host.instrument->clearFaults();
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_SAMPLE_RATE, 2500)), kAccepted);
    EXPECT_EQ(decodeStatus(host.ask(CMD_GET_STATUS)).rateMilliHz, 2500u);
}

TEST(InstrumentFaults, DroppedFramesUseUpSequenceNumbersAndSamples)
{
    Host host;
    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(1);
    // Of the three frames emitted next, numbers 1 and 2 are dropped and number 3 arrives, so the
    // host sees a jump from 0 to 3.
    host.instrument->dropFrames(2);
    host.instrument->emitFrames(3);
    const auto frames = decodeAll(host.frames());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].sequence, 0);
    EXPECT_EQ(frames[1].sequence, 3);
    // The surviving frame is the fourth produced, so its timer counts 4 * 32 = 128 samples,
    // dropped ones included. At 4800 Hz that is 26 ms after truncation.
    EXPECT_EQ(frames[1].deviceMillis, 4 * 32 * 1'000'000ull / defaultStatus().rateMilliHz);
    EXPECT_EQ(host.instrument->framesEmitted(), 4u);
}

TEST(InstrumentFaults, RepeatedFrameIsTheLastOneSentAgain)
{
    Host host;
    host.ask(CMD_START_SAMPLING);
    host.instrument->repeatFrame();  // nothing sent yet: nothing to repeat
    host.instrument->emitFrames(2);
    host.instrument->repeatFrame();
    const auto got = host.frames();
    ASSERT_EQ(got.size(), 3u);
    // The copy is the same byte for byte, with sequence number 1 again, so a receiver can
    // recognise it as a duplicate.
    EXPECT_TRUE(std::equal(got[1].begin(), got[1].end(), got[2].begin(), got[2].end()));
    EXPECT_EQ(decodeSamples(got[2]).sequence, 1);
}

TEST(InstrumentFaults, InjectedBytesFollowWhatIsAlreadyQueued)
{
    Host host;
    host.send(CMD_GET_STATUS);
    const frames::Bytes stale = frames::encodeAck(CMD_SET_GAIN, 999);
    host.instrument->injectBytes(stale);
    host.instrument->injectBytes({0x7F});
    // Reads the raw stream past the decoder, so that the order and the single trailing byte can be
    // checked at exact offsets. A read may return only part of the queue, hence the loop until one
    // comes back empty.
    std::vector<std::uint8_t> stream;
    for (auto b = host.instrument->hostRead(std::chrono::milliseconds(0)); !b.empty();
         b = host.instrument->hostRead(std::chrono::milliseconds(0)))
        stream.insert(stream.end(), b.begin(), b.end());
    ASSERT_EQ(stream.size(), kStatusLength + kAckLength + 1);
    EXPECT_EQ(stream[0], FRAME_STATUS);
    EXPECT_TRUE(std::equal(stale.begin(), stale.end(), stream.begin() + kStatusLength));
    EXPECT_EQ(stream.back(), 0x7F);
}

TEST(InstrumentFaults, HangUpDeliversWhatWasQueuedThenFailsEveryAccess)
{
    Host host;
    host.send(CMD_GET_VERSION);
    host.instrument->hangUp();
    // awaitFrames(1) stops as soon as it has the frame. frames() would read again to find the
    // queue empty and run into the hang-up exception.
    EXPECT_EQ(host.awaitFrames(1).size(), 1u);
    EXPECT_TRUE(test::throwsExactly<std::runtime_error>(
        [&] { host.instrument->hostRead(std::chrono::milliseconds(0)); }, kHungUp));
    EXPECT_TRUE(test::throwsExactly<std::runtime_error>([&] { host.send(CMD_GET_VERSION); }, kHungUp));
}


TEST(InstrumentFaults, SilenceLosesCommandsFramesAndLateAnswersUntilItEnds)
{
    Host host;
    host.ask(CMD_START_SAMPLING);
    host.instrument->emitFrames(1);
    // A delay of zero still makes this a late answer, held back until it falls due and not queued
    // at once by the write, so the silence that starts next can swallow it.
    host.instrument->answerLate(CMD_GET_VERSION, std::chrono::milliseconds(0));
    host.send(CMD_GET_VERSION);  // its answer falls due during the silence
    host.instrument->silenceFor(std::chrono::hours(1));
    host.send(CMD_GET_STATUS);
    host.instrument->emitFrames(3);
    EXPECT_GT(host.instrument->silentFor(), std::chrono::minutes(59));
    const auto before = host.frames();
    ASSERT_EQ(before.size(), 1u) << "only the frame sent before the silence";
    // Frames 1 to 3 are produced but lost. They count as lost and not as sent, so the sent count
    // ends at 2: one before the silence and one after.
    EXPECT_EQ(host.instrument->framesLost(), 3u);
    EXPECT_EQ(host.instrument->commands().size(), 3u) << "lost commands are still on record";

    // A duration of zero ends the running silence at once; it does not wait out the hour.
    host.instrument->silenceFor(std::chrono::milliseconds(0));
    EXPECT_EQ(host.instrument->silentFor(), std::chrono::milliseconds(0));
    host.instrument->emitFrames(1);
    EXPECT_EQ(decodeSamples(host.frames().at(0)).sequence, 4) << "the frames of the silence used up their numbers";
    EXPECT_EQ(host.ask(CMD_GET_STATUS).kind(), FRAME_STATUS);
    EXPECT_EQ(host.instrument->framesSent(), 2u);
}

TEST(InstrumentFaults, ReplugKeepsWhatTheInstrumentStoresAndStartsAtRest)
{
    Host host;
    ASSERT_EQ(outcomeOf(host.ask(CMD_WRITE_SENSOR, 777, 1'500'000, 47 | 1u << 8 | 1u << 16)), kAccepted);
    ASSERT_EQ(outcomeOf(host.ask(CMD_SET_SAMPLE_RATE, 1'200'000)), kAccepted);
    ASSERT_EQ(outcomeOf(host.ask(CMD_SET_EXCITATION, 1)), kAccepted);
    ASSERT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), kAccepted);
    // Sets up everything a replug has to sort out: unread frames, a running stream, changed
    // settings, a silence, a pending fault and a stored sensor record.
    host.instrument->emitFrames(2);  // left unread
    host.instrument->silenceFor(std::chrono::hours(1));
    host.instrument->refuse(CMD_SET_GAIN, kRefusedBusy);
    const SensorRecord sensor = host.instrument->sensor();

    host.instrument->hangUp();
    host.instrument->replug();
    EXPECT_FALSE(host.instrument->hungUp());
    // Unlike a plain hang-up, which still delivers what was queued, a replug clears the queue and
    // the command record.
    EXPECT_TRUE(host.frames().empty()) << "what was on its way is gone";
    EXPECT_TRUE(host.instrument->commands().empty());
    EXPECT_EQ(host.instrument->silentFor(), std::chrono::milliseconds(0));
    EXPECT_EQ(decodeStatus(host.ask(CMD_GET_STATUS)), defaultStatus()) << "stopped, excitation off, configured rate";
    EXPECT_EQ(decodeSensor(host.ask(CMD_READ_SENSOR)), sensor);
    EXPECT_EQ(decodeVersion(host.ask(CMD_GET_VERSION)).serialNumber, "EMU-0001");
    // Gain 16 is a bad argument for this firmware, so the busy status can only come from the fault
    // set before the replug.
    EXPECT_EQ(outcomeOf(host.ask(CMD_SET_GAIN, 16)), refused(kRefusedBusy)) << "fault knobs stay";

    ASSERT_EQ(outcomeOf(host.ask(CMD_START_SAMPLING)), kAccepted);
    host.instrument->emitFrames(1);
    EXPECT_EQ(decodeSamples(host.frames().at(0)).sequence, 0);
    // The counter restarts too: two frames were sent before the replug, yet only the new one
    // counts.
    EXPECT_EQ(host.instrument->framesSent(), 1u);
}

TEST(InstrumentUploads, PortablePayloadCommitsOnlyWhenCompleteAndMatchingItsCrc)
{
    Host host;
    PortablePayload payload;
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(255 - i);
    // Performs a whole upload and returns the outcome of the commit. The begin command announces
    // the CRC, then each chunk carries its index and 8 payload bytes in two words; 36 chunks make
    // 288 bytes, the last one holding bytes 280 to 287.
    const auto upload = [&](std::uint32_t crc, std::size_t chunks) {
        host.ask(CMD_PORTABLE_BEGIN, 1, crc);
        for (std::uint32_t i = 0; i < chunks; ++i)
            host.ask(CMD_PORTABLE_CHUNK, i, readU32(payload, 8 * i), readU32(payload, 8 * i + 4));
        return outcomeOf(host.ask(CMD_PORTABLE_COMMIT));
    };
    // One flipped CRC bit with all chunks present, then the right CRC with the last chunk missing:
    // each rule is broken alone. Both are refused at the commit, and no payload is stored.
    EXPECT_EQ(upload(portableCrc(payload) ^ 1, 36), refused(kRefusedSequence));
    EXPECT_EQ(upload(portableCrc(payload), 35), refused(kRefusedSequence));
    EXPECT_FALSE(host.instrument->portablePayload());
    EXPECT_EQ(upload(portableCrc(payload), 36), kAccepted);
    EXPECT_EQ(host.instrument->portablePayload(), payload);

    const Frame chunk = host.ask(CMD_READ_PORTABLE_CHUNK, 2);
    EXPECT_EQ(chunk[2], 1);
    EXPECT_EQ(readU32(chunk, 4), 2u) << "a commit moves the payload sequence on";
    EXPECT_TRUE(std::equal(payload.begin() + 192, payload.end(), chunk.begin() + 8));
}

TEST(InstrumentUploads, ElectricalBanksCommitTogetherUnderANewTableId)
{
    Host host(Config::firmware(0, 17, 11));
    const std::array<ElectricalBank, 2> before = defaultBanks();
    const std::vector<ElectricalPoint> points{{-1000 * 256, -20000}, {0, 5}, {1000 * 256, 20000}};
    // The first word of the bank header holds the point count above bit 8 and the bank below it:
    // three points for bank 1 give 769. Point words combine bank and index the same way, so point
    // 2 of bank 1 is 258. Negative codes and voltages travel as their two's complement bits.
    const auto sendBank = [&](std::uint32_t k, std::uint32_t rate) {
        host.ask(CMD_ELEC_BANK, static_cast<std::uint32_t>(points.size()) << 8 | k, rate, 1);
        for (std::uint32_t i = 0; i < points.size(); ++i)
            host.ask(CMD_ELEC_POINT, k << 8 | i, static_cast<std::uint32_t>(points[i].code),
                     static_cast<std::uint32_t>(points[i].nanovolts));
    };

    // Bank 1 never sent: nothing changes.
    host.ask(CMD_ELEC_BEGIN, 1);
    sendBank(0, 20000);
    EXPECT_EQ(outcomeOf(host.ask(CMD_ELEC_COMMIT)), refused(kRefusedSequence));
    // A commit is all or nothing: bank 0 arrived complete, but without bank 1 the old pair stays
    // in place.
    EXPECT_EQ(host.instrument->banks(), before);

    host.ask(CMD_ELEC_BEGIN, 1);
    sendBank(0, 20000);
    sendBank(1, 38400000);
    EXPECT_EQ(outcomeOf(host.ask(CMD_ELEC_COMMIT)), kAccepted);
    const ElectricalBank b0 = decodeElectricalBank(host.ask(CMD_READ_ELEC_BANK, 0));
    const ElectricalBank b1 = decodeElectricalBank(host.ask(CMD_READ_ELEC_BANK, 1));
    // The new id must differ from the old one, so that a host can notice the change, and must not
    // be 0, which streaming uses for frames without a table.
    EXPECT_NE(b0.tableId, before[0].tableId);
    EXPECT_NE(b0.tableId, 0u);
    EXPECT_EQ(b1.tableId, b0.tableId);
    EXPECT_EQ(b0.rateMilliHz, 20000u);
    EXPECT_EQ(b1.rateMilliHz, 38400000u);
    EXPECT_EQ(b0.points, points);
    EXPECT_EQ(b1.points, points);
    const std::array<ElectricalBank, 2> pair{b0, b1};
    EXPECT_NO_THROW(validateElectricalBanks(pair));
}

TEST(InstrumentUploads, DeviceSerialIsAssembledFromItsChunks)
{
    Host host;
    const std::string serial = "RX-2024-000017";  // 14 bytes: chunks of 8 and 6
    // Packs up to four characters from the given position, first character in the lowest byte, and
    // leaves bytes past the end at zero. For position 12 the characters 1 and 7 give 0x3731. The
    // cast through unsigned char prevents sign extension.
    const auto word = [&](std::size_t at) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < 4 && at + i < serial.size(); ++i)
            w |= static_cast<std::uint32_t>(static_cast<unsigned char>(serial[at + i])) << (8 * i);
        return w;
    };
    // The low bits give the chunk length and bit 31 says that more follows. The last chunk is sent
    // without that bit, and only then does the assembled serial replace the old one.
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_DEVICE_SERIAL, 8u | 1u << 31, word(0), word(4))), kAccepted);
    EXPECT_EQ(host.instrument->deviceSerial(), "EMU-0001") << "not before the last chunk";
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_DEVICE_SERIAL, 6, word(8), word(12))), kAccepted);
    EXPECT_EQ(decodeVersion(host.ask(CMD_GET_VERSION)).serialNumber, serial);

    // A tab is not printable: refused, the serial stays.
    EXPECT_EQ(outcomeOf(host.ask(CMD_WRITE_DEVICE_SERIAL, 1, '\t', 0)), refused(kRefusedArgument));
    EXPECT_EQ(host.instrument->deviceSerial(), serial);
}

TEST(InstrumentUploads, CalibrationTableIsValidOnlyUnderItsConditions)
{
    Host host;
    // Announces two points, then sends each with its index, input and value; negative numbers go
    // through the unsigned words and must come back with their sign.
    host.ask(CMD_CAL_BEGIN, 2, 1);
    host.ask(CMD_CAL_POINT, 0, static_cast<std::uint32_t>(-1000), static_cast<std::uint32_t>(-5000));
    host.ask(CMD_CAL_POINT, 1, 400000, 250000);
    EXPECT_EQ(outcomeOf(host.ask(CMD_CAL_COMMIT)), kAccepted);
    CalibrationTable t = decodeCalibration(host.ask(CMD_READ_CALIBRATION_EXT));
    EXPECT_EQ(t.state, 1);
    EXPECT_EQ(t.direction, 1);
    ASSERT_EQ(t.points.size(), 2u);
    EXPECT_EQ(t.points[0].input, -1000);
    EXPECT_EQ(t.points[0].value, -5000);
    EXPECT_EQ(t.points[1].value, 250000);

    host.ask(CMD_SET_SAMPLE_RATE, 2500);
    // The table itself is kept when the rate changes; only its state goes from 1 to 2. The plain
    // calibration read is used here and the extended one above, so both replies are covered.
    t = decodeCalibration(host.ask(CMD_READ_CALIBRATION));
    EXPECT_EQ(t.state, 2) << "stored, but taken at another rate";
}


TEST(InstrumentPacing, PacedStreamFlowsWhileCommandsAreServedFromAnotherThread)
{
    Host host;
    // At this rate the stream makes about 1200 frames a second, so 200 frames need roughly 170 ms
    // of pacing, far below the deadline.
    host.ask(CMD_SET_SAMPLE_RATE, 38400000);
    host.instrument->setPaced(true);
    host.ask(CMD_START_SAMPLING);

    constexpr int kRequests = 20;
    std::thread control([&] {
        // The thread writes to the instrument directly with its own numbers from 1000 on.
        // Host::send() changes the host's sequence counter without a lock and is meant for one
        // thread.
        for (int i = 0; i < kRequests; ++i)
            host.instrument->hostWrite(command(CMD_GET_STATUS, static_cast<std::uint16_t>(1000 + i)));
    });
    std::size_t samples = 0, statuses = 0;
    std::uint16_t next = 0;
    const auto deadline = Clock::now() + test::kPatience;
    // Runs until enough of both kinds has arrived, since replies fall between sample frames at
    // places that differ from run to run. The sample sequence must still have no gap.
    while ((samples < 200 || statuses < kRequests) && Clock::now() < deadline) {
        for (const Frame &f : host.decoder.feed(host.instrument->hostRead(std::chrono::milliseconds(100)))) {
            if (f.kind() == FRAME_STATUS) {
                ++statuses;
                continue;
            }
            ASSERT_EQ(f.kind(), FRAME_SAMPLES);
            EXPECT_EQ(decodeSamples(f).sequence, next++);
            ++samples;
        }
    }
    control.join();
    EXPECT_GE(samples, 200u);
    EXPECT_EQ(statuses, static_cast<std::size_t>(kRequests));
    host.instrument->setPaced(false);
}

TEST(InstrumentPacing, FlatOutStreamsFarAheadOfTheRate)
{
    Host host;
    host.ask(CMD_SET_SAMPLE_RATE, 2500);
    host.ask(CMD_START_SAMPLING);
    host.instrument->setFlatOut(true);
    // 500 frames at 2.5 Hz would take 200 s in real time.
    const auto got = host.awaitFrames(500);
    ASSERT_GE(got.size(), 500u);
    const SampleFrame last = decodeSamples(got[499]);
    EXPECT_EQ(last.sequence, 499);
    // The timer follows the simulated rate and not the clock on the wall: 500 samples at 2.5 Hz
    // are 200000 ms, however fast they were produced.
    EXPECT_EQ(last.deviceMillis, 200'000u);
}


TEST(MemoryTransport, CarriesCommandsAndRepliesAndReportsTheHangUp)
{
    auto instrument = std::make_shared<Instrument>();
    const auto transport = connect(instrument);
    transport->write(command(CMD_GET_VERSION, 1));
    FrameDecoder decoder;
    const auto frames = decoder.feed(transport->read());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(decodeVersion(frames[0]).model, "RX7200");
    // With nothing queued a read returns empty and does not fail, so a caller can tell a quiet
    // instrument from a lost one, where the same call throws.
    EXPECT_TRUE(transport->read().empty());

    instrument->hangUp();
    EXPECT_TRUE(test::throwsExactly<std::runtime_error>([&] { transport->read(); }, kHungUp));
    EXPECT_TRUE(test::throwsExactly<std::runtime_error>([&] { transport->write(command(CMD_GET_STATUS, 2)); },
                                                        kHungUp));
    // A null instrument is rejected when connecting, before a transport exists that could be read
    // or written.
    EXPECT_TRUE(test::throwsExactly<std::invalid_argument>([] { connect(nullptr); },
                                                           "An emulated instrument is required"));
}

}  // namespace
}  // namespace tamrel::emulator
