/*
 * Checks how a list of serial endpoints becomes the C interface's fixed-size records and one tab-
 * and line-separated text. Listers made from literal endpoints keep the results independent of
 * attached hardware, while the last test calls the exported functions on the real machine. A call
 * returns a status, writes the count through a pointer and sets a message for lastError, so a
 * message has to be checked before another call replaces it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/discovery.h"
#include "api/frame.h"
#include "tamrel_daq.h"

namespace {

using tamrel::api::discoverDevices;
using tamrel::api::discoverPorts;
using tamrel::api::EndpointLister;
using tamrel::rx7200::SerialEndpoint;

// The closure owns a copy of the endpoints and returns a fresh copy per call, so one lister can
// serve several exports after the argument is gone.
EndpointLister listing(std::vector<SerialEndpoint> endpoints)
{
    return [endpoints] { return endpoints; };
}

std::string lastError()
{
    return tamrel_daq_last_error();
}

TEST(DiscoverExport, FillsZeroedRecordsWithCutTextsUpToCapacity)
{
    const std::string longPath = "/dev/" + std::string(200, 'p');
    const std::string longSerial(100, 's');
    const auto list = listing({{"/dev/ttyACM0", "SN-1"}, {longPath, longSerial}, {"/dev/ttyACM9", ""}});

    TamrelDaqDeviceInfo records[3];
    // A non-zero fill makes both effects visible: filled records must lose the 0xAA bytes, and the
    // record past the capacity must keep them.
    std::memset(records, 0xAA, sizeof records);
    std::uint32_t count = 0;
    // Three endpoints meet a capacity of two: the call still succeeds and the count is the full 3,
    // so a caller can tell that records are missing.
    ASSERT_EQ(discoverDevices(list, records, 2, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 3u);

    EXPECT_STREQ(records[0].port, "/dev/ttyACM0");
    EXPECT_STREQ(records[0].serial_number, "SN-1");
    // Zeroed before the texts are written: nothing of the old contents survives.
    for (std::size_t i = std::strlen(records[0].port); i < sizeof records[0].port; ++i)
        ASSERT_EQ(records[0].port[i], '\0') << i;
    for (std::size_t i = 4; i < sizeof records[0].serial_number; ++i)
        ASSERT_EQ(records[0].serial_number[i], '\0') << i;

    // The path is 5 + 200 = 205 characters long and the serial 100; they are cut to 127 and 63,
    // and reading them back relies on a NUL after the cut.
    EXPECT_EQ(std::string(records[1].port), longPath.substr(0, 127));
    EXPECT_EQ(std::string(records[1].serial_number), longSerial.substr(0, 63));

    // Beyond the capacity nothing is written.
    const auto *third = reinterpret_cast<const unsigned char *>(&records[2]);
    for (std::size_t i = 0; i < sizeof records[2]; ++i)
        ASSERT_EQ(third[i], 0xAA) << i;
}

TEST(DiscoverExport, ReportsTheCountWithoutAnArray)
{
    const auto list = listing({{"/dev/ttyACM0", "A"}, {"/dev/ttyACM1", "B"}});
    TamrelDaqDeviceInfo record;
    std::memset(&record, 0xAA, sizeof record);
    std::uint32_t count = 0;

    // A zero capacity alone makes this a count query, even with a valid array; a null array does
    // the same below despite a capacity of 8.
    EXPECT_EQ(discoverDevices(list, &record, 0, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(static_cast<unsigned char>(record.port[0]), 0xAA);

    count = 0;
    EXPECT_EQ(discoverDevices(list, nullptr, 8, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(lastError(), "");
}

TEST(DiscoverPortsExport, JoinsPathTabSerialWithLineFeeds)
{
    const auto list = listing({{"/dev/ttyACM0", "SN-1"}, {"/dev/ttyACM1", ""}, {"/dev/ttyUSB3", "x y"}});
    // An empty serial keeps its tab, and line feeds stand only between entries, so the last one
    // has none.
    const std::string expected = "/dev/ttyACM0\tSN-1\n/dev/ttyACM1\t\n/dev/ttyUSB3\tx y";

    char buffer[64];
    std::uint32_t count = 0;
    // Passes 48 characters plus the NUL, 49, instead of the 64 bytes available: the tightest size
    // that must still succeed.
    ASSERT_EQ(discoverPorts(list, buffer, static_cast<std::uint32_t>(expected.size() + 1), &count),
              TAMREL_DAQ_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer), expected);

    EXPECT_EQ(discoverPorts(listing({}), buffer, 1, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(DiscoverPortsExport, ReportsACutTextAsBufferTooSmall)
{
    const auto list = listing({{"/dev/ttyACM0", "A"}, {"/dev/ttyACM1", "B"}});
    const std::string text = "/dev/ttyACM0\tA\n/dev/ttyACM1\tB";

    // A buffer exactly as long as the text has no room for the NUL.
    std::vector<char> exact(text.size(), 'Z');
    std::uint32_t count = 0;
    // The text is 29 characters: two entries of 12 + 1 + 1 and a line feed. In 29 bytes, 28
    // characters and the NUL fit, so the final B is lost while the count still covers both
    // endpoints.
    EXPECT_EQ(discoverPorts(list, exact.data(), static_cast<std::uint32_t>(exact.size()), &count),
              TAMREL_DAQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(lastError(), "Output port string buffer too small");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(exact.data()), text.substr(0, text.size() - 1));

    // Without a buffer only the count is asked for.
    count = 0;
    EXPECT_EQ(discoverPorts(list, nullptr, 100, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 2u);
    char untouched = 'Z';
    EXPECT_EQ(discoverPorts(list, &untouched, 0, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(untouched, 'Z');
    // Success clears the message that the short buffer left earlier.
    EXPECT_EQ(lastError(), "");
}

TEST(DiscoveryExports, RefuseANullCount)
{
    const auto list = listing({{"/dev/ttyACM0", "A"}});
    char text[32];
    TamrelDaqDeviceInfo record;
    EXPECT_EQ(discoverDevices(list, &record, 1, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "out_count must not be NULL");
    EXPECT_EQ(discoverPorts(list, text, sizeof text, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "out_count must not be NULL");
    EXPECT_EQ(tamrel_daq_discover(&record, 1, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tamrel_daq_discover_ports(text, sizeof text, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "out_count must not be NULL");
}

TEST(DiscoveryExports, TranslateFailuresOfTheWalk)
{
    std::uint32_t count = 0;
    char text[8];
    const EndpointLister vanished = []() -> std::vector<SerialEndpoint> {
        throw std::runtime_error("directory vanished");
    };
    EXPECT_EQ(discoverDevices(vanished, nullptr, 0, &count), TAMREL_DAQ_ERR_FAILED);
    EXPECT_EQ(lastError(), "directory vanished");
    EXPECT_EQ(discoverPorts(vanished, text, sizeof text, &count), TAMREL_DAQ_ERR_FAILED);
    EXPECT_EQ(lastError(), "directory vanished");

    // An int is no std::exception, so there is no what() text to pass on; each export falls back
    // to its own fixed message.
    const EndpointLister odd = []() -> std::vector<SerialEndpoint> { throw 42; };
    EXPECT_EQ(discoverDevices(odd, nullptr, 0, &count), TAMREL_DAQ_ERR_UNKNOWN);
    EXPECT_EQ(lastError(), "Unknown error during RX7200 discovery");
    EXPECT_EQ(discoverPorts(odd, text, sizeof text, &count), TAMREL_DAQ_ERR_UNKNOWN);
    EXPECT_EQ(lastError(), "Unknown error during RX7200 port discovery");
}

// Whatever is attached to this machine, the two exports describe the same list.
TEST(DiscoveryExports, AgreeOnTheAttachedInstruments)
{
    tamrel::api::setLastError("stale");
    std::uint32_t devices = 99;
    ASSERT_EQ(tamrel_daq_discover(nullptr, 0, &devices), TAMREL_DAQ_OK);
    EXPECT_EQ(lastError(), "");

    std::vector<TamrelDaqDeviceInfo> records(devices);
    // Allows 200 bytes per device: a path and serial at the record limits need 127 + 1 + 63 + 1 =
    // 192. The extra byte holds the NUL, even when there are no devices.
    std::vector<char> text(devices * 200 + 1);
    std::uint32_t again = 0;
    std::uint32_t ports = 0;
    ASSERT_EQ(tamrel_daq_discover(records.data(), devices, &again), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_discover_ports(text.data(), static_cast<std::uint32_t>(text.size()), &ports),
              TAMREL_DAQ_OK);
    ASSERT_EQ(again, devices);
    ASSERT_EQ(ports, devices);

    std::string expected;
    for (std::uint32_t i = 0; i < devices; ++i)
        expected += std::string(i ? "\n" : "") + records[i].port + "\t" + records[i].serial_number;
    EXPECT_EQ(std::string(text.data()), expected);
}

}  // namespace
