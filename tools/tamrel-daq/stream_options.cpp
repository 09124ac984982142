// The options of 'tamrel-daq stream'.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "numbers.h"
#include "sensor.h"
#include "stream.h"

namespace tamrel::cli {
namespace {

// The limit itself is allowed: --tare 10 is accepted and --tare 10.5 refused. The help and the
// rule for tare repeat the number as text.
constexpr double kTareWindowCapS = 10.0;  // the library's longest averaging window

// Plain text, not generated from kRules: a new option, another default or a changed limit has to
// be written here as well.
const char *kStreamHelp =
    "Usage: tamrel-daq stream [--simulator | --port PATH|SERIAL] [options]\n"
    "\n"
    "Acquires samples and writes one row per sample to standard output (or to\n"
    "--output FILE): time in seconds since the start of acquisition, value in the\n"
    "session's unit, raw converter code, flag bits (1 alarm, 2 samples missing\n"
    "before this one, 4 simulated, 8 out of range, 16 not finite). Without\n"
    "--simulator or --port, the first instrument found on USB is used.\n"
    "\n"
    "The run ends after --seconds or --samples, on Ctrl-C or SIGTERM, or when the\n"
    "reader of standard output goes away. Every sample acquired until then is\n"
    "written, then the statistics go to standard error. While standard error is a\n"
    "terminal that does not also show the data, it carries a live status line.\n"
    "\n"
    "  --simulator              use the built-in simulator\n"
    "  --port PATH|SERIAL       use the instrument at this serial port, or the one\n"
    "                           with this USB serial number\n"
    "  --seconds S              write S seconds of samples at the session's rate, from\n"
    "                           the first one (after --tare: the first after the tare);\n"
    "                           default: until stopped\n"
    "  --samples N              write exactly N samples (instead of --seconds)\n"
    "  --rate HZ                sample rate in hertz, one the session offers ('tamrel-daq\n"
    "                           info --rates' lists them); another is refused, with the\n"
    "                           session's list, once the session is open\n"
    "  --mode MODE              scaling: auto (default), nameplate, portable or raw\n"
    "  --sensor UNIT,SENS,RANGE sensor nameplate: unit code or symbol (e.g. 4 or N),\n"
    "                           sensitivity in mV/V (non-zero, -100 to 100), rated\n"
    "                           range in that unit (above 0, at most 16777.215)\n"
    "  --tare [SECONDS]         tare before recording: from the newest sample, or the\n"
    "                           average over SECONDS (above 0, at most 10)\n"
    "  --format FORMAT          csv (default), text, or hdf5: an HDF5 file for --output,\n"
    "                           also chosen by an --output ending in .h5 or .hdf5\n"
    "  --output FILE            write to FILE instead of standard output. FILE appears\n"
    "                           (or is replaced) when the run ends: with every sample\n"
    "                           when it ends well, with every sample received up to the\n"
    "                           failure when the instrument fails (unplugged, silent);\n"
    "                           up to the last whole row when writing it failed (a\n"
    "                           full disk)\n"
    "  --plot FILE              also draw the samples recorded as an SVG picture in FILE\n"
    "                           (see 'tamrel-daq plot --help'); it appears like --output\n"
    "  --time utc               add a last column: the sample's time in UTC, ISO 8601\n"
    "                           with microseconds, anchored once at the first sample\n"
    "  --rotate DURATION        with --output: a new file every DURATION of samples at\n"
    "                           the session's rate (e.g. 30s, 15m, 1h, 1d): run.csv\n"
    "                           becomes run-0001.csv, run-0002.csv... each complete\n"
    "                           with its header, appearing when it closes\n"
    "  --rotate-size SIZE       with --output: a new file once one reaches SIZE bytes\n"
    "                           (e.g. 64k, 100M, 1G; powers of 1024)\n"
    "  --keep N                 with rotation: keep the newest N closed files, delete\n"
    "                           older ones\n"
    "  --reconnect [GIVE_UP]    when acquisition fails (unplugged, silent, broken\n"
    "                           stream), reopen the same instrument and go on with the\n"
    "                           same recording; give up after GIVE_UP (a duration)\n"
    "                           without success; default: never\n"
    "  --mqtt URL               also publish to an MQTT broker, URL\n"
    "                           mqtt://[USER@]HOST[:PORT]/PREFIX (mqtts:// for TLS):\n"
    "                           batches of samples on PREFIX/SERIAL/samples, the run's\n"
    "                           status (retained) on .../status, its statistics every\n"
    "                           second on .../stats; see docs/mqtt.md\n"
    "  --mqtt-format FORMAT     json (default) or influx (line protocol)\n"
    "  --mqtt-qos QOS           0, 1 (default) or 2\n"
    "  --mqtt-password-file FILE\n"
    "                           the password of the URL's user: the first line of\n"
    "                           FILE (else TAMREL_DAQ_MQTT_PASSWORD); never in the URL\n"
    "  --mqtt-ca FILE           with mqtts://: the certificate authority to verify the\n"
    "                           broker by (default: the system's)\n"
    "  --mqtt-cert FILE         with mqtts:// and --mqtt-key: our certificate\n"
    "  --mqtt-key FILE          its private key\n"
    "  --mqtt-spool-memory SIZE samples the broker has not acknowledged are kept in\n"
    "                           memory up to SIZE (default 64M)...\n"
    "  --mqtt-spool-dir DIR     ...then in an unnamed file in DIR (none: memory only)\n"
    "  --mqtt-spool-file SIZE   up to SIZE (default 1G); beyond, the oldest are dropped,\n"
    "                           counted and reported, and the exit status is 1\n"
    "  --mqtt-drain-timeout S   at the end, wait at most S seconds (default 10) for the\n"
    "                           broker to acknowledge the rest; Ctrl-C ends the wait\n"
    "  --serve [ADDRESS:]PORT   also show the run live on a web page at this port\n"
    "                           (0: any free one), on 127.0.0.1 unless an address is\n"
    "                           given; its URL goes to standard error at the start\n"
    "  --allow-control          with --serve: the page may stop the run and tare; the\n"
    "                           URL printed carries the token that allows it\n"
    "\n"
    "Exit status:\n"
    "  0    done: the time or the count is up, or the reader of standard output\n"
    "       closed it\n"
    "  1    failure: no instrument, an acquisition error (what was received until\n"
    "       then is written, and the statistics say the run ended in failure), an\n"
    "       output error, a broker that cannot be reached, or samples the broker\n"
    "       did not get (also after Ctrl-C)\n"
    "  2    usage error: a bad option or value, or a rate the session does not\n"
    "       offer; nothing was recorded\n"
    "  130  interrupted by Ctrl-C or SIGTERM, after writing every acquired sample\n";

// The session's settings, shared by stream and serve.
const tools::OptionRule kRateOption{"rate", tools::Takes::Value,
                                    "a sample rate in hertz, e.g. 1200 ('tamrel-daq info --rates' lists them)"};
// The names listed in this text are the ones modeNamed accepts; change both together.
const tools::OptionRule kModeOption{"mode", tools::Takes::Value, "auto, nameplate, portable or raw"};
const tools::OptionRule kSensorOption{"sensor", tools::Takes::Value, "UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500"};

// Each name needs its branch in take, or in takeMqttOption when it starts with "mqtt". take does
// nothing for a name it does not know, and takeMqttOption's last branch stores any other name's
// value as the key file.
const tools::OptionRule kRules[] = {
    kSimulatorOption,
    kPortOption,
    {"seconds", tools::Takes::Value, "a positive number of seconds"},
    {"samples", tools::Takes::Value, "a positive whole number of samples"},
    kRateOption,
    kModeOption,
    kSensorOption,
    {"tare", tools::Takes::OptionalValue, "a number of seconds from 0 to 10"},
    {"format", tools::Takes::Value, "csv, text or hdf5"},
    {"output", tools::Takes::Value, "a file name"},
    {"plot", tools::Takes::Value, "a file name for the picture"},
    {"time", tools::Takes::Value, "utc"},
    {"rotate", tools::Takes::Value, "a duration above 0, e.g. 30s, 15m, 1h or 1d"},
    {"rotate-size", tools::Takes::Value, "a size of at least 1k, e.g. 64k, 100M or 1G"},
    {"keep", tools::Takes::Value, "a positive whole number of files"},
    {"reconnect", tools::Takes::OptionalValue, "a duration above 0, e.g. 30s, 15m, 1h or 1d"},
    {"mqtt", tools::Takes::Value, "a URL mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://..."},
    {"mqtt-format", tools::Takes::Value, "json or influx"},
    {"mqtt-qos", tools::Takes::Value, "0, 1 or 2"},
    {"mqtt-password-file", tools::Takes::Value, "a file name"},
    {"mqtt-ca", tools::Takes::Value, "a file name"},
    {"mqtt-cert", tools::Takes::Value, "a file name"},
    {"mqtt-key", tools::Takes::Value, "a file name"},
    {"mqtt-spool-memory", tools::Takes::Value, "a size of at least 1k, e.g. 64k, 100M or 1G"},
    {"mqtt-spool-dir", tools::Takes::Value, "a directory"},
    {"mqtt-spool-file", tools::Takes::Value, "a size of at least 1k, e.g. 64k, 100M or 1G"},
    {"mqtt-drain-timeout", tools::Takes::Value, "a number of seconds, 0 or more"},
    // The live page.
    {"serve", tools::Takes::Value, "[ADDRESS:]PORT, e.g. 8080 or 0.0.0.0:8080"},
    {"allow-control"},
};

// parseSize applies this to every size, so it is also the least value of --mqtt-spool-memory and
// --mqtt-spool-file.
constexpr std::uint64_t kSmallestRotation = 1024;  // a file holds at least its header

// "90", "90s", "1.5m", "2h", "1d", "250ms": seconds.
std::optional<double> parseDuration(std::string_view text)
{
    struct Unit {
        std::string_view suffix;
        double seconds;
    };
    // "ms" has to come before "s": "250ms" also ends in "s", and matching that first would leave
    // "250m" as the number.
    static constexpr Unit kUnits[] = {{"ms", 1e-3}, {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}, {"d", 86400.0}};
    double scale = 1.0;
    for (const Unit &u : kUnits) {
        // At least one character must stand before the suffix, so a lone "s" is passed on whole
        // and not cut to an empty text.
        if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
            text.remove_suffix(u.suffix.size());
            scale = u.seconds;
            break;
        }
    }
    const auto number = tools::parseNumber(text);
    // The upper bound applies to the scaled value, in seconds. Writing the tests as negated
    // comparisons makes a NaN fail them as well.
    if (!number || !(*number > 0) || !(*number * scale < 1e12))
        return std::nullopt;
    // "1.5m" gives 1.5 * 60 = 90 seconds, "250ms" gives 0.25, and "90" keeps the scale of 1.
    return *number * scale;
}

}  // namespace

