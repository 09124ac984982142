/*
 * Checks that reply frames are decoded field by field and refused when a rule is broken. raw and
 * putU32 write frames from offsets, so a mistake shared by encoder and decoder cannot pass unseen,
 * and round trips through the encoders then cover further values. Many refusal tests start from
 * something that is accepted and change it, so the expected message belongs to that change, while
 * rows with two faults settle the order of checks. Patched electrical banks need their CRC
 * renewed, because it is checked ahead of the contents.
 */
#include "protocol/responses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frames/frame_encoders.h"
#include "protocol/crc.h"
#include "protocol/framing.h"
#include "protocol/portable.h"
#include "support/throws.h"

namespace tamrel::rx7200 {
namespace {

using frames::Bytes;

using test::messageOf;

// A frame written byte by byte from the layout, independent of the encoders.
Bytes raw(std::uint8_t kind, std::size_t length, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes)
{
    // Starts from zeros, so a test names just the bytes it cares about. length must be at least 1
    // to hold the kind, and at() turns an offset past the end into an exception instead of a write
    // outside the frame.
    Bytes b(length, 0);
    b[0] = kind;
    for (const auto &[at, value] : bytes)
        b.at(at) = value;
    return b;
}

// Stores the low byte first. Signed fields are passed through a cast to uint32_t, which keeps the
// two's complement bits: -256 is written as 00 FF FF FF.
void putU32(Bytes &b, std::size_t at, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<double> inputsOf(const std::vector<CalibrationPoint> &points)
{
    std::vector<double> out;
    for (const auto &p : points)
        out.push_back(p.input);
    return out;
}

std::vector<double> valuesOf(const std::vector<CalibrationPoint> &points)
{
    std::vector<double> out;
    for (const auto &p : points)
        out.push_back(p.value);
    return out;
}

// ---------------------------------------------------------------- shape check

struct ShapeCase {
    const char *decoder;
    std::function<void(std::span<const std::uint8_t>)> decode;
    std::vector<std::pair<std::uint8_t, std::size_t>> accepted;  // kind, length
};

std::vector<ShapeCase> shapeCases()
{
    // decodeMeasurementTypes gets 0 as the expected sequence and argument; the values do not
    // matter here, since a wrong shape has to be refused before they are compared.
    return {
        {"status", [](auto f) { decodeStatus(f); }, {{FRAME_STATUS, 32}}},
        {"measurement types", [](auto f) { decodeMeasurementTypes(f, 0, 0); }, {{FRAME_MEASUREMENT_TYPES, 16}}},
        {"samples", [](auto f) { decodeSamples(f); }, {{FRAME_SAMPLES, 140}, {FRAME_SAMPLES_ELECTRICAL, 140}}},
        {"electrical bank", [](auto f) { decodeElectricalBank(f); }, {{FRAME_ELECTRICAL_BANK, 116}}},
        {"calibration", [](auto f) { decodeCalibration(f); },
         {{FRAME_CALIBRATION, 96}, {FRAME_CALIBRATION_EXT, 104}}},
        {"sensor", [](auto f) { decodeSensor(f); }, {{FRAME_SENSOR, 16}}},
        {"version", [](auto f) { decodeVersion(f); }, {{FRAME_VERSION, 96}}},
    };
}

TEST(ResponseShape, EveryDecoderRefusesOtherLengthsAndKinds)
{
    const std::uint8_t kinds[] = {0x00, 0x7F, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                                  0x89, 0x8B, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0xFF};
    // Surrounds each accepted length by one byte on both sides, such as 139, 140 and 141 for
    // samples. Crossing 18 kinds with 20 lengths gives 360 pairs per decoder, so a known kind with
    // the length of another frame is tried too.
    const std::size_t lengths[] = {1, 8, 15, 16, 17, 31, 32, 33, 95, 96, 97, 103, 104, 105, 115, 116, 117, 139, 140, 141};
    for (const ShapeCase &c : shapeCases()) {
        SCOPED_TRACE(c.decoder);
        EXPECT_EQ(messageOf([&] { c.decode({}); }), "Unexpected response shape");
        for (const std::uint8_t kind : kinds) {
            for (const std::size_t length : lengths) {
                // Skips the pairs the decoder accepts, one or two per decoder. Kind and length
                // have to match in the same entry, so the extended calibration kind at 96 bytes is
                // still expected to fail.
                bool accepted = false;
                for (const auto &[k, n] : c.accepted)
                    accepted = accepted || (k == kind && n == length);
                if (accepted)
                    continue;
                // Filled so that every field check would pass or fail the same way.
                Bytes frame(length, 0x01);
                frame[0] = kind;
                const std::string what = messageOf([&] { c.decode(frame); });
                ASSERT_EQ(what, "Unexpected response shape") << "kind " << int(kind) << " length " << length;
                EXPECT_THROW(c.decode(frame), std::invalid_argument);
            }
        }
    }
}

// ---------------------------------------------------------------- status

TEST(DecodeStatus, ReadsEachFieldAtItsOffsetAndIgnoresTheRest)
{
    // Flags come as 0x01, 0x80, 0x02 and 0xFF because any nonzero byte must read as true. Bytes 1,
    // 5, 6 and 16 to 31 hold 0xEE and must not reach a field. The bytes 34 12 at offset 9 give the
    // gain 0x1234, low byte first.
    Bytes frame = raw(FRAME_STATUS, 32,
                      {{1, 0xEE}, {2, 0x01}, {3, 0x80}, {4, 0x02}, {5, 0xEE}, {6, 0xEE}, {7, 0xFF}, {8, 0x5A},
                       {9, 0x34}, {10, 0x12}, {11, 0x01}, {12, 0x78}, {13, 0x56}, {14, 0x34}, {15, 0x12}});
    for (std::size_t i = 16; i < 32; ++i)
        frame[i] = 0xEE;
    const DeviceStatus s = decodeStatus(frame);
    EXPECT_TRUE(s.running);
    EXPECT_TRUE(s.adcReady);
    EXPECT_TRUE(s.tedsPresent);
    EXPECT_TRUE(s.excitationOn);
    EXPECT_EQ(s.reserved, 0x5A);
    EXPECT_EQ(s.gain, 0x1234);
    EXPECT_TRUE(s.wiring);
    EXPECT_EQ(s.rateMilliHz, 0x12345678u);

    // The unread bytes 1, 5 and 6 are set with the rest zero, and the result must equal a default
    // status, so none of them leaks into a flag.
    const DeviceStatus off = decodeStatus(raw(FRAME_STATUS, 32, {{1, 0xFF}, {5, 0xFF}, {6, 0xFF}}));
    EXPECT_EQ(off, DeviceStatus{});
}

TEST(DecodeStatus, RoundTripsThroughTheEncoder)
{
    const DeviceStatus s{.running = true, .adcReady = false, .excitationOn = true, .wiring = true,
                         .gain = 128, .rateMilliHz = 38400000, .reserved = 7, .tedsPresent = true};
    EXPECT_EQ(decodeStatus(frames::encodeStatus(s)), s);
}

// ---------------------------------------------------------------- measurement types

TEST(DecodeMeasurementTypes, ListsSupportedTypesFromMaskBitsZeroToEight)
{
    // Offsets 2 and 4 hold the sequence 0x3039 and the argument 0x01020304 that the caller expects
    // back. The mask at 12 is 0x08, which is bit 3, so the list has one entry, type 3, and that is
    // also the current type at offset 8.
    const Bytes bridgeOnly = raw(FRAME_MEASUREMENT_TYPES, 16,
                                 {{1, 1}, {2, 0x39}, {3, 0x30}, {4, 0x04}, {5, 0x03}, {6, 0x02}, {7, 0x01},
                                  {8, 3}, {12, 0x08}});
    const MeasurementSelection one = decodeMeasurementTypes(bridgeOnly, 0x3039, 0x01020304);
    EXPECT_EQ(one.type, MeasurementType::Bridge);
    EXPECT_EQ(one.supportedTypes, std::vector<MeasurementType>{MeasurementType::Bridge});

    // Bits above 8 are not looked at; values 6 and 7 pass through.
    frames::MeasurementTypesReply all{.sequence = 9, .current = 8, .mask = 0xFFFFFFFF};
    const MeasurementSelection many = decodeMeasurementTypes(frames::encodeMeasurementTypes(all), 9, 0);
    EXPECT_EQ(many.type, MeasurementType::Digital);
    ASSERT_EQ(many.supportedTypes.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(static_cast<int>(many.supportedTypes[i]), static_cast<int>(i));

    // The list has to be in ascending type number for the comparison to hold, because decoding
    // lists the types from bit 0 upwards. Sequence 65535 uses the full 16 bits.
    MeasurementSelection sel{MeasurementType::Voltage, {MeasurementType::Voltage, MeasurementType::Iepe}};
    const MeasurementSelection back = decodeMeasurementTypes(frames::encodeMeasurementTypes(sel, 65535, 0), 65535, 0);
    EXPECT_EQ(back.type, sel.type);
    EXPECT_EQ(back.supportedTypes, sel.supportedTypes);
}

TEST(DecodeMeasurementTypes, RefusesEveryBrokenFieldRule)
{
    // The accepted starting point: type 3 with mask 0x0008, whose bit 3 allows it. The ASSERT
    // makes sure that a refusal further down comes from the change made to it.
    const frames::MeasurementTypesReply good{.sequence = 12, .argument = 0, .current = 3, .mask = 0x0008};
    ASSERT_NO_THROW(decodeMeasurementTypes(frames::encodeMeasurementTypes(good), 12, 0));

    struct Case {
        const char *what;
        std::function<void(frames::MeasurementTypesReply &)> change;
    };
    // Type 9 with mask 0x0200 has its own bit set and must still fail, so the range 0 to 8 is a
    // rule apart from the mask. Type 255 needs that range checked before the mask is used, as
    // shifting a 32-bit value by 255 is undefined.
    const Case cases[] = {
        {"format 0", [](auto &r) { r.format = 0; }},
        {"format 2", [](auto &r) { r.format = 2; }},
        {"other sequence", [](auto &r) { r.sequence = 13; }},
        {"other argument", [](auto &r) { r.argument = 1; }},
        {"reserved byte 9", [](auto &r) { r.reserved[0] = 1; }},
        {"reserved byte 10", [](auto &r) { r.reserved[1] = 1; }},
        {"reserved byte 11", [](auto &r) { r.reserved[2] = 0x80; }},
        {"type not in mask", [](auto &r) { r.mask = 0x0001; }},
        {"type 9 even with bit 9", [](auto &r) { r.current = 9, r.mask = 0x0200; }},
        {"type 255", [](auto &r) { r.current = 255, r.mask = 0xFFFFFFFF; }},
    };
    for (const Case &c : cases) {
        frames::MeasurementTypesReply r = good;
        c.change(r);
        const Bytes frame = frames::encodeMeasurementTypes(r);
        EXPECT_EQ(messageOf([&] { decodeMeasurementTypes(frame, 12, 0); }), "RX7200 测量类型应答无效") << c.what;
        EXPECT_THROW(decodeMeasurementTypes(frame, 12, 0), std::invalid_argument) << c.what;
    }
}

// ---------------------------------------------------------------- samples

TEST(DecodeSamples, PlainFrameReadsAllThirtyTwoSlotsWhateverTheCount)
{
    // The header byte carries the alarm in bit 0 and the count above it: 0x07 is alarm on and 7 >>
    // 1 = 3 samples. A plain frame still has all 32 slots read, from offset 12 up to 12 + 32 * 4 =
    // 140.
    Bytes frame = raw(FRAME_SAMPLES, 140,
                      {{1, 0x07}, {2, 0x02}, {3, 0x01}, {4, 0x10}, {5, 0x20}, {6, 0x30}, {7, 0x40},
                       {8, 0xAA}, {9, 0xBB}, {10, 0xCC}, {11, 0xDD}});
    for (std::size_t i = 0; i < 32; ++i)
        putU32(frame, 12 + 4 * i, static_cast<std::uint32_t>(-static_cast<std::int32_t>(i) * 1000 - 1));
    const SampleFrame s = decodeSamples(frame);
    EXPECT_EQ(s.count, 3);
    EXPECT_TRUE(s.alarm());
    EXPECT_FALSE(s.electrical);
    EXPECT_EQ(s.header, 0x07);
    EXPECT_EQ(s.sequence, 0x0102);
    EXPECT_EQ(s.deviceMillis, 0x40302010u);
    EXPECT_EQ(s.reservedWord, 0xDDCCBBAAu);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(s.samples[i], -static_cast<std::int32_t>(i) * 1000 - 1) << i;
    // Offsets 132 to 139 hold mask, bank, format and table id in an electrical frame but samples
    // 30 and 31 here, so nothing from them may end up in these two fields.
    EXPECT_EQ(s.validMask, 0);
    EXPECT_EQ(s.tableId, 0u);
}

TEST(DecodeSamples, ElectricalFrameReadsCountSamplesValuesMaskAndTable)
{
    // Header 0x08 is count 4 without alarm. Samples take 15 slots from 12 and values 15 slots from
    // 72, which leaves 132 for the mask. Mask 0x000B has bits 0, 1 and 3, so slot 2 is not marked
    // valid, yet its value -2002 is still delivered.
    Bytes frame = raw(FRAME_SAMPLES_ELECTRICAL, 140,
                      {{1, 0x08}, {132, 0x0B}, {133, 0x00}, {134, 1}, {135, 1}, {136, 0x44}, {137, 0x33}});
    // Fills all 15 slots of both arrays, so the zeros expected past the count come from the
    // decoder and not from the frame.
    for (std::size_t i = 0; i < 15; ++i) {
        putU32(frame, 12 + 4 * i, 100 + static_cast<std::uint32_t>(i));
        putU32(frame, 72 + 4 * i, static_cast<std::uint32_t>(-2000 - static_cast<std::int32_t>(i)));
    }
    const SampleFrame s = decodeSamples(frame);
    EXPECT_TRUE(s.electrical);
    EXPECT_FALSE(s.alarm());
    EXPECT_EQ(s.count, 4);
    EXPECT_EQ(s.validMask, 0x000B);
    EXPECT_EQ(s.tableId, 0x3344u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.samples[i], 100 + static_cast<std::int32_t>(i));
        EXPECT_EQ(s.electricalValues[i], -2000 - static_cast<std::int32_t>(i));
    }
    for (std::size_t i = 4; i < 32; ++i)
        EXPECT_EQ(s.samples[i], 0) << "slot " << i << " is beyond the count";
    for (std::size_t i = 4; i < 15; ++i)
        EXPECT_EQ(s.electricalValues[i], 0) << "slot " << i << " is beyond the count";
}

TEST(DecodeSamples, HeaderAndTrailerRulesInTheirOrder)
{
    struct Case {
        std::uint8_t kind;
        std::uint8_t header;
        std::uint8_t bank;
        std::uint8_t format;
        std::uint16_t mask;
        std::uint32_t tableId;
        int count;         // expected count, or -1
        const char *error;  // expected message when count is -1
    };
    const char *kCount = "Invalid RX7200 sample count";
    const char *kHeader = "Invalid electrical sample header";
    const char *kMask = "Invalid electrical validity mask/sequence";
    // Sets the order: a count above 32 first, then the header rules (count 1 to 15, bank 0 or 1,
    // format 1), then the mask. A zero count means 32 samples in a plain frame but is refused in
    // an electrical one. With count 4 the mask may use bits 0 to 3, so 0x0010 fails, and a nonzero
    // mask needs a nonzero table id.
    const Case cases[] = {
        {FRAME_SAMPLES, 0x00, 0, 0, 0, 0, 32, nullptr},
        {FRAME_SAMPLES, 0x01, 0, 0, 0, 0, 32, nullptr},
        {FRAME_SAMPLES, 0x41, 0, 0, 0, 0, 32, nullptr},
        {FRAME_SAMPLES, 0x02, 0, 0, 0, 0, 1, nullptr},
        {FRAME_SAMPLES, 0x42, 0, 0, 0, 0, -1, kCount},
        {FRAME_SAMPLES, 0xFF, 0, 0, 0, 0, -1, kCount},
        {FRAME_SAMPLES_ELECTRICAL, 0x1E, 1, 1, 0x7FFF, 5, 15, nullptr},
        {FRAME_SAMPLES_ELECTRICAL, 0x02, 0, 1, 0, 0, 1, nullptr},  // no valid value needs no table
        {FRAME_SAMPLES_ELECTRICAL, 0x00, 0, 1, 0, 0, -1, kHeader},
        {FRAME_SAMPLES_ELECTRICAL, 0x01, 0, 1, 0, 0, -1, kHeader},  // alarm only: count 0
        {FRAME_SAMPLES_ELECTRICAL, 0x20, 0, 1, 0, 0, -1, kHeader},  // 16 is a header error, not a count error
        {FRAME_SAMPLES_ELECTRICAL, 0x40, 0, 1, 0, 0, -1, kHeader},  // 32
        {FRAME_SAMPLES_ELECTRICAL, 0x42, 0, 1, 0, 0, -1, kCount},   // 33
        {FRAME_SAMPLES_ELECTRICAL, 0x42, 2, 0, 0xFFFF, 0, -1, kCount},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 2, 1, 0, 0, -1, kHeader},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 0, 0, 0, -1, kHeader},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 2, 0, 0, -1, kHeader},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 2, 0xFFFF, 0, -1, kHeader},  // header before mask
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 1, 0x0010, 5, -1, kMask},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 1, 0x8000, 5, -1, kMask},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 1, 0x000F, 0, -1, kMask},
        {FRAME_SAMPLES_ELECTRICAL, 0x08, 0, 1, 0x000F, 1, 4, nullptr},
        {FRAME_SAMPLES_ELECTRICAL, 0x1E, 0, 1, 0x8000, 5, -1, kMask},
    };
    for (const Case &c : cases) {
        Bytes frame = raw(c.kind, 140, {{1, c.header}, {132, static_cast<std::uint8_t>(c.mask)},
                                        {133, static_cast<std::uint8_t>(c.mask >> 8)}});
        if (c.kind == FRAME_SAMPLES_ELECTRICAL) {
            frame[134] = c.bank;
            frame[135] = c.format;
            putU32(frame, 136, c.tableId);
        }
        SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " header " << int(c.header) << " bank "
                                          << int(c.bank) << " format " << int(c.format) << " mask " << c.mask
                                          << " table " << c.tableId);
        if (c.count >= 0) {
            const SampleFrame s = decodeSamples(frame);
            EXPECT_EQ(s.count, c.count);
            EXPECT_EQ(s.alarm(), (c.header & 1) != 0);
        } else {
            EXPECT_EQ(messageOf([&] { decodeSamples(frame); }), c.error);
            EXPECT_THROW(decodeSamples(frame), std::invalid_argument);
        }
    }
}

