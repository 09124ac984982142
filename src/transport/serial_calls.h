// The system calls that open and release a serial port, gathered so that tests
// can make any single step fail on a real pseudo-terminal and check that
// nothing stays open, locked or changed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "transport/discovery.h"
#include "transport/transport.h"

namespace tamrel::rx7200 {

// Every entry must be callable. The transport keeps a copy for its release.
struct SerialCalls {
    std::function<int(const char *path, int flags)> open = [](const char *path, int flags) {
        return ::open(path, flags);
    };
    std::function<int(int fd, int operation)> flock = ::flock;
    // TIOCEXCL, TIOCNXCL (argument unused) and TIOCMBIS.
    std::function<int(int fd, unsigned long request, int *argument)> ioctl =
        [](int fd, unsigned long request, int *argument) { return ::ioctl(fd, request, argument); };
    std::function<int(int fd, termios *attributes)> tcgetattr = ::tcgetattr;
    std::function<int(termios *attributes, speed_t speed)> cfsetispeed = ::cfsetispeed;
    std::function<int(termios *attributes, speed_t speed)> cfsetospeed = ::cfsetospeed;
    std::function<int(int fd, int when, const termios *attributes)> tcsetattr = ::tcsetattr;
    std::function<int(int fd, int queue)> tcflush = ::tcflush;
    std::function<int(int fd)> close = ::close;
};

std::unique_ptr<Transport> openSerialDevice(const SerialEndpoint &endpoint, const SerialCalls &calls);

}  // namespace tamrel::rx7200
