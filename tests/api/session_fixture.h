// Sessions for the C-interface tests: one over a ScriptedSource, closed at
// scope exit, and one over any of the data sources, for the checks whose
// behaviour is meant to be the same on all of them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/frame.h"
#include "api/session.h"
#include "instrument.h"
#include "rx7200/source.h"
#include "support/sources/scripted_source.h"
#include "tamrel_daq.h"

namespace tamrel::testing {

struct ScriptedSession {
    explicit ScriptedSession(std::vector<ChannelDescriptor> channels = {bridgeChannel()}, bool simulated = false)
    {
        auto owned = std::make_unique<ScriptedSource>(std::move(channels));
        owned->setSimulated(simulated);
        source = owned.get();
        handle = api::createSession(std::move(owned), "test://scripted").release();
    }
    ~ScriptedSession() { tamrel_daq_close(handle); }
    ScriptedSession(const ScriptedSession &) = delete;
    ScriptedSession &operator=(const ScriptedSession &) = delete;

    ScriptedSource *source = nullptr;
    TamrelDaqHandle handle = nullptr;
};

// The data sources: a scripted one that a helper thread keeps feeding while
// it runs, the built-in simulator, and the emulated instrument (in memory,
// streaming as time passes). Each offers a bridge nameplate of 2 mV/V, 500 N.
enum class Backend { Scripted, Simulator, EmulatedInstrument };

inline std::string backendName(const ::testing::TestParamInfo<Backend> &info)
{
    switch (info.param) {
    case Backend::Scripted:
        return "Scripted";
    case Backend::Simulator:
        return "Simulator";
    case Backend::EmulatedInstrument:
        break;
    }
    return "EmulatedInstrument";
}

inline void PrintTo(Backend backend, std::ostream *out)
{
    *out << backendName(::testing::TestParamInfo<Backend>(backend, 0));
}

inline auto allBackends()
{
    return ::testing::Values(Backend::Scripted, Backend::Simulator, Backend::EmulatedInstrument);
}

struct LiveSession {
    explicit LiveSession(Backend backend)
    {
        switch (backend) {
        case Backend::Scripted: {
            ChannelDescriptor channel = bridgeChannel();
            channel.sensor.valid = true;
            channel.sensor.nameplate = {4, 2.0, 500.0, true};
            auto owned = std::make_unique<ScriptedSource>(std::vector<ChannelDescriptor>{channel});
            source = owned.get();
            handle = api::createSession(std::move(owned), "test://scripted").release();
            feeder = std::jthread([s = source](std::stop_token done) {
                for (std::uint64_t next = 0; !done.stop_requested();) {
                    if (s->started()) {
                        s->push(rampBlock("test/ch1", next, static_cast<std::int32_t>(next % 100000), 48));
                        next += 48;
                    }
                    s->waitUntilConsumed(std::chrono::milliseconds(20));
                }
            });
            break;
        }
        case Backend::Simulator:
            EXPECT_EQ(tamrel_daq_open_simulator(&handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
            break;
        case Backend::EmulatedInstrument:
            instrument = std::make_shared<emulator::Instrument>();
            instrument->setPaced(true);
            auto port = emulator::connect(instrument);
            handle = api::createSession(std::make_unique<rx7200::Source>(std::move(port),
                                                                         rx7200::SerialEndpoint{"memory", ""}, false),
                                        "emulator://memory")
                         .release();
            break;
        }
    }
    ~LiveSession() { close(); }
    LiveSession(const LiveSession &) = delete;
    LiveSession &operator=(const LiveSession &) = delete;

    void close()
    {
        feeder = {};  // stopped and joined before the source goes
        tamrel_daq_close(handle);
        handle = nullptr;
    }

    // Waits, bounded, until at least n samples are queued.
    bool waitForQueued(std::uint32_t n) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            TamrelDaqStats stats{};
            if (tamrel_daq_get_stats(handle, &stats) != TAMREL_DAQ_OK)
                return false;
            if (stats.queued >= n)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    TamrelDaqHandle handle = nullptr;
    ScriptedSource *source = nullptr;                 // the scripted source only
    std::shared_ptr<emulator::Instrument> instrument;  // the emulated instrument only

private:
    std::jthread feeder;
};

class OnEverySource : public ::testing::TestWithParam<Backend> {};

}  // namespace tamrel::testing
