// Opening a session, and the sentence a failed call of the library becomes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "failure.h"
#include "recover_hint.h"
#include "serial_port.h"

namespace tamrel::cli {
namespace {

// The --port the user gave, for hints that name a command to run on it.
std::string givenPort;

// A non-empty reason from the caller wins; only an empty one is replaced when the library's own
// text shows that the instrument is still acquiring.
void printFailure(const std::string &what, std::string reason, std::int32_t status, const std::string &library)
{
    const bool acquiring = tools::refusedAsAcquiring(library);
    if (reason.empty() && acquiring)
        reason = "the instrument is still acquiring";
    std::fprintf(stderr, "%s: %s\n", kProgram, tools::describeFailure(what, reason, status, library).c_str());
    // The hint is a second line on stderr, printed only when the library's text calls for one. The
    // port in it is the one openSession stored, empty if the user gave none.
    if (const auto hint = tools::recoverHint(library, givenPort))
        std::fprintf(stderr, "%s: %s\n", kProgram, hint->c_str());
}

// Asks twice, first with no buffer to learn the count, then to fill the list. A failure of either
// call gives an empty list, so the caller still reports the open that failed, with less detail.
std::vector<TamrelDaqDeviceInfo> attachedInstruments()
{
    std::uint32_t count = 0;
    if (tamrel_daq_discover(nullptr, 0, &count) != TAMREL_DAQ_OK || count == 0)
        return {};
    std::vector<TamrelDaqDeviceInfo> devices(count);
    if (tamrel_daq_discover(devices.data(), count, &count) != TAMREL_DAQ_OK)
        return {};
    // The count can change between the two calls. If 2 were announced and 3 are now reported, the
    // list stays at 2; if 1 is reported, the unfilled entry is dropped.
    devices.resize(std::min<std::size_t>(count, devices.size()));
    return devices;
}

// Why the port could not be opened: what the user asked for, and the
// problem with the path the library tried.
void explainOpenFailure(const SessionChoice &choice, std::int32_t status, const std::string &library)
{
    // The library tried the port given, the one with that USB serial number,
    // or the first one found.
    const std::vector<TamrelDaqDeviceInfo> attached = attachedInstruments();
    std::string what;
    std::string path;
    bool bySerial = false;
    if (choice.port) {
        path = *choice.port;
        what = "cannot open " + path;
        // The value of --port may be a path or a USB serial number. A match by serial number
        // replaces path with the instrument's port, so that the check below examines a real device
        // path.
        for (const TamrelDaqDeviceInfo &d : attached) {
            if (path == d.port)
                break;
            if (path == d.serial_number) {
                what = "cannot open the instrument with USB serial number " + path + " (" + d.port + ")";
                path = d.port;
                bySerial = true;
                break;
            }
        }
    } else if (!attached.empty()) {
        path = attached.front().port;
        what = "cannot open the instrument at " + path;
    } else {
        printFailure("cannot open the instrument", {}, status, library);
        return;
    }
    const tools::PortCheck check = tools::checkSerialPort(path);
    std::string reason = tools::describePortProblem(check);
    // A missing name without a slash may have been meant as a serial number, so the reason covers
    // both readings: "A123" gets this sentence, "/dev/ttyUSB7" keeps the plain one.
    if (check.problem == tools::PortProblem::Missing && !bySerial && path.find('/') == std::string::npos)
        reason = "no such serial port, nor an attached instrument with this USB serial number";
    printFailure(what, reason, status, library);
}

}  // namespace

// Returns false for an option that is not about the session, leaving it to the caller.
bool takeSessionOption(const tools::OptionRule &rule, const char *value, SessionChoice &choice,
                       const tools::Usage &usage)
{
    if (rule.is(kSimulatorOption.name)) {
        choice.simulator = true;
        return true;
    }
    if (rule.is(kPortOption.name)) {
        if (!*value)
            usage.badValue(rule, value);
        choice.port = value;
        return true;
    }
    return false;
}

// Needs both options, so it belongs after the whole command line is parsed.
void checkSessionChoice(const SessionChoice &choice, const tools::Usage &usage)
{
    if (choice.simulator && choice.port)
        usage.fail("choose --simulator or --port " + tools::quoted(*choice.port) + ", not both");
}

// On false the failure has already been printed, so the caller needs no message of its own.
bool openSession(const SessionChoice &choice, TamrelDaqHandle &handle)
{
    // Set before any call that can fail, because printFailure reads it for the hint.
    givenPort = choice.port.value_or("");
    if (choice.simulator) {
        const std::int32_t status = tamrel_daq_open_simulator(&handle);
        if (status != TAMREL_DAQ_OK)
            reportFailure("cannot open the simulator", status);
        return status == TAMREL_DAQ_OK;
    }
    const std::int32_t status = tamrel_daq_open(choice.port ? choice.port->c_str() : nullptr, &handle);
    if (status == TAMREL_DAQ_OK)
        return true;
    // Copied before explainOpenFailure calls the library again for discovery, so that the text
    // belongs to the failed open.
    const std::string library = tamrel_daq_last_error();
    if (status == TAMREL_DAQ_ERR_NOT_FOUND && !choice.port) {
        std::fprintf(stderr, "%s: no RX7200 found on USB; use --simulator, or --port PATH (%s; library: %s)\n",
                     kProgram, tools::statusName(status).c_str(), library.c_str());
        return false;
    }
    explainOpenFailure(choice, status, library);
    return false;
}

// Also closes the handle, which the caller must not use afterwards; the returned exit code lets a
// command end with this call.
int reportFailure(const char *what, std::int32_t status, TamrelDaqHandle handle, const std::string &reason)
{
    // Copy the text first: close leaves it alone, but be independent of that.
    const std::string library = tamrel_daq_last_error();
    printFailure(what, reason, status, library);
    tamrel_daq_close(handle);
    return kExitFailure;
}

int finishOutput()
{
    // The flush brings out errors in text still buffered; ferror catches a write that failed
    // earlier, which a successful flush would not show.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgram, std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

bool sessionRates(TamrelDaqHandle handle, std::vector<double> &rates, std::int32_t &status)
{
    std::uint32_t count = 0;
    status = tamrel_daq_get_supported_rates(handle, nullptr, 0, &count);
    if (status != TAMREL_DAQ_OK)
        return false;
    rates.assign(count, 0.0);
    // With no rates the second call is skipped and the result is true with an empty list.
    if (count > 0)
        status = tamrel_daq_get_supported_rates(handle, rates.data(), count, &count);
    rates.resize(std::min<std::size_t>(count, rates.size()));
    return status == TAMREL_DAQ_OK;
}

// One rate gives "10 Hz", two give "10 or 50 Hz", three give "1, 10 or 50 Hz".
std::string rateList(const std::vector<double> &rates)
{
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", rates[i]);
        if (i > 0)
            text += i + 1 == rates.size() ? " or " : ", ";
        text += rate;
    }
    return text + " Hz";
}

}  // namespace tamrel::cli