TEST(DecodeSamples, RoundTripsBothKindsThroughTheEncoder)
{
    SampleFrame plain;
    plain.sequence = 65535;
    plain.deviceMillis = 0xFFFFFFFF;
    plain.reservedWord = 0x12345678;
    plain.header = frames::sampleHeader(32, true);
    plain.count = 32;
    for (std::size_t i = 0; i < 32; ++i)
        plain.samples[i] = (i % 2 ? -1 : 1) * static_cast<std::int32_t>(i << 18);
    EXPECT_EQ(decodeSamples(frames::encodeSamples(plain)), plain);

    SampleFrame electrical;
    electrical.electrical = true;
    electrical.sequence = 1;
    electrical.header = frames::sampleHeader(15);
    electrical.count = 15;
    for (std::size_t i = 0; i < 15; ++i) {
        electrical.samples[i] = -8388608 + static_cast<std::int32_t>(i);
        electrical.electricalValues[i] = -250000000 + static_cast<std::int32_t>(i);
    }
    electrical.validMask = 0x7FFE;
    electrical.tableId = 0xFFFFFFFF;
    const Bytes frame = frames::encodeSamples(electrical, 1);
    // The bank number is an argument of the encoder, not a field set on the SampleFrame above, so
    // it is checked in the raw byte.
    EXPECT_EQ(frame[134], 1);
    EXPECT_EQ(decodeSamples(frame), electrical);
}

