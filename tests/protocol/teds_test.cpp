// TEDS decoding: the summary and page frames, the template search, and the
// bridge template on images built bit by bit here from the memory layout.
#include "protocol/teds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/frame_encoders.h"
#include "protocol/framing.h"
#include "support/throws.h"

namespace tamrel::rx7200 {
namespace {

using frames::Bytes;
using test::throwsExactly;

// A template stream written field by field, least significant bit first.
struct Stream {
    // Every bit starts at zero, so a field that a test never writes reads as 0. The size is fixed
    // here and the put methods never grow the stream.
    explicit Stream(std::size_t bytes) : data(bytes, 0) {}

    // Overwrites the field's bits.
    Stream &put(std::size_t at, unsigned width, std::uint64_t value)
    {
        // Bit i of the value goes to stream bit at + i, so a field may start inside a byte and run
        // across several. The unit field starts at bit 10: unit 4 has only its bit 2 set, which
        // lands on stream bit 12, that is bit 4 of byte 1, giving 0x10.
        for (unsigned i = 0; i < width; ++i) {
            // The checked access throws when a field runs past the end, so a stream sized too
            // small for its fields fails the test and does not write outside the vector.
            std::uint8_t &byte = data.at((at + i) / 8);
            const auto bit = static_cast<std::uint8_t>(1u << ((at + i) % 8));
            // Zero bits are cleared as well as one bits set. Tests rely on this when they build a
            // valid stream and then put another value over one field.
            byte = static_cast<std::uint8_t>((value >> i) & 1u ? byte | bit : byte & ~bit);
        }
        return *this;
    }
    // The float's IEEE bit pattern is written, not its numeric value: 1000.0f goes in as
    // 0x447A0000, lowest bit first.
    Stream &putFloat(std::size_t at, float value) { return put(at, 32, std::bit_cast<std::uint32_t>(value)); }
    Stream &putText(std::size_t at, const std::string &text)
    {
        // Characters are packed seven bits apart with no gap and no terminator, so character i
        // starts at bit at + 7 * i. Text put at bit 255 has its second character at bit 262,
        // inside the same byte as the end of the first.
        for (std::size_t i = 0; i < text.size(); ++i)
            put(at + 7 * i, 7, static_cast<unsigned char>(text[i]));
        return *this;
    }

