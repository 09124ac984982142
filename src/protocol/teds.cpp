#include "protocol/teds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "core/units.h"
#include "protocol/framing.h"

namespace tamrel::rx7200 {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kMemoryPageBytes = 32;  // a paged memory balances each of these with a checksum byte
constexpr std::size_t kMinTemplateImage = 26;
constexpr std::uint8_t kFirstStandardTemplate = 25;
constexpr std::uint8_t kLastStandardTemplate = 43;
constexpr std::uint8_t kLastTedsUnit = 45;

// Bit positions in the bridge template stream.
constexpr std::size_t kOptionalEnd = 199;     // bridge type, impedance, response time, excitation
constexpr std::size_t kCalibrationBits = 54;  // date, initials, period, measurement location
constexpr std::size_t kCharBits = 7;

// Bits of a template stream, least significant first within each byte.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t> &stream) : bytes(stream) {}

    std::size_t size() const noexcept { return bytes.size() * 8; }

    // Callers keep at + width within size(); width at most 32.
    std::uint32_t read(std::size_t at, unsigned width) const noexcept
    {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const std::size_t bit = at + i;
            value |= static_cast<std::uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << i;
        }
        return value;
    }

    double binary32(std::size_t at) const noexcept
    {
        return static_cast<double>(std::bit_cast<float>(read(at, 32)));
    }

private:
    const std::vector<std::uint8_t> &bytes;
};

// The template identifier announced at image[at] and image[at + 1] when the
// selector there is 0 (a standard template); 0 otherwise.
std::uint8_t templateAt(Bytes image, std::size_t at) noexcept
{
    if (image.size() < at + 2 || (image[at] & 0x03) != 0)
        return 0;
    return static_cast<std::uint8_t>((image[at] >> 2) | (image[at + 1] << 6));
}

bool isStandardTemplate(std::uint8_t id) noexcept
{
    return id >= kFirstStandardTemplate && id <= kLastStandardTemplate;
}

unsigned byteSum(Bytes bytes) noexcept
{
    unsigned sum = 0;
    for (const std::uint8_t b : bytes)
        sum += b;
    return sum & 0xFF;
}

// A memory of 32-byte pages balances its first page to a byte sum of 0.
bool isPaged(Bytes image) noexcept
{
    return image.size() >= kMemoryPageBytes && byteSum(image.first(kMemoryPageBytes)) == 0;
}

// The template stream of an image, or nothing when no bridge template starts
// where one may. A paged memory is cut into 32-byte pages, each balanced to a
// byte sum of 0 by one checksum byte: byte 8 in the first page (after the
// Basic TEDS), the first byte of every later page. A plain memory holds the
// template right after the Basic TEDS.
std::optional<std::vector<std::uint8_t>> templateStream(Bytes image)
{
    const bool at8 = templateAt(image, 8) == kTedsBridgeTemplateId;
    const bool at9 = templateAt(image, 9) == kTedsBridgeTemplateId;
    const bool paged = isPaged(image);
    const auto from = [&](std::size_t at) {
        return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at), image.end());
    };
    if (paged) {
        if (at9) {
            std::vector<std::uint8_t> stream(image.begin() + 9, image.begin() + kMemoryPageBytes);
            for (std::size_t page = kMemoryPageBytes; page < image.size(); page += kMemoryPageBytes) {
                const Bytes block = image.subspan(page, std::min(kMemoryPageBytes, image.size() - page));
                const bool balanced = block.size() == kMemoryPageBytes && byteSum(block) == 0;
                stream.insert(stream.end(), block.begin() + (balanced ? 1 : 0), block.end());
            }
            return stream;
        }
        if (at8)
            return from(8);
        return std::nullopt;
    }
    if (at8)
        return from(8);
    if (at9)
        return from(9);
    return std::nullopt;
}

void trimTrailingSpaces(std::string &text)
{
    text.erase(text.find_last_not_of(' ') + 1);
}