// ---------------------------------------------------------------- electrical banks

ElectricalBank goodBank(std::uint8_t index)
{
    // Builds a bank that validateElectricalBanks accepts at position index: bank 0 is the low-rate
    // one at 10 Hz, bank 1 the high-rate one at 4800 Hz. The outer voltages and the top code sit
    // on their limits, so one step outward is enough for a refusal test.
    ElectricalBank b;
    b.present = true;
    b.bank = index;
    b.lowRate = index == 0 ? 1 : 0;
    b.variant = 2;
    b.gain = 32;
    b.tableId = 77;
    b.rateMilliHz = index == 0 ? 10000 : 4800000;
    b.format = 1;
    // The lowest code is written as -2147483647 - 1 because the literal 2147483648 does not fit a
    // 32-bit int.
    b.points = {{-2147483647 - 1, -250000000}, {0, 0}, {0x7FFFFF00, 250000000}};
    return b;
}

TEST(DecodeElectricalBank, ReadsEachFieldAtItsOffset)
{
    // The count at offset 3 is 2, so the points at 24 and 32 are read and the filled slot at 40 is
    // not. Eleven slots of 8 bytes end at 24 + 88 = 112, where the CRC starts.
    Bytes frame = raw(FRAME_ELECTRICAL_BANK, 116,
                      {{1, 1}, {2, 1}, {3, 2}, {4, 0x78}, {5, 0x56}, {6, 0x34}, {7, 0x12}, {8, 0x00}, {9, 0x4B},
                       {12, 1}, {16, 32}, {18, 0}, {19, 3}, {20, 0}});
    putU32(frame, 24, static_cast<std::uint32_t>(-256));
    putU32(frame, 28, static_cast<std::uint32_t>(-1000));
    putU32(frame, 32, 256);
    putU32(frame, 36, 1000);
    putU32(frame, 40, 0xEEEEEEEE);  // unused slot
    // Has to come after the last write, since the CRC covers the bytes before it and a stale one
    // would be refused first.
    frames::resealElectricalBank(frame);
    const ElectricalBank b = decodeElectricalBank(frame);
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.bank, 1);
    EXPECT_EQ(b.tableId, 0x12345678u);
    EXPECT_EQ(b.rateMilliHz, 0x4B00u);
    EXPECT_EQ(b.format, 1u);
    EXPECT_EQ(b.gain, 32);
    EXPECT_EQ(b.lowRate, 0);
    EXPECT_EQ(b.variant, 3);
    EXPECT_EQ(b.reserved, 0u);
    EXPECT_EQ(b.points, (std::vector<ElectricalPoint>{{-256, -1000}, {256, 1000}}));
}

