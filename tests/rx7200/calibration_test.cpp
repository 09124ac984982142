// The instrument's calibration table: what an upload sends after
// quantisation, refusals at every step, read-back checks, recall against the
// present conditions, and the excitation helpers of a calibration capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rig.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;
using tamrel::test::messageOf;
using tamrel::test::throwsExactly;

namespace {

// Used both when the instrument holds no table and when it holds one taken at another rate or
// gain; recallCalibration doesn't tell the two apart.
constexpr const char *kNoValidTable = "设备没有有效标定，或标定条件已变化";

// The default status is the one the tests below make the emulator answer with. An abort refused
// with another status would thus show up as a different text.
std::string refusalOf(std::uint8_t opcode, int status = 2)
{
    return "RX7200 拒绝命令 " + std::to_string(opcode) + "，错误码 " + std::to_string(status);
}

// (index, input word, value word) of every CMD_CAL_POINT received.
struct PointWords {
    std::uint32_t index;
    std::int32_t input;
    // The load in thousandths: -25.5 is sent as -25500.
    std::int32_t value;
    // Needed to compare whole vectors with EXPECT_EQ. Since pointWords keeps the order of arrival,
    // such a comparison checks the order of the upload too.
    bool operator==(const PointWords &) const = default;
};

std::vector<PointWords> pointWords(const emulator::Instrument &instrument)
{
    std::vector<PointWords> list;
    for (const emulator::CommandRecord &c : instrument.commands())
        if (c.opcode == CMD_CAL_POINT)
            list.push_back({c.word1, static_cast<std::int32_t>(c.word2), static_cast<std::int32_t>(c.word3)});
    return list;
}

std::vector<CalibrationPoint> elevenPoints()
{
    // Codes from -500000 to 500000 with loads from -50 to 50: five points on each side and a
    // shared zero. That is one more than firmware before 0.17.8 can store.
    std::vector<CalibrationPoint> points;
    for (int i = -5; i <= 5; ++i)
        points.push_back({i * 100000.0, i * 10.0});
    return points;
}

// Listed by falling code, while the upload must arrive by rising code: -100000, 0, 200000.
const std::vector<CalibrationPoint> kTable{{200000, 50.0}, {0, 0.0}, {-100000, -25.5}};

}  // namespace

TEST(SaveCalibration, UploadsTheSortedTableAndVerifiesItByRecall)
{
    Rig rig;
    Source &source = rig.connect();
    rig.instrument->clearCommands();
    source.saveCalibration(kTable, 3);

    // The closing read belongs to saveCalibration itself, which verifies the stored table before
    // it returns. The test's own recall comes later.
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_CAL_BEGIN, CMD_CAL_POINT, CMD_CAL_POINT, CMD_CAL_POINT,
                                                         CMD_CAL_COMMIT, CMD_READ_CALIBRATION_EXT}));
    const emulator::CommandRecord begin = rig.instrument->commands().front();
    EXPECT_EQ(begin.word1, 3u);
    EXPECT_EQ(begin.word2, 3u);
    // The indices follow the sorted order, not that of the caller: the last point of kTable goes
    // out first, as index 0.
    EXPECT_EQ(pointWords(*rig.instrument),
              (std::vector<PointWords>{{0, -100000, -25500}, {1, 0, 0}, {2, 200000, 50000}}));

    const std::vector<CalibrationPoint> recalled = source.recallCalibration();
    ASSERT_EQ(recalled.size(), 3u);
    EXPECT_EQ(recalled[0].input, -100000);
    // recallCalibration turns the thousandths back into loads, -25500 into -25.5.
    // readStoredCalibration below leaves them as stored, so its values must not be mixed with
    // these.
    EXPECT_EQ(recalled[0].value, -25.5);
    const StoredCalibration stored = source.readStoredCalibration();
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ(stored.direction, 3);
    // The caller gave neither gain nor rate. They are the settings in force during the upload, and
    // recallCalibration later compares them with the current ones.
    EXPECT_EQ(stored.gain, 32);
    EXPECT_EQ(stored.sampleRate, (SampleRate{4800, 1}));
    EXPECT_EQ(stored.points[2].value, 50000);  // as stored: thousandths

    // The table stays in the instrument for the next connection.
    Source &again = rig.connect();
    EXPECT_EQ(again.recallCalibration().size(), 3u);
}

