/*
 * Pins down the 288-byte portable calibration payload and its CRC. goodCalibration gives a valid
 * record; the encode tests change that record, the decode tests patch the bytes it encodes to, and
 * expectSame compares records field by field after a round trip. Accepted payloads are held to one
 * stored form: encoding the decoded record must give the same bytes back. bitwiseCrc, putDouble
 * and doubleAt do their work without the functions under test, so that an error there cannot hide
 * itself.
 */
#include "protocol/portable.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/crc.h"
#include "protocol/framing.h"
#include "support/throws.h"

namespace tamrel::rx7200 {
namespace {

using test::messageOf;

// A slow reference for portableCrc, one bit at a time with the low bit first. The register starts
// as all ones and is inverted at the end, so empty input gives ~0xFFFFFFFF = 0.
std::uint32_t bitwiseCrc(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

// Writes the bit pattern of the double low byte first by shifting, so the result does not depend
// on the byte order of the host. There is no range check: at + 8 must not pass the end of the
// payload.
void putDouble(PortablePayload &p, std::size_t at, double v)
{
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < 8; ++i)
        p[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

double doubleAt(const PortablePayload &p, std::size_t at)
{
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i)
        bits |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

PortableLoadingCalibration goodCalibration()
{
    PortableLoadingCalibration c;
    c.points = {{200000.0, 500.0}, {-1000.5, -2.5}, {0.0, 0.0}};  // not in input order
    c.nameplate.unitCode = 4;
    c.nameplate.sensitivityMvPerV = 2.0;
    c.nameplate.range = 500.0;
    c.nameplate.enabled = true;
    c.sensorSerial = "S-1234";
    c.label = "multipoint/bench";
    // Four different bytes, so that a wrong byte order shows; they are stored as 04 03 02 01.
    c.electricalTableId = 0x01020304;
    c.gain = 32;
    c.loadDirection = 3;
    c.sensorDirection = 1;
    c.wiring = 1;
    c.conditionsChecked = 1;
    return c;
}

void expectSame(const PortableLoadingCalibration &a, const PortableLoadingCalibration &b)
{
    // On a size mismatch this leaves the helper, which keeps the loop from indexing past the
    // shorter list; the test that called it goes on.
    ASSERT_EQ(a.points.size(), b.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        EXPECT_EQ(a.points[i].input, b.points[i].input) << i;
        EXPECT_EQ(a.points[i].value, b.points[i].value) << i;
    }
    EXPECT_EQ(a.nameplate.unitCode, b.nameplate.unitCode);
    EXPECT_EQ(a.nameplate.sensitivityMvPerV, b.nameplate.sensitivityMvPerV);
    EXPECT_EQ(a.nameplate.range, b.nameplate.range);
    EXPECT_EQ(a.nameplate.enabled, b.nameplate.enabled);
    EXPECT_EQ(a.sensorSerial, b.sensorSerial);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.electricalTableId, b.electricalTableId);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.loadDirection, b.loadDirection);
    EXPECT_EQ(a.sensorDirection, b.sensorDirection);
    EXPECT_EQ(a.wiring, b.wiring);
    EXPECT_EQ(a.conditionsChecked, b.conditionsChecked);
}

TEST(PortableCrc, IsTheCommonReflectedCrc32)
{
    const std::string digits = "123456789";
    EXPECT_EQ(portableCrc(std::span(reinterpret_cast<const std::uint8_t *>(digits.data()), digits.size())),
              0xCBF43926u);
    EXPECT_EQ(portableCrc({}), 0u);

    std::mt19937 rng(3);
    // Sizes 112 and 288 are lengths the format uses, for the checked part of a chunk and for the
    // whole payload. 1 and 7 are not multiples of 4, which would try the tail handling of code
    // that works on words.
    for (const std::size_t size : {1u, 7u, 112u, 288u, 1000u}) {
        std::vector<std::uint8_t> bytes(size);
        for (auto &b : bytes)
            b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(portableCrc(bytes), bitwiseCrc(bytes)) << size;
    }
    const PortablePayload zeros{};
    EXPECT_EQ(portableCrc(zeros), bitwiseCrc(zeros));
}

TEST(PortableCrc, ChangesWithAnySingleByte)
{
    const PortablePayload payload = encodePortableCalibration(goodCalibration());
    const std::uint32_t crc = portableCrc(payload);
    for (std::size_t at = 0; at < payload.size(); ++at) {
        PortablePayload changed = payload;
        // Flips a single bit, a change that CRC-32 detects at any position, so the test cannot
        // fail through an unlucky collision.
        changed[at] ^= 0x40;
        EXPECT_NE(portableCrc(changed), crc) << at;
    }
}

TEST(PortablePayloadFormat, PlacesEveryFieldAndSortsPoints)
{
    const PortablePayload p = encodePortableCalibration(goodCalibration());
    // Small fields fill the first 16 bytes, two doubles follow at 16 and 24, then the serial in 16
    // bytes at 32 and the label in 64 bytes at 48. Points start at 112 with 16 bytes each, input
    // first, so eleven of them end at 112 + 11 * 16 = 288.
    EXPECT_EQ(readU32(p, 0), 1u);
    EXPECT_EQ(p[4], 3);
    EXPECT_EQ(p[5], 3);
    EXPECT_EQ(p[6], 4);
    EXPECT_EQ(p[7], 1);
    EXPECT_EQ(readU32(p, 8), 0x01020304u);
    EXPECT_EQ(p[12], 32);
    EXPECT_EQ(p[13], 0);
    EXPECT_EQ(p[14], 1);
    EXPECT_EQ(p[15], 1);
    EXPECT_EQ(readU32(p, 16), 0u);  // 2.0 is 0x4000000000000000
    EXPECT_EQ(readU32(p, 20), 0x40000000u);
    EXPECT_EQ(doubleAt(p, 24), 500.0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[32])), "S-1234");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[48])), "multipoint/bench");
    const double inputs[] = {-1000.5, 0.0, 200000.0};
    const double values[] = {-2.5, 0.0, 500.0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(doubleAt(p, 112 + 16 * i), inputs[i]) << i;
        EXPECT_EQ(doubleAt(p, 120 + 16 * i), values[i]) << i;
    }
    // Unused space must be zero. The 6-character serial ends at 37, the 16-character label at 63
    // and the third point at 112 + 3 * 16 - 1 = 159, and the three loops start right behind those,
    // for the texts on the terminating NUL.
    for (std::size_t at = 38; at < 48; ++at)
        EXPECT_EQ(p[at], 0) << at;
    for (std::size_t at = 64; at < 112; ++at)
        EXPECT_EQ(p[at], 0) << at;
    for (std::size_t at = 160; at < 288; ++at)
        EXPECT_EQ(p[at], 0) << at;
}

