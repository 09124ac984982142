// Replacing the electrical banks: the upload, the wait for the instrument's
// commit and its time-out, the read-back, and that after any failure the
// driver holds (and checks sample frames against) what the instrument reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
using tamrel::test::messageOf;
using tamrel::test::throwsExactly;

namespace {

// The two ways an upload can end badly after the commit was sent: kNotConfirmed when no table
// under a new id was seen, kContentDiffers when a new table arrived but holds something else. Both
// are the driver's own texts, so a change of wording there has to be made here as well.
constexpr const char *kNotConfirmed = "设备电气表提交未确认，请重新读回检查";
constexpr const char *kContentDiffers = "电气表写入后读回内容不一致";

// A valid pair unlike the emulator's default one (table 7, five points each).
std::array<ElectricalBank, 2> requestedBanks()
{
    // The table id is left unset, since the instrument assigns it at the commit. Bank 0 stands for
    // low rates (20000 is 20 Hz) and bank 1 for the others (38400000 is 38400 Hz).
    std::array<ElectricalBank, 2> pair;
    for (std::uint8_t k = 0; k < 2; ++k) {
        ElectricalBank &b = pair[k];
        b.present = true;
        b.bank = k;
        b.lowRate = k == 0 ? 1 : 0;
        b.gain = 32;
        b.format = 1;
        b.rateMilliHz = k == 0 ? 20000 : 38400000;
        // The outer voltages shift by k, so the banks differ by one nanovolt: bank 1 gets
        // -37000001 and 37000001. An upload or read-back that mixed up the banks would therefore
        // not compare equal.
        b.points = {{-1024000000, -37000000 - k}, {0, 100}, {1024000000, 37000000 + k}};
    }
    return pair;
}

// The same table in both: presence, id, rate and points (the commit state
// byte may differ while a commit is pending).
bool sameTables(const std::array<ElectricalBank, 2> &a, const std::array<ElectricalBank, 2> &b)
{
    for (std::size_t k = 0; k < 2; ++k) {
        // Gain, format and lowRate are not compared either; a test that needs full equality
        // compares the arrays directly.
        if (a[k].present != b[k].present || a[k].tableId != b[k].tableId || a[k].rateMilliHz != b[k].rateMilliHz ||
            a[k].points != b[k].points)
            return false;
    }
    return true;
}

// Sample frames pass the driver's table-id check.
void expectFramesAccepted(Rig &rig, Source &source)
{
    // The source must be connected and stopped on entry, and is stopped again on return. The
    // sample count asked for is exactly that of the two emitted frames, so neither may be dropped.
    source.start();
    rig.instrument->emitFrames(2);
    EXPECT_NO_THROW(collect(source, 2 * rig.instrument->samplesPerFrame()));
    source.stop();
}

std::size_t countOf(const std::vector<std::uint8_t> &opcodes, std::uint8_t opcode)
{
    return static_cast<std::size_t>(std::count(opcodes.begin(), opcodes.end(), opcode));
}

}  // namespace

