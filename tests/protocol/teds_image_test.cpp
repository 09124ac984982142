// The TEDS image encoder: an image derived by hand from the memory layout,
// every validation message, round trips through the decoder over a table of
// descriptions, the clamps of every bit field, and the user-data text.
#include "protocol/teds_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/units.h"
#include "protocol/teds.h"
#include "support/throws.h"

namespace tamrel::rx7200 {
namespace {

using test::messageOf;
using test::throwsExactly;

// Shared by the rows below whose ends are equal, falling, NaN or infinite, and also by those where
// only the conversion to binary32 makes the range unusable.
constexpr const char *kBadRange = "TEDS 量程上限必须大于下限";
constexpr const char *kBadSensitivity = "TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间";

// Baseline description that the tests copy and then change. kLoadCellImage is worked out from
// exactly these values, so changing one here means working out the affected bits, and the checksum
// of their page, again.
TedsBridgeDescription loadCell()
{
    TedsBridgeDescription s;
    s.manufacturerId = kTamrelManufacturerId;
    s.modelNumber = 7200;
    s.versionLetter = 'C';
    s.versionNumber = 2;
    s.serialNumber = 123456;
    s.manufacturerText = "Acme Sensors";
    s.modelText = "LC-5K";
    s.typeText = "load cell";
    s.unitCode = 47;  // kN
    s.minPhysical = -5.0;
    s.maxPhysical = 5.0;
    s.sensitivityMvPerV = 2.5;
    s.bridgeType = 2;
    s.impedanceOhms = 350.0;
    // Response time is stored as an exponent: the decoded value is 1e-6 * 1.3^code seconds. For
    // 0.001 s, log(1000) / log(1.3) is about 26.3, so code 26 is stored and about 0.000917 s comes
    // back. The largest code, 63, gives about 15.1 s.
    s.responseTimeSeconds = 0.001;
    // Voltages are stored in steps of 0.1 V starting at 0.1 V, so 5 V is (5 - 0.1) / 0.1 = 49.
    // Impedance uses the same rule in ohms: 350 becomes 3499.
    s.excitationNominalVolts = 5.0;
    s.excitationMinVolts = 1.0;
    s.excitationMaxVolts = 10.0;
    // A day count: 9000 days after 1 January 1998 is 23 August 2022, the date text expected from
    // the decoder below.
    s.calibrationDate = 9000;
    s.calibrationInitials = "ABC";
    s.calibrationPeriodDays = 365;
    s.measurementId = 12;
    return s;
}

// loadCell() as a 128-byte memory, worked out from the layout:
//  0-7      Basic TEDS: manufacturer 1188 (bits 0-13), model 7200 (14-28),
//           letter C = 3 (29-33), version 2 (34-39), serial 123456 (40-63)
//  8        checksum of bytes 0-31
//  9        stream byte 0: selector 0, template 33 -> 0x84
//  10       unit 4 (N; kN is stored as newtons) << 2 -> 0x10
//  11-14    -5000.0f = C59C4000;  15-18  5000.0f = 459C4000
//  19       representation 2 in bits 0-1, then -0.0025 V/V (BB23D70A) from bit 82
//  ...      0.0025 V/V (3B23D70A), full bridge, 350 ohm (3499), response code
//           26, excitation 5 V (49), 1 V (9), 10 V (99), date 9000, initials
//           ABC (1, 2, 3), period 365, location 12, user-data selector 3 and
//           "MFR=Acme Sensors;MODEL=LC-5K;TYPE=load cell;UNIT=kN" from bit 255
//  32, 64, 96  checksums of pages 1-3; the stream goes on after each
const TedsImage kLoadCellImage{
    0xA4, 0x04, 0x08, 0x67, 0x08, 0x40, 0xE2, 0x01, 0x1B, 0x84, 0x10, 0x00, 0x40, 0x9C, 0xC5, 0x00,
    0x40, 0x9C, 0x45, 0x2A, 0x5C, 0x8F, 0xEC, 0x2A, 0x5C, 0x8F, 0xEC, 0xB8, 0xDA, 0x80, 0x16, 0x23,
    0x43, 0xC1, 0x18, 0x94, 0x91, 0x20, 0x46, 0x5B, 0x30, 0xE0, 0xA6, 0x51, 0xDA, 0x0B, 0x8E, 0xDB,
    0x65, 0xD0, 0xB4, 0xEC, 0x9E, 0xBF, 0xE5, 0xF3, 0x5D, 0xF3, 0x49, 0x2C, 0x32, 0x7B, 0xCC, 0x61,
    0xA5, 0xAB, 0xB6, 0xDC, 0x51, 0xB3, 0xD0, 0x62, 0x8F, 0xFD, 0x0E, 0x93, 0x41, 0xE3, 0x32, 0x9B,
    0xBD, 0xAB, 0x3A, 0x93, 0xD4, 0xDE, 0xDA, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Reads the first eight bytes as one little-endian number, so that fields crossing byte borders
// can be taken out by shift and mask. In kLoadCellImage the first two bytes, A4 04, give 0x04A4 =
// 1188, the manufacturer ID.
std::uint64_t basicTeds(const TedsImage &image)
{
    std::uint64_t v = 0;
    // The byte must be widened before the shift: it would otherwise be promoted only to int, and
    // shifts of up to 56 bits would be undefined.
    for (std::size_t i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(image[i]) << (8 * i);
    return v;
}

// Builds the binary32 pattern from little-endian bytes, whatever the byte order of the host: 00 40
// 9C 45 becomes 0x459C4000, which is 5000.0f. The four bytes must lie next to each other in the
// image and not span a checksum byte (32, 64 or 96), because nothing is skipped here. The two
// physical ends at 11 and 15 meet this; the electrical values that follow are not byte-aligned and
// cannot be read this way.
float floatAt(const TedsImage &image, std::size_t at)
{
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(image[at + i]) << (8 * i);
    return std::bit_cast<float>(bits);
}

// Checks that the bytes of a 32-byte page, its checksum included, add up to a multiple of 256, so
// the position of the checksum does not matter here. In page 0 of kLoadCellImage the other 31
// bytes add up to 3045; the checksum 0x1B = 27 brings that to 3072 = 12 * 256. A page of zeros
// balances with checksum 0.
void expectBalancedPages(const TedsImage &image)
{
    for (std::size_t page = 0; page < 128; page += 32) {
        unsigned sum = 0;
        for (std::size_t i = page; i < page + 32; ++i)
            sum += image[i];
        EXPECT_EQ(sum % 256, 0u) << "page at " << page;
    }
}

// Checks encoder and decoder separately against the same fixed bytes. A round trip alone would
// miss a mistake that both sides share, such as a field shifted equally in writing and reading.
TEST(EncodeTedsBridgeImage, MatchesAnImageWorkedOutByHand)
{
    const TedsImage image = encodeTedsBridgeImage(loadCell());
    for (std::size_t i = 0; i < image.size(); ++i)
        EXPECT_EQ(image[i], kLoadCellImage[i]) << "byte " << i;

    // The input is the hand-made image, not the encoder's output, so these checks still say
    // something about the decoder when the loop above fails.
    const auto t = decodeTedsBridgeTemplate(kLoadCellImage);
    ASSERT_TRUE(t);
    // The memory holds unit 4 and -5000 to 5000 newtons; the decoder must return the original unit
    // 47 and scale the range back to -5 to 5.
    EXPECT_EQ(t->unitCode, 47);
    EXPECT_DOUBLE_EQ(t->minPhysical, -5.0);
    EXPECT_DOUBLE_EQ(t->maxPhysical, 5.0);
    EXPECT_DOUBLE_EQ(t->fullScale, 5.0);
    // 0.0025 V/V has no exact binary32 form, so sensitivity needs a tolerance, while the ends of
    // ±5000 N are exact.
    EXPECT_NEAR(t->sensitivityMvPerV, 2.5, 1e-6);
    EXPECT_EQ(t->bridgeType, 2);
    EXPECT_DOUBLE_EQ(t->impedanceOhms, 350.0);
    EXPECT_DOUBLE_EQ(t->excitationNominalVolts, 5.0);
    EXPECT_EQ(t->calibrationDateText, "2022-08-23");
    EXPECT_EQ(t->calibrationInitials, "ABC");
    EXPECT_EQ(t->manufacturerText, "Acme Sensors");
    EXPECT_EQ(t->modelText, "LC-5K");
    EXPECT_EQ(t->typeText, "load cell");
    EXPECT_EQ(extractTedsTemplateId(kLoadCellImage), 33);
}

// Rows with one bad value tie a rule to its message; rows with two bad values fix which rule is
// tested first. The second part accepts values at the edges, so a limit that moves by one in
// either direction shows up: manufacturer 16 is refused and 17 accepted.
TEST(EncodeTedsBridgeImage, RefusesEachRuleInOrder)
{
    struct Case {
        const char *what;
        std::function<void(TedsBridgeDescription &)> change;
        const char *message;
    };
    const Case cases[] = {
        {"manufacturer 16", [](auto &s) { s.manufacturerId = 16; }, "TEDS 厂商 ID 须在 17 至 16381 之间"},
        {"manufacturer 16382", [](auto &s) { s.manufacturerId = 16382; }, "TEDS 厂商 ID 须在 17 至 16381 之间"},
        {"manufacturer before model",
         [](auto &s) {
             // Both values break a rule, so the message shows that the manufacturer ID is checked
             // before the model number.
             s.manufacturerId = 0;
             s.modelNumber = 40000;
         },
         "TEDS 厂商 ID 须在 17 至 16381 之间"},
        {"model 32768", [](auto &s) { s.modelNumber = 32768; }, "TEDS 型号数字码须在 0 至 32767 之间"},
        {"letter a", [](auto &s) { s.versionLetter = 'a'; }, "TEDS 版本字母须为空或 A–Z"},
        {"letter @", [](auto &s) { s.versionLetter = '@'; }, "TEDS 版本字母须为空或 A–Z"},
        {"version 64", [](auto &s) { s.versionNumber = 64; }, "TEDS 版本号须在 0 至 63 之间"},
        {"serial 2^24", [](auto &s) { s.serialNumber = 16777216; }, "TEDS 序列号须在 0 至 16777215 之间"},
        {"unit 51", [](auto &s) { s.unitCode = 51; },
         "TEDS 物理单位码无效（须为 IEEE 1451.4 0..45 或设备扩展力单位 46..50）"},
        {"unit 255", [](auto &s) { s.unitCode = 255; },
         "TEDS 物理单位码无效（须为 IEEE 1451.4 0..45 或设备扩展力单位 46..50）"},
        {"equal ends", [](auto &s) { s.minPhysical = s.maxPhysical; }, kBadRange},
        {"falling range", [](auto &s) { std::swap(s.minPhysical, s.maxPhysical); }, kBadRange},
        {"NaN range", [](auto &s) { s.maxPhysical = std::nan(""); }, kBadRange},
        {"infinite range", [](auto &s) { s.minPhysical = -HUGE_VAL; }, kBadRange},
        {"range before sensitivity",
         [](auto &s) {
             // Range and sensitivity are both bad; the range message must come first.
             s.maxPhysical = s.minPhysical;
             s.sensitivityMvPerV = 0;
         },
         kBadRange},
        {"sensitivity 0", [](auto &s) { s.sensitivityMvPerV = 0; }, kBadSensitivity},
        {"sensitivity 1000.001", [](auto &s) { s.sensitivityMvPerV = 1000.001; }, kBadSensitivity},
        {"sensitivity -0.0000009", [](auto &s) { s.sensitivityMvPerV = -0.0000009; }, kBadSensitivity},
        {"sensitivity NaN", [](auto &s) { s.sensitivityMvPerV = std::nan(""); }, kBadSensitivity},
        {"bridge type 3", [](auto &s) { s.bridgeType = 3; }, "TEDS 桥型无效"},
        // Values that binary32 cannot hold as given: the image would not decode.
        {"range beyond binary32", [](auto &s) {
             // Unit 4 is newtons and needs no conversion, so 1e39 itself exceeds the largest
             // binary32 value, about 3.4e38.
             s.unitCode = 4;
             s.maxPhysical = 1e39;
         }, kBadRange},
        {"tonnes-force beyond binary32 once in newtons", [](auto &s) {
             // 1e35 would fit in binary32, but one tonne-force is 9806.65 N, which makes about
             // 9.8e38 N. The range therefore has to be checked after the conversion to newtons.
             s.unitCode = 48;
             s.maxPhysical = 1e35;
         }, kBadRange},
        {"range that rounding closes", [](auto &s) {
             // The unit is still kN, so the ends become 1000 N and 1000.000000001 N. Neighbouring
             // binary32 values near 1000 are about 0.00006 apart, so both ends round to 1000 and
             // the stored range would be empty, although the doubles differ.
             s.minPhysical = 1.0;
             s.maxPhysical = 1.0 + 1e-12;
         }, kBadRange},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps one row's change from reaching the next.
        TedsBridgeDescription s = loadCell();
        c.change(s);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { encodeTedsBridgeImage(s); }, c.message));
    }

    // The accepted ends of each rule.
    for (const auto &change : std::vector<std::function<void(TedsBridgeDescription &)>>{
             [](auto &s) { s.manufacturerId = 17; },     [](auto &s) { s.manufacturerId = 16381; },
             [](auto &s) { s.modelNumber = 32767; },     [](auto &s) { s.versionLetter = 0; },
             [](auto &s) { s.versionLetter = ' '; },     [](auto &s) { s.versionLetter = 'Z'; },
             [](auto &s) { s.versionNumber = 63; },      [](auto &s) { s.serialNumber = 16777215; },
             [](auto &s) { s.unitCode = 50; },           [](auto &s) { s.bridgeType = 0; },
             [](auto &s) { s.sensitivityMvPerV = -1000; }}) {
        TedsBridgeDescription s = loadCell();
        change(s);
        // An unexpected refusal appears in the failure output as text other than this marker.
        EXPECT_EQ(messageOf([&] { encodeTedsBridgeImage(s); }), "<no exception>");
    }
}

// What a decoded image must give back for a description.
void expectRoundTrip(const TedsBridgeDescription &description)
{
    // The description must suit an exact comparison: its texts may hold nothing the encoder
    // removes and must fit into the 95 characters of user data. Impedance, excitation and response
    // time are stored in coarse steps and are not compared here; the clamp test covers them.
    const TedsImage image = encodeTedsBridgeImage(description);
    expectBalancedPages(image);
    const auto t = decodeTedsBridgeTemplate(image);
    // A fatal failure leaves only this helper, so a calling loop goes on with its next
    // description.
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->valid);
    EXPECT_EQ(t->unitCode, description.unitCode);
    // The tolerance is relative, because the ranges in the tables run from 1e-5 to 200000: a
    // wanted 5.0 may be off by 5e-6. Rounding to binary32 costs at most about 6e-8 of a value,
    // well inside that. The floor of 1e-30 leaves a tiny tolerance when the wanted value is 0, and
    // a NaN result fails the comparison.
    const auto near = [](double got, double want) {
        return std::fabs(got - want) <= 1e-6 * std::max(std::fabs(want), 1e-30);
    };
    EXPECT_PRED2(near, t->minPhysical, description.minPhysical);
    EXPECT_PRED2(near, t->maxPhysical, description.maxPhysical);
    // Full scale is the larger magnitude of the two ends, not the upper end: -500 to 200 gives
    // 500.
    EXPECT_PRED2(near, t->fullScale, std::max(std::fabs(description.minPhysical), std::fabs(description.maxPhysical)));
    EXPECT_PRED2(near, t->sensitivityMvPerV, description.sensitivityMvPerV);
    EXPECT_EQ(t->bridgeType, description.bridgeType);
    EXPECT_EQ(t->calibrationDate, description.calibrationDate);
    EXPECT_EQ(t->calibrationDateText, tedsDateText(description.calibrationDate));
    EXPECT_EQ(t->manufacturerText, description.manufacturerText);
    EXPECT_EQ(t->modelText, description.modelText);
    EXPECT_EQ(t->typeText, description.typeText);

