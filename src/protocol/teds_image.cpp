#include "protocol/teds_image.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/units.h"
#include "protocol/teds.h"

namespace tamrel::rx7200 {
namespace {

constexpr std::size_t kPageBytes = 32;
constexpr std::size_t kStreamBytes = 116;    // 23 in the first page, 31 in each of the three others
constexpr std::size_t kFirstPageStream = 23;
constexpr std::size_t kUserSelectorBit = 253;
constexpr std::size_t kUserTextBit = 255;
constexpr std::uint8_t kNewtonCode = 4;

class BitWriter {
public:
    // value must fit in width bits.
    void put(std::size_t at, unsigned width, std::uint64_t value) noexcept
    {
        for (unsigned i = 0; i < width; ++i) {
            const std::size_t bit = at + i;
            if ((value >> i) & 1u)
                bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
        }
    }
    void putBinary32(std::size_t at, float value) noexcept { put(at, 32, std::bit_cast<std::uint32_t>(value)); }

    std::array<std::uint8_t, kStreamBytes> bytes{};
};

// Round half away from zero into 0..limit; 0 for anything not finite or not positive.
std::uint32_t fieldValue(double n, std::uint32_t limit)
{
    n = std::round(n);
    if (!std::isfinite(n) || !(n > 0.0))
        return 0;
    return n >= limit ? limit : static_cast<std::uint32_t>(n);
}

// 0.1 steps from 0.1: impedance in ohms, excitation in volts.
std::uint32_t tenthsFromOneTenth(double value, std::uint32_t limit)
{
    return fieldValue((value - 0.1) / 0.1, limit);
}

std::uint32_t responseTimeCode(double seconds)
{
    if (!(seconds >= 0.000001))
        return 0;
    return fieldValue(std::log(seconds / 0.000001) / std::log(1.3), 63);
}

std::uint32_t chr5(char c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint32_t>(c & 0x1F) : 0;
}

// Printable ASCII other than the separators, without surrounding spaces.
std::string entryValue(std::string_view value)
{
    std::string kept;
    for (const char c : value)
        if (c >= 32 && c <= 126 && c != ';' && c != '=')
            kept += c;
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::string userText(std::initializer_list<std::pair<const char *, std::string_view>> entries)
{
    std::string text;
    for (const auto &[key, raw] : entries) {
        const std::string value = entryValue(raw);
        if (value.empty())
            continue;
        if (!text.empty())
            text += ';';
        text += key;
        text += '=';
        text += value;
    }
    return text;
}

void balance(TedsImage &image, std::size_t page, std::size_t checksumAt)
{
    unsigned sum = 0;
    for (std::size_t i = page; i < page + kPageBytes; ++i)
        sum += image[i];
    image[checksumAt] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

// Basic TEDS, bytes 0-7, 64 bits least significant first:
//  0-13   manufacturer identifier
//  14-28  model number
//  29-33  version letter, letter & 0x1F (0 = none)
//  34-39  version number
//  40-63  serial number
// Byte 8 balances the first page; the template stream (bit map at
// decodeTedsBridgeTemplate, here with every block and user data from bit 253)
// fills bytes 9-31, then 31 bytes after the checksum byte of each later page.
TedsImage encodeTedsBridgeImage(const TedsBridgeDescription &description)
{
    if (description.manufacturerId < 17 || description.manufacturerId > 16381)
        throw std::invalid_argument("TEDS 厂商 ID 须在 17 至 16381 之间");
    if (description.modelNumber > 32767)
        throw std::invalid_argument("TEDS 型号数字码须在 0 至 32767 之间");
    const std::uint8_t letter = description.versionLetter;
    if (letter != 0 && letter != ' ' && !(letter >= 'A' && letter <= 'Z'))
        throw std::invalid_argument("TEDS 版本字母须为空或 A–Z");
    if (description.versionNumber > 63)
        throw std::invalid_argument("TEDS 版本号须在 0 至 63 之间");
    if (description.serialNumber > 16777215)
        throw std::invalid_argument("TEDS 序列号须在 0 至 16777215 之间");
    if (!sensorUnit(description.unitCode))
        throw std::invalid_argument("TEDS 物理单位码无效（须为 IEEE 1451.4 0..45 或设备扩展力单位 46..50）");

    // The memory holds newtons for an extended force unit, named in the user data.
    std::uint8_t unit = description.unitCode;
    double factor = 1.0;
    const char *extendedName = "";
    for (const ExtendedForceUnit &u : kExtendedForceUnits) {
        if (u.code == description.unitCode) {
            unit = kNewtonCode;
            factor = u.newtonsPerUnit;
            extendedName = u.name;
        }
    }
    const char *kBadRange = "TEDS 量程上限必须大于下限";
    if (!std::isfinite(description.minPhysical) || !std::isfinite(description.maxPhysical) || !(description.minPhysical < description.maxPhysical))
        throw std::invalid_argument(kBadRange);
    const char *kBadSensitivity = "TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间";
    const auto sensitivityOk = [](double s) {
        return std::isfinite(s) && std::fabs(s) >= 0.000001 && std::fabs(s) <= 1000.0;
    };
    if (!sensitivityOk(description.sensitivityMvPerV))
        throw std::invalid_argument(kBadSensitivity);
    if (description.bridgeType > 2)
        throw std::invalid_argument("TEDS 桥型无效");

    // The values as stored. A range beyond binary32, or one that rounding
    // closes, would give an image that no decoder accepts: refused as a bad
    // range. A sensitivity at one of its bounds may come back from binary32
    // just outside it; the electrical ends then move apart or together by a
    // unit in the last place until it decodes inside.
    const double minPhysical = description.minPhysical * factor;
    const double maxPhysical = description.maxPhysical * factor;
    const auto minStored = static_cast<float>(minPhysical);
    const auto maxStored = static_cast<float>(maxPhysical);
    if (!std::isfinite(minStored) || !std::isfinite(maxStored) || !(minStored < maxStored))
        throw std::invalid_argument(kBadRange);
    const double fullScale = std::max(std::fabs(minPhysical), std::fabs(maxPhysical));
    auto minElectrical = static_cast<float>(minPhysical / fullScale * description.sensitivityMvPerV / 1000.0);
    auto maxElectrical = static_cast<float>(maxPhysical / fullScale * description.sensitivityMvPerV / 1000.0);
    const double storedFullScale = std::max(std::fabs(double{minStored}), std::fabs(double{maxStored}));
    const auto storedSensitivity = [&] {
        return (double{maxElectrical} * 1000.0 - double{minElectrical} * 1000.0) /
               (double{maxStored} - double{minStored}) * storedFullScale;
    };
    const float outward = description.sensitivityMvPerV > 0 ? HUGE_VALF : -HUGE_VALF;
    for (int step = 0; step < 8 && !sensitivityOk(storedSensitivity()); ++step) {
        const bool tooSmall = std::fabs(storedSensitivity()) < 0.000001;
        maxElectrical = std::nextafter(maxElectrical, tooSmall ? outward : -outward);
        minElectrical = std::nextafter(minElectrical, tooSmall ? -outward : outward);
    }
    if (!sensitivityOk(storedSensitivity()))
        throw std::invalid_argument(kBadSensitivity);

    TedsImage image{};
    const std::uint64_t basic = static_cast<std::uint64_t>(description.manufacturerId) |
                                static_cast<std::uint64_t>(description.modelNumber) << 14 |
                                static_cast<std::uint64_t>(letter == ' ' ? 0 : letter & 0x1F) << 29 |
                                static_cast<std::uint64_t>(description.versionNumber) << 34 |
                                static_cast<std::uint64_t>(description.serialNumber) << 40;
    for (std::size_t i = 0; i < 8; ++i)
        image[i] = static_cast<std::uint8_t>(basic >> (8 * i));

    BitWriter s;
    s.put(0, 2, 0);
    s.put(2, 8, kTedsBridgeTemplateId);
    s.put(10, 6, unit);
    s.putBinary32(16, minStored);
    s.putBinary32(48, maxStored);
    s.put(80, 2, 2);
    s.putBinary32(82, minElectrical);
    s.putBinary32(114, maxElectrical);
    s.put(146, 2, description.bridgeType);
    s.put(148, 18, tenthsFromOneTenth(description.impedanceOhms, 262143));
    s.put(166, 6, responseTimeCode(description.responseTimeSeconds));
    s.put(172, 9, tenthsFromOneTenth(description.excitationNominalVolts, 511));
    s.put(181, 9, tenthsFromOneTenth(description.excitationMinVolts, 511));
    s.put(190, 9, tenthsFromOneTenth(description.excitationMaxVolts, 511));
    s.put(199, 16, description.calibrationDate);
    for (std::size_t k = 0; k < 3; ++k)
        s.put(215 + 5 * k, 5, k < description.calibrationInitials.size() ? chr5(description.calibrationInitials[k]) : 0);
    s.put(230, 12, std::min<std::uint16_t>(description.calibrationPeriodDays, 4095));
    s.put(242, 11, std::min<std::uint16_t>(description.measurementId, 2047));
    s.put(kUserSelectorBit, 2, 3);
    const std::string text = userText({{"MFR", description.manufacturerText},
                                       {"MODEL", description.modelText},
                                       {"TYPE", description.typeText},
                                       {"UNIT", extendedName}});
    for (std::size_t i = 0; i < std::min(text.size(), kTedsUserTextLimit); ++i)
        s.put(kUserTextBit + 7 * i, 7, static_cast<std::uint8_t>(text[i]));

    std::copy_n(s.bytes.begin(), kFirstPageStream, image.begin() + 9);
    for (std::size_t page = 1; page < 4; ++page)
        std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(kFirstPageStream + (page - 1) * (kPageBytes - 1)),
                    kPageBytes - 1, image.begin() + static_cast<std::ptrdiff_t>(page * kPageBytes + 1));
    balance(image, 0, 8);
    for (std::size_t page = 1; page < 4; ++page)
        balance(image, page * kPageBytes, page * kPageBytes);
    return image;
}

}  // namespace tamrel::rx7200
