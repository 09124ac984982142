// tamrel-daq: list instruments, describe a session, stream samples.
// Uses only the public C interface of libtamrel_daq.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plot_command.h"
#include "recover_hint.h"
#include "svg_plot.h"
#include "tamrel_daq.h"

#ifndef TAMREL_DAQ_TOOL_VERSION
// Used when the build does not define a version, so that --version still has a string to print.
#define TAMREL_DAQ_TOOL_VERSION "unknown"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Follows the shell convention of 128 plus the signal number; SIGINT is 2. SIGTERM ends with the
// same status here.
constexpr int kExitInterrupted = 130;

constexpr double kTareWindowCapS = 10.0;   // the library's longest averaging window
constexpr double kRateToleranceHz = 0.05;  // the library picks a rate within this distance
// Limits for --sensor, checked before a session is opened. The error messages in parseSensor and
// the help text spell the same numbers out, so a change here has to be made there too.
constexpr double kSensitivityLimitMvPerV = 100.0;
constexpr double kRangeLimit = 16777.215;
// Limits how long a read waits for samples, and with it how late the stream loop notices an
// interrupt: the loop looks at the counter between reads.
constexpr std::uint32_t kReadTimeoutMs = 100;
// Shortest time between two updates of the live status line, which makes at most five a second
// however fast samples arrive.
constexpr auto kStatusInterval = std::chrono::milliseconds(200);

// Counts SIGINT and SIGTERM. The first ends acquisition (what was acquired is
// still written); a second one also gives up writing to an output that blocks.
// Lock-free, so the handler may touch it and other threads may read it.
std::atomic<int> interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Only counts, because little else is allowed inside a signal handler. Relaxed order is enough:
// the counter publishes no other data, and the other threads and the stream loop just look at its
// value.
extern "C" void onInterrupt(int)
{
    interruptions.fetch_add(1, std::memory_order_relaxed);
}

const char *kMainHelp =
    "Usage: tamrel-daq <command> [options]\n"
    "       tamrel-daq --version\n"
    "\n"
    "Commands:\n"
    "  list     list the RX7200 instruments attached over USB\n"
    "  info     describe a session (an instrument, or the simulator)\n"
    "  teds     read the TEDS memory of the sensor attached to an instrument\n"
    "  stream   acquire samples and write them out\n"
    "  plot     draw a recording of 'stream' as an SVG picture\n"
    "\n"
    "Run 'tamrel-daq <command> --help' for the options of a command.\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error, 130 interrupted (stream).\n";

const char *kListHelp =
    "Usage: tamrel-daq list\n"
    "\n"
    "Lists the RX7200 instruments on the USB bus (serial port and USB serial\n"
    "number) without opening them.\n"
    "\n"
    "Exit status: 0 done (also when none is attached), 1 failure, 2 usage error.\n";

const char *kInfoHelp =
    "Usage: tamrel-daq info [--simulator | --port PATH|SERIAL]\n"
    "\n"
    "Prints the session's identity, scaling, sensor nameplate and sample rates.\n"
    "Without --simulator or --port, the first instrument found on USB is used.\n"
    "\n"
    "  --simulator          use the built-in simulator\n"
    "  --port PATH|SERIAL   use the instrument at this serial port, or the one with\n"
    "                       this USB serial number\n"
    "\n"
    "Exit status: 0 done, 1 failure (for example no instrument found), 2 usage error.\n";

// The rates listed here are plain text. parseRate checks against the library's own list and
// repeats the numbers in its error message, so a new rate means editing both strings.
const char *kStreamHelp =
    "Usage: tamrel-daq stream [--simulator | --port PATH|SERIAL] [options]\n"
    "\n"
    "Acquires samples and writes one row per sample to standard output (or to\n"
    "--output FILE): time in seconds since the start of acquisition, value in the\n"
    "session's unit, raw converter code, flag bits (1 alarm, 2 samples missing\n"
    "before this one, 4 simulated, 8 out of range, 16 not finite). Without\n"
    "--simulator or --port, the first instrument found on USB is used.\n"
    "\n"
    "The run ends after --seconds, on Ctrl-C or SIGTERM, or when the reader of\n"
    "standard output goes away. Every sample acquired until then is written, then\n"
    "the statistics go to standard error. While standard error is a terminal that\n"
    "does not also show the data, it carries a live status line.\n"
    "\n"
    "  --simulator              use the built-in simulator\n"
    "  --port PATH|SERIAL       use the instrument at this serial port, or the one\n"
    "                           with this USB serial number\n"
    "  --seconds S              write S seconds of samples at the session's rate, from\n"
    "                           the first one (after --tare: the first after the tare);\n"
    "                           default: until stopped\n"
    "  --rate HZ                sample rate in hertz: 2.5, 5, 10, 20, 50, 60, 100, 400,\n"
    "                           1200, 2400, 4800, 7200, 14400, 19200 or 38400, as far as\n"
    "                           the session offers it (see 'tamrel-daq info')\n"
    "  --mode MODE              scaling: auto (default), nameplate, portable or raw\n"
    "  --sensor UNIT,SENS,RANGE sensor nameplate: unit code or symbol (e.g. 4 or N),\n"
    "                           sensitivity in mV/V (non-zero, -100 to 100), rated\n"
    "                           range in that unit (above 0, at most 16777.215)\n"
    "  --tare [SECONDS]         tare before recording: from the newest sample, or the\n"
    "                           average over SECONDS (above 0, at most 10)\n"
    "  --format FORMAT          csv (default) or text\n"
    "  --output FILE            write to FILE instead of standard output. FILE appears\n"
    "                           (or is replaced) when the run ends: with every sample\n"
    "                           when it ends well, with every sample received up to the\n"
    "                           failure when the instrument fails (unplugged, silent);\n"
    "                           never when writing it failed\n"
    "  --plot FILE              also draw the samples recorded as an SVG picture in FILE\n"
    "                           (see 'tamrel-daq plot --help'); it appears like --output\n"
    "\n"
    "Exit status:\n"
    "  0    done: the time is up, or the reader of standard output closed it\n"
    "  1    failure: no instrument, an acquisition error (what was received until\n"
    "       then is written, and the statistics say the run ended in failure), an\n"
    "       output error\n"
    "  2    usage error: nothing was opened or written\n"
    "  130  interrupted by Ctrl-C or SIGTERM, after writing every acquired sample\n";