    // These fields are checked in the raw bits, independently of the decoded template.
    const std::uint64_t basic = basicTeds(image);
    EXPECT_EQ(basic & 0x3FFF, description.manufacturerId);
    EXPECT_EQ((basic >> 14) & 0x7FFF, description.modelNumber);
    // The letter is stored as its place in the alphabet, the low five bits of its ASCII code: 'C'
    // is 0x43 and gives 3. Blank and 0 both stand for no letter and store 0.
    EXPECT_EQ((basic >> 29) & 0x1F, description.versionLetter == ' ' ? 0u : description.versionLetter & 0x1Fu);
    EXPECT_EQ((basic >> 34) & 0x3F, description.versionNumber);
    // No mask is needed, since the serial number fills the top 24 bits.
    EXPECT_EQ(basic >> 40, description.serialNumber);
}

TEST(EncodeTedsBridgeImage, RoundTripsEveryUnitCode)
{
    for (const UnitEntry &u : sensorUnits()) {
        SCOPED_TRACE(u.symbol);
        TedsBridgeDescription s = loadCell();
        s.unitCode = u.code;
        // Deriving the numbers from the code gives each unit its own range and sensitivity, with
        // the range crossing zero. Code 47 gives -67 to 264.5 at 2.85 mV/V.
        s.minPhysical = -20.0 - u.code;
        s.maxPhysical = 100.0 + 3.5 * u.code;
        s.sensitivityMvPerV = 0.5 + 0.05 * u.code;
        expectRoundTrip(s);
    }
}

TEST(EncodeTedsBridgeImage, RoundTripsATableOfDescriptions)
{
    struct Case {
        const char *what;
        std::function<void(TedsBridgeDescription &)> change;
    };
    const Case cases[] = {
        {"as given", [](auto &) {}},
        {"all negative range", [](auto &s) {
             // With both ends below zero, full scale comes from the lower end: 200000, not 50000.
             s.unitCode = 12;
             s.minPhysical = -200000;
             s.maxPhysical = -50000;
         }},
        {"mostly negative, falling output", [](auto &s) {
             // Full scale lies at the negative end and the sensitivity is negative too. In the
             // proportion kLoadCellImage uses, the output runs from +3 mV/V at -500 to -1.2 mV/V
             // at 200, and the decoder must still return -3.
             s.unitCode = 4;
             s.minPhysical = -500;
             s.maxPhysical = 200;
             s.sensitivityMvPerV = -3.0;
         }},
        {"grams-force", [](auto &s) {
             s.unitCode = 46;
             s.minPhysical = 0;
             s.maxPhysical = 500;
         }},
        {"tonnes-force", [](auto &s) {
             s.unitCode = 48;
             s.minPhysical = -30;
             s.maxPhysical = 30;
         }},
        {"ounces-force", [](auto &s) {
             s.unitCode = 49;
             s.maxPhysical = 80;
         }},
        {"millinewtons", [](auto &s) {
             s.unitCode = 50;
             s.minPhysical = 0;
             s.maxPhysical = 250;
         }},
        {"tiny range", [](auto &s) {
             // Small physical and electrical values together: the upper end may be off by only
             // 1e-11 here, and the sensitivity is just twice its lower bound.
             s.unitCode = 17;
             s.minPhysical = 0;
             s.maxPhysical = 1e-5;
             s.sensitivityMvPerV = 0.000002;
         }},
        {"1000 mV/V", [](auto &s) {
             s.unitCode = 4;
             s.minPhysical = 0;
             s.maxPhysical = 1;
             s.sensitivityMvPerV = 1000;
         }},
        {"nothing optional", [](auto &s) {
             // Starts from the type's own defaults instead of loadCell(), so this row also shows
             // that the fields left untouched encode and decode. 17 is the lowest accepted
             // manufacturer ID.
             s = TedsBridgeDescription{};
             s.manufacturerId = 17;
             s.minPhysical = 0;
             s.maxPhysical = 1;
             s.sensitivityMvPerV = 1;
         }},
        {"last calibration day", [](auto &s) { s.calibrationDate = 65535; }},
        {"version letter blank", [](auto &s) {
             // The letter field holds 0 between a model and a version number whose bits are all
             // ones, so a field written one bit too wide or out of place would show.
             s.versionLetter = ' ';
             s.versionNumber = 63;
             s.serialNumber = 16777215;
             s.modelNumber = 32767;
             s.manufacturerId = 16381;
         }},
        {"quarter bridge", [](auto &s) { s.bridgeType = 0; }},
        {"long texts, MFR and MODEL within the 95 characters", [](auto &s) {
             // "MFR=" with 40 characters and ";MODEL=" with 30 make 44 + 37 = 81 characters. The
             // type text of loadCell() would add 15 and reach 96, one too many, so it is cleared;
             // unit 4 avoids a UNIT entry.
             s.manufacturerText = std::string(40, 'M');
             s.modelText = std::string(30, 'x');
             s.typeText.clear();
             s.unitCode = 4;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TedsBridgeDescription s = loadCell();
        c.change(s);
        expectRoundTrip(s);
    }
}

// Unlike the values in the refusal test, these are never rejected: a value outside its field is
// stored as the nearest code, and one between two steps is rounded. 120.04 ohm becomes code 1199
// and reads back as 120.0.
TEST(EncodeTedsBridgeImage, ClampsEveryField)
{
    struct Case {
        const char *what;
        std::function<void(TedsBridgeDescription &)> change;
        std::function<void(const TedsBridgeTemplate &)> check;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"impedance 1e9 ohm", [](auto &s) { s.impedanceOhms = 1e9; },
         [](auto &t) { EXPECT_DOUBLE_EQ(t.impedanceOhms, 262143 * 0.1 + 0.1); }},
        {"impedance 0, negative, NaN",
         [&](auto &s) {
             // Code 0 means 0.1, not 0, so zero, negative and NaN inputs read back as 0.1, the
             // smallest value the field can express.
             s.impedanceOhms = 0;
             s.excitationMinVolts = -3;
             s.excitationMaxVolts = nan;
         },
         [](auto &t) {
             EXPECT_DOUBLE_EQ(t.impedanceOhms, 0.1);
             EXPECT_DOUBLE_EQ(t.excitationMinVolts, 0.1);
             EXPECT_DOUBLE_EQ(t.excitationMaxVolts, 0.1);
         }},
        {"impedance 120.04 ohm", [](auto &s) { s.impedanceOhms = 120.04; },
         [](auto &t) { EXPECT_DOUBLE_EQ(t.impedanceOhms, 120.0); }},
        {"excitation 0.05 V and 60 V",
         [](auto &s) {
             // The excitation field has nine bits, so its range is 0.1 V (code 0) to 51.2 V (code
             // 511).
             s.excitationNominalVolts = 0.05;
             s.excitationMaxVolts = 60;
         },
         [](auto &t) {
             EXPECT_DOUBLE_EQ(t.excitationNominalVolts, 0.1);
             EXPECT_DOUBLE_EQ(t.excitationMaxVolts, 511 * 0.1 + 0.1);
         }},
        {"response time 1000 s", [](auto &s) { s.responseTimeSeconds = 1000; },
         [](auto &t) { EXPECT_DOUBLE_EQ(t.responseTimeSeconds, 1e-6 * std::pow(1.3, 63)); }},
        {"response time below 1 us", [](auto &s) { s.responseTimeSeconds = 1e-7; },
         [](auto &t) { EXPECT_DOUBLE_EQ(t.responseTimeSeconds, 1e-6); }},
        {"response time NaN", [&](auto &s) { s.responseTimeSeconds = nan; },
         [](auto &t) { EXPECT_DOUBLE_EQ(t.responseTimeSeconds, 1e-6); }},
        {"response time 1 ms", [](auto &s) { s.responseTimeSeconds = 0.001; },
         [](auto &t) { EXPECT_DOUBLE_EQ(t.responseTimeSeconds, 1e-6 * std::pow(1.3, 26)); }},
        {"period and location beyond their fields",
         [](auto &s) {
             // The fields are 12 and 11 bits wide. Simply cutting off the upper bits would turn
             // 5000 into 904 and 3000 into 952; the largest code is expected instead.
             s.calibrationPeriodDays = 5000;
             s.measurementId = 3000;
         },
         [](auto &t) {
             EXPECT_EQ(t.calibrationPeriodDays, 4095);
             EXPECT_EQ(t.measurementId, 2047);
         }},
        {"period and location at their limits",
         [](auto &s) {
             // The largest codes are valid values of their own and must pass unchanged.
             s.calibrationPeriodDays = 4095;
             s.measurementId = 2047;
         },
         [](auto &t) {
             EXPECT_EQ(t.calibrationPeriodDays, 4095);
             EXPECT_EQ(t.measurementId, 2047);
         }},
        {"initials in lower case, a digit, a fourth letter", [](auto &s) { s.calibrationInitials = "ab1x"; },
         [](auto &t) { EXPECT_EQ(t.calibrationInitials, "AB"); }},
        {"one initial after a blank", [](auto &s) { s.calibrationInitials = " q"; },
         [](auto &t) { EXPECT_EQ(t.calibrationInitials, " Q"); }},
        {"no initials", [](auto &s) { s.calibrationInitials.clear(); },
         [](auto &t) { EXPECT_EQ(t.calibrationInitials, ""); }},
    };
    // The rows with initials show three letter places: lower case is raised, a digit becomes a
    // blank and a fourth letter is dropped. Blanks at the end vanish on reading, but one in front
    // stays, so " q" gives " Q".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TedsBridgeDescription s = loadCell();
        c.change(s);
        const auto t = decodeTedsBridgeTemplate(encodeTedsBridgeImage(s));
        ASSERT_TRUE(t);
        c.check(*t);
    }
}

// User data is a list of KEY=value entries joined by semicolons. A value therefore loses any ';'
// or '=' of its own, as well as control characters and blanks at its ends; if nothing is left, its
// entry is omitted. The 95-character limit counts the key too: "MFR=" leaves room for 91
// characters.
TEST(EncodeTedsBridgeImage, UserDataEntries)
{
    struct Case {
        const char *what;
        std::function<void(TedsBridgeDescription &)> change;
        std::string text;
    };
    const Case cases[] = {
        {"separators removed", [](auto &s) { s.manufacturerText = "Acme;Co=1"; }, "MFR=AcmeCo1"},
        {"blanks and controls", [](auto &s) { s.manufacturerText = "  Ac\tme\x01  "; }, "MFR=Acme"},
        {"only separators", [](auto &s) { s.manufacturerText = " ;= "; }, ""},
        {"three entries", [](auto &s) {
             // The entries come in a fixed order, with UNIT after TYPE as the next row shows.
             s.manufacturerText = "A";
             s.modelText = "B";
             s.typeText = "C";
         }, "MFR=A;MODEL=B;TYPE=C"},
        {"extended unit", [](auto &s) {
             // An extended force unit adds its own entry, because the unit field in the image can
             // only say newtons.
             s.unitCode = 47;
             s.typeText = "ring";
         }, "TYPE=ring;UNIT=kN"},
        {"95 characters kept", [](auto &s) { s.manufacturerText = std::string(200, 'z'); },
         "MFR=" + std::string(91, 'z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TedsBridgeDescription s = loadCell();
        // Unit 4 and empty texts produce no entries, so the expected text holds only what the row
        // itself adds.
        s.unitCode = 4;
        s.manufacturerText.clear();
        s.modelText.clear();
        s.typeText.clear();
        c.change(s);
        const auto t = decodeTedsBridgeTemplate(encodeTedsBridgeImage(s));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->extensionText, c.text);
    }

    // Without any entry: the selector (stream bits 253-254, image byte 41)
    // and nothing after it.
    TedsBridgeDescription bare = loadCell();
    bare.unitCode = 4;
    bare.manufacturerText.clear();
    bare.modelText.clear();
    bare.typeText.clear();
    // The measurement location ends in the low five bits of byte 41, right before the selector; 0
    // keeps those bits clear.
    bare.measurementId = 0;
    const TedsImage image = encodeTedsBridgeImage(bare);
    // Page 0 carries 23 stream bytes, or 184 bits, and page 1 resumes at byte 33. Stream bit 253
    // is thus bit 69 of that page, which is bit 5 of byte 41; selector 3 there gives 3 << 5 =
    // 0x60.
    EXPECT_EQ(image[41], 0x60);
    // Bytes 64 and 96 are checksums, not stream data, so they are exempt.
    for (std::size_t i = 42; i < 128; ++i)
        EXPECT_TRUE(i % 32 == 0 || image[i] == 0) << "byte " << i;
}

// Byte 8 of a paged image is a checksum; in some images it looks like
// another standard template. The template at byte 9 must still be found.
TEST(EncodeTedsBridgeImage, ChecksumThatLooksLikeATemplateIsNotTakenForOne)
{
    std::optional<TedsImage> misleading;
    // Only the serial number varies; it lies in page 0 and so shifts the checksum in byte 8.
    // Serial 146 is the first to fit: the other bytes add up to 2900, the checksum is 172, and 172
    // >> 2 reads as template 43.
    for (std::uint32_t serial = 0; serial < 1000 && !misleading; ++serial) {
        TedsBridgeDescription s = loadCell();
        s.serialNumber = serial;
        const TedsImage image = encodeTedsBridgeImage(s);
        // Reads a two-bit selector and an eight-bit template number as if the stream began at byte
        // 8 instead of byte 9.
        const auto id = static_cast<std::uint8_t>((image[8] >> 2) | (image[9] << 6));
        if ((image[8] & 0x03) == 0 && id >= 25 && id <= 43 && id != 33)
            misleading = image;
    }
    // Without a misleading image the checks below would prove nothing, so the search itself must
    // succeed.
    ASSERT_TRUE(misleading);
    EXPECT_EQ(extractTedsTemplateId(*misleading), 33);
    // Only the first page of it, as firmware before 0.17.17 reports it.
    const std::vector<std::uint8_t> firstHalf(misleading->begin(), misleading->begin() + 64);
    EXPECT_EQ(extractTedsTemplateId(firstHalf), 33);
    // The user-data text runs past byte 64 and is cut off here; decoding must succeed all the
    // same.
    EXPECT_TRUE(decodeTedsBridgeTemplate(firstHalf));
}

TEST(EncodeTedsBridgeImage, StoresAnExtendedForceUnitAsNewtons)
{
    TedsBridgeDescription s = loadCell();
    s.unitCode = 47;
    s.minPhysical = 0;
    s.maxPhysical = 5;
    // With the texts empty, UNIT=kN is the only entry left in the user data.
    s.manufacturerText.clear();
    s.modelText.clear();
    s.typeText.clear();
    const TedsImage image = encodeTedsBridgeImage(s);
    // The two low bits of byte 10 are the top of the template number, so the unit code starts at
    // bit 2.
    EXPECT_EQ(image[10] >> 2, 4);  // unit N
    // Exact comparison is sound: 0 and 5000 both have exact binary32 forms.
    EXPECT_EQ(floatAt(image, 11), 0.0f);
    EXPECT_EQ(floatAt(image, 15), 5000.0f);
    const auto t = decodeTedsBridgeTemplate(image);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->extensionText, "UNIT=kN");
    EXPECT_EQ(t->unitCode, 47);
    EXPECT_DOUBLE_EQ(t->maxPhysical, 5.0);
}

// Rounding to binary32 pushes many sensitivities at a bound just outside it;
// the encoder must still accept them and write an image that decodes.
TEST(EncodeTedsBridgeImage, SensitivityAtItsBoundsStillDecodes)
{
    // Chosen for awkward rounding: decimal fractions such as 0.1, ratios such as -1 to 3, a range
    // wholly below zero and ends of very different size.
    const std::pair<double, double> ranges[] = {{0, 1000}, {-1, 3},  {-7, 3},    {0, 0.1},    {-123.456, 789.012},
                                                {-3, -1},  {0, 1},   {-0.3, 0.7}, {1e-3, 7e4}};
    for (const auto &[low, high] : ranges) {
        // Both bounds with both signs, which makes 36 combinations with the nine ranges.
        for (const double s : {0.000001, -0.000001, 1000.0, -1000.0}) {
            SCOPED_TRACE(testing::Message() << low << ".." << high << " at " << s);
            TedsBridgeDescription description = loadCell();
            // Newtons are stored as given, so no unit conversion adds rounding of its own.
            description.unitCode = 4;
            description.minPhysical = low;
            description.maxPhysical = high;
            description.sensitivityMvPerV = s;
            const auto t = decodeTedsBridgeTemplate(encodeTedsBridgeImage(description));
            ASSERT_TRUE(t);
            // The tolerance scales with the bound: 0.001 at 1000, but 1e-12 at 0.000001, where a
            // fixed tolerance could hide a completely wrong value.
            EXPECT_NEAR(t->sensitivityMvPerV, s, std::fabs(s) * 1e-6);
        }
    }
}

}  // namespace
}  // namespace tamrel::rx7200
