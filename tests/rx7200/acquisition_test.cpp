// Acquisition from the instrument: start and stop sequences, every sample in
// order, frame loss, timing from the device timer, voltage runs, and the
// faults a stream can end on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "rig.h"
#include "support/throws.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;
using tamrel::test::messageOf;
using tamrel::test::throwsExactly;

namespace {

// The config is taken by value, so the preset it came from is unchanged. Rates are in thousandths
// of a hertz: 10000 means 10 Hz.
emulator::Config atRate(emulator::Config config, std::uint32_t milliHz)
{
    config.status.rateMilliHz = milliHz;
    return config;
}

// A hand-made sample frame for injecting while streaming.
frames::Bytes sampleFrame(std::uint16_t sequence, std::uint32_t millis, std::vector<std::int32_t> codes,
                          bool alarm = false)
{
    SampleFrame f;
    f.sequence = sequence;
    f.deviceMillis = millis;
    // The sample count in the header comes from the list's length and is narrowed to one byte, so
    // a list must stay below 256 codes.
    f.header = frames::sampleHeader(static_cast<std::uint8_t>(codes.size()), alarm);
    // The copy has no bounds check: the list must fit the fixed sample array of the frame.
    std::copy(codes.begin(), codes.end(), f.samples.begin());
    return frames::encodeSamples(f);
}

// Builds the same kind of frame with voltages added. Bit i of the mask says that nanovolts[i] is a
// device value, so 0b00011 covers samples 0 and 1 only. The default bank 1 and table 7 are what
// the default rig accepts at 4800 Hz; the format test below changes one of them at a time.
frames::Bytes electricalFrame(std::uint16_t sequence, std::uint32_t millis, std::vector<std::int32_t> codes,
                              std::vector<std::int32_t> nanovolts, std::uint16_t mask, bool alarm = false,
                              std::uint8_t bank = 1, std::uint32_t tableId = 7)
{
    SampleFrame f;
    f.electrical = true;
    f.sequence = sequence;
    f.deviceMillis = millis;
    f.header = frames::sampleHeader(static_cast<std::uint8_t>(codes.size()), alarm);
    std::copy(codes.begin(), codes.end(), f.samples.begin());
    std::copy(nanovolts.begin(), nanovolts.end(), f.electricalValues.begin());
    f.validMask = mask;
    f.tableId = tableId;
    // The bank is not a field of the frame struct; it goes to the encoder separately.
    return frames::encodeSamples(f, bank);
}

}  // namespace

TEST(Acquisition, StartSwitchesExcitationOnAndStreamsEverySampleInOrder)
{
    struct Case {
        emulator::Config config;
        std::vector<std::uint8_t> startCommands;
        bool settles;
        bool voltage;
    };
    // Firmware 1.0.2 negotiates the electrical format and pauses after switching excitation on.
    // Firmware 0.17.9 does neither, so its start is one command shorter and yields no voltage
    // blocks.
    const Case cases[] = {
        {emulator::Config::firmware(1, 0, 2),
         {CMD_GET_STATUS, CMD_SET_ELECTRICAL_FORMAT, CMD_SET_EXCITATION, CMD_START_SAMPLING}, true, true},
        {emulator::Config::firmware(0, 17, 9), {CMD_GET_STATUS, CMD_SET_EXCITATION, CMD_START_SAMPLING}, false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.config.minor));
        Rig rig(c.config);
        Source &source = rig.connect();
        // Connecting sends commands of its own; forgetting them leaves only those of the start to
        // compare.
        rig.instrument->clearCommands();
        source.start();
        EXPECT_EQ(rig.opcodes(), c.startCommands);
        // The manual clock adds up the sleeps asked of it, so the settling pause shows as a total
        // above zero without the test really waiting.
        EXPECT_EQ(rig.clock->sleptInTotal() > std::chrono::nanoseconds::zero(), c.settles);
        EXPECT_TRUE(rig.instrument->status().excitationOn);

        rig.instrument->emitFrames(40);
        const Collected got = collect(source, rig.instrument->samplesEmitted());
        ASSERT_EQ(got.samples, rig.instrument->samplesEmitted());
        // Running sample index: each raw block must begin exactly where the one before it ended,
        // which rules out both holes and repeats.
        std::uint64_t next = 0;
        for (const auto &block : got.raw) {
            EXPECT_EQ(block->firstIndex, next);
            EXPECT_EQ(block->flags, 0u);
            ASSERT_TRUE(block->timeAnchor.has_value());
            next += block->size();
            EXPECT_EQ(block->companion != nullptr, c.voltage);
        }
        // Codes inside the electrical table: one voltage block per frame, all valid.
        EXPECT_EQ(got.voltage.size(), c.voltage ? 40u : 0u);
        for (const auto &v : got.voltage)
            EXPECT_EQ(v->flags, 0u);

        rig.instrument->clearCommands();
        source.stop();
        // Sampling stops before excitation goes off; the comparison is exact, so the order counts
        // as well as the commands.
        EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_STOP_SAMPLING, CMD_SET_EXCITATION}));
        EXPECT_FALSE(rig.instrument->status().running);
        EXPECT_FALSE(rig.instrument->status().excitationOn);
        // Reading after a stop is allowed and yields nothing; it does not throw.
        EXPECT_TRUE(source.read().empty());
    }
}

