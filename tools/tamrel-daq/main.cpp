// tamrel-daq: list instruments, describe a session, read a TEDS, stream
// samples, draw a recording. Uses only the public C interface of libtamrel_daq.
#include <cstdio>
#include <string_view>

#include "cli.h"

#ifndef TAMREL_DAQ_TOOL_VERSION
// Picks the work from the first argument: help and version are answered here, and other words are
// looked up in a table of command functions whose result becomes the exit status. The tool's own
// version is a macro that the build may define, with "unknown" as the fallback. A word that
// matches no entry is reported as a usage error.
#define TAMREL_DAQ_TOOL_VERSION "unknown"
#endif

namespace {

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
    "  serve    show a session live on a web page\n"
    "\n"
    "Run 'tamrel-daq <command> --help' for the options of a command.\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error, 130 interrupted (stream, serve).\n";

}  // namespace

int main(int argc, char **argv)
{
    using namespace tamrel::cli;
    // Help that was not asked for goes to stderr with the usage status, so a script reading stdout
    // does not take it for output.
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
        return finishOutput();
    }
    // Each command parses what follows its name; argv[0] of its list is the name.
    const struct {
        std::string_view name;
        int (*run)(int, char **);
    } commands[] = {
        {"list", runList}, {"info", runInfo}, {"teds", runTeds}, {"stream", runStream}, {"plot", runPlot}, {"serve", runServe},
    };
    // Names must match in full. For "tamrel-daq stream --help" argc is 3, so runStream gets 2 and
    // a list that starts at "stream".
    for (const auto &c : commands) {
        if (command == c.name)
            return c.run(argc - 1, argv + 1);
    }
    const tamrel::tools::Usage usage(kProgram);
    // A leading dash suggests an option put before the command, so this message also names the
    // expected order.
    if (command.starts_with("-"))
        usage.fail("unknown option " + tamrel::tools::quoted(command) + "; a command comes first");
    usage.fail("unknown command " + tamrel::tools::quoted(command));
}