    std::vector<std::uint8_t> data;
};

// Selector 0, template 33, unit, physical range, representation 2 and the
// electrical range in V/V: the mandatory bits 0-145.
Stream bridge(std::size_t bytes, unsigned unit, float minPhysical, float maxPhysical, float minVolts, float maxVolts)
{
    Stream s(bytes);
    // Template 33 shifted past the two selector bits is 33 << 2 = 0x84, so stream byte 0 is 0x84
    // and the two upper template bits in byte 1 stay zero. The search tests look for this same
    // byte.
    s.put(0, 2, 0).put(2, 8, 33).put(10, 6, unit);
    s.putFloat(16, minPhysical).putFloat(48, maxPhysical);
    s.put(80, 2, 2);
    // The last float ends at bit 145, so the caller needs at least 19 bytes (152 bits). With 18
    // bytes (144 bits) the write would throw.
    s.putFloat(82, minVolts).putFloat(114, maxVolts);
    return s;
}

// A plain memory: eight bytes of Basic TEDS (here zero but for byte 0, so
// that the first 32 bytes never balance like a paged memory), then the stream.
std::vector<std::uint8_t> plain(const Stream &s)
{
    std::vector<std::uint8_t> image(8, 0);
    image[0] = 0x11;
    // The stream starts at image byte 8, so stream byte k is image byte 8 + k. Tests that patch a
    // finished image count from there.
    image.insert(image.end(), s.data.begin(), s.data.end());
    return image;
}

// A stream with every block: bridge fields, calibration block and user data.
Stream full(std::size_t bytes, const std::string &text)
{
    Stream s = bridge(bytes, 4, 0.0f, 1000.0f, 0.0f, 0.002f);
    // Resistance and excitation codes count tenths from 0.1, so 3499 stands for (3499 + 1) / 10 =
    // 350 ohm, and 49, 9 and 99 for 5, 1 and 10 V. The response code is an exponent: 26 gives 1e-6
    // * 1.3^26 seconds.
    s.put(146, 2, 2).put(148, 18, 3499).put(166, 6, 26).put(172, 9, 49).put(181, 9, 9).put(190, 9, 99);
    s.put(199, 16, 9000).put(215, 5, 1).put(220, 5, 2).put(225, 5, 3).put(230, 12, 365).put(242, 11, 12);
    // Selector 3 announces text, and its first character starts at bit 255, right behind the two
    // selector bits.
    s.put(253, 2, 3).putText(255, text);
    return s;
}

std::optional<TedsBridgeTemplate> decodeText(const std::string &text, unsigned unit = 4, float maxPhysical = 1000.0f)
{
    // The bit count is rounded up to whole bytes and one byte is added, so at least eight zero
    // bits follow the text and the decoder meets a complete NUL character. Seven characters end at
    // bit 304, which is 38 bytes, and the stream gets 39.
    Stream s = full((255 + 7 * text.size() + 7) / 8 + 1, text);
    // These overwrite the unit and the upper physical end that full() has already written, and
    // must come before plain() copies the stream into the image.
    s.put(10, 6, unit).putFloat(48, maxPhysical);
    return decodeTedsBridgeTemplate(plain(s));
}

// A template id of 0 means that the firmware found none, which is what makes decodeTeds search the
// image itself. Tests that want no search pass or patch in another id.
Bytes summary(std::vector<std::uint8_t> image, std::uint8_t templateId = 0)
{
    frames::TedsSummary s;
    s.templateId = templateId;
    s.image = std::move(image);
    return frames::encodeTedsSummary(s);
}

// Every field a decoded template carries.
void expectSameTemplate(const TedsBridgeTemplate &a, const TedsBridgeTemplate &b)
{
    // Non-fatal checks are used so that one run lists every differing field. Exact comparison of
    // the floating point members works because both sides come from the same decoder reading the
    // same field bits.
    EXPECT_EQ(a.unitCode, b.unitCode);
    EXPECT_EQ(a.minPhysical, b.minPhysical);
    EXPECT_EQ(a.maxPhysical, b.maxPhysical);
    EXPECT_EQ(a.minElectricalMvPerV, b.minElectricalMvPerV);
    EXPECT_EQ(a.maxElectricalMvPerV, b.maxElectricalMvPerV);
    EXPECT_EQ(a.fullScale, b.fullScale);
    EXPECT_EQ(a.sensitivityMvPerV, b.sensitivityMvPerV);
    EXPECT_EQ(a.bridgeType, b.bridgeType);
    EXPECT_EQ(a.impedanceOhms, b.impedanceOhms);
    EXPECT_EQ(a.responseTimeSeconds, b.responseTimeSeconds);
    EXPECT_EQ(a.excitationNominalVolts, b.excitationNominalVolts);
    EXPECT_EQ(a.excitationMinVolts, b.excitationMinVolts);
    EXPECT_EQ(a.excitationMaxVolts, b.excitationMaxVolts);
    EXPECT_EQ(a.calibrationDate, b.calibrationDate);
    EXPECT_EQ(a.calibrationDateText, b.calibrationDateText);
    EXPECT_EQ(a.calibrationInitials, b.calibrationInitials);
    EXPECT_EQ(a.calibrationPeriodDays, b.calibrationPeriodDays);
    EXPECT_EQ(a.measurementId, b.measurementId);
    EXPECT_EQ(a.extensionText, b.extensionText);
    EXPECT_EQ(a.manufacturerText, b.manufacturerText);
    EXPECT_EQ(a.modelText, b.modelText);
    EXPECT_EQ(a.typeText, b.typeText);
    EXPECT_EQ(a.valid, b.valid);
}

// A four-byte frame is an error report with its code in byte 1. Everything else must have the
// 44-byte header and then exactly as many image bytes as the header announces, 64 at most.
TEST(DecodeTeds, ErrorReportsAndFrameShapes)
{
    const TedsReadout error = decodeTeds(Bytes{0x84, 0x03, 0x00, 0x00});
    EXPECT_TRUE(error.present);
    EXPECT_EQ(error.errorCode, 3);
    EXPECT_TRUE(error.image.empty());
    EXPECT_FALSE(error.bridge);

    struct Case {
        const char *what;
        Bytes frame;
        const char *message;
    };
    // A 32-byte image makes a frame of 44 + 32 = 76 bytes. One byte is taken off here and one
    // added below, so the length has to match in both directions.
    Bytes ofLength75 = summary(std::vector<std::uint8_t>(32, 0));
    ofLength75.pop_back();
    Bytes ofLength77 = summary(std::vector<std::uint8_t>(32, 0));
    ofLength77.push_back(0);
    Bytes announces65 = summary(std::vector<std::uint8_t>(65, 0));
    const Case cases[] = {
        {"three bytes", {0x84, 0x03, 0x00}, "Unexpected TEDS response shape"},
        {"another kind", {0x85, 0x03, 0x00, 0x00}, "Unexpected TEDS response shape"},
        {"five-byte error report", {0x84, 0x03, 0x00, 0x00, 0x00}, "Unexpected short TEDS error frame"},
        {"success shorter than 44", Bytes(43, 0x00), "Truncated TEDS frame"},
        {"n = 32 in 75 bytes", ofLength75, "TEDS payload length mismatch"},
        {"n = 32 in 77 bytes", ofLength77, "TEDS payload length mismatch"},
        {"n = 65", announces65, "TEDS payload length mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes frame = c.frame;
        // The 43-byte case is built from zeros and would be turned away for its kind byte. Setting
        // the kind lets it get as far as the length check that the case is about. No other case
        // has 43 bytes.
        if (frame.size() == 43)
            frame[0] = FRAME_TEDS;
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { decodeTeds(frame); }, c.message));
    }
    // The accepted side of the limit: 64 image bytes pass where 65 were refused above.
    EXPECT_EQ(decodeTeds(summary(std::vector<std::uint8_t>(32, 0))).image.size(), 32u);
    EXPECT_EQ(decodeTeds(summary(std::vector<std::uint8_t>(64, 0))).image.size(), 64u);
}

TEST(DecodeTeds, ReadsEverySummaryFieldAtItsOffset)
{
    // The smallest header plus a three-byte image. Neighbouring bytes get different values, so a
    // wrong offset or a swapped byte order changes an expected number.
    Bytes f(44 + 3, 0);
    f[0] = 0x84;
    f[2] = 0x2D;                    // family
    f[3] = 36;                      // template
    f[4] = 0x34, f[5] = 0x12;       // manufacturer
    f[6] = 0x78, f[7] = 0x56;       // model
    f[8] = 'Z';
    f[9] = 63;
    f[10] = 0x80;                   // flag
    // Numbers are little endian, and the serial number takes three bytes: 0x56, 0x34, 0x12 read
    // back as 0x123456.
    f[11] = 0x56, f[12] = 0x34, f[13] = 0x12;
    for (std::size_t i = 0; i < 20; ++i)
        f[14 + i] = static_cast<std::uint8_t>('a' + i);  // no NUL: all 20 bytes
    for (std::size_t i = 0; i < 8; ++i)
        f[34 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    // Byte 42 announces the image length and has to agree with the three bytes from offset 44 on,
    // otherwise the frame is refused.
    f[42] = 3;
    f[44] = 0xAA, f[45] = 0xBB, f[46] = 0xCC;

    const TedsReadout r = decodeTeds(f);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.errorCode, 0);
    EXPECT_EQ(r.memoryFamily, 0x2D);
    EXPECT_EQ(r.templateId, 36);
    EXPECT_EQ(r.manufacturerId, 0x1234);
    EXPECT_EQ(r.modelNumber, 0x5678);
    EXPECT_EQ(r.versionLetter, 'Z');
    EXPECT_EQ(r.versionNumber, 63);
    EXPECT_TRUE(r.firmwareFlag);
    EXPECT_EQ(r.serialNumber, 0x123456u);
    EXPECT_EQ(r.templateName, "abcdefghijklmnopqrst");
    EXPECT_EQ(r.identifier, 0x8877665544332211u);
    EXPECT_EQ(r.image, (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
    // The bridge is decoded only for template 33, and this frame names 36.
    EXPECT_FALSE(r.bridge);

    // A lower-case letter is not taken as a version letter and reads as 0, without the frame being
    // refused.
    f[8] = 'a';
    f[16] = 0;  // the name ends at the first NUL
    const TedsReadout lower = decodeTeds(f);
    EXPECT_EQ(lower.versionLetter, 0);
    EXPECT_EQ(lower.templateName, "ab");
}

TEST(DecodeTeds, FindsTheTemplateTheFirmwareMissedAndDecodesABridge)
{
    // 2 mV/V over 0-1000 N, template right after the Basic TEDS.
    const std::vector<std::uint8_t> image = plain(bridge(24, 4, 0.0f, 1000.0f, 0.0f, 0.002f));
    // The summary carries template id 0 although the image holds template 33 at byte 8. The
    // decoder therefore finds the template itself and replaces the firmware's text with its own
    // name for it.
    Bytes frame = summary(image);
    std::copy_n("firmware text", 13, frame.begin() + 14);

    const TedsReadout found = decodeTeds(frame);
    EXPECT_EQ(found.templateId, 33);
    EXPECT_EQ(found.templateName, "bridge (load/press)");
    ASSERT_TRUE(found.bridge);
    EXPECT_TRUE(found.bridge->valid);
    EXPECT_NEAR(found.bridge->sensitivityMvPerV, 2.0, 1e-6);

    // A template the firmware names is kept with its text and never searched.
    frame[3] = 36;
    const TedsReadout named = decodeTeds(frame);
    EXPECT_EQ(named.templateId, 36);
    EXPECT_EQ(named.templateName, "firmware text");
    EXPECT_FALSE(named.bridge);

    // Reported as 33 without a usable template: no bridge, no error.
    frame[3] = 33;
    // The maximum is 1000.0f, stored as 00 00 7A 44 in image bytes 14 to 17. Changing the last two
    // to C0 7F makes it 0x7FC00000, a quiet NaN, while template 33 at byte 8 stays readable.
    frame[44 + 16] = 0xC0, frame[44 + 17] = 0x7F;  // maximum physical value (image bytes 14-17) NaN
    const TedsReadout broken = decodeTeds(frame);
    EXPECT_EQ(broken.templateId, 33);
    EXPECT_FALSE(broken.bridge);

    // Fewer than 10 image bytes: nothing to search.
    const TedsReadout tiny = decodeTeds(summary({0, 0, 0, 0, 0, 0, 0, 0, 0x84}));
    // Byte 8 is 0x84, the start of template 33, so only the missing tenth byte keeps it from being
    // found.
    EXPECT_EQ(tiny.templateId, 0);
    EXPECT_EQ(tiny.templateName, "");
}

// The id is the eight bits after the two selector bits, so it is spread over two bytes: six bits
// from the first and two from the next. For 0x84, 0x01 that is 33 plus 1 * 64 = 97. Only ids 25 to
// 43 count, and byte 9 is tried when byte 8 gives nothing, provided a further byte follows it.
TEST(ExtractTedsTemplateId, LooksAtByteEightThenByteNine)
{
    struct Case {
        std::vector<std::uint8_t> tail;  // bytes from 8 on, after eight zero bytes
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{0x84}, 0},                 // 9 bytes: too short
        {{0x84, 0x00}, 33},
        {{0x85, 0x00}, 0},           // selector 1, and byte 9 cannot start a template in 10 bytes
        {{0x85, 0x84, 0x00}, 33},    // found at byte 9
        {{0x84, 0x01}, 0},           // byte 9 adds 64: 97 is not a standard template
        {{0x60, 0x00, 0x00}, 0},     // 24
        {{0x64, 0x00, 0x00}, 25},
        {{0xAC, 0x00, 0x00}, 43},
        {{0xB0, 0x00, 0x00}, 0},     // 44
        {{0x00, 0x64, 0x00}, 25},    // template 0 at byte 8 is none; 25 at byte 9
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> image(8, 0);
        image.insert(image.end(), c.tail.begin(), c.tail.end());
        // The trace prints the whole image, since the cases have no names of their own.
        SCOPED_TRACE(testing::PrintToString(image));
        EXPECT_EQ(extractTedsTemplateId(image), c.expected);
    }
}

TEST(DecodeTedsPage, ChecksEveryFieldRule)
{
    // Builds a page reply in which only the arguments vary. The error code is a fixed 7, so the
    // good page below also shows that a non-zero code is handed on and does not make the decoder
    // throw. Data bytes count up from 1, so the last one equals the length.
    const auto page = [](std::uint16_t sequence, std::uint8_t index, std::size_t length, std::uint16_t total) {
        frames::TedsPageReply p;
        p.errorCode = 7;
        p.sequence = sequence;
        p.page = index;
        p.totalLength = total;
        for (std::size_t i = 0; i < length; ++i)
            p.data.push_back(static_cast<std::uint8_t>(i + 1));
        return frames::encodeTedsPage(p);
    };
    // The sequence number needs both of its bytes, and page 1 with 64 of 128 bytes sits at the
    // upper limit of page, length and total at once.
    const TedsPage good = decodeTedsPage(page(0x1234, 1, 64, 128), 0x1234, 1);
    EXPECT_EQ(good.errorCode, 7);
    EXPECT_EQ(good.page, 1);
    EXPECT_EQ(good.length, 64);
    EXPECT_EQ(good.totalLength, 128);
    ASSERT_EQ(good.data.size(), 64u);
    EXPECT_EQ(good.data.back(), 64);
    EXPECT_TRUE(decodeTedsPage(page(9, 0, 0, 0), 9, 0).data.empty());

    // All broken field rules give this one message. Frames of the wrong size or kind give another,
    // which is checked at the end of the test.
    const auto invalid = [](const Bytes &frame, std::uint16_t sequence, std::uint8_t index) {
        return throwsExactly<std::invalid_argument>([&] { decodeTedsPage(frame, sequence, index); },
                                                    "Invalid RX7200 TEDS page response");
    };
    EXPECT_TRUE(invalid(page(5, 0, 8, 8), 6, 0));        // another request's answer
    EXPECT_TRUE(invalid(page(5, 1, 8, 8), 5, 0));        // another page
    // Request and reply agree on page 2, so it is the page range and not the comparison that
    // refuses it.
    EXPECT_TRUE(invalid(page(5, 2, 8, 8), 5, 2));        // no page 2
    Bytes long65 = page(5, 0, 64, 128);
    // The length is patched in the finished frame, which keeps its size and all other fields, so
    // only the limit of 64 is broken.
    long65[5] = 65;
    EXPECT_TRUE(invalid(long65, 5, 0));
    // The total may be at most 128, two pages of 64 bytes.
    EXPECT_TRUE(invalid(page(5, 0, 8, 129), 5, 0));
    // One reserved byte is set at a time, so a check that left out any of the four would show up
    // by its offset.
    for (std::size_t at = 8; at < 12; ++at) {
        Bytes reserved = page(5, 0, 8, 8);
        reserved[at] = 1;
        EXPECT_TRUE(invalid(reserved, 5, 0)) << "reserved byte " << at;
    }

    Bytes shortFrame = page(5, 0, 8, 8);
    shortFrame.pop_back();
    Bytes otherKind = page(5, 0, 8, 8);
    otherKind[0] = FRAME_TEDS;
    for (const Bytes &f : {shortFrame, otherKind})
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { decodeTedsPage(f, 5, 0); },
                                                         "Unexpected response shape"));
}

