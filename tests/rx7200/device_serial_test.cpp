// Writing the device serial text: its 8-byte chunks, the checks before
// anything is sent, the read-back, and the factory write on a bare transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rig.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;
using tamrel::test::throwsExactly;

namespace {

// Writes the serial text along two routes against an emulated instrument: through a connected
// Source, and through writeFactoryDeviceSerial on a bare port with no Rig or Source around it. The
// emulator's command log shows what was sent and its stored serial shows what was kept, while
// injected faults stand for refusals, silence and altered storage. chunksSent narrows the log to
// the serial commands and w builds the words to compare them with. The log also holds the
// handshake's commands, so a test that compares exact opcodes clears it after connecting.
constexpr const char *kBadText = "序列号须为1至24个可打印ASCII字符";
constexpr const char *kStopFirst = "请先停止采集并关闭激励再写入序列号";
// Bit 31 of word1 says that another chunk follows, and the low bits hold the byte count. A full
// chunk in the middle therefore has word1 0x80000008 and a full last chunk has 8.
constexpr std::uint32_t kMore = 1u << 31;

// The three argument words of one serial command: the count with its flag, then up to eight
// characters. Bytes beyond the count are zero, and the defaulted comparison lets whole lists be
// checked with one EXPECT_EQ.
struct ChunkWords {
    std::uint32_t word1, word2, word3;
    bool operator==(const ChunkWords &) const = default;
};

// Keeps the order of the log, so comparing the result also checks the order of the chunks.
std::vector<ChunkWords> chunksSent(const emulator::Instrument &instrument)
{
    std::vector<ChunkWords> list;
    for (const emulator::CommandRecord &c : instrument.commands())
        if (c.opcode == CMD_WRITE_DEVICE_SERIAL)
            list.push_back({c.word1, c.word2, c.word3});
    return list;
}

// Four characters as the little-endian word the instrument receives.
constexpr std::uint32_t w(const char (&s)[5])
{
    // The first character lands in the lowest byte, so "ABCD" becomes 0x44434241. The array of
    // five admits only literals of four characters and their terminator. Pass plain ASCII only:
    // where char is signed, a negative one would sign-extend and spill into the higher bytes.
    return static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
           static_cast<std::uint32_t>(s[2]) << 16 | static_cast<std::uint32_t>(s[3]) << 24;
}

// One text for each way to break the rule: empty, one character over the limit of 24, a control
// character, DEL directly above '~', and bytes above 0x7F from a UTF-8 letter.
const std::string kBadTexts[] = {"", std::string(25, 'A'), "A\tB", "A\x7F", "caf\xC3\xA9"};

}  // namespace

