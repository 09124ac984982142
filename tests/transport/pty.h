// A pseudo-terminal pair for testing the serial transport without hardware:
// the transport opens the terminal side by its path, the test plays the
// instrument on the controlling side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class Pty {
public:
    Pty()
    {
        char name[256] = {};
        if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        path = name;
    }
    ~Pty()
    {
        closeMaster();
        if (slaveFd >= 0)
            ::close(slaveFd);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    // The instrument goes away: the terminal side sees a hang-up.
    void closeMaster()
    {
        if (masterFd >= 0)
            ::close(masterFd);
        masterFd = -1;
    }

    // Attributes of the terminal side, read through the test's own descriptor.
    termios attributes() const
    {
        termios t{};
        if (::tcgetattr(slaveFd, &t) != 0)
            throw std::system_error(errno, std::generic_category(), "tcgetattr");
        return t;
    }
    void setAttributes(const termios &t) const
    {
        if (::tcsetattr(slaveFd, TCSANOW, &t) != 0)
            throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }

    void sendToPort(std::span<const std::uint8_t> bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(masterFd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "write to master");
            if (n > 0)
                done += static_cast<std::size_t>(n);
        }
    }

    // Reads what the port sent until count bytes arrived. The poll bound only
    // keeps a broken transport from hanging the test.
    std::vector<std::uint8_t> receiveFromPort(std::size_t count) const
    {
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[4096];
        while (got.size() < count) {
            pollfd p{masterFd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Open descriptors of this process on the terminal side, the test's own included.
    int descriptorsOnPort() const
    {
        int n = 0;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(entry.path(), linkError) == path)
                ++n;
        }
        return n;
    }

    int masterFd = -1;
    int slaveFd = -1;
    std::string path;
};
