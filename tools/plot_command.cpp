/*
 * Draws a trace as an SVG picture, either from a recording or from a stream while it runs.
 * runPlotCommand goes from the options to an open input, a pending output file, a filled Trace and
 * its labels, and last the rendered picture. StreamPlot spreads the same steps over a session:
 * create, describe, add for the samples, then commit. Both rely on PendingFile, which gives the
 * picture its final name only on commit, so a return before that leaves whatever was at the output
 * path.
 */
#include "plot_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamrel::plot {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char *kPlotHelp =
    "Usage: tamrel-daq plot RECORDING.csv -o PICTURE.svg [--unit UNIT] [--title TEXT]\n"
    "\n"
    "Draws a recording of 'tamrel-daq stream' (CSV rows time_s,value,raw,flags) as\n"
    "an SVG picture that a web browser shows: time in seconds across, the value up,\n"
    "the trace thinned to the picture's resolution with every peak kept, and the\n"
    "stretches flagged as gaps, alarms, out of range or without a value shaded\n"
    "behind it. The title names the recording and its sample rate. RECORDING '-'\n"
    "reads standard input. Any length of recording gives a picture of a few hundred\n"
    "kilobytes at most.\n"
    "\n"
    "  -o, --output FILE   write the picture to FILE; FILE appears (or is replaced)\n"
    "                      only when the whole recording was read and drawn\n"
    "  --unit UNIT         unit of the values, for the axis label (a recording does\n"
    "                      not carry it)\n"
    "  --title TEXT        title instead of the recording's file name\n"
    "\n"
    "A recording that is empty, truncated, has another header or a field that is\n"
    "not a number stops the command with a message naming the line; nothing is\n"
    "written then.\n"
    "\n"
    "Exit status: 0 done, 1 failure (the recording cannot be read or is malformed,\n"
    "the picture cannot be written), 2 usage error.\n";

// std::exit does not run the destructors of local objects, so this belongs in option parsing only:
// a PendingFile alive at this point would leave its temporary file behind.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "tamrel-daq: %s\nRun 'tamrel-daq plot --help' for usage.\n", message.c_str());
    std::exit(kExitUsage);
}

struct PlotOptions {
    std::string input;
    std::string output;
    std::string unit;
    // Optional because an empty title given by the user differs from none: only the latter falls
    // back to the recording's name.
    std::optional<std::string> title;
};

PlotOptions parsePlotOptions(int argc, char **argv)
{
    PlotOptions o;
    std::optional<std::string> input;
    std::optional<std::string> output;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // Gives the text after '=' if there is one, else the next argument, which it uses up by
        // advancing i; call it once per option. The next argument is taken as it stands, so
        // "--title -5" sets the title "-5".
        const auto value = [&](std::string_view name) -> std::string {
            if (inlineValue)
                return std::string(*inlineValue);
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            if (inlineValue)
                usageError("--help takes no value");
            std::fputs(kPlotHelp, stdout);
            std::exit(0);
        } else if (arg == "-o" || arg == "--output") {
            output = value(arg);
            if (output->empty())
                usageError(std::string(arg) + " needs a file name");
        } else if (arg == "--unit") {
            o.unit = value(arg);
        } else if (arg == "--title") {
            o.title = value(arg);
        } else if (arg.size() > 1 && arg.starts_with("-")) {
            // Prints argv[i] and not arg, so the message shows all of "--colour=red" and not just
            // the part before '='.
            usageError("unknown option '" + std::string(argv[i]) + "'");
        } else if (input) {
            usageError("one recording at a time; '" + std::string(arg) + "' is one too many");
        } else {
            // A lone "-" gets here as well, since an option needs more than one character;
            // runPlotCommand takes it as standard input.
            input = std::string(arg);
            if (input->empty())
                usageError("the recording's file name is empty");
        }
    }
    if (!input)
        usageError("which recording? Give its CSV file (or '-' for standard input)");
    if (!output)
        usageError("-o PICTURE.svg is needed: where to write the picture");
    o.input = *input;
    o.output = *output;
    return o;
}

// An empty list on failure does not stop the plot; the estimated rate then has no nominal rates to
// be matched with.
std::vector<double> instrumentRates()
{
    double rates[32];
    std::uint32_t count = 0;
    if (tamrel_daq_supported_rates(rates, 32, &count) != TAMREL_DAQ_OK)
        return {};
    // The cap keeps the copy inside the array should count be larger than 32.
    return {rates, rates + std::min<std::uint32_t>(count, 32)};
}

std::string baseName(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int runPlotCommand(int argc, char **argv)
{
    const PlotOptions o = parsePlotOptions(argc, argv);
    const bool standardInput = o.input == "-";
    const std::string inputName = standardInput ? std::string("standard input") : o.input;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "tamrel-daq: cannot open %s: %s\n", o.input.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    // Leaves standard input open. The descriptor is a plain int, so each return between here and
    // the end of reading has to call this first.
    const auto closeInput = [&] {
        if (!standardInput)
            ::close(fd);
    };

    // Created before the recording is read, so an output that cannot be created is reported
    // without reading a long input first. Its destructor removes the temporary file on the failure
    // returns below.
    PendingFile picture;
    if (!picture.create(o.output)) {
        std::fprintf(stderr, "tamrel-daq: cannot create %s: %s\n", o.output.c_str(),
                     std::strerror(picture.error()));
        closeInput();
        return kExitFailure;
    }
    Trace trace;
    try {
        readRecording(fd, trace);
    } catch (const CsvError &e) {
        std::fprintf(stderr, "tamrel-daq: %s:%llu: %s\n", inputName.c_str(), static_cast<unsigned long long>(e.line()),
                     e.what());
        closeInput();
        return kExitFailure;
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "tamrel-daq: cannot read %s: %s\n", inputName.c_str(), std::strerror(e.code().value()));
        closeInput();
        return kExitFailure;
    }
    closeInput();

    Labels labels;
    labels.source = o.title ? *o.title : standardInput ? std::string("recording") : baseName(o.input);
    labels.unit = o.unit;
    // rateHz stays 0 here, which has the rate estimated from the samples; the nominal rates serve
    // to round that estimate.
    labels.nominalRates = instrumentRates();
    if (!picture.commit(renderSvg(trace, labels))) {
        std::fprintf(stderr, "tamrel-daq: cannot write %s: %s\n", o.output.c_str(), std::strerror(picture.error()));
        return kExitFailure;
    }
    return 0;
}

bool StreamPlot::create(const std::string &path)
{
    return file.create(path);
}

// Sets only the labels, so it may come before or after samples are added, but it must come before
// commit, which draws with them. The session's own rate takes the place of an estimate.
void StreamPlot::describe(const TamrelDaqInfo &info)
{
    labels.source = std::string(info.model) + " " + info.serial_number + " (" + info.uri + ")";
    labels.unit = info.unit;
    labels.rateHz = info.sample_rate_hz;
}

// Draws the samples added so far. Without this call the destructor of file discards the temporary
// file, and no picture appears.
bool StreamPlot::commit()
{
    return file.commit(renderSvg(trace, labels));
}

}  // namespace tamrel::plot
