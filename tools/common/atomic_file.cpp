/*
 * Replaces a file by writing a temporary sibling and renaming it over the target, so the target
 * path shows either the old contents or the complete new ones. Call create, then write as often as
 * needed, then commit; discard drops an unfinished file. Failures return false and leave an errno
 * value in lastError.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tamrel::tools {

int createTemporaryBeside(const std::string &path, std::string &temporaryPath)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Stays in the target's directory, since rename cannot cross file systems: a/b.txt gives
    // a/.b.txt.XXXXXX, whose X's mkostemp replaces in place.
    std::string name = dir + "." + base + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    temporaryPath = name;
    // mkstemp creates the file for its owner only; give it the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
}

bool AtomicFile::create(const std::string &path)
{
    discard();
    finalPath = path;
    fd = createTemporaryBeside(path, temporaryPath);
    if (fd < 0) {
        lastError = errno;
        return false;
    }
    return true;
}

bool AtomicFile::write(std::string_view data)
{
    if (fd < 0) {
        lastError = EBADF;
        return false;
    }
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write sets no errno, so EIO stands in and the loop cannot spin.
        if (n <= 0) {
            lastError = n < 0 ? errno : EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool AtomicFile::commit()
{
    if (fd < 0) {
        lastError = EBADF;
        return false;
    }
    const int synced = ::fsync(fd);
    // Saved now, as close may overwrite errno.
    const int syncError = errno;
    const int closed = ::close(fd);
    const int closeError = errno;
    // Keeps discard from closing the descriptor twice.
    fd = -1;
    if (synced != 0 || closed != 0) {
        lastError = synced != 0 ? syncError : closeError;
        discard();
        return false;
    }
    if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        lastError = errno;
        discard();
        return false;
    }
    // After the rename the temporary name is gone, so a later discard must not unlink it.
    temporaryPath.clear();
    return true;
}

void AtomicFile::discard() noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (!temporaryPath.empty())
        ::unlink(temporaryPath.c_str());
    temporaryPath.clear();
}

}  // namespace tamrel::tools