TEST(Acquisition, StartIsRefusedWhenTheConverterIsNotReadyOrAlreadyStreaming)
{
    Rig rig;
    Source &source = rig.connect();
    DeviceStatus notReady = rig.instrument->status();
    // Only the converter flag is changed, so the refusal can come from nothing else in the status.
    notReady.adcReady = false;
    rig.instrument->setStatus(notReady);
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.start(); }, "ADC 未就绪或设备已被其他会话启动"));
    EXPECT_FALSE(source.streamingNow());

    // With the default status restored the first start succeeds. The second is a caller's mistake,
    // hence logic_error where the device's refusal above gives runtime_error.
    rig.instrument->setStatus(emulator::defaultStatus());
    source.start();
    EXPECT_TRUE(throwsExactly<std::logic_error>([&] { source.start(); }, "RX7200 已在采集"));
}

TEST(Acquisition, AFailedStartStopsAndSwitchesExcitationOff)
{
    Rig rig;
    Source &source = rig.connect();
    // Excitation is switched on before sampling is started, so a refusal at this step leaves it on
    // unless the failed start undoes it.
    rig.instrument->refuse(CMD_START_SAMPLING, 5);
    rig.instrument->clearCommands();
    EXPECT_EQ(messageOf([&] { source.start(); }), "RX7200 拒绝命令 1，错误码 5");
    EXPECT_FALSE(source.streamingNow());
    EXPECT_FALSE(rig.instrument->status().excitationOn);
    const auto sent = rig.opcodes();
    // The last command has to be the excitation switch; together with the status check above this
    // shows that it was switched off, not on.
    EXPECT_EQ(sent.back(), CMD_SET_EXCITATION);
}