TEST(WriteElectricalBanks, UploadsWaitsForTheCommitAndAdoptsTheNewTable)
{
    emulator::Config config;
    // The first three reads after the commit report it as pending and the fourth sees it done,
    // which gives the four reads and the 120 ms of sleep checked below.
    config.bankCommitReads = 3;
    Rig rig(config);
    Source &source = rig.connect();
    const std::array<ElectricalBank, 2> requested = requestedBanks();
    // Connecting sends commands of its own; they are dropped here so that the list below holds the
    // upload alone.
    rig.instrument->clearCommands();
    source.writeElectricalBanks(requested);

    // Bank 0 is read once before the upload begins. The id matters later: a commit that leaves the
    // old table id in place counts as not confirmed, as the SameTableId case shows.
    std::vector<emulator::CommandRecord> expected{{CMD_READ_ELEC_BANK, 0, 0, 0, 0}, {CMD_ELEC_BEGIN, 0, 1, 0, 0}};
    for (std::uint32_t k = 0; k < 2; ++k) {
        // The point count sits above the bank number: three points for bank 1 give 0x301. A
        // point's word1 is built the same way from bank and index, so the last point of bank 1 is
        // 0x102. Negative codes travel as two's complement, -1024000000 as 3270967296.
        expected.push_back({CMD_ELEC_BANK, 0, 3u << 8 | k, requested[k].rateMilliHz, 1});
        for (std::uint32_t i = 0; i < 3; ++i)
            expected.push_back({CMD_ELEC_POINT, 0, k << 8 | i, static_cast<std::uint32_t>(requested[k].points[i].code),
                                static_cast<std::uint32_t>(requested[k].points[i].nanovolts)});
    }
    expected.push_back({CMD_ELEC_COMMIT, 0, 0, 0, 0});
    for (int i = 0; i < 4; ++i)  // three reads see the commit pending
        expected.push_back({CMD_READ_ELEC_BANK, 0, 0, 0, 0});
    // Bank 1 is read only once, after bank 0 has shown the commit as done; it is not polled.
    expected.push_back({CMD_READ_ELEC_BANK, 0, 1, 0, 0});
    std::vector<emulator::CommandRecord> sent = rig.instrument->commands();
    // Sequence numbers go on counting from the connection, so they are zeroed to match the 0 in
    // the expected records.
    for (emulator::CommandRecord &c : sent)
        c.sequence = 0;
    EXPECT_EQ(sent, expected);
    // One 30 ms sleep goes with each of the four polls. The read before the upload and the read of
    // bank 1 add none.
    EXPECT_EQ(rig.clock->sleptInTotal(), std::chrono::milliseconds(4 * 30));

    const std::array<ElectricalBank, 2> held = source.electricalBanks();
    // The emulator starts with table 7, and the commit moves it on to 8. The same number must show
    // up in the scale source and in the calibration of the voltage channel below.
    EXPECT_EQ(held[0].tableId, 8u);
    EXPECT_TRUE(sameTables(held, rig.instrument->banks()));
    EXPECT_EQ(held[1].points, requested[1].points);
    const ChannelDescriptor voltage = source.channels()[1];
    EXPECT_EQ(voltage.scale.source, "firmware-electrical-v1/8");
    ASSERT_TRUE(voltage.electricalCalibration);
    EXPECT_EQ(voltage.electricalCalibration->tableId, 8u);
    EXPECT_EQ(voltage.electricalCalibration->points.size(), 3u);  // bank 1 serves 4800 Hz
    // The stored -37000001 nanovolts divided by 1000. The comparison is exact, so the driver's
    // conversion must yield the same double as this literal.
    EXPECT_EQ(voltage.electricalCalibration->points[0].value, -37000.001);
    expectFramesAccepted(rig, source);

    // A new connection has to get the points from the instrument, which shows that the table was
    // stored there and not just kept by the first source.
    Source &again = rig.connect();
    EXPECT_EQ(again.electricalBanks()[1].points, requested[1].points);
}