TEST(DecodeElectricalBank, RoundTripsPresentAndAbsentBanks)
{
    // The loop variable is a copy, which allows setting reserved. Decoding carries a nonzero
    // reserved word through; refusing it is left to validateElectricalBanks. The default bank is
    // the absent form, with no points and table id 0.
    for (ElectricalBank b : {goodBank(0), goodBank(1), ElectricalBank{}}) {
        b.reserved = 0xA5A5A5A5;
        EXPECT_EQ(decodeElectricalBank(frames::encodeElectricalBank(b)), b);
    }
    ElectricalBank full = goodBank(1);
    full.points.clear();
    for (std::int32_t i = 0; i < 11; ++i)
        full.points.push_back({i * 1000, i * 7});
    EXPECT_EQ(decodeElectricalBank(frames::encodeElectricalBank(full)), full);
}

TEST(DecodeElectricalBank, ChecksTheCrcBeforeAnything)
{
    const Bytes good = frames::encodeElectricalBank(goodBank(0));
    // The offsets take an early field, the middle, the last covered byte at 111 and both ends of
    // the CRC at 112 to 115. The error is a runtime_error, while a bad field under a matching CRC
    // gives invalid_argument, so a caller can tell damage from bad contents.
    for (const std::size_t at : {std::size_t{1}, std::size_t{50}, std::size_t{111}, std::size_t{112},
                                 std::size_t{115}}) {
        Bytes frame = good;
        frame[at] ^= 0x01;
        EXPECT_EQ(messageOf([&] { decodeElectricalBank(frame); }), "Electrical table CRC mismatch") << at;
        EXPECT_THROW(decodeElectricalBank(frame), std::runtime_error);
    }
    Bytes badHeader = good;
    badHeader[1] = 9;  // would fail the header check, but the CRC no longer matches
    EXPECT_EQ(messageOf([&] { decodeElectricalBank(badHeader); }), "Electrical table CRC mismatch");
}

