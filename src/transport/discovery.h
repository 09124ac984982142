// Finding RX7200 instruments in the Linux USB device tree (sysfs).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel::rx7200 {

// One terminal device of an attached instrument.
struct SerialEndpoint {
    std::string path;       // "/dev/" + the terminal's name, e.g. "/dev/ttyACM0"
    std::string usbSerial;  // the USB device's serial-number string, possibly empty

    bool operator==(const SerialEndpoint &) const = default;
};

// USB identity of the instrument, in lower case.
inline constexpr const char *kUsbVendorId = "0483";
inline constexpr const char *kUsbProductId = "572a";
inline constexpr const char *kUsbDevicesRoot = "/sys/bus/usb/devices";

// The first line of a text file without its trailing spaces, tabs, CRs and
// LFs (leading blanks are kept). A file that cannot be opened or read gives "".
std::string readTrimmedFile(const std::filesystem::path &file);

// The instruments on the USB bus: one endpoint per terminal device, sorted by
// path (plain byte order, so ttyACM10 comes before ttyACM2), without duplicate
// paths. Missing or unreadable parts of the tree contribute nothing; an error
// while walking a listing that did open propagates as a
// std::filesystem::filesystem_error.
std::vector<SerialEndpoint> discoverSerialDevices();

// The same walk under another root, for tests on a fake tree.
std::vector<SerialEndpoint> discoverSerialDevices(const std::filesystem::path &usbDevicesRoot);

}  // namespace tamrel::rx7200
