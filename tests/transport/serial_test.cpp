#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "transport/serial.h"
#include "transport/serial_calls.h"

namespace {

using tamrel::rx7200::openSerialDevice;
using tamrel::rx7200::SerialCalls;
using tamrel::rx7200::SerialEndpoint;
using tamrel::rx7200::serialError;
using tamrel::rx7200::Transport;

const std::string kDisconnected = "RX7200 串口已断开，请重新连接设备";
const std::string kWriteTimedOut = "RX7200 串口写入超时，请检查 USB 连接或设备是否被占用";
const std::string kBusyHint = "；请检查设备连接，并关闭占用串口的其他上位机）";
const std::string kPermissionHint = "（Linux 权限不足；请将当前用户加入 dialout/uucp 组或配置 udev 规则）";

std::string withErrno(const std::string &prefix, int e)
{
    return prefix + "（Linux 错误 " + std::to_string(e) + kBusyHint;
}

// The message of the runtime error f() throws, or "" when it throws none.
template <class F>
std::string runtimeErrorOf(F &&f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return {};
}

bool exclusiveMode(const Pty &pty)
{
    int on = -1;
    EXPECT_EQ(::ioctl(pty.slaveFd, TIOCGEXCL, &on), 0);
    return on != 0;
}

void expectSameAttributes(const termios &actual, const termios &expected)
{
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(0, std::memcmp(actual.c_cc, expected.c_cc, sizeof actual.c_cc));
    EXPECT_EQ(::cfgetispeed(&actual), ::cfgetispeed(&expected));
    EXPECT_EQ(::cfgetospeed(&actual), ::cfgetospeed(&expected));
}

// Cooked 7E2 at 9600 baud with flow control and hang-up on close: every field
// the transport changes differs from what it sets.
termios distinctiveAttributes(const Pty &pty)
{
    termios t = pty.attributes();
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 7;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    pty.setAttributes(t);
    return pty.attributes();
}

// Sends SIGUSR1 to the constructing thread about every millisecond while it
// lives, for at most limit. The handler does nothing and is installed without
// SA_RESTART, so the thread's blocking calls keep failing with EINTR.
class SignalFlood {
public:
    explicit SignalFlood(std::chrono::milliseconds limit) : target(::pthread_self())
    {
        struct sigaction action {};
        action.sa_handler = [](int) { delivered.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous);
        sender = std::thread([this, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            std::unique_lock lock(mutex);
            while (!stop && std::chrono::steady_clock::now() < end) {
                ::pthread_kill(target, SIGUSR1);
                stopped.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop; });
            }
            over = true;
        });
    }
    ~SignalFlood()
    {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        stopped.notify_one();
        sender.join();
        ::sigaction(SIGUSR1, &previous, nullptr);
    }
    // Still sending: the limit has not run out yet.
    bool flooding() const { return !over; }
    static inline std::atomic<int> delivered{0};

private:
    pthread_t target;
    struct sigaction previous {};
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    std::atomic<bool> over{false};
    std::thread sender;
};

