// Connecting to an instrument: identity and firmware rules, channel
// identities, measurement types, the state read at connection and the
// request engine's rules on the replies it waits for.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "api/frame.h"
#include "core/units.h"
#include "rig.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;
using tamrel::test::messageOf;
using tamrel::test::throwsExactly;

namespace {

// Connects a Rig to emulated instruments in many states and checks which ones the handshake
// accepts, the text it refuses the others with, and what it leaves in the Source's descriptors.
// The instrument's state goes into an emulator::Config before the Rig is built, while faults,
// reply hooks and clock steps are set on the Rig ahead of the request they should disturb. A hook
// is given each command and returns additional reply frames, which is how hand-made calibration
// chunks and outdated acknowledgements reach the driver. The RequestEngine tests at the end use
// the same means to check how replies are matched to requests.
constexpr const char *kFirmwareRefused = "该固件的数据单位尚未核实，暂不支持采集；支持 0.17.7 至 0.17.19 及 1.0.x";
// The wording matters beyond the display: the RequestEngine test passes a plain runtime_error with
// this text to classifyException and expects the time-out status, so the text is what tells it
// from other failures.
constexpr const char *kTimedOut = "RX7200 应答超时，请检查 USB 连接或设备是否被占用";

// Gives "0.17.11" for major 0, minor 17, patch 11, to name the failing row in a trace.
std::string firmwareText(const emulator::Config &c)
{
    return std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch);
}

}  // namespace

TEST(Handshake, AcceptsExactlyTheKnownFirmwareAndSetsItsFeatures)
{
    struct Case {
        emulator::Config config;
        bool accepted;
        // Two when the firmware also delivers the voltage companion. Refused rows hold zeros here
        // and in gains, which are not compared because the loop moves on first.
        std::size_t channels;
        std::size_t gains;
    };
    // Neighbouring versions mark each limit. 0.17.6 is refused and 0.17.7 accepted, the second
    // channel appears between 0.17.10 and 0.17.11, and the accepted ranges end at 0.17.19 and
    // 1.0.99. The older 0.12.4 and 0.13.5 offer six gains, and the firmware from 0.14.9 on a
    // single one.
    const Case cases[] = {
        {emulator::Config::firmware(0, 12, 4), true, 1, 6},
        {emulator::Config::firmware(0, 13, 5), true, 1, 6},
        {emulator::Config::firmware(0, 14, 9), true, 1, 1},
        {emulator::Config::firmware(0, 15, 0), false, 0, 0},
        {emulator::Config::firmware(0, 17, 6), false, 0, 0},
        {emulator::Config::firmware(0, 17, 7), true, 1, 1},
        {emulator::Config::firmware(0, 17, 10), true, 1, 1},
        {emulator::Config::firmware(0, 17, 11), true, 2, 1},
        {emulator::Config::firmware(0, 17, 19), true, 2, 1},
        {emulator::Config::firmware(0, 17, 20), false, 0, 0},
        {emulator::Config::firmware(1, 0, 0), true, 2, 1},
        {emulator::Config::firmware(1, 0, 99), true, 2, 1},
        {emulator::Config::firmware(1, 0, 100), false, 0, 0},
        {emulator::Config::firmware(1, 1, 0), false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(firmwareText(c.config));
        Rig rig(c.config);
        if (!c.accepted) {
            EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); }, kFirmwareRefused));
            EXPECT_EQ(rig.opcodes(), std::vector<std::uint8_t>{CMD_GET_VERSION});  // nothing after the refusal
            continue;
        }
        Source &source = rig.connect();
        const auto list = source.channels();
        ASSERT_EQ(list.size(), c.channels);
        EXPECT_EQ(list[0].supportedGains.size(), c.gains);
        EXPECT_EQ(list[0].supportedRates.size(), 15u);
        // Excitation preheat comes with the same firmware as the voltage companion, so the channel
        // count predicts it.
        EXPECT_EQ(source.supportsExcitationPreheat(), c.channels == 2);
    }
}