TEST(Acquisition, LostFramesAreCountedOnOldFirmwareAndFatalFromPerFrameCounts)
{
    {
        Rig rig(emulator::Config::firmware(0, 12, 4));
        Source &source = rig.connect();
        source.start();
        rig.instrument->emitFrames(1);
        rig.instrument->dropFrames(2);  // the sequence number jumps by 3
        rig.instrument->emitFrames(3);
        // 64 samples reach past the loss: 32 come from the frame before it and the rest from after
        // it.
        const Collected got = collect(source, 64);
        ASSERT_GE(got.raw.size(), 2u);
        EXPECT_EQ(got.raw[0]->firstIndex, 0u);
        // The index still counts the lost samples: 32 received plus 2 lost frames of 32 gives 96,
        // so later samples keep their true positions.
        EXPECT_EQ(got.raw[1]->firstIndex, 32u + 64u);
        EXPECT_FALSE(got.raw[1]->timeAnchor.has_value());  // no device timer before 0.13.0
        // The gap lies before the first sample after the loss, and only that
        // sample says so.
        for (const auto &block : got.raw) {
            for (std::size_t i = 0; i < block->size(); ++i) {
                // Flags belong to a whole block, yet only sample 96 may carry the gap flag. The
                // first sample after the loss must therefore sit in a block of its own, or sample
                // 97 would fail this check.
                const bool afterLoss = block->firstIndex + i == 32u + 64u;
                EXPECT_EQ((block->flags & kSampleGap) != 0, afterLoss) << "sample " << block->firstIndex + i;
            }
        }
    }
    {
        Rig rig(emulator::Config::firmware(0, 13, 0));
        Source &source = rig.connect();
        source.start();
        rig.instrument->emitFrames(1);
        // Sequence numbers 1 and 2 go missing, so number 3 follows 0 and the error reports 3 - 0 -
        // 1 = 2 lost frames.
        rig.instrument->dropFrames(2);
        rig.instrument->emitFrames(3);
        // Takes the 32 samples of the intact first frame, so that the next collect is the one that
        // runs into the loss.
        collect(source, 32);
        // 4800 Hz, 32 samples a frame: the fourth frame ends at sample 128, 26 ms.
        EXPECT_TRUE(throwsExactly<std::runtime_error>(
            [&] { collect(source, 1000); }, "RX7200 采样帧丢失 2 帧（收到序号 3，设备计时 26 ms），无法恢复准确样本数"));
    }
    {
        Rig rig;
        Source &source = rig.connect();
        source.start();
        rig.instrument->emitFrames(2);
        rig.instrument->repeatFrame();
        collect(source, 30);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { collect(source, 1000); },
                                                      "Duplicate or reversed sample frame sequence"));
    }
}

TEST(Acquisition, LowRatesNeedOneSampleAndARisingTimerPerFrame)
{
    struct Case {
        std::uint32_t milliHz;
        std::vector<std::int32_t> codes;
        std::uint32_t secondTimer;
        const char *error;  // nullptr: both frames accepted
    };
    // The first frame always has one sample and timer 100. Two samples in a frame are refused at
    // 10 Hz but accepted at 60 Hz; a timer that does not rise is refused at 50 Hz but accepted at
    // 400 Hz. The cases show on which side of each limit a rate falls, not the exact limit.
    const Case cases[] = {
        {10000, {5, 6}, 200, "RX7200 低速采样包的有效点数异常，无法确定样点时间"},
        {60000, {5, 6}, 200, nullptr},
        {400000, {5, 6}, 100, nullptr},  // the same timer twice is fine at 400 Hz
        {50000, {5}, 100, "RX7200 设备时间戳重复或倒退，采集已中断"},
        {50000, {5}, 99, "RX7200 设备时间戳重复或倒退，采集已中断"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.milliHz);
        Rig rig(atRate(emulator::Config::firmware(0, 17, 7), c.milliHz));
        Source &source = rig.connect();
        source.start();
        rig.instrument->injectBytes(frames::concat({sampleFrame(0, 100, {5}), sampleFrame(1, c.secondTimer, c.codes)}));
        // One sample from the first frame plus all of the second. Asking for this many makes
        // collect go on past the good first frame to the one that may be refused.
        if (c.error)
            EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { collect(source, 1 + c.codes.size()); }, c.error));
        else
            EXPECT_EQ(collect(source, 1 + c.codes.size()).samples, 1 + c.codes.size());
    }
}

TEST(Acquisition, LowRateBlocksAreTimedByTheDeviceTimer)
{
    Rig rig(atRate(emulator::Config::firmware(0, 17, 7), 10000));
    Source &source = rig.connect();
    source.start();
    rig.clock->advance(std::chrono::milliseconds(250));  // the first frame is read 0.25 s after the start
    // All five frames wait for the same host time, so arrival alone could not tell them apart.
    rig.instrument->emitFrames(5);
    const Collected got = collect(source, 5);
    ASSERT_EQ(got.raw.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        // The first frame ties the device timer to the host's 0.25 s, and the others follow at the
        // 10 Hz spacing: block 4 is due at 0.25 + 0.4 = 0.65 s.
        EXPECT_NEAR(*got.raw[k]->timeAnchor, 0.25 + 0.1 * static_cast<double>(k), 1e-12);
        // A block of one sample has no spacing inside it, so no period is given.
        EXPECT_FALSE(got.raw[k]->samplePeriod.has_value());
    }
}