TEST(SaveCalibration, QuantisesToWholeCodesAndThousandthsHalfAwayFromZero)
{
    struct Case {
        const char *name;
        std::vector<CalibrationPoint> points;
        std::vector<PointWords> sent;
    };
    // Halves round away from zero: -10.5 becomes -11, and a load of 0.0005, half a thousandth,
    // becomes 1. In the middle case 1.23456 is 1234.56 thousandths and goes out as 1235. The
    // limits reach the ends of a signed 24-bit code, -8388608 and 8388607, and 2147483647, the
    // largest signed 32-bit value, for the load.
    const Case cases[] = {
        {"halves", {{-10.5, -0.0005}, {10.5, 0.0005}}, {{0, -11, -1}, {1, 11, 1}}},
        {"fractions", {{0.49, 0.0}, {100.2, 1.23456}}, {{0, 0, 0}, {1, 100, 1235}}},
        {"limits",
         {{-8388607.5, -2147483.647}, {8388606.6, 2147483.647}},
         {{0, -8388608, -2147483647}, {1, 8388607, 2147483647}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Source &source = rig.connect();
        rig.instrument->clearCommands();
        source.saveCalibration(c.points, 1);
        EXPECT_EQ(pointWords(*rig.instrument), c.sent);
        const std::vector<CalibrationPoint> recalled = source.recallCalibration();
        ASSERT_EQ(recalled.size(), c.sent.size());
        // Recall gives the rounded table, not the caller's figures: 1.23456 comes back as 1.235.
        // Saving a recalled table again should therefore send the same words.
        for (std::size_t i = 0; i < recalled.size(); ++i) {
            EXPECT_EQ(recalled[i].input, c.sent[i].input);
            EXPECT_EQ(recalled[i].value, c.sent[i].value / 1000.0);
        }
    }
}

TEST(SaveCalibration, RefusesBeforeSendingAnything)
{
    struct Case {
        const char *name;
        emulator::Config config;
        std::vector<CalibrationPoint> points;
        std::uint8_t direction;
        bool logic;  // else invalid argument
        const char *message;
    };
    // Duplicates are looked for after rounding: codes 9.8 and 10.2 both become 10, and loads
    // 1.0001 and 1.0004 both become 1000 thousandths. Comparing the raw figures would let two
    // equal points through to the instrument. The direction and the firmware's point limit give a
    // logic_error, unusable points an invalid_argument.
    const Case cases[] = {
        {"direction 0", {}, kTable, 0, true, "请先停止采集，并选择有效标定方向"},
        {"direction 4", {}, kTable, 4, true, "请先停止采集，并选择有效标定方向"},
        {"11 points before 0.17.8", emulator::Config::firmware(0, 17, 7), elevenPoints(), 1, true,
         "当前固件最多保存 10 点；双向每方向 6 点（共用零点）需要升级到 0.17.8"},
        {"codes equal once rounded", {}, {{9.8, 1.0}, {10.2, 2.0}}, 1, false,
         "加载点的原始码或载荷重复，无法建立标定曲线"},
        {"loads equal once rounded", {}, {{0, 1.0001}, {100, 1.0004}}, 1, false,
         "加载点的原始码或载荷重复，无法建立标定曲线"},
        {"one point", {}, {{0, 0}}, 1, false, "标定需要 2 至 11 个有效加载点"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        Source &source = rig.connect();
        rig.instrument->clearCommands();
        const auto save = [&] { source.saveCalibration(c.points, c.direction); };
        if (c.logic)
            EXPECT_TRUE(throwsExactly<std::logic_error>(save, c.message));
        else
            EXPECT_TRUE(throwsExactly<std::invalid_argument>(save, c.message));
        EXPECT_TRUE(rig.opcodes().empty());
    }

    // The same eleven points that 0.17.7 was refused are accepted from 0.17.8 on.
    Rig rig(emulator::Config::firmware(0, 17, 8));
    Source &source = rig.connect();
    source.saveCalibration(elevenPoints(), 3);
    EXPECT_EQ(source.recallCalibration().size(), 11u);
    source.start();
    rig.instrument->clearCommands();
    // Table and direction are valid here, so streaming alone causes the refusal. It shares its
    // message with the wrong direction.
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.saveCalibration(kTable, 1); },
                                                "请先停止采集，并选择有效标定方向"));
    EXPECT_TRUE(rig.opcodes().empty());
}

