// tamrel-daq-emulator: an emulated RX7200 on a pseudo-terminal. Prints the
// terminal's path, then serves the instrument there until SIGINT or SIGTERM;
// open that path like an instrument's serial port (tamrel-daq --port PATH, or
// tamrel_daq_open(PATH, ...)) to try the library without hardware. Control
// lines on standard input make the instrument misbehave (unplug, silence,
// lost frames, refused commands, ...), each acknowledged on standard output.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/units.h"
#include "emulator_control.h"
#include "instrument.h"
#include "protocol/responses.h"
#include "protocol/teds.h"
#include "protocol/teds_image.h"
#include "pty_server.h"

#ifndef TAMREL_DAQ_TOOL_VERSION
// Fallback for a build that does not define the version itself; --version then prints "unknown".
#define TAMREL_DAQ_TOOL_VERSION "unknown"
#endif

namespace {

using tamrel::emulator::Config;

// What parseOptions hands to main: the finished instrument configuration plus the two things
// applied when the bench is made. An empty link means that no symbolic link was asked for. The
// faults keep their command-line order; each pair holds the option for error messages and the
// control line to run.
struct Options {
    Config config;
    std::string link;
    // Faults to set at start: the option and the control line it stands for.
    std::vector<std::pair<std::string, std::string>> faults;
};

// Exit status for trouble at run time, such as an exception while the bench is set up; a command
// line that cannot be used ends with 2 instead, and so does a start fault that the bench refuses.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The defaults shown are those of the emulator itself.
std::string helpText()
{
    // Only the three figures of the signal are read from a default Config. The other defaults in
    // the text, such as 1.0.2 or EMU-0001, are written out by hand, so a change of those has to be
    // repeated here.
    const Config defaults;
    char signal[160];
    // The fixed text takes 130 characters, which leaves 29 of the 159 usable ones for the three
    // numbers. A longer result would be cut off by snprintf, not written past the buffer.
    std::snprintf(signal, sizeof signal,
                  "Once started by the host, the instrument streams a slow sine on a DC level\n"
                  "(by default %.0f +- %.0f converter codes at %g Hz) in real time.\n",
                  defaults.dcCode, defaults.amplitudeCode, defaults.frequencyHz);
    return std::string("Usage: tamrel-daq-emulator [options]\n"
                       "\n"
                       "Serves an emulated RX7200 instrument on a pseudo-terminal. The first line\n"
                       "on standard output is the terminal's path: open it as the instrument's\n"
                       "serial port. SIGINT (Ctrl-C) or SIGTERM stops the emulator; the end of\n"
                       "standard input does not.\n"
                       "\n") +
           signal +
           "\n"
           "  --firmware X.Y.Z          firmware version to report (default 1.0.2)\n"
           "  --rate HZ                 initial sample rate: 2.5, 5, 10, 20, 50, 60, 100,\n"
           "                            400, 1200, 2400, 4800 (default), 7200, 14400,\n"
           "                            19200 or 38400\n"
           "  --sensor UNIT,SENS,RANGE  stored sensor nameplate: unit code or symbol\n"
           "                            (e.g. 4 or N), sensitivity in mV/V, rated range\n"
           "                            in that unit (default N,2,500)\n"
           "  --serial TEXT             device serial number, 1 to 24 printable ASCII\n"
           "                            characters (default EMU-0001)\n"
           "  --signal DC,AMPLITUDE,HZ  signal in converter codes: DC + AMPLITUDE *\n"
           "                            sin(2 pi HZ t)\n"
           "  --teds DESCRIPTION        attach a bridge sensor with a TEDS memory:\n"
           "                            'default', or KEY=VALUE pairs separated by\n"
           "                            commas (values without commas); every key left\n"
           "                            out keeps its default:\n"
           "                              unit=N           unit code or symbol (0 to 50)\n"
           "                              range=500        MAX (from 0) or MIN:MAX\n"
           "                              sensitivity=2    mV/V at full scale\n"
           "                              manufacturer=TAMREL, model=EMU-LC500, type=TEXT\n"
           "                              serial=1         0 to 16777215\n"
           "                              bridge=full      quarter, half or full\n"
           "                              ohms=350         bridge impedance\n"
           "                              excitation=5     nominal excitation in volts\n"
           "                              date=YYYY-MM-DD  calibration date (default none)\n"
           "                              initials=ABC     calibrated by (default none)\n"
           "                            Firmware from 0.17.17 on reads a paged memory of\n"
           "                            128 bytes; older firmware a plain one of 64.\n"
           "  --link PATH               keep a symbolic link PATH to the current terminal:\n"
           "                            made at start (replacing a stale link to a\n"
           "                            terminal, never a file), renewed on replug,\n"
           "                            removed at exit; open PATH to reopen after a replug\n"
           "  --refuse COMMAND[,N]      refuse that instrument command N times (a number\n"
           "                            or 'always'; default once), as the control line\n"
           "  --ignore COMMAND[,N]      neither execute nor answer it N times (default once)\n"
           "  --late COMMAND,MS         answer it MS milliseconds late\n"
           "  --silence SECONDS         send nothing at all for that long after start\n"
           "                            (--refuse, --ignore and --late may be repeated)\n"
           "  --help                    show this help\n"
           "  --version                 show the program's version\n"
           "\n"
           "Control lines on standard input, one a line, each acknowledged on standard\n"
           "output by one line, 'ok ...' or 'error: REASON' (an error changes nothing):\n"
           "  unplug                    the instrument goes away as on a USB unplug: the\n"
           "                            host's port hangs up, the terminal is gone\n"
           "  replug                    plug it back into a fresh terminal (acknowledged\n"
           "                            with its path; --link follows), re-powered: stored\n"
           "                            settings kept, stopped, excitation off\n"
           "  silence SECONDS           no sample frames and no answers for that long\n"
           "                            (commands and frames meanwhile are lost), then normal\n"
           "  drop N                    the next N sample frames are lost\n"
           "  repeat N                  the last sample frame goes out N more times\n"
           "  inject HEX                raw bytes into the stream (e.g. inject 81 02 00)\n"
           "  refuse COMMAND [N]        refuse the instrument command N times (as busy)\n"
           "  ignore COMMAND [N]        neither execute nor answer it N times\n"
           "                            (N: a number or 'always'; default once)\n"
           "  late COMMAND MS           answer it MS milliseconds late from now on\n"
           "  signal DC,AMP,HZ          change the signal, as --signal\n"
           "  clear                     end every fault above but an unplug\n"
           "  status                    plugged, streaming, rate, sample frames sent and\n"
           "                            lost since the start, excitation, silence left,\n"
           "                            commands received (lost ones too), port\n"
           "  help                      list the control lines and command names\n"
           "COMMAND is an instrument command's opcode in hex (0x03) or its name: start,\n"
           "stop, rate, gain, excitation, status, version, read-sensor, ... ('help' on\n"
           "standard input lists them all).\n";
}

// Prints the message and the whole help to standard error, then ends the process with status 2.
// Since it never returns, callers may use a value right after checking it. std::exit does not
// destroy local objects, so nothing that needs its destructor may be alive in the callers.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "tamrel-daq-emulator: %s\n\n%s", message.c_str(), helpText().c_str());
    std::exit(kExitUsage);
}