TEST(Acquisition, HighRateBlocksNeverOverlapAndFollowTheDeviceClock)
{
    Rig rig(emulator::Config::firmware(0, 17, 7));
    Source &source = rig.connect();
    source.start();
    // The host reads late and in bursts: 100 frames of 32 samples at 4800 Hz
    // cover 0.667 s of device time, read in five bursts.
    Collected all;
    for (int burst = 0; burst < 5; ++burst) {
        rig.instrument->emitFrames(20);
        // A burst covers 640 / 4800 = 133 ms of device time while the host moves 140 ms, so the
        // two clocks drift apart by nearly 7 ms a burst.
        rig.clock->advance(std::chrono::milliseconds(140));
        const Collected got = collect(source, 640);
        all.raw.insert(all.raw.end(), got.raw.begin(), got.raw.end());
    }
    ASSERT_EQ(all.raw.size(), 100u);
    for (std::size_t k = 1; k < all.raw.size(); ++k) {
        const SampleBlock &before = *all.raw[k - 1];
        const SampleBlock &block = *all.raw[k];
        ASSERT_TRUE(block.samplePeriod.has_value());
        // A block may not begin before the previous block's last sample has had its full period.
        // The 1e-12 only absorbs rounding.
        EXPECT_GE(*block.timeAnchor + 1e-12, before.secondsAt(before.size() - 1) + *before.samplePeriod);
        // The period may depart from the nominal 208 µs, but not below a quarter of it, about 52
        // µs.
        EXPECT_GE(*block.samplePeriod, 0.25 / 4800.0);
    }
    // The device timer of the last frame is 666 ms; its block starts near there.
    const SampleBlock &last = *all.raw.back();
    // The first burst is read at 0.140 s, which puts the last block near 0.80 s. The host clock
    // has been advanced only 5 * 0.140 = 0.70 s, so a time taken from arrival would miss the 0.01
    // s tolerance.
    EXPECT_NEAR(*last.timeAnchor, 0.140 + 0.6597, 0.01);
}

TEST(Acquisition, FiveSecondsWithoutASampleFrameEndTheStream)
{
    Rig rig;
    Source &source = rig.connect();
    source.start();
    // The limit is approached from both sides: at 4999 ms a read is merely empty, and at 5001 ms
    // it throws.
    rig.clock->advance(std::chrono::milliseconds(4999));
    EXPECT_TRUE(source.read().empty());
    rig.clock->advance(std::chrono::milliseconds(2));
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { source.read(); }, "RX7200 连续 5 秒未收到有效采样"));
    // The throwing read does not clear the streaming state; the caller still has to stop the
    // source.
    EXPECT_TRUE(source.streamingNow());
}

