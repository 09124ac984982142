// tamrel-daq-service: what its commands share. Each command has its file
// (calibration.cpp, portable.cpp, banks.cpp, teds.cpp, serial.cpp,
// recover.cpp); options.cpp reads the command line, instrument.cpp finds and
// opens the instrument, input.cpp reads the input files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "entries.h"
#include "rx7200/source.h"
#include "transport/discovery.h"

namespace tamrel::service {

using tools::Entry;

constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;

// A bad input file: nothing was opened or written. The text names the file
// and, where it can, the line.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure the tool itself found, already one English sentence that names
// it (no instrument found, a feature the firmware lacks). Every other
// exception comes from the driver and carries its own text, which the tool
// prints after a sentence of its own.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A writing command that was not given --yes: it showed its plan and wrote nothing.
struct NotConfirmed {};

struct Invocation {
    std::string command;
    std::string action;
    std::vector<std::string> operands;  // after the action
    std::optional<std::string> port;
    bool yes = false;
    bool factory = false;
};

// What a command was doing, for the sentence that reports its failure:
// "cannot write the electrical banks".
std::string commandTask(const Invocation &inv);

// One English sentence for a failure of the driver during `task`: what went
// wrong in the user's terms, then the driver's own text for reference.
std::string describeFailure(const std::string &task, const std::exception &e);

// The command line, checked; prints the help asked for and exits; a usage
// error exits 2.
Invocation parseCommandLine(int argc, char **argv);

// The help of a command; nullptr for no command of the tool.
const char *helpOf(std::string_view command);
extern const char *const kMainHelp;

void calibrationCommand(const Invocation &inv);
void portableCommand(const Invocation &inv);
void banksCommand(const Invocation &inv);
void tedsCommand(const Invocation &inv);
void serialCommand(const Invocation &inv);
void recoverCommand(const Invocation &inv);

// --- instrument.cpp

rx7200::SerialEndpoint chooseEndpoint(const std::optional<std::string> &port);
std::unique_ptr<rx7200::Transport> openPort(const rx7200::SerialEndpoint &endpoint);
// Opens the instrument with the connection handshake and prints which it is.
std::unique_ptr<rx7200::Source> connectTo(const std::optional<std::string> &port);
// Throws NotConfirmed unless the write was confirmed with --yes.
void requireConfirmation(const Invocation &inv);

// A write, once begun, runs to its end: an interrupted upload would leave the
// instrument waiting for the rest of it.
class WriteInProgress {
public:
    WriteInProgress();
    ~WriteInProgress();
    WriteInProgress(const WriteInProgress &) = delete;
    WriteInProgress &operator=(const WriteInProgress &) = delete;

private:
    std::vector<void (*)(int)> previous;
};

// "point INPUT LOAD" lines, loads divided by loadScale (calibration.cpp).
void printCalibrationPoints(const std::vector<CalibrationPoint> &points, double loadScale);

std::string firmwareText(const rx7200::Version &v);
std::string unitText(std::uint8_t code);  // "4 (N)"

// --- input.cpp: the entries of an input file, and their values.

class InputFile {
public:
    // Throws InputError when the file cannot be read.
    explicit InputFile(const std::string &path);

    [[noreturn]] void fail(const Entry &e, const std::string &problem) const;
    [[noreturn]] void fail(const std::string &problem) const;

    std::pair<double, double> pair(const Entry &e) const;  // "point A B"
    double real(const Entry &e) const;
    long long whole(const Entry &e, long long low, long long high) const;
    std::uint8_t unit(const Entry &e) const;

    std::string path;
    std::string content;
    std::vector<Entry> entries;
};

}  // namespace tamrel::service