// Full scale is the larger magnitude of the two physical ends. Sensitivity is the electrical span
// divided by the physical span, times full scale. Volts per volt in the stream become mV/V, so
// 0.002 over 1000 gives 2.
TEST(DecodeTedsBridgeTemplate, ComputesFullScaleAndSensitivity)
{
    const auto t = decodeTedsBridgeTemplate(plain(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.002f)));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->valid);
    EXPECT_EQ(t->unitCode, 4);
    EXPECT_EQ(t->minPhysical, 0.0);
    EXPECT_EQ(t->maxPhysical, 1000.0);
    EXPECT_EQ(t->fullScale, 1000.0);
    EXPECT_NEAR(t->maxElectricalMvPerV, 2.0, 1e-6);  // 0.002f is not exactly 0.002
    EXPECT_NEAR(t->sensitivityMvPerV, 2.0, 1e-6);

    const auto asymmetric = decodeTedsBridgeTemplate(plain(bridge(19, 12, -500.0f, 200.0f, -0.0025f, 0.001f)));
    ASSERT_TRUE(asymmetric);
    // The range -500 to 200 has full scale 500 from its lower end. The spans are 3.5 mV/V and 700,
    // so the sensitivity is 3.5 / 700 * 500 = 2.5.
    EXPECT_EQ(asymmetric->fullScale, 500.0);
    EXPECT_NEAR(asymmetric->sensitivityMvPerV, 3.5 / 700.0 * 500.0, 1e-6);

    const auto falling = decodeTedsBridgeTemplate(plain(bridge(19, 4, 0.0f, 100.0f, 0.0f, -0.001f)));
    ASSERT_TRUE(falling);
    // A falling electrical range is accepted and keeps its sign, unlike a falling physical range,
    // which is refused in the next test.
    EXPECT_NEAR(falling->sensitivityMvPerV, -1.0, 1e-6);
}

