/*
 * Checks which input settings the simulator accepts, which channels they reach and what they leave
 * alone. Accepted and refused settings are kept in two tables, and each row gets a new simulator
 * so that no row depends on another. Accepted rows compare the whole channel list before and after
 * configure(); refused rows expect a given error and message. Two further tests cover the ban on
 * configuring during acquisition and the scale that survives a change of gain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace tamrel::test {
namespace {

struct Accepted {
    const char *label;
    SimulationScenario scenario;
    std::string channel;
    InputSettings settings;
    std::vector<std::string> changed;  // every channel whose settings become `settings`
};

TEST(SimulatorConfigure, StoresSettingsOnEveryChannelOfTheConverter)
{
    using enum SimulationScenario;
    // Rates are matched by value but stored as written: 9600/4 is accepted as 2400 Hz and 19200/3
    // as 6400 Hz, and both keep their own numerator and denominator. Channels on one converter
    // change together, which is why a single analog input moves six.
    const std::vector<Accepted> cases{
        {"a fraction equal to a listed rate is kept as given", Bridge, kBridgeId, {{9600, 4}, 32, false}, {kBridgeId}},
        {"wiring on the fixed bridge input", Bridge, kBridgeId, {{600, 1}, 1, true}, {kBridgeId}},
        {"the fixed bridge sits on a converter of its own", MultiType, kBridgeId, {{1200, 1}, 8, false}, {kBridgeId}},
        {"an analog input moves all six", MultiType, ai(5), {{6400, 1}, 1, false},
         {ai(1), ai(2), ai(3), ai(4), ai(5), ai(6)}},
        {"an analog input at 19200/3", MultiType, ai(2), {{19200, 3}, 1, false},
         {ai(1), ai(2), ai(3), ai(4), ai(5), ai(6)}},
        {"DI1 moves DI2", MultiType, di(1), {{500, 1}, 1, false}, {di(1), di(2)}},
    };
    for (const Accepted &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(k.scenario);
        const auto before = sim.channels();
        sim.configure(k.channel, k.settings);
        const auto after = sim.channels();
        // The loop below uses one index for both lists, so they must have the same length.
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE(after[i].id);
            const bool changed = std::count(k.changed.begin(), k.changed.end(), after[i].id) > 0;
            const InputSettings &expected = changed ? k.settings : before[i].settings;
            EXPECT_EQ(after[i].settings.sampleRate.numerator, expected.sampleRate.numerator);
            EXPECT_EQ(after[i].settings.sampleRate.denominator, expected.sampleRate.denominator);
            EXPECT_EQ(after[i].settings.gain, expected.gain);
            EXPECT_EQ(after[i].settings.wiring, expected.wiring);
            // Only the settings move: the channel otherwise stays as it was.
            ChannelDescriptor restored = after[i];
            // With the old settings put back, the two descriptions must be identical. This catches
            // side effects on fields the test does not name, such as sensor or scale.
            restored.settings = before[i].settings;
            EXPECT_EQ(describe(restored), describe(before[i]));
        }
    }
}

// A row differs from an acceptable request in one respect, so the message can be traced to that
// one value.
struct Refused {
    const char *label;
    SimulationScenario scenario;
    std::string channel;
    InputSettings settings;
    std::string message;
};

TEST(SimulatorConfigure, RefusesUnlistedSettingsAndWiringOffTheFixedBridge)
{
    using enum SimulationScenario;
    const std::string unsupported = "Unsupported input configuration";
    // A rate is judged against the channel's own list: 12800 Hz suits the analog inputs but not
    // DI1, which offers 500 and 1000. The wiring rows use listed rates and gains, so the wiring
    // flag alone causes the refusal.
    const std::vector<Refused> cases{
        {"unlisted rate", Bridge, kBridgeId, {{4801, 1}, 32, false}, unsupported},
        {"unlisted gain", Bridge, kBridgeId, {{4800, 1}, 64, false}, unsupported},
        {"gain 0", Bridge, kBridgeId, {{4800, 1}, 0, false}, unsupported},
        {"invalid rate 0/1", Bridge, kBridgeId, {{0, 1}, 32, false}, unsupported},
        {"invalid rate 4800/0", Bridge, kBridgeId, {{4800, 0}, 32, false}, unsupported},
        {"a rate of another converter", MultiType, di(1), {{12800, 1}, 1, false}, unsupported},
        {"wiring on a switchable bridge", MultiType, ai(5), {{12800, 1}, 1, true}, unsupported},
        {"wiring on an IEPE input", MultiType, ai(1), {{12800, 1}, 1, true}, unsupported},
        {"wiring on a digital input", MultiType, di(2), {{1000, 1}, 1, true}, unsupported},
        {"unknown channel", MultiType, "sim-measurements/AI7", {{12800, 1}, 1, false}, "Unknown channel"},
        {"empty channel id", Bridge, "", {{4800, 1}, 32, false}, "Unknown channel"},
    };
    for (const Refused &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(k.scenario);
        expectRefused(sim, [&] { sim.configure(k.channel, k.settings); }, Error::InvalidArgument, k.message);
    }
}

TEST(SimulatorConfigure, IsRefusedWhileRunningAndAcceptedAfterStop)
{
    Simulator sim(SimulationScenario::Bridge);
    const InputSettings settings{{600, 1}, 32, false};
    sim.start();
    expectRefused(sim, [&] { sim.configure(kBridgeId, settings); }, Error::Logic, "Stop acquisition before configuring");
    sim.stop();
    // The same settings that were refused a moment ago now pass, so the running acquisition was
    // the sole obstacle.
    sim.configure(kBridgeId, settings);
    EXPECT_EQ(sim.channels()[0].settings.sampleRate.numerator, 600u);
}

TEST(SimulatorConfigure, LeavesTheProposedScaleAsItWas)
{
    // A nameplate scale built at gain 32 stays; the simulated codes keep
    // following it, so a consumer using the channel's scale still sees ~35 N.
    Simulator sim(SimulationScenario::Bridge);
    // The channel is still at its initial gain of 32 here, and the nameplate scale is worked out
    // for that gain.
    sim.configureSensor(kBridgeId, {4, 2.0, 500.0, true}, std::nullopt);
    const ScaleModel scale = sim.channels()[0].scale;
    // Going from 32 to 1 would make a recalculated scale 32 times as large, so the comparison
    // below would notice it clearly.
    sim.configure(kBridgeId, {{4800, 1}, 1, false});
    EXPECT_EQ(sim.channels()[0].scale.gain, scale.gain);
    EXPECT_EQ(sim.channels()[0].scale.source, scale.source);
}

}  // namespace
}  // namespace tamrel::test