TEST(DecodeElectricalBank, RefusesBadHeadersAndPresenceMismatches)
{
    struct Case {
        const char *what;
        std::function<void(Bytes &)> patch;
        const char *error;
    };
    const char *kHeader = "Invalid electrical table header";
    const char *kPresence = "Electrical table presence/count mismatch";
    // Present must go with at least 2 points and a nonzero table id, and absent with 0 points and
    // table id 0; mixtures are refused. A count of 12 has to stop at the header rule, since 24 +
    // 12 * 8 = 120 would run past the 116-byte frame.
    const Case cases[] = {
        {"bank 2", [](Bytes &f) { f[1] = 2; }, kHeader},
        {"present 2", [](Bytes &f) { f[2] = 2; }, kHeader},
        {"12 points", [](Bytes &f) { f[3] = 12; }, kHeader},
        {"255 points", [](Bytes &f) { f[3] = 255; }, kHeader},
        {"variant 4", [](Bytes &f) { f[19] = 4; }, kHeader},
        {"present, 1 point", [](Bytes &f) { f[3] = 1; }, kPresence},
        {"present, 0 points", [](Bytes &f) { f[3] = 0; }, kPresence},
        {"present, table 0", [](Bytes &f) { putU32(f, 4, 0); }, kPresence},
        {"absent with points", [](Bytes &f) { f[2] = 0; }, kPresence},
        {"absent, table 5", [](Bytes &f) { f[2] = 0, f[3] = 0, putU32(f, 4, 5); }, kPresence},
        {"absent, 1 point, table 0", [](Bytes &f) { f[2] = 0, f[3] = 1, putU32(f, 4, 0); }, kPresence},
        {"header before presence", [](Bytes &f) { f[1] = 2, f[2] = 0; }, kHeader},
    };
    for (const Case &c : cases) {
        Bytes frame = frames::encodeElectricalBank(goodBank(0));
        c.patch(frame);
        frames::resealElectricalBank(frame);
        EXPECT_EQ(messageOf([&] { decodeElectricalBank(frame); }), c.error) << c.what;
        EXPECT_THROW(decodeElectricalBank(frame), std::invalid_argument) << c.what;
    }
    Bytes absent = frames::encodeElectricalBank(goodBank(0));
    // The old point bytes stay in the frame; with count 0 they do not matter, and the bank is
    // accepted as absent.
    absent[2] = 0, absent[3] = 0, putU32(absent, 4, 0);
    frames::resealElectricalBank(absent);
    EXPECT_FALSE(decodeElectricalBank(absent).present);
}