TEST(Handshake, RefusesAnInstrumentThatIsNotAnRx7200)
{
    // Near misses, to show that whole strings are compared: "RX720" is a prefix of the right
    // model, and "TAMREL2" begins with the right vendor. A comparison of prefixes would let one of
    // them through.
    for (auto [model, vendor] : {std::pair{"RX7201", "TAMREL"}, std::pair{"RX7200", "TAMREL2"},
                                 std::pair{"RX720", "TAMREL"}}) {
        emulator::Config config;
        config.model = model;
        config.vendor = vendor;
        Rig rig(config);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); },
                                                      "设备身份不是 TAMREL RX7200，连接已取消"));
    }
}

TEST(Handshake, ChannelIdentityFollowsThePortAndSerials)
{
    struct Case {
        emulator::Config config;
        SerialEndpoint endpoint;
        bool duplicate;
        std::string deviceSerial;
        std::string id;
    };
    // The id takes the endpoint's second string, or the path when that is empty, which explains
    // the double slash in the first row. A trailing dash is dropped on 0.17.15 and 1.0.2 but kept
    // on 0.17.14, so ids seen with the older firmware stay as they were. With a duplicate identity
    // the device serial is added in hexadecimal: "AB" becomes 4142.
    const Case cases[] = {
        {emulator::Config::firmware(1, 0, 2), {"/dev/ttyACM3", ""}, false, "EMU-1", "rx7200//dev/ttyACM3/ch1"},
        {emulator::Config::firmware(0, 17, 15), {"/dev/ttyACM0", "RX7200-"}, false, "EMU-1", "rx7200/RX7200/ch1"},
        {emulator::Config::firmware(0, 17, 14), {"/dev/ttyACM0", "RX7200-"}, false, "EMU-1", "rx7200/RX7200-/ch1"},
        {emulator::Config::firmware(1, 0, 2), {"/dev/ttyACM0", "RX7200-9-"}, false, "EMU-1", "rx7200/RX7200-9/ch1"},
        {emulator::Config::firmware(1, 0, 2), {"/dev/ttyACM0", "X1"}, true, "AB", "rx7200/X1/sn/4142/ch1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        emulator::Config config = c.config;
        config.deviceSerial = c.deviceSerial;
        Rig rig(config, c.endpoint, c.duplicate);
        const auto list = rig.connect().channels();
        EXPECT_EQ(list[0].id, c.id);
        // The display name carries the path and the device serial whatever the id was built from.
        EXPECT_EQ(list[0].deviceName, "RX7200 · " + c.endpoint.path + " · SN " + c.deviceSerial);
        if (list.size() > 1) {
            // The companion's id is derived from the primary's, so the two stay paired under each
            // identity rule.
            EXPECT_EQ(list[1].id, c.id + "/voltage");
        }
    }

    // With a duplicate identity the device serial is all that tells two instruments apart. An
    // empty one leaves nothing to build a distinct id from, so the connection is refused.
    emulator::Config noSerial;
    noSerial.deviceSerial = "";
    Rig rig(noSerial, {"/dev/ttyACM0", "X1"}, true);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); },
                                                  "USB身份重复的采集器须先设置不同的设备序列号"));
}

