// The command line of tamrel-daq-emulator, parsed with the tools' common
// parser: every value is checked, and a usage error exits 2, before the
// emulator opens a terminal.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "instrument.h"

namespace tamrel::emulator {

struct Options {
    Config config;
    std::string link;
    // Faults to set at start: the option and the control line it stands for.
    std::vector<std::pair<std::string, std::string>> faults;
};

Options parseCommandLine(int argc, char **argv);

// The help, with the defaults of the emulator itself.
std::string helpText();

}  // namespace tamrel::emulator
