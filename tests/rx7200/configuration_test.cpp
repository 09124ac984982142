// Writing rate, gain, wiring, sensor nameplate and preheat to the instrument:
// what is sent, what is refused before sending, and read-back checks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rig.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;
using tamrel::test::messageOf;
using tamrel::test::throwsExactly;

namespace {

// kNotOffered is an invalid_argument about the requested values. kStopFirst is a logic_error that
// covers both a running acquisition and a channel id the source doesn't own.
constexpr const char *kNotOffered = "该固件不支持所选采集参数";
constexpr const char *kStopFirst = "请先停止采集并选择 RX7200 通道";

// The defaults match what the instrument already holds, so a test changes just what it names. The
// failed write below, for example, asks for a new rate and gain and sees no wiring command.
InputSettings settings(SampleRate rate, std::uint16_t gain = 32, bool wiring = true)
{
    return InputSettings{rate, gain, wiring};
}

// The word1 of every command with this opcode the instrument received.
std::vector<std::uint32_t> words(const emulator::Instrument &instrument, std::uint8_t opcode)
{
    std::vector<std::uint32_t> list;
    for (const emulator::CommandRecord &c : instrument.commands())
        if (c.opcode == opcode)
            list.push_back(c.word1);
    return list;
}

}  // namespace

TEST(Configure, SendsOnlyWhatChangesAndChecksTheReadBack)
{
    Rig rig;
    Source &source = rig.connect();
    const std::string id = source.channels()[0].id;

    rig.instrument->clearCommands();
    // Settings equal to the present ones cause no set command, but the status is still read back.
    source.configure(id, source.channels()[0].settings);
    EXPECT_EQ(rig.opcodes(), std::vector<std::uint8_t>{CMD_GET_STATUS});

    // The word is the rate in thousandths of a hertz: 5/2 becomes 2500, and the unreduced
    // 60000/1000 becomes 60000, which is 60 Hz. That rate has to stay last, because the check
    // after the loop relies on it.
    for (auto [rate, word] : {std::pair{SampleRate{5, 2}, 2500u}, std::pair{SampleRate{38400, 1}, 38400000u},
                              std::pair{SampleRate{60000, 1000}, 60000u}}) {
        rig.instrument->clearCommands();
        source.configure(id, settings(rate));
        EXPECT_EQ(words(*rig.instrument, CMD_SET_SAMPLE_RATE), std::vector<std::uint32_t>{word});
        EXPECT_EQ(rig.instrument->status().rateMilliHz, word);
        EXPECT_EQ(source.channels()[0].settings.sampleRate, rate);
    }
    // The companion follows the rate: bank 1 at 60 Hz, bank 0 at 50 Hz.
    EXPECT_FALSE(source.channels()[1].electricalCalibration->lowRate);
    source.configure(id, settings(SampleRate{50, 1}));
    EXPECT_TRUE(source.channels()[1].electricalCalibration->lowRate);

    // The instrument stays at 50 Hz while 1200 Hz was asked for. The driver throws and then shows
    // 50 Hz, so after a failure callers can read the actual setting from the channel.
    rig.instrument->ignoreSetting(CMD_SET_SAMPLE_RATE);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.configure(id, settings(SampleRate{1200, 1})); },
                                                  "设备读回参数与请求不一致，请检查实际配置"));
    EXPECT_EQ(source.channels()[0].settings.sampleRate, (SampleRate{50, 1}));  // what the instrument holds
}

TEST(Configure, RefusesWhatTheFirmwareDoesNotOfferBeforeSendingAnything)
{
    struct Case {
        emulator::Config config;
        InputSettings request;
        bool accepted;
    };
    // What is offered depends on the firmware: 0.13.5 takes gain 16 and wiring false, and 0.14.0
    // refuses both. Version 1.0.2 also turns down a rate of 4801 Hz and a gain of 64.
    const Case cases[] = {
        {emulator::Config::firmware(0, 13, 5), settings({4800, 1}, 16), true},
        {emulator::Config::firmware(0, 13, 5), settings({4800, 1}, 32, false), true},
        {emulator::Config::firmware(0, 14, 0), settings({4800, 1}, 16), false},
        {emulator::Config::firmware(0, 14, 0), settings({4800, 1}, 32, false), false},
        {emulator::Config::firmware(1, 0, 2), settings({4801, 1}), false},
        {emulator::Config::firmware(1, 0, 2), settings({4800, 1}, 64), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.config.minor) + " gain " + std::to_string(c.request.gain));
        Rig rig(c.config);
        Source &source = rig.connect();
        rig.instrument->clearCommands();
        const std::string id = source.channels()[0].id;
        if (c.accepted) {
            source.configure(id, c.request);
            // Looks at the instrument's own status and not at the driver's copy, so the change
            // must have arrived there.
            EXPECT_EQ(rig.instrument->status().gain, c.request.gain);
            EXPECT_EQ(rig.instrument->status().wiring, c.request.wiring);
        } else {
            EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.configure(id, c.request); }, kNotOffered));
            EXPECT_TRUE(rig.opcodes().empty());
        }
    }

    Rig rig;
    Source &source = rig.connect();
    const InputSettings current = source.channels()[0].settings;
    // The settings are the current ones, so only the foreign id can be the cause.
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.configure("rx7200/other/ch1", current); }, kStopFirst));
    source.start();
    // Even a request that changes nothing is refused while streaming; the state is checked before
    // the settings are compared.
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.configure(source.channels()[0].id, current); },
                                                kStopFirst));
}