TEST(Handshake, MeasurementTypesAreAskedForOnlyUnderProtocolOne)
{
    // 0.17.15 without the protocol connects without asking.
    Rig old(emulator::Config::firmware(0, 17, 15));
    // Holds the premise of this case: if the emulator's default for 0.17.15 changed, the checks
    // below would no longer be about an instrument without the protocol.
    ASSERT_EQ(old.instrument->config().measurementProtocol, 0);
    EXPECT_FALSE(old.connect().channels()[0].measurement.has_value());
    for (const std::uint8_t op : old.opcodes())
        EXPECT_NE(op, CMD_READ_MEASUREMENT_TYPES);

    Rig current;
    const auto measurement = current.connect().channels()[0].measurement;
    ASSERT_TRUE(measurement.has_value());
    EXPECT_EQ(measurement->type, MeasurementType::Bridge);

    // 0.17.16 may not leave the protocol out, although 0.17.15 above connects without it. A
    // protocol number the driver doesn't know, here 2, gets the same message.
    emulator::Config required = emulator::Config::firmware(0, 17, 16);
    required.measurementProtocol = 0;
    emulator::Config unknownProtocol;
    unknownProtocol.measurementProtocol = 2;
    for (const emulator::Config &config : {required, unknownProtocol}) {
        Rig rig(config);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); }, "RX7200 测量类型协议版本不兼容"));
    }

    // Type 0 is among the supported types, as 0b1001 has bits 0 and 3 set. What stops the
    // connection is that the current type isn't the bridge.
    emulator::Config voltage;
    voltage.currentMeasurementType = 0;
    voltage.supportedTypesMask = 0b1001;
    Rig rig(voltage);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); }, "RX7200 当前测量类型与桥路采样协议不一致"));
}

TEST(Handshake, StateReadAtConnectionFillsTheDescriptors)
{
    // A Rig without arguments uses the emulator's default configuration, so the values below are
    // those defaults as they come through the handshake. Changing a default means changing them
    // here too.
    Rig rig;
    Source &source = rig.connect();
    const auto list = source.channels();
    const ChannelDescriptor &primary = list[0];
    EXPECT_EQ(primary.settings.sampleRate, (SampleRate{4800, 1}));
    EXPECT_EQ(primary.settings.gain, 32);
    EXPECT_TRUE(primary.settings.wiring);
    EXPECT_EQ(primary.sensor.unit, "N");
    EXPECT_EQ(primary.sensor.serial, "12345");
    EXPECT_EQ(primary.sensor.nameplate.sensitivityMvPerV, 2.0);
    EXPECT_EQ(primary.sensor.nameplate.range, 500.0);
    EXPECT_TRUE(primary.scale.valid);
    EXPECT_TRUE(primary.scale.electricalInput);  // the banks match gain 32

    const ChannelDescriptor &voltage = list[1];
    EXPECT_TRUE(voltage.voltageCompanion);
    EXPECT_TRUE(voltage.electricalBanksValid);
    ASSERT_TRUE(voltage.electricalCalibration.has_value());
    EXPECT_EQ(voltage.electricalCalibration->tableId, 7u);
    EXPECT_FALSE(voltage.electricalCalibration->lowRate);  // 4800 Hz takes bank 1
    // The table id is part of the source text, so it must be the same 7 as in the calibration
    // above.
    EXPECT_EQ(voltage.scale.source, "firmware-electrical-v1/7");
    EXPECT_EQ(voltage.sensor.unit, "µV");

    const SourceInfo info = source.describe();
    EXPECT_EQ(info.model, "RX7200");
    EXPECT_EQ(info.serialNumber, "EMU-0001");
    EXPECT_EQ(info.firmwarePatch, 2);
    EXPECT_FALSE(info.simulated);
    EXPECT_TRUE(info.preheatSupported);
    EXPECT_FALSE(info.portableCalibrationStored);
}

TEST(Handshake, BankChoiceFollowsTheRate)
{
    // The rates are in millihertz: 50 Hz still takes the low-rate bank and 60 Hz no longer does.
    for (auto [milliHz, lowRate] : {std::pair{50000u, true}, std::pair{60000u, false}}) {
        emulator::Config config;
        config.status.rateMilliHz = milliHz;
        Rig rig(config);
        EXPECT_EQ(rig.connect().channels()[1].electricalCalibration->lowRate, lowRate);
    }
}

