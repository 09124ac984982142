// What the commands of tamrel-daq share: exit statuses, the session options,
// opening a session, and reporting a failure of the library. The program
// uses only the public C interface of libtamrel_daq.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "tamrel_daq.h"

namespace tamrel::cli {

inline constexpr const char *kProgram = "tamrel-daq";
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = tools::kExitUsage;
inline constexpr int kExitInterrupted = 130;
// What a build without the HDF5 library says when asked for HDF5 (exit 2).
inline constexpr const char *kNoHdf5 = "this build has no HDF5 support; install libhdf5-dev and rebuild";
// And without libmosquitto, when asked to publish to a broker (exit 2).
inline constexpr const char *kNoMqtt = "this build has no MQTT support; install libmosquitto-dev and rebuild";
// What a build without the live page says when asked for it (exit 2).
inline constexpr const char *kNoLive =
    "this build has no live page; install libcpp-httplib-dev and libjs-dygraphs and rebuild";

// Which session a command opens: the simulator, the instrument at --port,
// or the first one found on USB.
struct SessionChoice {
    bool simulator = false;
    std::optional<std::string> port;
};

// The options that choose the session, for a command's option list.
inline const tools::OptionRule kSimulatorOption{"simulator"};
inline const tools::OptionRule kPortOption{"port", tools::Takes::Value, "a serial port path or a USB serial number"};
inline const tools::OptionRule kJsonOption{"json"};

// Takes --simulator or --port into `choice`; false for any other option.
bool takeSessionOption(const tools::OptionRule &rule, const char *value, SessionChoice &choice,
                       const tools::Usage &usage);
// Refuses --simulator together with --port.
void checkSessionChoice(const SessionChoice &choice, const tools::Usage &usage);

// Opens the session; on failure prints why (naming the port's problem in
// the user's terms) and returns false.
bool openSession(const SessionChoice &choice, TamrelDaqHandle &handle);

// Prints "tamrel-daq: <what>: <reason> (<STATUS>; library: <text>)" for a
// failed call that returned `status`, and the recover hint when the
// instrument refused as still acquiring; closes `handle`. Returns 1. An
// empty reason takes the plain meaning of the status.
int reportFailure(const char *what, std::int32_t status, TamrelDaqHandle handle = nullptr,
                  const std::string &reason = {});

// Flushes standard output; a write error is reported and is a failure.
int finishOutput();

// The session's sample rates; false with the status in `status`.
bool sessionRates(TamrelDaqHandle handle, std::vector<double> &rates, std::int32_t &status);
// Whether the session offers that rate: the library picks one within 0.05 Hz
// of the rate asked.
inline bool offersRate(const std::vector<double> &rates, double hz)
{
    for (double offered : rates) {
        if (offered - hz <= 0.05 && hz - offered <= 0.05)
            return true;
    }
    return false;
}
// "600, 1200, 2400 or 4800 Hz".
std::string rateList(const std::vector<double> &rates);

int runList(int argc, char **argv);
int runInfo(int argc, char **argv);
int runTeds(int argc, char **argv);
int runStream(int argc, char **argv);
int runPlot(int argc, char **argv);
int runServe(int argc, char **argv);

}  // namespace tamrel::cli