TEST(PortablePayloadFormat, RoundTripsAndDecodesInAscendingOrder)
{
    PortableLoadingCalibration c = goodCalibration();
    const PortablePayload payload = encodePortableCalibration(c);
    const PortableLoadingCalibration decoded = decodePortableCalibration(payload);
    // Two swaps bring the inputs from 200000, -1000.5, 0 to -1000.5, 0, 200000, the order in which
    // they are stored.
    std::swap(c.points[0], c.points[1]);
    std::swap(c.points[1], c.points[2]);
    expectSame(decoded, c);
    EXPECT_EQ(encodePortableCalibration(decoded), payload);

    // Longest texts, eleven falling points at the voltage limits, flags clear.
    PortableLoadingCalibration big = goodCalibration();
    // 15 and 63 characters are the longest texts, since the 16-byte and 64-byte fields also need a
    // NUL.
    big.sensorSerial = std::string(15, 's');
    big.label = std::string(63, 'l');
    big.points.clear();
    // Inputs rise from -250000 to 250000 in steps of 50000 while the values fall, so the order
    // goes by input and a falling curve is accepted.
    for (int i = 0; i <= 10; ++i)
        big.points.push_back({-250000.0 + 50000.0 * i, 2147483.647 - 400000.0 * i});
    big.wiring = 0;
    big.conditionsChecked = 0;
    big.sensorDirection = 0;
    big.loadDirection = 1;
    big.nameplate.unitCode = 58;  // a software-only unit passes the nameplate check
    big.nameplate.sensitivityMvPerV = -100.0;
    big.nameplate.range = 16777.215;
    const PortablePayload bigPayload = encodePortableCalibration(big);
    expectSame(decodePortableCalibration(bigPayload), big);
    EXPECT_EQ(encodePortableCalibration(decodePortableCalibration(bigPayload)), bigPayload);
}

TEST(PortablePayloadFormat, StoresAnyNonZeroFlagAsOne)
{
    PortableLoadingCalibration c = goodCalibration();
    // Encoding folds 2 and 0xFF into 1, while decoding refuses a stored 2; together they leave one
    // byte form for a set flag.
    c.wiring = 2;
    c.conditionsChecked = 0xFF;
    const PortablePayload p = encodePortableCalibration(c);
    EXPECT_EQ(p[7], 1);
    EXPECT_EQ(p[14], 1);
    const PortableLoadingCalibration back = decodePortableCalibration(p);
    EXPECT_EQ(back.wiring, 1);
    EXPECT_EQ(back.conditionsChecked, 1);
}

