#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "sim_test_support.h"

namespace tamrel::test {
namespace {

// The signal setters are documented to run beside read(); this is the case
// ThreadSanitizer has to see. Each pause() moves the reader's clock by 10 ms,
// so the reader runs as fast as it can without depending on wall time.
TEST(SimulatorConcurrency, SignalSettersRunBesideRead)
{
    ManualClockSimulator sim(SimulationScenario::MultiType, 10ms);
    sim.configureMeasurementType(ai(1), MeasurementType::Voltage, std::nullopt);
    const std::vector<double> levels{0.0, 1.0, -2.0, 3.0};
    sim.start();

    // Stopped and joined on every way out, also when an assertion below returns early.
    std::jthread writer([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
            const double level = levels[static_cast<std::size_t>(i) % levels.size()];
            sim.setVoltage(ai(1), level);
            sim.setIepeRms(ai(2 + i % 3), 0.5 + 0.25 * (i % 2), 10.0 + i % 100);
            (void)sim.voltage(ai(1));
            (void)sim.iepeRms(ai(3));
            (void)sim.channels();
        }
    });

    std::size_t voltageBlocks = 0;
    for (int pass = 0; pass < 500; ++pass) {
        for (const auto &block : sim.read()) {
            if (block->channelId != ai(1))
                continue;
            // One level per block, and always one that was set.
            const auto &values = doubles(*block);
            ASSERT_FALSE(values.empty());
            for (double v : values)
                ASSERT_EQ(v, values.front());
            EXPECT_NE(std::find(levels.begin(), levels.end(), values.front()), levels.end());
            ++voltageBlocks;
        }
    }
    writer.request_stop();
    writer.join();
    sim.stop();
    EXPECT_EQ(voltageBlocks, 500u);
}

}  // namespace
}  // namespace tamrel::test