const char *kTedsHelp =
    "Usage: tamrel-daq teds [--simulator | --port PATH|SERIAL] [--apply]\n"
    "\n"
    "Reads the IEEE 1451.4 TEDS memory of the sensor attached to the instrument\n"
    "and prints what it holds: template, manufacturer, model, serial number and,\n"
    "for a bridge sensor, unit, range, sensitivity, bridge type, excitation and\n"
    "calibration date. Without --port, the first instrument found on USB is used.\n"
    "\n"
    "  --simulator          use the built-in simulator (it has no TEDS)\n"
    "  --port PATH|SERIAL   use the instrument at this serial port, or the one with\n"
    "                       this USB serial number\n"
    "  --apply              also make the TEDS the session's sensor nameplate and\n"
    "                       show the nameplate now in force (for this session only;\n"
    "                       nothing is written to the instrument)\n"
    "\n"
    "Exit status: 0 done (also when no TEDS answers), 1 failure (for example\n"
    "--apply without a bridge sensor TEDS), 2 usage error.\n";

// Result of parseOptions, with values already checked. An empty optional means the option was not
// given, which differs from a given value: tare empty means no tare, while tare 0 means a tare
// from the newest sample.
struct Options {
    bool simulator = false;
    std::optional<std::string> port;
    std::optional<double> seconds;
    TamrelDaqScalingMode mode = TAMREL_DAQ_SCALING_AUTO;
    bool text = false;
    std::optional<double> rate;
    std::optional<double> tare;  // 0 = from the newest sample
    std::optional<TamrelDaqSensorConfig> sensor;
    std::optional<std::string> output;
    std::optional<std::string> plot;
};

// Ends the process, so callers can go on as if the checked value were valid. The command is passed
// with a trailing blank, or empty: "info " gives "tamrel-daq info --help" and "" gives "tamrel-daq
// --help".
[[noreturn]] void usageError(const std::string &message, const char *command)
{
    std::fprintf(stderr, "tamrel-daq: %s\nRun 'tamrel-daq %s--help' for usage.\n", message.c_str(), command);
    std::exit(kExitUsage);
}

// The --port the user gave, for hints that name a command to run on it.
std::string givenPort;

// Common exit for a failed library call: prints the reason, adds a hint when recoverHint has one
// for this message and port, closes the session and returns 1. Callers return its result at once
// and must not use the handle afterwards.
int libraryFailure(const char *what, TamrelDaqHandle handle = nullptr)
{
    // Copy the text first: close leaves it alone, but be independent of that.
    const std::string message = tamrel_daq_last_error();
    std::fprintf(stderr, "tamrel-daq: %s: %s\n", what, message.c_str());
    if (const auto hint = tamrel::tools::recoverHint(message, givenPort))
        std::fprintf(stderr, "tamrel-daq: %s\n", hint->c_str());
    tamrel_daq_close(handle);
    return kExitFailure;
}

// A finite decimal number and nothing else (no blanks, no "inf" or "nan").
std::optional<double> parseNumber(std::string_view text)
{
    // strtod skips leading blanks by itself, so they have to be refused here. The empty text is
    // refused as well, since strtod would convert nothing and end at the start, which equals the
    // end.
    if (text.empty() || text.find_first_of(" \t\n") != std::string_view::npos)
        return std::nullopt;
    // strtod needs a terminated string, and a string_view cut out of a longer argument does not
    // have one at its end. For "2.0" inside "N,2.0,500" it would otherwise meet the comma.
    const std::string copy(text);
    char *end = nullptr;
    // strtod sets errno on overflow but does not reset it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // Requires that the whole text was used: for "12abc" the end pointer stops at the "a" and the
    // text is refused. The last test catches "inf" and "nan", which strtod accepts.
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A unit code that has a symbol, given as the code or as the symbol.
std::optional<uint8_t> parseUnit(std::string_view text)
{
    // Text that reads as a number is treated as a code and never falls through to the symbols. The
    // range is tested before the cast, because converting a double outside 0 to 255 to uint8_t is
    // undefined. 4.5 fails the floor test, and a code without a symbol is refused too.
    if (const auto number = parseNumber(text)) {
        if (*number >= 0 && *number <= 255 && *number == std::floor(*number) &&
            *tamrel_daq_unit_symbol(static_cast<uint8_t>(*number)))
            return static_cast<uint8_t>(*number);
        return std::nullopt;
    }
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end. Codes with an empty symbol are skipped so that empty text matches nothing; if two codes
    // shared a symbol, the lower one would win.
    for (int code = 0; code < 256; ++code) {
        const char *symbol = tamrel_daq_unit_symbol(static_cast<uint8_t>(code));
        if (*symbol && text == symbol)
            return static_cast<uint8_t>(code);
    }
    return std::nullopt;
}

// Splits at exactly two commas and checks the three parts in order, so the first wrong part is the
// one reported. For "N,2.0,500" the commas are at 1 and 5, which gives "N", three characters from
// 2 ("2.0") and the rest from 6 ("500").
TamrelDaqSensorConfig parseSensor(std::string_view text, const char *command)
{
    const auto first = text.find(',');
    // If there is no first comma, npos is carried over, so one test on second covers both missing
    // commas. The other half of that test refuses a third comma.
    const auto second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos || text.find(',', second + 1) != std::string_view::npos)
        usageError("--sensor takes UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500", command);
    const std::string_view unitText = text.substr(0, first);
    const auto unit = parseUnit(unitText);
    if (!unit)
        usageError("--sensor: unknown unit '" + std::string(unitText) + "' (a unit code 0 to 50 or its symbol)",
                   command);
    const auto sensitivity = parseNumber(text.substr(first + 1, second - first - 1));
    if (!sensitivity || *sensitivity == 0.0 || std::fabs(*sensitivity) > kSensitivityLimitMvPerV)
        usageError("--sensor: the sensitivity must be a non-zero number of mV/V from -100 to 100", command);
    const auto range = parseNumber(text.substr(second + 1));
    // Written as "not above 0", which refuses 0 and negative numbers alike.
    if (!range || !(*range > 0.0) || *range > kRangeLimit)
        usageError("--sensor: the range must be a number above 0 and at most 16777.215", command);
    TamrelDaqSensorConfig config;
    // Fields the option does not carry, such as the direction and the sensor serial, are handed to
    // the library as zero and not as leftover stack contents.
    std::memset(&config, 0, sizeof config);
    config.configured = 1;
    config.unit_code = *unit;
    config.sensitivity_mv_per_v = *sensitivity;
    config.range = *range;
    return config;
}