// An image that cannot be used yields an empty optional and no exception. Each case spoils one
// thing in an image that is otherwise complete, and the last lines check values that must still
// pass.
TEST(DecodeTedsBridgeTemplate, BrokenContentGivesNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *what;
        std::vector<std::uint8_t> image;
    };
    // The stream is taken by value, so the change stays in this copy and every case starts from a
    // fresh valid stream.
    const auto with = [](Stream s, std::size_t at, unsigned width, std::uint64_t value) {
        return plain(s.put(at, width, value));
    };
    const std::vector<std::uint8_t> complete = plain(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.002f));  // 27 bytes
    const auto firstBytes = [&](std::ptrdiff_t n) {
        return std::vector<std::uint8_t>(complete.begin(), complete.begin() + n);
    };
    // The first two lengths leave 17 and 18 bytes after the eight of Basic TEDS. Even 18 bytes are
    // 144 bits, two short of the 146 mandatory ones.
    const Case cases[] = {
        {"25 bytes", firstBytes(25)},
        {"26 bytes: 144 bits of stream", firstBytes(26)},
        {"selector 1", with(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.002f), 0, 2, 1)},
        {"template 34", with(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.002f), 2, 8, 34)},
        {"unit 46", plain(bridge(19, 46, 0.0f, 1000.0f, 0.0f, 0.002f))},
        {"unit 63", plain(bridge(19, 63, 0.0f, 1000.0f, 0.0f, 0.002f))},
        {"equal physical ends", plain(bridge(19, 4, 5.0f, 5.0f, 0.0f, 0.002f))},
        {"falling physical range", plain(bridge(19, 4, 10.0f, 5.0f, 0.0f, 0.002f))},
        {"NaN physical", plain(bridge(19, 4, nan, 1000.0f, 0.0f, 0.002f))},
        {"infinite physical", plain(bridge(19, 4, 0.0f, inf, 0.0f, 0.002f))},
        {"representation 1", with(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.002f), 80, 2, 1)},
        {"representation 3", with(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.002f), 80, 2, 3)},
        {"NaN electrical", plain(bridge(19, 4, 0.0f, 1000.0f, nan, 0.002f))},
        {"infinite electrical", plain(bridge(19, 4, 0.0f, 1000.0f, 0.0f, -inf))},
        {"2000 mV/V", plain(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 2.0f))},
        {"no output", plain(bridge(19, 4, 0.0f, 1000.0f, 0.001f, 0.001f))},
        {"below 0.000001 mV/V", plain(bridge(19, 4, 0.0f, 1000.0f, 0.0f, 0.9e-9f))},
        {"huge range, sensitivity overflows", plain(bridge(19, 4, -3e38f, 3e38f, -1.0f, 1.0f))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decodeTedsBridgeTemplate(c.image));
    }
    EXPECT_TRUE(decodeTedsBridgeTemplate(complete));
    // Unit 45 is the last code that a stream may carry, as 46 was refused above. Higher codes such
    // as 47 still appear in results, because the UNIT key in the user text can set them after the
    // template has been read.
    EXPECT_TRUE(decodeTedsBridgeTemplate(plain(bridge(19, 45, 0.0f, 1000.0f, 0.0f, 0.002f))));
    EXPECT_TRUE(decodeTedsBridgeTemplate(plain(bridge(19, 4, 0.0f, 1.0f, 0.0f, 1.0f))));  // 1000 mV/V
}