std::string_view trimSpaces(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCase(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Bridge type, impedance, response time and excitation: bits 146-198.
void readOptionalFields(const BitReader &bits, TedsBridgeTemplate &t)
{
    t.bridgeType = static_cast<std::uint8_t>(bits.read(146, 2));
    t.impedanceOhms = bits.read(148, 18) * 0.1 + 0.1;
    t.responseTimeSeconds = 1e-6 * std::pow(1.3, bits.read(166, 6));
    t.excitationNominalVolts = bits.read(172, 9) * 0.1 + 0.1;
    t.excitationMinVolts = bits.read(181, 9) * 0.1 + 0.1;
    t.excitationMaxVolts = bits.read(190, 9) * 0.1 + 0.1;
}

// Date (16), three Chr5 initials (15), period (12), measurement location (11).
void readCalibration(const BitReader &bits, std::size_t p, TedsBridgeTemplate &t)
{
    t.calibrationDate = static_cast<std::uint16_t>(bits.read(p, 16));
    t.calibrationDateText = tedsDateText(t.calibrationDate);
    for (std::size_t k = 0; k < 3; ++k) {
        const std::uint32_t c = bits.read(p + 16 + 5 * k, 5);
        if (c == 0)
            t.calibrationInitials += ' ';
        else if (c <= 26)
            t.calibrationInitials += static_cast<char>('A' + c - 1);
    }
    trimTrailingSpaces(t.calibrationInitials);
    t.calibrationPeriodDays = static_cast<std::uint16_t>(bits.read(p + 31, 12));
    t.measurementId = static_cast<std::uint16_t>(bits.read(p + 43, 11));
}

// 7-bit ASCII from `at` to a NUL or DEL; control characters are skipped.
std::string readUserText(const BitReader &bits, std::size_t at)
{
    std::string text;
    for (; at + kCharBits <= bits.size(); at += kCharBits) {
        const auto c = static_cast<char>(bits.read(at, kCharBits));
        if (c == 0 || c == 127)
            break;
        if (c >= 32)
            text += c;
    }
    trimTrailingSpaces(text);
    return text;
}

// KEY=VALUE entries separated by ";": MFR, MODEL and TYPE fill the texts;
// UNIT names an extended force unit for a template in newtons.
void applyUserEntries(TedsBridgeTemplate &t)
{
    std::string unitText;
    const std::string_view text = t.extensionText;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 >= piece.size())
            continue;
        std::string key(trimSpaces(piece.substr(0, eq)));
        std::transform(key.begin(), key.end(), key.begin(), upper);
        const std::string value(trimSpaces(piece.substr(eq + 1)));
        if (value.empty())
            continue;
        if (key == "MFR")
            t.manufacturerText = value;
        else if (key == "MODEL")
            t.modelText = value;
        else if (key == "TYPE")
            t.typeText = value;
        else if (key == "UNIT")
            unitText = value;
    }
    if (unitText.empty() || t.unitCode != 4)
        return;
    const std::string wanted = lowerCase(unitText);
    for (const ExtendedForceUnit &u : kExtendedForceUnits) {
        if (wanted == lowerCase(u.name)) {
            t.unitCode = u.code;
            t.minPhysical /= u.newtonsPerUnit;
            t.maxPhysical /= u.newtonsPerUnit;
            t.fullScale /= u.newtonsPerUnit;
            return;
        }
    }
}

