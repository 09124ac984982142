// The instrument's faults through the C interface, one row each, on the
// emulated instrument: in memory where the fault needs no real terminal, on a
// pseudo-terminal where it does. Every row states the call that reports the
// fault and its status, how long the report may take (the documented bound
// plus a small margin), that the samples the instrument sent before the fault
// are all read before the report, that the instrument can be opened again
// afterwards, and that the row leaves no descriptor and no thread behind.
// The time-outs are the library's real ones, so rows wait only as long as
// the behaviour takes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/frame.h"
#include "api/session.h"
#include "frames/frame_encoders.h"
#include "instrument.h"
#include "protocol/commands.h"
#include "pty_server.h"
#include "rx7200/source.h"
#include "tamrel_daq.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using namespace tamrel;
using namespace tamrel::emulator;
using namespace tamrel::rx7200;
using Clock = std::chrono::steady_clock;

// Bounds on how long a fault may take to be reported: the documented limit
// plus room for the stop path, a busy machine and the sanitizers.
constexpr auto kPrompt = 1s;                    // reported at once
constexpr auto kReplyBound = 2s + 1s;           // one command's reply time-out
constexpr auto kSilenceBound = 5s + 1500ms;     // the stream's silence limit
// The stop and its retry, both unanswered, each followed by a drain of the
// stream that does not go quiet.
constexpr auto kStopRetryBound = 2 * (2s + 250ms) + 1500ms;
constexpr auto kProcessBound = 20s;             // a helper process starts, opens and exits

// Environment of the helper process that opens a port on behalf of a row.
constexpr const char *kChildPort = "TAMREL_DAQ_FAULT_MATRIX_PORT";
constexpr const char *kChildUid = "TAMREL_DAQ_FAULT_MATRIX_UID";
constexpr int kChildCannotDrop = 100;

// ---------------------------------------------------------------------------
// What the process holds

