// Opening an instrument session: discovery, the port, the handshake, the session.
#include <memory>
#include <utility>

#include "api/discovery.h"
#include "api/frame.h"
#include "api/session.h"
#include "rx7200/source.h"
#include "transport/serial.h"

using namespace tamrel;
using namespace tamrel::api;

namespace tamrel::api {

// Turns a path, a USB serial number or no name at all into a session handle. The lister runs
// first, one endpoint is picked, its serial device is opened and moved into a source, and the
// source is moved into a session. release() then passes ownership to the caller, who gives it back
// through tamrel_daq_close. *out_handle stays null unless all these steps succeed.
std::int32_t openInstrument(const EndpointLister &list, const char *port, TamrelDaqHandle *out_handle)
{
    clearLastError();
    if (!out_handle)
        return failArgument("out_handle must not be NULL");
    *out_handle = nullptr;
    return guarded(
        [&]() -> std::int32_t {
            // Discovery always runs: a port may name an instrument by its USB serial number.
            const std::vector<rx7200::SerialEndpoint> found = list();
            rx7200::SerialEndpoint endpoint;
            if (port && *port) {
                const std::string_view wanted(port);
                // Set before the search, so that a path the lister did not report is still tried.
                endpoint.path = wanted;
                for (const rx7200::SerialEndpoint &e : found) {
                    // A match replaces the whole endpoint, which is how a serial number turns into
                    // a path that can be opened.
                    if (e.path == wanted || e.usbSerial == wanted) {
                        endpoint = e;
                        break;
                    }
                }
            } else {
                if (found.empty())
                    return fail(TAMREL_DAQ_ERR_NOT_FOUND, "No TAMREL RX7200 device found on USB");
                endpoint = found.front();
            }
            auto transport = rx7200::openSerialDevice(endpoint);
            auto source = std::make_unique<rx7200::Source>(std::move(transport), endpoint, false);
            *out_handle = createSession(std::move(source), endpoint.path).release();
            return TAMREL_DAQ_OK;
        },
        "Unknown error opening RX7200");
}

}  // namespace tamrel::api

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_open(const char *port, TamrelDaqHandle *out_handle)
{
    return openInstrument([] { return rx7200::discoverSerialDevices(); }, port, out_handle);
}

}  // extern "C"
