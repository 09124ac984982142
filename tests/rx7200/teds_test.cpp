// The sensor's TEDS through the driver: what is requested on which firmware,
// how the memory is put together from the summary and the pages, what the
// driver remembers, and burning with its faults (refusal part-way, a
// read-back that differs, a commit that never answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/crc.h"
#include "protocol/teds.h"
#include "protocol/teds_image.h"
#include "rig.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;
using namespace std::chrono_literals;
using tamrel::test::throwsExactly;

namespace {

// Every bridge memory in this file starts from this description, so the values the readouts are
// checked against come from here: serial 123456, full scale 500, 2 mV/V. Changing a field means
// changing those expectations too.
TedsBridgeDescription loadCell()
{
    TedsBridgeDescription s;
    s.manufacturerId = kTamrelManufacturerId;
    s.modelNumber = 500;
    s.serialNumber = 123456;
    s.manufacturerText = "Acme";
    // These 61 characters, together with the fields ahead of them, do not fit in 64 bytes. That is
    // what lets a test tell a readout of the summary alone from one that also took in the second
    // page.
    s.modelText = "LC-500 with a model text long enough to reach the second page";
    s.unitCode = 4;
    s.minPhysical = 0;
    s.maxPhysical = 500;
    s.sensitivityMvPerV = 2.0;
    s.excitationNominalVolts = 5;
    // A count of days from 1 January 1998: 24 years with 6 leap days make 8766, and the remaining
    // 234 days lead to 23 August 2022, the date text the read test expects.
    s.calibrationDate = 9000;
    s.calibrationInitials = "JD";
    return s;
}

emulator::Config withTeds(emulator::Config config, std::vector<std::uint8_t> memory)
{
    config.tedsImage = std::move(memory);
    return config;
}

std::vector<std::uint8_t> pagedMemory(std::size_t bytes = 128)
{
    // The resize cuts the encoded memory off or pads it with zero bytes, so a short memory is a
    // truncated one, with text fields possibly incomplete, and not a description encoded anew for
    // that size.
    std::vector<std::uint8_t> memory = emulator::bridgeTedsMemory(loadCell(), true);
    memory.resize(bytes);
    return memory;
}

// The word1 of every command with this opcode the instrument received.
std::vector<std::uint32_t> words(const emulator::Instrument &instrument, std::uint8_t opcode)
{
    // The order of arrival is kept, so comparing the list also checks the sequence. In this file
    // word1 is the page number for page requests and the byte offset for write chunks.
    std::vector<std::uint32_t> list;
    for (const emulator::CommandRecord &c : instrument.commands())
        if (c.opcode == opcode)
            list.push_back(c.word1);
    return list;
}

// The manual clock's reading, without letting it step.
std::chrono::steady_clock::time_point reading(ManualClock &clock)
{
    // The step is set to zero and not put back. A test that needs time to pass afterwards has to
    // set it again, as the timeout tests do right after taking their starting time.
    clock.setStep(0ns);
    return clock.now();
}

TEST(ReadTeds, RequestsPagesOnlyWhereTheFirmwareOffersThemAndAsManyAsTheMemoryHolds)
{
    struct Case {
        const char *what;
        emulator::Config config;
        std::vector<std::uint32_t> pages;  // page requests sent
        std::size_t imageSize;
    };
    // Firmware 0.17.16 and 0.17.17 stand on either side of the change to page requests. The number
    // of pages is the memory size divided by 64 and rounded up: 128 and 96 bytes take pages 0 and
    // 1, 64 bytes take page 0 alone.
    const Case cases[] = {
        {"0.17.16, paged memory: summary only", withTeds(emulator::Config::firmware(0, 17, 16), pagedMemory()), {},
         64},
        {"0.17.17, 128 bytes", withTeds(emulator::Config::firmware(0, 17, 17), pagedMemory()), {0, 1}, 128},
        {"0.17.17, 96 bytes", withTeds(emulator::Config::firmware(0, 17, 17), pagedMemory(96)), {0, 1}, 96},
        {"0.17.17, exactly 64 bytes", withTeds(emulator::Config::firmware(0, 17, 17), pagedMemory(64)), {0}, 64},
        {"0.17.11, plain memory",
         withTeds(emulator::Config::firmware(0, 17, 11), emulator::bridgeTedsMemory(loadCell(), false)), {}, 64},
        {"1.0.2, plain memory",
         withTeds(emulator::Config::firmware(1, 0, 2), emulator::bridgeTedsMemory(loadCell(), false)), {0}, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.config);
        Source &source = rig.connect();
        EXPECT_TRUE(source.tedsPresent());  // from the status at connection
        // Drops what connecting has sent, so that the first opcode checked below belongs to
        // readTeds().
        rig.instrument->clearCommands();

        const TedsReadout r = source.readTeds();
        EXPECT_EQ(words(*rig.instrument, CMD_READ_TEDS_PAGE), c.pages);
        EXPECT_EQ(rig.opcodes().front(), CMD_READ_TEDS);
        // The size has to hold before the comparison below, which walks the instrument's memory
        // for as many bytes as the readout has. On 0.17.16 that compares 64 bytes with the front
        // half of a 128-byte memory.
        ASSERT_EQ(r.image.size(), c.imageSize);
        EXPECT_TRUE(std::equal(r.image.begin(), r.image.end(), rig.instrument->tedsImage()->begin()));
        EXPECT_TRUE(r.present);
        EXPECT_EQ(r.errorCode, 0);
        EXPECT_EQ(r.manufacturerId, kTamrelManufacturerId);
        EXPECT_EQ(r.modelNumber, 500);
        EXPECT_EQ(r.serialNumber, 123456u);
        EXPECT_EQ(r.templateId, 33);
        EXPECT_EQ(r.templateName, "bridge (load/press)");
        ASSERT_TRUE(r.bridge);
        EXPECT_EQ(r.bridge->unitCode, 4);
        EXPECT_DOUBLE_EQ(r.bridge->fullScale, 500.0);
        EXPECT_NEAR(r.bridge->sensitivityMvPerV, 2.0, 1e-6);
        EXPECT_EQ(r.bridge->calibrationDateText, "2022-08-23");
        EXPECT_EQ(r.bridge->calibrationInitials, "JD");
        EXPECT_EQ(r.bridge->manufacturerText, "Acme");
        // The model text runs past the 64 bytes of the summary.
        EXPECT_EQ(r.bridge->modelText == loadCell().modelText, c.imageSize == 128);
        EXPECT_TRUE(source.tedsPresent());
        EXPECT_EQ(source.tedsSerialNumber(), std::optional<std::string>("123456"));
    }
}

TEST(ReadTeds, KeepsTheSummaryWhenThePagesHoldLessAndChecksEachPageReply)
{
    // One connection serves all three replies: the instrument is silenced for page requests and
    // the hook answers in its place, each time with one detail of the reply changed.
    Rig rig(withTeds(emulator::Config::firmware(0, 17, 19), pagedMemory()));
    Source &source = rig.connect();

    // Page 0 answered with 40 bytes of a 40-byte memory: fewer than the summary's 64.
    rig.instrument->silence(CMD_READ_TEDS_PAGE);
    // The filler differs in length from the 64-byte summary, so a driver that let the page replace
    // the summary would already fail the size check.
    std::vector<std::uint8_t> forty(40, 0xEE);
    *rig.hook = [&](const emulator::CommandRecord &c) -> std::vector<std::uint8_t> {
        // An empty reply from the hook adds nothing, so the summary request is still answered by
        // the instrument itself.
        if (c.opcode != CMD_READ_TEDS_PAGE)
            return {};
        return frames::encodeTedsPage({0, c.sequence, 0, 40, forty});
    };
    const TedsReadout kept = source.readTeds();
    ASSERT_EQ(kept.image.size(), 64u);
    EXPECT_TRUE(std::equal(kept.image.begin(), kept.image.end(), rig.instrument->tedsImage()->begin()));
    ASSERT_TRUE(kept.bridge);

    // A page reply to another request is refused.
    *rig.hook = [&](const emulator::CommandRecord &c) -> std::vector<std::uint8_t> {
        if (c.opcode != CMD_READ_TEDS_PAGE)
            return {};
        // The sequence is one behind the request's, while page number and contents match the
        // accepted reply above. The cast brings the result of the subtraction back to 16 bits, so
        // a sequence of 0 would wrap to 65535.
        return frames::encodeTedsPage({0, static_cast<std::uint16_t>(c.sequence - 1), 0, 40, forty});
    };
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.readTeds(); }, "Invalid RX7200 TEDS page response"));

    // Another page than the one asked for.
    *rig.hook = [&](const emulator::CommandRecord &c) -> std::vector<std::uint8_t> {
        if (c.opcode != CMD_READ_TEDS_PAGE)
            return {};
        // Here the sequence is right and only the page number is wrong: 1 in answer to the request
        // for page 0. Both mismatches end in the same message.
        return frames::encodeTedsPage({0, c.sequence, 1, 40, forty});
    };
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.readTeds(); }, "Invalid RX7200 TEDS page response"));
}