TEST(EncodePortableCalibration, RefusesInvalidRecordsInCheckOrder)
{
    const char *kMeta = "Invalid portable calibration metadata";
    const char *kVoltage = "Portable voltage out of range";
    struct Case {
        const char *what;
        std::function<void(PortableLoadingCalibration &)> change;
        const char *error;
    };
    // Rows with two faults fix the order of the checks: nameplate, points, metadata, voltage. Gain
    // 288 is 0x120, whose low byte is the valid 32, so a check on the low byte alone would let it
    // through. The texts with a NUL are built with an explicit length, because a plain literal
    // would end at the NUL.
    const Case cases[] = {
        {"nameplate disabled", [](auto &c) { c.nameplate.enabled = false; }, "请选择传感器单位"},
        {"unit 59", [](auto &c) { c.nameplate.unitCode = 59; }, "请选择传感器单位"},
        {"sensitivity 0", [](auto &c) { c.nameplate.sensitivityMvPerV = 0.0; },
         "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
        {"range too big", [](auto &c) { c.nameplate.range = 16777.216; }, "量程须大于 0，最大为 16777.215（所选单位）"},
        {"nameplate before metadata", [](auto &c) { c.nameplate.enabled = false, c.gain = 16; }, "请选择传感器单位"},
        {"one point", [](auto &c) { c.points.resize(1); }, "标定需要 2 至 11 个有效加载点"},
        {"twelve points", [](auto &c) { c.points.resize(12); }, "标定需要 2 至 11 个有效加载点"},
        {"equal inputs", [](auto &c) { c.points[2].input = 200000.0; }, "加载点的原始码或载荷重复，无法建立标定曲线"},
        {"points before metadata", [](auto &c) { c.points.resize(1), c.gain = 16; }, "标定需要 2 至 11 个有效加载点"},
        {"nameplate before points", [](auto &c) { c.nameplate.range = 0.0, c.points.resize(1); },
         "量程须大于 0，最大为 16777.215（所选单位）"},
        {"gain 16", [](auto &c) { c.gain = 16; }, kMeta},
        {"gain 288", [](auto &c) { c.gain = 288; }, kMeta},
        {"table id 0", [](auto &c) { c.electricalTableId = 0; }, kMeta},
        {"load direction 0", [](auto &c) { c.loadDirection = 0; }, kMeta},
        {"load direction 4", [](auto &c) { c.loadDirection = 4; }, kMeta},
        {"sensor direction 2", [](auto &c) { c.sensorDirection = 2; }, kMeta},
        {"empty serial", [](auto &c) { c.sensorSerial.clear(); }, kMeta},
        {"16-byte serial", [](auto &c) { c.sensorSerial = std::string(16, 's'); }, kMeta},
        {"NUL in serial", [](auto &c) { c.sensorSerial = std::string("a\0b", 3); }, kMeta},
        {"empty label", [](auto &c) { c.label.clear(); }, kMeta},
        {"64-byte label", [](auto &c) { c.label = std::string(64, 'l'); }, kMeta},
        {"NUL in label", [](auto &c) { c.label = std::string("x\0y", 3); }, kMeta},
        {"metadata before voltage", [](auto &c) { c.points[0].input = 300000.0, c.gain = 0; }, kMeta},
        {"input above limit", [](auto &c) { c.points[0].input = 250000.001; }, kVoltage},
        {"input below limit", [](auto &c) { c.points[1].input = -250000.001; }, kVoltage},
    };
    for (const Case &c : cases) {
        PortableLoadingCalibration record = goodCalibration();
        c.change(record);
        EXPECT_EQ(messageOf([&] { encodePortableCalibration(record); }), c.error) << c.what;
        EXPECT_THROW(encodePortableCalibration(record), std::invalid_argument) << c.what;
    }
    PortableLoadingCalibration limits = goodCalibration();
    // Both limits are themselves allowed, and two points are the least a curve may have.
    limits.points = {{-250000.0, 1.0}, {250000.0, 2.0}};
    EXPECT_NO_THROW(encodePortableCalibration(limits));
}

TEST(DecodePortableCalibration, RefusesEveryNoncanonicalVariant)
{
    const char *kSchema = "Invalid portable calibration schema";
    const char *kText = "Unterminated portable calibration text";
    const char *kMeta = "Invalid portable calibration metadata";
    const char *kNoncanonical = "Noncanonical portable calibration payload";
    struct Case {
        const char *what;
        std::function<void(PortablePayload &)> patch;
        // Null means the payload must be accepted and encode back to the same bytes.
        const char *error;
    };
    // Schema comes first, then the texts, then the rules shared with encoding, and the canonical
    // form last. The empty serial shows that last step: p[32] = 0 leaves old text behind the NUL,
    // yet the metadata message wins. Offsets 128 and 144 are the inputs of the second and third
    // points, so -1000.5 at 128 repeats the first input.
    const Case cases[] = {
        {"schema 0", [](auto &p) { p[0] = 0; }, kSchema},
        {"schema 257", [](auto &p) { p[1] = 1; }, kSchema},
        {"schema high byte", [](auto &p) { p[3] = 0x80; }, kSchema},
        {"one point", [](auto &p) { p[4] = 1; }, kSchema},
        {"twelve points", [](auto &p) { p[4] = 12; }, kSchema},
        {"conditions flag 2", [](auto &p) { p[7] = 2; }, kSchema},
        {"gain high byte", [](auto &p) { p[13] = 1; }, kSchema},
        {"wiring 2", [](auto &p) { p[14] = 2; }, kSchema},
        {"serial fills its field", [](auto &p) { std::memset(&p[32], 'S', 16); }, kText},
        {"label fills its field", [](auto &p) { std::memset(&p[48], 'L', 64); }, kText},
        {"schema before text", [](auto &p) { p[14] = 2, std::memset(&p[32], 'S', 16); }, kSchema},
        {"text before metadata", [](auto &p) { std::memset(&p[48], 'L', 64), p[12] = 16; }, kText},
        {"gain 16", [](auto &p) { p[12] = 16; }, kMeta},
        {"sensor direction 2", [](auto &p) { p[15] = 2; }, kMeta},
        {"load direction 0", [](auto &p) { p[5] = 0; }, kMeta},
        {"table id 0", [](auto &p) { std::memset(&p[8], 0, 4); }, kMeta},
        {"empty serial", [](auto &p) { p[32] = 0; }, kMeta},
        {"unit 59", [](auto &p) { p[6] = 59; }, "请选择传感器单位"},
        {"NaN sensitivity", [](auto &p) { putDouble(p, 16, std::nan("")); },
         "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
        {"equal point inputs", [](auto &p) { putDouble(p, 128, -1000.5); },
         "加载点的原始码或载荷重复，无法建立标定曲线"},
        {"voltage beyond limit", [](auto &p) { putDouble(p, 144, 250000.5); }, "Portable voltage out of range"},
        {"points descending",
         [](auto &p) {
             // The copy keeps the original bytes, since the first memcpy overwrites a point that
             // the second still needs. The inputs become 200000, 0, -1000.5: a valid record in an
             // order that encoding does not write.
             PortablePayload copy = p;
             std::memcpy(&p[112], &copy[144], 16);
             std::memcpy(&p[144], &copy[112], 16);
         },
         kNoncanonical},
        {"byte after the label's NUL", [](auto &p) { p[100] = 1; }, kNoncanonical},
        {"byte after the serial's NUL", [](auto &p) { p[46] = 'x'; }, kNoncanonical},
        {"byte after the last point", [](auto &p) { p[160] = 1; }, kNoncanonical},
        {"last byte", [](auto &p) { p[287] = 1; }, kNoncanonical},
        {"wiring flag set differently is canonical", [](auto &p) { p[14] = 0; }, nullptr},
        {"negative zero input is canonical", [](auto &p) { putDouble(p, 128, -0.0); }, nullptr},
    };
    const PortablePayload good = encodePortableCalibration(goodCalibration());
    // The patches at 128, 144 and 160 assume exactly three stored points; with another count they
    // would hit something else.
    ASSERT_EQ(good[4], 3);
    for (const Case &c : cases) {
        PortablePayload payload = good;
        c.patch(payload);
        if (!c.error) {
            // Comparing bytes matters for the negative zero row: -0.0 compares equal to 0.0 as a
            // double, and the sign bit alone shows whether it was kept.
            EXPECT_EQ(encodePortableCalibration(decodePortableCalibration(payload)), payload) << c.what;
            continue;
        }
        EXPECT_EQ(messageOf([&] { decodePortableCalibration(payload); }), c.error) << c.what;
        EXPECT_THROW(decodePortableCalibration(payload), std::invalid_argument) << c.what;
    }
}

}  // namespace
}  // namespace tamrel::rx7200