// Compares with the library's list, which needs no open session, so a wrong rate is a usage error
// before any instrument is touched. The session may still offer fewer rates and refuse later, in
// configureForStreaming.
double parseRate(std::string_view text, const char *command)
{
    const auto rate = parseNumber(text);
    if (rate && *rate > 0.0) {
        double rates[32];
        uint32_t count = 0;
        if (tamrel_daq_supported_rates(rates, 32, &count) == TAMREL_DAQ_OK) {
            // Bounded by the array as well as by count, so a count above 32 cannot lead past the
            // end of rates.
            for (uint32_t i = 0; i < count && i < 32; ++i) {
                // Returns the number the user gave and not the list entry. 59.96 is 0.04 away from
                // 60 and passes; 59.9 is 0.1 away and is refused.
                if (std::fabs(rates[i] - *rate) <= kRateToleranceHz)
                    return *rate;
            }
        }
    }
    // Reached for text that is no number, for a rate not in the list and when the list could not
    // be read. usageError does not return, so no return value is needed here.
    usageError("--rate must be one of 2.5, 5, 10, 20, 50, 60, 100, 400, 1200, 2400, 4800, 7200, 14400, 19200, "
               "38400 (hertz), not '" + std::string(text) + "'",
               command);
}

// Parses the options of info and stream; the command decides which are allowed.
// Every value is checked here, before anything is opened.
Options parseOptions(int argc, char **argv, bool streaming, const char *help, const char *command)
{
    // Options are taken from left to right, and a repeated one replaces the earlier value. The
    // options that only stream knows are tested together with streaming, so for info and teds they
    // end in the "unknown option" branch.
    Options o;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        // --name=value is the same as --name value.
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            // Splits at the first "=", so the value may contain more of them: "--output=a=b" gives
            // the option "--output" and the value "a=b". An argument that does not start with "--"
            // is left whole.
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // Takes the text after "=" if there was one, else the next argument, and then moves i on
        // so that the loop does not read that argument as an option. The next argument is taken
        // even if it starts with "--".
        const auto value = [&](const char *name) -> std::string_view {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value", command);
            return argv[++i];
        };
        // Refuses forms such as "--simulator=no", which would otherwise switch the simulator on.
        const auto noValue = [&] {
            if (inlineValue)
                usageError(std::string(arg) + " takes no value", command);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(help, stdout);
            std::exit(0);
        } else if (arg == "--simulator") {
            noValue();
            o.simulator = true;
        } else if (arg == "--port") {
            const std::string_view port = value("--port");
            if (port.empty())
                usageError("--port needs a serial port path or a USB serial number", command);
            o.port = std::string(port);
        } else if (streaming && arg == "--seconds") {
            const std::string_view text = value("--seconds");
            const auto s = parseNumber(text);
            if (!s || !(*s > 0))
                usageError("--seconds needs a positive number of seconds, not '" + std::string(text) + "'", command);
            o.seconds = s;
        } else if (streaming && arg == "--mode") {
            const std::string_view m = value("--mode");
            if (m == "auto")
                o.mode = TAMREL_DAQ_SCALING_AUTO;
            else if (m == "nameplate")
                o.mode = TAMREL_DAQ_SCALING_NAMEPLATE;
            else if (m == "portable")
                o.mode = TAMREL_DAQ_SCALING_PORTABLE;
            else if (m == "raw")
                o.mode = TAMREL_DAQ_SCALING_RAW;
            else
                usageError("--mode is one of auto, nameplate, portable, raw; not '" + std::string(m) + "'", command);
        } else if (streaming && arg == "--format") {
            const std::string_view f = value("--format");
            if (f != "csv" && f != "text")
                usageError("--format is csv or text, not '" + std::string(f) + "'", command);
            o.text = f == "text";
        } else if (streaming && arg == "--rate") {
            o.rate = parseRate(value("--rate"), command);
        } else if (streaming && arg == "--tare") {
            // The duration is optional: a following word that is no option is it.
            std::optional<std::string_view> text = inlineValue;
            // Only a word that starts with "--" is left for the next round. In "--tare --seconds
            // 5" the tare has no duration, in "--tare 2 --seconds 5" it is 2 s, and "--tare abc"
            // is refused as a bad number.
            if (!text && i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--"))
                text = argv[++i];
            // Set before looking at the text, so that a bare --tare still counts as given and
            // means the newest sample.
            o.tare = 0.0;
            if (text) {
                const auto s = parseNumber(*text);
                if (!s || *s < 0.0 || *s > kTareWindowCapS)
                    usageError("--tare takes a number of seconds from 0 to 10, not '" + std::string(*text) + "'",
                               command);
                o.tare = *s;
            }
        } else if (streaming && arg == "--sensor") {
            o.sensor = parseSensor(value("--sensor"), command);
        } else if (streaming && arg == "--output") {
            const std::string_view path = value("--output");
            if (path.empty())
                usageError("--output needs a file name", command);
            o.output = std::string(path);
        } else if (streaming && arg == "--plot") {
            const std::string_view path = value("--plot");
            if (path.empty())
                usageError("--plot needs a file name", command);
            o.plot = std::string(path);
        } else {
            usageError("unknown option '" + std::string(argv[i]) + "'", command);
        }
    }
    // Checked after the loop because the two options can come in either order.
    if (o.simulator && o.port)
        usageError("choose --simulator or --port, not both", command);
    return o;
}

// Flushes what list and info printed; a write error is a failure.
int finishOutput()
{
    // stdout is buffered, so an error such as a full disk may show only at this flush. ferror also
    // catches a write that failed earlier, while the output was being printed. The result is the
    // exit status of the command.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tamrel-daq: cannot write to standard output: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

// Opens the simulator, the instrument at --port, or the first one found.
int openSession(const Options &o, TamrelDaqHandle &handle)
{
    // Has to be set before the first call that can fail, because libraryFailure reads it for its
    // hint.
    givenPort = o.port.value_or("");
    if (o.simulator) {
        if (tamrel_daq_open_simulator(&handle) != TAMREL_DAQ_OK)
            return libraryFailure("cannot open the simulator");
        return 0;
    }
    // A null port asks the library for the first instrument it finds.
    const int32_t status = tamrel_daq_open(o.port ? o.port->c_str() : nullptr, &handle);
    if (status == TAMREL_DAQ_OK)
        return 0;
    // Without --port, "not found" just means that nothing is attached, so the user gets advice in
    // place of the library's message. With --port the library's text is printed, since it concerns
    // the port that was named.
    if (status == TAMREL_DAQ_ERR_NOT_FOUND && !o.port) {
        std::fprintf(stderr, "tamrel-daq: no RX7200 found on USB; use --simulator, or --port PATH\n");
        return kExitFailure;
    }
    const std::string what = o.port ? "cannot open the instrument at " + *o.port : "cannot open the instrument";
    return libraryFailure(what.c_str());
}

// Gives the same words that --mode accepts, so a mode printed by info can be typed back for
// stream. A value outside the four known ones prints as "?".
const char *modeName(int mode)
{
    switch (mode) {
    case TAMREL_DAQ_SCALING_AUTO: return "auto";
    case TAMREL_DAQ_SCALING_NAMEPLATE: return "nameplate";
    case TAMREL_DAQ_SCALING_PORTABLE: return "portable";
    case TAMREL_DAQ_SCALING_RAW: return "raw";
    }
    return "?";
}

int runList(int argc, char **argv)
{
    // Goes round at most once: the first argument is either a request for help, which returns, or
    // an error, which exits.
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kListHelp, stdout);
            return 0;
        }
        usageError("unknown option '" + std::string(argv[i]) + "'", "list ");
    }
    uint32_t count = 0;
    // Asks for the number first and then fetches the entries. An instrument can come or go between
    // the two calls, and the second call updates count, so "none attached" is decided after it and
    // the print loop is bounded by both count and the vector size.
    if (tamrel_daq_discover(nullptr, 0, &count) != TAMREL_DAQ_OK)
        return libraryFailure("discovery failed");
    std::vector<TamrelDaqDeviceInfo> devices(count);
    if (count > 0 && tamrel_daq_discover(devices.data(), count, &count) != TAMREL_DAQ_OK)
        return libraryFailure("discovery failed");
    if (count == 0) {
        std::puts("No RX7200 instrument is attached.");
        return finishOutput();
    }
    std::printf("%-24s %s\n", "PORT", "USB SERIAL");
    for (uint32_t i = 0; i < count && i < devices.size(); ++i)
        std::printf("%-24s %s\n", devices[i].port, devices[i].serial_number[0] ? devices[i].serial_number : "-");
    return finishOutput();
}

