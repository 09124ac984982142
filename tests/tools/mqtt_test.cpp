// stream --mqtt against a real broker (mosquitto, started by each test on a
// free loopback port): every sample arrives, in order, also across a broker
// restart; a spool too small for an outage says what it dropped; wrong
// credentials and a wrong certificate authority are refused before anything
// is recorded; the status topic tells a subscriber where the run stands.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "mqtt_broker.h"

namespace {

using namespace clitest;
using namespace mqtttest;

constexpr int kRateHz = 38400;

// The samples that arrived at least once (QoS 1 may deliver a batch twice
// when its acknowledgement was lost with the broker).
std::size_t distinctSamples(const std::vector<Message> &batches, std::set<unsigned long long> &firsts)
{
    std::size_t n = 0;
    for (const Message &m : batches) {
        const BatchSpan span = spanOf(m.payload);
        if (firsts.insert(span.first).second)
            n += span.count;
    }
    return n;
}

struct DevNull {
    DevNull() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~DevNull() { ::close(fd); }
    int fd;
};

// A stream with its rows thrown away.
Launch quietStream(std::vector<std::string> args, const DevNull &sink)
{
    args.insert(args.begin(), "stream");
    Launch launch(std::move(args));
    launch.childOut = sink.fd;
    return launch;
}

// What a run across a broker outage left.
struct Outage {
    Exit exit;
    std::string err;
    std::vector<Message> batches;
    std::vector<Message> stats;
    unsigned long long received = 0;
};

class MqttOutage : public BrokerTest {
protected:
#ifdef TAMREL_DAQ_EMULATOR_TOOL
    Outage runAcrossAnOutage(const std::vector<std::string> &spoolOptions);
#endif
};

class MqttStatus : public BrokerTest {};

#ifdef TAMREL_DAQ_EMULATOR_TOOL
class MqttDelivery : public BrokerTest, public ::testing::WithParamInterface<int> {};

// 38400 Hz for 10 s: the subscriber gets every sample the tool received,
// once each, in order, then the status "stopped".
TEST_P(MqttDelivery, EverySampleOfAnInstrumentRunArrivesOnceInOrder)
{
    const std::string link = (folder.path / "instrument").string();
    Emulator emulator({"--rate", std::to_string(kRateHz), "--link", link});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    const DevNull rows;
    Tool tool(quietStream({"--port", link, "--rate", std::to_string(kRateHz), "--seconds", "10", "--mqtt",
                           broker.url(), "--mqtt-qos", std::to_string(GetParam())},
                          rows));
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    EXPECT_EQ(stats->received, 10u * kRateHz);
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return !s.on("status").empty() &&
                                                              has(s.on("status").back().payload, "\"stopped\""); },
                                   10.0));

    const auto batches = subscriber->on("samples");
    unsigned long long next = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const BatchSpan span = spanOf(batches[i].payload);
        ASSERT_GT(span.count, 0u) << "batch " << i;
        ASSERT_LE(span.count, 4096u) << "batch " << i;
        ASSERT_EQ(span.first, next) << "batch " << i;
        next += span.count;
    }
    EXPECT_EQ(next, stats->received);
    EXPECT_TRUE(has(tool.err, "mqtt: " + std::to_string(stats->received) + " samples in " +
                                  std::to_string(batches.size()) + " batches acknowledged by the broker, 0 broker outages"))
        << tool.err;
    const auto status = subscriber->on("status");
    EXPECT_TRUE(has(status.front().payload, "\"state\":\"online\"")) << status.front().payload;
    emulator.stop();
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttDelivery, ::testing::Values(1, 2));

// The broker stopped 2 s into the run and started again 3 s later.
Outage MqttOutage::runAcrossAnOutage(const std::vector<std::string> &spoolOptions)
{
    Outage seen;
    const std::string link = (folder.path / "instrument").string();
    Emulator emulator({"--rate", std::to_string(kRateHz), "--link", link});
    EXPECT_FALSE(emulator.port.empty()) << emulator.tool.err;
    std::vector<std::string> args{"--port", link, "--rate", std::to_string(kRateHz), "--seconds", "8", "--mqtt",
                                  broker.url()};
    args.insert(args.end(), spoolOptions.begin(), spoolOptions.end());
    const DevNull rows;
    Tool tool(quietStream(args, rows));
    EXPECT_TRUE(subscriber->waitFor([](Subscriber &s) { return samplesIn(s.on("samples")) >= 2 * kRateHz; }, 20.0));
    broker.kill(SIGTERM);
    // The outage itself: what the spool has to hold.
    ::poll(nullptr, 0, 3000);
    EXPECT_TRUE(broker.start()) << broker.log();
    seen.exit = tool.finish();
    seen.err = tool.err;
    const auto stats = statsOf(tool.err);
    EXPECT_TRUE(stats) << tool.err;
    seen.received = stats ? stats->received : 0;
    // Everything the tool saw acknowledged reaches the subscriber once it is back.
    // The final statistics too, which may come after the status when the
    // subscriber was away.
    subscriber->waitFor(
        [](Subscriber &s) {
            const auto published = s.on("stats");
            return !s.on("status").empty() && has(s.on("status").back().payload, "\"state\":\"stopped\"") &&
                   !published.empty() && has(published.back().payload, "\"state\":\"stopped\"");
        },
        15.0);
    seen.batches = subscriber->on("samples");
    seen.stats = subscriber->on("stats");
    emulator.stop();
    return seen;
}