TEST(Handshake, RefusesInstrumentStatesItCannotWorkWith)
{
    struct Case {
        const char *name;
        // Alters the default configuration before the instrument is made, since the handshake
        // reads the state while connecting.
        std::function<void(emulator::Config &)> change;
        const char *message;
    };
    // A zero rate and a zero gain are both an invalid configuration, but the message depends on
    // the converter: when it reports not ready, the text points to the converter's communication
    // and supply instead. In the last row bank 1 names table 8 while bank 0 keeps 7, and two
    // tables can't form one pair.
    const Case cases[] = {
        {"running", [](emulator::Config &c) { c.status.running = true; },
         "设备正在采集，请先在原会话停止后重新连接"},
        {"rate 0, converter ready", [](emulator::Config &c) { c.status.rateMilliHz = 0; }, "RX7200 返回无效采集配置"},
        {"gain 0, converter not ready",
         [](emulator::Config &c) {
             c.status.gain = 0;
             c.status.adcReady = false;
         },
         "RX7200 ADC未就绪，返回无效采集配置；请检查ADS1263通信和供电"},
        {"banks of two tables", [](emulator::Config &c) { c.banks[1].tableId = 8; }, "设备电气标定双组序号不一致"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emulator::Config config;
        c.change(config);
        Rig rig(config);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); }, c.message));
    }
}

TEST(Handshake, PortableCalibrationIsReadInThreeCheckedChunks)
{
    PortableLoadingCalibration calibration;
    calibration.points = {{-1000.0, -100.0}, {0.0, 0.0}, {1000.0, 100.0}};
    calibration.nameplate = {4, 2.0, 500.0, true};
    calibration.sensorSerial = "12345";
    calibration.label = "multipoint/bench";
    calibration.electricalTableId = 7;
    calibration.gain = 32;
    calibration.loadDirection = 1;
    calibration.wiring = 1;
    calibration.conditionsChecked = 1;
    emulator::Config config;
    // The encoded form is what the instrument stores: 288 bytes, read back as three chunks of 96.
    config.portablePayload = encodePortableCalibration(calibration);
    config.portableSequence = 9;

    {
        Rig rig(config);
        Source &source = rig.connect();
        ASSERT_TRUE(source.portableCalibration().has_value());
        EXPECT_EQ(source.portableCalibration()->label, "multipoint/bench");
        EXPECT_TRUE(source.describe().portableCalibrationStored);
    }
    {
        // Nothing stored: chunk 0 says so and chunks 1 and 2 are not asked for.
        Rig rig;
        EXPECT_FALSE(rig.connect().portableCalibration().has_value());
        // Counts requests, not replies, so a needless request for chunk 1 or 2 would show even if
        // its answer were ignored.
        int chunkReads = 0;
        for (const std::uint8_t op : rig.opcodes())
            chunkReads += op == CMD_READ_PORTABLE_CHUNK;
        EXPECT_EQ(chunkReads, 1);
    }

    // Chunk replies made by hand: each internally valid, yet they must agree.
    const PortablePayload payload = *config.portablePayload;
    struct Case {
        const char *name;
        std::function<void(frames::PortableChunk &)> change;
        const char *message;
    };
    // A change that looks at the index touches one chunk only: chunk 1 then reports sequence 10
    // where chunk 0 said 9. The CRC change is applied to all three alike, so they agree with each
    // other and only the CRC computed over the assembled payload can expose it.
    const Case cases[] = {
        {"chunk 1 of another payload", [](frames::PortableChunk &c) { c.sequence += c.index == 1 ? 1 : 0; },
         "Portable calibration changed during readback"},
        {"commit pending", [](frames::PortableChunk &c) { c.commitState = 1; },
         "Portable calibration commit is pending"},
        {"commit failed", [](frames::PortableChunk &c) { c.commitState = 3; },
         "Portable calibration device commit failed"},
        {"no sequence", [](frames::PortableChunk &c) { c.sequence = 0; }, "Missing portable calibration sequence"},
        {"reserved word set", [](frames::PortableChunk &c) { c.reserved = c.index == 2 ? 1 : 0; },
         "Invalid portable calibration response"},
        {"payload CRC wrong", [](frames::PortableChunk &c) { c.payloadCrc ^= 1; }, "Portable calibration CRC mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(config);
        // The emulator's own chunk replies are suppressed, or they would arrive beside the
        // hand-made ones.
        rig.instrument->silence(CMD_READ_PORTABLE_CHUNK);
        *rig.hook = [&](const emulator::CommandRecord &command) -> std::vector<std::uint8_t> {
            // An empty answer adds nothing, and the emulator's normal reply to the other commands
            // stands.
            if (command.opcode != CMD_READ_PORTABLE_CHUNK)
                return {};
            frames::PortableChunk chunk;
            chunk.index = static_cast<std::uint8_t>(command.word1);
            chunk.sequence = 9;
            // Chunk 2 takes bytes 192 to 287, the end of the payload. The index isn't checked
            // here, so a request above 2 would read past it.
            std::copy_n(payload.begin() + 96 * command.word1, 96, chunk.bytes.begin());
            // Each chunk carries the CRC of the whole payload, not of its own 96 bytes.
            chunk.payloadCrc = portableCrc(payload);
            c.change(chunk);
            return frames::encodePortableChunk(chunk);
        };
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); }, c.message));
    }
}

