// The bodies of the discovery exports and of open, taking the lister as a parameter
// so that the record and text layouts can be checked with given endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tamrel_daq.h"
#include "transport/discovery.h"

namespace tamrel::api {

using EndpointLister = std::function<std::vector<rx7200::SerialEndpoint>()>;

// "path<TAB>usbSerial" per endpoint, joined by LF, no LF after the last.
std::string portsText(const std::vector<rx7200::SerialEndpoint> &endpoints);

// tamrel_daq_discover with the endpoints from list().
std::int32_t discoverDevices(const EndpointLister &list, TamrelDaqDeviceInfo *out_devices,
                             std::uint32_t capacity, std::uint32_t *out_count);

// tamrel_daq_discover_ports with the endpoints from list().
std::int32_t discoverPorts(const EndpointLister &list, char *out_ports, std::uint32_t size,
                           std::uint32_t *out_count);

// tamrel_daq_open with the endpoints from list(): port (a path or a USB
// serial number; NULL or empty for the first instrument listed) is opened,
// the instrument connected and wrapped in a session.
std::int32_t openInstrument(const EndpointLister &list, const char *port, TamrelDaqHandle *out_handle);

}  // namespace tamrel::api