TEST(WriteDeviceSerial, SendsEightByteChunksAndVerifiesByTheVersion)
{
    struct Case {
        std::string serial;
        std::vector<ChunkWords> chunks;
    };
    // The lengths sit on the chunk borders. 24 characters fill three chunks, 9 leave a tail of one
    // byte, and 8 must give a single chunk without an empty one after it. The last text also holds
    // a space and '~', the two ends of the printable range.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWX",
         {{8 | kMore, w("ABCD"), w("EFGH")}, {8 | kMore, w("IJKL"), w("MNOP")}, {8, w("QRST"), w("UVWX")}}},
        {"123456789", {{8 | kMore, w("1234"), w("5678")}, {1, '9', 0}}},
        {"Z", {{1, 'Z', 0}}},
        {"RX 7200~", {{8, w("RX 7"), w("200~")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        Rig rig;
        Source &source = rig.connect();
        // Taken before the write, as the ids must come out of it unchanged while the names follow
        // the new serial.
        const std::vector<ChannelDescriptor> before = source.channels();
        rig.instrument->clearCommands();
        source.writeDeviceSerial(c.serial);

        EXPECT_EQ(chunksSent(*rig.instrument), c.chunks);
        // The status is asked first, to see that the instrument is idle, and the version last, as
        // the read-back. For the 24-character serial that makes 1 + 3 + 1 = 5 commands.
        std::vector<std::uint8_t> expected{CMD_GET_STATUS};
        expected.insert(expected.end(), c.chunks.size(), CMD_WRITE_DEVICE_SERIAL);
        expected.push_back(CMD_GET_VERSION);
        EXPECT_EQ(rig.opcodes(), expected);
        EXPECT_EQ(rig.instrument->deviceSerial(), c.serial);
        EXPECT_EQ(source.version().serialNumber, c.serial);
        EXPECT_EQ(source.describe().serialNumber, c.serial);
        for (std::size_t k = 0; k < 2; ++k) {
            const ChannelDescriptor now = source.channels()[k];
            EXPECT_EQ(now.deviceName, "RX7200 · /dev/ttyACM0 · SN " + c.serial);
            EXPECT_EQ(now.id, before[k].id);
        }
        // The voltage companion's sensor is the instrument itself, so its sensor serial has to
        // change along with the device's.
        EXPECT_EQ(source.channels()[1].sensor.serial, c.serial);
    }
}

TEST(WriteDeviceSerial, RefusesBeforeWritingAnything)
{
    Rig rig;
    Source &source = rig.connect();
    for (const std::string &text : kBadTexts) {
        SCOPED_TRACE(text);
        rig.instrument->clearCommands();
        // The text is judged before the status is asked, so even that command must be missing from
        // the log.
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.writeDeviceSerial(text); }, kBadText));
        EXPECT_TRUE(rig.opcodes().empty());
    }

    // Excitation on (preheat): only the status was asked.
    source.setExcitationPreheat(true);
    rig.instrument->clearCommands();
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.writeDeviceSerial("NEW-1"); }, kStopFirst));
    EXPECT_EQ(rig.opcodes(), std::vector<std::uint8_t>{CMD_GET_STATUS});

    // Preheat is still switched on here, yet the other message is expected and no status request:
    // the driver's own knowledge that it is streaming decides first.
    source.start();
    rig.instrument->clearCommands();
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.writeDeviceSerial("NEW-1"); },
                                                "请先停止采集再写入序列号"));
    EXPECT_TRUE(rig.opcodes().empty());
    EXPECT_EQ(rig.instrument->deviceSerial(), "EMU-0001");
}

TEST(WriteDeviceSerial, AfterAFailureTheDriverShowsTheSerialTheInstrumentReports)
{
    {
        Rig rig;
        Source &source = rig.connect();
        // The instrument acknowledges the chunk but stores another last character. The driver must
        // then show the "LAB-004?" it read back, not the text it was asked to write.
        rig.instrument->faultCommit(CMD_WRITE_DEVICE_SERIAL, emulator::CommitFault::Altered);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeDeviceSerial("LAB-0042"); },
                                                      "序列号写入后读回不一致，请重新连接检查设备实际值"));
        EXPECT_EQ(source.version().serialNumber, "LAB-004?");
        EXPECT_EQ(source.channels()[0].deviceName, "RX7200 · /dev/ttyACM0 · SN LAB-004?");
    }
    {
        Rig rig;
        Source &source = rig.connect();
        // Sixteen characters make two chunks. The last argument lets one command through, so the
        // refusal meets the second chunk.
        rig.instrument->refuse(CMD_WRITE_DEVICE_SERIAL, 2, false, 1, 1);
        rig.instrument->clearCommands();
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeDeviceSerial("SERIAL-NUMBER-17"); },
                                                      "RX7200 拒绝命令 31，错误码 2"));
        // The version is read even after the refusal, because the driver can't tell from an error
        // alone which serial the instrument now holds.
        EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_GET_STATUS, CMD_WRITE_DEVICE_SERIAL,
                                                             CMD_WRITE_DEVICE_SERIAL, CMD_GET_VERSION}));
        EXPECT_EQ(source.version().serialNumber, "EMU-0001");
        EXPECT_EQ(rig.instrument->deviceSerial(), "EMU-0001");
    }
}

