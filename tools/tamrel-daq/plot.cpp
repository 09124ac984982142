// tamrel-daq plot: a recording of stream, drawn as an SVG picture.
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

#include "atomic_file.h"
#include "cli.h"
#include "options.h"
#include "plot/recording.h"
#include "plot/svg.h"
#ifdef TAMREL_DAQ_HAVE_HDF5
#include "plot/hdf5_recording.h"
#endif

namespace tamrel::cli {
namespace {

// Runs the plot command: it reads one recording, CSV or HDF5, into a trace and writes the trace as
// an SVG picture. runPlot parses the options, opens the input, creates the output and only then
// reads; the first bytes of a named file, not its extension, decide which reader fills the trace.
// The labels are filled in layers, each able to replace the one before: file name, HDF5
// attributes, command-line options. The output is committed as the last step, so the error returns
// on the way leave it uncommitted.
const char *kPlotHelp =
    "Usage: tamrel-daq plot RECORDING.csv -o PICTURE.svg [--unit UNIT] [--title TEXT]\n"
    "       tamrel-daq plot RECORDING.h5 -o PICTURE.svg\n"
    "\n"
    "Draws a recording of 'tamrel-daq stream' (CSV rows time_s,value,raw,flags, or\n"
    "an HDF5 file, also one still being written) as an SVG picture that a web\n"
    "browser shows: time in seconds across, the value up, the trace thinned to the\n"
    "picture's resolution with every peak kept, and the stretches flagged as gaps,\n"
    "alarms, out of range or without a value shaded behind it. The title names the\n"
    "recording (an HDF5 one: its instrument) and its sample rate; an HDF5 recording\n"
    "also gives the unit. RECORDING '-' reads standard input (CSV only). Any length\n"
    "of recording gives a picture of a few hundred kilobytes at most.\n"
    "\n"
    "  -o, --output FILE   write the picture to FILE; FILE appears (or is replaced)\n"
    "                      only when the whole recording was read and drawn\n"
    "  --unit UNIT         unit of the values, for the axis label (a CSV recording\n"
    "                      does not carry it; an HDF5 one does)\n"
    "  --title TEXT        title instead of the recording's file name (of an HDF5\n"
    "                      recording: its instrument)\n"
    "\n"
    "A recording that is empty, truncated, has another header or a field that is\n"
    "not a number stops the command with a message naming the line; nothing is\n"
    "written then.\n"
    "\n"
    "Exit status: 0 done, 1 failure (the recording cannot be read or is malformed,\n"
    "the picture cannot be written), 2 usage error.\n";

struct PlotOptions {
    std::string input;
    std::string output;
    std::string unit;
    // Optional because an empty title given with --title still replaces the default, whereas an
    // empty unit counts as not given.
    std::optional<std::string> title;
};

// Options go one by one to the lambda; the operands are checked afterwards. Those checks rely on
// usage.fail not returning: operands.front() and *output below need what has just been tested.
PlotOptions parsePlotOptions(int argc, char **argv)
{
    const tools::Usage usage(kProgram, "plot");
    const tools::OptionRule rules[] = {
        {"output", tools::Takes::Value, "a file name for the picture", 'o'},
        {"unit", tools::Takes::Value, "the unit of the values"},
        {"title", tools::Takes::Value, "a title"},
    };
    PlotOptions o;
    std::optional<std::string> output;
    const auto operands =
        tools::parseOptions(argc, argv, usage, kPlotHelp, rules, [&](const tools::OptionRule &rule, const char *value) {
            if (rule.is("output")) {
                if (!*value)
                    usage.badValue(rule, value);
                output = value;
            } else if (rule.is("unit")) {
                o.unit = value;
            } else {
                o.title = value;
            }
        });
    if (operands.empty())
        usage.fail("which recording? Give its CSV file (or '-' for standard input)");
    if (operands.size() > 1)
        usage.fail("one recording at a time; " + tools::quoted(operands[1]) + " is one too many");
    if (operands.front().empty())
        usage.fail("the recording's file name is empty");
    if (!output)
        usage.fail("-o PICTURE.svg is needed: where to write the picture");
    o.input = operands.front();
    o.output = *output;
    return o;
}

// The rates that the tamrel_daq library supports, for the labels; the list is empty when the call
// fails, which does not stop the plot.
std::vector<double> instrumentRates()
{
    double rates[32];
    std::uint32_t count = 0;
    if (tamrel_daq_supported_rates(rates, 32, &count) != TAMREL_DAQ_OK)
        return {};
    // The count is clamped to the array's 32 places, so a larger one cannot lead the copy past its
    // end.
    return {rates, rates + std::min<std::uint32_t>(count, 32)};
}

std::string baseName(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks with pread at offset 0, which leaves the file position alone: the CSV reader gets the same
// descriptor next and must start at the first byte. On a pipe pread fails, so the input counts as
// CSV.
bool isHdf5(int fd)
{
#ifdef TAMREL_DAQ_HAVE_HDF5
    return plot::looksLikeHdf5(fd);
#else
    // Without HDF5 support the signature is still recognised, so that readHdf5 can name the reason
    // instead of the CSV reader stumbling over binary data.
    static const char signature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    char head[8];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, signature, sizeof head) == 0;
#endif
}

// Reads an HDF5 recording; its attributes name the source, the unit and the
// rate. Returns 0, or the exit status after saying why not.
int readHdf5(const std::string &path, plot::Trace &trace, plot::Labels &labels)
{
#ifdef TAMREL_DAQ_HAVE_HDF5
    plot::Description description;
    try {
        // Opens the file again by its path; the descriptor in runPlot serves only to recognise the
        // format.
        plot::readHdf5Recording(path, trace, description);
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "tamrel-daq: %s: %s\n", path.c_str(), e.what());
        return kExitFailure;
    }
    // An empty source keeps the file name that runPlot put there.
    if (!description.source.empty())
        labels.source = description.source;
    labels.unit = description.unit;
    labels.rateHz = description.rateHz;
    return 0;
#else
    (void)trace;
    (void)labels;
    std::fprintf(stderr, "tamrel-daq: %s is an HDF5 recording, and %s\n", path.c_str(), kNoHdf5);
    return kExitUsage;
#endif
}

}  // namespace

