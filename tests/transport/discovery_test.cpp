/*
 * Runs serial-device discovery against a miniature sysfs tree in a temporary directory, so neither
 * hardware nor the real /sys is involved. The fixture makes a fresh tree for each test, and its
 * helpers add device directories, links to them under root, and terminal directories below their
 * interfaces. A test builds its tree first, then calls discoverSerialDevices and compares the
 * returned paths and serials. The reader that trims attribute files is tested on its own, without
 * the fixture.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "transport/discovery.h"

namespace {

namespace fs = std::filesystem;
using tamrel::rx7200::discoverSerialDevices;
using tamrel::rx7200::readTrimmedFile;
using tamrel::rx7200::SerialEndpoint;

// A throw-away sysfs look-alike: device directories under devices/, reached
// through symbolic links in bus/usb/devices as on a real system.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tamrel-sysfs-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in the string's own storage, so top can be taken from
        // pattern only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top = pattern;
        root = top / "bus" / "usb" / "devices";
        fs::create_directories(root);
        fs::create_directories(top / "devices");
    }
    void TearDown() override { fs::remove_all(top); }

    static void writeFile(const fs::path &file, const std::string &text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    // A USB device listed under the root; returns its directory.
    fs::path device(const std::string &name, const std::string &vendor, const std::string &product,
                    std::optional<std::string> serial = std::nullopt)
    {
        const fs::path dir = top / "devices" / name;
        writeFile(dir / "idVendor", vendor);
        writeFile(dir / "idProduct", product);
        // Without a value the file is left out altogether, which is a different case from an empty
        // serial file.
        if (serial)
            writeFile(dir / "serial", *serial);
        fs::create_directory_symlink(dir, root / name);
        return dir;
    }
    fs::path instrument(const std::string &name, std::optional<std::string> serial = std::nullopt)
    {
        // The line feeds mirror sysfs attributes, which end in one; the pair is the identity that
        // discovery accepts.
        return device(name, "0483\n", "572a\n", std::move(serial));
    }

    // A terminal named tty below dir/sub (an interface or a decoy).
    static void terminal(const fs::path &dir, const std::string &sub, const std::string &tty)
    {
        // For example, 1-1:1.0 and ttyACM0 give dir/1-1:1.0/tty/ttyACM0, and the last directory's
        // name becomes /dev/ttyACM0 in the results.
        fs::create_directories(dir / sub / "tty" / tty);
    }

    fs::path top;
    fs::path root;
};

TEST(ReadTrimmedFile, KeepsTheFirstLineWithoutTrailingBlanks)
{
    const fs::path file = fs::temp_directory_path() / ("tamrel-trim-" + std::to_string(::getpid()));
    const struct {
        std::string contents;
        std::string expected;
    } cases[] = {
        {"0483\n", "0483"},         {"SN 01 \t\r\n", "SN 01"}, {"  lead", "  lead"},
        {"first\nsecond\n", "first"}, {"\n", ""},               {"", ""},
        {" \t\r", ""},
    };
    for (const auto &c : cases) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
        EXPECT_EQ(readTrimmedFile(file), c.expected) << '"' << c.contents << '"';
    }
    fs::remove(file);
    // A missing file reads like an empty one instead of raising an error.
    EXPECT_EQ(readTrimmedFile(file), "");
}

TEST_F(FakeSysfs, MatchesTheInstrumentIdentityAfterTrimmingAndLowerCasing)
{
    // Trailing blanks and letter case are forgiven, leading blanks are not, and 04830 shows that a
    // matching prefix is not enough.
    const struct {
        const char *vendor;
        const char *product;
        bool accepted;
    } cases[] = {
        {"0483\n", "572a\n", true},  {"0483\n", "572A\n", true},  {"0483 \n", "572a", true},
        {"0483\r\n", "572a\t", true}, {" 0483\n", "572a\n", false}, {"0483\n", " 572a\n", false},
        {"0483\n", "572b\n", false}, {"0484\n", "572a\n", false}, {"04830\n", "572a\n", false},
        {"", "572a\n", false},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string name = "1-" + std::to_string(++i);
        // Row n becomes device 1-n with terminal ttyACMn, so the accepted paths name the rows that
        // matched: the first four.
        terminal(device(name, c.vendor, c.product), name + ":1.0", "ttyACM" + std::to_string(i));
    }
    std::vector<std::string> accepted;
    for (const SerialEndpoint &e : discoverSerialDevices(root))
        accepted.push_back(e.path);
    EXPECT_EQ(accepted, (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3",
                                                   "/dev/ttyACM4"}));
}

TEST_F(FakeSysfs, ReportsEveryInterfaceTerminalWithTheDeviceSerial)
{
    // Only the end is trimmed: the two leading spaces stay part of the reported serial.
    const fs::path a = instrument("1-1", "  RX-0042 \r\n");
    terminal(a, "1-1:1.0", "ttyACM0");
    terminal(a, "1-1:1.2", "ttyACM1");
    terminal(instrument("2-3"), "2-3:1.0", "ttyACM5");  // no serial file

    EXPECT_EQ(discoverSerialDevices(root), (std::vector<SerialEndpoint>{{"/dev/ttyACM0", "  RX-0042"},
                                                                         {"/dev/ttyACM1", "  RX-0042"},
                                                                         {"/dev/ttyACM5", ""}}));
}

TEST_F(FakeSysfs, SearchesOnlyTheDeviceInterfacesForTerminals)
{
    const fs::path dev = instrument("1-1", "SN");
    // The one terminal that qualifies: its parent's name starts with the device name and a colon.
    terminal(dev, "1-1:1.0", "ttyACM0");
    terminal(dev, "power", "ttyACM7");        // not an interface
    terminal(dev, "1-1.4", "ttyACM8");        // a device behind a hub on this port
    terminal(dev, "1-1.4:1.0", "ttyACM9");    // that device's interface: prefix without the colon
    terminal(dev, "x1-1:1.0", "ttyACM6");     // the name merely contains the prefix
    writeFile(dev / "1-1:1.1" / "tty", "");   // "tty" that is not a directory
    fs::create_directories(dev / "1-1:1.2");  // interface without a terminal
    // Interfaces listed at the top level, as sysfs does, have no identity files.
    fs::create_directory_symlink(dev / "1-1:1.0", root / "1-1:1.0");

    EXPECT_EQ(discoverSerialDevices(root), (std::vector<SerialEndpoint>{{"/dev/ttyACM0", "SN"}}));
}

TEST_F(FakeSysfs, SortsPathsByteWiseAndDropsRepeatedTerminals)
{
    // Byte order puts ttyACM10 before ttyACM2 because '1' sorts below '2'; numeric order would
    // reverse them.
    terminal(instrument("1-1", "B"), "1-1:1.0", "ttyACM2");
    terminal(instrument("1-2", "A"), "1-2:1.0", "ttyACM10");
    // A second device entry exposing the same terminal name.
    terminal(instrument("3-1", "A"), "3-1:1.0", "ttyACM10");

    const std::vector<SerialEndpoint> found = discoverSerialDevices(root);
    // Three terminals shrink to two. The repeated pair carries the same serial A, so the result
    // does not depend on which entry is kept.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "/dev/ttyACM10");
    EXPECT_EQ(found[0].usbSerial, "A");
    EXPECT_EQ(found[1], (SerialEndpoint{"/dev/ttyACM2", "B"}));
}

TEST_F(FakeSysfs, MissingOrUnusableRootGivesNoDevices)
{
    // SetUp made the root but left it empty; an absent root and a regular file follow.
    EXPECT_TRUE(discoverSerialDevices(root).empty());
    EXPECT_TRUE(discoverSerialDevices(top / "absent").empty());
    writeFile(top / "plain-file", "0483\n");
    EXPECT_TRUE(discoverSerialDevices(top / "plain-file").empty());
    // A dangling device link contributes nothing.
    fs::create_directory_symlink(top / "devices" / "gone", root / "9-9");
    EXPECT_TRUE(discoverSerialDevices(root).empty());
}

}  // namespace
