// tamrel-daq: list instruments, describe a session, stream samples.
// Uses only the public C interface of libtamrel_daq.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamrel_daq.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int)
{
    interrupted = 1;
}

const char *kMainHelp =
    "Usage: tamrel-daq <command> [options]\n"
    "\n"
    "Commands:\n"
    "  list     list the RX7200 instruments attached over USB\n"
    "  info     describe a session (the simulator, or an instrument)\n"
    "  stream   acquire and print samples\n"
    "\n"
    "Run 'tamrel-daq <command> --help' for the options of a command.\n";

const char *kListHelp =
    "Usage: tamrel-daq list\n"
    "\n"
    "Lists the RX7200 instruments on the USB bus (serial port and USB serial\n"
    "number) without opening them.\n";

const char *kInfoHelp =
    "Usage: tamrel-daq info (--simulator | --port PATH)\n"
    "\n"
    "Prints the session's identity, scaling, sensor nameplate and sample rates.\n"
    "\n"
    "  --simulator   use the built-in simulator\n"
    "  --port PATH   use the instrument at PATH (a serial port or USB serial number)\n";

const char *kStreamHelp =
    "Usage: tamrel-daq stream (--simulator | --port PATH) [options]\n"
    "\n"
    "Acquires samples and writes them to standard output (time in seconds since\n"
    "the start, scaled value, raw converter code, status flags). On a terminal,\n"
    "standard error shows a live status line. Ctrl-C stops cleanly; the final\n"
    "statistics go to standard error.\n"
    "\n"
    "  --simulator              use the built-in simulator\n"
    "  --port PATH              use the instrument at PATH\n"
    "  --seconds S              stop after S seconds (default: until Ctrl-C)\n"
    "  --mode MODE              scaling: auto, nameplate, portable or raw (default auto)\n"
    "  --format FORMAT          csv (default) or text\n"
    "  --rate HZ                sample rate in hertz (see 'tamrel-daq info')\n"
    "  --tare [SECONDS]         tare before streaming: instant, or averaged over SECONDS\n"
    "  --sensor UNIT,SENS,RANGE sensor nameplate: unit code or symbol (e.g. 4 or N),\n"
    "                           sensitivity in mV/V, rated range in that unit\n";

struct Options {
    bool simulator = false;
    std::optional<std::string> port;
    std::optional<double> seconds;
    TamrelDaqScalingMode mode = TAMREL_DAQ_SCALING_AUTO;
    bool text = false;
    std::optional<double> rate;
    std::optional<double> tare;  // 0 = instant
    std::optional<TamrelDaqSensorConfig> sensor;
};

[[noreturn]] void usageError(const std::string &message, const char *help)
{
    std::fprintf(stderr, "tamrel-daq: %s\n\n%s", message.c_str(), help);
    std::exit(kExitUsage);
}

int libraryFailure(const char *what, TamrelDaqHandle handle = nullptr)
{
    // Copy the text first: close leaves it alone, but be independent of that.
    const std::string message = tamrel_daq_last_error();
    std::fprintf(stderr, "tamrel-daq: %s: %s\n", what, message.c_str());
    tamrel_daq_close(handle);
    return kExitFailure;
}

std::optional<double> parseNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    const std::string copy(text);
    char *end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<uint8_t> parseUnit(std::string_view text)
{
    if (const auto number = parseNumber(text); number && *number >= 0 && *number <= 255 && *number == int(*number))
        return static_cast<uint8_t>(*number);
    for (int code = 0; code < 256; ++code) {
        const char *symbol = tamrel_daq_unit_symbol(static_cast<uint8_t>(code));
        if (*symbol && text == symbol)
            return static_cast<uint8_t>(code);
    }
    return std::nullopt;
}

std::optional<TamrelDaqSensorConfig> parseSensor(std::string_view text)
{
    const auto first = text.find(',');
    const auto second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto unit = parseUnit(text.substr(0, first));
    const auto sensitivity = parseNumber(text.substr(first + 1, second - first - 1));
    const auto range = parseNumber(text.substr(second + 1));
    if (!unit || !sensitivity || !range)
        return std::nullopt;
    TamrelDaqSensorConfig config;
    std::memset(&config, 0, sizeof config);
    config.configured = 1;
    config.unit_code = *unit;
    config.sensitivity_mv_per_v = *sensitivity;
    config.range = *range;
    return config;
}

// Parses the options of info and stream; the command decides which are allowed.
Options parseOptions(int argc, char **argv, bool streaming, const char *help)
{
    Options o;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](const char *name) -> std::string_view {
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value", help);
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(help, stdout);
            std::exit(0);
        } else if (arg == "--simulator") {
            o.simulator = true;
        } else if (arg == "--port") {
            o.port = std::string(value("--port"));
        } else if (streaming && arg == "--seconds") {
            const auto s = parseNumber(value("--seconds"));
            if (!s || !(*s > 0))
                usageError("--seconds needs a positive number", help);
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
                usageError("--mode is one of auto, nameplate, portable, raw", help);
        } else if (streaming && arg == "--format") {
            const std::string_view f = value("--format");
            if (f != "csv" && f != "text")
                usageError("--format is csv or text", help);
            o.text = f == "text";
        } else if (streaming && arg == "--rate") {
            const auto r = parseNumber(value("--rate"));
            if (!r)
                usageError("--rate needs a number of hertz", help);
            o.rate = r;
        } else if (streaming && arg == "--tare") {
            o.tare = 0.0;
            if (i + 1 < argc) {
                if (const auto s = parseNumber(argv[i + 1])) {
                    o.tare = *s;
                    ++i;
                }
            }
        } else if (streaming && arg == "--sensor") {
            o.sensor = parseSensor(value("--sensor"));
            if (!o.sensor)
                usageError("--sensor takes UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500", help);
        } else {
            usageError("unknown option '" + std::string(arg) + "'", help);
        }
    }
    if (o.simulator == o.port.has_value())
        usageError("choose either --simulator or --port PATH", help);
    return o;
}

