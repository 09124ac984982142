// The session engine driven through the C interface. OnEverySource tests run
// on every data source; the others need exact batches, failures or a silent
// source, which only the scripted source gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/session.h"
#include "api/session_fixture.h"
#include "core/scale.h"

using namespace tamrel;
using namespace tamrel::testing;

namespace {

// Makes a single read call, so it returns at most max samples and a longer queue needs a loop
// around it. With the default time-out of 0 it takes only what is queued at that moment. A failed
// call is recorded without ending the caller's test, so callers that loop must check for an empty
// result themselves.
std::vector<TamrelDaqSample> readAll(TamrelDaqHandle h, uint32_t max = 1024, uint32_t timeoutMs = 0)
{
    std::vector<TamrelDaqSample> out(max);
    uint32_t count = 0;
    EXPECT_EQ(tamrel_daq_read(h, out.data(), max, &count, timeoutMs), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    out.resize(count);
    return out;
}

TamrelDaqStats stats(TamrelDaqHandle h)
{
    TamrelDaqStats s{};
    EXPECT_EQ(tamrel_daq_get_stats(h, &s), TAMREL_DAQ_OK);
    return s;
}

// Walks one session through its states in order: never started, running and empty, stopped with
// samples queued, stopped and drained, started again. Each step relies on the state left by the
// one before, so the calls cannot be reordered.
TEST(SessionState, ReadsNeedARunningSessionOrQueuedSamples)
{
    ScriptedSession session;
    TamrelDaqSample sample;
    // A value other than 0, so that the check for 0 below proves that the refused read wrote the
    // count.
    uint32_t count = 7;
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Acquisition is not running; call tamrel_daq_start() first");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tamrel_daq_read_latest(session.handle, &sample, 0), TAMREL_DAQ_ERR_INVALID_STATE);
    // Null arrays are allowed here, so the refusal comes from the stopped state and not from the
    // arguments.
    EXPECT_EQ(tamrel_daq_read_arrays(session.handle, nullptr, nullptr, nullptr, nullptr, 4, &count, 0),
              TAMREL_DAQ_ERR_INVALID_STATE);
    // max_samples 0 answers at once, even while stopped.
    EXPECT_EQ(tamrel_daq_read(session.handle, nullptr, 0, &count, 1000), TAMREL_DAQ_OK);

    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);  // already running: nothing new
    // The second start succeeded without reaching the source.
    EXPECT_EQ(session.source->startCount(), 1);

    // Running with nothing queued: a zero time-out returns at once with nothing.
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 0u);

    session.source->push(rampBlock("test/ch1", 0, 100, 3));
    // The reader must have taken the batch before the stop; otherwise the three samples might not
    // be in the queue that is read afterwards.
    ASSERT_TRUE(session.source->waitUntilConsumed());
    ASSERT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
    // Only a lower bound is checked, so stopping the source more than once is accepted.
    EXPECT_GE(session.source->stopCount(), 1);

    // Samples queued before the stop are still delivered, then the state error.
    const auto samples = readAll(session.handle);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[2].raw, 102);
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_EQ(stats(session.handle).samples_total, 3u);  // counters hold until the next start

    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    EXPECT_EQ(stats(session.handle).samples_total, 0u);
}

// The exception is a plain runtime_error whose text says that a serial write timed out. The status
// follows from that text, since other runtime_errors in this document give other codes, and the
// text itself reaches the caller unchanged.
TEST(SessionState, StartFailureIsTranslatedAndLeavesTheSessionStopped)
{
    ScriptedSession session;
    session.source->setStartFailure(std::make_exception_ptr(std::runtime_error("串口写入超时")));
    EXPECT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_STREQ(tamrel_daq_last_error(), "串口写入超时");
    TamrelDaqInfo info;
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_EQ(info.acquiring, 0);
    uint32_t count = 0;
    TamrelDaqSample sample;
    // A failed start is reported by the start call alone: the next read gives the ordinary state
    // error. A failure of the running reader behaves differently and stays reported by later
    // reads.
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_ERR_INVALID_STATE);
}

