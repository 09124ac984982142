// Saving the portable calibration: the condition check against the
// instrument, the chunked upload, and what is left cached and stored when a
// step is refused, the read-back differs or the commit does not complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Saves calibrations through a connected Source and compares three things: the emulator's command
// log, the payload the instrument holds and the copy the Source caches. An accepted save checks
// the calibration, then sends a begin with the CRC, 36 chunks and a commit, and reads the result
// back in three chunks. A failure once the begin has been sent ends in one abort and an empty
// cache. matching() fits the emulator's defaults, so a case needs to alter only what it is about,
// and stored() puts an earlier calibration in place where old and new content must be told apart.
constexpr const char *kConditionsDiffer = "Portable calibration conditions differ from the instrument";

// Taken under the emulator's default conditions: sensor 12345 (N, 2 mV/V,
// 500), gain 32, wiring on, sensor direction 0, electrical table 7.
PortableLoadingCalibration matching()
{
    PortableLoadingCalibration c;
    c.points = {{-50000.0, -300.0}, {0.0, 0.0}, {50000.0, 300.0}};
    c.nameplate = BridgeSensorSettings{4, 2.0, 500.0, true};
    c.sensorSerial = "12345";
    c.label = "bench/7";
    c.electricalTableId = 7;
    c.gain = 32;
    c.loadDirection = 1;
    c.sensorDirection = 0;
    c.wiring = 1;
    // Turns the comparison with the instrument on. With 0 the conditions are stored as given and
    // not compared.
    c.conditionsChecked = 1;
    return c;
}

PortableLoadingCalibration stored()
{
    // Same conditions but another label and other points, so its payload can't be mistaken for
    // that of matching().
    PortableLoadingCalibration c = matching();
    c.label = "earlier";
    c.points = {{0.0, 0.0}, {10000.0, 50.0}};
    return c;
}

// An instrument that already holds a portable calibration, so that a cache
// cleared by a failure shows.
emulator::Config withStoredCalibration()
{
    emulator::Config config;
    config.portablePayload = encodePortableCalibration(stored());
    return config;
}

bool samePayload(const std::optional<PortableLoadingCalibration> &a, const PortableLoadingCalibration &b)
{
    // Compares what would be stored, byte for byte, rather than field by field. An empty optional
    // counts as different.
    return a && encodePortableCalibration(*a) == encodePortableCalibration(b);
}

}  // namespace

TEST(SavePortableCalibration, UploadsThirtySixChunksAndCachesTheReadBack)
{
    Rig rig(withStoredCalibration());
    Source &source = rig.connect();
    // Encoded here independently of the save, as the reference for the CRC, the chunks and the
    // stored bytes.
    const PortablePayload payload = encodePortableCalibration(matching());
    rig.instrument->clearCommands();
    source.savePortableCalibration(matching());

    const std::vector<emulator::CommandRecord> sent = rig.instrument->commands();
    // Begin, 36 chunks, commit and three read-back requests make 41 commands, which fixes the
    // indices used below: the commit is at 37 and the read-back at 38 to 40.
    ASSERT_EQ(sent.size(), 1u + 36u + 1u + 3u);
    EXPECT_EQ(sent[0].opcode, CMD_PORTABLE_BEGIN);
    EXPECT_EQ(sent[0].word1, 1u);
    // The CRC of the complete payload goes out with the begin, ahead of the data it covers.
    EXPECT_EQ(sent[0].word2, portableCrc(payload));
    for (std::uint32_t i = 0; i < 36; ++i) {
        const emulator::CommandRecord &c = sent[1 + i];
        EXPECT_EQ(c.opcode, CMD_PORTABLE_CHUNK);
        EXPECT_EQ(c.word1, i);
        // Each chunk carries eight bytes in two words, so chunk 35 covers bytes 280 to 287, the
        // end of the 288-byte payload.
        EXPECT_EQ(c.word2, readU32(payload, 8 * i));
        EXPECT_EQ(c.word3, readU32(payload, 8 * i + 4));
    }
    EXPECT_EQ(sent[37].opcode, CMD_PORTABLE_COMMIT);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[38 + i].opcode, CMD_READ_PORTABLE_CHUNK);
        EXPECT_EQ(sent[38 + i].word1, i);
    }
    EXPECT_GE(rig.clock->sleptInTotal(), std::chrono::milliseconds(50)) << "the instrument is given time to store";
    EXPECT_EQ(rig.instrument->portablePayload(), payload);
    EXPECT_TRUE(samePayload(source.portableCalibration(), matching()));

    // A new connection reads the calibration from the instrument again, which shows that the
    // cached copy above wasn't merely the caller's own object.
    Source &again = rig.connect();
    EXPECT_TRUE(samePayload(again.portableCalibration(), matching()));
}