// The decoder judges by the stream's length which blocks are there. A block that does not fit
// completely is left at its defaults, and the mandatory part remains valid.
TEST(DecodeTedsBridgeTemplate, OptionalAndCalibrationBlocksNeedTheirWholeLength)
{
    const auto cut = [](std::size_t bytes) {
        // The stream is first built long enough for every field and then shortened, because put
        // would throw on fields beyond a shorter end.
        Stream s = full(40, "MFR=X");
        s.data.resize(bytes);
        return decodeTedsBridgeTemplate(plain(s));
    };
    // 152 bits: the mandatory part only.
    const auto mandatory = cut(19);
    ASSERT_TRUE(mandatory);
    // 0xFF marks a missing bridge type, since 0 to 3 are all possible values of the two-bit field.
    EXPECT_EQ(mandatory->bridgeType, 0xFF);
    EXPECT_EQ(mandatory->impedanceOhms, 0.0);
    EXPECT_EQ(mandatory->excitationNominalVolts, 0.0);
    EXPECT_EQ(mandatory->calibrationDate, 0);

    // 200 bits: the bridge fields, not the calibration block (to bit 252).
    const auto withFields = cut(25);
    // The bridge fields end at bit 198, so 25 bytes (200 bits) are the shortest stream that holds
    // them.
    ASSERT_TRUE(withFields);
    EXPECT_EQ(withFields->bridgeType, 2);
    EXPECT_DOUBLE_EQ(withFields->impedanceOhms, 350.0);
    EXPECT_DOUBLE_EQ(withFields->responseTimeSeconds, 1e-6 * std::pow(1.3, 26));
    EXPECT_DOUBLE_EQ(withFields->excitationNominalVolts, 5.0);
    EXPECT_DOUBLE_EQ(withFields->excitationMinVolts, 1.0);
    EXPECT_DOUBLE_EQ(withFields->excitationMaxVolts, 10.0);
    EXPECT_EQ(withFields->calibrationDate, 0);
    EXPECT_EQ(cut(31)->calibrationDate, 0);  // 248 bits

    // 256 bits: the calibration block and the user-data selector, no character.
    const auto calibrated = cut(32);
    // The selector ends at bit 254, which leaves one bit of the 256. The next byte makes 264 bits,
    // enough for the first character in bits 255 to 261 but not for a second.
    ASSERT_TRUE(calibrated);
    EXPECT_EQ(calibrated->calibrationDate, 9000);
    EXPECT_EQ(calibrated->calibrationDateText, "2022-08-23");
    EXPECT_EQ(calibrated->calibrationInitials, "ABC");
    EXPECT_EQ(calibrated->calibrationPeriodDays, 365);
    EXPECT_EQ(calibrated->measurementId, 12);
    EXPECT_EQ(calibrated->extensionText, "");
    EXPECT_EQ(cut(33)->extensionText, "M");

    // Without the bridge fields and the block, user data follows bit 146.
    Stream early = bridge(24, 4, 0.0f, 1000.0f, 0.0f, 0.002f);  // 192 bits
    // With 192 bits the bridge fields do not fit, so bits 146 and 147 are read as the user-data
    // selector and no longer as the bridge type. The text starts at bit 148 and its six characters
    // end at bit 189.
    early.put(146, 2, 3).putText(148, "MFR=AB");
    const auto text = decodeTedsBridgeTemplate(plain(early));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->bridgeType, 0xFF);
    EXPECT_EQ(text->calibrationDate, 0);
    EXPECT_EQ(text->manufacturerText, "AB");
}