// Nothing is read while the blocks go in, so the queue has to overflow by exactly five samples.
// Raw codes 1 to 5 are lost and code 6 becomes the oldest one left.
TEST(SessionRing, OverflowDropsTheOldestAndMarksTheNewOldest)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    constexpr std::size_t kTotal = api::kSampleQueueCapacity + 5;
    // Values are 1..kTotal so that sample k (1-based) carries raw code k.
    for (std::size_t first = 0; first < kTotal; first += 4096) {
        // Limits the last block to what is left, so that exactly kTotal samples are pushed.
        const std::size_t n = std::min<std::size_t>(4096, kTotal - first);
        // The sample index counts from 0 and the raw code from 1: the block with first = 4096
        // starts at index 4096 with code 4097.
        session.source->push(rampBlock("test/ch1", first, static_cast<int32_t>(first + 1), n));
    }
    ASSERT_TRUE(session.source->waitUntilConsumed());

    const TamrelDaqStats s = stats(session.handle);
    // The total includes the dropped samples, so it equals queued plus dropped.
    EXPECT_EQ(s.samples_total, kTotal);
    EXPECT_EQ(s.samples_dropped, 5u);
    EXPECT_EQ(s.queued, api::kSampleQueueCapacity);
    EXPECT_EQ(s.queue_capacity, api::kSampleQueueCapacity);

    // Read in two calls so that the copy crosses the ring's end.
    std::vector<TamrelDaqSample> all;
    while (all.size() < api::kSampleQueueCapacity) {
        auto part = readAll(session.handle, 100000);
        // Ends the test if a read brings nothing, as the loop would otherwise never finish.
        ASSERT_FALSE(part.empty());
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(all.front().raw, 6);  // the sixth sample appended
    // The gap flag sits on the first sample after the loss, which tells a reader where data is
    // missing. The sample after it follows without a break and has no flag.
    EXPECT_EQ(all.front().flags & TAMREL_DAQ_SAMPLE_GAP, TAMREL_DAQ_SAMPLE_GAP);
    EXPECT_EQ(all[1].flags & TAMREL_DAQ_SAMPLE_GAP, 0u);
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i].raw, all[i - 1].raw + 1) << "order broken at " << i;
    EXPECT_EQ(all.back().raw, static_cast<int32_t>(kTotal));
    // Time is the sample index divided by the rate of 4800 per second. The last code is kTotal,
    // but its index is kTotal - 1.
    EXPECT_DOUBLE_EQ(all.back().time_s, static_cast<double>(kTotal - 1) / 4800.0);
}

// Both calls take samples out of the queue. The second half depends on the first having emptied
// it, since the expected codes and times count on from there.
TEST(SessionRing, ReadLatestAndReadArraysConsume)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    session.source->push(rampBlock("test/ch1", 0, 1, 10));
    ASSERT_TRUE(session.source->waitUntilConsumed());

    TamrelDaqSample latest;
    ASSERT_EQ(tamrel_daq_read_latest(session.handle, &latest, 0), TAMREL_DAQ_OK);
    EXPECT_EQ(latest.raw, 10);
    // Reading the latest sample discards the nine older ones too, not just the one returned.
    EXPECT_EQ(stats(session.handle).queued, 0u);
    // On a running but empty session this call reports a time-out, whereas tamrel_daq_read returns
    // OK with a count of 0.
    EXPECT_EQ(tamrel_daq_read_latest(session.handle, &latest, 0), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_STREQ(tamrel_daq_last_error(), "Timed out waiting for latest sample");

    session.source->push(rampBlock("test/ch1", 10, 11, 150));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    uint32_t count = 0;
    // With all four arrays null the samples are still consumed: this removes codes 11 to 110 of
    // the 150 queued.
    ASSERT_EQ(tamrel_daq_read_arrays(session.handle, nullptr, nullptr, nullptr, nullptr, 100, &count, 0),
              TAMREL_DAQ_OK);
    EXPECT_EQ(count, 100u);
    double times[60];
    int32_t raw[60];
    ASSERT_EQ(tamrel_daq_read_arrays(session.handle, times, nullptr, raw, nullptr, 60, &count, 0), TAMREL_DAQ_OK);
    // Sixty were asked for but only 50 remain, so the count is what is there and not the size of
    // the arrays.
    ASSERT_EQ(count, 50u);
    // Code 111 has index 110, because codes run one ahead of indices; hence the expected time of
    // 110 / 4800.
    EXPECT_EQ(raw[0], 111);
    EXPECT_DOUBLE_EQ(times[0], 110.0 / 4800.0);
}