TEST(ReadTeds, ErrorsAndMissingSerialClearWhatTheDriverRemembers)
{
    Rig rig(withTeds(emulator::Config::firmware(0, 17, 18), pagedMemory()));
    Source &source = rig.connect();
    // This read gives the driver a serial to remember. Without it, the missing serial further down
    // would not show that an error clears anything.
    source.readTeds();
    ASSERT_EQ(source.tedsSerialNumber(), std::optional<std::string>("123456"));

    // No memory answers: error 1, and no page is asked for.
    rig.instrument->silence(CMD_READ_TEDS);
    *rig.hook = [](const emulator::CommandRecord &c) {
        return c.opcode == CMD_READ_TEDS ? frames::encodeTedsError(emulator::kTedsAbsent) : std::vector<std::uint8_t>{};
    };
    rig.instrument->clearCommands();
    const TedsReadout absent = source.readTeds();
    // The readout's own flag stays true with error 1, while the driver's tedsPresent() turns false
    // below. The two answer different questions and cannot stand in for each other.
    EXPECT_TRUE(absent.present);
    EXPECT_EQ(absent.errorCode, 1);
    EXPECT_FALSE(absent.bridge);
    EXPECT_EQ(rig.opcodes(), std::vector<std::uint8_t>{CMD_READ_TEDS});
    EXPECT_FALSE(source.tedsPresent());
    EXPECT_FALSE(source.tedsSerialNumber());

    // Any other error still asks for the pages, and decodes nothing.
    *rig.hook = [](const emulator::CommandRecord &c) {
        return c.opcode == CMD_READ_TEDS ? frames::encodeTedsError(3) : std::vector<std::uint8_t>{};
    };
    rig.instrument->clearCommands();
    const TedsReadout failed = source.readTeds();
    EXPECT_EQ(failed.errorCode, 3);
    // With error 3 the pages are fetched and the image reaches its full 128 bytes, but the error
    // alone keeps the template at 0 and the bridge empty, however good the bytes are.
    EXPECT_EQ(words(*rig.instrument, CMD_READ_TEDS_PAGE), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(failed.image.size(), 128u);
    EXPECT_EQ(failed.templateId, 0);
    EXPECT_FALSE(failed.bridge);
    EXPECT_FALSE(source.tedsPresent());
    EXPECT_FALSE(source.tedsSerialNumber());

    // A sensor with serial 0 has no TEDS serial.
    *rig.hook = nullptr;
    // Removing the hook is not enough: the read request is still silenced, and the burn below ends
    // with a read-back that needs its answer.
    rig.instrument->clearFaults();
    TedsBridgeDescription zero = loadCell();
    zero.serialNumber = 0;
    const TedsImage image = encodeTedsBridgeImage(zero);
    source.writeTeds(image);
    // Presence and serial are separate: the burn succeeded and the sensor counts as present, yet
    // serial 0 is reported as no serial rather than as the text "0".
    EXPECT_TRUE(source.tedsPresent());
    EXPECT_FALSE(source.tedsSerialNumber());
}

TEST(ReadTeds, IdentifiesOtherTemplatesWithoutDecodingABridge)
{
    // A paged memory with template 36 at byte 9, which the firmware does not report.
    std::vector<std::uint8_t> memory(40, 0);
    memory[0] = 0x11;
    memory[5] = 0x40;  // Basic TEDS serial 64 (bits 40-63 start in byte 5)
    // Shifting 36 left by two gives 0x90, which leaves the lowest two bits of the byte at zero.
    memory[9] = static_cast<std::uint8_t>(36 << 2);
    // The other bytes set here add up to 0x11 + 0x40 + 0x90 = 0xE1, so this one becomes 0x1F and
    // the total 0x100, which is 0 in eight bits. It has to follow any change to the bytes above.
    memory[8] = static_cast<std::uint8_t>(0x100 - (0x11 + 0x40 + (36 << 2)));  // first page sums to 0
    emulator::Config config = withTeds(emulator::Config::firmware(0, 17, 13), memory);
    Rig rig(config);
    Source &source = rig.connect();
    const TedsReadout r = source.readTeds();
    EXPECT_EQ(r.templateId, 36);
    EXPECT_EQ(r.templateName, "thermocouple");
    EXPECT_FALSE(r.bridge);
    // The serial is read even though the template is not a bridge, because it comes from the part
    // in front of the template.
    EXPECT_EQ(r.serialNumber, 64u);
    EXPECT_TRUE(source.tedsPresent());
}

TEST(ReadTeds, RefusedWhileStreamingAndWaitsFourSeconds)
{
    Rig rig(withTeds(emulator::Config::firmware(0, 17, 17), pagedMemory()));
    Source &source = rig.connect();
    source.start();
    rig.instrument->clearCommands();
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.readTeds(); }, "请先停止采集再读取 TEDS"));
    // Firmware 0.17.17 is also too old for burning, so this message shows that streaming is
    // checked before the firmware version.
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.writeTeds(pagedMemory()); }, "请先停止采集再烧写 TEDS"));
    // Both calls were refused before a single command went out, so the running acquisition was not
    // disturbed.
    EXPECT_TRUE(rig.instrument->commands().empty());
    source.stop();

    rig.instrument->silence(CMD_READ_TEDS);
    const auto before = reading(*rig.clock);
    // From here the clock moves on by 250 ms as it is read, so the four seconds pass without real
    // waiting.
    rig.clock->setStep(250ms);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.readTeds(); },
                                                  "RX7200 应答超时，请检查 USB 连接或设备是否被占用"));
    const auto waited = reading(*rig.clock) - before;
    EXPECT_GE(waited, 4000ms);
    // The limit lies three steps of 250 ms above the timeout, which leaves room for the readings
    // around the deadline but not for a noticeably longer wait.
    EXPECT_LT(waited, 4750ms);
}

