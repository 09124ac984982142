// Taring live data. OnEverySource tests run on every data source; the others
// need exact values, alarmed samples or a scripted failure, so they run over a
// scripted source, with windows and grace periods shortened through the
// session so that no case waits seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>

#include "api/session_fixture.h"

using namespace tamrel;
using namespace tamrel::testing;

namespace {

// Keeps feeding the same batch until stopped, so a tare that empties the
// queue when it begins still sees fresh samples.
class Feeder {
public:
    Feeder(ScriptedSource &source, BlockList batch)
        : thread([this, &source, batch] {
              while (!done) {
                  source.push(batch);
                  source.waitUntilConsumed(std::chrono::milliseconds(20));
              }
          })
    {
    }
    Feeder(ScriptedSource &source, std::int32_t value, std::uint32_t flags = 0)
        : Feeder(source, BlockList{intBlock("test/ch1", 0, {value, value}, flags)})
    {
    }
    ~Feeder()
    {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

struct TareSession : ScriptedSession {
    TareSession()
    {
        handle->tareWindowCap = std::chrono::milliseconds(50);
        handle->tareGrace = std::chrono::milliseconds(50);
        EXPECT_EQ(tamrel_daq_start(handle), TAMREL_DAQ_OK);
    }
};

double infoTare(TamrelDaqHandle h)
{
    TamrelDaqInfo info;
    EXPECT_EQ(tamrel_daq_get_info(h, &info), TAMREL_DAQ_OK);
    return info.tare_offset;
}

TEST_P(OnEverySource, TareIsRefusedWhileStopped)
{
    LiveSession session(GetParam());
    EXPECT_EQ(tamrel_daq_tare(session.handle, nullptr, 0.0), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Acquisition must be running to capture a tare reading");
}

TEST(Tare, InstantTakesTheNewestValidSampleAndSkipsAlarms)
{
    TareSession session;
    session.source->push(BlockList{intBlock("test/ch1", 0, {5, 7}), intBlock("test/ch1", 2, {900}, 0x01)});
    ASSERT_TRUE(session.source->waitUntilConsumed());
    double offset = 0.0;
    ASSERT_EQ(tamrel_daq_tare(session.handle, &offset, 0.0), TAMREL_DAQ_OK);
    EXPECT_EQ(offset, 7.0);
    EXPECT_EQ(infoTare(session.handle), 7.0);
    // Samples queued before the tare are not delivered; later ones carry the offset.
    session.source->push(intBlock("test/ch1", 3, {10}));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    TamrelDaqSample sample;
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(sample.value, 3.0);
}

TEST(Tare, InstantWaitsForTheFirstValidSample)
{
    TareSession session;
    session.handle->tareGrace = std::chrono::seconds(30);  // only a sample ends this wait
    Feeder feeder(*session.source, 42);
    double offset = 0.0;
    ASSERT_EQ(tamrel_daq_tare(session.handle, &offset, -1.0), TAMREL_DAQ_OK);
    EXPECT_EQ(offset, 42.0);
}

TEST(Tare, InstantWithoutValidSamplesTimesOut)
{
    TareSession session;
    Feeder feeder(*session.source, 42, TAMREL_DAQ_SAMPLE_ALARM);
    EXPECT_EQ(tamrel_daq_tare(session.handle, nullptr, 0.0), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_STREQ(tamrel_daq_last_error(), "No valid (non-alarm) samples available for tare");
    EXPECT_EQ(infoTare(session.handle), 0.0);
}

TEST(Tare, AveragingOverAWindow)
{
    struct Case {
        const char *what;
        double durationS;
    };
    // A sub-millisecond duration is a 0 ms window: one drained valid sample is
    // enough. A minute is capped (here to the shortened cap, so the test is quick).
    for (const Case c : {Case{"0.5 ms", 0.0005}, Case{"20 ms", 0.02}, Case{"a minute", 60.0}}) {
        TareSession session;
        Feeder feeder(*session.source, 250);
        double offset = 0.0;
        ASSERT_EQ(tamrel_daq_tare(session.handle, &offset, c.durationS), TAMREL_DAQ_OK) << c.what;
        EXPECT_EQ(offset, 250.0) << c.what;
    }
}

TEST(Tare, AveragesUntaredValuesOfValidSamplesQueuedDuringTheWindow)
{
    TareSession session;
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 5.0), TAMREL_DAQ_OK);
    // Queued before the tare: never part of the average, never delivered.
    session.source->push(intBlock("test/ch1", 0, {1000, 1000}));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    double offset = 0.0;
    {
        auto notFinite = std::make_shared<SampleBlock>();
        notFinite->channelId = "test/ch1";
        notFinite->sampleRate = {4800, 1};
        notFinite->samples = std::vector<double>{std::numeric_limits<double>::infinity()};
        Feeder feeder(*session.source, BlockList{intBlock("test/ch1", 0, {10, 20}),
                                                 intBlock("test/ch1", 2, {700}, TAMREL_DAQ_SAMPLE_NOT_FINITE),
                                                 notFinite});
        ASSERT_EQ(tamrel_daq_tare(session.handle, &offset, 0.02), TAMREL_DAQ_OK);
        EXPECT_EQ(offset, 15.0);
        // What comes after is expressed with the new offset.
        TamrelDaqSample samples[16];
        uint32_t count = 0;
        ASSERT_EQ(tamrel_daq_read(session.handle, samples, 16, &count, 10000), TAMREL_DAQ_OK);
        ASSERT_GT(count, 0u);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_NE(samples[i].value, 1000.0 - 15.0);
    }
    session.source->push(intBlock("test/ch1", 0, {30}));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    double instant = 0.0;
    ASSERT_EQ(tamrel_daq_tare(session.handle, &instant, 0.0), TAMREL_DAQ_OK);
    EXPECT_EQ(instant, 30.0);  // the newest valid value before tare
}

TEST(Tare, AveragingFailsWhenEverySampleIsAlarmed)
{
    TareSession session;
    {
        Feeder feeder(*session.source, 13, TAMREL_DAQ_SAMPLE_ALARM);
        ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 1.5), TAMREL_DAQ_OK);
        EXPECT_EQ(tamrel_daq_tare(session.handle, nullptr, 0.01), TAMREL_DAQ_ERR_TIMEOUT);
        EXPECT_STREQ(tamrel_daq_last_error(), "No valid (non-alarm, finite) samples received during tare");
    }
    EXPECT_EQ(infoTare(session.handle), 1.5);  // a failed tare keeps the offset
}

TEST(Tare, ReaderFailureEndsTheTareWithTheStoredError)
{
    TareSession session;
    session.handle->tareGrace = std::chrono::seconds(30);  // only the failure ends this wait
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 2.0), TAMREL_DAQ_OK);
    std::thread failer([&] {
        session.source->push(intBlock("test/ch1", 0, {1}, TAMREL_DAQ_SAMPLE_ALARM));
        session.source->pushFailure(std::make_exception_ptr(std::runtime_error("USB 连接断开")));
    });
    EXPECT_EQ(tamrel_daq_tare(session.handle, nullptr, 5.0), TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), "USB 连接断开");
    failer.join();
    EXPECT_EQ(infoTare(session.handle), 2.0);
}