// Follows four samples through scaling, tare and flags in one batch. The nameplate has to be in
// the channel before the session is created, and the session then starts out in nameplate mode.
TEST(SessionConversion, FlagsCountersAndTare)
{
    ChannelDescriptor channel = bridgeChannel();
    // Instrument sessions scale with the nameplate: 2 mV/V at gain 32 is the rated 500 N.
    channel.sensor.valid = true;
    channel.sensor.nameplate = {4, 2.0, 500.0, true};
    ScriptedSession session({channel});
    TamrelDaqScalingMode mode = 0;
    ASSERT_EQ(tamrel_daq_get_scaling_mode(session.handle, &mode), TAMREL_DAQ_OK);
    ASSERT_EQ(mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 100.0), TAMREL_DAQ_OK);

    // The code that corresponds to the rated 500 N. Code 536870 lies just inside it, at about
    // 499.99915 N, and 600000 lies beyond it.
    const double fullScaleCode = 536870.912;
    session.source->push(BlockList{
        intBlock("test/ch1", 0, {536870, -536870}, 0),
        intBlock("test/ch1", 2, {1000}, TAMREL_DAQ_SAMPLE_ALARM | TAMREL_DAQ_SAMPLE_GAP),
        intBlock("other/ch9", 0, {1, 2, 3}, 0),  // another channel: ignored
        intBlock("test/ch1", 3, {600000}, 0),    // beyond the rated range
    });
    ASSERT_TRUE(session.source->waitUntilConsumed());
    const auto samples = readAll(session.handle);
    ASSERT_EQ(samples.size(), 4u);
    const double gain = 500.0 / fullScaleCode;
    EXPECT_NEAR(samples[0].value, 536870 * gain - 100.0, 1e-9);
    EXPECT_EQ(samples[0].flags, 0u);
    // The result is about -599.999 N, further from zero than the rated 500 N, yet the sample has
    // no range flag. The range is therefore judged before the tare of 100 is subtracted.
    EXPECT_NEAR(samples[1].value, -536870 * gain - 100.0, 1e-9);
    EXPECT_EQ(samples[1].flags, 0u);
    // Flags set on a block are passed on to its samples.
    EXPECT_EQ(samples[2].flags, uint32_t{TAMREL_DAQ_SAMPLE_ALARM | TAMREL_DAQ_SAMPLE_GAP});
    EXPECT_EQ(samples[3].flags, uint32_t{TAMREL_DAQ_SAMPLE_OUT_OF_RANGE});
    const TamrelDaqStats s = stats(session.handle);
    EXPECT_EQ(s.samples_total, 4u);
    // Only the out-of-range sample counts as invalid; the alarm and gap flags do not add to this
    // counter. The three samples of the other channel are missing from the total as well.
    EXPECT_EQ(s.samples_invalid, 1u);
}

// The channel has no valid nameplate here, so the session reports readings unscaled. The value
// keeps the fraction, and only the raw code is rounded.
TEST(SessionConversion, RawModeKeepsReadingsAndRoundsHalvesAwayFromZero)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    auto block = std::make_shared<SampleBlock>();
    block->channelId = "test/ch1";
    block->sampleRate = {4800, 1};
    // Rounding halves to even would turn 2.5 and -2.5 into 2 and -2, so these two tell the rules
    // apart. The value 1.49 shows that smaller fractions go to the nearest integer.
    block->samples = std::vector<double>{2.5, -2.5, 1.49, std::numeric_limits<double>::quiet_NaN()};
    session.source->push(block);
    ASSERT_TRUE(session.source->waitUntilConsumed());
    const auto samples = readAll(session.handle);
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].raw, 3);
    EXPECT_EQ(samples[1].raw, -3);
    EXPECT_EQ(samples[2].raw, 1);
    EXPECT_DOUBLE_EQ(samples[0].value, 2.5);
    // Raw mode sets no scale flags, even for a reading that is not finite.
    EXPECT_EQ(samples[3].flags, 0u);
    // Converting NaN to an integer is undefined in C++, so the fixed result of 0 has to come from
    // explicit handling.
    EXPECT_EQ(samples[3].raw, 0);
}