TEST(Acquisition, SamplesThatArrivedBeforeABreakOrAnUnplugAreDeliveredFirst)
{
    struct Case {
        const char *name;
        std::function<void(emulator::Instrument &)> fault;
        const char *error;
    };
    const Case cases[] = {
        {"unknown frame byte", [](emulator::Instrument &i) { i.injectBytes({0x7F, 0, 0, 0}); },
         "Unknown RX7200 frame; stream alignment lost"},
        {"unplugged", [](emulator::Instrument &i) { i.hangUp(); }, emulator::kHungUp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Source &source = rig.connect();
        source.start();
        rig.instrument->emitFrames(3);
        c.fault(*rig.instrument);
        rig.instrument->emitFrames(2);  // never reaches the host intact
        std::size_t samples = 0;
        std::string failure;
        // Bounded, so a fault that is never reported ends as a failed comparison with an empty
        // message and not as an endless loop.
        for (int reads = 0; reads < 50 && failure.empty(); ++reads) {
            try {
                // A read either returns blocks or throws. Samples from before the fault must come
                // out of an earlier read, because a throwing one returns nothing. Voltage blocks
                // are skipped since they cover the same samples as the raw ones.
                for (const auto &block : source.read())
                    if (!block->channelId.ends_with("/voltage"))
                        samples += block->size();
            } catch (const std::exception &e) {
                failure = e.what();
            }
        }
        // Exactly three frames: fewer would mean good data was discarded with the fault, more that
        // bytes behind it were still decoded.
        EXPECT_EQ(samples, 3 * rig.instrument->samplesPerFrame());
        EXPECT_EQ(failure, c.error);
    }
}

TEST(Acquisition, ElectricalFramesSplitIntoRunsOfEqualVoltageValidity)
{
    Rig rig;
    Source &source = rig.connect();
    source.start();
    const std::string primary = source.channels()[0].id;
    // Samples 0-1 carry device values; 2-3 lie beyond the table (about +-8e6
    // codes) and are extrapolated; 4 lies inside it without a device value.
    rig.instrument->injectBytes(
        electricalFrame(0, 10, {1000, 2000, 8200000, -8300000, 3000}, {111, 222, 0, 0, 0}, 0b00011));
    // A single read returns the whole frame as three runs, each a raw block followed at once by
    // its voltage block, so run r is found at 2r and 2r + 1.
    const BlockList blocks = source.read();
    ASSERT_EQ(blocks.size(), 6u);
    const std::uint64_t firsts[] = {0, 2, 4};
    const std::uint32_t reasons[] = {0, kSampleOutOfRange, kSampleNotFinite};
    const std::size_t sizes[] = {2, 2, 1};
    for (std::size_t r = 0; r < 3; ++r) {
        const auto &raw = blocks[2 * r];
        const auto &voltage = blocks[2 * r + 1];
        EXPECT_EQ(raw->channelId, primary);
        EXPECT_EQ(voltage->channelId, primary + "/voltage");
        // Compares pointers: the companion is the very block delivered next, not an equal copy.
        EXPECT_EQ(raw->companion, voltage);
        EXPECT_EQ(raw->firstIndex, firsts[r]);
        EXPECT_EQ(raw->size(), sizes[r]);
        EXPECT_EQ(voltage->size(), sizes[r]);
        EXPECT_EQ(voltage->flags, reasons[r]);
    }
    // For voltage blocks only. Raw blocks hold 32-bit integers, and std::get would throw on them.
    const auto values = [](const std::shared_ptr<const SampleBlock> &b) {
        return std::get<std::vector<double>>(b->samples);
    };
    EXPECT_EQ(values(blocks[1]), (std::vector<double>{111.0, 222.0}));
    EXPECT_GT(values(blocks[3])[0], 7.45e7);  // extrapolated past +74.5 mV, in nanovolts
    EXPECT_LT(values(blocks[3])[1], -7.45e7);
    // Code 3000 lies within the table, yet its voltage stays unknown: a cleared mask bit inside
    // the table is not filled in by calculation.
    EXPECT_TRUE(std::isnan(values(blocks[5])[0]));
    // Runs keep the frame's timing: each starts at its first sample's time.
    EXPECT_DOUBLE_EQ(*blocks[2]->timeAnchor, blocks[0]->secondsAt(0) + 2 * *blocks[0]->samplePeriod);

    // An alarm makes every voltage unknown, device values included.
    rig.instrument->injectBytes(electricalFrame(1, 20, {1000, 2000}, {111, 222}, 0b11, true));
    const BlockList alarmed = source.read();
    // Both samples share the same reasons, so the frame stays in one run.
    ASSERT_EQ(alarmed.size(), 2u);
    EXPECT_EQ(alarmed[0]->flags, kSampleAlarm);
    EXPECT_EQ(alarmed[1]->flags, kSampleAlarm | kSampleNotFinite);
    for (double v : values(alarmed[1]))
        EXPECT_TRUE(std::isnan(v));
}

TEST(Acquisition, FramesThatDoNotMatchTheNegotiatedFormatEndTheStream)
{
    struct Case {
        const char *name;
        frames::Bytes frame;
        const char *error;
    };
    // The first frame lacks the voltages agreed at the start. The other two differ from an
    // accepted frame in one argument each: bank 0 in place of 1, and table 8 in place of 7.
    const Case cases[] = {
        {"plain frame", sampleFrame(0, 10, {1, 2}), "RX7200采样格式与协商不一致"},
        {"bank 0 at 4800 Hz", electricalFrame(0, 10, {1}, {1}, 1, false, 0),
         "RX7200电气数据的组号/表版本与配置快照不一致"},
        {"other table", electricalFrame(0, 10, {1}, {1}, 1, false, 1, 8),
         "RX7200电气数据的组号/表版本与配置快照不一致"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Source &source = rig.connect();
        // The electrical format is negotiated during the start, so the frame has to be injected
        // after it to be judged against that format.
        source.start();
        rig.instrument->injectBytes(c.frame);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { collect(source, 1); }, c.error));
    }
}

