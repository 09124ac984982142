#include "transport/discovery.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace tamrel::rx7200 {
namespace fs = std::filesystem;

namespace {

// A to Z only, byte by byte: sysfs identifiers are ASCII hex, and the
// result must not depend on the process locale.
std::string lowerAscii(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isDirectory(const fs::path &path)
{
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

// Appends one endpoint per terminal that an interface of the device exposes.
// Interfaces are the entries named "<device>:<config>.<interface>"; the other
// entries (power, child devices behind a hub, ...) are not searched.
void collectTerminals(const fs::path &device, const std::string &usbSerial,
                      std::vector<SerialEndpoint> &found)
{
    const std::string prefix = device.filename().string() + ":";
    std::error_code ec;
    for (const fs::directory_entry &interface : fs::directory_iterator(device, ec)) {
        if (!interface.path().filename().string().starts_with(prefix))
            continue;
        const fs::path ttyDir = interface.path() / "tty";
        if (!isDirectory(ttyDir))
            continue;
        std::error_code ttyError;
        for (const fs::directory_entry &terminal : fs::directory_iterator(ttyDir, ttyError)) {
            const std::string name = terminal.path().filename().string();
            if (!name.empty())
                found.push_back({"/dev/" + name, usbSerial});
        }
    }
}

}  // namespace

std::string readTrimmedFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::string line;
    std::getline(in, line);
    const std::size_t keep = line.find_last_not_of(" \t\r\n");
    line.erase(keep == std::string::npos ? 0 : keep + 1);
    return line;
}

std::vector<SerialEndpoint> discoverSerialDevices()
{
    return discoverSerialDevices(kUsbDevicesRoot);
}

std::vector<SerialEndpoint> discoverSerialDevices(const fs::path &usbDevicesRoot)
{
    std::vector<SerialEndpoint> found;
    std::error_code ec;
    const fs::file_status rootStatus = fs::status(usbDevicesRoot, ec);
    if (ec || !fs::exists(rootStatus))
        return found;

    // Opening a listing never throws; advancing one that did open may, and
    // that error is the caller's to report.
    for (const fs::directory_entry &entry : fs::directory_iterator(usbDevicesRoot, ec)) {
        const fs::path &device = entry.path();
        if (lowerAscii(readTrimmedFile(device / "idVendor")) != kUsbVendorId)
            continue;
        if (lowerAscii(readTrimmedFile(device / "idProduct")) != kUsbProductId)
            continue;
        collectTerminals(device, readTrimmedFile(device / "serial"), found);
    }

    // Stable, so that of two entries for one terminal the first one listed stays.
    std::stable_sort(found.begin(), found.end(),
                     [](const SerialEndpoint &a, const SerialEndpoint &b) { return a.path < b.path; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const SerialEndpoint &a, const SerialEndpoint &b) { return a.path == b.path; }),
                found.end());
    return found;
}

}  // namespace tamrel::rx7200
