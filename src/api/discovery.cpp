// Listing the instruments on the USB bus without opening them.
#include "api/discovery.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "api/frame.h"

namespace tamrel::api {

// Lists the attached serial endpoints through a lister passed in and hands them to C callers
// either as fixed records or as one text. Both forms go through listEndpoints, which checks the
// count output, runs the lister inside guarded and stores the total before the caller's buffer is
// filled. The exported functions only supply listAttached as the lister. Nothing is kept between
// calls, so a count from a sizing call may be out of date by the next call.
std::string portsText(const std::vector<rx7200::SerialEndpoint> &endpoints)
{
    std::string text;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += endpoints[i].path;
        text += '\t';
        text += endpoints[i].usbSerial;
    }
    return text;
}

namespace {

// Both listings: check the count output, walk the bus once, report the count
// (also beyond what the caller's buffer holds), then let write fill the buffer.
template <class Write>
std::int32_t listEndpoints(const EndpointLister &list, std::uint32_t *out_count, std::string_view unknownMessage,
                           Write &&write)
{
    clearLastError();
    if (!out_count)
        return failArgument("out_count must not be NULL");
    return guarded(
        [&]() -> std::int32_t {
            const std::vector<rx7200::SerialEndpoint> found = list();
            *out_count = static_cast<std::uint32_t>(found.size());
            // The count is already stored here, so the caller has it even when write returns an
            // error.
            return write(found);
        },
        unknownMessage);
}

}  // namespace

std::int32_t discoverDevices(const EndpointLister &list, TamrelDaqDeviceInfo *out_devices,
                             std::uint32_t capacity, std::uint32_t *out_count)
{
    return listEndpoints(list, out_count, "Unknown error during RX7200 discovery",
                         [&](const std::vector<rx7200::SerialEndpoint> &found) -> std::int32_t {
                             // A short array is not an error: the caller compares *out_count with capacity.
                             if (!out_devices)
                                 return TAMREL_DAQ_OK;
                             // With capacity 2 and 3 endpoints found, n is 2 while *out_count
                             // stays 3. Records from index n on are left untouched.
                             const std::size_t n = std::min<std::size_t>(capacity, found.size());
                             for (std::size_t i = 0; i < n; ++i) {
                                 TamrelDaqDeviceInfo &record = out_devices[i];
                                 // Clears what the caller's record held before, including bytes
                                 // that the two copies below do not write.
                                 std::memset(&record, 0, sizeof record);
                                 copyStr(record.port, sizeof record.port, found[i].path);
                                 copyStr(record.serial_number, sizeof record.serial_number, found[i].usbSerial);
                             }
                             return TAMREL_DAQ_OK;
                         });
}

std::int32_t discoverPorts(const EndpointLister &list, char *out_ports, std::uint32_t size,
                           std::uint32_t *out_count)
{
    return listEndpoints(list, out_count, "Unknown error during RX7200 port discovery",
                         [&](const std::vector<rx7200::SerialEndpoint> &found) -> std::int32_t {
                             // Without a buffer this is a count query. It yields the number of
                             // endpoints, not the number of bytes the text needs.
                             if (!out_ports || size == 0)
                                 return TAMREL_DAQ_OK;
                             const std::string text = portsText(found);
                             copyStr(out_ports, size, text);
                             // The terminating zero needs a byte too, so a text of 10 characters
                             // fits only from size 11 on. The copy comes before this test, so the
                             // buffer is written even when the call reports it as too small.
                             if (text.size() >= size)
                                 return fail(TAMREL_DAQ_ERR_BUFFER_TOO_SMALL, "Output port string buffer too small");
                             return TAMREL_DAQ_OK;
                         });
}

}  // namespace tamrel::api

namespace {

std::vector<tamrel::rx7200::SerialEndpoint> listAttached()
{
    return tamrel::rx7200::discoverSerialDevices();
}

}  // namespace

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_discover(TamrelDaqDeviceInfo *out_devices, uint32_t capacity,
                                           uint32_t *out_count)
{
    return tamrel::api::discoverDevices(listAttached, out_devices, capacity, out_count);
}

TAMREL_DAQ_API int32_t tamrel_daq_discover_ports(char *out_ports, uint32_t size, uint32_t *out_count)
{
    return tamrel::api::discoverPorts(listAttached, out_ports, size, out_count);
}

}  // extern "C"