std::size_t entriesOf(const char *directory)
{
    std::size_t n = 0;
    if (DIR *d = ::opendir(directory)) {
        while (const dirent *e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

struct Footprint {
    std::size_t fds = 0;  // the directory's own descriptor included, on both sides
    std::size_t threads = 0;
    bool operator==(const Footprint &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Footprint &f)
{
    return out << f.fds << " fds, " << f.threads << " threads";
}

Footprint footprint()
{
    // ThreadSanitizer's runtime starts a thread of its own with the
    // process's first thread: start one before the first count, so that the
    // runtime's thread is in every count alike.
    static const bool runtimeStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeStarted;
    return {entriesOf("/proc/self/fd"), entriesOf("/proc/self/task")};
}

// A joined thread may linger in /proc for a moment: waits (bounded) until the
// footprint is back to `before`, and returns the last one seen.
Footprint settledFootprint(const Footprint &before)
{
    Footprint now = footprint();
    for (const auto until = Clock::now() + 5s; !(now == before) && Clock::now() < until; now = footprint())
        std::this_thread::sleep_for(5ms);
    return now;
}

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether thread tid of this process is asleep in the kernel (state S).
bool asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

// ---------------------------------------------------------------------------
// The emulated instrument and sessions on it

enum class Medium { Memory, Terminal };
enum class Stream { Paced, Manual };  // frames as time passes, or only when the row emits them

class Bench {
public:
    Bench(Medium m, Stream s, Config c = {}) : medium(m), config(std::move(c)) { plug(s); }
    ~Bench()
    {
        server.reset();
        instrument->setPaced(false);
    }

    int32_t open(TamrelDaqHandle *h) const
    {
        if (medium == Medium::Terminal)
            return tamrel_daq_open(server->path().c_str(), h);
        api::clearLastError();
        *h = nullptr;
        return api::guarded([&] {
            auto source = std::make_unique<rx7200::Source>(connect(instrument), SerialEndpoint{"memory", ""}, false);
            *h = api::createSession(std::move(source), "emulator://memory").release();
            return int32_t{TAMREL_DAQ_OK};
        });
    }

    const std::string &path() const { return server->path(); }

    // A new instrument in place of one that hung up for good.
    void replug()
    {
        server.reset();
        instrument->setPaced(false);
        plug(Stream::Paced);
    }

    // The instrument behaves again and streams as time passes.
    void heal()
    {
        instrument->clearFaults();
        instrument->setPaced(true);
    }

    const Medium medium;
    const Config config;
    std::shared_ptr<Instrument> instrument;
    std::unique_ptr<PtyServer> server;

private:
    void plug(Stream s)
    {
        instrument = std::make_shared<Instrument>(config);
        if (medium == Medium::Terminal)
            server = std::make_unique<PtyServer>(instrument);  // paced
        if (s == Stream::Paced)
            instrument->setPaced(true);
        else
            instrument->setPaced(false);
    }
};

struct Session {
    Session() = default;
    ~Session() { close(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    void close()
    {
        tamrel_daq_close(h);
        h = nullptr;
    }
    TamrelDaqHandle h = nullptr;
};

struct Reading {
    int32_t status = TAMREL_DAQ_OK;
    std::string message;
    std::uint64_t samples = 0;
    std::uint64_t gaps = 0;  // samples flagged TAMREL_DAQ_SAMPLE_GAP
    std::uint64_t firstGapAt = 0;
    Clock::time_point at;  // when the reading ended
};

// Reads until `enough` samples arrived or a read fails, each read waiting up
// to `waitMs`; bounded in reads. `from` numbers the samples for firstGapAt.
Reading readSamples(TamrelDaqHandle h, std::uint64_t enough, std::uint32_t waitMs = 1000, std::uint64_t from = 0)
{
    Reading r;
    TamrelDaqSample buffer[512];
    for (int reads = 0; reads < 4000 && r.samples < enough; ++reads) {
        uint32_t count = 0;
        r.status = tamrel_daq_read(h, buffer, 512, &count, waitMs);
        if (r.status != TAMREL_DAQ_OK) {
            r.message = tamrel_daq_last_error();
            break;
        }
        if (waitMs == 0 && count == 0)
            break;
        for (uint32_t i = 0; i < count; ++i) {
            if (buffer[i].flags & TAMREL_DAQ_SAMPLE_GAP) {
                if (r.gaps++ == 0)
                    r.firstGapAt = from + r.samples + i;
            }
        }
        r.samples += count;
    }
    r.at = Clock::now();
    return r;
}

// Reads until a read fails: what a caller sees of a fault in the stream.
Reading readToTheFault(TamrelDaqHandle h)
{
    return readSamples(h, UINT64_MAX);
}

TamrelDaqStats statsOf(TamrelDaqHandle h)
{
    TamrelDaqStats s{};
    EXPECT_EQ(tamrel_daq_get_stats(h, &s), TAMREL_DAQ_OK);
    return s;
}

bool acquiring(TamrelDaqHandle h)
{
    TamrelDaqInfo info{};
    EXPECT_EQ(tamrel_daq_get_info(h, &info), TAMREL_DAQ_OK);
    return info.acquiring != 0;
}

double rateOf(TamrelDaqHandle h)
{
    double rate = 0.0;
    EXPECT_EQ(tamrel_daq_get_sample_rate(h, &rate), TAMREL_DAQ_OK);
    return rate;
}

// Opens `path` from a helper process (this test program, running only the
// helper below), as user `uid` when it is given; returns the status it saw,
// or kChildCannotDrop when it could not become that user.
int32_t openFromAnotherProcess(const std::string &path, const char *uid = nullptr)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildPort) + "=" + path);
    if (uid)
        env.push_back(std::string(kChildUid) + "=" + uid);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=FaultMatrixHelper.DISABLED_OpensThePortItIsGiven";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string quiet = "--gtest_brief=1";
    char *argv[] = {self.data(), filter.data(), disabled.data(), quiet.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return TAMREL_DAQ_ERR_UNKNOWN;
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0) {
    }
    if (!WIFEXITED(wstatus))
        return TAMREL_DAQ_ERR_UNKNOWN;
    const int code = WEXITSTATUS(wstatus);
    return code == kChildCannotDrop ? kChildCannotDrop : -code;
}

// ---------------------------------------------------------------------------
// The matrix

// What a row's fault led to.
struct Outcome {
    int32_t status = TAMREL_DAQ_OK;       // of the call that reported it
    std::string message;
    Clock::duration took{};               // from the fault to that report
    std::uint64_t sentBeforeFault = 0;    // samples the instrument sent (or the session queued) before it
    std::uint64_t readBeforeReport = 0;   // samples read from the start until the report
};

enum class Afterwards {
    Reopen,  // the instrument comes back, the session closes, the port opens and streams again
    Replug,  // the instrument is gone: a replugged one opens
    Nothing, // there was no instrument
};

struct Row {
    const char *name;
    Medium medium;
    Stream stream;
    const char *call;     // the call that reports the fault
    int32_t status;       // its status
    const char *message;  // a part of the last error, or nullptr for any non-empty text
    Clock::duration bound;
    std::function<Outcome(Bench &, Session &)> fault;
    Afterwards afterwards = Afterwards::Reopen;
};

// Starts and reads until `n` samples were read; returns how many.
std::uint64_t startAndRead(Session &s, std::uint64_t n)
{
    EXPECT_EQ(tamrel_daq_start(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    const Reading r = readSamples(s.h, n);
    EXPECT_EQ(r.status, TAMREL_DAQ_OK) << r.message;
    return r.samples;
}

// Emits `frames` sample frames by hand and reads them all.
std::uint64_t emitAndRead(Bench &b, Session &s, std::size_t frames)
{
    b.instrument->emitFrames(frames);
    const Reading r = readSamples(s.h, frames * b.instrument->samplesPerFrame());
    EXPECT_EQ(r.status, TAMREL_DAQ_OK) << r.message;
    return r.samples;
}

// A fault in the stream: `inject` makes it; the reads that follow report it.
Outcome streamFault(Session &s, std::uint64_t readBefore, const std::function<std::uint64_t()> &inject)
{
    Outcome o;
    const Clock::time_point t0 = Clock::now();
    o.sentBeforeFault = inject();
    const Reading r = readToTheFault(s.h);
    o.status = r.status;
    o.message = r.message;
    o.took = r.at - t0;
    o.readBeforeReport = readBefore + r.samples;
    EXPECT_FALSE(acquiring(s.h));
    return o;
}

// The stream stops without a word, the instrument still on.
Outcome silence(Bench &b, Session &s)
{
    const std::uint64_t before = startAndRead(s, 200);
    return streamFault(s, before, [&] {
        b.instrument->setPaced(false);
        return b.instrument->samplesEmitted();
    });
}

// Frames 0-9 arrive and are read, frames 10-14 are sent and `wrong` follows.
Outcome manualStreamFault(Bench &b, Session &s, const std::function<void()> &wrong)
{
    EXPECT_EQ(tamrel_daq_start(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    const std::uint64_t before = emitAndRead(b, s, 10);
    return streamFault(s, before, [&] {
        b.instrument->emitFrames(5);
        const std::uint64_t sent = b.instrument->samplesEmitted();
        wrong();
        b.instrument->emitFrames(3);
        return sent;
    });
}

// A control call that fails: timed from just before it.
Outcome controlFault(const std::function<int32_t()> &call)
{
    Outcome o;
    const Clock::time_point t0 = Clock::now();
    o.status = call();
    o.took = Clock::now() - t0;
    o.message = tamrel_daq_last_error();
    return o;
}

// Samples queued before a failed control call are all still readable after it.
void readTheRest(Session &s, Outcome &o, std::uint64_t readBefore)
{
    o.sentBeforeFault = statsOf(s.h).samples_total;
    const Reading rest = readSamples(s.h, UINT64_MAX, 0);
    o.readBeforeReport = readBefore + rest.samples;
}

// Acquisition whose stop the instrument never answers.
Outcome unansweredStop(Bench &b, Session &s)
{
    const std::uint64_t before = startAndRead(s, 200);
    b.instrument->silence(CMD_STOP_SAMPLING);
    b.instrument->silence(CMD_STOP_KEEP_EXCITATION);
    Outcome o = controlFault([&] { return tamrel_daq_stop(s.h); });
    readTheRest(s, o, before);
    EXPECT_FALSE(acquiring(s.h));
    return o;
}

std::vector<std::uint8_t> halfASampleFrame(const Bench &b)
{
    SampleFrame f;
    f.electrical = b.instrument->electricalFormat();
    const auto n = static_cast<std::uint8_t>(b.instrument->samplesPerFrame());
    f.header = frames::sampleHeader(n);
    f.count = n;
    f.sequence = 999;
    std::vector<std::uint8_t> bytes = frames::encodeSamples(f, 1);
    bytes.resize(bytes.size() / 2);
    return bytes;
}

const Row kRows[] = {
    {"UnplugMidStream", Medium::Terminal, Stream::Paced, "tamrel_daq_read", TAMREL_DAQ_ERR_FAILED, kHungUp, kPrompt,
     [](Bench &b, Session &s) {
         const std::uint64_t before = startAndRead(s, 200);
         return streamFault(s, before, [&] {
             b.instrument->hangUp();
             return b.instrument->samplesEmitted();
         });
     },
     Afterwards::Replug},
    {"SilenceWithTheStopAnswered", Medium::Memory, Stream::Paced, "tamrel_daq_read", TAMREL_DAQ_ERR_FAILED,
     "RX7200 连续 5 秒未收到有效采样", kSilenceBound, silence},
    // The failure reaches the reader at the silence limit; stopping the
    // instrument comes after, and closing tries again.
    {"SilenceWithTheStopUnanswered", Medium::Memory, Stream::Paced, "tamrel_daq_read", TAMREL_DAQ_ERR_FAILED,
     "RX7200 连续 5 秒未收到有效采样", kSilenceBound,
     [](Bench &b, Session &s) {
         b.instrument->silence(CMD_STOP_SAMPLING);
         b.instrument->silence(CMD_STOP_KEEP_EXCITATION);
         return silence(b, s);
     }},
    {"GarbageInTheStream", Medium::Memory, Stream::Manual, "tamrel_daq_read", TAMREL_DAQ_ERR_FAILED, nullptr, kPrompt,
     [](Bench &b, Session &s) {
         return manualStreamFault(b, s, [&] { b.instrument->injectBytes({0x00, 0x13, 0x37, 0xFF, 0x42, 0x00, 0x7E}); });
     }},
    // The half frame swallows the front of the next one: malformed data,
    // which classifies as an argument error.
    {"TruncatedFrame", Medium::Memory, Stream::Manual, "tamrel_daq_read", TAMREL_DAQ_ERR_INVALID_ARGUMENT, nullptr,
     kPrompt,
     [](Bench &b, Session &s) {
         return manualStreamFault(b, s, [&] { b.instrument->injectBytes(halfASampleFrame(b)); });
     }},
    {"LostFrame", Medium::Memory, Stream::Manual, "tamrel_daq_read", TAMREL_DAQ_ERR_FAILED, "RX7200 采样帧丢失 1 帧",
     kPrompt, [](Bench &b, Session &s) { return manualStreamFault(b, s, [&] { b.instrument->dropFrames(1); }); }},
    {"DuplicatedFrame", Medium::Memory, Stream::Manual, "tamrel_daq_read", TAMREL_DAQ_ERR_FAILED,
     "Duplicate or reversed sample frame sequence", kPrompt,
     [](Bench &b, Session &s) { return manualStreamFault(b, s, [&] { b.instrument->repeatFrame(); }); }},
    // Refused while samples of the last run still wait: they stay readable,
    // and the rate stays what it was.
    {"RefusedRate", Medium::Memory, Stream::Paced, "tamrel_daq_set_sample_rate", TAMREL_DAQ_ERR_FAILED,
     "RX7200 拒绝命令 3，错误码 2", kPrompt,
     [](Bench &b, Session &s) {
         const std::uint64_t before = startAndRead(s, 200);
         EXPECT_EQ(tamrel_daq_stop(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
         b.instrument->refuse(CMD_SET_SAMPLE_RATE, kRefusedArgument);
         Outcome o = controlFault([&] { return tamrel_daq_set_sample_rate(s.h, 1200.0); });
         EXPECT_EQ(rateOf(s.h), 4800.0);
         EXPECT_EQ(b.instrument->status().rateMilliHz, 4800000u);
         readTheRest(s, o, before);
         return o;
     }},
    {"RefusedStart", Medium::Memory, Stream::Paced, "tamrel_daq_start", TAMREL_DAQ_ERR_FAILED,
     "RX7200 拒绝命令 1，错误码 3", kPrompt,
     [](Bench &b, Session &s) {
         b.instrument->refuse(CMD_START_SAMPLING, kRefusedBusy);
         Outcome o = controlFault([&] { return tamrel_daq_start(s.h); });
         EXPECT_FALSE(acquiring(s.h));
         EXPECT_FALSE(b.instrument->status().excitationOn);
         return o;
     }},
    {"UnansweredStart", Medium::Memory, Stream::Paced, "tamrel_daq_start", TAMREL_DAQ_ERR_TIMEOUT, "应答超时",
     kReplyBound,
     [](Bench &b, Session &s) {
         b.instrument->silence(CMD_START_SAMPLING, 1);
         Outcome o = controlFault([&] { return tamrel_daq_start(s.h); });
         EXPECT_FALSE(acquiring(s.h));
         EXPECT_FALSE(b.instrument->status().excitationOn);
         return o;
     }},
    {"UnansweredRate", Medium::Memory, Stream::Paced, "tamrel_daq_set_sample_rate", TAMREL_DAQ_ERR_TIMEOUT,
     "应答超时", kReplyBound,
     [](Bench &b, Session &s) {
         b.instrument->silence(CMD_SET_SAMPLE_RATE, 1);
         Outcome o = controlFault([&] { return tamrel_daq_set_sample_rate(s.h, 1200.0); });
         EXPECT_EQ(rateOf(s.h), 4800.0);
         return o;
     }},
    // A stop the instrument never took is a failure, not a success two
    // seconds late; closing tries the stop again.
    {"UnansweredStop", Medium::Memory, Stream::Paced, "tamrel_daq_stop", TAMREL_DAQ_ERR_TIMEOUT,
     "did not acknowledge the stop",
     kStopRetryBound, unansweredStop},
    // ...and the next start stops it first, then streams.
    {"UnansweredStopThenStart", Medium::Memory, Stream::Paced, "tamrel_daq_stop", TAMREL_DAQ_ERR_TIMEOUT,
     "did not acknowledge the stop", kStopRetryBound,
     [](Bench &b, Session &s) {
         Outcome o = unansweredStop(b, s);
         b.heal();
         EXPECT_EQ(tamrel_daq_start(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
         const Reading again = readSamples(s.h, 200);
         EXPECT_EQ(again.status, TAMREL_DAQ_OK) << again.message;
         EXPECT_EQ(tamrel_daq_stop(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
         EXPECT_FALSE(b.instrument->status().running);
         return o;
     }},
    {"SecondOpenInThisProcess", Medium::Terminal, Stream::Paced, "tamrel_daq_open", TAMREL_DAQ_ERR_BUSY, "占用",
     kPrompt,
     [](Bench &b, Session &s) {
         Session second;
         Outcome o = controlFault([&] { return b.open(&second.h); });
         EXPECT_EQ(second.h, nullptr);
         // The first session is untouched.
         const std::uint64_t read = startAndRead(s, 100);
         EXPECT_GE(read, 100u);
         return o;
     }},
    {"SecondOpenFromAnotherProcess", Medium::Terminal, Stream::Paced, "tamrel_daq_open (another process)",
     TAMREL_DAQ_ERR_BUSY, "", kProcessBound,
     [](Bench &b, Session &s) {
         Outcome o = controlFault([&] { return openFromAnotherProcess(b.path()); });
         o.message.clear();  // the other process's text stays there
         EXPECT_GE(startAndRead(s, 100), 100u);
         EXPECT_EQ(tamrel_daq_stop(s.h), TAMREL_DAQ_OK);
         s.close();
         // Released, the port opens from the other process too.
         EXPECT_EQ(openFromAnotherProcess(b.path()), TAMREL_DAQ_OK);
         return o;
     }},
    // The status of a port that is no terminal stays BUSY, as its text says.
    {"DevNullIsNoTerminal", Medium::Terminal, Stream::Paced, "tamrel_daq_open", TAMREL_DAQ_ERR_BUSY,
     "无法锁定 RX7200 串口（Linux 错误 25", kPrompt,
     [](Bench &, Session &) {
         Session other;
         Outcome o = controlFault([&] { return tamrel_daq_open("/dev/null", &other.h); });
         EXPECT_EQ(other.h, nullptr);
         return o;
     },
     Afterwards::Nothing},
    {"RegularFileIsNoTerminal", Medium::Terminal, Stream::Paced, "tamrel_daq_open", TAMREL_DAQ_ERR_BUSY,
     "无法锁定 RX7200 串口（Linux 错误 25", kPrompt,
     [](Bench &, Session &) {
         std::string path = (std::filesystem::temp_directory_path() / "tamrel-daq-not-a-port-XXXXXX").string();
         const int fd = ::mkstemp(path.data());
         EXPECT_GE(fd, 0);
         ::close(fd);
         Session other;
         Outcome o = controlFault([&] { return tamrel_daq_open(path.c_str(), &other.h); });
         EXPECT_EQ(other.h, nullptr);
         ::unlink(path.c_str());
         return o;
     },
     Afterwards::Nothing},
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, IsReportedInTimeAfterWhatCameBeforeAndLeavesNothingBehind)
{
    const Row &row = GetParam();
    const Footprint before = footprint();
    {
        Bench bench(row.medium, row.stream);
        Session session;
        if (row.afterwards != Afterwards::Nothing) {
            ASSERT_EQ(bench.open(&session.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        }
        const Outcome o = row.fault(bench, session);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(o.status, row.status) << row.call << ": " << o.message;
        if (row.message)
            EXPECT_NE(o.message.find(row.message), std::string::npos) << row.call << ": " << o.message;
        else
            EXPECT_FALSE(o.message.empty()) << row.call;
        EXPECT_LE(o.took, row.bound) << row.call << " took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count() << " ms";
        EXPECT_EQ(o.readBeforeReport, o.sentBeforeFault) << "samples read vs. sent before the fault";

        switch (row.afterwards) {
        case Afterwards::Nothing:
            break;
        case Afterwards::Replug:
            session.close();
            bench.replug();
            break;
        case Afterwards::Reopen:
            bench.heal();
            session.close();
            // Closing leaves the instrument at rest.
            EXPECT_FALSE(bench.instrument->status().running);
            EXPECT_FALSE(bench.instrument->status().excitationOn);
            break;
        }
        if (row.afterwards != Afterwards::Nothing) {
            Session again;
            ASSERT_EQ(bench.open(&again.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
            EXPECT_GE(startAndRead(again, 100), 100u);
            EXPECT_EQ(tamrel_daq_stop(again.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        }
    }
    EXPECT_EQ(settledFootprint(before), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

// A port the user may not open: refused for that reason, not as busy. Root
// opens any file, so as root an unprivileged helper process tries it.
TEST(FaultMatrixRows, NoPermissionOnThePort)
{
    const Footprint before = footprint();
    {
        Bench bench(Medium::Terminal, Stream::Paced);
        struct stat st{};
        ASSERT_EQ(::stat(bench.path().c_str(), &st), 0);
        ASSERT_EQ(::chmod(bench.path().c_str(), 0), 0);
        int32_t status = TAMREL_DAQ_OK;
        std::string message;
        const Clock::time_point t0 = Clock::now();
        if (::geteuid() == 0) {
            status = openFromAnotherProcess(bench.path(), "65534");
            if (status == kChildCannotDrop) {
                ::chmod(bench.path().c_str(), st.st_mode & 07777);
                GTEST_SKIP() << "running as root and unable to become an unprivileged user";
            }
            EXPECT_LE(Clock::now() - t0, kProcessBound);
        } else {
            Session s;
            status = tamrel_daq_open(bench.path().c_str(), &s.h);
            message = tamrel_daq_last_error();
            EXPECT_LE(Clock::now() - t0, kPrompt);
            EXPECT_NE(message.find("权限不足"), std::string::npos) << message;
            EXPECT_EQ(s.h, nullptr);
        }
        EXPECT_EQ(status, TAMREL_DAQ_ERR_FAILED) << message;

        ASSERT_EQ(::chmod(bench.path().c_str(), st.st_mode & 07777), 0);
        Session again;
        ASSERT_EQ(bench.open(&again.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        EXPECT_GE(startAndRead(again, 100), 100u);
    }
    EXPECT_EQ(settledFootprint(before), before);
}

// A stop wakes a read that waits on a silent stream at once; the read
// reports no samples. (Closing a handle while another thread is inside a
// call on it is not allowed at all, so only the stop races the read.)
TEST(FaultMatrixRows, StopWhileAReadBlocks)
{
    const Footprint before = footprint();
    {
        Bench bench(Medium::Memory, Stream::Paced);
        Session s;
        ASSERT_EQ(bench.open(&s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        const std::uint64_t first = startAndRead(s, 100);
        bench.instrument->setPaced(false);
        const std::uint64_t rest = readSamples(s.h, UINT64_MAX, 0).samples;
        std::atomic<pid_t> readerTid{0};
        std::atomic<bool> returned{false};
        int32_t status = 1;
        uint32_t count = 99;
        Clock::time_point readReturned;
        {
            std::jthread reader([&] {
                readerTid = ::gettid();
                TamrelDaqSample sample;
                status = tamrel_daq_read(s.h, &sample, 1, &count, 3600 * 1000);
                readReturned = Clock::now();
                returned = true;
            });
            while (!returned && (readerTid == 0 || !asleep(readerTid)))
                std::this_thread::yield();
            const Clock::time_point t0 = Clock::now();
            EXPECT_EQ(tamrel_daq_stop(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
            reader.join();
            EXPECT_LE(readReturned - t0, kPrompt);
        }
        EXPECT_EQ(status, TAMREL_DAQ_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(first + rest, statsOf(s.h).samples_total);
        bench.heal();
        s.close();
        EXPECT_FALSE(bench.instrument->status().running);
        Session again;
        ASSERT_EQ(bench.open(&again.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    }
    EXPECT_EQ(settledFootprint(before), before);
}

// A stop during an averaging tare cancels it at once: the tare fails, says
// it was interrupted, and the offset stays what it was.
TEST(FaultMatrixRows, StopDuringAnAveragingTare)
{
    const Footprint before = footprint();
    {
        Bench bench(Medium::Memory, Stream::Paced);
        Session s;
        ASSERT_EQ(bench.open(&s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        ASSERT_EQ(tamrel_daq_set_tare_offset(s.h, 1.5), TAMREL_DAQ_OK);
        startAndRead(s, 100);
        int32_t tareStatus = TAMREL_DAQ_OK;
        std::string tareMessage;
        double offset = 0.0;
        std::atomic<bool> tareReturned{false};
        Clock::time_point tareEnded;
        Clock::time_point t0;
        {
            std::jthread tare([&] {
                tareStatus = tamrel_daq_tare(s.h, &offset, 10.0);
                tareMessage = tamrel_daq_last_error();
                tareEnded = Clock::now();
                tareReturned = true;
            });
            // The tare holds the control lock while it averages.
            while (!tareReturned && s.h->controlMutex.try_lock()) {
                s.h->controlMutex.unlock();
                std::this_thread::yield();
            }
            t0 = Clock::now();
            EXPECT_EQ(tamrel_daq_stop(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
            EXPECT_LE(Clock::now() - t0, kPrompt) << "tamrel_daq_stop waited for the tare";
        }
        EXPECT_LE(tareEnded - t0, kPrompt);
        EXPECT_EQ(tareStatus, TAMREL_DAQ_ERR_INVALID_STATE) << tareMessage;
        EXPECT_TRUE(tareMessage.find("nterrupt") != std::string::npos || tareMessage.find("中断") != std::string::npos)
            << tareMessage;
        TamrelDaqInfo info{};
        ASSERT_EQ(tamrel_daq_get_info(s.h, &info), TAMREL_DAQ_OK);
        EXPECT_EQ(info.tare_offset, 1.5);
        s.close();
        EXPECT_FALSE(bench.instrument->status().running);
        Session again;
        ASSERT_EQ(bench.open(&again.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    }
    EXPECT_EQ(settledFootprint(before), before);
}

// Firmware that numbers no samples: a lost frame goes on, and only the first
// sample after the loss says that samples are missing before it.
TEST(FaultMatrixRows, LostFrameOnFirmwareWithoutSampleCounts)
{
    Bench bench(Medium::Memory, Stream::Manual, Config::firmware(0, 12, 0));
    Session s;
    ASSERT_EQ(bench.open(&s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_start(s.h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    const std::size_t perFrame = bench.instrument->samplesPerFrame();
    bench.instrument->emitFrames(10);
    bench.instrument->dropFrames(1);
    bench.instrument->emitFrames(4);  // the first is lost
    const Reading r = readSamples(s.h, 13 * perFrame);
    ASSERT_EQ(r.status, TAMREL_DAQ_OK) << r.message;
    EXPECT_EQ(r.samples, 13 * perFrame);
    EXPECT_EQ(r.gaps, 1u);
    EXPECT_EQ(r.firstGapAt, 10 * perFrame);
}

// Open, start, read, stop and close, over and over, on a real terminal: the
// descriptors, threads and memory of the process stay flat.
TEST(FaultMatrixCycles, OpenStartReadStopCloseLeavesNothingBehind)
{
    constexpr int kWarmUp = 20;
    constexpr int kCycles = 200;
    Bench bench(Medium::Terminal, Stream::Paced);
    Footprint before;
    [[maybe_unused]] std::size_t rssBefore = 0;  // compared only without a sanitizer
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) {
            before = settledFootprint(footprint());
            rssBefore = residentBytes();
        }
        Session s;
        ASSERT_EQ(bench.open(&s.h), TAMREL_DAQ_OK) << "cycle " << cycle << ": " << tamrel_daq_last_error();
        ASSERT_GE(startAndRead(s, 50), 50u) << "cycle " << cycle;
        ASSERT_EQ(tamrel_daq_stop(s.h), TAMREL_DAQ_OK) << "cycle " << cycle << ": " << tamrel_daq_last_error();
        s.close();
        ASSERT_FALSE(bench.instrument->status().running) << "cycle " << cycle;
    }
    EXPECT_EQ(settledFootprint(before), before);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory is not compared under a sanitizer, which keeps freed memory";
#else
    // Each session takes about 5 MiB for its ring; what the allocator keeps
    // between cycles is allowed, a per-cycle leak is not.
    const std::size_t rssAfter = residentBytes();
    EXPECT_LE(rssAfter, rssBefore + (8u << 20)) << "resident " << rssBefore << " -> " << rssAfter << " bytes";
#endif
}

// Run only in a helper process started by openFromAnotherProcess: opens the
// port it is given (as the user it is given, when it is) and exits with the
// status, negated.
TEST(FaultMatrixHelper, DISABLED_OpensThePortItIsGiven)
{
    const char *port = std::getenv(kChildPort);
    if (!port)
        GTEST_SKIP() << "only run by the fault matrix";
    if (const char *uid = std::getenv(kChildUid)) {
        const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
            std::_Exit(kChildCannotDrop);
    }
    TamrelDaqHandle h = nullptr;
    const int32_t status = tamrel_daq_open(port, &h);
    tamrel_daq_close(h);
    std::fflush(nullptr);
    std::_Exit(-status);
}

}  // namespace