TEST(WriteTeds, SendsChunksThenTheCommitAndReturnsTheReadBack)
{
    Rig rig(emulator::Config::firmware(0, 17, 18));
    Source &source = rig.connect();
    EXPECT_FALSE(source.tedsPresent());
    const std::vector<std::uint8_t> memory = pagedMemory(96);
    rig.instrument->clearCommands();

    const TedsReadout r = source.writeTeds(memory);
    const std::vector<emulator::CommandRecord> sent = rig.instrument->commands();
    // Twelve chunks, the commit and the start of the read-back make 14. More may follow, since
    // this firmware is also asked for pages, and the check keeps the indexing below within the
    // list.
    ASSERT_GE(sent.size(), 14u);
    for (std::size_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(sent[k].opcode, CMD_TEDS_WRITE_CHUNK);
        // Each chunk carries eight bytes in two words, at offsets 0, 8 and so on up to 88 for the
        // 96 bytes.
        EXPECT_EQ(sent[k].word1, 8 * k);
        EXPECT_EQ(sent[k].word2, readU32(memory, 8 * k));
        EXPECT_EQ(sent[k].word3, readU32(memory, 8 * k + 4));
    }
    EXPECT_EQ(sent[12].opcode, CMD_TEDS_COMMIT);
    EXPECT_EQ(sent[12].word1, 96u);
    // The checksum covers the whole memory and not the last chunk, so the instrument can judge
    // everything it has collected before storing it.
    EXPECT_EQ(sent[12].word2, portableCrc(memory));
    EXPECT_EQ(sent[13].opcode, CMD_READ_TEDS);  // the read-back

    EXPECT_EQ(rig.instrument->tedsImage(), memory);
    // At 96 bytes the image is longer than the summary, so the read-back must have fetched the
    // pages as well.
    EXPECT_EQ(r.image, memory);
    ASSERT_TRUE(r.bridge);
    EXPECT_EQ(r.bridge->manufacturerText, "Acme");
    EXPECT_TRUE(source.tedsPresent());
    EXPECT_EQ(source.tedsSerialNumber(), std::optional<std::string>("123456"));
}