// Accepts the text only if strtod consumes all of it, so "2.5" and "1e6" pass while "2.5x" and the
// empty text give nullopt.
std::optional<double> parseNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // strtod needs a terminating null, which a string_view cut out of a longer argument does not
    // have.
    const std::string copy(text);
    char *end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // A stop before the end means trailing text. The finite check also turns away "inf", "nan" and
    // numbers too large for a double, which strtod returns as infinity, so callers can do
    // arithmetic without testing for them.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A whole number in [0, limit].
std::optional<unsigned> parseWhole(std::string_view text, unsigned limit)
{
    // Digits only, so signs, spaces and decimal points are refused. At most nine digits keeps the
    // value at or below 999999999: stoul cannot throw and the cast to unsigned loses nothing.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 9)
        return std::nullopt;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(text)));
    if (value > limit)
        return std::nullopt;
    return value;
}

// Splits "a,b,c" into exactly three fields.
std::optional<std::array<std::string_view, 3>> splitThree(std::string_view text, char separator)
{
    // For "N,2,500" the separators are at 1 and 3, which gives "N", "2" and "500". A missing
    // second separator or an extra third one gives nullopt. Empty fields do pass and are left to
    // the parser of each field.
    const auto first = text.find(separator);
    const auto second = first == std::string_view::npos ? first : text.find(separator, first + 1);
    if (second == std::string_view::npos || text.find(separator, second + 1) != std::string_view::npos)
        return std::nullopt;
    // The fields are views into the caller's text, not copies, so that text must outlive them.
    // Here it comes from argv, which lasts as long as the program.
    return std::array{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

// A unit code or symbol of the codes the instrument stores (0-50).
std::optional<std::uint8_t> parseUnit(std::string_view text)
{
    // A number is tried as a code first. The limit of 255 matters for the cast to eight bits:
    // without it, 260 would wrap round to 4 and pass as another unit. A number that is no known
    // code still falls through to the symbols.
    if (const auto code = parseWhole(text, 255); code && tamrel::sensorUnit(static_cast<std::uint8_t>(*code)))
        return static_cast<std::uint8_t>(*code);
    // Symbols are compared exactly, so upper and lower case differ; the first matching entry
    // decides.
    for (const tamrel::UnitEntry &u : tamrel::sensorUnits())
        if (text == u.symbol)
            return u.code;
    return std::nullopt;
}

// Takes the record by value and overwrites only the four fields set at the end; whatever else the
// caller's record holds is passed on unchanged. Any bad field gives nullopt, with no partial
// result.
std::optional<tamrel::rx7200::SensorRecord> parseSensor(std::string_view text, tamrel::rx7200::SensorRecord record)
{
    const auto fields = splitThree(text, ',');
    if (!fields)
        return std::nullopt;
    const auto unit = parseUnit((*fields)[0]);
    const auto sensitivity = parseNumber((*fields)[1]);
    const auto range = parseNumber((*fields)[2]);
    if (!unit || !sensitivity || !range)
        return std::nullopt;
    // As the instrument stores them: mV/V x 10^6 in 32 signed bits, range x 1000 in 24 bits.
    const double micro = std::round(*sensitivity * 1e6);
    // Range checks come after the rounding, on the numbers that will be stored. With "N,2,500" the
    // sensitivity becomes 2000000 and the range 500000. A sensitivity that rounds to zero is
    // refused but a negative one is allowed; the range must come out between 1 and 16777215, that
    // is 0.001 to 16777.215 in its unit.
    const double milli = std::round(*range * 1000);
    if (micro == 0 || std::fabs(micro) > std::numeric_limits<std::int32_t>::max() || milli < 1 || milli > 0xFFFFFF)
        return std::nullopt;
    record.enabled = true;
    record.unitCode = *unit;
    record.sensitivityNvPerV = static_cast<std::int32_t>(micro);
    record.rangeMilli = static_cast<std::uint32_t>(milli);
    return record;
}

// Days since 1998-01-01 of a date "YYYY-MM-DD" that a TEDS can hold (1 to 65535).
std::optional<std::uint16_t> parseTedsDate(std::string_view text)
{
    // The length is tested first because the two index accesses and the fixed substrings below
    // rely on exactly ten characters.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const auto y = parseWhole(text.substr(0, 4), 9999);
    const auto m = parseWhole(text.substr(5, 2), 12);
    const auto d = parseWhole(text.substr(8, 2), 31);
    if (!y || !m || !d)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year(static_cast<int>(*y)), month(*m), day(*d)};
    // The limits above only bound each part by itself. This catches combinations that are no
    // calendar day, such as 2023-02-30, and a month or day of zero.
    if (!date.ok())
        return std::nullopt;
    // Counting from 1998-01-01 makes that day 0, which is refused; 1998-01-02 gives 1 and
    // 1999-01-01 gives 365.
    const auto days = (sys_days(date) - sys_days(year(1998) / January / 1)).count();
    if (days < 1 || days > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(days);
}

// The sensor --teds describes, on top of a 500 N load cell at 2 mV/V.
std::optional<tamrel::TedsBridgeDescription> parseTeds(std::string_view text, std::string &problem)
{
    // Every field set here is a default that a key may replace; "default" returns them as they
    // are, and so does an empty description, because the loop then has nothing to read.
    tamrel::TedsBridgeDescription description;
    description.manufacturerId = tamrel::rx7200::kTamrelManufacturerId;
    description.modelNumber = 500;
    description.versionLetter = 'A';
    description.versionNumber = 1;
    description.serialNumber = 1;
    description.manufacturerText = "TAMREL";
    description.modelText = "EMU-LC500";
    description.unitCode = 4;
    description.minPhysical = 0;
    description.maxPhysical = 500;
    description.sensitivityMvPerV = 2;
    description.bridgeType = 2;
    description.impedanceOhms = 350;
    description.excitationNominalVolts = 5;
    description.excitationMinVolts = 1;
    description.excitationMaxVolts = 10;
    if (text == "default")
        return description;
    // Handles one KEY=VALUE pair per round, from left to right, so a key given twice keeps its
    // last value. The first problem ends the parse with a message in problem, which is left
    // untouched on success.
    while (!text.empty()) {
        const std::string_view pair = text.substr(0, text.find(','));
        // Removes the pair and its comma. The last pair has no comma, hence the min:
        // "unit=N,range=500" loses 7 characters, then the remaining 9 rather than 10. A single
        // comma at the very end is therefore accepted.
        text.remove_prefix(std::min(text.size(), pair.size() + 1));
        // Splits at the first equals sign, so a value may contain further ones.
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            problem = "'" + std::string(pair) + "' is not KEY=VALUE";
            return std::nullopt;
        }
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value = pair.substr(eq + 1);
        // Records which key and value failed and returns nullopt, so a branch can report and leave
        // with a single "return bad()".
        const auto bad = [&] {
            problem = "bad " + std::string(key) + " '" + std::string(value) + "'";
            return std::nullopt;
        };
        if (key == "unit") {
            const auto unit = parseUnit(value);
            if (!unit)
                return bad();
            description.unitCode = *unit;
        } else if (key == "range") {
            // Without a colon the value is the maximum and the minimum is 0: "500" means 0 to 500,
            // while "-100:100" sets both ends. The order of the two is not compared here.
            const auto colon = value.find(':');
            const auto low = colon == std::string_view::npos ? std::optional<double>(0.0)
                                                              : parseNumber(value.substr(0, colon));
            const auto high = parseNumber(colon == std::string_view::npos ? value : value.substr(colon + 1));
            if (!low || !high)
                return bad();
            description.minPhysical = *low;
            description.maxPhysical = *high;
        } else if (key == "sensitivity") {
            const auto v = parseNumber(value);
            if (!v)
                return bad();
            description.sensitivityMvPerV = *v;
        } else if (key == "manufacturer") {
            // The three texts are copied without a check at this point; an objection from building
            // the memory image reaches the user through the catch in parseOptions.
            description.manufacturerText = value;
        } else if (key == "model") {
            description.modelText = value;
        } else if (key == "type") {
            description.typeText = value;
        } else if (key == "serial") {
            const auto v = parseWhole(value, 16777215);
            if (!v)
                return bad();
            description.serialNumber = *v;
        } else if (key == "bridge") {
            if (value == "quarter")
                description.bridgeType = 0;
            else if (value == "half")
                description.bridgeType = 1;
            else if (value == "full")
                description.bridgeType = 2;
            else
                return bad();
        } else if (key == "ohms") {
            const auto v = parseNumber(value);
            if (!v || *v <= 0)
                return bad();
            description.impedanceOhms = *v;
        } else if (key == "excitation") {
            const auto v = parseNumber(value);
            if (!v || *v <= 0)
                return bad();
            description.excitationNominalVolts = *v;
        } else if (key == "date") {
            const auto days = parseTedsDate(value);
            if (!days)
                return bad();
            description.calibrationDate = *days;
        } else if (key == "initials") {
            // Up to three ASCII letters. The empty value passes as well and leaves the initials
            // empty.
            const bool letters = value.size() <= 3 && std::all_of(value.begin(), value.end(), [](char c) {
                                     return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                                 });
            if (!letters)
                return bad();
            description.calibrationInitials = value;
        } else {
            problem = "unknown key '" + std::string(key) + "'";
            return std::nullopt;
        }
    }
    return description;
}

// Turns the command line into Options or ends the process: --help and --version exit with 0,
// anything invalid goes through usageError. It runs in two stages, first collecting the options,
// then applying the collected ones to the configuration.
Options parseOptions(int argc, char **argv)
{
    Options options;
    Config &config = options.config;
    // These five stay empty unless their option is given, which is how the second stage knows what
    // to leave at its default. If an option is repeated, the last one wins.
    std::optional<std::string> serial;
    std::optional<double> rate;
    std::optional<std::string_view> sensor;
    std::optional<std::string_view> signal;
    std::optional<std::string_view> teds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It is taken whatever it looks like, which lets negative numbers through but also means
        // that "--serial --rate" sets the serial to "--rate".
        const auto value = [&](const char *name) -> std::string_view {
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(helpText().c_str(), stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("tamrel-daq-emulator %s\n", TAMREL_DAQ_TOOL_VERSION);
            std::exit(0);
        } else if (arg == "--firmware") {
            const auto parts = splitThree(value("--firmware"), '.');
            // The parts stay empty when the split fails, so the one check below covers both a
            // wrong number of parts and a part outside 0 to 255.
            std::optional<unsigned> v[3];
            if (parts)
                for (std::size_t k = 0; k < 3; ++k)
                    v[k] = parseWhole((*parts)[k], 255);
            if (!v[0] || !v[1] || !v[2])
                usageError("--firmware takes a version X.Y.Z, each part 0 to 255, e.g. 0.17.11");
            config = Config::firmware(static_cast<std::uint8_t>(*v[0]), static_cast<std::uint8_t>(*v[1]),
                                      static_cast<std::uint8_t>(*v[2]));
        } else if (arg == "--rate") {
            rate = parseNumber(value("--rate"));
            // Compares in whole millihertz, so that fractional rates match exactly: 2.5 is looked
            // up as 2500. The same rounding is used when the rate is stored after the loop.
            const bool known = rate && std::find(tamrel::rx7200::kElectricalBankRatesMilliHz.begin(),
                                                 tamrel::rx7200::kElectricalBankRatesMilliHz.end(),
                                                 std::llround(*rate * 1000)) !=
                                           tamrel::rx7200::kElectricalBankRatesMilliHz.end();
            if (!known)
                usageError("--rate is one of 2.5, 5, 10, 20, 50, 60, 100, 400, 1200, 2400, 4800, 7200, 14400, "
                           "19200, 38400 (hertz)");
        } else if (arg == "--sensor") {
            sensor = value("--sensor");
        } else if (arg == "--serial") {
            serial = std::string(value("--serial"));
            // The plain ASCII range is spelled out, so the result does not depend on the locale; a
            // space counts as printable.
            const bool printable = std::all_of(serial->begin(), serial->end(),
                                               [](char c) { return c >= 0x20 && c <= 0x7E; });
            if (serial->empty() || serial->size() > 24 || !printable)
                usageError("--serial takes 1 to 24 printable ASCII characters");
        } else if (arg == "--signal") {
            signal = value("--signal");
        } else if (arg == "--teds") {
            teds = value("--teds");
        } else if (arg == "--link") {
            options.link = value("--link");
            if (options.link.empty())
                usageError("--link takes the path of the link to make");
        } else if (arg == "--refuse" || arg == "--ignore" || arg == "--late" || arg == "--silence") {
            // Rebuilds the control line the option stands for: "--refuse start,3" becomes "refuse
            // start 3". It is not examined here; main gives it to the bench, which uses the same
            // parser as for lines typed later.
            std::string line = std::string(arg.substr(2)) + " " + std::string(value(std::string(arg).c_str()));
            std::replace(line.begin(), line.end(), ',', ' ');
            options.faults.emplace_back(std::string(arg), std::move(line));
        } else {
            usageError("unknown option '" + std::string(arg) + "'");
        }
    }
    // Applied after the loop, so that --firmware (which starts from fresh
    // defaults) may come anywhere.
    if (rate)
        config.status.rateMilliHz = static_cast<std::uint32_t>(std::llround(*rate * 1000));
    if (serial)
        config.deviceSerial = *serial;
    if (sensor) {
        // The stored sensor of the chosen configuration serves as the base, so this has to follow
        // any --firmware.
        const auto record = parseSensor(*sensor, config.sensor);
        if (!record)
            usageError("--sensor takes UNIT,SENSITIVITY,RANGE with a unit of codes 0 to 50 (e.g. N,2.0,500), "
                       "a non-zero sensitivity and a range from 0.001 to 16777.215");
        config.sensor = *record;
    }
    if (signal) {
        const auto fields = splitThree(*signal, ',');
        std::optional<double> v[3];
        if (fields)
            for (std::size_t k = 0; k < 3; ++k)
                v[k] = parseNumber((*fields)[k]);
        // The frequency may be zero but not negative; DC and amplitude may have either sign.
        if (!v[0] || !v[1] || !v[2] || *v[2] < 0)
            usageError("--signal takes DC,AMPLITUDE,HZ in converter codes and hertz, e.g. 1000000,200000,0.5");
        config.dcCode = *v[0];
        config.amplitudeCode = *v[1];
        config.frequencyHz = *v[2];
    }
    if (teds) {
        std::string problem;
        const auto description = parseTeds(*teds, problem);
        if (!description)
            usageError("--teds: " + problem);
        // The layout follows the final firmware version, with 0.17.17 itself already counted as
        // paged. This is why --teds works before or after --firmware on the command line.
        const bool paged = tamrel::rx7200::versionCode(config.major, config.minor, config.patch) >=
                           tamrel::rx7200::versionCode(0, 17, 17);
        try {
            config.tedsImage = tamrel::emulator::bridgeTedsMemory(*description, paged);
        } catch (const std::invalid_argument &e) {
            usageError(std::string("--teds: ") + e.what());
        }
    }
    return options;
}

// Descriptors 0 to 2 open, if only on /dev/null: a pseudo-terminal opened on
// a closed standard input would be read as control lines.
void openStandardDescriptors()
{
    // open returns the lowest free descriptor. Going upwards from 0 means that the lower ones are
    // already in use, so each open fills exactly the descriptor that was found closed. It has to
    // run before main opens anything else.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0)
            std::exit(kExitFailure);
}

// A background job of an interactive shell: its terminal belongs to another
// process group, and reading it would fail (or stop the emulator).
bool inBackground()
{
    if (!::isatty(STDIN_FILENO))
        return false;
    const pid_t owner = ::tcgetpgrp(STDIN_FILENO);
    // tcgetpgrp gives -1 when standard input is not the controlling terminal; that counts as
    // foreground, and the read itself then decides.
    return owner > 0 && owner != ::getpgrp();
}

// Writes one line and flushes it at once, so a program reading through a pipe sees the answer
// without waiting for a full buffer. An empty answer prints nothing.
void acknowledge(const std::string &line)
{
    if (line.empty())
        return;
    std::fputs((line + "\n").c_str(), stdout);
    if (std::fflush(stdout) != 0)
        std::clearerr(stdout);  // nobody reads the acknowledgements: not a reason to stop
}

// Serves control lines from standard input until SIGINT or SIGTERM. The end
// of standard input (or a standard input that cannot be read) only ends the
// control lines.
void serve(tamrel::emulator::Bench &bench, int signals)
{
    constexpr std::size_t kLongestLine = 16384;
    bool reading = true;
    bool skipping = false;  // the rest of a line that was too long
    std::string pending;
    for (;;) {
        // Looked up anew in each round, since the shell can move the job between background and
        // foreground at any time.
        const bool waitForForeground = reading && inBackground();
        pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // In the background standard input is left out of the poll, which wakes every second to
        // look again. Otherwise the poll sleeps without a limit until a signal or input arrives.
        const nfds_t count = reading && !waitForForeground ? 2 : 1;
        if (::poll(fds, count, waitForForeground ? 1000 : -1) < 0)
            continue;  // EINTR
        // Stop signals are looked at before input, so a steady flow of control lines cannot delay
        // the end. The signal is not read from the descriptor, because returning leads straight to
        // the exit.
        if (fds[0].revents & POLLIN)
            return;
        // Any event counts, not just POLLIN: a hang-up or an error must reach the read below,
        // which then reports the end and stops the polling of this descriptor.
        if (count < 2 || fds[1].revents == 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // These failures are temporary. EIO is what a terminal returns to a background job that
        // ignores SIGTTIN, which happens if the job was moved after the check above; EIO in the
        // foreground ends the control lines.
        if (got < 0 && (errno == EINTR || errno == EAGAIN || (errno == EIO && inBackground())))
            continue;
        if (got <= 0) {
            // From now on only the signal descriptor is polled. Leaving standard input in would
            // make poll return at once forever, as an ended input stays readable.
            reading = false;
            if (!skipping)
                acknowledge(bench.control(pending));  // a last line without its newline
            pending.clear();
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // One read may bring several lines or only a piece of one. Complete lines are run in
        // order, and an unfinished rest waits in pending for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            // The line is passed as a view into pending, so it must be handled before the erase
            // below.
            if (!skipping)
                acknowledge(bench.control(std::string_view(pending).substr(0, end)));
            // A newline ends the skipped part: its tail is dropped without being run, and the next
            // line counts again.
            skipping = false;
            pending.erase(0, end + 1);
        }
        // Only an unfinished line is left in pending here. Emptying it keeps memory bounded
        // however long the line grows, and the skipping flag makes the error appear once per line
        // instead of once per overflow.
        if (pending.size() > kLongestLine) {
            if (!skipping)
                acknowledge("error: a control line longer than 16384 characters");
            skipping = true;
            pending.clear();
        }
    }
}

}  // namespace

// Order matters here: descriptors, then options, then signals, and only then the bench. The start
// faults are set before the path is printed, so a host that waits for the path meets the
// instrument with its faults in place.
int main(int argc, char **argv)
{
    openStandardDescriptors();
    const Options options = parseOptions(argc, argv);
    const Config &config = options.config;

    // Default dispositions first: a shell starts background jobs with SIGINT
    // ignored, and an ignored signal never reaches sigwait. Then blocked
    // before any thread starts, so every thread inherits the mask and the
    // signals wait for sigwait below.
    // Nothing reading the acknowledgements, or a background job that reads
    // or writes its terminal, must not stop the emulator either.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Declared outside the try block so that a refused fault is reported only after the bench has
    // been destroyed. Calling usageError inside would exit without running its destructor.
    std::string badFault;
    try {
        // Makes the two stop signals readable from a descriptor, so serve can wait for them and
        // for standard input in one poll. They must be blocked beforehand, or their default action
        // would end the process without any cleanup.
        const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
        if (signals < 0)
            throw std::runtime_error("cannot wait for signals");
        tamrel::emulator::Bench bench(config, options.link);
        for (const auto &[option, line] : options.faults) {
            const std::string ack = bench.control(line);
            // The prefix has seven characters, so substr(7) keeps just the reason, shown after the
            // option it came from. The first refused fault ends the loop and the instrument is not
            // served.
            if (ack.starts_with("error: ")) {
                badFault = option + ": " + ack.substr(7);
                break;
            }
        }
        if (badFault.empty()) {
            const std::string path = bench.terminal();
            std::printf("%s\n", path.c_str());
            // Flushed because output to a pipe is buffered, and a script waiting for the path
            // would otherwise get nothing while serve runs. The longer notice goes to standard
            // error, which leaves the path as the first line on standard output.
            std::fflush(stdout);
            std::fprintf(stderr,
                         "tamrel-daq-emulator: RX7200 firmware %u.%u.%u, serial %s, %s, on %s%s%s; "
                         "control lines on standard input ('help'); Ctrl-C stops\n",
                         config.major, config.minor, config.patch, config.deviceSerial.c_str(),
                         config.tedsImage ? "TEDS sensor attached" : "no TEDS sensor", path.c_str(),
                         options.link.empty() ? "" : " linked as ", options.link.c_str());
            serve(bench, signals);
        }
        ::close(signals);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tamrel-daq-emulator: %s\n", e.what());
        return kExitFailure;
    }
    if (!badFault.empty())
        usageError(badFault);
    return 0;
}