// Dates count days from 1998-01-01, and 0 means no date. Day 790 is two years of 365 days, then 31
// days of January and 29 of February, which gives 2000-03-01. For the initials 1 to 26 are A to Z,
// 0 is a space and 27 to 31 add nothing. Trailing spaces are dropped but leading ones stay, so 0,
// 1, 2 becomes " AB".
TEST(DecodeTedsBridgeTemplate, CalibrationDatesAndInitials)
{
    struct Case {
        std::uint16_t date;
        unsigned initials[3];
        const char *dateText;
        const char *initialsText;
    };
    const Case cases[] = {
        {0, {0, 0, 0}, "", ""},
        {1, {3, 0, 0}, "1998-01-02", "C"},
        {9000, {0, 1, 2}, "2022-08-23", " AB"},
        {65535, {26, 27, 31}, "2177-06-06", "Z"},
        {790, {28, 1, 0}, "2000-03-01", "A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        // 32 bytes (256 bits) are enough for the calibration block to be read, and the user-data
        // selector stays 0, so no text is involved.
        Stream s = bridge(32, 4, 0.0f, 1000.0f, 0.0f, 0.002f);
        s.put(199, 16, c.date);
        for (std::size_t k = 0; k < 3; ++k)
            s.put(215 + 5 * k, 5, c.initials[k]);
        const auto t = decodeTedsBridgeTemplate(plain(s));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->calibrationDate, c.date);
        EXPECT_EQ(t->calibrationDateText, c.dateText);
        EXPECT_EQ(t->calibrationInitials, c.initialsText);
    }
}

// Walks the calendar one day at a time from 1998-01-01, independently of the
// decoder's arithmetic, over every day a 16-bit count reaches.
TEST(TedsDateText, ExactForEverySixteenBitDayCount)
{
    EXPECT_EQ(tedsDateText(0), "");
    // The walk starts on the day that count 0 would be. The loop moves on one day before it
    // compares, so count 1 is 1998-01-02.
    int year = 1998;
    unsigned month = 1, day = 1;
    const auto daysIn = [](int y, unsigned m) -> unsigned {
        static const unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The full Gregorian rule is needed: the range runs to 2177 and contains both 2000, a leap
        // year, and 2100, which is not one.
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return m == 2 && leap ? 29 : lengths[m - 1];
    };
    for (unsigned count = 1; count <= 65535; ++count) {
        if (++day > daysIn(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "%04d-%02u-%02u", year, month, day);
        // A fatal check, because one wrong day would usually repeat for all later counts and flood
        // the output.
        ASSERT_EQ(tedsDateText(static_cast<std::uint16_t>(count)), expected) << "day " << count;
    }
}

TEST(DecodeTedsBridgeTemplate, UserDataTextAndItsKeys)
{
    // Entries are separated by semicolons, and empty ones are passed over. Keys match in any
    // letter case, and spaces around keys and values are trimmed.
    const auto t = decodeText("MFR=Acme ;  model = X1 ;;UNIT=KN", 4, 5000.0f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->extensionText, "MFR=Acme ;  model = X1 ;;UNIT=KN");
    EXPECT_EQ(t->manufacturerText, "Acme");
    EXPECT_EQ(t->modelText, "X1");
    EXPECT_EQ(t->typeText, "");
    // UNIT=KN turns a template in newtons, code 4, into kilonewtons, code 47, and divides the
    // physical values by 1000, so 5000 becomes 5. Sensitivity does not move, because span and full
    // scale shrink by the same factor: 2 / 5 * 5 = 2.
    EXPECT_EQ(t->unitCode, 47);
    EXPECT_EQ(t->minPhysical, 0.0);
    EXPECT_DOUBLE_EQ(t->maxPhysical, 5.0);
    EXPECT_DOUBLE_EQ(t->fullScale, 5.0);
    EXPECT_NEAR(t->sensitivityMvPerV, 2.0, 1e-6);  // the electrical values stay

    struct Case {
        std::string text;
        unsigned unit;
        const char *extension;
        const char *manufacturer;
        const char *type;
        std::uint8_t unitAfter;
    };
    // A value starts after the first equals sign, so "a=b" survives whole, and of several entries
    // with one key the last counts. An unknown last UNIT therefore leaves the unit alone even
    // after a known one. The extension text keeps its leading spaces and loses trailing ones. The
    // case with an embedded NUL gives its length of 19, as a plain literal would end at the NUL
    // before the decoder ever saw the rest.
    const Case cases[] = {
        {"UNIT=kN", 5, "UNIT=kN", "", "", 5},  // only a template in newtons changes
        {"UNIT=MN;UNIT=furlong", 4, "UNIT=MN;UNIT=furlong", "", "", 4},  // the last UNIT wins
        {"unit = mN ", 4, "unit = mN", "", "", 50},
        {"UNIT=ozf", 4, "UNIT=ozf", "", "", 49},
        {"=Acme;MFR=;MFR= ;TYPE=x", 4, "=Acme;MFR=;MFR= ;TYPE=x", "", "x", 4},
        {"MFR=A;MFR=B;OTHER=C", 4, "MFR=A;MFR=B;OTHER=C", "B", "", 4},
        {"MFR=a=b", 4, "MFR=a=b", "a=b", "", 4},
        {"  MFR=Acme   ", 4, "  MFR=Acme", "Acme", "", 4},
        {"MF\x01R=Ac\x1fme", 4, "MFR=Acme", "Acme", "", 4},  // control characters skipped
        {"MFR=Ac\tme", 4, "MFR=Acme", "Acme", "", 4},
        {"MFR=Ac\x7fme", 4, "MFR=Ac", "Ac", "", 4},  // DEL ends the text
        {std::string("TYPE=load cell\0junk", 19), 4, "TYPE=load cell", "", "load cell", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto d = decodeText(c.text, c.unit);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->extensionText, c.extension);
        EXPECT_EQ(d->manufacturerText, c.manufacturer);
        EXPECT_EQ(d->typeText, c.type);
        EXPECT_EQ(d->unitCode, c.unitAfter);
    }

    // The selector must be 3 for a text to follow.
    Stream s = full(40, "MFR=Acme");
    // Only the selector changes from 3 to 1. The characters are still in the stream, which shows
    // that the selector alone decides whether they are read.
    s.put(253, 2, 1);
    const auto noText = decodeTedsBridgeTemplate(plain(s));
    ASSERT_TRUE(noText);
    EXPECT_EQ(noText->extensionText, "");
    EXPECT_EQ(noText->manufacturerText, "");
}

// A plain 64-byte memory, every bit placed by hand from the layout:
//  0-7    Basic TEDS: manufacturer 31, model 1, no version, serial 42
//  8      stream byte 0: selector 0, template 33 -> 0x84
//  9      unit 12 (Pa) << 2 -> 0x30
//  10-13  -100000.0f = C7C35000
//  14-17  200000.0f = 48435000
//  18     representation 2, then -0.001f (BA83126F) from bit 82
//  ...    0.002f, half bridge, 120 ohm (1199), response code 0, excitation 10 V
//         (99), 0.1 V (0), 15 V (149), date 65535, initials " AB", period
//         4095, location 2047, selector 3, and 27 characters that fill the
//         memory to its last bit: "mfr = Acme ;model=X1;;TYPE="
const std::vector<std::uint8_t> kPlainImage{
    0x1F, 0x40, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x84, 0x30, 0x00, 0x50, 0xC3, 0xC7, 0x00, 0x50,
    0x43, 0x48, 0xBE, 0x49, 0x0C, 0xEA, 0xBE, 0x49, 0x0C, 0xEC, 0xF4, 0x4A, 0x00, 0x30, 0x06, 0x40,
    0xA5, 0xFF, 0x7F, 0x10, 0xC4, 0xFF, 0xFF, 0xFF, 0xB6, 0x59, 0x0E, 0xEA, 0x81, 0x82, 0xE3, 0x76,
    0x19, 0xB4, 0x6B, 0xBF, 0xC9, 0x65, 0x76, 0x0F, 0x1B, 0xDB, 0xED, 0xA8, 0x59, 0x68, 0xB1, 0x07,
};

// This image does not pass through Stream, so a mistake in bit order shared by the helpers and the
// decoder would show here.
TEST(DecodeTedsBridgeTemplate, HandDerivedPlainMemory)
{
    const auto t = decodeTedsBridgeTemplate(kPlainImage);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->unitCode, 12);
    EXPECT_EQ(t->minPhysical, -100000.0);
    EXPECT_EQ(t->maxPhysical, 200000.0);
    EXPECT_EQ(t->fullScale, 200000.0);
    EXPECT_NEAR(t->minElectricalMvPerV, -1.0, 1e-7);
    EXPECT_NEAR(t->maxElectricalMvPerV, 2.0, 1e-7);
    // The spans are 3 mV/V and 300000 Pa with full scale 200000, so the sensitivity is 3 / 300000
    // * 200000 = 2.
    EXPECT_NEAR(t->sensitivityMvPerV, 2.0, 1e-7);
    EXPECT_EQ(t->bridgeType, 1);
    EXPECT_DOUBLE_EQ(t->impedanceOhms, 120.0);
    // Response code 0 is 1.3^0 = 1, which leaves the base of one microsecond.
    EXPECT_DOUBLE_EQ(t->responseTimeSeconds, 1e-6);
    EXPECT_DOUBLE_EQ(t->excitationNominalVolts, 10.0);
    EXPECT_DOUBLE_EQ(t->excitationMinVolts, 0.1);
    EXPECT_DOUBLE_EQ(t->excitationMaxVolts, 15.0);
    // Date, period and location have all their bits set (16, 12 and 11), so a field read one bit
    // too short or too far along gives another number.
    EXPECT_EQ(t->calibrationDate, 65535);
    EXPECT_EQ(t->calibrationDateText, "2177-06-06");
    EXPECT_EQ(t->calibrationInitials, " AB");
    EXPECT_EQ(t->calibrationPeriodDays, 4095);
    EXPECT_EQ(t->measurementId, 2047);
    // The 27 characters end at bit 255 + 189 = 444 of 448. Fewer than seven bits remain, so the
    // text ends with the memory and without a NUL.
    EXPECT_EQ(t->extensionText, "mfr = Acme ;model=X1;;TYPE=");
    EXPECT_EQ(t->manufacturerText, "Acme");
    EXPECT_EQ(t->modelText, "X1");
    EXPECT_EQ(t->typeText, "");
    EXPECT_EQ(extractTedsTemplateId(kPlainImage), 33);

    // The same memory as the firmware reports it.
    frames::TedsSummary s;
    // The firmware names template 33 itself here, so the bridge is decoded without a search.
    s.manufacturerId = 31;
    s.serialNumber = 42;
    s.templateId = 33;
    s.image = kPlainImage;
    const TedsReadout r = decodeTeds(frames::encodeTedsSummary(s));
    ASSERT_TRUE(r.bridge);
    EXPECT_EQ(r.bridge->modelText, "X1");
}