TEST(RequestEngine, RefusalsAndTimeOutsCarryTheirTextAndStatus)
{
    {
        Rig rig;
        rig.instrument->refuse(CMD_GET_STATUS, 3);
        const std::string text = messageOf([&] { rig.connect(); });
        EXPECT_EQ(text, "RX7200 拒绝命令 6，错误码 3");
        // The status is found from the exception's type and text alone. A refusal counts as a
        // general failure, in contrast to the time-out below.
        EXPECT_EQ(api::classifyException(std::runtime_error(text)), TAMREL_DAQ_ERR_FAILED);
    }
    {
        // An acknowledgement with a non-zero status is a refusal too.
        Rig rig;
        rig.instrument->refuse(CMD_READ_SENSOR, 200, true);
        EXPECT_EQ(messageOf([&] { rig.connect(); }), "RX7200 拒绝命令 21，错误码 200");
    }
    {
        Rig rig;
        // Each step moves the simulated time by 50 ms, so the silent version request runs out
        // without a real wait.
        rig.clock->setStep(std::chrono::milliseconds(50));
        rig.instrument->silence(CMD_GET_VERSION);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { rig.connect(); }, kTimedOut));
        EXPECT_EQ(api::classifyException(std::runtime_error(kTimedOut)), TAMREL_DAQ_ERR_TIMEOUT);
    }
}

TEST(RequestEngine, IgnoresStaleAnswersAndTakesDataRepliesWithoutAcknowledgement)
{
    // Every data reply comes with an acknowledgement first, and every command
    // is preceded by an acknowledgement and a refusal of an older sequence
    // number: the handshake must pass regardless.
    emulator::Config config;
    config.ackDataReplies = true;
    Rig rig(config);
    *rig.hook = [](const emulator::CommandRecord &c) {
        // The cast keeps the number in 16 bits: for sequence 0 the older one is 65535, not a
        // negative value.
        const auto older = static_cast<std::uint16_t>(c.sequence - 1);
        return frames::concat({frames::encodeAck(c.opcode, older), frames::encodeRefusal(c.opcode, older, 9)});
    };
    EXPECT_NO_THROW(rig.connect());

    // An acknowledgement of the right opcode but an older sequence number is
    // not the answer: the command times out when no fresh one comes.
    Rig stale;
    // Connects undisturbed first; silence and hook come afterwards so that only the excitation
    // request meets them.
    Source &source = stale.connect();
    stale.instrument->silence(CMD_SET_EXCITATION);
    *stale.hook = [](const emulator::CommandRecord &c) {
        return frames::encodeAck(c.opcode, static_cast<std::uint16_t>(c.sequence - 1));
    };
    stale.clock->setStep(std::chrono::milliseconds(50));
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.setExcitationPreheat(true); }, kTimedOut));
    // The driver may count preheat as on only after a fresh acknowledgement, so a timed-out
    // request leaves it off.
    EXPECT_FALSE(source.excitationPreheatEnabled());
}