// The block itself is good and only its companion carries a NaN and a not-finite flag. With the
// raw scale the sample must come out unflagged and must not be counted as invalid.
TEST(SessionConversion, ElectricalCompanionFlagsJoinOnlyForElectricalScales)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    auto companion = std::make_shared<SampleBlock>();
    companion->channelId = "test/ch1/voltage";
    companion->sampleRate = {4800, 1};
    companion->flags = TAMREL_DAQ_SAMPLE_NOT_FINITE;
    companion->samples = std::vector<double>{std::numeric_limits<double>::quiet_NaN()};
    auto block = std::make_shared<SampleBlock>();
    block->channelId = "test/ch1";
    block->sampleRate = {4800, 1};
    block->samples = std::vector<int32_t>{42};
    block->companion = companion;
    session.source->push(block);
    ASSERT_TRUE(session.source->waitUntilConsumed());
    const auto samples = readAll(session.handle);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].flags, 0u);  // raw scale: the companion does not matter
    EXPECT_EQ(stats(session.handle).samples_invalid, 0u);
}

// Puts five samples and then a failure into the source, and follows the failure through reads, a
// tare, a stop and a restart. Its text says that reading sample data timed out.
TEST(SessionReaderFailure, ReportedOnceTheRingIsDrainedAndClearedByStart)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    session.source->push(rampBlock("test/ch1", 0, 1, 5));
    session.source->pushFailure(std::make_exception_ptr(std::runtime_error("采样数据读取超时")));

    // The queued samples come first, whatever the failure.
    std::vector<TamrelDaqSample> got;
    // The five samples may arrive in several parts, so they are collected in a loop. If the
    // failure overtook them, readAll would record the error and the empty part would end the test.
    while (got.size() < 5) {
        auto part = readAll(session.handle, 16, 5000);
        ASSERT_FALSE(part.empty());
        got.insert(got.end(), part.begin(), part.end());
    }
    TamrelDaqSample sample;
    uint32_t count = 0;
    // Waits up to five seconds, because the reader may still be on its way to the failure when the
    // samples have been taken.
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 5000), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_STREQ(tamrel_daq_last_error(), "采样数据读取超时");
    // It stays reported until the next start, also across a stop, so it is never lost.
    EXPECT_EQ(tamrel_daq_read_latest(session.handle, &sample, 0), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_EQ(tamrel_daq_tare(session.handle, nullptr, 0.0), TAMREL_DAQ_ERR_TIMEOUT);

    TamrelDaqInfo info;
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    // Acquisition has ended by itself: no stop has been called up to this point.
    EXPECT_EQ(info.acquiring, 0);
    // The reader stops the source on its own thread, possibly after the failure became visible to
    // reads, so this waits rather than checking the counter at once.
    EXPECT_TRUE(session.source->waitForStops(1));  // the reader stops the source
    ASSERT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
    // After an ordinary stop a drained session gives the state error; here the stored failure
    // takes its place.
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_STREQ(tamrel_daq_last_error(), "采样数据读取超时");

    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    EXPECT_EQ(session.source->startCount(), 2);
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_EQ(info.acquiring, 1);
    // OK with an empty queue shows that the restart cleared the failure.
    EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_OK);
}

// The first two cases throw the same type with different texts, a lost frame number and a serial
// port in use, and get different codes. The other two are told apart by their type.
TEST(SessionReaderFailure, EachKindOfFailureIsClassified)
{
    // Not derived from std::exception, so it has no text of its own and the session has to supply
    // a fixed message.
    struct NotStandard {};
    struct Case {
        std::exception_ptr failure;
        int32_t status;
        const char *message;
    };
    const Case cases[] = {
        {std::make_exception_ptr(std::runtime_error("帧序号丢失")), TAMREL_DAQ_ERR_FAILED, "帧序号丢失"},
        {std::make_exception_ptr(std::runtime_error("串口被占用")), TAMREL_DAQ_ERR_BUSY, "串口被占用"},
        {std::make_exception_ptr(std::invalid_argument("Invalid RX7200 sample count")),
         TAMREL_DAQ_ERR_INVALID_ARGUMENT, "Invalid RX7200 sample count"},
        {std::make_exception_ptr(NotStandard{}), TAMREL_DAQ_ERR_UNKNOWN,
         "Unexpected error in background acquisition thread"},
    };
    for (const Case &c : cases) {
        // A new session for each case, because a failure stays reported until the next start.
        ScriptedSession session;
        ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
        session.source->pushFailure(c.failure);
        TamrelDaqSample sample;
        uint32_t count = 0;
        EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 10000), c.status);
        EXPECT_STREQ(tamrel_daq_last_error(), c.message);
    }
}