std::optional<std::uint64_t> parseSize(std::string_view text)
{
    double scale = 1.0;
    // back() on an empty text is undefined, so an empty value skips the suffix and goes to the
    // number parser as it is.
    if (!text.empty()) {
        switch (text.back()) {
        // Only kilo is taken in both cases. "100m" keeps its letter and is not read as 100M.
        case 'k': case 'K': scale = 0x1p10; break;
        case 'M': scale = 0x1p20; break;
        case 'G': scale = 0x1p30; break;
        case 'T': scale = 0x1p40; break;
        default: break;
        }
        // A scale still at 1 means no suffix was found, and the last character belongs to the
        // number.
        if (scale > 1.0)
            text.remove_suffix(1);
    }
    const auto number = tools::parseNumber(text);
    // The limits hold for bytes after scaling: "1k" is 1024 and passes, while "1000" and "0.5k"
    // (512) are refused. Staying below 2^60 keeps the conversion to 64 bits in range.
    if (!number || !(*number * scale >= static_cast<double>(kSmallestRotation)) || !(*number * scale < 0x1p60))
        return std::nullopt;
    // "1.5k" gives 1536. A fraction of a byte is cut off, not rounded.
    return static_cast<std::uint64_t>(*number * scale);
}

namespace {

// Names must match exactly, including case. No value is returned for an unknown one, which take
// turns into a usage error.
std::optional<TamrelDaqScalingMode> modeNamed(std::string_view name)
{
    if (name == "auto")
        return TAMREL_DAQ_SCALING_AUTO;
    if (name == "nameplate")
        return TAMREL_DAQ_SCALING_NAMEPLATE;
    if (name == "portable")
        return TAMREL_DAQ_SCALING_PORTABLE;
    if (name == "raw")
        return TAMREL_DAQ_SCALING_RAW;
    return std::nullopt;
}


// Stores one option in `o`, for both stream and serve; `usage` decides which command the errors
// name. Only the value itself is checked here. What options need of each other waits for the end
// of parsing, because they may come in any order. The code relies on badValue not returning:
// values are dereferenced right after it.
void take(StreamOptions &o, const tools::OptionRule &rule, const char *value, const tools::Usage &usage)
{
    // An option given without a value arrives as null, which a string_view must not be built from.
    // Branches that care about the difference test `value`, not `text`.
    const std::string_view text = value ? value : "";
    if (takeSessionOption(rule, value, o.session, usage))
        return;
    // The prefix covers --mqtt itself and each --mqtt-... option, so none of them needs a branch
    // below.
    if (std::string_view(rule.name).starts_with("mqtt")) {
        takeMqttOption(o.mqtt, rule, text);
        return;
    }
    if (rule.is("seconds")) {
        o.seconds = tools::parseNumber(text);
        // Testing for "not above 0" refuses zero, negative numbers and a NaN in one comparison.
        // The rate below is tested the same way.
        if (!o.seconds || !(*o.seconds > 0))
            usage.badValue(rule, text);
    } else if (rule.is("samples")) {
        o.samples = tools::parseWholeNumber(text);
        // Zero is a valid whole number to the parser but would record nothing, so it is refused
        // separately.
        if (!o.samples || *o.samples == 0)
            usage.badValue(rule, text);
    } else if (rule.is("rate")) {
        // Whether the session offers it is known once it is open.
        o.rate = tools::parseNumber(text);
        if (!o.rate || !(*o.rate > 0))
            usage.badValue(rule, text);
    } else if (rule.is("mode")) {
        const auto mode = modeNamed(text);
        if (!mode)
            usage.badValue(rule, text);
        o.mode = *mode;
    } else if (rule.is("sensor")) {
        std::string expected;
        // On failure the parser explains in `expected` what it wanted, and the error shows that in
        // place of the rule's general text.
        o.sensor = tools::parseSensor(text, expected);
        if (!o.sensor)
            usage.badValue(rule, text, expected);
    } else if (rule.is("tare")) {
        // A bare --tare means 0, the newest sample; an empty optional means no tare at all. The
        // number is therefore set before looking for a value.
        o.tare = 0.0;
        if (value) {
            o.tare = tools::parseNumber(text);
            if (!o.tare || *o.tare < 0.0 || *o.tare > kTareWindowCapS)
                usage.badValue(rule, text);
        }
    } else if (rule.is("format")) {
        if (text != "csv" && text != "text" && text != "hdf5")
            usage.badValue(rule, text);
        // Both flags are set each time, so the last --format counts: "text" followed by "csv"
        // clears both, and CSV is the case where neither is set.
        o.text = text == "text";
        o.hdf5 = text == "hdf5";
    } else if (rule.is("time")) {
        if (text != "utc")
            usage.badValue(rule, text);
        o.utcTime = true;
    } else if (rule.is("rotate")) {
        o.rotateSeconds = parseDuration(text);
        if (!o.rotateSeconds)
            usage.badValue(rule, text);
    } else if (rule.is("rotate-size")) {
        o.rotateBytes = parseSize(text);
        if (!o.rotateBytes)
            usage.badValue(rule, text);
    } else if (rule.is("keep")) {
        o.keep = tools::parseWholeNumber(text);
        if (!o.keep || *o.keep == 0)
            usage.badValue(rule, text);
    } else if (rule.is("reconnect")) {
        // Without a value giveUpAfterS is left alone, and when it is empty the run never gives up.
        o.reconnect = true;
        if (value) {
            o.giveUpAfterS = parseDuration(text);
            if (!o.giveUpAfterS)
                usage.badValue(rule, text);
        }
    } else if (rule.is("serve") || rule.is("listen")) {
        // stream calls this option --serve and serve calls it --listen. Both fill the same field,
        // and for serve the result replaces the whole default address set before parsing.
        o.serve = live::parseAddress(text);
        if (!o.serve)
            usage.badValue(rule, text);
    } else if (rule.is("allow-control")) {
        o.allowControl = true;
    } else if (rule.is("output") || rule.is("plot")) {
        if (text.empty())
            usage.badValue(rule, text);
        (rule.is("output") ? o.output : o.plot) = std::string(text);
    }
}

bool endsWith(std::string_view text, std::string_view end)
{
    // The length is compared first because the subtraction is unsigned: for a name shorter than
    // the ending it would wrap around and substr would throw. Case matters, so "RUN.H5" does not
    // end with ".h5".
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// HDF5 by the file's extension unless a format was named; it needs a file,
// and a build with the HDF5 library.
void checkHdf5(StreamOptions &o, bool formatGiven)
{
    // A format named on the command line wins over the extension: --format csv --output run.h5
    // writes CSV. Only --output is looked at, not --plot.
    if (!formatGiven && o.output && (endsWith(*o.output, ".h5") || endsWith(*o.output, ".hdf5")))
        o.hdf5 = true;
    if (!o.hdf5)
        return;
    // Only an explicit --format hdf5 can get here, since the extension rule above already needs an
    // output name.
    if (!o.output)
        streamUsage().fail("--format hdf5 writes a file: give it with --output FILE.h5");
#ifndef TAMREL_DAQ_HAVE_HDF5
    std::fprintf(stderr, "%s: %s\n", kProgram, kNoHdf5);
    std::exit(kExitUsage);
#endif
}

// A build without the live page says so (exit 2).
void checkLive()
{
#ifndef TAMREL_DAQ_HAVE_LIVE
    // parseStreamOptions calls this only when --serve was given, parseServeOptions on every run.
    std::fprintf(stderr, "%s: %s\n", kProgram, kNoLive);
    std::exit(kExitUsage);
#endif
}

// The live page without a recording: the session's options of stream, and
// the page's.
constexpr int kDefaultServePort = 8080;

// The default address is spelled out in this text, so a change to kDefaultServePort has to be made
// here too.
const char *kServeHelp =
    "Usage: tamrel-daq serve [--simulator | --port PATH|SERIAL] [options]\n"
    "\n"
    "Shows the session live on a web page, without recording to a file: the value\n"
    "with its unit, the trace of the last seconds, the rate and the counters of\n"
    "the statistics line, the instrument and its nameplate, and whether it is\n"
    "acquiring, stopped or failed (and why). The page's URL goes to standard\n"
    "error at the start; the tool serves until Ctrl-C or SIGTERM, then prints\n"
    "the statistics.\n"
    "\n"
    "  --simulator              use the built-in simulator\n"
    "  --port PATH|SERIAL       use the instrument at this serial port, or the one\n"
    "                           with this USB serial number\n"
    "  --listen [ADDRESS:]PORT  where the page is served (0: any free port);\n"
    "                           default: 127.0.0.1:8080. Another address than\n"
    "                           this host's loopback is warned about\n"
    "  --allow-control          the page may stop and start acquisition, tare, and\n"
    "                           change the rate; the URL printed carries the token\n"
    "                           that allows it\n"
    "  --rate HZ                sample rate in hertz, one the session offers\n"
    "  --mode MODE              scaling: auto (default), nameplate, portable or raw\n"
    "  --sensor UNIT,SENS,RANGE sensor nameplate, as for stream\n"
    "\n"
    "Exit status:\n"
    "  1    failure: no instrument, the port cannot be listened on, the\n"
    "       acquisition failed (the page shows why until Ctrl-C)\n"
    "  2    usage error, or a build without the live page\n"
    "  130  ended by Ctrl-C or SIGTERM, its usual end\n";

// Rules left out here are unknown to serve, although take would handle them. That is what keeps
// recording options such as --output and --rotate out of it.
const tools::OptionRule kServeRules[] = {
    kSimulatorOption,
    kPortOption,
    {"listen", tools::Takes::Value, "[ADDRESS:]PORT, e.g. 8080 or 0.0.0.0:8080"},
    {"allow-control"},
    kRateOption,
    kModeOption,
    kSensorOption,
};

}  // namespace

const tools::Usage &streamUsage()
{
    // Built on the first call and then shared, so the other source files that report errors of
    // stream get the same object without depending on the order of static initialization.
    static const tools::Usage usage(kProgram, "stream");
    return usage;
}

// Works in two steps: take stores and checks each value as it comes, then the tests below compare
// the options with each other. A new rule between two options belongs after parseOptions, where
// the order on the command line no longer matters.
StreamOptions parseStreamOptions(int argc, char **argv)
{
    StreamOptions o;
    bool formatGiven = false;
    bool mqttExtras = false;
    const auto operands = tools::parseOptions(argc, argv, streamUsage(), kStreamHelp, kRules,
                                              [&](const tools::OptionRule &rule, const char *value) {
                                                  // Remembered separately because the stored flags
                                                  // cannot tell --format csv from no --format at all,
                                                  // and checkHdf5 needs to know.
                                                  formatGiven = formatGiven || rule.is("format");
                                                  // The hyphen keeps --mqtt itself out: only options
                                                  // that make no sense without a broker URL count as
                                                  // extras.
                                                  mqttExtras = mqttExtras ||
                                                               std::string_view(rule.name).starts_with("mqtt-");
                                                  take(o, rule, value, streamUsage());
                                              });
    if (!operands.empty())
        streamUsage().fail("unexpected argument " + tools::quoted(operands.front()));
    checkSessionChoice(o.session, streamUsage());
    // Each of the two sets the end of the run, so giving both would leave it ambiguous.
    if (o.seconds && o.samples)
        streamUsage().fail("choose --seconds or --samples, not both");
    // Rotation by time and by size may be combined; either one is enough for the checks that
    // follow.
    const bool rotating = o.rotateSeconds || o.rotateBytes;
    if (rotating && !o.output)
        streamUsage().fail(std::string(o.rotateSeconds ? "--rotate" : "--rotate-size") +
                           " needs --output: rotation numbers the files of --output");
    if (o.keep && !rotating)
        streamUsage().fail("--keep needs --rotate or --rotate-size");
    if (o.output && o.plot && *o.output == *o.plot)
        streamUsage().fail("--output and --plot name the same file " + tools::quoted(*o.output));
    // Has to follow the parsing of both --format and --output, as it may still switch to HDF5 by
    // the file's extension.
    checkHdf5(o, formatGiven);
    checkMqttOptions(o.mqtt, mqttExtras);
    // Only stream needs this test: serve sets its address before parsing and so has a page in
    // every case.
    if (o.allowControl && !o.serve)
        streamUsage().fail("--allow-control needs --serve");
    if (o.serve)
        checkLive();
    return o;
}

const tools::Usage &serveUsage()
{
    static const tools::Usage usage(kProgram, "serve");
    return usage;
}

StreamOptions parseServeOptions(int argc, char **argv)
{
    const tools::Usage &usage = serveUsage();
    StreamOptions o;
    // Tells later code that errors should name serve, since the same structure carries the options
    // of both commands.
    o.serving = true;
    // The default goes in before parsing, so that --listen can overwrite it. Without --listen, the
    // page uses a default-constructed address with this port.
    o.serve = live::Address{};
    o.serve->port = kDefaultServePort;
    const auto operands = tools::parseOptions(argc, argv, usage, kServeHelp, kServeRules,
                                              [&](const tools::OptionRule &rule, const char *value) {
                                                  take(o, rule, value, usage);
                                              });
    if (!operands.empty())
        usage.fail("unexpected argument " + tools::quoted(operands.front()));
    checkSessionChoice(o.session, usage);
    // Comes last, so that a mistake in the options is reported first even in a build without the
    // live page.
    checkLive();
    return o;
}

std::uint64_t samplesBelow(double seconds, double rateHz)
{
    // Also true for an infinite or NaN product. Larger values could overflow the conversion below,
    // and the maximum count works as no limit in practice.
    if (!(seconds * rateHz < 1e18))
        return UINT64_MAX;
    // Sample n has the time n / rate and the first is at 0, so the count is the product rounded
    // up: 0.5 s at 1200 Hz gives 600, samples 0 to 599, because sample 600 falls exactly on 0.5.
    auto n = static_cast<std::uint64_t>(std::ceil(seconds * rateHz));
    // Corrects a product that rounding pushed up. 0.07 s at 100 Hz multiplies to slightly more
    // than 7 and rounds up to 8, but sample 7 is at 0.07, which is not below the limit, so n drops
    // to 7. Testing n first keeps n - 1 from wrapping around.
    while (n > 0 && static_cast<double>(n - 1) / rateHz >= seconds)
        --n;
    // The opposite case, a product rounded down: while sample n itself is still below the limit,
    // it has to be counted. Both loops use the division by which samples are timed, so the count
    // agrees with the times.
    while (static_cast<double>(n) / rateHz < seconds)
        ++n;
    return n;
}

}  // namespace tamrel::cli
