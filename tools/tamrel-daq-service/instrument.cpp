// Finding, opening and writing to the instrument, for every command.
#include <csignal>
#include <cstdio>

#include "core/units.h"
#include "recover_hint.h"
#include "rx7200/request_engine.h"
#include "serial_port.h"
#include "service.h"
#include "transport/serial.h"
#include "transport/transport.h"

namespace tamrel::service {
namespace {

// Finds and opens the instrument's port, guards writes and words failures for the user. connectTo
// runs from chooseEndpoint through openPort to a Source and prints who answered. A writing command
// then calls requireConfirmation and keeps a WriteInProgress alive for the length of the write,
// during which the signals listed here are ignored. commandTask and describeFailure together make
// the message for a command that failed.
constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

}  // namespace

rx7200::SerialEndpoint chooseEndpoint(const std::optional<std::string> &port)
{
    using rx7200::SerialEndpoint;
    // A leading slash marks a path; other text is taken as a USB serial number. A path that
    // discovery does not list is still used, with an empty USB serial, so a pseudo-terminal can be
    // opened too.
    if (port && port->starts_with('/')) {
        // The USB serial of a known path only feeds the channel key.
        for (const SerialEndpoint &e : rx7200::discoverSerialDevices())
            if (e.path == *port)
                return e;
        return SerialEndpoint{*port, ""};
    }
    const std::vector<SerialEndpoint> found = rx7200::discoverSerialDevices();
    if (port) {
        for (const SerialEndpoint &e : found)
            if (e.usbSerial == *port)
                return e;
        throw Failure("no RX7200 with USB serial number '" + *port + "' found");
    }
    if (found.empty())
        throw Failure("no RX7200 found on USB; give --port PATH");
    // With several instruments attached this is the first in discovery order; --port selects
    // another.
    return found.front();
}

std::unique_ptr<rx7200::Transport> openPort(const rx7200::SerialEndpoint &endpoint)
{
    try {
        return rx7200::openSerialDevice(endpoint);
    } catch (const std::exception &e) {
        // The path tells why in the user's terms; the driver's text follows.
        std::string why = tools::describePortProblem(tools::checkSerialPort(endpoint.path));
        // The check runs after the failed open and may find nothing wrong, so a general reason
        // stands in.
        if (why.empty())
            why = "the port could not be opened";
        throw Failure("cannot open " + endpoint.path + ": " + why + " (library: " + e.what() + ")");
    }
}

std::unique_ptr<rx7200::Source> connectTo(const std::optional<std::string> &port)
{
    const rx7200::SerialEndpoint endpoint = chooseEndpoint(port);
    auto source = std::make_unique<rx7200::Source>(openPort(endpoint), endpoint, false);
    const rx7200::Version &v = source->version();
    // Starts with # so that the output of a read command remains a valid input file.
    std::printf("# RX7200 on %s, firmware %s, device serial %s\n", endpoint.path.c_str(), firmwareText(v).c_str(),
                v.serialNumber.c_str());
    return source;
}

std::string commandTask(const Invocation &inv)
{
    struct Task {
        const char *command;
        const char *action;
        const char *task;
    };
    // Command and action must both match. recover takes no action, hence its empty string; a pair
    // not listed gets the general text below.
    static constexpr Task kTasks[] = {
        {"calibration", "read", "cannot read the stored calibration"},
        {"calibration", "recall", "cannot recall the stored calibration"},
        {"calibration", "save", "cannot store the calibration"},
        {"portable", "read", "cannot read the portable calibration"},
        {"portable", "save", "cannot store the portable calibration"},
        {"banks", "read", "cannot read the electrical banks"},
        {"banks", "write", "cannot write the electrical banks"},
        {"teds", "read", "cannot read the TEDS memory"},
        {"teds", "burn", "cannot burn the TEDS memory"},
        {"serial", "write", "cannot set the device serial number"},
        {"recover", "", "cannot bring the instrument back to rest"},
    };
    for (const Task &t : kTasks)
        if (inv.command == t.command && inv.action == t.action)
            return t.task;
    return "the command failed";
}

std::string describeFailure(const std::string &task, const std::exception &e)
{
    const std::string text = e.what();
    std::string why;
    // The first match wins, so the specific causes are tested before the exception's type, and an
    // invalid_argument whose text speaks of a read-back is reported as a difference. The library's
    // text is kept at the end, as in "cannot read the TEDS memory: the instrument did not answer
    // in time (library: ...)".
    if (rx7200::portGone(e))
        why = "the instrument was disconnected";
    else if (rx7200::replyTimedOut(e))
        why = "the instrument did not answer in time";
    else if (rx7200::commandRefused(e))
        why = "the instrument refused a command";
    else if (tools::refusedAsAcquiring(text))
        why = "the instrument is still acquiring";
    else if (text.find("读回") != std::string::npos)  // the driver's "read back ... differs"
        why = "what the instrument read back differs from what was written";
    else if (dynamic_cast<const std::invalid_argument *>(&e))
        why = "the instrument does not accept it";
    else
        why = "the instrument or its driver reported an error";
    return task + ": " + why + " (library: " + text + ")";
}

// Called after the preview and before the write, so a run without --yes shows the change and then
// ends by exception.
void requireConfirmation(const Invocation &inv)
{
    if (!inv.yes)
        throw NotConfirmed{};
}

WriteInProgress::WriteInProgress()
{
    // Brings the preview out before the write begins. Ignoring the signals keeps Ctrl-C, a
    // termination request or a closed terminal from ending the process halfway through; a signal
    // that arrives meanwhile is discarded, not delivered later.
    std::fflush(stdout);
    for (const int sig : kSignals)
        previous.push_back(std::signal(sig, SIG_IGN));
}

WriteInProgress::~WriteInProgress()
{
    // previous was filled in the order of kSignals, so equal indexes belong together. As a
    // destructor this also runs when the write throws and the exception is caught further up.
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        std::signal(kSignals[i], previous[i]);
}

std::string firmwareText(const rx7200::Version &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string unitText(std::uint8_t code)
{
    // A code without a table entry gives a null pointer and prints as the bare number; code 4
    // prints as "4 (N)".
    const UnitEntry *u = sensorUnit(code);
    return std::to_string(code) + (u ? std::string(" (") + u->symbol + ")" : std::string());
}

}  // namespace tamrel::service
