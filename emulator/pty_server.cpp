#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace tamrel::emulator {
namespace {

constexpr std::size_t kBacklogLimit = 64 << 10;  // taken from the instrument, not yet written
constexpr std::size_t kInputChunk = 4096;

[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void closeQuietly(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void notify(int eventFd)
{
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(eventFd, &one, sizeof one);
}

}  // namespace

PtyServer::PtyServer(std::shared_ptr<Instrument> served) : instrument(std::move(served))
{
    if (!instrument)
        throw std::invalid_argument("An emulated instrument is required");
    try {
        controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (controller < 0)
            fail("posix_openpt");
        if (::grantpt(controller) != 0 || ::unlockpt(controller) != 0)
            fail("grantpt/unlockpt");
        char name[128] = {};
        if (::ptsname_r(controller, name, sizeof name) != 0)
            fail("ptsname");
        terminalPath = name;
        const int flags = ::fcntl(controller, F_GETFL);
        if (flags < 0 || ::fcntl(controller, F_SETFL, flags | O_NONBLOCK) != 0)
            fail("fcntl");

        // Raw from the start, so that nothing the host sends before it
        // configures the port comes back to it as an echo.
        terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0)
            fail("open terminal side");
        termios t{};
        if (::tcgetattr(terminal, &t) != 0)
            fail("tcgetattr");
        ::cfmakeraw(&t);
        if (::tcsetattr(terminal, TCSANOW, &t) != 0)
            fail("tcsetattr");

        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            fail("eventfd");
    } catch (...) {
        closeQuietly(wake);
        closeQuietly(terminal);
        closeQuietly(controller);
        throw;
    }
    instrument->setOutputListener([fd = wake] { notify(fd); });
    instrument->setPaced(true);
    server = std::thread(&PtyServer::serve, this);
}

PtyServer::~PtyServer()
{
    instrument->setOutputListener({});
    {
        std::lock_guard held(lock);
        stopRequested = true;
    }
    notify(wake);
    server.join();
    instrument->setPaced(false);
    closeQuietly(controller);
    closeQuietly(terminal);
    closeQuietly(wake);
}

void PtyServer::hangUp()
{
    std::unique_lock held(lock);
    hangUpRequested = true;
    notify(wake);
    closed.wait(held, [this] { return controllerClosed; });
}

void PtyServer::closeController()
{
    closeQuietly(controller);
    controllerClosed = true;
    closed.notify_all();
}

void PtyServer::serve()
{
    std::deque<std::vector<std::uint8_t>> backlog;  // reads of the instrument not yet written
    std::size_t backlogBytes = 0;
    std::size_t frontWritten = 0;
    bool instrumentGone = false;
    std::vector<std::uint8_t> input(kInputChunk);

    for (;;) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {controller, POLLIN, 0}};
        if (!backlog.empty())
            fds[1].events |= POLLOUT;
        const nfds_t count = controller >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0)
            continue;  // EINTR; nothing else can fail with valid descriptors
        if (fds[0].revents & POLLIN) {
            std::uint64_t events = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake, &events, sizeof events);
        }
        {
            std::lock_guard held(lock);
            if (stopRequested)
                return;
            if (hangUpRequested && controller >= 0)
                closeController();
        }
        if (controller < 0)
            continue;
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            std::lock_guard held(lock);
            closeController();
            continue;
        }

        // Commands from the host.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const ssize_t got = ::read(controller, input.data(), input.size());
                if (got <= 0)
                    break;
                try {
                    instrument->hostWrite(std::span(input.data(), static_cast<std::size_t>(got)));
                } catch (const std::runtime_error &) {
                    // The instrument hung up: what the host sends is lost.
                }
            }
        }

        // Output of the instrument, whole reads at a time, taken only while
        // the backlog is short: a host that reads slowly slows the instrument
        // down (flat-out mode) or makes it drop frames (paced mode), as a
        // full USB buffer would. Never block on a full terminal buffer: what
        // does not fit waits for the next POLLOUT.
        for (;;) {
            bool full = false;
            while (!instrumentGone) {
                if (backlogBytes >= kBacklogLimit) {
                    full = true;
                    break;
                }
                std::vector<std::uint8_t> bytes;
                try {
                    bytes = instrument->hostRead(std::chrono::milliseconds(0));
                } catch (const std::runtime_error &) {
                    instrumentGone = true;
                    break;
                }
                if (bytes.empty())
                    break;
                backlogBytes += bytes.size();
                backlog.push_back(std::move(bytes));
            }
            while (!backlog.empty()) {
                const std::vector<std::uint8_t> &front = backlog.front();
                const ssize_t put = ::write(controller, front.data() + frontWritten, front.size() - frontWritten);
                if (put <= 0)
                    break;
                frontWritten += static_cast<std::size_t>(put);
                if (frontWritten == front.size()) {
                    backlogBytes -= front.size();
                    backlog.pop_front();
                    frontWritten = 0;
                }
            }
            // Taking more only makes sense when the last take stopped for
            // room and the terminal has since made some.
            if (!full || backlogBytes >= kBacklogLimit)
                break;
        }

        if (instrumentGone && backlog.empty()) {
            std::lock_guard held(lock);
            closeController();
        }
    }
}

}  // namespace tamrel::emulator