// The good block and the faulty one arrive in the same batch. The three samples converted first
// must still be delivered, and the fault is reported by the read after them.
TEST(SessionReaderFailure, AFaultInABlockKeepsWhatWasConvertedBeforeIt)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    auto broken = std::make_shared<SampleBlock>();
    broken->channelId = "test/ch1";
    broken->sampleRate = {4800, 1};
    broken->samplePeriod = 0.001;  // a period without an anchor cannot be timed
    broken->samples = std::vector<int32_t>{9, 9};
    session.source->push(BlockList{rampBlock("test/ch1", 0, 1, 3), broken});
    TamrelDaqSample samples[8];
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 8, &count, 10000), TAMREL_DAQ_OK);
    // Neither of the two samples with code 9 is delivered, although there was room for eight.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(samples[2].raw, 3);
    EXPECT_EQ(tamrel_daq_read(session.handle, samples, 8, &count, 10000), TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), "Sample period requires time anchor");
}

// Whether thread tid of this process is asleep in the kernel (state S).
bool asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the thread name, which is in parentheses and may itself contain
    // spaces or parentheses. In "12 (a) b) S 1" only the last ')' finds the S, two characters
    // further on. If the file could not be read, the text is empty and the answer is false.
    const auto name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

// The read waits up to an hour: only the stop can end it before the test's
// own time-out fails the test.
TEST(SessionState, StopWakesABlockedRead)
{
    constexpr uint32_t kOneHourMs = 3600 * 1000;
    ScriptedSession session;
    // Starts as something other than TAMREL_DAQ_OK so that the loop is entered; count likewise
    // starts at a value the woken read has to overwrite.
    int32_t status = 1;
    uint32_t count = 99;
    // A read that began after the stop proves nothing (it is refused at
    // once); that attempt is repeated.
    for (int attempt = 0; attempt < 100 && status != TAMREL_DAQ_OK; ++attempt) {
        // The previous attempt ended with a stop, so each one needs its own start.
        ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
        std::atomic<pid_t> readerTid{0};
        std::atomic<bool> returned{false};
        std::jthread reader([&] {
            // Stored before the read begins, so that the main thread knows which thread to watch
            // for sleep.
            readerTid = ::gettid();
            TamrelDaqSample sample;
            status = tamrel_daq_read(session.handle, &sample, 1, &count, kOneHourMs);
            returned = true;
        });
        // The source delivers nothing, so nothing else takes the data lock: a
        // sleeping reader is waiting for samples.
        while (!returned && (readerTid == 0 || !asleep(readerTid)))
            std::this_thread::yield();
        EXPECT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
        // status and count are plain variables written by the reader, so they may only be looked
        // at after this join.
        reader.join();
        ASSERT_TRUE(status == TAMREL_DAQ_OK || status == TAMREL_DAQ_ERR_INVALID_STATE) << status;
    }
    EXPECT_EQ(status, TAMREL_DAQ_OK);
    // The woken read ends as OK with no samples, not as an error.
    EXPECT_EQ(count, 0u);
}

