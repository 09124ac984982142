/*
 * Opens a serial terminal for raw 8-bit traffic at 115200 baud and moves bytes through it under
 * deadlines. openSerialDevice() creates the transport and runs open(), so a caller receives one
 * only after set-up has succeeded. The descriptor and two flags record how far set-up got, and the
 * destructor undoes just that much. Reading and writing share a pattern: wait in poll() for the
 * time left, make one non-blocking system call, then finish, retry or throw.
 */
#include "transport/serial.h"

#include <poll.h>

#include <cerrno>
#include <string>
#include <utility>

#include "transport/serial_calls.h"

namespace tamrel::rx7200 {
namespace {

constexpr const char *kOpenFailed = "无法打开 RX7200 串口";
constexpr const char *kLockFailed = "无法锁定 RX7200 串口";
constexpr const char *kConfigureFailed = "无法配置 RX7200 串口";
constexpr const char *kReadFailed = "RX7200 串口读取失败";
constexpr const char *kWriteFailed = "RX7200 串口写入失败";
constexpr const char *kWriteTimedOut = "RX7200 串口写入超时，请检查 USB 连接或设备是否被占用";

// poll() reports these without being asked, so the requests name only POLLIN or POLLOUT.
constexpr short kGoneEvents = POLLERR | POLLHUP | POLLNVAL;

using Clock = std::chrono::steady_clock;

// Time left until deadline, rounded up to whole milliseconds; 0 once it has passed.
int remainingMs(Clock::time_point deadline)
{
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounding up keeps 0 for a passed deadline: 0.4 ms left gives 1, where truncation would end
    // the wait early.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

class LinuxSerialTransport final : public Transport {
public:
    explicit LinuxSerialTransport(const SerialCalls &systemCalls)
        : calls(systemCalls), readBuffer(kReadChunk)
    {
    }
    LinuxSerialTransport(const LinuxSerialTransport &) = delete;
    LinuxSerialTransport &operator=(const LinuxSerialTransport &) = delete;

    // Also the clean-up of a failed open: the results are ignored, and the
    // close drops the advisory lock.
    ~LinuxSerialTransport() override
    {
        if (fd < 0)
            return;
        if (termiosSaved)
            calls.tcsetattr(fd, TCSANOW, &savedTermios);
        if (exclusive)
            calls.ioctl(fd, TIOCNXCL, nullptr);
        calls.close(fd);
        fd = -1;
    }

    void open(const std::string &path);
    void write(std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> read() override
    {
        std::vector<std::uint8_t> bytes;
        readInto(bytes);
        return bytes;
    }
    void readInto(std::vector<std::uint8_t> &bytes) override;

private:
    SerialCalls calls;
    int fd = -1;
    termios savedTermios{};
    // Each flag is set only after its step in open() succeeded, so the destructor does not restore
    // settings that were never saved.
    bool exclusive = false;
    bool termiosSaved = false;
    std::vector<std::uint8_t> readBuffer;
};

// Takes both locks before touching the settings, so a port locked by another session keeps its
// configuration. Runs once per object, since a second call would overwrite fd without closing it.
void LinuxSerialTransport::open(const std::string &path)
{
    // O_NONBLOCK keeps read() and write() from blocking after poll(); O_CLOEXEC keeps a program
    // started later from inheriting the descriptor and, with it, the flock() lock.
    fd = calls.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fd = -1;
        throw serialError(kOpenFailed);
    }

    // flock() as well as TIOCEXCL: TIOCEXCL does not stop privileged
    // processes, and the lock also keeps out other sessions of this process.
    if (calls.flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw serialError(kLockFailed);
    if (calls.ioctl(fd, TIOCEXCL, nullptr) != 0)
        throw serialError(kLockFailed);
    exclusive = true;

    if (calls.tcgetattr(fd, &savedTermios) != 0)
        throw serialError(kConfigureFailed);
    termiosSaved = true;

    termios raw = savedTermios;
    ::cfmakeraw(&raw);
    raw.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL | PARENB | CSTOPB | CSIZE);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    // With both at 0 a read returns at once; the waiting is left to poll(), which is given the
    // time left.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (calls.cfsetispeed(&raw, B115200) != 0 || calls.cfsetospeed(&raw, B115200) != 0)
        throw serialError(kConfigureFailed);
    if (calls.tcsetattr(fd, TCSANOW, &raw) != 0)
        throw serialError(kConfigureFailed);
    if (calls.tcflush(fd, TCIOFLUSH) != 0)
        throw serialError(kConfigureFailed);

    // Pseudo-terminals and some adapters have no modem lines.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (calls.ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY)
        throw serialError(kConfigureFailed);
}

// Delivers the result of one successful read, at most the size of readBuffer. An empty vector
// means the window passed without data; a disconnect throws instead.
void LinuxSerialTransport::readInto(std::vector<std::uint8_t> &bytes)
{
    bytes.clear();
    const Clock::time_point deadline = Clock::now() + kReadWindow;
    for (;;) {
        const int timeoutMs = remainingMs(deadline);
        if (timeoutMs <= 0)
            return;
        pollfd request{fd, POLLIN, 0};
        const int ready = ::poll(&request, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw serialError(kReadFailed);
        }
        if (ready == 0)
            return;
        // Bytes that arrived before a hang-up are still read and delivered;
        // the disconnect is reported once none are left.
        if (!(request.revents & POLLIN)) {
            if (request.revents & kGoneEvents)
                throw portGoneError();
            continue;
        }

        const ssize_t got = ::read(fd, readBuffer.data(), readBuffer.size());
        if (got > 0) {
            bytes.assign(readBuffer.begin(), readBuffer.begin() + got);
            return;
        }
        // poll() had announced input, so an empty read counts as a disconnect. This test precedes
        // the EAGAIN retry because a hung-up port makes poll() return at once, and retrying would
        // spin until the deadline.
        if (got == 0 || errno == EIO || (request.revents & kGoneEvents))
            throw portGoneError();
        if (errno == EINTR || errno == EAGAIN)
            continue;
        throw serialError(kReadFailed);
    }
}

// Returns once the system has accepted the whole span, possibly before it is transmitted. After an
// exception a leading part may already be accepted, so resending the span can repeat bytes.
void LinuxSerialTransport::write(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // One deadline for the whole span: a port that drains slowly must not
    // stretch a command past the time the caller budgets for it.
    const Clock::time_point deadline = Clock::now() + kWriteTimeout;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const int timeoutMs = remainingMs(deadline);
        if (timeoutMs <= 0)
            throw std::runtime_error(kWriteTimedOut);
        pollfd request{fd, POLLOUT, 0};
        const int ready = ::poll(&request, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw serialError(kWriteFailed);
        }
        if (request.revents & kGoneEvents)
            throw portGoneError();
        if (ready == 0)
            throw std::runtime_error(kWriteTimedOut);
        if (!(request.revents & POLLOUT))
            continue;

        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put > 0) {
            // A partial write advances the offset: of 100 bytes with 60 accepted, the next turn
            // offers the remaining 40.
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put == 0)
            throw portGoneError();
        if (errno == EAGAIN || errno == EINTR)
            continue;
        throw serialError(kWriteFailed);
    }
}

}  // namespace

// Reads errno, so it must come right after the failing call. The message is built before unwinding
// starts, so the destructor's own calls cannot alter the reported code.
std::runtime_error serialError(std::string_view prefix)
{
    return serialError(prefix, errno);
}

// Permission errors give advice in place of the number; others show it, so EBUSY appears as 16.
std::runtime_error serialError(std::string_view prefix, int errorNumber)
{
    std::string message(prefix);
    if (errorNumber == EACCES || errorNumber == EPERM) {
        message += "（Linux 权限不足；请将当前用户加入 dialout/uucp 组或配置 udev 规则）";
    } else {
        message += "（Linux 错误 ";
        message += std::to_string(errorNumber);
        message += "；请检查设备连接，并关闭占用串口的其他上位机）";
    }
    return std::runtime_error(message);
}

std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint &endpoint, const SerialCalls &calls)
{
    // A failure unwinds through the destructor, which restores and closes
    // whatever the steps so far had changed.
    auto port = std::make_unique<LinuxSerialTransport>(calls);
    port->open(endpoint.path);
    return port;
}

std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint &endpoint)
{
    static const SerialCalls system;
    return openSerialDevice(endpoint, system);
}

}  // namespace tamrel::rx7200
