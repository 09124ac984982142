// The parts of stream --mqtt that need no broker: the URL, the spool (what
// it drops when full, and that it hands messages back in order from memory
// and from its file), and the payloads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "mqtt/payload.h"
#include "mqtt/spool.h"
#include "mqtt/url.h"

namespace {

using namespace tamrel::mqtt;

TEST(BrokerUrl, ReadsTheFormsAndRefusesTheRest)
{
    struct Case {
        const char *text;
        bool ok;
        bool tls;
        const char *user;
        const char *host;
        int port;
        const char *prefix;
    };
    const Case cases[] = {
        {"mqtt://broker/lab", true, false, "", "broker", 1883, "lab"},
        {"mqtts://broker/lab", true, true, "", "broker", 8883, "lab"},
        {"mqtt://rig@10.0.0.5:1884/plant/line-2/", true, false, "rig", "10.0.0.5", 1884, "plant/line-2"},
        {"mqtt://[::1]:1883/lab", true, false, "", "::1", 1883, "lab"},
        {"mqtt://broker", false, false, "", "", 0, ""},
        {"mqtt://broker/", false, false, "", "", 0, ""},
        {"mqtt:///lab", false, false, "", "", 0, ""},
        {"mqtt://broker:/lab", false, false, "", "", 0, ""},
        {"mqtt://broker:0/lab", false, false, "", "", 0, ""},
        {"mqtt://broker:65536/lab", false, false, "", "", 0, ""},
        {"mqtt://broker:12ab/lab", false, false, "", "", 0, ""},
        {"mqtt://broker/lab/+", false, false, "", "", 0, ""},
        {"mqtt://broker/lab/#", false, false, "", "", 0, ""},
        {"mqtt://broker/lab//rig", false, false, "", "", 0, ""},
        {"mqtt://@broker/lab", false, false, "", "", 0, ""},
        {"mqtt://rig:secret@broker/lab", false, false, "", "", 0, ""},
        {"tcp://broker/lab", false, false, "", "", 0, ""},
        {"", false, false, "", "", 0, ""},
    };
    for (const Case &c : cases) {
        std::string problem;
        const auto url = parseBrokerUrl(c.text, problem);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(problem.empty());
            continue;
        }
        EXPECT_EQ(url->tls, c.tls) << c.text;
        EXPECT_EQ(url->user, c.user) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->prefix, c.prefix) << c.text;
    }
    std::string problem;
    parseBrokerUrl("mqtt://rig:secret@broker/lab", problem);
    EXPECT_NE(problem.find("without a password"), std::string::npos) << problem;
    EXPECT_EQ(topicLevel("A/1+#"), "A_1__");
    EXPECT_EQ(topicLevel(""), "unknown");
}

std::string payload(int n, std::size_t size = 100)
{
    std::string p = "message " + std::to_string(n);
    p.resize(size, '.');
    return p;
}

// Sends the next message; its number, or -1 when none is left to send.
int sendNext(Spool &spool, std::uint64_t &sequence)
{
    std::string text;
    std::uint64_t samples = 0;
    if (!spool.nextUnsent(text, sequence, samples))
        return -1;
    spool.markSent(sequence);
    return std::stoi(text.substr(8));
}

TEST(Spool, FullInMemoryDropsTheOldestNeverSentAndCountsThem)
{
    Spool spool({450, 0}, -1);  // four messages of 100 bytes
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(spool.push(payload(i), 10));
    std::uint64_t first = 0;
    ASSERT_EQ(sendNext(spool, first), 0);  // on its way: never dropped
    for (int i = 3; i < 6; ++i)
        ASSERT_TRUE(spool.push(payload(i), 10));
    EXPECT_EQ(spool.droppedMessages(), 2u);
    EXPECT_EQ(spool.droppedSamples(), 20u);
    EXPECT_EQ(spool.samples(), 40u);
    // Lost with the connection: it goes again, first.
    spool.unsendAll();
    std::vector<int> order;
    std::uint64_t sequence = 0;
    for (int n; (n = sendNext(spool, sequence)) >= 0;)
        order.push_back(n);
    EXPECT_EQ(order, (std::vector<int>{0, 3, 4, 5}));
    // Each one held was sent once and may have arrived: those are kept
    // (even after another lost connection), and a new one finds no room.
    spool.unsendAll();
    ASSERT_TRUE(spool.push(payload(6), 10));
    EXPECT_EQ(spool.droppedSamples(), 30u);
    EXPECT_EQ(spool.samples(), 40u);
    // One larger than the whole spool is dropped itself.
    ASSERT_TRUE(spool.push(payload(9, 1000), 7));
    EXPECT_EQ(spool.droppedSamples(), 37u);
}

