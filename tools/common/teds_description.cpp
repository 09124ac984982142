/*
 * Turns the text form of a sensor description into a TedsDescription and back.
 * parseTedsDescription splits the text into entries and hands each to apply, which checks the
 * value and stores it; afterwards it checks what concerns the whole, the required keywords and min
 * below max. A bad value is reported by throwing Refused, which the entry loop catches and turns
 * into a DescriptionProblem with the entry's line. formatTedsDescription writes the keywords that
 * apply reads, so a keyword added to one needs its counterpart in the other.
 */
#include "teds_description.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "entries.h"
#include "numbers.h"
#include "sensor.h"

namespace tamrel::tools {
namespace {

using Days = std::chrono::sys_days;
// Day 0 of the stored dates. Since 0 also stands for no date, the first date that can be given is
// day 1, 1998-01-02.
constexpr auto kTedsEpoch = std::chrono::year{1998} / std::chrono::January / 1;

struct Refused {
    std::string text;
};

// A number from low to high, or the reason it is not.
template <typename T>
T whole(const Entry &e, std::uint64_t low, std::uint64_t high)
{
    const auto v = parseWholeNumber(e.value);
    if (!v || *v < low || *v > high)
        throw Refused{e.keyword + " takes a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high)};
    // The cast loses nothing as long as high fits T, which each call in apply has to see to, e.g.
    // at most 63 for a uint8_t.
    return static_cast<T>(*v);
}

double real(const Entry &e, bool nonNegative)
{
    const auto v = parseNumber(e.value);
    if (!v || (nonNegative && *v < 0))
        throw Refused{e.keyword + (nonNegative ? " takes a number, 0 or more" : " takes a number")};
    return *v;
}

// What the memory's user data can hold: printable ASCII, without the
// characters that separate its entries.
std::string text(const Entry &e)
{
    // Bytes above 0x7e fail whether char is signed or not: as negative numbers they are below
    // 0x20. An empty value passes, and so clears the text.
    const bool fits = std::all_of(e.value.begin(), e.value.end(),
                                  [](char c) { return c >= 0x20 && c <= 0x7e && c != ';' && c != '='; });
    if (!fits)
        throw Refused{e.keyword + " takes printable ASCII text without ';' or '='"};
    return e.value;
}

// Stores one entry in its field. When it throws, d may already be changed (sensitivity is stored
// before its size is checked), so the caller must work on a copy and drop it, as
// parseTedsDescription does.
void apply(TedsDescription &d, const Entry &e)
{
    const std::string &k = e.keyword;
    if (k == "manufacturer-id") {
        d.manufacturerId = whole<std::uint16_t>(e, 17, 16381);
    } else if (k == "model-number") {
        d.modelNumber = whole<std::uint16_t>(e, 0, 32767);
    } else if (k == "version-letter") {
        if (e.value == "none")
            d.versionLetter = 0;
        else if (e.value.size() == 1 && e.value[0] >= 'A' && e.value[0] <= 'Z')
            d.versionLetter = e.value[0];
        else
            throw Refused{"version-letter takes a letter from A to Z, or none"};
    } else if (k == "version-number") {
        d.versionNumber = whole<std::uint8_t>(e, 0, 63);
    } else if (k == "serial") {
        d.serialNumber = whole<std::uint32_t>(e, 0, 16777215);
    } else if (k == "manufacturer-text") {
        d.manufacturerText = text(e);
    } else if (k == "model-text") {
        d.modelText = text(e);
    } else if (k == "type-text") {
        d.typeText = text(e);
    } else if (k == "unit") {
        const auto unit = parseUnit(e.value);
        if (!unit)
            throw Refused{"unit takes a unit code from 0 to 50 or its symbol, e.g. 4 or N"};
        d.unitCode = *unit;
    } else if (k == "min") {
        d.minPhysical = real(e, false);
    } else if (k == "max") {
        d.maxPhysical = real(e, false);
    } else if (k == "sensitivity") {
        d.sensitivityMvPerV = real(e, false);
        // The limits apply to the size without the sign: -2 passes just as 2 does, while 0 is
        // refused.
        const double size = std::fabs(d.sensitivityMvPerV);
        if (size < 0.000001 || size > 1000)
            throw Refused{"sensitivity takes mV/V from 0.000001 to 1000, either sign"};
    } else if (k == "bridge-type") {
        static constexpr const char *kTypes[] = {"quarter", "half", "full"};
        const auto at = std::find(std::begin(kTypes), std::end(kTypes), e.value);
        if (at == std::end(kTypes))
            throw Refused{"bridge-type takes quarter, half or full"};
        // The position in kTypes is the stored code, so "half" gives 1. formatTedsDescription
        // looks the code up in a table of its own, which must keep the same order.
        d.bridgeType = static_cast<std::uint8_t>(at - std::begin(kTypes));
    } else if (k == "impedance") {
        d.impedanceOhms = real(e, true);
    } else if (k == "response-time") {
        d.responseTimeSeconds = real(e, true);
    } else if (k == "excitation") {
        d.excitationNominalVolts = real(e, true);
    } else if (k == "excitation-min") {
        d.excitationMinVolts = real(e, true);
    } else if (k == "excitation-max") {
        d.excitationMaxVolts = real(e, true);
    } else if (k == "calibration-date") {
        const auto days = parseTedsDate(e.value);
        if (!days)
            throw Refused{"calibration-date takes a date YYYY-MM-DD from 1998-01-02 to 2177-06-06"};
        d.calibrationDate = *days;
    } else if (k == "calibration-initials") {
        const bool letters = e.value.size() <= 3 && std::all_of(e.value.begin(), e.value.end(), [](char c) {
                                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                             });
        if (!letters)
            throw Refused{"calibration-initials takes up to three letters"};
        d.calibrationInitials = e.value;
    } else if (k == "calibration-period") {
        d.calibrationPeriodDays = whole<std::uint16_t>(e, 0, 4095);
    } else if (k == "measurement-id") {
        d.measurementId = whole<std::uint16_t>(e, 0, 2047);
    } else {
        throw Refused{"unknown entry '" + k + "'"};
    }
}

// The unit's symbol where it reads back as the same code, else the code.
std::string unitText(std::uint8_t code)
{
    // A symbol with a space or a non-ASCII byte is printed as the code. So is one that parseUnit
    // does not know, because an empty optional equals no code, and one that parseUnit reads as a
    // different code.
    const std::string symbol = tamrel_daq_unit_symbol(code);
    const bool plain = std::all_of(symbol.begin(), symbol.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!symbol.empty() && plain && parseUnit(symbol) == code)
        return symbol;
    return std::to_string(code);
}

}  // namespace

std::optional<TedsDescription> parseTedsDescription(std::string_view text, const TedsDescription *base,
                                                    DescriptionProblem &problem, char separator)
{
    TedsDescription d = base ? *base : TedsDescription{};
    std::set<std::string> given;
    for (const Entry &e : splitEntries(text, separator)) {
        try {
            // Checked before apply, so a repeated keyword is refused even when both values agree.
            if (!given.insert(e.keyword).second)
                throw Refused{e.keyword + " is given twice; give it once"};
            apply(d, e);
        } catch (const Refused &r) {
            problem = {e.line, r.text};
            return std::nullopt;
        }
    }
    // The fields cannot tell what was given, since unitCode starts at 4 and not at an invalid
    // value; only the set of keywords can.
    if (!base) {
        for (const char *required : {"manufacturer-id", "unit", "max", "sensitivity"}) {
            if (!given.contains(required)) {
                problem = {0, "manufacturer-id, unit, max and sensitivity are required"};
                return std::nullopt;
            }
        }
    }
    // Written as a negation so that a NaN in either bound is refused too. With a base, the check
    // covers old and new values together: "min 600" alone fails on a base whose max is 500.
    if (!(d.minPhysical < d.maxPhysical)) {
        problem = {0, "max must be above min (" + shortestDecimal(d.maxPhysical) + " is not above " +
                          shortestDecimal(d.minPhysical) + ")"};
        return std::nullopt;
    }
    return d;
}

std::string formatTedsDescription(const TedsDescription &d)
{
    std::string out;
    const auto entry = [&](const char *keyword, const std::string &value) {
        out += keyword;
        out += ' ';
        out += value;
        out += '\n';
    };
    // Leaves an empty text out. Read without a base, the missing keyword gives an empty text
    // again; read on top of a base, it keeps the base's text.
    const auto textEntry = [&](const char *keyword, const std::string &value) {
        if (!value.empty())
            entry(keyword, value);
    };
    entry("manufacturer-id", std::to_string(d.manufacturerId));
    entry("model-number", std::to_string(d.modelNumber));
    entry("version-letter", d.versionLetter ? std::string(1, d.versionLetter) : std::string("none"));
    entry("version-number", std::to_string(d.versionNumber));
    entry("serial", std::to_string(d.serialNumber));
    textEntry("manufacturer-text", d.manufacturerText);
    textEntry("model-text", d.modelText);
    textEntry("type-text", d.typeText);
    entry("unit", unitText(d.unitCode));
    entry("min", shortestDecimal(d.minPhysical));
    entry("max", shortestDecimal(d.maxPhysical));
    entry("sensitivity", shortestDecimal(d.sensitivityMvPerV));
    static constexpr const char *kTypes[] = {"quarter", "half", "full"};
    if (d.bridgeType < 3)
        entry("bridge-type", kTypes[d.bridgeType]);
    entry("impedance", shortestDecimal(d.impedanceOhms));
    entry("response-time", shortestDecimal(d.responseTimeSeconds));
    entry("excitation", shortestDecimal(d.excitationNominalVolts));
    entry("excitation-min", shortestDecimal(d.excitationMinVolts));
    entry("excitation-max", shortestDecimal(d.excitationMaxVolts));
    // Day 0 gives an empty text and so no entry, which matters because parseTedsDate would refuse
    // a date for day 0.
    textEntry("calibration-date", tedsDateText(d.calibrationDate));
    textEntry("calibration-initials", d.calibrationInitials);
    entry("calibration-period", std::to_string(d.calibrationPeriodDays));
    entry("measurement-id", std::to_string(d.measurementId));
    return out;
}

std::string tedsDateText(std::uint16_t days)
{
    if (days == 0)
        return {};
    // The calendar types take care of month lengths and leap years: day 1 becomes 1998-01-02 and
    // day 365 becomes 1999-01-01.
    const std::chrono::year_month_day date{Days{kTedsEpoch} + std::chrono::days{days}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::optional<std::uint16_t> parseTedsDate(std::string_view text)
{
    using namespace std::chrono;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const auto y = parseWholeNumber(text.substr(0, 4));
    const auto m = parseWholeNumber(text.substr(5, 2));
    const auto d = parseWholeNumber(text.substr(8, 2));
    // These bounds come before the conversions below because month and day hold only small numbers
    // reliably. Dates that are in bounds but do not exist, such as 2023-02-29, are left to ok().
    if (!y || !m || !d || *y > 9999 || *m > 12 || *d > 31)
        return std::nullopt;
    const year_month_day date{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*m)},
                              day{static_cast<unsigned>(*d)}};
    if (!date.ok())
        return std::nullopt;
    const auto days = (sys_days{date} - Days{kTedsEpoch}).count();
    // 1998-01-01 itself gives 0 and is refused, as 0 means no date; 65535, or 2177-06-06, is the
    // last day that fits the 16 bits.
    if (days < 1 || days > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(days);
}

}  // namespace tamrel::tools