// A stop from another thread does not wait for an averaging tare: it cancels
// it at once. The tare fails, says it was interrupted, and keeps the old
// offset. The tare asks for ten seconds; only the stop ends it early.
TEST_P(OnEverySource, StopCancelsAnAveragingTare)
{
    LiveSession session(GetParam());
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 1.5), TAMREL_DAQ_OK);
    std::atomic<bool> tareReturned{false};
    int32_t tareStatus = TAMREL_DAQ_OK;
    std::string tareMessage;
    {
        std::jthread stopper([&] {
            // Wait until the tare holds the control lock, then ask for a stop.
            while (!tareReturned && session.handle->controlMutex.try_lock()) {
                session.handle->controlMutex.unlock();
                std::this_thread::yield();
            }
            EXPECT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
        });
        double offset = 0.0;
        tareStatus = tamrel_daq_tare(session.handle, &offset, 10.0);
        tareMessage = tamrel_daq_last_error();
        tareReturned = true;
    }
    EXPECT_EQ(tareStatus, TAMREL_DAQ_ERR_INVALID_STATE) << tareMessage;
    EXPECT_TRUE(tareMessage.find("nterrupt") != std::string::npos || tareMessage.find("中断") != std::string::npos)
        << tareMessage;
    EXPECT_EQ(infoTare(session.handle), 1.5);
}

TEST(TareOffset, LargeOffsetsLeaveNoTraceOnQueuedSamples)
{
    TareSession session;
    session.source->push(intBlock("test/ch1", 0, {3, -7}));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    // Re-expressed by differences, 3 would come back as 0 after 1e17 and as
    // -0.1 after 0.1; each offset must apply to the value as converted.
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 1e17), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, -1.7e308), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 0.1), TAMREL_DAQ_OK);
    TamrelDaqSample samples[2];
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 2, &count, 0), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(samples[0].value, 3.0 - 0.1);
    EXPECT_EQ(samples[1].value, -7.0 - 0.1);
    EXPECT_EQ(samples[0].flags, 0u);
}

TEST(TareOffset, AdjustsQueuedSamplesExactly)
{
    TareSession session;
    session.source->push(intBlock("test/ch1", 0, {10, 10, 10, 10, 10}));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 2.5), TAMREL_DAQ_OK);
    TamrelDaqSample samples[5];
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 2, &count, 0), TAMREL_DAQ_OK);
    EXPECT_EQ(samples[0].value, 7.5);
    EXPECT_EQ(samples[1].value, 7.5);

    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 3.0), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_clear_tare(session.handle), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 5, &count, 0), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(samples[i].value, 10.0);

    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        EXPECT_EQ(tamrel_daq_set_tare_offset(session.handle, bad), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(tamrel_daq_last_error(), "Tare offset must be finite");
    }
    EXPECT_EQ(infoTare(session.handle), 0.0);
}

TEST_P(OnEverySource, TareOffsetWorksWhileStoppedAndWhileAControlCallWaits)
{
    LiveSession session(GetParam());
    std::lock_guard busy(session.handle->controlMutex);  // a slow control call in progress
    EXPECT_EQ(tamrel_daq_set_tare_offset(session.handle, 4.0), TAMREL_DAQ_OK);
    EXPECT_EQ(session.handle->tareOffset, 4.0);
}

}  // namespace