TEST(Spool, SpillsToItsFileAndHandsBackInOrderThenReusesTheFile)
{
    const int fd = Spool::openFile(std::filesystem::temp_directory_path().string());
    ASSERT_GE(fd, 0);
    Spool spool({250, 500}, fd);  // two in memory, five in the file
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(spool.push(payload(i), 1));
    EXPECT_EQ(spool.bytesInMemory(), 200u);
    EXPECT_EQ(spool.bytesInFile(), 500u);
    EXPECT_EQ(spool.droppedMessages(), 0u);
    ASSERT_TRUE(spool.push(payload(7), 1));  // full: the oldest goes
    EXPECT_EQ(spool.droppedMessages(), 1u);

    std::vector<int> order;
    for (int round = 0; round < 3; ++round) {
        // Acknowledged in order, a few at a time, while new ones arrive.
        std::vector<std::uint64_t> sent;
        for (int k = 0; k < 3; ++k) {
            std::uint64_t sequence = 0;
            const int n = sendNext(spool, sequence);
            if (n < 0)
                break;
            order.push_back(n);
            sent.push_back(sequence);
        }
        for (std::uint64_t s : sent)
            EXPECT_EQ(spool.acknowledge(s), 1u);
        ASSERT_TRUE(spool.push(payload(8 + round), 1));
    }
    std::uint64_t sequence = 0;
    for (int n; (n = sendNext(spool, sequence)) >= 0;) {
        order.push_back(n);
        spool.acknowledge(sequence);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(spool.empty());
    EXPECT_EQ(spool.bytesInFile(), 0u);
    EXPECT_EQ(spool.droppedMessages(), 1u);
}

TEST(Spool, FullFileDropsOnlyWhatItMustWhenItsOldestWasSent)
{
    const int fd = Spool::openFile(std::filesystem::temp_directory_path().string());
    ASSERT_GE(fd, 0);
    Spool spool({0, 500}, fd);  // five in the file, none in memory
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(spool.push(payload(i), 1));
    std::uint64_t sequence = 0;
    ASSERT_EQ(sendNext(spool, sequence), 0);
    spool.unsendAll();  // lost with the connection: the oldest may have arrived
    // The oldest was sent, so it stays; it must not keep the file's room
    // from the ones behind it.
    ASSERT_TRUE(spool.push(payload(5), 1));
    EXPECT_EQ(spool.droppedMessages(), 0u);
    EXPECT_EQ(spool.messages(), 6u);
    // Now the file is full of messages never sent: one of those goes.
    ASSERT_TRUE(spool.push(payload(6), 1));
    EXPECT_EQ(spool.droppedMessages(), 1u);
    EXPECT_EQ(spool.messages(), 6u);

    std::vector<int> order;
    for (int n; (n = sendNext(spool, sequence)) >= 0;) {
        order.push_back(n);
        EXPECT_EQ(spool.acknowledge(sequence), 1u);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(spool.empty());
    EXPECT_EQ(spool.bytesInMemory(), 0u);
    EXPECT_EQ(spool.bytesInFile(), 0u);
}

// A message that cannot be read back from the file is dropped and said,
// rather than holding back the ones behind it.
TEST(Spool, AMessageTheFileLostIsDroppedAndTheRestGoOn)
{
    const int fd = Spool::openFile(std::filesystem::temp_directory_path().string());
    ASSERT_GE(fd, 0);
    const int sameFile = ::dup(fd);
    ASSERT_GE(sameFile, 0);
    Spool spool({100, 500}, fd);  // one in memory, the rest in the file
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(spool.push(payload(i), 10));
    ASSERT_EQ(::ftruncate(sameFile, 0), 0);
    ::close(sameFile);

    std::uint64_t first = 0;
    ASSERT_EQ(sendNext(spool, first), 0);
    std::uint64_t sequence = 0;
    EXPECT_EQ(sendNext(spool, sequence), -1);
    EXPECT_EQ(spool.droppedMessages(), 2u);
    EXPECT_EQ(spool.droppedSamples(), 20u);
    EXPECT_EQ(spool.takeReadError(), EIO);
    EXPECT_EQ(spool.takeReadError(), 0);
    EXPECT_EQ(spool.acknowledge(first), 10u);
    ASSERT_TRUE(spool.push(payload(3), 10));
    EXPECT_EQ(sendNext(spool, sequence), 3);
}

const Timeline kTimeline{1'765'900'000'000'000'000, 0.5, 4800.0};

Batch sampleBatch()
{
    Batch batch;
    batch.firstIndex = 2400;
    batch.samples = {{0.5, 12.5, 1048576, 0},
                     {0.5 + 1.0 / 4800, -0.25, -20, 2},
                     {0.5 + 2.0 / 4800, std::numeric_limits<double>::quiet_NaN(), 8388607, 16}};
    return batch;
}

TEST(Payload, JsonHoldsTheBatchWithItsUtcStart)
{
    std::string out;
    Encoder(Format::Json, kTimeline, "A1", "N").encode(sampleBatch(), out);
    EXPECT_EQ(out, "{\"t0_ns\":1765900000000000000,\"rate_hz\":4800,\"first_index\":2400,"
                   "\"time_s\":[0.5,0.5002083333333334,0.5004166666666666],\"value\":[12.5,-0.25,null],"
                   "\"raw\":[1048576,-20,8388607],\"flags\":[0,2,16]}");
}

TEST(Payload, LineProtocolEscapesTagsAndLeavesOutAValueThatIsNotFinite)
{
    std::string out;
    Encoder(Format::Influx, kTimeline, "A 1,x=y", "kN").encode(sampleBatch(), out);
    EXPECT_EQ(out, "rx7200,serial=A\\ 1\\,x\\=y,unit=kN value=12.5,raw=1048576i,flags=0i 1765900000000000000\n"
                   "rx7200,serial=A\\ 1\\,x\\=y,unit=kN value=-0.25,raw=-20i,flags=2i 1765900000000208333\n"
                   "rx7200,serial=A\\ 1\\,x\\=y,unit=kN raw=8388607i,flags=16i 1765900000000416667\n");
    // A newline or carriage return in a tag becomes an escaped space.
    EXPECT_EQ(escapeTag("A\nB C\r\\"), "A\\ B\\ C\\ \\\\");
}

}  // namespace