TEST(Configure, AFailedWriteRereadsTheInstrumentAndReportsTheFirstFailure)
{
    // This firmware offers more than one gain. On a version that fixes the gain the request would
    // be turned down before sending, and the failure halfway through could not occur.
    Rig rig(emulator::Config::firmware(0, 13, 5));
    Source &source = rig.connect();
    const std::string id = source.channels()[0].id;
    rig.instrument->refuse(CMD_SET_SAMPLE_RATE, 2);
    rig.instrument->clearCommands();
    // The gain is written, then the rate is refused: the driver's copy shows the new gain.
    EXPECT_EQ(messageOf([&] { source.configure(id, settings({1200, 1}, 8)); }), "RX7200 拒绝命令 3，错误码 2");
    // The gain goes out before the rate, and the refused rate ends the writing. The gain is not
    // set back: a failed configure can leave part of the request in force, here gain 8 at the old
    // 4800 Hz, and the closing status read makes the driver show that mixture.
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_SET_GAIN, CMD_SET_SAMPLE_RATE, CMD_GET_STATUS}));
    EXPECT_EQ(source.channels()[0].settings.gain, 8);
    EXPECT_EQ(source.channels()[0].settings.sampleRate, (SampleRate{4800, 1}));
}

TEST(ConfigureSensor, WritesTheNameplateInDeviceUnitsAndVerifiesIt)
{
    Rig rig;
    Source &source = rig.connect();
    const std::string id = source.channels()[0].id;

    rig.instrument->clearCommands();
    // The figures are scaled to whole numbers: the sensitivity by a million, so 0.000002 is sent
    // as 2, and the range by a thousand, so 250.5 is sent as 250500. The third word has the unit 4
    // in its low half and a 1 above it, 65540 in all.
    source.configureSensor(id, BridgeSensorSettings{4, 0.000002, 250.5, true}, std::nullopt);
    const auto commands = rig.instrument->commands();
    // Fatal because the lines below index into the list. The leading read supplies the stored
    // serial, which the write would otherwise have no value for when the caller passes none.
    ASSERT_EQ(commands.size(), 4u);  // read, write, range, read back
    EXPECT_EQ(commands[1].opcode, CMD_WRITE_SENSOR);
    EXPECT_EQ(commands[1].word1, 12345u);  // the serial already stored is kept
    EXPECT_EQ(commands[1].word2, 2u);
    EXPECT_EQ(commands[1].word3, 4u + (1u << 16));
    EXPECT_EQ(commands[2].word1, 250500u);
    EXPECT_EQ(source.channels()[0].sensor.nameplate.sensitivityMvPerV, 0.000002);

    // A serial given by the caller replaces the stored one, and the channel shows it as text.
    source.configureSensor(id, BridgeSensorSettings{4, 2.5, 100.0, true}, 777u);
    EXPECT_EQ(rig.instrument->sensor().serial, 777u);
    EXPECT_EQ(source.channels()[0].sensor.serial, "777");

    rig.instrument->clearCommands();
    // 0.0000004 scaled by a million is 0.4, which would be stored as zero, so it is refused. This
    // and the unknown unit are caught before the stored serial is read, hence no command at all.
    EXPECT_TRUE(throwsExactly<std::invalid_argument>(
        [&] { source.configureSensor(id, BridgeSensorSettings{4, 0.0000004, 100.0, true}, std::nullopt); },
        "灵敏度或量程小于设备可保存的最小精度"));
    EXPECT_TRUE(throwsExactly<std::invalid_argument>(
        [&] { source.configureSensor(id, BridgeSensorSettings{53, 2.0, 100.0, true}, std::nullopt); },
        "RX7200 固件不支持所选铭牌单位"));
    EXPECT_TRUE(rig.opcodes().empty());

    // Nameplate and range are separate writes. Here only the range is lost, so the read-back has
    // to cover both: it finds 100 where 300 was asked for.
    rig.instrument->ignoreSetting(CMD_WRITE_SENSOR_RANGE);
    EXPECT_TRUE(throwsExactly<std::runtime_error>(
        [&] { source.configureSensor(id, BridgeSensorSettings{4, 2.5, 300.0, true}, std::nullopt); },
        "传感器参数读回不一致，请重新连接检查设备实际值"));
    EXPECT_EQ(source.channels()[0].sensor.nameplate.range, 100.0);  // what the instrument holds
}

TEST(Preheat, SwitchesExcitationAndChecksTheStatus)
{
    {
        Rig rig(emulator::Config::firmware(0, 17, 10));
        Source &source = rig.connect();
        rig.instrument->clearCommands();
        // On firmware before 0.17.11 the request is passed over without an exception or a command.
        // The caller learns of it only from excitationPreheatEnabled, which stays false.
        source.setExcitationPreheat(true);
        EXPECT_TRUE(rig.opcodes().empty());
        EXPECT_FALSE(source.excitationPreheatEnabled());
    }
    Rig rig;
    Source &source = rig.connect();
    rig.instrument->clearCommands();
    source.setExcitationPreheat(true);
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_SET_EXCITATION, CMD_GET_STATUS}));
    EXPECT_TRUE(source.excitationPreheatEnabled());
    EXPECT_TRUE(source.describe().preheatEnabled);
    rig.instrument->clearCommands();
    // Preheat is already on, so not even the status is read, unlike configure, which reads it back
    // each time.
    source.setExcitationPreheat(true);  // nothing to change
    EXPECT_TRUE(rig.opcodes().empty());

    // The instrument keeps the excitation on although off was requested. The driver must go on
    // reporting preheat as enabled, or the bridge would be powered while shown as off.
    rig.instrument->ignoreSetting(CMD_SET_EXCITATION);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.setExcitationPreheat(false); },
                                                  "激励开关读回不一致，请检查设备状态"));
    EXPECT_TRUE(source.excitationPreheatEnabled());  // excitation is still on
}
