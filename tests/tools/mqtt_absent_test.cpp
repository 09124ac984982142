// A build without libmosquitto: every --mqtt option says what is missing and
// which package adds it, with exit status 2, before anything is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace clitest;

TEST(MqttAbsent, EveryMqttOptionNamesThePackageThatAddsIt)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--mqtt", "mqtt://localhost/lab"},
        {"--mqtt-qos", "1"},
        {"--mqtt-spool-dir", "."},
    };
    for (const auto &options : cases) {
        std::vector<std::string> args{"stream", "--simulator", "--samples", "10"};
        args.insert(args.end(), options.begin(), options.end());
        Tool tool(args);
        EXPECT_EQ(tool.finish().code, kUsage) << options.front();
        EXPECT_EQ(tool.err, "tamrel-daq: this build has no MQTT support; install libmosquitto-dev and rebuild\n");
        EXPECT_TRUE(tool.out.empty());
    }
}

}  // namespace