TEST(SaveCalibration, ARefusalAtAnyStepSendsOneAbortAndKeepsTheStoredTable)
{
    struct Step {
        const char *name;
        std::uint8_t opcode;
        int after;
        bool asAck;
    };
    // The number counts the points accepted before the refusal: kTable has three, so 2 refuses the
    // last one. That case also sets asAck, so the refusal reaches the driver in the other form the
    // emulator offers.
    const Step steps[] = {
        {"begin", CMD_CAL_BEGIN, 0, false},
        {"first point", CMD_CAL_POINT, 0, false},
        {"last point", CMD_CAL_POINT, 2, true},
        {"commit", CMD_CAL_COMMIT, 0, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Rig rig;
        Source &source = rig.connect();
        // Stores a table of two points first. kTable has three, so the size recalled at the end
        // tells which of the two the instrument kept. The refusal is set up only afterwards, or it
        // would hit this save.
        source.saveCalibration({{0, 0}, {1000, 1}}, 1);
        rig.instrument->clearCommands();
        rig.instrument->refuse(s.opcode, 2, s.asAck, 1, s.after);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.saveCalibration(kTable, 2); },
                                                      refusalOf(s.opcode)));
        std::vector<std::uint8_t> sent = rig.opcodes();
        ASSERT_FALSE(sent.empty());
        // The abort is the last command, so no read-back follows a failed upload. With it removed,
        // the list must end in the refused command and hold no other abort.
        EXPECT_EQ(sent.back(), CMD_CAL_ABORT);
        sent.pop_back();
        EXPECT_EQ(sent.back(), s.opcode) << "the abort follows the refused command at once";
        EXPECT_EQ(std::count(sent.begin(), sent.end(), CMD_CAL_ABORT), 0);
        EXPECT_EQ(source.recallCalibration().size(), 2u);
    }

    // A refused abort does not hide the refusal that caused it.
    Rig rig;
    Source &source = rig.connect();
    // The message must name the refused point with status 2, not the abort that failed with 3
    // during the clean-up.
    rig.instrument->refuse(CMD_CAL_POINT, 2);
    rig.instrument->refuse(CMD_CAL_ABORT, 3);
    EXPECT_EQ(messageOf([&] { source.saveCalibration(kTable, 1); }), refusalOf(CMD_CAL_POINT));
}

TEST(SaveCalibration, AReadBackThatDiffersFails)
{
    {
        Rig rig;
        Source &source = rig.connect();
        // The altered table has as many points as were sent, so the error is about the content; a
        // differing count has its own message in the next block.
        rig.instrument->faultCommit(CMD_CAL_COMMIT, emulator::CommitFault::Altered);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.saveCalibration(kTable, 1); },
                                                      "标定写入后读回内容不一致"));
    }
    {
        // The table read back holds one point fewer than was sent.
        Rig rig;
        Source &source = rig.connect();
        *rig.hook = [](const emulator::CommandRecord &c) -> std::vector<std::uint8_t> {
            // An empty reply leaves the command to the emulator, so the upload and commit run as
            // usual and only the read-back is replaced.
            if (c.opcode != CMD_READ_CALIBRATION_EXT)
                return {};
            // Gain and rate match what the driver uses, and both points equal the first two of the
            // sorted upload. Only the missing third point is wrong; other conditions could end in
            // kNoValidTable instead.
            CalibrationTable t;
            t.state = 1;
            t.gain = 32;
            t.rateMilliHz = 4800000;
            t.points = {{-100000, -25500}, {0, 0}};
            return frames::encodeCalibration(t, true);
        };
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.saveCalibration(kTable, 1); },
                                                      "标定写入后读回点数不一致"));
    }
    {
        // Another session changed the gain behind the driver's back: the
        // instrument keeps the table, but not as valid for the driver's conditions.
        Rig rig;
        Source &source = rig.connect();
        *rig.hook = [&](const emulator::CommandRecord &c) -> std::vector<std::uint8_t> {
            // The gain changes from 32 to 8 just as the commit arrives, and the commit is then
            // carried out as usual. The driver still goes by 32, so the read-back fails on the
            // conditions even though the points are right.
            if (c.opcode == CMD_CAL_COMMIT) {
                DeviceStatus s = rig.instrument->status();
                s.gain = 8;
                rig.instrument->setStatus(s);
            }
            return {};
        };
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.saveCalibration(kTable, 1); }, kNoValidTable));
    }
}