TEST(WriteElectricalBanks, ACommitStillPendingAfterFourSecondsIsNotConfirmed)
{
    // Polls every 30 ms: the 134th poll, at 4.02 s, is the last.
    struct Case {
        int pendingReads;
        bool confirmed;
    };
    // With 133 pending reads the 134th poll finds the commit done and still counts, although it
    // comes after four seconds: the poll before it was at 3.99 s, so one more was due. With 134
    // pending reads that last poll is used up too.
    for (const Case c : {Case{133, true}, Case{134, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.pendingReads);
        Rig rig;
        Source &source = rig.connect();
        rig.instrument->faultCommit(CMD_ELEC_COMMIT, emulator::CommitFault::Pending, c.pendingReads);
        const auto write = [&] { source.writeElectricalBanks(requestedBanks()); };
        if (c.confirmed)
            EXPECT_NO_THROW(write());
        else
            EXPECT_TRUE(throwsExactly<std::runtime_error>(write, kNotConfirmed));
        // The same total holds for all three cases, because even the confirmed one succeeds on the
        // last poll: 134 times 30 ms is 4020 ms.
        EXPECT_EQ(rig.clock->sleptInTotal(), std::chrono::milliseconds(134 * 30));
        // After a time-out the instrument may go on reporting the commit as pending, so the
        // comparison leaves the commit state out.
        EXPECT_TRUE(sameTables(source.electricalBanks(), rig.instrument->banks()));
        expectFramesAccepted(rig, source);
    }
}

TEST(WriteElectricalBanks, AReadBackThatIsNotTheUploadFails)
{
    struct Case {
        const char *name;
        emulator::CommitFault fault;
        const char *message;
    };
    // The id is what tells a new table from the old one. Under an unchanged id the driver reports
    // the commit as unconfirmed; under a new id with a changed point it reports the difference in
    // content.
    const Case cases[] = {
        {"committed under the old table id", emulator::CommitFault::SameTableId, kNotConfirmed},
        {"stored with a changed point", emulator::CommitFault::Altered, kContentDiffers},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Source &source = rig.connect();
        rig.instrument->faultCommit(CMD_ELEC_COMMIT, c.fault);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeElectricalBanks(requestedBanks()); },
                                                      c.message));
        // The driver holds what the instrument now uses, not the upload.
        EXPECT_TRUE(sameTables(source.electricalBanks(), rig.instrument->banks()));
        expectFramesAccepted(rig, source);
    }
}

TEST(WriteElectricalBanks, ARefusalAtAnyStepAbortsOnceAndKeepsTheTableInUse)
{
    struct Step {
        const char *name;
        std::uint8_t opcode;
        int after;
    };
    // The last number says how many commands of that opcode are answered normally before the
    // refusal. Each bank has three points, so 5 lets all of bank 0 and two points of bank 1 pass
    // and refuses the sixth.
    const Step steps[] = {
        {"begin", CMD_ELEC_BEGIN, 0},  {"bank 0", CMD_ELEC_BANK, 0},  {"second point", CMD_ELEC_POINT, 1},
        {"bank 1", CMD_ELEC_BANK, 1},  {"last point", CMD_ELEC_POINT, 5}, {"commit", CMD_ELEC_COMMIT, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Rig rig;
        Source &source = rig.connect();
        const std::array<ElectricalBank, 2> before = source.electricalBanks();
        rig.instrument->refuse(s.opcode, 2, false, 1, s.after);
        rig.instrument->clearCommands();
        // The message carries the refused opcode in decimal and the status handed to refuse, so it
        // shows which step failed.
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeElectricalBanks(requestedBanks()); },
                                                      "RX7200 拒绝命令 " + std::to_string(s.opcode) + "，错误码 2"));
        const std::vector<std::uint8_t> sent = rig.opcodes();
        const auto abort = std::find(sent.begin(), sent.end(), CMD_ELEC_ABORT);
        // Has to be fatal: the checks below dereference the iterator and step past it, which is
        // undefined at the end of the list.
        ASSERT_NE(abort, sent.end());
        // The abort comes straight after the refused command, so no further point or bank was sent
        // in between.
        EXPECT_EQ(*(abort - 1), s.opcode);
        EXPECT_EQ(countOf(sent, CMD_ELEC_ABORT), 1u);
        // After the abort only the re-read of both banks.
        EXPECT_EQ(std::vector<std::uint8_t>(abort + 1, sent.end()),
                  (std::vector<std::uint8_t>{CMD_READ_ELEC_BANK, CMD_READ_ELEC_BANK}));
        // Full equality holds here, commit state included, because nothing was committed. That is
        // stricter than sameTables.
        EXPECT_EQ(rig.instrument->banks(), before);
        EXPECT_EQ(source.electricalBanks(), before);
        expectFramesAccepted(rig, source);
    }

    // A refused abort does not hide the refusal that caused it.
    Rig rig;
    Source &source = rig.connect();
    // The point is refused with status 2 and the abort with 3. The message must name command 42
    // and status 2, so the driver has to keep the first error while it cleans up.
    rig.instrument->refuse(CMD_ELEC_POINT, 2);
    rig.instrument->refuse(CMD_ELEC_ABORT, 3);
    EXPECT_EQ(messageOf([&] { source.writeElectricalBanks(requestedBanks()); }), "RX7200 拒绝命令 42，错误码 2");
}

