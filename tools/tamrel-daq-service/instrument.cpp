// Finding, opening and writing to the instrument, for every command.
#include <csignal>
#include <cstdio>

#include "core/units.h"
#include "service.h"
#include "transport/serial.h"

namespace tamrel::service {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

}  // namespace

rx7200::SerialEndpoint chooseEndpoint(const std::optional<std::string> &port)
{
    using rx7200::SerialEndpoint;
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
        throw std::runtime_error("no RX7200 with USB serial number '" + *port + "' found");
    }
    if (found.empty())
        throw std::runtime_error("no RX7200 found on USB; give --port PATH");
    return found.front();
}

std::unique_ptr<rx7200::Transport> openPort(const rx7200::SerialEndpoint &endpoint)
{
    try {
        return rx7200::openSerialDevice(endpoint);
    } catch (const std::exception &e) {
        throw std::runtime_error("cannot use " + endpoint.path + " (is another program using it?): " + e.what());
    }
}

std::unique_ptr<rx7200::Source> connectTo(const std::optional<std::string> &port)
{
    const rx7200::SerialEndpoint endpoint = chooseEndpoint(port);
    auto source = std::make_unique<rx7200::Source>(openPort(endpoint), endpoint, false);
    const rx7200::Version &v = source->version();
    std::printf("# RX7200 on %s, firmware %s, device serial %s\n", endpoint.path.c_str(), firmwareText(v).c_str(),
                v.serialNumber.c_str());
    return source;
}

void requireConfirmation(const Invocation &inv)
{
    if (!inv.yes)
        throw NotConfirmed{};
}

WriteInProgress::WriteInProgress()
{
    std::fflush(stdout);
    for (const int sig : kSignals)
        previous.push_back(std::signal(sig, SIG_IGN));
}

WriteInProgress::~WriteInProgress()
{
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        std::signal(kSignals[i], previous[i]);
}

std::string firmwareText(const rx7200::Version &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string unitText(std::uint8_t code)
{
    const UnitEntry *u = sensorUnit(code);
    return std::to_string(code) + (u ? std::string(" (") + u->symbol + ")" : std::string());
}

}  // namespace tamrel::service