TEST(ValidateElectricalBanks, AcceptsAUsablePairAtItsLimits)
{
    std::array<ElectricalBank, 2> banks{goodBank(0), goodBank(1)};
    EXPECT_NO_THROW(validateElectricalBanks(banks));
    banks[0].rateMilliHz = 50000;  // highest low rate
    banks[1].rateMilliHz = 60000;  // lowest high rate
    banks[0].present = false;      // presence is not looked at
    EXPECT_NO_THROW(validateElectricalBanks(banks));
    // Puts a listed rate into the bank that may hold it: up to 50000 mHz goes to bank 0, above
    // that to bank 1. The other bank keeps its good rate.
    for (const std::uint32_t rate : kElectricalBankRatesMilliHz) {
        std::array<ElectricalBank, 2> pair{goodBank(0), goodBank(1)};
        pair[rate <= 50000 ? 0 : 1].rateMilliHz = rate;
        EXPECT_NO_THROW(validateElectricalBanks(pair)) << rate;
    }
}

TEST(ValidateElectricalBanks, RefusesTheFirstBankThatCannotServe)
{
    const char *kConditions = "Invalid electrical bank conditions";
    const char *kPoints = "Invalid electrical bank points";
    struct Case {
        const char *what;
        std::function<void(std::array<ElectricalBank, 2> &)> change;
        const char *error;
    };
    // Equal codes, equal voltages and a falling voltage are refused; in the falling row the
    // voltages are -250000000, 0, -1, so the third drops below the second. The last row has faults
    // in both banks and shows that bank 0 is checked in full, points included, before bank 1.
    const Case cases[] = {
        {"banks swapped", [](auto &b) { std::swap(b[0], b[1]); }, kConditions},
        {"bank 0 index 1", [](auto &b) { b[0].bank = 1; }, kConditions},
        {"bank 1 low-rate", [](auto &b) { b[1].lowRate = 1; }, kConditions},
        {"bank 0 lowRate 3", [](auto &b) { b[0].lowRate = 3; }, kConditions},
        {"gain 16", [](auto &b) { b[1].gain = 16; }, kConditions},
        {"format 2", [](auto &b) { b[0].format = 2; }, kConditions},
        {"reserved 1", [](auto &b) { b[1].reserved = 1; }, kConditions},
        {"one point", [](auto &b) { b[0].points.resize(1); }, kConditions},
        {"twelve points", [](auto &b) { b[1].points.resize(12); }, kConditions},
        {"rate not listed", [](auto &b) { b[0].rateMilliHz = 3000; }, kConditions},
        {"bank 0 at 60 Hz", [](auto &b) { b[0].rateMilliHz = 60000; }, kConditions},
        {"bank 1 at 50 Hz", [](auto &b) { b[1].rateMilliHz = 50000; }, kConditions},
        {"code above limit", [](auto &b) { b[1].points.back().code = 0x7FFFFF01; }, kPoints},
        {"voltage above limit", [](auto &b) { b[0].points.back().nanovolts = 250000001; }, kPoints},
        {"voltage below limit", [](auto &b) { b[0].points.front().nanovolts = -250000001; }, kPoints},
        {"equal codes", [](auto &b) { b[1].points[1].code = b[1].points[0].code; }, kPoints},
        {"equal voltages", [](auto &b) { b[1].points[1].nanovolts = b[1].points[2].nanovolts; }, kPoints},
        {"falling voltage", [](auto &b) { b[0].points[2].nanovolts = -1; }, kPoints},
        {"bank 0 points before bank 1 conditions",
         [](auto &b) { b[0].points[1].code = b[0].points[0].code, b[1].gain = 0; }, kPoints},
    };
    for (const Case &c : cases) {
        std::array<ElectricalBank, 2> banks{goodBank(0), goodBank(1)};
        c.change(banks);
        EXPECT_EQ(messageOf([&] { validateElectricalBanks(banks); }), c.error) << c.what;
        EXPECT_THROW(validateElectricalBanks(banks), std::invalid_argument) << c.what;
    }
}

// ---------------------------------------------------------------- calibration tables