TEST(Acquisition, SampleFramesArrivingBeforeTheStartAcknowledgementAreKept)
{
    Rig rig;
    Source &source = rig.connect();
    *rig.hook = [](const emulator::CommandRecord &c) -> std::vector<std::uint8_t> {
        if (c.opcode != CMD_START_SAMPLING)
            return {};
        // Sequence 0 makes this the first frame of the stream. All three mask bits are set, so it
        // is not split into runs and comes back as one raw block.
        return electricalFrame(0, 3, {10, 20, 30}, {1, 2, 3}, 0b111);
    };
    source.start();
    *rig.hook = nullptr;
    const Collected got = collect(source, 3);
    ASSERT_EQ(got.raw.size(), 1u);
    EXPECT_EQ(std::get<std::vector<std::int32_t>>(got.raw[0]->samples), (std::vector<std::int32_t>{10, 20, 30}));
}

TEST(Acquisition, PreheatKeepsExcitationOnAcrossStopsAndFallsBackWhenRefused)
{
    Rig rig;
    Source &source = rig.connect();
    // Takes effect at once: excitation is on before any start.
    source.setExcitationPreheat(true);
    EXPECT_TRUE(rig.instrument->status().excitationOn);

    rig.instrument->clearCommands();
    source.start();
    // Excitation is already on: no switch and no settling pause.
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_GET_STATUS, CMD_SET_ELECTRICAL_FORMAT, CMD_START_SAMPLING}));
    // The total also covers the preheat call above, so switching excitation on early does not
    // pause either.
    EXPECT_EQ(rig.clock->sleptInTotal(), std::chrono::nanoseconds::zero());
    rig.instrument->clearCommands();
    source.stop();
    EXPECT_EQ(rig.opcodes(), std::vector<std::uint8_t>{CMD_STOP_KEEP_EXCITATION});
    EXPECT_TRUE(rig.instrument->status().excitationOn);
    EXPECT_TRUE(source.excitationPreheatEnabled());

    // Refused twice: the normal stop switches excitation off and preheat ends.
    source.start();
    // The last argument is the number of refusals. Both attempts to stop with excitation kept on
    // fail, which forces the fallback.
    rig.instrument->refuse(CMD_STOP_KEEP_EXCITATION, 1, false, 2);
    rig.instrument->clearCommands();
    source.stop();
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_STOP_KEEP_EXCITATION, CMD_STOP_KEEP_EXCITATION,
                                                        CMD_STOP_SAMPLING, CMD_SET_EXCITATION}));
    EXPECT_FALSE(rig.instrument->status().excitationOn);
    EXPECT_FALSE(source.excitationPreheatEnabled());

    // Switched off while streaming: nothing is sent until the stop, which takes the normal path.
    source.setExcitationPreheat(true);
    source.start();
    rig.instrument->clearCommands();
    // During a run this only changes what the coming stop will do; the excitation in use is not
    // touched.
    source.setExcitationPreheat(false);
    EXPECT_TRUE(rig.opcodes().empty());
    source.stop();
    EXPECT_EQ(rig.opcodes(), (std::vector<std::uint8_t>{CMD_STOP_SAMPLING, CMD_SET_EXCITATION}));
}

