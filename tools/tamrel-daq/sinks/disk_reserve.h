// Disk space held ahead of a file's end, so that a full disk (or a file-size
// limit) shows up as a reservation that fails, before the writer has asked
// a library that cannot stop cleanly in the middle of a write (HDF5) to
// write anything. The space is taken with posix_fallocate in steps, and the
// file's size grows with it; its owner trims the file to its real end.
#pragma once

#include <cstdint>

namespace tamrel::cli {

class DiskReserve {
public:
    static constexpr std::uint64_t kStep = 4u << 20;

    DiskReserve() = default;
    ~DiskReserve() { close(); }
    DiskReserve(const DiskReserve &) = delete;
    DiskReserve &operator=(const DiskReserve &) = delete;

    // Takes over `descriptor`, a file open for writing; closes it in the end.
    void adopt(int descriptor) noexcept;
    void close() noexcept;

    // Makes sure the file has space up to `end` bytes: 0, or the errno
    // value when it cannot (ENOSPC, EFBIG, EDQUOT: the disk or the limit is
    // reached). A step short of the next whole one is tried before giving up.
    int ensure(std::uint64_t end);
    // Takes again what is reserved, after the file was cut shorter.
    int renew();
    // Puts the file's data on the disk: 0, or the errno value.
    int sync();
    std::uint64_t end() const noexcept { return reserved; }

    static bool isFull(int error) noexcept;

private:
    int fd = -1;
    std::uint64_t reserved = 0;
};

}  // namespace tamrel::cli