TEST(DecodeCalibration, ReadsBothSizesWithSignedPoints)
{
    // Points start at 16 with 8 bytes each, so a count of 2 stops before offset 32. The flag byte
    // 0x09 reads as true, and bytes 7, 12 and 15 hold 0xEE without causing a refusal. The extreme
    // int32 values come back exactly, as a double can hold any 32-bit integer.
    Bytes frame = raw(FRAME_CALIBRATION, 96,
                      {{1, 2}, {2, 3}, {3, 2}, {4, 0x20}, {5, 0x00}, {6, 0x09}, {7, 0xEE}, {8, 0x80}, {9, 0x25},
                       {12, 0xEE}, {15, 0xEE}});
    putU32(frame, 16, static_cast<std::uint32_t>(-8388608));
    putU32(frame, 20, static_cast<std::uint32_t>(-2147483647 - 1));
    putU32(frame, 24, 8388607);
    putU32(frame, 28, 2147483647);
    putU32(frame, 32, 0xEEEEEEEE);  // beyond the count
    const CalibrationTable t = decodeCalibration(frame);
    EXPECT_EQ(t.state, 2);
    EXPECT_EQ(t.direction, 3);
    EXPECT_EQ(t.gain, 32);
    EXPECT_TRUE(t.auxiliaryFlag);
    EXPECT_EQ(t.rateMilliHz, 0x2580u);
    EXPECT_EQ(inputsOf(t.points), (std::vector<double>{-8388608.0, 8388607.0}));
    EXPECT_EQ(valuesOf(t.points), (std::vector<double>{-2147483648.0, 2147483647.0}));

    // Eleven points need the extended kind: 16 + 10 * 8 = 96 bytes hold ten, 104 bytes hold
    // eleven.
    CalibrationTable eleven;
    eleven.state = 1;
    eleven.gain = 64;
    eleven.rateMilliHz = 2500;
    for (int i = 0; i < 11; ++i)
        eleven.points.push_back({i * 100.0 - 500.0, i * -1000.0});
    const CalibrationTable back = decodeCalibration(frames::encodeCalibration(eleven, true));
    EXPECT_EQ(back.state, 1);
    EXPECT_EQ(back.gain, 64);
    EXPECT_EQ(back.rateMilliHz, 2500u);
    EXPECT_EQ(inputsOf(back.points), inputsOf(eleven.points));
    EXPECT_EQ(valuesOf(back.points), valuesOf(eleven.points));
}

TEST(DecodeCalibration, RefusesTooManyPointsForTheKindAndUnknownStates)
{
    struct Case {
        bool extended;
        std::uint8_t state;
        std::uint8_t count;
        bool ok;
    };
    // The count limit depends on the kind, 10 for the plain one and 11 for the extended one, while
    // states above 2 are refused in both.
    const Case cases[] = {
        {false, 0, 0, true},  {false, 2, 10, true}, {false, 1, 11, false}, {false, 3, 0, false},
        {true, 1, 11, true},  {true, 1, 12, false}, {true, 255, 2, false}, {true, 0, 255, false},
    };
    for (const Case &c : cases) {
        Bytes frame = frames::encodeCalibration(CalibrationTable{}, c.extended);
        frame[1] = c.state;
        frame[3] = c.count;
        SCOPED_TRACE(::testing::Message() << "extended " << c.extended << " state " << int(c.state) << " count "
                                          << int(c.count));
        if (c.ok) {
            EXPECT_EQ(decodeCalibration(frame).points.size(), c.count);
        } else {
            EXPECT_EQ(messageOf([&] { decodeCalibration(frame); }), "Invalid calibration header");
            EXPECT_THROW(decodeCalibration(frame), std::invalid_argument);
        }
    }
}

// ---------------------------------------------------------------- sensor

TEST(DecodeSensor, ReadsFieldsAndMasksTheRangeToTwentyFourBits)
{
    // Bytes 80 7B E1 FF make 0xFFE17B80, which is -2000000 as a signed number. The range word
    // reads 0xFF0F4240; its top byte is dropped, leaving 0x0F4240 = 1000000.
    const Bytes frame = raw(FRAME_SENSOR, 16,
                            {{1, 1}, {2, 47}, {3, 1}, {4, 0x01}, {5, 0x02}, {6, 0x03}, {7, 0x04}, {8, 0x80},
                             {9, 0x7B}, {10, 0xE1}, {11, 0xFF}, {12, 0x40}, {13, 0x42}, {14, 0x0F}, {15, 0xFF}});
    const SensorRecord s = decodeSensor(frame);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.unitCode, 47);
    EXPECT_EQ(s.direction, 1);
    EXPECT_EQ(s.serial, 0x04030201u);
    EXPECT_EQ(s.sensitivityNvPerV, -2000000);
    EXPECT_EQ(s.rangeMilli, 1000000u);

    const SensorRecord r{.enabled = true, .unitCode = 255, .direction = 0, .serial = 0xFFFFFFFF,
                         .sensitivityNvPerV = 2147483647, .rangeMilli = 0xFFFFFF};
    EXPECT_EQ(decodeSensor(frames::encodeSensor(r)), r);
}

TEST(DecodeSensor, UnitRuleAppliesOnlyToAnEnabledNameplate)
{
    struct Case {
        std::uint8_t enabled;
        std::uint8_t unit;
        std::uint8_t direction;
        bool ok;
    };
    // An enabled nameplate takes units 0 to 50 and 255, tested at the edges 50, 51, 254 and 255. A
    // disabled one may hold others such as 200, but the enabled byte and the direction must each
    // be 0 or 1 in both cases.
    const Case cases[] = {
        {1, 0, 0, true},    {1, 50, 1, true},   {1, 255, 0, true},  {1, 51, 0, false}, {1, 58, 0, false},
        {1, 254, 0, false}, {0, 51, 0, true},   {0, 200, 1, true},  {2, 4, 0, false},  {0, 4, 2, false},
        {1, 4, 255, false},
    };
    for (const Case &c : cases) {
        Bytes frame = raw(FRAME_SENSOR, 16, {{1, c.enabled}, {2, c.unit}, {3, c.direction}});
        SCOPED_TRACE(::testing::Message() << "enabled " << int(c.enabled) << " unit " << int(c.unit)
                                          << " direction " << int(c.direction));
        if (c.ok) {
            EXPECT_EQ(decodeSensor(frame).unitCode, c.unit);
        } else {
            EXPECT_EQ(messageOf([&] { decodeSensor(frame); }), "Invalid RX7200 sensor descriptor");
            EXPECT_THROW(decodeSensor(frame), std::invalid_argument);
        }
    }
}