// Days since 1970-01-01 to a proleptic Gregorian date, exact for any count
// (eras of 400 years, years starting on 1 March).
void civilFromDays(long z, long &year, unsigned &month, unsigned &day)
{
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned long>(z - era * 146097);
    const unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned long mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// 0x84, 4 bytes when byte 1 is non-zero, else 44 + n:
//  0      kind
//  1      error code, 0 = the memory was read
//  2      memory chip family
//  3      template identifier the firmware found, 0 = none
//  4-5    manufacturer identifier
//  6-7    model number
//  8      version letter, ASCII
//  9      version number
//  10     flag, carried
//  11-13  serial number, 24 bits
//  14-33  template name, NUL-terminated unless 20 bytes long
//  34-41  identifier, carried
//  42-43  n, memory bytes that follow, at most 64
//  44     memory image from address 0
TedsReadout decodeTeds(std::span<const std::uint8_t> frame)
{
    if (frame.size() < kTedsErrorLength || frame[0] != FRAME_TEDS)
        throw std::invalid_argument("Unexpected TEDS response shape");
    TedsReadout r;
    r.present = true;
    r.errorCode = frame[1];
    if (r.errorCode != 0) {
        if (frame.size() != kTedsErrorLength)
            throw std::invalid_argument("Unexpected short TEDS error frame");
        return r;
    }
    if (frame.size() < kTedsHeaderLength)
        throw std::invalid_argument("Truncated TEDS frame");
    const std::size_t n = readU16(frame, 42);
    if (n > kMaxTedsPayload || frame.size() != kTedsHeaderLength + n)
        throw std::invalid_argument("TEDS payload length mismatch");
    r.memoryFamily = frame[2];
    r.templateId = frame[3];
    r.manufacturerId = readU16(frame, 4);
    r.modelNumber = readU16(frame, 6);
    r.versionLetter = frame[8] >= 'A' && frame[8] <= 'Z' ? frame[8] : 0;
    r.versionNumber = frame[9];
    r.firmwareFlag = frame[10] != 0;
    r.serialNumber = static_cast<std::uint32_t>(frame[11]) | static_cast<std::uint32_t>(frame[12]) << 8 |
                     static_cast<std::uint32_t>(frame[13]) << 16;
    const Bytes name = frame.subspan(14, 20);
    r.templateName.assign(name.begin(), std::find(name.begin(), name.end(), std::uint8_t{0}));
    r.identifier = readU32(frame, 34) | static_cast<std::uint64_t>(readU32(frame, 38)) << 32;
    r.image.assign(frame.begin() + kTedsHeaderLength, frame.end());
    if (r.templateId == 0) {
        if (r.image.size() < 10)
            return r;
        if (const std::uint8_t id = extractTedsTemplateId(r.image); id != 0) {
            r.templateId = id;
            r.templateName = tedsTemplateName(id);
        }
    }
    if (r.templateId == kTedsBridgeTemplateId)
        r.bridge = decodeTedsBridgeTemplate(r.image);
    return r;
}

// 0x91, 76 bytes:
//  0      kind
//  1      error code, copied
//  2-3    echoed request sequence
//  4      page index, 0 or 1, as requested
//  5      data bytes in this page, at most 64
//  6-7    length of the whole memory, at most 128
//  8-11   reserved, 0
//  12     page data
TedsPage decodeTedsPage(std::span<const std::uint8_t> frame, std::uint16_t sequence, std::uint8_t page)
{
    if (frame.size() != kTedsPageLength || frame[0] != FRAME_TEDS_PAGE)
        throw std::invalid_argument("Unexpected response shape");
    TedsPage p;
    p.errorCode = frame[1];
    p.page = frame[4];
    p.length = frame[5];
    p.totalLength = readU16(frame, 6);
    if (readU16(frame, 2) != sequence || p.page != page || page > 1 || p.length > kTedsPageDataLimit ||
        p.totalLength > kTedsMemoryLimit || readU32(frame, 8) != 0)
        throw std::invalid_argument("Invalid RX7200 TEDS page response");
    p.data.assign(frame.begin() + 12, frame.begin() + 12 + p.length);
    return p;
}

std::uint8_t extractTedsTemplateId(std::span<const std::uint8_t> image) noexcept
{
    if (image.size() <= 9)
        return 0;
    const std::uint8_t at8 = templateAt(image, 8);
    const std::uint8_t at9 = templateAt(image, 9);
    // Byte 8 of a paged memory is its checksum, which looks like a standard
    // template in about one memory of fourteen.
    if (isPaged(image) && isStandardTemplate(at9))
        return at9;
    if (isStandardTemplate(at8))
        return at8;
    if (isStandardTemplate(at9))
        return at9;
    return 0;
}

// Template 33 stream, bit positions:
//  0-1      selector, 0
//  2-9      template identifier, 33
//  10-15    unit code, 0-45
//  16-47    minimum physical value, binary32
//  48-79    maximum physical value, binary32
//  80-81    electrical range representation, 2
//  82-113   minimum electrical value, V/V, binary32
//  114-145  maximum electrical value, V/V, binary32
//  146-147  bridge type                      (when the stream has 199 bits)
//  148-165  impedance, 0.1 ohm steps from 0.1
//  166-171  response time, 1e-6 s x 1.3^v
//  172-198  nominal, minimum, maximum excitation, 9 bits each, 0.1 V steps from 0.1
//  p        calibration date, days since 1998-01-01, 16 bits (p = 199, or 146 without the fields above)
//  p+16     initials, 3 x Chr5
//  p+31     calibration period, days, 12 bits
//  p+43     measurement location, 11 bits
//  q        user-data selector, 3 (q = p + 54, or p without the calibration block)
//  q+2      ASCII text, 7 bits a character
std::optional<TedsBridgeTemplate> decodeTedsBridgeTemplate(std::span<const std::uint8_t> image)
{
    if (image.size() < kMinTemplateImage)
        return std::nullopt;
    const std::optional<std::vector<std::uint8_t>> stream = templateStream(image);
    if (!stream)
        return std::nullopt;
    const BitReader bits(*stream);
    if (bits.size() < kMinBridgeTemplateBits || bits.read(0, 2) != 0 || bits.read(2, 8) != kTedsBridgeTemplateId)
        return std::nullopt;

    TedsBridgeTemplate t;
    t.unitCode = static_cast<std::uint8_t>(bits.read(10, 6));
    if (t.unitCode > kLastTedsUnit || !sensorUnit(t.unitCode))
        return std::nullopt;
    t.minPhysical = bits.binary32(16);
    t.maxPhysical = bits.binary32(48);
    if (!std::isfinite(t.minPhysical) || !std::isfinite(t.maxPhysical) || !(t.minPhysical < t.maxPhysical))
        return std::nullopt;
    if (bits.read(80, 2) != 2)
        return std::nullopt;
    t.minElectricalMvPerV = bits.binary32(82) * 1000.0;
    t.maxElectricalMvPerV = bits.binary32(114) * 1000.0;
    if (!std::isfinite(t.minElectricalMvPerV) || !std::isfinite(t.maxElectricalMvPerV))
        return std::nullopt;
    t.fullScale = std::max(std::fabs(t.minPhysical), std::fabs(t.maxPhysical));
    if (!std::isfinite(t.fullScale) || !(t.fullScale > 0.0))
        return std::nullopt;
    t.sensitivityMvPerV = (t.maxElectricalMvPerV - t.minElectricalMvPerV) / (t.maxPhysical - t.minPhysical) *
                          t.fullScale;
    const double magnitude = std::fabs(t.sensitivityMvPerV);
    if (!std::isfinite(magnitude) || magnitude < 0.000001 || magnitude > 1000.0)
        return std::nullopt;

    std::size_t p = kMinBridgeTemplateBits;
    if (bits.size() >= kOptionalEnd) {
        readOptionalFields(bits, t);
        p = kOptionalEnd;
    }
    std::size_t q = p;
    if (bits.size() >= p + kCalibrationBits) {
        readCalibration(bits, p, t);
        q = p + kCalibrationBits;
    }
    if (bits.size() >= q + 2 && bits.read(q, 2) == 3)
        t.extensionText = readUserText(bits, q + 2);
    applyUserEntries(t);
    t.valid = true;
    return t;
}

std::string tedsDateText(std::uint16_t days)
{
    if (days == 0)
        return {};
    constexpr long k1998 = 10227;  // 1998-01-01, in days since 1970-01-01
    long year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(k1998 + days, year, month, day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(year), month, day);
    return text;
}

const char *tedsTemplateName(std::uint8_t templateId) noexcept
{
    switch (templateId) {
    case 0: return "none";
    case 25: return "IEPE accel/force";
    case 26: return "charge amp";
    case 27: return "mic preamp";
    case 28: return "mic + preamp";
    case 29: return "condenser mic";
    case 30: return "high-level voltage";
    case 31: return "current loop";
    case 32: return "resistive";
    case 33: return "bridge (load/press)";
    case 34: return "LVDT/RVDT";
    case 35: return "strain gauge";
    case 36: return "thermocouple";
    case 37: return "RTD";
    case 38: return "thermistor";
    case 39: return "potentiometer";
    case 40: return "cal table";
    case 41: return "cal curve";
    case 42: return "freq response";
    case 43: return "charge amp 2";
    default: return "unknown";
    }
}

const char *tedsManufacturerName(std::uint16_t manufacturerId) noexcept
{
    switch (manufacturerId) {
    case 17: return "Vishay";
    case 18: return "Bruel & Kjaer";
    case 22: return "Honeywell";
    case 25: return "Endevco";
    case 28: return "Measurement Spec";
    case 29: return "Transducer Tech";
    case 30: return "PCB Piezotronics";
    case 31: return "Kistler";
    case 33: return "Futek";
    case 35: return "HBM";
    case 102: return "Interface";
    case kTamrelManufacturerId: return "TAMREL";
    default: return "Unknown";
    }
}

const char *tedsFamilyName(std::uint8_t family) noexcept
{
    switch (family) {
    case 0x14: return "DS2430A";
    case 0x23: return "DS2433";
    case 0x2D: return "DS2431/DS28E07";
    default: return "Unknown";
    }
}

const char *tedsBridgeTypeName(std::uint8_t bridgeType) noexcept
{
    switch (bridgeType) {
    case 0: return "1/4 桥";
    case 1: return "半桥";
    case 2: return "全桥";
    default: return "未知";
    }
}

}  // namespace tamrel::rx7200