TEST(SavePortableCalibration, ChecksTheConditionsOnlyWhenAsked)
{
    struct Case {
        const char *name;
        std::function<void(PortableLoadingCalibration &)> change;
        bool accepted;
    };
    // Starting from a full match, the single-change rows show that each condition is enough to
    // refuse. A label beginning with "multipoint/" lifts the nameplate comparison, so range 400
    // passes there and fails under "bench/7", but the sensor serial must still agree. With
    // conditionsChecked at 0 even four differences at once are accepted.
    const Case cases[] = {
        {"all match", [](PortableLoadingCalibration &) {}, true},
        {"other sensor", [](PortableLoadingCalibration &c) { c.sensorSerial = "12346"; }, false},
        {"other sensitivity", [](PortableLoadingCalibration &c) { c.nameplate.sensitivityMvPerV = 2.001; }, false},
        {"other unit", [](PortableLoadingCalibration &c) { c.nameplate.unitCode = 47; }, false},
        {"other range", [](PortableLoadingCalibration &c) { c.nameplate.range = 400.0; }, false},
        {"other sensor direction", [](PortableLoadingCalibration &c) { c.sensorDirection = 1; }, false},
        {"other wiring", [](PortableLoadingCalibration &c) { c.wiring = 0; }, false},
        {"other electrical table", [](PortableLoadingCalibration &c) { c.electricalTableId = 8; }, false},
        {"multipoint, other nameplate",
         [](PortableLoadingCalibration &c) {
             c.label = "multipoint/lab";
             c.nameplate.range = 400.0;
         },
         true},
        {"multipoint, other sensor",
         [](PortableLoadingCalibration &c) {
             c.label = "multipoint/lab";
             c.sensorSerial = "99";
         },
         false},
        {"unchecked, everything else",
         [](PortableLoadingCalibration &c) {
             c.conditionsChecked = 0;
             c.sensorSerial = "99";
             c.nameplate.range = 400.0;
             c.electricalTableId = 8;
             c.wiring = 0;
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Source &source = rig.connect();
        PortableLoadingCalibration calibration = matching();
        c.change(calibration);
        rig.instrument->clearCommands();
        if (c.accepted) {
            source.savePortableCalibration(calibration);
            EXPECT_TRUE(samePayload(source.portableCalibration(), calibration));
        } else {
            EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.savePortableCalibration(calibration); },
                                                             kConditionsDiffer));
            // The conditions are compared with what the Source already knows, so a refusal costs
            // no command.
            EXPECT_TRUE(rig.opcodes().empty());
        }
    }

    // Without a usable pair of electrical banks no condition can hold.
    emulator::Config noBanks;
    noBanks.banks = {};
    // Emptying the banks would leave both numbered alike; this keeps the numbers 0 and 1 apart, so
    // that the instrument still connects.
    noBanks.banks[1].bank = 1;
    Rig rig(noBanks);
    Source &source = rig.connect();
    PortableLoadingCalibration calibration = matching();
    // Table 0 is refused as metadata before conditions are compared, so a calibration can't claim
    // to match an instrument without tables. Id 7 passes that check and then finds nothing to
    // agree with.
    calibration.electricalTableId = 0;
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.savePortableCalibration(calibration); },
                                                     "Invalid portable calibration metadata"));
    calibration.electricalTableId = 7;
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.savePortableCalibration(calibration); },
                                                     kConditionsDiffer));
}