TEST(WriteTeds, RefusesBadLengthsAndOldFirmwareBeforeSendingAnything)
{
    Rig rig(emulator::Config::firmware(0, 17, 18));
    Source &source = rig.connect();
    rig.instrument->clearCommands();
    // 0, 16 and 31 are below the minimum, 33 and 48 lie in the range but are no multiple of 32,
    // and 160 is a multiple but above 128.
    for (const std::size_t length : {0, 16, 31, 33, 48, 160}) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> image(length, 0x55);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.writeTeds(image); },
                                                         "TEDS 烧写数据长度须为 32 至 128 字节且为 32 字节整数倍"));
    }
    EXPECT_TRUE(rig.instrument->commands().empty());

    // This version already offers page requests but not burning, so the length is valid here and
    // the firmware is what gets refused.
    Rig old(emulator::Config::firmware(0, 17, 17));
    Source &older = old.connect();
    old.instrument->clearCommands();
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { older.writeTeds(pagedMemory()); },
                                                  "烧写 TEDS 需要 RX7200 固件 0.17.18 及以上版本"));
    EXPECT_TRUE(old.instrument->commands().empty());
}

TEST(WriteTeds, ARefusalPartWayLeavesTheMemoryAsItWas)
{
    const std::vector<std::uint8_t> before = pagedMemory();
    Rig rig(withTeds(emulator::Config::firmware(0, 17, 19), before));
    Source &source = rig.connect();
    TedsBridgeDescription other = loadCell();
    other.serialNumber = 777;
    const TedsImage image = encodeTedsBridgeImage(other);

    // Five chunks are let through and the sixth, at offset 40, is refused once. The next burn
    // passes this point and gets as far as the commit.
    rig.instrument->refuse(CMD_TEDS_WRITE_CHUNK, emulator::kRefusedArgument, false, 1, 5);
    rig.instrument->clearCommands();
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeTeds(image); }, "RX7200 拒绝命令 55，错误码 2"));
    EXPECT_EQ(words(*rig.instrument, CMD_TEDS_WRITE_CHUNK), (std::vector<std::uint32_t>{0, 8, 16, 24, 32, 40}));
    EXPECT_TRUE(words(*rig.instrument, CMD_TEDS_COMMIT).empty());
    EXPECT_EQ(rig.instrument->tedsImage(), before);

    // A refused commit stops there too; then a whole burn goes through.
    rig.instrument->refuse(CMD_TEDS_COMMIT, emulator::kRefusedSequence);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeTeds(image); }, "RX7200 拒绝命令 56，错误码 4"));
    EXPECT_EQ(rig.instrument->tedsImage(), before);
    EXPECT_EQ(source.writeTeds(image).serialNumber, 777u);
    EXPECT_EQ(source.tedsSerialNumber(), std::optional<std::string>("777"));
}