// Pages of 32 bytes, each balanced by its first byte (byte 8 in the first):
// the stream leaves a checksum out only where its page sums to 0.
TEST(DecodeTedsBridgeTemplate, AssemblesPagesByTheirChecksums)
{
    const std::string text = "MFR=Acme Sensors;MODEL=LC-5K;TYPE=load cell with a long name;UNIT=kN";
    // The first page has 32 - 9 = 23 bytes for the stream and each of the other three has 31,
    // which makes 23 + 3 * 31 = 116.
    const Stream s = full(116, text);
    std::vector<std::uint8_t> paged(128, 0);
    paged[0] = 0x11;
    std::copy_n(s.data.begin(), 23, paged.begin() + 9);
    for (std::size_t page = 1; page < 4; ++page)
        std::copy_n(s.data.begin() + 23 + 31 * static_cast<std::ptrdiff_t>(page - 1), 31,
                    paged.begin() + 32 * static_cast<std::ptrdiff_t>(page) + 1);
    // Sets the byte at the given place so that the page sums to 0 modulo 256. The sum includes
    // that byte's old value, so subtracting it leaves the negated sum of the others and the call
    // may be repeated. If the others sum to 0x130 and the byte was 5, it becomes 5 - 0x135, which
    // is 0xD0, and 0x30 + 0xD0 wraps to 0.
    const auto balance = [](std::vector<std::uint8_t> &image, std::size_t page, std::size_t at) {
        unsigned sum = 0;
        for (std::size_t i = page; i < page + 32 && i < image.size(); ++i)
            sum += image[i];
        image[at] = static_cast<std::uint8_t>(image[at] - sum);
    };
    // The first page keeps its checksum at byte 8, after the Basic TEDS, and the later pages at
    // their first byte. All stream bytes must be in place before this.
    balance(paged, 0, 8);
    for (std::size_t page = 32; page < 128; page += 32)
        balance(paged, page, page);

    // The decoder's reading of a non-paged memory with the stream at byte 9
    // (byte 8 has selector 1, and the first page no longer balances).
    const auto streamAt9 = [](const std::vector<std::uint8_t> &stream) {
        std::vector<std::uint8_t> image(9, 0);
        image[0] = 0x11;
        image[8] = 0x01;
        image.insert(image.end(), stream.begin(), stream.end());
        return decodeTedsBridgeTemplate(image);
    };
    // The end is limited to the image size, so a range may be asked for beyond a shortened image,
    // but its start must lie inside.
    const auto range = [](const std::vector<std::uint8_t> &image, std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(from),
                                         image.begin() + static_cast<std::ptrdiff_t>(std::min(to, image.size())));
    };
    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };

    const auto whole = decodeTedsBridgeTemplate(paged);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->extensionText, text);
    // UNIT=kN begins at character 61, stream bit 682, which is in byte 85, the first byte taken
    // from page 3. Unit 47 thus proves that the last page was joined at the right place.
    EXPECT_EQ(whole->unitCode, 47);
    expectSameTemplate(*whole, *streamAt9(s.data));

    // Page 2 unbalanced: its first byte joins the stream.
    std::vector<std::uint8_t> unbalanced = paged;
    // Flipping one bit of the checksum byte changes the page sum by 32, so the page no longer
    // balances. The 54 bytes from pages 0 and 1 stay put, which covers all numeric fields and the
    // first 25 characters. The rest of the text moves by eight bits.
    unbalanced[64] ^= 0x20;
    const auto shifted = decodeTedsBridgeTemplate(unbalanced);
    ASSERT_TRUE(shifted);
    EXPECT_NE(shifted->extensionText, text);
    expectSameTemplate(*shifted, *streamAt9(join({range(unbalanced, 9, 32), range(unbalanced, 33, 64),
                                                  range(unbalanced, 64, 96), range(unbalanced, 97, 128)})));

    // A short last block is taken whole.
    const std::vector<std::uint8_t> cut = range(paged, 0, 100);
    // 100 bytes leave a last block of four, bytes 96 to 99. Byte 96 was a checksum in the full
    // image but counts as stream data here, because the block is no complete page.
    const auto shortLast = decodeTedsBridgeTemplate(cut);
    ASSERT_TRUE(shortLast);
    expectSameTemplate(*shortLast, *streamAt9(join({range(cut, 9, 32), range(cut, 33, 64), range(cut, 65, 96),
                                                    range(cut, 96, 100)})));

    // A balanced first page without the template at byte 9 falls back to byte 8.
    std::vector<std::uint8_t> balancedPlain = plain(full(56, "MFR=Plain"));
    // Byte 31 of the image is stream byte 23, inside the excitation limits, so balancing there
    // leaves the template start and the text alone. At byte 9 the decoder finds 0x10, which is
    // template 4 and not 33, and so goes back to byte 8.
    balance(balancedPlain, 0, 31);
    const auto fallback = decodeTedsBridgeTemplate(balancedPlain);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->manufacturerText, "Plain");
    // ... and a balanced page with neither gives nothing.
    balancedPlain[8] = 0x01;
    // Byte 8 has just changed, so the page has to be balanced again. Otherwise the case would test
    // an unbalanced page.
    balance(balancedPlain, 0, 31);
    EXPECT_FALSE(decodeTedsBridgeTemplate(balancedPlain));

    // 32 balanced bytes: a 23-byte stream, only the mandatory part.
    std::vector<std::uint8_t> onePage = range(paged, 0, 32);
    const auto first = decodeTedsBridgeTemplate(onePage);
    ASSERT_TRUE(first);
    // 23 bytes are 184 bits, short of the 199 that the bridge fields need, although the full
    // stream they were taken from had them.
    EXPECT_EQ(first->bridgeType, 0xFF);
    EXPECT_EQ(first->calibrationDate, 0);
    EXPECT_NEAR(first->sensitivityMvPerV, 2.0, 1e-6);
}

