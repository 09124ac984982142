// recover: bring back to rest an instrument a crashed program left acquiring.
#include <cstdio>

#include "numbers.h"
#include "service.h"

namespace tamrel::service {

using namespace tamrel::rx7200;

namespace {

std::string restText(const DeviceStatus &s)
{
    return std::string(s.running ? "acquiring" : "not acquiring") + ", excitation " + (s.excitationOn ? "on" : "off");
}

}  // namespace

void recoverCommand(const Invocation &inv)
{
    const SerialEndpoint endpoint = chooseEndpoint(inv.port);
    const auto transport = openPort(endpoint);
    std::printf("# instrument on %s (no connection handshake)\n", endpoint.path.c_str());
    std::fflush(stdout);
    // Nothing is stored: an interrupted recovery is simply run again.
    const Recovery r = recoverInstrument(*transport);
    std::printf("# %s %s, firmware %s, device serial %s\n", r.version.vendor.c_str(), r.version.model.c_str(),
                firmwareText(r.version).c_str(), r.version.serialNumber.c_str());
    std::printf("found: %s\n", restText(r.before).c_str());
    if (r.stopSent)
        std::printf("stopped acquisition\n");
    if (r.excitationSent)
        std::printf("switched the excitation off\n");
    std::printf("now: %s; the instrument can be opened again\n", restText(r.after).c_str());
}

}  // namespace tamrel::service