TEST(WriteElectricalBanks, BanksThatCannotBeReadBackAreNoLongerBelieved)
{
    Rig rig;
    Source &source = rig.connect();
    // The commit is refused, and so are the reads that follow the abort. Only the read ahead of
    // the upload gets an answer, so the driver has no way to learn which table is in use.
    rig.instrument->refuse(CMD_ELEC_COMMIT, 2);
    rig.instrument->refuse(CMD_READ_ELEC_BANK, 2, false, -1, 1);  // the first read still answers
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeElectricalBanks(requestedBanks()); },
                                                  "RX7200 拒绝命令 43，错误码 2"));
    // The driver drops its earlier copy instead of going on with a table it can't confirm. The
    // voltage channel then has no electrical calibration, and its scale source ends in table id 0.
    EXPECT_FALSE(source.electricalBanks()[0].present);
    EXPECT_FALSE(source.electricalBanks()[1].present);
    const ChannelDescriptor voltage = source.channels()[1];
    EXPECT_FALSE(voltage.electricalBanksValid);
    EXPECT_FALSE(voltage.electricalCalibration);
    EXPECT_EQ(voltage.scale.source, "firmware-electrical-v1/0");
}

TEST(WriteElectricalBanks, RefusesBeforeSendingAnything)
{
    struct Case {
        const char *name;
        emulator::Config config;
        std::function<void(std::array<ElectricalBank, 2> &)> change;
        bool streaming;
        bool logic;  // else invalid argument
        const char *message;
    };
    // Leaves the valid pair as it is, so that the refusal can come only from the firmware version
    // or from streaming.
    const auto keep = [](std::array<ElectricalBank, 2> &) {};
    // A wrong state or firmware is a logic_error, unsuitable content an invalid_argument. A bank
    // with a single point is reported under conditions, not under points; the points message is
    // for codes that don't differ. 60000 is 60 Hz, a rate that belongs to bank 1.
    const Case cases[] = {
        {"firmware 0.17.10", emulator::Config::firmware(0, 17, 10), keep, false, true,
         "写入电气表需要停止采样并使用固件0.17.11或0.17.12"},
        {"streaming", {}, keep, true, true, "写入电气表需要停止采样并使用固件0.17.11或0.17.12"},
        {"bank 0 at 60 Hz", {}, [](auto &b) { b[0].rateMilliHz = 60000; }, false, false,
         "Invalid electrical bank conditions"},
        {"gain 16", {}, [](auto &b) { b[1].gain = 16; }, false, false, "Invalid electrical bank conditions"},
        {"equal codes", {}, [](auto &b) { b[1].points[1].code = b[1].points[0].code; }, false, false,
         "Invalid electrical bank points"},
        {"one point", {}, [](auto &b) { b[0].points.resize(1); }, false, false,
         "Invalid electrical bank conditions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        Source &source = rig.connect();
        if (c.streaming)
            source.start();
        std::array<ElectricalBank, 2> banks = requestedBanks();
        c.change(banks);
        // Cleared after connecting and starting, whose commands would otherwise make the check for
        // an empty list fail.
        rig.instrument->clearCommands();
        const auto write = [&] { source.writeElectricalBanks(banks); };
        if (c.logic)
            EXPECT_TRUE(throwsExactly<std::logic_error>(write, c.message));
        else
            EXPECT_TRUE(throwsExactly<std::invalid_argument>(write, c.message));
        EXPECT_TRUE(rig.opcodes().empty());
    }
}