TEST(Acquisition, DestroyingTheSourceStopsAndSwitchesExcitationOff)
{
    Rig rig;
    // Preheat would keep excitation on across an ordinary stop; destroying the source must switch
    // it off all the same.
    rig.connect().setExcitationPreheat(true);
    rig.source->start();
    rig.instrument->emitFrames(3);
    rig.source.reset();
    EXPECT_FALSE(rig.instrument->status().running);
    EXPECT_FALSE(rig.instrument->status().excitationOn);

    // Also when the instrument has gone: nothing throws.
    Rig gone;
    gone.connect().start();
    gone.instrument->hangUp();
    // The destructor tries to stop an instrument that no longer answers and must swallow the
    // failure, since an exception leaving a destructor normally terminates the program.
    EXPECT_NO_THROW(gone.source.reset());
}

// Hands the instrument's bytes over in small pieces that cut frames anywhere,
// as a serial port does.
class ChoppingTransport : public Transport {
public:
    // Takes ownership of the wrapped transport. The piece size must be above zero, or read would
    // never hand anything over.
    ChoppingTransport(std::unique_ptr<Transport> wrapped, std::size_t piece) : inner(std::move(wrapped)), size(piece) {}
    void write(std::span<const std::uint8_t> bytes) override { inner->write(bytes); }
    std::vector<std::uint8_t> read() override
    {
        // Asks the wrapped transport again only when everything held has gone out, which keeps the
        // bytes in order. 120 bytes in pieces of 50 come out as 50, 50 and 20. A fault of the
        // inner transport thus surfaces only after the bytes read before it.
        if (held.empty())
            held = inner->read();
        // With nothing held n is 0 and the result is empty, which a caller sees as no data yet.
        const std::size_t n = std::min(size, held.size());
        std::vector<std::uint8_t> piece(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        return piece;
    }

private:
    std::unique_ptr<Transport> inner;
    std::size_t size;
    std::vector<std::uint8_t> held;
};

TEST(Acquisition, StoppingInTheMiddleOfAFrameStillStopsAndSwitchesExcitationOff)
{
    for (const bool preheat : {false, true}) {
        SCOPED_TRACE(preheat ? "keep excitation" : "normal stop");
        // The test shares the instrument with the transport, so it can inspect commands and status
        // while the source owns the connection.
        auto instrument = std::make_shared<emulator::Instrument>();
        auto clock = std::make_shared<ManualClock>();
        Source source(std::make_unique<ChoppingTransport>(emulator::connect(instrument), 50), {"/dev/ttyACM0", ""},
                      false, clock);
        source.setExcitationPreheat(preheat);
        // The second run starts after a stop that cut a frame in two; a leftover piece of the
        // first run would upset it.
        for (int run = 0; run < 2; ++run) {
            source.start();
            instrument->emitFrames(10);
            EXPECT_TRUE(source.read().empty());  // 50 bytes: part of the first frame
            instrument->clearCommands();
            source.stop();
            const auto sent = instrument->commands();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front().opcode, preheat ? CMD_STOP_KEEP_EXCITATION : CMD_STOP_SAMPLING);
            // The normal stop takes two commands, stop and excitation off; the other takes one. A
            // repeated attempt would raise the count.
            EXPECT_EQ(sent.size(), preheat ? 1u : 2u);  // each acknowledged at the first attempt
            EXPECT_FALSE(instrument->status().running);
            EXPECT_EQ(instrument->status().excitationOn, preheat);
        }
    }
}

