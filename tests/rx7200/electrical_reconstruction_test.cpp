// The voltage blocks the driver delivers with an instrument's electrical
// frames are, bit for bit, what the host computes from the raw codes and the
// companion's electrical table: device values inside the table, extrapolated
// values beyond it, no value for clip codes and alarms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/electrical.h"
#include "rig.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using namespace tamrel::testing;

namespace {

// Where the host and the delivered block first differ, for the failure message.
std::string firstDifference(const SampleBlock &raw, const SampleBlock &delivered, const SampleBlock *host)
{
    std::ostringstream text;
    text.precision(17);
    text << "block at sample " << raw.firstIndex << ": delivered flags 0x" << std::hex << delivered.flags;
    if (!host)
        return text.str() + ", the host computes nothing";
    text << ", host flags 0x" << host->flags << std::dec;
    const auto &codes = std::get<std::vector<std::int32_t>>(raw.samples);
    const auto &given = std::get<std::vector<double>>(delivered.samples);
    const auto &computed = std::get<std::vector<double>>(host->samples);
    for (std::size_t i = 0; i < codes.size() && i < given.size() && i < computed.size(); ++i) {
        if (!(given[i] == computed[i]) && !(std::isnan(given[i]) && std::isnan(computed[i]))) {
            text << "; first difference at code " << codes[i] << ": delivered " << given[i] << " nV, host "
                 << computed[i] << " nV";
            break;
        }
    }
    return text.str();
}

}  // namespace

TEST(ElectricalReconstruction, HostMatchesTheDeliveredVoltageBlocksBitForBit)
{
    struct Case {
        const char *name;
        emulator::Config config;
        std::uint32_t rateMilliHz;
        double frequencyHz;      // a few periods of the signal in `frames` frames
        std::size_t frames;
        bool reconstructs;       // the companion's table serves this rate
    };
    const Case cases[] = {
        {"1.0.2 at 4800 Hz", emulator::Config::firmware(1, 0, 2), 4800000, 3.2, 300, true},
        {"1.0.2 at 10 Hz, the low-rate bank", emulator::Config::firmware(1, 0, 2), 10000, 0.1, 300, true},
        {"1.0.2 at 2400 Hz, table valid at every rate", emulator::Config::firmware(1, 0, 2), 2400000, 1.6, 300,
         true},
        {"0.17.11 at 4800 Hz, the table's own rate", emulator::Config::firmware(0, 17, 11), 4800000, 3.2, 300, true},
        {"0.17.11 at 2400 Hz, table of another rate", emulator::Config::firmware(0, 17, 11), 2400000, 1.6, 300,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emulator::Config config = c.config;
        config.status.rateMilliHz = c.rateMilliHz;
        // Beyond the table's +-8000000 codes near the peaks, clipped (an
        // alarm) at the very top.
        config.dcCode = 0;
        config.amplitudeCode = 8'600'000;
        config.frequencyHz = c.frequencyHz;
        Rig rig(config);
        Source &source = rig.connect();
        source.start();
        rig.instrument->emitFrames(c.frames);
        const Collected got = collect(source, rig.instrument->samplesEmitted(), 1000);
        ASSERT_EQ(got.samples, rig.instrument->samplesEmitted());

        const std::vector<ChannelDescriptor> channels = source.channels();
        ASSERT_EQ(channels.size(), 2u);
        const ChannelDescriptor &primary = channels[0];
        const ChannelDescriptor &companion = channels[1];
        ASSERT_TRUE(companion.voltageCompanion);

        std::size_t inside = 0, extrapolated = 0, none = 0;
        for (const auto &raw : got.raw) {
            ASSERT_NE(raw->companion, nullptr);
            const SampleBlock &delivered = *raw->companion;
            const auto host = reconstructElectricalVoltage(*raw, primary, companion);
            if (!c.reconstructs) {
                EXPECT_EQ(host, nullptr);
                EXPECT_FALSE(canReconstructElectricalVoltage(*raw, delivered, primary, companion));
                continue;
            }
            ASSERT_TRUE(canReconstructElectricalVoltage(*raw, delivered, primary, companion))
                << firstDifference(*raw, delivered, host.get());
            if (delivered.flags & kSampleNotFinite)
                none += delivered.size();
            else if (delivered.flags & kSampleOutOfRange)
                extrapolated += delivered.size();
            else
                inside += delivered.size();
        }
        if (c.reconstructs) {
            // Every way a voltage is formed took part.
            EXPECT_GT(inside, 0u);
            EXPECT_GT(extrapolated, 0u);
            EXPECT_GT(none, 0u);
        }
        source.stop();
    }
}