// Opens the session the options name. Instruments are opened by the driver,
// which this build of the tool does not reach yet.
int openSession(const Options &o, TamrelDaqHandle &handle)
{
    if (o.port) {
        std::fprintf(stderr, "tamrel-daq: instruments are not supported yet; use --simulator\n");
        return kExitFailure;
    }
    if (tamrel_daq_open_simulator(&handle) != TAMREL_DAQ_OK)
        return libraryFailure("cannot open the simulator");
    return 0;
}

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
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kListHelp, stdout);
            return 0;
        }
        usageError("unknown option '" + std::string(argv[i]) + "'", kListHelp);
    }
    uint32_t count = 0;
    if (tamrel_daq_discover(nullptr, 0, &count) != TAMREL_DAQ_OK)
        return libraryFailure("discovery failed");
    std::vector<TamrelDaqDeviceInfo> devices(count);
    if (count > 0 && tamrel_daq_discover(devices.data(), count, &count) != TAMREL_DAQ_OK)
        return libraryFailure("discovery failed");
    if (count == 0) {
        std::puts("No RX7200 instrument is attached.");
        return 0;
    }
    std::printf("%-24s %s\n", "PORT", "USB SERIAL");
    for (uint32_t i = 0; i < count && i < devices.size(); ++i)
        std::printf("%-24s %s\n", devices[i].port, devices[i].serial_number[0] ? devices[i].serial_number : "-");
    return 0;
}

int runInfo(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv, false, kInfoHelp);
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
    return 0;
}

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

int runStream(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv, true, kStreamHelp);
    TamrelDaqHandle h = nullptr;
    if (const int rc = openSession(o, h))
        return rc;
    if (const int rc = configureForStreaming(o, h))
        return rc;
    TamrelDaqInfo info;
    if (tamrel_daq_get_info(h, &info) != TAMREL_DAQ_OK)
        return libraryFailure("cannot describe the session", h);
    const std::string unit = info.unit;

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    if (tamrel_daq_start(h) != TAMREL_DAQ_OK)
        return libraryFailure("cannot start acquisition", h);
    if (o.tare) {
        double offset = 0.0;
        if (tamrel_daq_tare(h, &offset, *o.tare) != TAMREL_DAQ_OK)
            return libraryFailure("tare failed", h);
        std::fprintf(stderr, "tare offset: %g %s\n", offset, unit.c_str());
    }

    const bool live = isatty(STDERR_FILENO);
    if (o.text)
        std::printf("%12s  %16s %-6s %10s  %s\n", "time [s]", "value", "unit", "raw", "flags");
    else
        std::printf("time_s,value,raw,flags\n");

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto lastStatus = started;
    uint64_t received = 0;
    double lastValue = 0.0;
    std::vector<TamrelDaqSample> buffer(4096);
    int rc = 0;
    while (!interrupted) {
        if (o.seconds && std::chrono::duration<double>(Clock::now() - started).count() >= *o.seconds)
            break;
        uint32_t count = 0;
        if (tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 100) != TAMREL_DAQ_OK) {
            rc = libraryFailure("acquisition failed");
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const TamrelDaqSample &s = buffer[i];
            if (o.text)
                std::printf("%12.6f  %16.6f %-6s %10d  0x%02x\n", s.time_s, s.value, unit.c_str(), s.raw, s.flags);
            else
                std::printf("%.6f,%.9g,%d,%u\n", s.time_s, s.value, s.raw, s.flags);
        }
        if (count > 0) {
            received += count;
            lastValue = buffer[count - 1].value;
        }
        const auto now = Clock::now();
        if (live && now - lastStatus >= std::chrono::milliseconds(200)) {
            lastStatus = now;
            TamrelDaqStats stats{};
            tamrel_daq_get_stats(h, &stats);
            const double elapsed = std::chrono::duration<double>(now - started).count();
            std::fprintf(stderr, "\r%llu samples  %.1f/s  dropped %llu  last %.6g %s   ",
                         static_cast<unsigned long long>(received), elapsed > 0 ? static_cast<double>(received) / elapsed : 0.0,
                         static_cast<unsigned long long>(stats.samples_dropped), lastValue, unit.c_str());
        }
    }
    std::fflush(stdout);
    tamrel_daq_stop(h);
    TamrelDaqStats stats{};
    if (tamrel_daq_get_stats(h, &stats) == TAMREL_DAQ_OK) {
        if (live)
            std::fputc('\n', stderr);
        std::fprintf(stderr, "samples: %llu received, %llu queued in total, %llu dropped, %llu invalid\n",
                     static_cast<unsigned long long>(received),
                     static_cast<unsigned long long>(stats.samples_total),
                     static_cast<unsigned long long>(stats.samples_dropped),
                     static_cast<unsigned long long>(stats.samples_invalid));
    }
    tamrel_daq_close(h);
    return rc;
}

}  // namespace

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
    if (command == "list")
        return runList(argc - 2, argv + 2);
    if (command == "info")
        return runInfo(argc - 2, argv + 2);
    if (command == "stream")
        return runStream(argc - 2, argv + 2);
    usageError("unknown command '" + std::string(command) + "'", kMainHelp);
}