int runPlot(int argc, char **argv)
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
    // Standard input was not opened here, so it stays open. Each return between here and the end
    // of reading has to call this first.
    const auto closeInput = [&] {
        if (!standardInput)
            ::close(fd);
    };

    // Created before reading, so that a destination where no file can be created shows up before a
    // long recording is read.
    tools::AtomicFile picture;
    if (!picture.create(o.output)) {
        std::fprintf(stderr, "tamrel-daq: cannot create %s: %s\n", o.output.c_str(),
                     std::strerror(picture.error()));
        closeInput();
        return kExitFailure;
    }
    plot::Trace trace;
    plot::Labels labels;
    labels.source = standardInput ? std::string("recording") : baseName(o.input);
    // Standard input skips the test and is read as CSV, because the HDF5 reader needs a path.
    if (!standardInput && isHdf5(fd)) {
        const int rc = readHdf5(o.input, trace, labels);
        closeInput();
        if (rc != 0)
            return rc;
    } else {
        try {
            plot::readRecording(fd, trace);
        } catch (const plot::CsvError &e) {
            std::fprintf(stderr, "tamrel-daq: %s:%llu: %s\n", inputName.c_str(),
                         static_cast<unsigned long long>(e.line()), e.what());
            closeInput();
            return kExitFailure;
        } catch (const std::system_error &e) {
            std::fprintf(stderr, "tamrel-daq: cannot read %s: %s\n", inputName.c_str(),
                         std::strerror(e.code().value()));
            closeInput();
            return kExitFailure;
        }
        closeInput();
    }

    if (o.title)
        labels.source = *o.title;
    if (!o.unit.empty())
        labels.unit = o.unit;
    labels.nominalRates = instrumentRates();
    // The whole picture is rendered before commit is called, so nothing is written from a
    // half-drawn one.
    if (!picture.commit(plot::renderSvg(trace, labels))) {
        std::fprintf(stderr, "tamrel-daq: cannot write %s: %s\n", o.output.c_str(), std::strerror(picture.error()));
        return kExitFailure;
    }
    return 0;
}

}  // namespace tamrel::cli