// The session is never started, yet the calls report a bad argument and not the stopped state, so
// arguments are checked first.
TEST_P(OnEverySource, NullPointersAndBadHandlesAreRefusedAlike)
{
    LiveSession session(GetParam());
    TamrelDaqHandle h = session.handle;
    TamrelDaqSample sample;
    uint32_t count;
    struct Case {
        std::function<int32_t()> call;
        const char *message;
    };
    // Several rows combine a null handle with another bad argument, such as mode 9 or a null
    // output. All of them expect this message, so the handle has to be checked before the rest.
    const char *kHandle = "Invalid or null TamrelDaqHandle";
    const Case cases[] = {
        {[&] { return tamrel_daq_read(h, &sample, 1, nullptr, 0); }, "out_count must not be NULL"},
        {[&] { return tamrel_daq_read(h, nullptr, 1, &count, 0); }, "out_samples must not be NULL when max_samples > 0"},
        {[&] { return tamrel_daq_read_arrays(h, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0); },
         "out_count must not be NULL"},
        {[&] { return tamrel_daq_read_latest(h, nullptr, 0); }, "out_sample must not be NULL"},
        {[&] { return tamrel_daq_get_stats(h, nullptr); }, "out_stats must not be NULL"},
        {[&] { return tamrel_daq_get_info(h, nullptr); }, "out_info must not be NULL"},
        {[&] { return tamrel_daq_get_scaling_mode(h, nullptr); }, "out_mode must not be NULL"},
        {[&] { return tamrel_daq_set_scaling_mode(h, 4); }, "Invalid TamrelDaqScalingMode value"},
        {[&] { return tamrel_daq_set_scaling_mode(h, -1); }, "Invalid TamrelDaqScalingMode value"},
        {[&] { return tamrel_daq_start(nullptr); }, kHandle},
        {[&] { return tamrel_daq_stop(nullptr); }, kHandle},
        {[&] { return tamrel_daq_read(nullptr, &sample, 1, &count, 0); }, kHandle},
        {[&] { return tamrel_daq_read_latest(nullptr, &sample, 0); }, kHandle},
        {[&] { return tamrel_daq_read_arrays(nullptr, nullptr, nullptr, nullptr, nullptr, 1, &count, 0); }, kHandle},
        {[&] { return tamrel_daq_get_info(nullptr, nullptr); }, kHandle},
        {[&] { return tamrel_daq_get_stats(nullptr, nullptr); }, kHandle},
        {[&] { return tamrel_daq_set_scaling_mode(nullptr, 9); }, kHandle},
        {[&] { return tamrel_daq_get_scaling_mode(nullptr, nullptr); }, kHandle},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), TAMREL_DAQ_ERR_INVALID_ARGUMENT) << c.message;
        EXPECT_STREQ(tamrel_daq_last_error(), c.message);
    }
}

// The reader is inside the source's read when the session closes; ASan and
// TSan catch a use after free here.
TEST_P(OnEverySource, CloseJoinsARunningReaderBeforeTheSourceGoes)
{
    LiveSession session(GetParam());
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    // Queued samples prove that the reader is really running before the session is closed.
    ASSERT_TRUE(session.waitForQueued(100));
    // Also sets the fixture's handle to null, so its destructor does not pass the closed handle on
    // again.
    session.close();
    // Set for the emulated instrument only. The fixture shares ownership of it, so its final
    // status can still be read after the session and its source are gone.
    if (session.instrument) {
        EXPECT_FALSE(session.instrument->status().running);
        EXPECT_FALSE(session.instrument->status().excitationOn);
    }
}

// A restart that gets the control lock before a failed reader could stop the
// source stops it first, then starts it afresh.
TEST(SessionReaderFailure, ARestartAheadOfTheFailedReaderStopsTheSourceFirst)
{
    ScriptedSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    {
        // While this lock is held, the failed reader cannot get to stop the source, which forces
        // the order under test.
        std::unique_lock control(session.handle->controlMutex);  // a control call under way
        session.source->pushFailure(std::make_exception_ptr(std::runtime_error("USB 连接断开")));
        TamrelDaqSample sample;
        uint32_t count = 0;
        // Published while the control call runs; the reader waits for the lock to stop the source.
        EXPECT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 10000), TAMREL_DAQ_ERR_FAILED);
        // Called directly because this thread already holds the control lock. The wrapper turns an
        // exception into a status code.
        EXPECT_EQ(api::guarded([&] { return session.handle->startLocked(); }), TAMREL_DAQ_OK)
            << tamrel_daq_last_error();
    }
    EXPECT_EQ(session.source->startCount(), 2);
    EXPECT_GE(session.source->stopCount(), 1);
    // Samples pushed after the restart must arrive, which shows that the old reader did not stop
    // the new run.
    session.source->push(rampBlock("test/ch1", 0, 1, 3));
    TamrelDaqSample samples[3];
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 3, &count, 10000), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    // A read may return before all three samples are there, so any number above zero will do.
    EXPECT_GT(count, 0u);
}

