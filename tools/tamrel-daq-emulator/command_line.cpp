/*
 * Turns the program's arguments into an Options value: the instrument's configuration, the link
 * path and the faults to set at start. It works in two passes. While the options are read, the
 * firmware version is applied at once, and the settings that would be lost if it came later are
 * kept as text; after that they are checked against the final configuration and stored in it.
 * Fault options are not interpreted here but rewritten as control lines. A value that fails a
 * check ends in a usage error, and the code after such a call relies on it not returning.
 */
#include "command_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "entries.h"
#include "numbers.h"
#include "options.h"
#include "protocol/responses.h"
#include "protocol/teds.h"
#include "sensor.h"
#include "teds_bridge.h"

#ifndef TAMREL_DAQ_TOOL_VERSION
// Used when the build defines no version; --version then prints "unknown".
#define TAMREL_DAQ_TOOL_VERSION "unknown"
#endif

namespace tamrel::emulator {
namespace {

using tools::OptionRule;
using tools::Takes;

// The text in each row says what the option expects and is used when a value is turned down. The
// rows with a trailing true are the ones the help says may be repeated. Order matters:
// parseCommandLine refers to the --signal row by its index, 4.
constexpr OptionRule kOptions[] = {
    {"firmware", Takes::Value, "a firmware version X.Y.Z, each part 0 to 255, e.g. 0.17.11"},
    {"rate", Takes::Value, "a sample rate in hertz"},
    {"sensor", Takes::Value, "UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500"},
    {"serial", Takes::Value, "1 to 24 printable ASCII characters"},
    {"signal", Takes::Value, "DC,AMPLITUDE,HZ in converter codes and hertz, e.g. 1000000,200000,0.5"},
    {"teds", Takes::Value, "'default' or TEDS description entries separated by ';', e.g. 'unit kN; max 5'"},
    {"teds-file", Takes::Value, "a TEDS description file"},
    {"link", Takes::Value, "the path of the link to make"},
    {"refuse", Takes::Value, "COMMAND[,N]", 0, true},
    {"ignore", Takes::Value, "COMMAND[,N]", 0, true},
    {"late", Takes::Value, "COMMAND,MS", 0, true},
    {"silence", Takes::Value, "SECONDS"},
    {"version"},
};

// Splits "a,b,c" into exactly three fields.
std::optional<std::array<std::string_view, 3>> splitThree(std::string_view text, char separator)
{
    // For "0.17.11" and '.', the separators are found at 1 and 4 and the fields are "0", "17" and
    // "11". Fewer or more than two separators give no result. An empty field passes and is left to
    // the caller to judge. The views point into the caller's text and must not outlive it.
    const auto first = text.find(separator);
    const auto second = first == std::string_view::npos ? first : text.find(separator, first + 1);
    if (second == std::string_view::npos || text.find(separator, second + 1) != std::string_view::npos)
        return std::nullopt;
    return std::array{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

// The rates of the firmware emulated, in millihertz. Every firmware the
// emulator knows offers the instrument's full list.
std::span<const std::uint32_t> firmwareRates(const Config &)
{
    return rx7200::kElectricalBankRatesMilliHz;
}

// Used for the message that turns down a rate; 2500 mHz is listed as 2.5.
std::string ratesText(std::span<const std::uint32_t> rates)
{
    std::string text;
    for (const std::uint32_t milliHz : rates)
        text += (text.empty() ? "" : ", ") + tools::shortestDecimal(milliHz / 1000.0);
    return text;
}

// The sensor --teds starts from: a 500 N load cell at 2 mV/V.
tools::TedsDescription defaultTeds()
{
    tools::TedsDescription d;
    d.manufacturerId = rx7200::kTamrelManufacturerId;
    d.modelNumber = 500;
    d.versionLetter = 'A';
    d.versionNumber = 1;
    d.serialNumber = 1;
    d.manufacturerText = "TAMREL";
    d.modelText = "EMU-LC500";
    // Unit code 4 is the newton, so maxPhysical means 500 N. At the nominal 5 V, 2 mV/V gives 10
    // mV at full load.
    d.unitCode = 4;
    d.maxPhysical = 500;
    d.sensitivityMvPerV = 2;
    d.impedanceOhms = 350;
    d.excitationNominalVolts = 5;
    d.excitationMinVolts = 1;
    d.excitationMaxVolts = 10;
    return d;
}

}  // namespace

Options parseCommandLine(int argc, char **argv)
{
    const tools::Usage usage("tamrel-daq-emulator");
    Options options;
    Config &config = options.config;
    // Values held back until the loop is done, because --firmware replaces the whole configuration
    // and would wipe out what an earlier option had stored in it. The link and the faults are
    // outside Config, so they can be stored right away.
    std::optional<std::string> serial, rateText, sensor, signal, teds, tedsFile;
    const char *help = nullptr;
    // Kept in a local string because the parser is handed only a pointer into it, which must stay
    // valid during the call.
    const std::string helpCopy = helpText();
    help = helpCopy.c_str();
    const auto operands = tools::parseOptions(argc, argv, usage, help, kOptions, [&](const OptionRule &rule,
                                                                                      const char *value) {
        // An option without a value may come with a null pointer, from which a string_view must
        // not be built.
        const std::string_view v = value ? value : "";
        if (rule.is("version")) {
            std::printf("tamrel-daq-emulator %s\n", TAMREL_DAQ_TOOL_VERSION);
            std::exit(0);
        } else if (rule.is("firmware")) {
            const auto parts = splitThree(v, '.');
            std::optional<std::uint64_t> n[3];
            if (parts)
                for (std::size_t k = 0; k < 3; ++k)
                    n[k] = tools::parseWholeNumber((*parts)[k]);
            // If the split failed, all three numbers are empty and are caught here too. The limit
            // of 255 is tested before the casts: 256 would otherwise wrap to 0 and name another
            // firmware.
            if (!n[0] || !n[1] || !n[2] || *n[0] > 255 || *n[1] > 255 || *n[2] > 255)
                usage.badValue(rule, v);
            config = Config::firmware(static_cast<std::uint8_t>(*n[0]), static_cast<std::uint8_t>(*n[1]),
                                      static_cast<std::uint8_t>(*n[2]));
        } else if (rule.is("rate")) {
            // Only the form is checked here, which makes the dereference after the loop valid;
            // whether the firmware offers the rate is settled there.
            if (!tools::parseNumber(v))
                usage.badValue(rule, v);
            rateText = std::string(v);
        } else if (rule.is("sensor")) {
            sensor = std::string(v);
        } else if (rule.is("serial")) {
            // Bytes above 0x7E fail whether char is signed or not: as negative numbers they fall
            // below 0x20, as positive ones they exceed 0x7E. The empty text needs its own test,
            // since all_of is true for it.
            const bool printable = std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
            if (v.empty() || v.size() > 24 || !printable)
                usage.badValue(rule, v);
            serial = std::string(v);
        } else if (rule.is("signal")) {
            signal = std::string(v);
        } else if (rule.is("teds")) {
            teds = std::string(v);
        } else if (rule.is("teds-file")) {
            tedsFile = std::string(v);
        } else if (rule.is("link")) {
            // An empty path in Options means that no link is wanted, so an empty value is refused
            // instead of quietly turning the link off.
            if (v.empty())
                usage.badValue(rule, v);
            options.link = std::string(v);
        } else {
            // --refuse, --ignore, --late, --silence: the control line of that name.
            std::string line = std::string(rule.name) + " " + std::string(v);
            // Gives the form Bench::control reads: "--refuse start,2" becomes "refuse start 2".
            // The option's own name is stored beside the line, and the faults stay in the order
            // given.
            std::replace(line.begin(), line.end(), ',', ' ');
            options.faults.emplace_back(rule.flag(), std::move(line));
        }
    });
    if (!operands.empty())
        usage.fail("unexpected argument " + tools::quoted(operands.front()) + "; the emulator takes options only");

    // Checked after the loop, so that --firmware (which starts from fresh
    // defaults) may come anywhere.
    if (rateText) {
        const double hz = *tools::parseNumber(*rateText);
        const auto rates = firmwareRates(config);
        // Comparing doubles exactly works because the rates the help lists are whole or half
        // hertz, which a double holds without error: 2500 / 1000.0 is 2.5. A rate in between, such
        // as 4801, is refused, not rounded to a neighbour.
        const auto at = std::find_if(rates.begin(), rates.end(), [&](std::uint32_t m) { return m / 1000.0 == hz; });
        if (at == rates.end())
            usage.badValue("--rate", *rateText,
                           "one of the rates of firmware " + std::to_string(config.major) + "." +
                               std::to_string(config.minor) + "." + std::to_string(config.patch) + ": " +
                               ratesText(rates) + " (hertz)");
        config.status.rateMilliHz = *at;
    }
    if (serial)
        config.deviceSerial = *serial;
    if (sensor) {
        std::string expected;
        const auto parsed = tools::parseSensor(*sensor, expected);
        // As the instrument stores them: mV/V x 10^6 in 32 signed bits, range x 1000 in 24 bits.
        const double milli = parsed ? std::round(parsed->range * 1000) : 0;
        // When parsing fails, the reason parseSensor put into expected is kept; it is replaced
        // only when the text was well formed but the range rounds to 0, as 0.0004 does.
        if (parsed && milli < 1)
            expected = "UNIT,SENSITIVITY,RANGE with a range of at least 0.001";
        if (!parsed || milli < 1)
            usage.badValue("--sensor", *sensor, expected);
        config.sensor.enabled = true;
        config.sensor.unitCode = parsed->unit_code;
        // For N,2.0,500 this stores 2000000, and the range becomes 500000. Rounding comes before
        // the cast, which would otherwise cut a product just below a whole number down by one.
        config.sensor.sensitivityNvPerV = static_cast<std::int32_t>(std::round(parsed->sensitivity_mv_per_v * 1e6));
        config.sensor.rangeMilli = static_cast<std::uint32_t>(milli);
    }
    if (signal) {
        const auto fields = splitThree(*signal, ',');
        std::optional<double> n[3];
        if (fields)
            for (std::size_t k = 0; k < 3; ++k)
                n[k] = tools::parseNumber((*fields)[k]);
        // Also catches a value without exactly three fields, as the numbers are then left empty. A
        // negative frequency is refused, while level and amplitude may have either sign.
        if (!n[0] || !n[1] || !n[2] || *n[2] < 0)
            usage.badValue(kOptions[4], *signal);
        config.dcCode = *n[0];
        config.amplitudeCode = *n[1];
        config.frequencyHz = *n[2];
    }
    if (teds && tedsFile)
        usage.fail("--teds and --teds-file both describe the TEDS sensor; give one of them");
    if (teds || tedsFile) {
        const std::string option = teds ? "--teds" : "--teds-file";
        std::string text = teds ? *teds : std::string();
        if (tedsFile) {
            const auto content = tools::readTextFile(*tedsFile);
            if (!content)
                usage.badValue(option, *tedsFile, "a readable TEDS description file");
            text = *content;
        }
        // Entries on the command line change the default sensor; a file is
        // a whole description, as tamrel-daq-service teds burn takes it.
        const tools::TedsDescription base = defaultTeds();
        tools::DescriptionProblem problem;
        // The word default skips the parser and takes the base sensor as it is. Otherwise a base
        // is passed only for --teds; for a file it is null, so nothing is filled in from the
        // default sensor.
        const auto description = teds && *teds == "default"
                                     ? std::optional(base)
                                     : tools::parseTedsDescription(text, teds ? &base : nullptr, problem,
                                                                   teds ? ';' : '\n');
        if (!description) {
            // Names the place of the error: the path with the line number, such as cell.txt:3,
            // when the problem has one, or the quoted text from the command line.
            const std::string where = tedsFile ? *tedsFile + (problem.line ? ":" + std::to_string(problem.line)
                                                                            : std::string())
                                               : tools::quoted(*teds);
            usage.fail(option + " " + where + ": " + problem.text);
        }
        // The layout depends on the firmware: 0.17.11 gets the plain memory, 0.17.17 and 1.0.2 the
        // paged one. This needs the final version, one more reason for doing it after the loop.
        const bool paged = rx7200::versionCode(config.major, config.minor, config.patch) >=
                           rx7200::versionCode(0, 17, 17);
        // The image is built now so that a description too large for the memory ends as a usage
        // error naming the option, before the emulator starts.
        try {
            config.tedsImage = bridgeTedsMemory(tools::toBridgeDescription(*description), paged);
        } catch (const std::invalid_argument &e) {
            usage.fail(option + ": the TEDS memory cannot hold this description (library: " + e.what() + ")");
        }
    }
    return options;
}

}  // namespace tamrel::emulator