TEST(RecallCalibration, OnlyATableTakenAtTheCurrentRateAndGain)
{
    Rig rig(emulator::Config::firmware(0, 17, 7));
    Source &source = rig.connect();
    rig.instrument->clearCommands();
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.recallCalibration(); }, kNoValidTable));
    // Without a stored table recallCalibration throws, while readStoredCalibration returns a
    // result marked as not valid. Callers of the second have to look at the flag.
    EXPECT_FALSE(source.readStoredCalibration().valid);
    // Each of the two calls sends its own read, so the answer doesn't come from a copy in the
    // driver. Firmware 0.17.7 is asked with CMD_READ_CALIBRATION; the rig's default firmware gets
    // CMD_READ_CALIBRATION_EXT.
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_READ_CALIBRATION, CMD_READ_CALIBRATION}));

    source.saveCalibration(kTable, 1);
    const std::string id = source.channels()[0].id;
    // Only the rate changes, from 4800 to 1200 Hz, and that is enough to make recall refuse. The
    // stored table stays readable and keeps its own 4800 Hz: its valid flag does not say that it
    // fits the present settings.
    source.configure(id, InputSettings{SampleRate{1200, 1}, 32, true});
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.recallCalibration(); }, kNoValidTable));
    const StoredCalibration stored = source.readStoredCalibration();
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ(stored.sampleRate, (SampleRate{4800, 1}));
    EXPECT_EQ(stored.points.size(), 3u);

    // Going back to the old rate makes the table usable again without a new upload, so a change of
    // settings must not erase it.
    source.configure(id, InputSettings{SampleRate{4800, 1}, 32, true});
    EXPECT_EQ(source.recallCalibration().size(), 3u);
    source.start();
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.recallCalibration(); }, "请先停止采集再读取标定"));
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.readStoredCalibration(); }, "请先停止采集再读取标定"));
}

TEST(CalibrationCapture, ExcitationAloneIsVerifiedByTheStatus)
{
    Rig rig;
    Source &source = rig.connect();
    rig.instrument->clearCommands();
    source.setCalibrationExcitation(true);
    // An acknowledged command is not enough; the driver reads the status afterwards and compares
    // it with the request.
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_SET_EXCITATION, CMD_GET_STATUS}));
    EXPECT_TRUE(rig.instrument->status().excitationOn);
    EXPECT_TRUE(source.lastStatus().excitationOn);

    // The command is sent but has no effect. The status read that follows still shows the
    // excitation on, which is both the reason for the error and what lastStatus keeps.
    rig.instrument->ignoreSetting(CMD_SET_EXCITATION);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.setCalibrationExcitation(false); },
                                                  "激励开关读回不一致，请检查设备状态"));
    EXPECT_TRUE(source.lastStatus().excitationOn);  // what the instrument reported
    rig.instrument->clearFaults();

    source.start();
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.setCalibrationExcitation(false); },
                                                "请先停止采集再单独控制激励"));
}

TEST(CalibrationCapture, StopKeepsTheExcitationOnlyWhereTheFirmwareCan)
{
    {
        Rig rig;
        Source &source = rig.connect();
        source.start();
        // These frames are still uncollected by the test when the stop is sent, so the stop has to
        // succeed with sample data on its way.
        rig.instrument->emitFrames(3);
        rig.instrument->clearCommands();
        // The result tells the caller whether the excitation is really still on. One command does
        // both, so the bridge isn't switched off in between, and the status read confirms it.
        EXPECT_TRUE(source.stopCalibrationCapture(true));
        EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_STOP_KEEP_EXCITATION, CMD_GET_STATUS}));
        EXPECT_FALSE(source.streamingNow());
        EXPECT_TRUE(rig.instrument->status().excitationOn);
    }
    {
        // Before 0.17.11 there is no keep-excitation stop: the capture ends as without it.
        Rig rig(emulator::Config::firmware(0, 17, 10));
        Source &source = rig.connect();
        source.start();
        rig.instrument->clearCommands();
        // False is no failure here: the capture has ended, but with the excitation off. A caller
        // that wanted it kept must allow for that.
        EXPECT_FALSE(source.stopCalibrationCapture(true));
        EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_STOP_SAMPLING, CMD_SET_EXCITATION,
                                                             CMD_SET_EXCITATION, CMD_GET_STATUS}));
        EXPECT_FALSE(source.streamingNow());
        EXPECT_FALSE(rig.instrument->status().excitationOn);
    }
    {
        // The instrument acknowledges the stop but keeps sampling.
        Rig rig;
        Source &source = rig.connect();
        source.start();
        // The status still shows sampling after the stop, which contradicts the request, so the
        // call throws instead of returning false.
        rig.instrument->ignoreSetting(CMD_STOP_KEEP_EXCITATION);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.stopCalibrationCapture(true); },
                                                      "保留激励停采后的状态读回不一致"));
        rig.instrument->clearFaults();
    }
}