// The source has been handed over when creation fails, so nobody else is left to release it.
TEST(SessionCreation, NoChannelsFailsAndReleasesTheSource)
{
    auto owned = std::make_unique<ScriptedSource>(std::vector<ChannelDescriptor>{});
    EXPECT_THROW(
        {
            try {
                api::createSession(std::move(owned), "test://scripted");
            } catch (const std::runtime_error &e) {
                // The text is checked inside and the exception thrown on, so that the outer macro
                // can check its type.
                EXPECT_STREQ(e.what(), "DAQ session reported no channels");
                throw;
            }
        },
        std::runtime_error);
}

// Two readers, one thread for counters and latest sample, and one that changes scale and tare all
// use the same handle while the main thread feeds it. The three reading threads compete for
// samples, so only ordering, limits and the overall total can be checked.
TEST(SessionConcurrency, ReadersStatsAndScaleSwitchesOnOneHandle)
{
    ChannelDescriptor channel = bridgeChannel();
    channel.sensor.valid = true;
    channel.sensor.nameplate = {4, 2.0, 500.0, true};
    ScriptedSession session({channel});
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);

    std::atomic<uint64_t> delivered{0};
    // Declared after the session and the counter, so it is destroyed before them and the threads
    // never outlive what they refer to.
    std::vector<std::jthread> threads;  // stopped and joined on every way out of the test
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&](std::stop_token done) {
            std::vector<TamrelDaqSample> buffer(512);
            while (!done.stop_requested()) {
                uint32_t count = 0;
                // The short time-out lets the thread look at its stop request regularly even when
                // nothing arrives.
                const int32_t status = tamrel_daq_read(session.handle, buffer.data(), 512, &count, 5);
                // A failed ASSERT in here leaves only this thread's function; the other threads
                // and the test go on.
                ASSERT_EQ(status, TAMREL_DAQ_OK) << tamrel_daq_last_error();
                for (uint32_t i = 1; i < count; ++i)
                    ASSERT_LT(buffer[i - 1].time_s, buffer[i].time_s);
                delivered += count;
            }
        });
    }
    threads.emplace_back([&](std::stop_token done) {
        while (!done.stop_requested()) {
            TamrelDaqStats s{};
            ASSERT_EQ(tamrel_daq_get_stats(session.handle, &s), TAMREL_DAQ_OK);
            ASSERT_LE(s.queued, s.queue_capacity);
            TamrelDaqSample latest;
            const int32_t status = tamrel_daq_read_latest(session.handle, &latest, 0);
            // A time-out is normal here, since the other readers may have emptied the queue.
            ASSERT_TRUE(status == TAMREL_DAQ_OK || status == TAMREL_DAQ_ERR_TIMEOUT);
        }
    });
    threads.emplace_back([&](std::stop_token done) {
        const TamrelDaqScalingMode modes[] = {TAMREL_DAQ_SCALING_RAW, TAMREL_DAQ_SCALING_NAMEPLATE,
                                              TAMREL_DAQ_SCALING_AUTO};
        for (int i = 0; !done.stop_requested(); ++i) {
            ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, modes[i % 3]), TAMREL_DAQ_OK);
            TamrelDaqInfo info;
            ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
            // The mode repeats every 3 rounds and the tare every 7, so all 21 pairs come up if the
            // loop runs long enough. Round 8, for example, uses the auto mode with a tare of 1.
            ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, i % 7), TAMREL_DAQ_OK);
        }
    });

    for (uint64_t first = 0; first < 200 * 256; first += 256)
        session.source->push(rampBlock("test/ch1", first, static_cast<int32_t>(first), 256));
    const bool consumed = session.source->waitUntilConsumed(std::chrono::seconds(60));
    // Asks each thread to stop and joins it. This has to come before the session stops, as a
    // reader still running would then get the state error and fail its check.
    threads.clear();
    ASSERT_TRUE(consumed);
    ASSERT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
    // 200 blocks of 256 give 51200 samples, counted as they arrive whoever read them.
    EXPECT_EQ(stats(session.handle).samples_total, 200u * 256u);
}

// Creates each OnEverySource test once per data source, with the source's name at the end of the
// test name.
INSTANTIATE_TEST_SUITE_P(AllSources, OnEverySource, allBackends(), backendName);

}  // namespace