// Collects the info, the nameplate and the rates before printing the first line, so a failure in
// any of them leaves no partial description on standard output.
int runInfo(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv, false, kInfoHelp, "info ");
    TamrelDaqHandle h = nullptr;
    if (const int rc = openSession(o, h))
        return rc;
    TamrelDaqInfo info;
    TamrelDaqSensorConfig sensor;
    uint32_t rateCount = 0;
    if (tamrel_daq_get_info(h, &info) != TAMREL_DAQ_OK)
        return libraryFailure("cannot describe the session", h);
    if (tamrel_daq_get_sensor(h, &sensor) != TAMREL_DAQ_OK)
        return libraryFailure("cannot read the sensor nameplate", h);
    if (tamrel_daq_get_supported_rates(h, nullptr, 0, &rateCount) != TAMREL_DAQ_OK)
        return libraryFailure("cannot list the sample rates", h);
    // Sized from the first call; the second one fills it. If there are no rates the second call is
    // skipped and the line is printed without numbers.
    std::vector<double> rates(rateCount);
    if (rateCount > 0 && tamrel_daq_get_supported_rates(h, rates.data(), rateCount, &rateCount) != TAMREL_DAQ_OK)
        return libraryFailure("cannot list the sample rates", h);

    std::printf("uri:             %s\n", info.uri);
    std::printf("model:           %s\n", info.model);
    std::printf("vendor:          %s\n", info.vendor);
    std::printf("serial number:   %s\n", info.serial_number);
    std::printf("firmware:        %u.%u.%u\n", info.firmware_major, info.firmware_minor, info.firmware_patch);
    std::printf("simulated:       %s\n", info.simulated ? "yes" : "no");
    std::printf("acquiring:       %s\n", info.acquiring ? "yes" : "no");
    std::printf("scaling mode:    %s\n", modeName(info.scaling_mode));
    std::printf("unit:            %s\n", info.unit);
    std::printf("input gain:      %u\n", info.input_gain);
    std::printf("sample rate:     %g Hz\n", info.sample_rate_hz);
    std::printf("supported rates:");
    for (double r : rates)
        std::printf(" %g", r);
    std::printf(" Hz\n");
    if (sensor.configured) {
        std::printf("sensor:          %g %s rated, %g mV/V, direction %u", sensor.range,
                    tamrel_daq_unit_symbol(sensor.unit_code), sensor.sensitivity_mv_per_v, sensor.direction);
        if (sensor.sensor_serial)
            std::printf(", serial %u", sensor.sensor_serial);
        std::printf("\n");
    } else {
        std::printf("sensor:          no nameplate set\n");
    }
    std::printf("tare offset:     %g\n", info.tare_offset);
    std::printf("TEDS present:    %s\n", info.teds_present ? "yes" : "no");
    std::printf("portable cal.:   %s\n", info.portable_calibration_stored ? "stored" : "none");
    std::printf("preheat:         %s\n",
                info.preheat_supported ? (info.preheat_enabled ? "on" : "off") : "not supported");
    tamrel_daq_close(h);
    return finishOutput();
}

// Used for the byte that the TEDS read returns. Values other than 0, 1 and 2 are shown as "not
// given", so an unexpected one still prints.
const char *bridgeTypeName(uint8_t type)
{
    switch (type) {
    case 0: return "quarter bridge";
    case 1: return "half bridge";
    case 2: return "full bridge";
    default: return "not given";
    }
}

// Prints the TEDS before applying it, so the contents are shown even if the apply then fails and
// the command returns 1.
int runTeds(int argc, char **argv)
{
    // --apply is this command's own; the rest are the common session options.
    bool apply = false;
    // parseOptions would refuse --apply as unknown, so it is taken out here and the other
    // arguments are passed on in their order. Only the exact word is taken: "--apply=1" stays in
    // the list and is refused there.
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--apply")
            apply = true;
        else
            rest.push_back(argv[i]);
    }
    const Options o = parseOptions(static_cast<int>(rest.size()), rest.data(), false, kTedsHelp, "teds ");
    TamrelDaqHandle h = nullptr;
    if (const int rc = openSession(o, h))
        return rc;
    TamrelDaqTeds teds;
    if (tamrel_daq_read_teds(h, &teds) != TAMREL_DAQ_OK)
        return libraryFailure("cannot read the TEDS", h);

    // A missing TEDS is a normal result and leaves the exit status at 0. Code 2 is told apart
    // because it means the session offers no TEDS at all, whereas other codes are printed as they
    // come.
    if (!teds.present) {
        if (teds.error_code == 2)
            std::printf("TEDS:            not available on this session\n");
        else
            std::printf("TEDS:            none (instrument code %u)\n", teds.error_code);
    } else {
        // 0xFF marks a TEDS without bridge data. The identity lines are still printed, and only
        // the bridge lines further down are left out.
        const bool bridge = teds.bridge_type != 0xFF;
        std::printf("TEDS:            present\n");
        if (teds.template_id == 33)
            std::printf("template:        33 (bridge sensor)\n");
        else if (teds.template_id != 0)
            std::printf("template:        %u\n", teds.template_id);
        else
            std::printf("template:        none recognised\n");
        if (teds.manufacturer[0])
            std::printf("manufacturer:    %s (id %u)\n", teds.manufacturer, teds.manufacturer_id);
        else
            std::printf("manufacturer:    id %u\n", teds.manufacturer_id);
        if (teds.model[0])
            std::printf("model:           %s (model number %u)\n", teds.model, teds.model_number);
        else
            std::printf("model:           model number %u\n", teds.model_number);
        std::printf("serial number:   %u\n", teds.serial_number);
        if (bridge) {
            std::printf("unit:            %s\n", teds.unit);
            std::printf("range:           %g %s (full scale)\n", teds.full_scale, teds.unit);
            std::printf("sensitivity:     %g mV/V\n", teds.sensitivity_mv_per_v);
            std::printf("bridge type:     %s\n", bridgeTypeName(teds.bridge_type));
            std::printf("impedance:       %g ohm\n", teds.impedance_ohms);
            std::printf("excitation:      %g V\n", teds.excitation_volts);
            std::printf("calibrated:      %s\n", teds.calibration_date[0] ? teds.calibration_date : "not given");
        }
    }

    if (apply) {
        if (tamrel_daq_apply_teds(h) != TAMREL_DAQ_OK)
            return libraryFailure("cannot apply the TEDS", h);
        TamrelDaqSensorConfig sensor;
        TamrelDaqInfo info;
        // Both are read back from the session, so the line shows the nameplate and scaling now in
        // force and not the TEDS values printed above.
        if (tamrel_daq_get_sensor(h, &sensor) != TAMREL_DAQ_OK || tamrel_daq_get_info(h, &info) != TAMREL_DAQ_OK)
            return libraryFailure("cannot read the nameplate in force", h);
        std::printf("applied:         %g %s rated, %g mV/V; scaling mode %s, values in %s\n", sensor.range,
                    tamrel_daq_unit_symbol(sensor.unit_code), sensor.sensitivity_mv_per_v,
                    modeName(info.scaling_mode), info.unit);
    }
    tamrel_daq_close(h);
    return finishOutput();
}