// ---------------------------------------------------------------- version

TEST(DecodeVersion, CutsTextsAtTheFirstNulOrTheFieldEnd)
{
    Bytes frame = raw(FRAME_VERSION, 96, {{1, 0}, {2, 17}, {3, 13}, {36, 0x5A}, {37, 1}, {38, 0xEE}, {39, 0xEE}});
    const std::string description = "firmware build 42";
    std::copy(description.begin(), description.end(), frame.begin() + 4);
    frame[4 + description.size() + 1] = 'X';  // after the NUL: not part of the text
    // With no NUL the text ends after its 16 bytes; running on would add the T at offset 56.
    for (std::size_t i = 0; i < 16; ++i)
        frame[40 + i] = static_cast<std::uint8_t>('A' + i);  // no NUL at all
    frame[56] = 'T', frame[57] = 0xE4, frame[58] = 0x01;  // bytes are taken as they are
    // Runs to the last byte of the frame, 72 + 24 = 96, so a search for a NUL that ignored the
    // field end would read outside it.
    for (std::size_t i = 0; i < 24; ++i)
        frame[72 + i] = static_cast<std::uint8_t>('0' + i % 10);

    const Version v = decodeVersion(frame);
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 17);
    EXPECT_EQ(v.patch, 13);
    EXPECT_EQ(v.reserved, 0x5A);
    EXPECT_EQ(v.measurementProtocol, 1);
    EXPECT_EQ(v.description, description);
    EXPECT_EQ(v.model, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(v.vendor, std::string("T\xE4\x01"));
    EXPECT_EQ(v.serialNumber, "012345678901234567890123");
    EXPECT_EQ(versionCode(v), 0x00110Du);
    EXPECT_LT(versionCode(0, 17, 19), versionCode(1, 0, 0));
}

TEST(DecodeVersion, RoundTripsThroughTheEncoder)
{
    Version v;
    v.major = 1;
    v.patch = 99;
    v.reserved = 3;
    // 32 characters fill the field with no room for a NUL and must still come back whole.
    v.description = std::string(32, 'd');
    v.model = "RX7200";
    v.vendor = "TAMREL";
    v.serialNumber = "RX7200-000123";
    v.measurementProtocol = 1;
    EXPECT_EQ(decodeVersion(frames::encodeVersion(v)), v);
}

// ---------------------------------------------------------------- frames without a decoder

TEST(FrameEncoders, AckRefusalAndPortableChunksFollowTheirLayouts)
{
    EXPECT_EQ(frames::encodeAck(0x06, 0x1234), (Bytes{FRAME_ACK, 0x06, 0, 0, 0x34, 0x12, 0, 0}));
    EXPECT_EQ(frames::encodeRefusal(0x07, 0xFFFF, 3), (Bytes{FRAME_REFUSAL, 0x07, 3, 0, 0xFF, 0xFF, 0, 0}));

    PortablePayload payload{};
    // Taken modulo 256, i * 7 gives the three 96-byte parts different starts, 0, 160 and 64, so a
    // chunk carrying the wrong part would show.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto chunks = frames::encodePortableChunks(payload, 0xA1B2C3D4, 1);
    // A chunk has its index at 1 and 96 payload bytes from 8. The CRC at 104 covers the whole
    // 288-byte payload and is the same in the three chunks; the CRC at 112 covers the first 112
    // bytes of its own chunk, the payload CRC among them, so it has to be computed last.
    for (std::uint8_t i = 0; i < 3; ++i) {
        const Bytes &c = chunks[i];
        ASSERT_EQ(c.size(), kPortableChunkLength);
        EXPECT_EQ(c[0], FRAME_PORTABLE_CHUNK);
        EXPECT_EQ(c[1], i);
        EXPECT_EQ(c[2], 1);
        EXPECT_EQ(c[3], 1);
        EXPECT_EQ(readU32(c, 4), 0xA1B2C3D4u);
        EXPECT_TRUE(std::equal(c.begin() + 8, c.begin() + 104, payload.begin() + 96 * i));
        EXPECT_EQ(readU32(c, 104), portableCrc(payload));
        EXPECT_EQ(readU32(c, 108), 0u);
        EXPECT_EQ(readU32(c, 112), portableCrc(std::span(c).first(112)));
    }
    // Whole frames on the wire, cut back apart by the decoder.
    FrameDecoder decoder;
    // The joined bytes are a temporary that is gone after this statement, so the frames checked
    // below must not point into it.
    const auto cut = decoder.feed(frames::concat({chunks[0], chunks[1], chunks[2]}));
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(Bytes(cut[2].begin(), cut[2].end()), chunks[2]);
}

}  // namespace
}  // namespace tamrel::rx7200
