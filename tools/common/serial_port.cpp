/*
 * Finds out why a serial port cannot be used by trying it in steps: the type of the path, a brief
 * open, the terminal settings, then a lock. Each step returns as soon as it has an answer, so a
 * later step can rely on the earlier ones having passed. The errno travels with the verdict in
 * PortCheck, and describePortProblem puts the pair into words, turning to the errno only for
 * PortProblem::Other.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamrel::tools {
namespace {

PortCheck fromOpenError(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return {PortProblem::PermissionDenied, error};
    // Another program opened it in exclusive mode (TIOCEXCL).
    case EBUSY: return {PortProblem::InUse, error};
    // The device node stays a moment after its device has gone.
    case ENOENT:
    case ENXIO:
    case ENODEV: return {PortProblem::Missing, error};
    }
    return {PortProblem::Other, error};
}

}  // namespace

PortCheck checkSerialPort(const std::string &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        // ENOTDIR means that a parent in the path is not a directory, so nothing can exist at the
        // path.
        if (error == ENOENT || error == ENOTDIR)
            return {PortProblem::Missing, error};
        if (error == EACCES)
            return {PortProblem::PermissionDenied, error};
        return {PortProblem::Other, error};
    }
    if (!S_ISCHR(status.st_mode))
        return {PortProblem::NotSerial, 0};

    // O_NONBLOCK keeps the open from waiting for a carrier signal; O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fromOpenError(errno);
    termios settings {};
    if (::tcgetattr(fd, &settings) != 0) {
        const int error = errno;
        ::close(fd);
        return error == ENOTTY || error == EINVAL ? PortCheck{PortProblem::NotSerial, error}
                                                  : PortCheck{PortProblem::Other, error};
    }
    // The library takes this lock for as long as a session holds the port;
    // ours goes with the descriptor, at once.
    const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    // Taken before close(), which may overwrite errno; it counts only if flock() failed.
    const int error = errno;
    ::close(fd);
    if (locked != 0)
        return error == EWOULDBLOCK ? PortCheck{PortProblem::InUse, error} : PortCheck{PortProblem::Other, error};
    return {};
}

std::string describePortProblem(const PortCheck &check)
{
    switch (check.problem) {
    case PortProblem::None: return {};
    case PortProblem::Missing: return "no such serial port";
    case PortProblem::NotSerial: return "not a serial port";
    case PortProblem::PermissionDenied: return "permission denied (add yourself to the dialout group)";
    case PortProblem::InUse: return "in use by another program";
    case PortProblem::Other: break;
    }
    return std::strerror(check.error);
}

}  // namespace tamrel::tools