TEST(Acquisition, AStopTheInstrumentNeverAcknowledgesIsRememberedAndTriedAgain)
{
    struct Case {
        const char *name;
        std::function<void(Rig &)> then;
    };
    const Case cases[] = {
        {"the next start stops it first",
         [](Rig &rig) {
             // Forgets the unanswered stops, so that front() below is the first command of the new
             // start.
             rig.instrument->clearCommands();
             rig.source->start();
             EXPECT_FALSE(rig.source->stopPending());
             // The owed stop goes out even before the status query that otherwise opens a start.
             EXPECT_EQ(rig.opcodes().front(), CMD_STOP_SAMPLING);
             EXPECT_TRUE(rig.source->streamingNow());
         }},
        {"a second stop tries again",
         [](Rig &rig) {
             rig.source->stop();
             EXPECT_FALSE(rig.source->stopPending());
         }},
        {"closing tries again", [](Rig &rig) { rig.source.reset(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // 8 polls of 250 ms make 2 s of clock time, which passes without any real waiting.
        rig.clock->setStep(std::chrono::milliseconds(250));  // reply time-outs run out after 8 polls
        Source &source = rig.connect();
        source.start();
        rig.instrument->silence(CMD_STOP_SAMPLING, 2);  // the stop and its retry go unanswered
        source.stop();
        EXPECT_TRUE(source.stopPending());
        // The two sides now disagree: the source has ended its run while the instrument still
        // samples. The pending mark records that difference.
        EXPECT_FALSE(source.streamingNow());
        EXPECT_TRUE(rig.instrument->status().running);
        c.then(rig);
        // The closing case has already destroyed the source. In the restart case this call ends
        // the new run, so all three cases finish with the same checks.
        if (rig.source)
            rig.source->stop();
        EXPECT_FALSE(rig.instrument->status().running);
        EXPECT_FALSE(rig.instrument->status().excitationOn);
    }
}

TEST(Acquisition, AStopOfAnInstrumentThatIsGoneIsNotAFailure)
{
    Rig rig;
    Source &source = rig.connect();
    source.start();
    rig.instrument->hangUp();
    // Must neither throw nor leave a stop pending: unlike a silent instrument, one that has hung
    // up offers nothing to try again on.
    source.stop();
    EXPECT_FALSE(source.stopPending());
}

TEST(Acquisition, ExcitationRefusedAtStopIsKnownToBeOnAndSwitchedOffAtClose)
{
    Rig rig;
    Source &source = rig.connect();
    source.start();
    rig.instrument->refuse(CMD_SET_EXCITATION, emulator::kRefusedBusy);
    source.stop();
    EXPECT_TRUE(rig.instrument->status().excitationOn);
    // The source's own record has to agree with the instrument. Had it assumed the switch-off
    // worked, closing would have no reason to send it again.
    EXPECT_TRUE(source.lastStatus().excitationOn);
    rig.source.reset();
    EXPECT_FALSE(rig.instrument->status().excitationOn);
}

TEST(Acquisition, AStreamThatTakesManyReadsToGoQuietIsDrainedWhole)
{
    // After the stop is acknowledged the instrument still sends what it had
    // queued; read in 50-byte pieces that is many reads. The stop must read it
    // all, so that the next run does not begin in the middle of a frame.
    auto instrument = std::make_shared<emulator::Instrument>();
    auto clock = std::make_shared<ManualClock>();
    Source source(std::make_unique<ChoppingTransport>(emulator::connect(instrument), 50), {"/dev/ttyACM0", ""}, false,
                  clock);
    // A fault left by one stop shows only in the following run, so the cycle is repeated and one
    // more run follows the loop.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        source.start();
        const std::size_t perFrame = instrument->samplesPerFrame();
        instrument->emitFrames(4);
        // Takes exactly the four frames emitted, so the 20 that follow are all still unread when
        // the stop begins.
        EXPECT_EQ(collect(source, 4 * perFrame).samples, 4 * perFrame);
        instrument->emitFrames(20);  // still in flight when the stop goes out
        source.stop();
        EXPECT_FALSE(source.stopPending());
    }
    source.start();
    instrument->emitFrames(2);
    EXPECT_NO_THROW(EXPECT_EQ(collect(source, 2 * instrument->samplesPerFrame()).samples,
                              2 * instrument->samplesPerFrame()));
}
