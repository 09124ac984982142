// Publishing flat out to a broker on this host: samples per second the broker
// acknowledged, from batches handed over by the recording (the encoding, the
// spool, libmosquitto and the broker included). Starts its own mosquitto on a
// free loopback port; nobody subscribes, so the broker only takes and acknowledges.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mqtt/publisher.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel::mqtt;

// Measures a closed loop: batches go to a Publisher only while few enough are unacknowledged, and
// a round ends when the publisher's counts show all of its batches acknowledged. One mosquitto
// process serves every case, while each call of publishFlatOut() makes its own Publisher. That
// publisher is launched, has its first status confirmed and is given a timeline before the first
// batch is handed over. Its closing status and the wait for it to drain come after the timed loop.
constexpr double kRateHz = 38400.0;
constexpr std::size_t kBatchSamples = 4096;
constexpr std::uint64_t kBatchesPerRound = 256;  // about a million samples
constexpr std::uint64_t kOutstanding = 64;       // batches handed over and not yet acknowledged

// Binding with port 0 lets the kernel choose an unused port, which getsockname() reads back; the
// socket is closed again so that mosquitto can listen on that number.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// mosquitto on 127.0.0.1 for the whole run.
struct Broker {
    // pid stays -1 when the folder cannot be made or mosquitto cannot be run from this path;
    // publishFlatOut() takes that as the sign to skip.
    Broker()
    {
        std::string pattern = (fs::temp_directory_path() / "mqtt-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()) || ::access("/usr/sbin/mosquitto", X_OK) != 0)
            return;
        folder = pattern;
        port = freePort();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the child reads it. Started as root, mosquitto would switch to another account unless
        // the configuration names root; max_inflight_messages 0 lifts its limit on messages under
        // way.
        std::ofstream(folder / "mosquitto.conf") << (::geteuid() == 0 ? "user root\n" : "")
                                                 << "log_dest none\nmax_inflight_messages 0\nlistener " << port
                                                 << " 127.0.0.1\nallow_anonymous true\n";
        // The parent sleeps 300 ms after the fork to give the broker time to open its listener.
        // The child becomes mosquitto or, if that fails, leaves through _exit(), which does not
        // run the exit handlers and static destructors it inherited.
        pid = ::fork();
        if (pid == 0) {
            const std::string conf = (folder / "mosquitto.conf").string();
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDERR_FILENO);
            ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::poll(nullptr, 0, 300);
    }
    ~Broker()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!folder.empty())
            fs::remove_all(folder);
    }
    fs::path folder;
    int port = 0;
    pid_t pid = -1;
};

Batch batchAt(std::uint64_t index)
{
    Batch batch;
    batch.firstIndex = index;
    batch.samples.resize(kBatchSamples);
    for (std::size_t i = 0; i < kBatchSamples; ++i) {
        const double t = static_cast<double>(index + i) / kRateHz;
        batch.samples[i] = {t, 100.0 * std::sin(t) + 0.001 * static_cast<double>(i % 97),
                            static_cast<std::int32_t>(1000000 * std::sin(t)), 0};
    }
    return batch;
}

void publishFlatOut(benchmark::State &state, Format format)
{
    // Made on the first call and kept for all later ones, whatever their QoS or format; its
    // destructor stops mosquitto when the program exits.
    static Broker broker;
    if (broker.pid <= 0) {
        state.SkipWithError("mosquitto is missing (Debian: mosquitto)");
        return;
    }
    PublisherSettings s;
    s.link.url.host = "127.0.0.1";
    s.link.url.port = broker.port;
    s.link.url.prefix = "bench";
    s.link.clientId = "publish-bench";
    s.link.willTopic = "bench/B1/status";
    s.link.willPayload = "{\"state\":\"offline\"}";
    s.qos = static_cast<int>(state.range(0));
    s.format = format;
    s.samplesTopic = "bench/B1/samples";
    s.statusTopic = "bench/B1/status";
    s.statsTopic = "bench/B1/stats";
    s.spoolLimits = {std::uint64_t{256} << 20, 0};
    s.serial = "B1";
    s.unit = "N";
    Publisher publisher(s);
    publisher.launch("{\"state\":\"online\"}");
    std::string why;
    if (!publisher.awaitFirstStatus(why, [] { return false; })) {
        state.SkipWithError(("cannot publish: " + why).c_str());
        return;
    }
    publisher.setTimeline({1'765'900'000'000'000'000, 0.0, kRateHz});
    // Made once: encoding is part of what is measured, making samples is not.
    const Batch model = batchAt(0);
    std::uint64_t handed = 0;
    for (auto _ : state) {
        // The round before ended with everything handed over also acknowledged, so each round
        // covers exactly 256 batches: the first runs from 0 to 256, the second to 512.
        const std::uint64_t target = handed + kBatchesPerRound;
        while (true) {
            const PublisherCounts c = publisher.counts();
            // Counts whole batches only: 10,000 acknowledged samples make 2.
            const std::uint64_t acknowledged = c.acknowledgedSamples / kBatchSamples;
            if (acknowledged >= target)
                break;
            // With 64 batches open, or the round's last one handed over, the thread sleeps 1 ms
            // and looks at the counts again.
            if (handed < target && handed - acknowledged < kOutstanding) {
                // This copy is part of the timed work. Only the first index moves on, so batch 3
                // starts at 12288; the samples repeat.
                Batch batch = model;
                batch.firstIndex = handed * kBatchSamples;
                publisher.hand(std::move(batch));
                ++handed;
            } else {
                ::poll(nullptr, 0, 1);
            }
        }
    }
    const PublisherCounts c = publisher.counts();
    state.counters["dropped"] = static_cast<double>(c.droppedSamples);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchesPerRound * kBatchSamples));
    publisher.finish("{\"state\":\"stopped\"}");
    publisher.awaitDrained(10.0, [] { return false; });
}

void BM_PublishJson(benchmark::State &state) { publishFlatOut(state, Format::Json); }
void BM_PublishInflux(benchmark::State &state) { publishFlatOut(state, Format::Influx); }

// The broker works in a process of its own and this thread sleeps between looks, so its processor
// time would miss much of what a round takes.
BENCHMARK(BM_PublishJson)->ArgName("qos")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishInflux)->ArgName("qos")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