TEST(SavePortableCalibration, TheSensorMayBeKnownByItsTedsSerial)
{
    TedsBridgeDescription teds;
    teds.manufacturerId = 100;
    teds.serialNumber = 654321;
    teds.maxPhysical = 500;
    teds.sensitivityMvPerV = 2.0;
    emulator::Config config;
    // The TEDS memory holds serial 654321 while the instrument's sensor settings keep 12345, so
    // the two sources of the serial can be told apart.
    config.tedsImage = emulator::bridgeTedsMemory(teds, true);
    Rig rig(config);
    Source &source = rig.connect();
    PortableLoadingCalibration calibration = matching();
    calibration.sensorSerial = "654321";

    // Not before the TEDS memory was read.
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.savePortableCalibration(calibration); },
                                                     kConditionsDiffer));
    // Reading the TEDS memory gives the Source the second serial; the same calibration, unchanged,
    // is accepted afterwards.
    source.readTeds();
    source.savePortableCalibration(calibration);
    EXPECT_TRUE(samePayload(source.portableCalibration(), calibration));
}

TEST(SavePortableCalibration, RefusesBeforeSendingAnything)
{
    struct Case {
        const char *name;
        emulator::Config config;
        std::function<void(PortableLoadingCalibration &)> change;
        bool streaming;
        // throwsExactly tells the two types apart although invalid_argument derives from
        // logic_error, so each case has to name the right one.
        bool logic;  // else invalid argument
        const char *message;
    };
    // 0.17.12 is the last version below the 0.17.13 that the message asks for. Gain 16 is reported
    // as bad metadata, not as a difference from the instrument's gain of 32.
    const Case cases[] = {
        {"firmware 0.17.12", emulator::Config::firmware(0, 17, 12), [](PortableLoadingCalibration &) {}, false,
         true, "跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变"},
        {"streaming", {}, [](PortableLoadingCalibration &) {}, true, true,
         "Stop acquisition before saving portable calibration"},
        {"gain 16", {}, [](PortableLoadingCalibration &c) { c.gain = 16; }, false, false,
         "Invalid portable calibration metadata"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        Source &source = rig.connect();
        if (c.streaming)
            source.start();
        PortableLoadingCalibration calibration = matching();
        c.change(calibration);
        // Comes after the start, whose own commands would otherwise stand in the log.
        rig.instrument->clearCommands();
        const auto save = [&] { source.savePortableCalibration(calibration); };
        if (c.logic)
            EXPECT_TRUE(throwsExactly<std::logic_error>(save, c.message));
        else
            EXPECT_TRUE(throwsExactly<std::invalid_argument>(save, c.message));
        EXPECT_TRUE(rig.opcodes().empty());
    }
}

TEST(SavePortableCalibration, AnyFailureAfterTheFirstCommandAbortsOnceAndClearsTheCache)
{
    struct Case {
        const char *name;
        std::function<void(Rig &)> fault;
        const char *message;
        // Expected directly before the abort, which shows that nothing more was sent after the
        // failure.
        std::uint8_t failedOpcode;  // the command the abort follows
        bool oldPayloadStays;       // else the instrument holds what it read back
    };
    using emulator::CommitFault;
    // The rows follow the order of the upload. The last argument of refuse is the number of
    // commands let through first, so 20 hits the chunk with index 20 and 35 the final one. A
    // commit that stays pending or fails leaves the old payload in place and is noticed only
    // during the read-back, hence the read opcode in those rows.
    const Case cases[] = {
        {"begin refused", [](Rig &r) { r.instrument->refuse(CMD_PORTABLE_BEGIN, 2); },
         "RX7200 拒绝命令 48，错误码 2", CMD_PORTABLE_BEGIN, true},
        {"first chunk refused", [](Rig &r) { r.instrument->refuse(CMD_PORTABLE_CHUNK, 2); },
         "RX7200 拒绝命令 49，错误码 2", CMD_PORTABLE_CHUNK, true},
        {"chunk 20 refused", [](Rig &r) { r.instrument->refuse(CMD_PORTABLE_CHUNK, 4, true, 1, 20); },
         "RX7200 拒绝命令 49，错误码 4", CMD_PORTABLE_CHUNK, true},
        {"last chunk refused", [](Rig &r) { r.instrument->refuse(CMD_PORTABLE_CHUNK, 2, false, 1, 35); },
         "RX7200 拒绝命令 49，错误码 2", CMD_PORTABLE_CHUNK, true},
        {"commit refused", [](Rig &r) { r.instrument->refuse(CMD_PORTABLE_COMMIT, 4); },
         "RX7200 拒绝命令 50，错误码 4", CMD_PORTABLE_COMMIT, true},
        {"commit never completes",
         [](Rig &r) { r.instrument->faultCommit(CMD_PORTABLE_COMMIT, CommitFault::Pending); },
         "Portable calibration commit is pending", CMD_READ_PORTABLE_CHUNK, true},
        {"commit fails", [](Rig &r) { r.instrument->faultCommit(CMD_PORTABLE_COMMIT, CommitFault::Failed); },
         "Portable calibration device commit failed", CMD_READ_PORTABLE_CHUNK, true},
        {"stored altered", [](Rig &r) { r.instrument->faultCommit(CMD_PORTABLE_COMMIT, CommitFault::Altered); },
         "Portable calibration readback mismatch", CMD_READ_PORTABLE_CHUNK, false},
        {"read-back times out",
         [](Rig &r) {
             // By now the commit has gone through, so the instrument holds the new payload
             // although the save reports a failure. The abort that follows doesn't bring the old
             // one back.
             r.instrument->silence(CMD_READ_PORTABLE_CHUNK, 1);
             r.clock->setStep(std::chrono::milliseconds(500));
         },
         "RX7200 应答超时，请检查 USB 连接或设备是否被占用", CMD_READ_PORTABLE_CHUNK, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(withStoredCalibration());
        Source &source = rig.connect();
        // The cache must be filled beforehand, or finding it empty after the failure would prove
        // nothing.
        ASSERT_TRUE(source.portableCalibration());
        const auto before = rig.instrument->portablePayload();
        c.fault(rig);
        rig.instrument->clearCommands();
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.savePortableCalibration(matching()); },
                                                      c.message));

        std::vector<std::uint8_t> sent = rig.opcodes();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent.back(), CMD_PORTABLE_ABORT);
        EXPECT_EQ(sent[sent.size() - 2], c.failedOpcode);
        // The abort must not be repeated, nor sent once for the failed step and again while the
        // error is passed on.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), CMD_PORTABLE_ABORT), 1);
        EXPECT_FALSE(source.portableCalibration()) << "nothing is believed until the next connection";
        EXPECT_FALSE(source.describe().portableCalibrationStored);
        if (c.oldPayloadStays)
            EXPECT_EQ(rig.instrument->portablePayload(), before);
        else
            EXPECT_NE(rig.instrument->portablePayload(), before);

        // A new connection believes what the instrument reads back.
        rig.instrument->clearFaults();
        Source &again = rig.connect();
        // Compares presence only: after the altered commit the stored bytes differ from both
        // calibrations, so there is no fixed content to expect in each row.
        EXPECT_EQ(again.portableCalibration().has_value(), rig.instrument->portablePayload().has_value());
    }
}