TEST(WriteTeds, AReadBackThatDiffersIsAFailure)
{
    // The altered byte is the memory's last: beyond the summary for 128
    // bytes, so only the pages show it; inside it for 32 bytes.
    for (const std::size_t length : {128, 32}) {
        SCOPED_TRACE(length);
        Rig rig(emulator::Config::firmware(0, 17, 18));
        Source &source = rig.connect();
        rig.instrument->faultCommit(CMD_TEDS_COMMIT, emulator::CommitFault::Altered);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeTeds(pagedMemory(length)); },
                                                      "TEDS 烧写后回读校验不一致"));
        // Unlike after a refusal, the memory has already been rewritten when this exception
        // arrives. The caller cannot assume that the earlier contents are still there.
        EXPECT_NE(rig.instrument->tedsImage(), pagedMemory(length));
    }
}

TEST(WriteTeds, TheCommitMayTakeEightSeconds)
{
    Rig rig(emulator::Config::firmware(0, 17, 18));
    Source &source = rig.connect();
    rig.instrument->silence(CMD_TEDS_COMMIT);
    std::chrono::steady_clock::time_point committed;
    *rig.hook = [&](const emulator::CommandRecord &c) {
        if (c.opcode == CMD_TEDS_COMMIT) {
            // The time is taken when the commit arrives, so the chunks before it do not count. The
            // step has to be set afterwards, because taking the reading resets it to zero.
            committed = reading(*rig.clock);
            rig.clock->setStep(250ms);
        }
        return std::vector<std::uint8_t>{};
    };
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.writeTeds(pagedMemory()); },
                                                  "RX7200 应答超时，请检查 USB 连接或设备是否被占用"));
    const auto waited = reading(*rig.clock) - committed;
    EXPECT_GE(waited, 8000ms);
    EXPECT_LT(waited, 8750ms);
    // A commit without an answer ends the burn: no read-back is attempted.
    EXPECT_TRUE(words(*rig.instrument, CMD_READ_TEDS).empty());
}

}  // namespace