TEST(SerialTransport, ConfiguresRawPortAndRestoresItOnDestruction)
{
    Pty pty;
    const termios before = distinctiveAttributes(pty);

    auto port = openSerialDevice({pty.path, "SN1"});
    const termios open = pty.attributes();
    EXPECT_EQ(::cfgetispeed(&open), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&open), static_cast<speed_t>(B115200));
    EXPECT_EQ(open.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(open.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(open.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(open.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(open.c_oflag & OPOST, 0u);
    EXPECT_EQ(open.c_cc[VMIN], 0);
    EXPECT_EQ(open.c_cc[VTIME], 0);
    EXPECT_TRUE(exclusiveMode(pty));

    port.reset();
    expectSameAttributes(pty.attributes(), before);
    EXPECT_FALSE(exclusiveMode(pty));
    EXPECT_EQ(pty.descriptorsOnPort(), 1);
}

TEST(SerialTransport, MovesBytesUnchangedBothWays)
{
    Pty pty;
    auto port = openSerialDevice({pty.path, ""});

    // Bytes a cooked terminal would translate or swallow: NUL, ^C, CR, LF, XON, XOFF, DEL.
    const std::vector<std::uint8_t> command = {0x00, 0x03, 0x0d, 0x0a, 0x11, 0x13, 0x7f, 0xff,
                                               0x55, 0xaa, 0x04, 0x1a, 0x1c, 0x08, 0x15, 0x17};
    port->write(command);
    EXPECT_EQ(pty.receiveFromPort(command.size()), command);

    // More than fits the terminal's buffers, so it arrives over many reads.
    std::vector<std::uint8_t> stream(100000);
    std::iota(stream.begin(), stream.end(), std::uint8_t{0});
    std::thread instrument([&] { pty.sendToPort(stream); });
    std::vector<std::uint8_t> received;
    int quietReads = 0;
    while (received.size() < stream.size() && quietReads < 500) {
        const std::vector<std::uint8_t> chunk = port->read();
        EXPECT_LE(chunk.size(), tamrel::rx7200::kReadChunk);
        quietReads = chunk.empty() ? quietReads + 1 : 0;
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    instrument.join();
    EXPECT_EQ(received, stream);
}

TEST(SerialTransport, ReadOnQuietPortReturnsEmpty)
{
    Pty pty;
    auto port = openSerialDevice({pty.path, ""});
    EXPECT_TRUE(port->read().empty());
    EXPECT_TRUE(port->read().empty());
}

// Under a flood of signals a read still waits its whole window and a blocked
// write still times out with its own message: a wait that gave up on EINTR
// would come back early or fail. A wait restarted in full after every signal
// would not end while the flood lasts; the flood stops after 20 write
// time-outs, so that fault fails here rather than hanging the test.
TEST(SerialTransport, SignalsNeitherBreakNorStretchWaits)
{
    using Clock = std::chrono::steady_clock;
    Pty pty;
    auto port = openSerialDevice({pty.path, ""});
    SignalFlood flood(20 * tamrel::rx7200::kWriteTimeout);
    const int start = SignalFlood::delivered.load();
    while (SignalFlood::delivered.load() - start < 5) {
        const auto began = Clock::now();
        ASSERT_TRUE(port->read().empty());
        ASSERT_GE(Clock::now() - began, tamrel::rx7200::kReadWindow);
        ASSERT_TRUE(flood.flooding()) << "the read did not end until the signals stopped";
    }

    const std::vector<std::uint8_t> tooMuch(1 << 20);
    const auto began = Clock::now();
    EXPECT_EQ(runtimeErrorOf([&] { port->write(tooMuch); }), kWriteTimedOut);
    EXPECT_GE(Clock::now() - began, tamrel::rx7200::kWriteTimeout);
    EXPECT_TRUE(flood.flooding()) << "the write did not end until the signals stopped";
}

TEST(SerialTransport, WriteTimesOutWhenNobodyReads)
{
    Pty pty;
    auto port = openSerialDevice({pty.path, ""});
    const std::vector<std::uint8_t> tooMuch(1 << 20);
    EXPECT_EQ(runtimeErrorOf([&] { port->write(tooMuch); }), kWriteTimedOut);
    port.reset();
    EXPECT_EQ(pty.descriptorsOnPort(), 1);
}

TEST(SerialTransport, ReportsDisconnectWhenTheOtherEndCloses)
{
    Pty pty;
    auto port = openSerialDevice({pty.path, ""});
    pty.closeMaster();

    EXPECT_EQ(runtimeErrorOf([&] { port->read(); }), kDisconnected);
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(runtimeErrorOf([&] { port->write({&byte, 1}); }), kDisconnected);
    // Stays a valid object: it fails again, and an empty write touches nothing.
    EXPECT_EQ(runtimeErrorOf([&] { port->read(); }), kDisconnected);
    EXPECT_NO_THROW(port->write({}));
}

TEST(SerialTransport, SecondOpenOfALivePortFailsAndLeavesNothingBehind)
{
    Pty pty;
    auto first = openSerialDevice({pty.path, ""});

    // Refused by exclusive mode at the open for an unprivileged process,
    // otherwise by the advisory lock.
    const std::string message = runtimeErrorOf([&] { openSerialDevice({pty.path, ""}); });
    EXPECT_TRUE(message == withErrno("无法打开 RX7200 串口", EBUSY) ||
                message == withErrno("无法锁定 RX7200 串口", EWOULDBLOCK))
        << message;
    EXPECT_EQ(pty.descriptorsOnPort(), 2);
    EXPECT_TRUE(exclusiveMode(pty)) << "the failed open must not end the first one's exclusive mode";

    first.reset();
    EXPECT_NO_THROW(openSerialDevice({pty.path, ""}));
    EXPECT_EQ(pty.descriptorsOnPort(), 1);
}

TEST(SerialTransport, OpeningAMissingPathNamesTheErrorNumber)
{
    EXPECT_EQ(runtimeErrorOf([] { openSerialDevice({"/dev/tamrel-no-such-port", ""}); }),
              "无法打开 RX7200 串口（Linux 错误 2；请检查设备连接，并关闭占用串口的其他上位机）");
}

TEST(SerialTransport, OpeningAFileThatIsNoTerminalReleasesItsLock)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tamrel-not-a-tty-" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    const std::string expected = withErrno("无法锁定 RX7200 串口", ENOTTY);

    EXPECT_EQ(runtimeErrorOf([&] { openSerialDevice({file.string(), ""}); }), expected);
    // Had the lock survived, this would fail with error 11 instead.
    EXPECT_EQ(runtimeErrorOf([&] { openSerialDevice({file.string(), ""}); }), expected);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    std::filesystem::remove(file);
}

// Each step of the open made to fail on a real pseudo-terminal: the error names
// the step, and the port is left exactly as found (closed, unlocked, not
// exclusive, attributes restored), so a normal open succeeds afterwards.
struct FailingStep {
    const char *name;
    void (*inject)(SerialCalls &);
    std::string message;  // empty: the open succeeds
};

int failWith(int e)
{
    errno = e;
    return -1;
}

void failIoctl(SerialCalls &calls, unsigned long which, int e)
{
    calls.ioctl = [which, e](int fd, unsigned long request, int *argument) {
        return request == which ? failWith(e) : ::ioctl(fd, request, argument);
    };
}

const FailingStep kFailingSteps[] = {
    {"open without permission",
     [](SerialCalls &c) { c.open = [](const char *, int) { return failWith(EACCES); }; },
     std::string("无法打开 RX7200 串口") + kPermissionHint},
    {"lock held elsewhere",
     [](SerialCalls &c) { c.flock = [](int, int) { return failWith(EWOULDBLOCK); }; },
     withErrno("无法锁定 RX7200 串口", EWOULDBLOCK)},
    {"exclusive mode", [](SerialCalls &c) { failIoctl(c, TIOCEXCL, EIO); },
     withErrno("无法锁定 RX7200 串口", EIO)},
    {"read attributes", [](SerialCalls &c) { c.tcgetattr = [](int, termios *) { return failWith(EIO); }; },
     withErrno("无法配置 RX7200 串口", EIO)},
    {"input speed",
     [](SerialCalls &c) { c.cfsetispeed = [](termios *, speed_t) { return failWith(EINVAL); }; },
     withErrno("无法配置 RX7200 串口", EINVAL)},
    {"output speed",
     [](SerialCalls &c) { c.cfsetospeed = [](termios *, speed_t) { return failWith(EINVAL); }; },
     withErrno("无法配置 RX7200 串口", EINVAL)},
    {"apply attributes",
     [](SerialCalls &c) {
         // Only the first call: the restore on clean-up must still work.
         c.tcsetattr = [calls = std::make_shared<int>(0)](int fd, int when, const termios *t) {
             return (*calls)++ == 0 ? failWith(EIO) : ::tcsetattr(fd, when, t);
         };
     },
     withErrno("无法配置 RX7200 串口", EIO)},
    {"flush", [](SerialCalls &c) { c.tcflush = [](int, int) { return failWith(EIO); }; },
     withErrno("无法配置 RX7200 串口", EIO)},
    {"modem lines", [](SerialCalls &c) { failIoctl(c, TIOCMBIS, EIO); },
     withErrno("无法配置 RX7200 串口", EIO)},
    {"no modem lines (ENOTTY)", [](SerialCalls &c) { failIoctl(c, TIOCMBIS, ENOTTY); }, ""},
};

TEST(SerialTransport, EveryFailingOpenStepLeavesThePortAsFound)
{
    for (const FailingStep &step : kFailingSteps) {
        SCOPED_TRACE(step.name);
        Pty pty;
        const termios before = distinctiveAttributes(pty);
        SerialCalls calls;
        step.inject(calls);

        std::unique_ptr<Transport> port;
        const std::string message = runtimeErrorOf([&] { port = openSerialDevice({pty.path, ""}, calls); });
        EXPECT_EQ(message, step.message);
        EXPECT_EQ(port != nullptr, step.message.empty());
        port.reset();

        EXPECT_EQ(pty.descriptorsOnPort(), 1);
        EXPECT_FALSE(exclusiveMode(pty));
        expectSameAttributes(pty.attributes(), before);
        EXPECT_NO_THROW(openSerialDevice({pty.path, ""}));
    }
}

TEST(SerialError, NamesPermissionProblemsOrTheErrorNumber)
{
    const struct {
        int error;
        std::string message;
    } cases[] = {
        {EACCES, "X" + kPermissionHint},
        {EPERM, "X" + kPermissionHint},
        {EBUSY, "X（Linux 错误 16；请检查设备连接，并关闭占用串口的其他上位机）"},
        {-1, "X（Linux 错误 -1；请检查设备连接，并关闭占用串口的其他上位机）"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::string(serialError("X", c.error).what()), c.message) << c.error;

    errno = ENOENT;
    EXPECT_EQ(std::string(serialError("Y").what()), withErrno("Y", ENOENT));
}

}  // namespace