// Where the rows go: standard output, or a temporary file beside --output that
// takes the final name only when the run ends without a failure.
class Output {
public:
    // Closed means that the reader of a pipe has gone, Abandoned that a second interrupt ended a
    // blocked write, and Failed covers other write errors. runStream gives each its own ending, so
    // they must stay distinct.
    enum class Status { Ok, Closed, Failed, Abandoned };

    Output() = default;
    // A copy would own the same descriptor and temporary file, and the first destructor to run
    // would remove the file under the other object.
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    // Makes every early return in runStream clean up: unless finish() has given the file its name,
    // the temporary file is removed. For standard output it does nothing.
    ~Output() { discard(); }

    // Creates the temporary file; false with the reason in error().
    bool openFile(const std::string &path)
    {
        finalPath = path;
        // Created beside the final file so that both are on the same file system, which rename()
        // requires.
        fd = tamrel::plot::createTemporaryBeside(path, temporaryPath);
        if (fd < 0) {
            lastError = errno;
            return false;
        }
        return true;
    }

    // Writes everything appended so far.
    Status flush()
    {
        std::size_t done = 0;
        // write() may take only part of the data, so the loop goes on from where it stopped. With
        // 1000 bytes pending and 600 taken, the next call offers the remaining 400.
        while (done < pending.size()) {
            const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // A signal that arrives before anything was written gives EINTR. After the first
            // interrupt the write is tried again, so the acquired samples still get out; from the
            // second one on the rest is given up.
            if (n < 0 && errno == EINTR) {
                if (interruptions >= 2)
                    return Status::Abandoned;
                continue;
            }
            // A result of 0 sets no errno, so EIO stands in for it. Treating it as an error also
            // keeps the loop from spinning without progress.
            lastError = n < 0 ? errno : EIO;
            return lastError == EPIPE ? Status::Closed : Status::Failed;
        }
        // Reached only when all bytes are out, so rowsWritten() does not count rows of a batch
        // that failed halfway. The string is cleared but can keep its storage for the next batch.
        pending.clear();
        written += pendingRows;
        pendingRows = 0;
        return Status::Ok;
    }

    // Gives the file its final name; false with the reason in error().
    bool finish()
    {
        // True for standard output, where there is nothing to rename, so runStream can call this
        // in both cases.
        if (temporaryPath.empty())
            return true;
        // Syncs and closes before the rename, so write errors the system reports late are seen
        // while the old file under the final name is still untouched.
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            lastError = errno;
            fd = -1;
            return false;
        }
        fd = -1;
        // rename() replaces an existing file in one step: others see either the old file or the
        // complete new one.
        if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
            lastError = errno;
            return false;
        }
        // An empty temporaryPath means that nothing is unfinished. This is what stops the
        // destructor from removing the file just completed.
        temporaryPath.clear();
        return true;
    }

    // Removes an unfinished file.
    void discard()
    {
        if (temporaryPath.empty())
            return;
        ::close(fd);
        fd = -1;
        ::unlink(temporaryPath.c_str());
        temporaryPath.clear();
    }

    // Only collects; nothing reaches the descriptor until flush(). Rows are counted here, while
    // appendText leaves the count alone so that the header is not taken for a sample.
    void appendRow(const char *row, int length)
    {
        pending.append(row, static_cast<std::size_t>(length));
        ++pendingRows;
    }
    void appendText(const char *text) { pending.append(text); }

    int descriptor() const { return fd; }
    bool toFile() const { return !finalPath.empty(); }
    const std::string &name() const { return toFile() ? finalPath : kStandardOutput; }
    int error() const { return lastError; }
    std::uint64_t rowsWritten() const { return written; }

private:
    static inline const std::string kStandardOutput = "standard output";
    // Starts as standard output and is replaced by openFile. An object that never opened a file
    // must not close it, and discard() sees to that by looking at temporaryPath first.
    int fd = STDOUT_FILENO;
    std::string finalPath;
    std::string temporaryPath;
    std::string pending;
    std::uint64_t pendingRows = 0;
    std::uint64_t written = 0;
    int lastError = 0;
};