TEST_F(MqttOutage, EverySampleArrivesAcrossABrokerRestartThroughTheSpoolFile)
{
    Folder spool;
    // Memory for a fraction of the outage: the rest goes through the file.
    const Outage run = runAcrossAnOutage({"--mqtt-spool-memory", "256k", "--mqtt-spool-dir", spool.path.string()});
    EXPECT_EQ(run.exit.code, 0) << run.err;
    std::set<unsigned long long> firsts;
    EXPECT_EQ(distinctSamples(run.batches, firsts), run.received);
    unsigned long long next = 0;
    for (unsigned long long first : firsts) {
        ASSERT_EQ(first, next);
        for (const Message &m : run.batches) {
            if (spanOf(m.payload).first == first) {
                next += spanOf(m.payload).count;
                break;
            }
        }
    }
    EXPECT_EQ(next, run.received);
    EXPECT_TRUE(has(run.err, "tamrel-daq: lost the broker at ")) << run.err;
    EXPECT_TRUE(has(run.err, ", 1 broker outage\n")) << run.err;
    ASSERT_FALSE(run.stats.empty());
    EXPECT_TRUE(has(run.stats.back().payload, "\"broker_outages\":1")) << run.stats.back().payload;
    EXPECT_TRUE(has(run.stats.back().payload, "\"spool_dropped\":0")) << run.stats.back().payload;
    EXPECT_TRUE(spool.entries().empty());  // the spool file has no name
}

TEST_F(MqttOutage, ASpoolSmallerThanTheOutageDropsTheOldestAndSaysSo)
{
    const Outage run = runAcrossAnOutage({"--mqtt-spool-memory", "2M"});
    EXPECT_EQ(run.exit.code, kFailure) << run.err;
    unsigned long long dropped = 0;
    unsigned long long batches = 0;
    const std::size_t at = run.err.find("tamrel-daq: the MQTT spool overflowed: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    ASSERT_EQ(std::sscanf(run.err.c_str() + at, "tamrel-daq: the MQTT spool overflowed: %llu samples in %llu batch",
                          &dropped, &batches),
              2)
        << run.err;
    EXPECT_GT(dropped, 0u);
    EXPECT_FALSE(has(run.err, "cannot write mqtt")) << "said once, in the publisher's words: " << run.err;
    std::set<unsigned long long> firsts;
    EXPECT_EQ(distinctSamples(run.batches, firsts) + dropped, run.received);
    ASSERT_FALSE(run.stats.empty());
    EXPECT_TRUE(has(run.stats.back().payload, "\"spool_dropped\":" + std::to_string(dropped)))
        << run.stats.back().payload;
}

// The emulator unplugged under a run without --reconnect: "failed", and why.
TEST_F(MqttStatus, AFailedRunLeavesFailedWithTheReason)
{
    const std::string link = (folder.path / "instrument").string();
    Emulator emulator({"--rate", "100", "--link", link});
    const DevNull rows;
    Tool tool(quietStream({"--port", link, "--mqtt", broker.url()}, rows));
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return !s.on("samples").empty(); }, 20.0));
    ASSERT_EQ(emulator.ask("unplug"), "ok unplug");
    EXPECT_EQ(tool.finish().code, kFailure) << tool.err;
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return has(s.on("status").back().payload, "failed"); }, 10.0))
        << tool.err;
    const std::string last = subscriber->on("status").back().payload;
    EXPECT_TRUE(has(last, "\"state\":\"failed\",")) << last;
    EXPECT_TRUE(has(last, "\"reason\":\"acquisition failed: ")) << last;
    emulator.stop();
}
#endif

// The broker gone for good: a run stopped by Ctrl-C waits for it no longer
// than --mqtt-drain-timeout, says what it did not get, and fails rather than
// calling itself interrupted.
TEST_F(MqttOutage, SamplesTheBrokerNeverGotMakeEvenAnInterruptedRunFail)
{
    const DevNull rows;
    Tool tool(quietStream({"--simulator", "--mqtt", broker.url(), "--mqtt-drain-timeout", "1"}, rows));
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return !s.on("samples").empty(); }, 20.0));
    broker.kill(SIGKILL);
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish().code, kFailure) << tool.err;
    EXPECT_TRUE(has(tool.err, "tamrel-daq: lost the broker at " + broker.url().substr(0, 7))) << tool.err;
    EXPECT_TRUE(has(tool.err, " samples before the time allowed\n")) << tool.err;
    EXPECT_TRUE(has(tool.err, "tamrel-daq: the broker did not acknowledge ")) << tool.err;
}

// Retained "online" for whoever subscribes later; "offline", the last
// will, once the tool is killed outright.
TEST_F(MqttStatus, OnlineIsRetainedAndTheLastWillSaysOfflineAfterKill9)
{
    const DevNull rows;
    Tool tool(quietStream({"--simulator", "--mqtt", broker.url()}, rows));
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return !s.on("samples").empty(); }, 20.0));

    Subscriber late(broker.port);
    ASSERT_TRUE(late.ready());
    ASSERT_TRUE(late.waitFor([](Subscriber &s) { return !s.on("status").empty(); }, 10.0));
    const Message online = late.on("status").front();
    EXPECT_TRUE(online.retained);
    EXPECT_EQ(online.topic, "lab/SIM-0001/status");
    EXPECT_TRUE(has(online.payload, "{\"state\":\"online\",\"serial\":\"SIM-0001\",")) << online.payload;
    EXPECT_TRUE(has(online.payload, "\"rate_hz\":4800,")) << online.payload;
    EXPECT_TRUE(has(online.payload, "\"start_utc\":\"20")) << online.payload;

    tool.signal(SIGKILL);
    EXPECT_EQ(tool.finish().signal, SIGKILL);
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return has(s.on("status").back().payload, "offline"); }, 10.0));
    EXPECT_EQ(subscriber->on("status").back().payload, "{\"state\":\"offline\",\"serial\":\"SIM-0001\"}");
}

}  // namespace