TEST(WriteFactoryDeviceSerial, OnlyOnVerifiedFirmwareAndWithoutAHandshake)
{
    struct Case {
        emulator::Config config;
        bool accepted;
    };
    emulator::Config otherVendor;
    otherVendor.vendor = "OTHER";
    // A measurement type the driver will not connect to: the factory write
    // does not care.
    emulator::Config notBridge;
    notBridge.currentMeasurementType = 2;
    notBridge.supportedTypesMask = 1u << 2 | 1u << 3;
    // The rows stand on both sides of each limit: 0.17.8 and 0.17.9, 0.17.19 and 0.17.20, 1.0.0
    // and 1.0.100. The lower limit differs from that of the handshake, which already takes 0.17.7.
    const Case cases[] = {
        {emulator::Config::firmware(0, 17, 8), false}, {emulator::Config::firmware(0, 17, 9), true},
        {emulator::Config::firmware(0, 17, 19), true}, {emulator::Config::firmware(0, 17, 20), false},
        {emulator::Config::firmware(1, 0, 0), true},   {emulator::Config::firmware(1, 0, 100), false},
        {otherVendor, false},                          {notBridge, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.config.major) + "." + std::to_string(c.config.minor) + "." +
                     std::to_string(c.config.patch) + " " + c.config.vendor);
        // The port is opened straight on the instrument, so the function has to ask for the
        // identity itself.
        const auto instrument = std::make_shared<emulator::Instrument>(c.config);
        const auto port = emulator::connect(instrument);
        if (c.accepted) {
            const Version v = writeFactoryDeviceSerial(*port, "FACTORY-000123456");
            EXPECT_EQ(v.serialNumber, "FACTORY-000123456");
            EXPECT_EQ(instrument->deviceSerial(), "FACTORY-000123456");
            // 17 characters split into 8 + 8 + 1.
            EXPECT_EQ(chunksSent(*instrument).size(), 3u);
        } else {
            EXPECT_TRUE(throwsExactly<std::runtime_error>(
                [&] { writeFactoryDeviceSerial(*port, "FACTORY-1"); },
                "序列号写入仅支持已核实的TAMREL RX7200固件0.17.9至0.17.19及1.0.x"));
            // Only the serial commands are ruled out here; the version has to be asked before the
            // firmware can be refused.
            EXPECT_TRUE(chunksSent(*instrument).empty());
        }
    }
}

TEST(WriteFactoryDeviceSerial, FailuresHaveTheirOwnTexts)
{
    struct Case {
        const char *name;
        std::function<void(emulator::Instrument &)> fault;
        const char *message;
    };
    // An instrument that is excited or sampling gives the same text here, and a runtime_error
    // where Source throws a logic_error. Both forms of refusal, by a refusal frame or by a status
    // in the acknowledgement, also share one text.
    const Case cases[] = {
        {"excitation on",
         [](emulator::Instrument &i) {
             DeviceStatus s = i.status();
             s.excitationOn = true;
             i.setStatus(s);
         },
         kStopFirst},
        {"sampling", [](emulator::Instrument &i) { i.hostWrite(command(CMD_START_SAMPLING, 900)); }, kStopFirst},
        {"chunk refused", [](emulator::Instrument &i) { i.refuse(CMD_WRITE_DEVICE_SERIAL, 2, false, 1, 1); },
         "设备拒绝序列号操作，请重新连接检查实际值"},
        {"refused as a status", [](emulator::Instrument &i) { i.refuse(CMD_GET_STATUS, 3, true); },
         "设备拒绝序列号操作，请重新连接检查实际值"},
        {"no answer", [](emulator::Instrument &i) { i.silence(CMD_WRITE_DEVICE_SERIAL, 1); },
         "序列号操作应答超时，请重新连接检查实际值"},
        {"stored otherwise",
         [](emulator::Instrument &i) { i.faultCommit(CMD_WRITE_DEVICE_SERIAL, emulator::CommitFault::Altered); },
         "序列号读回不一致，请重新连接检查实际值"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto instrument = std::make_shared<emulator::Instrument>();
        c.fault(*instrument);
        const auto port = emulator::connect(instrument);
        const auto clock = std::make_shared<ManualClock>();
        // Large steps of a simulated clock bring the silent case to its time-out without a real
        // wait.
        clock->setStep(std::chrono::milliseconds(500));
        EXPECT_TRUE(throwsExactly<std::runtime_error>(
            [&] { writeFactoryDeviceSerial(*port, "FACTORY-000123456", clock); }, c.message));
    }

    const auto port = emulator::connect(std::make_shared<emulator::Instrument>());
    // Bad text is the caller's mistake, so it stays an invalid_argument with the same wording as
    // on the Source route, unlike the instrument failures above.
    for (const std::string &text : kBadTexts)
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { writeFactoryDeviceSerial(*port, text); }, kBadText));
}