TEST(TedsNames, CoverTheirTables)
{
    // The calls return C strings, so contents are compared and not pointers. Ids 24 and 44 lie
    // just outside the named range of 25 to 43.
    EXPECT_STREQ(tedsTemplateName(0), "none");
    EXPECT_STREQ(tedsTemplateName(25), "IEPE accel/force");
    EXPECT_STREQ(tedsTemplateName(33), "bridge (load/press)");
    EXPECT_STREQ(tedsTemplateName(43), "charge amp 2");
    EXPECT_STREQ(tedsTemplateName(24), "unknown");
    EXPECT_STREQ(tedsTemplateName(44), "unknown");
    EXPECT_STREQ(tedsManufacturerName(31), "Kistler");
    EXPECT_STREQ(tedsManufacturerName(100), "Unknown");
    EXPECT_STREQ(tedsManufacturerName(kTamrelManufacturerId), "TAMREL");
    EXPECT_STREQ(tedsFamilyName(0x2D), "DS2431/DS28E07");
    EXPECT_STREQ(tedsFamilyName(0x00), "Unknown");
    // Bridge type names are in Chinese: type 2 is a full bridge, and type 3, which the two-bit
    // field can hold, has no name and reads as unknown.
    EXPECT_STREQ(tedsBridgeTypeName(2), "全桥");
    EXPECT_STREQ(tedsBridgeTypeName(3), "未知");
}

}  // namespace
}  // namespace tamrel::rx7200