// True when both descriptors are the same terminal.
bool sameTerminal(int a, int b)
{
    // The two descriptors may have been opened separately, so the numbers say nothing. Two
    // terminals are the same when their device numbers, st_rdev, agree. A failed fstat counts as
    // different.
    struct stat sa {};
    struct stat sb {};
    return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// How many samples at rate_hz have a time below seconds, timed as index / rate.
std::uint64_t samplesBelow(double seconds, double rateHz)
{
    // Above this bound the conversion to an integer could overflow, which is undefined, so the
    // result becomes a count that no run reaches. The negated form also catches infinity.
    if (!(seconds * rateHz < 1e18))
        return UINT64_MAX;
    // Starts from the rounded-up product and corrects it, as the floating-point product can be off
    // by one. 1 s at 2.5 Hz gives 2.5, rounded up to 3: samples 0, 1 and 2 at 0, 0.4 and 0.8 s. 2
    // s at 10 Hz gives 20, because sample 20 would be at exactly 2.0 s, which is not below.
    auto n = static_cast<std::uint64_t>(std::ceil(seconds * rateHz));
    while (n > 0 && static_cast<double>(n - 1) / rateHz >= seconds)
        --n;
    while (static_cast<double>(n) / rateHz < seconds)
        ++n;
    return n;
}

// Decides which samples are recorded and turns them into rows.
class Recorder {
public:
    // Keeps references to the options and the output, so both have to outlive the recorder. In
    // runStream they are locals declared before it.
    Recorder(const Options &options, Output &output, std::string unitSymbol)
        : o(options), out(output), unit(std::move(unitSymbol))
    {
    }

    // With --seconds: record this many samples from the first one.
    void limitCount(std::uint64_t n) { countLimit = n; }
    // With --plot: every sample recorded is also drawn.
    void drawInto(tamrel::plot::StreamPlot &picture) { plot = &picture; }

    void header()
    {
        if (o.text) {
            char row[128];
            std::snprintf(row, sizeof row, "%12s  %16s %-6s %10s  %s\n", "time [s]", "value", "unit", "raw", "flags");
            out.appendText(row);
        } else {
            out.appendText("time_s,value,raw,flags\n");
        }
    }

    // Turns a batch into rows in the output's buffer, which the caller then flushes. Once the
    // limit is reached it still counts the samples but writes none, so the statistics can name
    // those that came after the end.
    void add(const TamrelDaqSample *samples, std::uint32_t n)
    {
        for (std::uint32_t i = 0; i < n; ++i) {
            const TamrelDaqSample &s = samples[i];
            // finished is set by the first sample past the limit and not by the last one recorded.
            // With a limit of 3 and a batch of 5, three rows are written, two samples are counted
            // as past the end, and done() becomes true.
            if (ended()) {
                ++pastEnd;
                finished = true;
                continue;
            }
            char row[160];
            const int length =
                o.text ? std::snprintf(row, sizeof row, "%12.6f  %16.6f %-6s %10d  0x%02x\n", s.time_s, s.value,
                                       unit.c_str(), s.raw, s.flags)
                       : std::snprintf(row, sizeof row, "%.6f,%.9g,%d,%u\n", s.time_s, s.value, s.raw, s.flags);
            // snprintf returns the length the row would have had, which can exceed the buffer.
            // Limiting it to 159 keeps appendRow from reading past the 160 bytes.
            out.appendRow(row, std::min<int>(length, static_cast<int>(sizeof row) - 1));
            ++taken;
            lastValue = s.value;
            if (plot)
                plot->add(s);
        }
    }

    // The end of --seconds has been reached.
    bool done() const { return finished; }
    std::uint64_t notWritten() const { return pastEnd; }
    double last() const { return lastValue; }

private:
    // Without a limit this is false for the whole run. With a limit of 0 it would be true from the
    // first sample on.
    bool ended() const { return countLimit && taken >= *countLimit; }

    const Options &o;
    Output &out;
    std::string unit;
    std::optional<std::uint64_t> countLimit;
    std::uint64_t taken = 0;
    std::uint64_t pastEnd = 0;
    bool finished = false;
    double lastValue = 0.0;
    tamrel::plot::StreamPlot *plot = nullptr;
};

// The live status line on standard error.
class StatusLine {
public:
    explicit StatusLine(bool enabled) : on(enabled) {}

    // Overwrites the same line by returning the cursor to its start. The caller limits how often
    // this is called; here only the enabled flag is checked.
    void show(std::uint64_t received, double elapsedS, std::uint64_t dropped, double last, const std::string &unit)
    {
        if (!on)
            return;
        char text[160];
        int n = std::snprintf(text, sizeof text, "%llu samples  %.1f/s  dropped %llu  last %.6g %s",
                              static_cast<unsigned long long>(received),
                              elapsedS > 0 ? static_cast<double>(received) / elapsedS : 0.0,
                              static_cast<unsigned long long>(dropped), last, unit.c_str());
        // snprintf reports the length before cutting, so it is brought back to what the buffer
        // really holds; otherwise the padding would be computed from characters that were never
        // printed.
        n = std::clamp(n, 0, static_cast<int>(sizeof text) - 1);
        // Pad over a longer previous line.
        std::fprintf(stderr, "\r%s%*s", text, std::max(0, width - n), "");
        // Keeps the longest width since the last clear(). If 60 columns were used and the new text
        // has 52, eight blanks are added, and clear() later wipes all 60.
        width = std::max(width, n);
    }

    void clear()
    {
        if (on && width > 0)
            std::fprintf(stderr, "\r%*s\r", width, "");
        width = 0;
    }

private:
    bool on;
    int width = 0;
};

// Has to run before the session info is read, because the unit and the rate taken from there must
// reflect these settings. The mode is set even when --mode was not given, as auto. On failure the
// session is already closed and the message printed.
int configureForStreaming(const Options &o, TamrelDaqHandle h)
{
    if (o.rate && tamrel_daq_set_sample_rate(h, *o.rate) != TAMREL_DAQ_OK)
        return libraryFailure("cannot set the sample rate", h);
    if (o.sensor && tamrel_daq_set_sensor(h, &*o.sensor) != TAMREL_DAQ_OK)
        return libraryFailure("cannot set the sensor nameplate", h);
    if (tamrel_daq_set_scaling_mode(h, o.mode) != TAMREL_DAQ_OK)
        return libraryFailure("cannot set the scaling mode", h);
    return 0;
}

// Installed before any file or session is opened, so an interrupt during the opening is counted
// and found by the check that follows, and does not kill the process with a temporary file left
// behind.
void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a write blocked on a stalled reader returns
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A closed pipe is a write error (EPIPE) that ends the run cleanly, also
    // when the parent left SIGPIPE ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

// SIGINT and SIGTERM go to the main thread only, so they interrupt its
// writes; threads the library starts while they are blocked inherit that.
void blockInterrupts(bool block)
{
    // Changes the mask of the calling thread only. A signal that arrives while blocked stays
    // pending and is delivered on unblocking, so it is delayed but still counted.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// While the main thread waits in a call that a signal does not end (the
// tare), this thread watches for Ctrl-C or SIGTERM and stops acquisition,
// which ends that call at once.
class InterruptWatch {
public:
    // The session must stay open for as long as this object lives, since the thread may call into
    // it. The thread is started in the constructor body, when the mutex and the flag already
    // exist.
    explicit InterruptWatch(TamrelDaqHandle session) : handle(session)
    {
        blockInterrupts(true);  // the signal stays with the main thread
        watcher = std::thread([this] { watch(); });
        blockInterrupts(false);
    }
    // Sets the flag under the lock, so the thread cannot miss it between its test and its wait,
    // then joins. After the destructor no further stop can come from this thread, and the caller
    // may restart or close the session.
    ~InterruptWatch()
    {
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_one();
        watcher.join();
    }
    // The thread holds the address of this object, so it must not be copied.
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

private:
    void watch()
    {
        std::unique_lock lock(mutex);
        // Tests the flag and the counter on each round. A wake-up without cause does no harm,
        // since both are looked at again.
        while (!done) {
            if (interruptions > 0) {
                // The library call may take a while, so the mutex is not held during it. The
                // thread then returns without locking again, as one stop is enough.
                lock.unlock();
                tamrel_daq_stop(handle);
                return;
            }
            // A signal handler cannot notify: look again after a short wait.
            wake.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    TamrelDaqHandle handle;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread watcher;
};

// Opens the outputs first, then the session, configures and starts it, tares if asked, and records
// until a limit, an interrupt or an error. Ending is ordered too: stop, keep or drop the files,
// report the statistics, close the session last.
int runStream(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv, true, kStreamHelp, "stream ");
    installSignalHandlers();

    // Created before the session so that a path that cannot be written is reported without
    // touching the instrument. The earlier returns below rely on the destructor to remove the
    // temporary file.
    Output out;
    if (o.output && !out.openFile(*o.output)) {
        std::fprintf(stderr, "tamrel-daq: cannot create %s: %s\n", o.output->c_str(), std::strerror(out.error()));
        return kExitFailure;
    }
    tamrel::plot::StreamPlot plot;
    if (o.plot && !plot.create(*o.plot)) {
        std::fprintf(stderr, "tamrel-daq: cannot create %s: %s\n", o.plot->c_str(), std::strerror(plot.error()));
        return kExitFailure;
    }
    TamrelDaqHandle h = nullptr;
    if (const int rc = openSession(o, h))
        return rc;
    if (const int rc = configureForStreaming(o, h))
        return rc;
    TamrelDaqInfo info;
    // Read after configureForStreaming, since the unit for the rows and the rate for the sample
    // limit must be those now in force.
    if (tamrel_daq_get_info(h, &info) != TAMREL_DAQ_OK)
        return libraryFailure("cannot describe the session", h);
    const std::string unit = info.unit;
    plot.describe(info);
    // An interrupt during the opening only raised the counter. Acquisition has not started, so
    // there is nothing to save and the run ends here.
    if (interruptions > 0) {
        tamrel_daq_close(h);
        return kExitInterrupted;
    }

    // Threads started by this call inherit the blocked mask, which leaves both signals to the main
    // thread, where they can end a blocked write with EINTR. The mask is lifted before the status
    // is looked at, so it is restored on failure too.
    blockInterrupts(true);
    const int32_t started = tamrel_daq_start(h);
    blockInterrupts(false);
    if (started != TAMREL_DAQ_OK)
        return libraryFailure("cannot start acquisition", h);

    Recorder recorder(o, out, unit);
    if (o.plot)
        recorder.drawInto(plot);
    std::uint64_t discardedByTare = 0;
    if (o.tare) {
        double offset = 0.0;
        int32_t tared = TAMREL_DAQ_OK;
        {
            // The inner scope ends the watch right after the tare. Its thread is joined before the
            // session is used further or closed.
            const InterruptWatch watch(h);
            tared = tamrel_daq_tare(h, &offset, *o.tare);
        }
        // A stop by the watch makes the tare fail, so the counter is what tells an interrupt from
        // a real error. If the tare succeeded in spite of a signal, the run goes on and the main
        // loop stops it.
        if (tared != TAMREL_DAQ_OK && interruptions > 0) {
            std::fprintf(stderr, "tamrel-daq: interrupted during the tare; nothing was recorded\n");
            tamrel_daq_close(h);
            return kExitInterrupted;
        }
        if (tared != TAMREL_DAQ_OK)
            return libraryFailure("tare failed", h);
        // The tare empties the queue: what was queued so far never reaches us.
        TamrelDaqStats after{};
        // Samples that were neither dropped nor are still queued must have been taken out by the
        // tare, since this function has read none yet. With 500 in total, 3 dropped and 7 queued,
        // 490 were discarded. If the statistics fail, the number stays 0 and is not reported.
        if (tamrel_daq_get_stats(h, &after) == TAMREL_DAQ_OK)
            discardedByTare = after.samples_total - after.samples_dropped - after.queued;
        std::fprintf(stderr, "tare offset: %g %s\n", offset, unit.c_str());
    }
    // A count, not a time: an instrument's first sample is timed when its
    // first frame arrived, so "time below S" would fall short by that delay.
    if (o.seconds)
        recorder.limitCount(samplesBelow(*o.seconds, info.sample_rate_hz));

    // The status line moves the cursor back and overwrites, which would spoil rows shown on the
    // same terminal. It is shown when the rows go to a file or elsewhere, and never when standard
    // error is not a terminal.
    const bool live = ::isatty(STDERR_FILENO) && (out.toFile() || !sameTerminal(STDOUT_FILENO, STDERR_FILENO));
    StatusLine status(live);
    recorder.header();

    using Clock = std::chrono::steady_clock;
    const auto startedAt = Clock::now();
    std::optional<Clock::time_point> lastStatus;
    // Allocated once and reused. At 38400 Hz its 4096 samples are about 0.107 s of data, so larger
    // backlogs are fetched over several reads.
    std::vector<TamrelDaqSample> buffer(4096);
    const auto capacity = static_cast<uint32_t>(buffer.size());
    int rc = 0;
    std::string failure;
    // Kept apart from rc because both an output error and a failed acquisition give status 1, but
    // only the second one keeps the file.
    bool acquisitionFailed = false;
    double failedAfterS = 0.0;
    Output::Status written = Output::Status::Ok;
    bool stopped = false;

    // Reads until the end, then (after the stop) drains what is still queued.
    for (;;) {
        // The stopped flag makes sure that the stop is issued once from the loop. Stopping does
        // not leave the loop: the samples already queued are read by the following rounds.
        if (!stopped && (interruptions > 0 || recorder.done())) {
            tamrel_daq_stop(h);
            stopped = true;
        }
        uint32_t count = 0;
        // Waits up to 100 ms while running. After the stop no new samples come, so the timeout is
        // 0 and the queue is emptied without waiting.
        const int32_t read = tamrel_daq_read(h, buffer.data(), capacity, &count, stopped ? 0 : kReadTimeoutMs);
        if (read != TAMREL_DAQ_OK) {
            // After a stop, "invalid state" is the normal sign that the queue is empty. The same
            // status before the stop, or any other error, is a failure; its text is copied at
            // once, before later library calls can replace it.
            if (!stopped || read != TAMREL_DAQ_ERR_INVALID_STATE) {
                // The background thread failed (an unplugged instrument, a
                // stream that broke off); everything before the failure was
                // delivered and written, and stays.
                failure = std::string("acquisition failed: ") + tamrel_daq_last_error();
                failedAfterS = std::chrono::duration<double>(Clock::now() - startedAt).count();
                acquisitionFailed = true;
                rc = kExitFailure;
            }
            break;
        }
        recorder.add(buffer.data(), count);
        // Flushes after each batch, so a reader of a pipe gets the rows promptly and a broken
        // output is noticed within one batch.
        written = out.flush();
        if (written != Output::Status::Ok)
            break;
        if (live && count > 0) {
            const auto now = Clock::now();
            // lastStatus is empty at first, so the first batch shows a line at once; later ones
            // wait for the interval.
            if (!lastStatus || now - *lastStatus >= kStatusInterval) {
                lastStatus = now;
                TamrelDaqStats stats{};
                tamrel_daq_get_stats(h, &stats);
                status.show(out.rowsWritten(), std::chrono::duration<double>(now - startedAt).count(),
                            stats.samples_dropped, recorder.last(), unit);
            }
        }
    }
    // Needed when a failed write broke the loop, because acquisition is still running then. On the
    // other paths the loop may have stopped it already.
    tamrel_daq_stop(h);
    // Wipes the live line before the first message, which would otherwise be printed behind it.
    status.clear();

    // Applies to standard output only. The run counts as done and returns 0 without statistics,
    // unless the picture cannot be written.
    if (written == Output::Status::Closed && !out.toFile()) {
        // The reader went away (| head): nothing left to report but the picture.
        tamrel_daq_close(h);
        if (o.plot && !plot.commit()) {
            std::fprintf(stderr, "tamrel-daq: cannot write %s: %s\n", o.plot->c_str(), std::strerror(plot.error()));
            return kExitFailure;
        }
        return 0;
    }
    // Closed can only mean an --output file here, as standard output was handled above. A file
    // that reports EPIPE is treated like any other failed write.
    if (written == Output::Status::Failed || written == Output::Status::Closed) {
        failure = "cannot write to " + out.name() + ": " + std::strerror(out.error());
        rc = kExitFailure;
    } else if (written == Output::Status::Abandoned) {
        failure = "interrupted again: the rest of the samples were not written";
        rc = kExitInterrupted;
    }
    if (!failure.empty())
        std::fprintf(stderr, "tamrel-daq: %s\n", failure.c_str());
    // What was written is kept when the run ended well, and when the
    // instrument failed: a recording up to the failure is worth having.
    // An output that failed holds an unknown part of it, and goes.
    const bool keep = rc == 0 || acquisitionFailed;
    bool kept = false;
    // An abandoned write leaves rc at 130 and a failed one at 1, neither with acquisitionFailed
    // set, so both skip this block and the temporary file is dropped. After a normal end,
    // including the first interrupt, rc is still 0 here.
    if (keep) {
        kept = out.finish();
        if (!kept) {
            std::fprintf(stderr, "tamrel-daq: cannot write %s: %s\n", out.name().c_str(), std::strerror(out.error()));
            rc = kExitFailure;
        }
    }
    // The picture of the samples written; a failure here leaves them written.
    if (kept && o.plot && !plot.commit()) {
        std::fprintf(stderr, "tamrel-daq: cannot write %s: %s\n", o.plot->c_str(), std::strerror(plot.error()));
        rc = kExitFailure;
    }
    if (!kept)
        out.discard();

    TamrelDaqStats stats{};
    // Read while the session is still open, which is why the close comes at the very end.
    // "received" is the number of rows written out, while the other numbers come from the library.
    if (tamrel_daq_get_stats(h, &stats) == TAMREL_DAQ_OK) {
        std::fprintf(stderr, "samples: %llu received, %llu queued in total, %llu dropped, %llu invalid",
                     static_cast<unsigned long long>(out.rowsWritten()),
                     static_cast<unsigned long long>(stats.samples_total),
                     static_cast<unsigned long long>(stats.samples_dropped),
                     static_cast<unsigned long long>(stats.samples_invalid));
        if (discardedByTare > 0)
            std::fprintf(stderr, ", %llu discarded by the tare", static_cast<unsigned long long>(discardedByTare));
        if (recorder.notWritten() > 0)
            std::fprintf(stderr, ", %llu after the end not written",
                         static_cast<unsigned long long>(recorder.notWritten()));
        std::fputc('\n', stderr);
        // Lost samples do not change the exit status, so this message and the flag in the data are
        // the signs of a gap.
        if (stats.samples_dropped > 0)
            std::fprintf(stderr,
                         "tamrel-daq: %llu samples were dropped because the output did not keep up; "
                         "the sample after each gap has flag 2\n",
                         static_cast<unsigned long long>(stats.samples_dropped));
    }
    if (acquisitionFailed) {
        // Follows the statistics, so the last line states that the recording is incomplete. The
        // file is named only if it was really kept; for standard output there is no file to point
        // to.
        std::fprintf(stderr, "run: ended in failure after %.3f s, when the acquisition failed", failedAfterS);
        if (kept && out.toFile())
            std::fprintf(stderr, "; %s holds the %llu samples received before the failure", out.name().c_str(),
                         static_cast<unsigned long long>(out.rowsWritten()));
        std::fputc('\n', stderr);
    }
    tamrel_daq_close(h);
    // An interrupt turns only a good result into 130. A failure keeps its status 1, so a script
    // can tell that something went wrong.
    if (rc == 0 && interruptions > 0)
        return kExitInterrupted;
    return rc;
}

}  // namespace

// Picks the command from the first argument and passes on the rest without the program and command
// names; the returned value is the exit status. Help that was asked for goes to standard output
// with 0, while a call without a command gets it on standard error with status 2.
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kMainHelp, stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::printf("tamrel-daq %s (libtamrel_daq %s, interface %d)\n", TAMREL_DAQ_TOOL_VERSION,
                    tamrel_daq_sdk_version(), tamrel_daq_abi_version());
        return 0;
    }
    if (command == "list")
        return runList(argc - 2, argv + 2);
    if (command == "info")
        return runInfo(argc - 2, argv + 2);
    if (command == "teds")
        return runTeds(argc - 2, argv + 2);
    if (command == "stream")
        return runStream(argc - 2, argv + 2);
    if (command == "plot")
        return tamrel::plot::runPlotCommand(argc - 2, argv + 2);
    // Exits inside usageError. The empty command makes the hint point to the general help, as
    // there is no valid command to name.
    usageError("unknown command '" + std::string(command) + "'", "");
}
