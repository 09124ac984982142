// What a session does when its stream fails or stalls: readers hear of a
// failure before the source is stopped, and an averaging tare refuses a
// window the stream did not cover.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/session.h"
#include "api/session_fixture.h"
#include "instrument.h"
#include "rx7200/source.h"

using namespace tamrel;
using namespace tamrel::testing;

namespace {

// A source whose stream breaks when told to and whose stop can be held, as an
// instrument's stop waits for replies that do not come.
class StallingSource : public DataSource {
public:
    std::vector<ChannelDescriptor> channels() const override { return {bridgeChannel()}; }
    void configure(const std::string &, const InputSettings &) override {}
    void start() override
    {
        std::lock_guard lock(mutex);
        streaming = true;
        broken = false;
    }
    BlockList read() override
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return broken; });
        if (broken)
            throw std::runtime_error("stream broke");
        return {};
    }
    void stop() noexcept override
    {
        std::unique_lock lock(mutex);
        if (!streaming)
            return;
        changed.wait(lock, [&] { return !holdStops; });
        streaming = false;
        ++stops;
    }

    void breakStream()
    {
        std::lock_guard lock(mutex);
        broken = true;
        changed.notify_all();
    }
    void setHoldStops(bool hold)
    {
        std::lock_guard lock(mutex);
        holdStops = hold;
        changed.notify_all();
    }
    int stopCount()
    {
        std::lock_guard lock(mutex);
        return stops;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool streaming = false;
    bool broken = false;
    bool holdStops = false;
    int stops = 0;
};

struct StallingSession {
    StallingSession()
    {
        auto owned = std::make_unique<StallingSource>();
        source = owned.get();
        handle = api::createSession(std::move(owned), "test://stalling").release();
    }
    ~StallingSession()
    {
        source->setHoldStops(false);
        tamrel_daq_close(handle);
    }
    StallingSession(const StallingSession &) = delete;
    StallingSession &operator=(const StallingSession &) = delete;

    StallingSource *source = nullptr;
    TamrelDaqHandle handle = nullptr;
};

// Feeds a scripted source batches of `value` until destroyed (or until
// `limit` batches, after which the stream stalls).
class Feeder {
public:
    Feeder(ScriptedSource &source, std::int32_t value, int limit = -1)
        : thread([this, &source, value, limit] {
              for (int n = 0; !done && n != limit; ++n) {
                  source.push(intBlock("test/ch1", 0, {value, value}));
                  source.waitUntilConsumed(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~Feeder()
    {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::jthread thread;
};

double infoTare(TamrelDaqHandle h)
{
    TamrelDaqInfo info;
    EXPECT_EQ(tamrel_daq_get_info(h, &info), TAMREL_DAQ_OK);
    return info.tare_offset;
}

}  // namespace

TEST(ReaderFailure, ReachesBlockedReadersBeforeTheSourceIsStopped)
{
    StallingSession session;
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    session.source->setHoldStops(true);  // the stop would wait for ever
    session.source->breakStream();
    TamrelDaqSample samples[16];
    uint32_t count = 0;
    EXPECT_EQ(tamrel_daq_read(session.handle, samples, 16, &count, 60000), TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), "stream broke");
    EXPECT_EQ(session.source->stopCount(), 0);
    session.source->setHoldStops(false);
}

TEST(TareCoverage, AStreamThatStallsInTheWindowFailsTheTareAndKeepsTheOffset)
{
    ScriptedSession session;
    session.handle->tareWindowCap = std::chrono::minutes(10);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 1.5), TAMREL_DAQ_OK);
    Feeder feeder(*session.source, 8, 10);  // ten batches, then nothing
    double offset = -1.0;
    EXPECT_EQ(tamrel_daq_tare(session.handle, &offset, 600.0), TAMREL_DAQ_ERR_FAILED);
    EXPECT_NE(std::string(tamrel_daq_last_error()).find("stalled"), std::string::npos) << tamrel_daq_last_error();
    EXPECT_EQ(offset, -1.0);
    EXPECT_EQ(infoTare(session.handle), 1.5);
}

TEST(TareCoverage, LowRatesStillTare)
{
    // An emulated instrument at 2.5 Hz: one sample every 0.4 s, so a 0.5 s
    // window may hold a single sample and the pauses between them are no stall.
    emulator::Config config;
    config.status.rateMilliHz = 2500;
    auto instrument = std::make_shared<emulator::Instrument>(config);
    instrument->setPaced(true);
    TamrelDaqHandle h =
        api::createSession(std::make_unique<rx7200::Source>(emulator::connect(instrument),
                                                            rx7200::SerialEndpoint{"/dev/ttyACM0", ""}, false),
                           "test://slow")
            .release();
    double rate = 0.0;
    ASSERT_EQ(tamrel_daq_get_sample_rate(h, &rate), TAMREL_DAQ_OK);
    ASSERT_EQ(rate, 2.5);
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    for (const double window : {0.5, 2.0}) {
        double offset = 0.0;
        EXPECT_EQ(tamrel_daq_tare(h, &offset, window), TAMREL_DAQ_OK) << window << " s: " << tamrel_daq_last_error();
    }
    tamrel_daq_close(h);
}
