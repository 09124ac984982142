/*
 * Keeps one descriptor and the offset up to which its space is taken; that offset advances only
 * after a successful allocation and returns to zero when the descriptor is closed or replaced.
 */
#include "disk_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamrel::cli {

void DiskReserve::adopt(int descriptor) noexcept
{
    close();
    fd = descriptor;
}

void DiskReserve::close() noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    reserved = 0;
}

int DiskReserve::ensure(std::uint64_t end)
{
    if (fd < 0)
        return EBADF;
    if (end <= reserved)
        return 0;
    // Rounds up to a whole step: an end of 5,000,000 gives 8,388,608, and an exact multiple stays
    // as it is.
    const std::uint64_t whole = (end + kStep - 1) / kStep * kStep;
    int error = ::posix_fallocate(fd, static_cast<off_t>(reserved), static_cast<off_t>(whole - reserved));
    if (error == 0) {
        reserved = whole;
        return 0;
    }
    error = ::posix_fallocate(fd, static_cast<off_t>(reserved), static_cast<off_t>(end - reserved));
    if (error == 0)
        reserved = end;
    return error;
}

int DiskReserve::renew()
{
    if (fd < 0 || reserved == 0)
        return fd < 0 ? EBADF : 0;
    // Starts from 0, since ensure returns early for space already counted as reserved.
    return ::posix_fallocate(fd, 0, static_cast<off_t>(reserved));
}

int DiskReserve::sync()
{
    if (fd < 0)
        return EBADF;
    return ::fsync(fd) == 0 ? 0 : errno;
}

bool DiskReserve::isFull(int error) noexcept
{
    return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

}  // namespace tamrel::cli
