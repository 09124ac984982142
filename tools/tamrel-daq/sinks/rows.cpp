/*
 * Formats each block of samples into a text buffer, then pushes the buffer out before write()
 * returns, so a failed write is reported with the block that met it. begin() has to come first: it
 * stores the unit and time anchor the rows use and queues the header. While flushing, the sink
 * tracks how many bytes and rows went out whole, and salvage() cuts a file back to that point
 * after a failure.
 */
#include "rows.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace tamrel::cli {
namespace {

// An object with static lifetime, because name() returns a reference.
const std::string kStandardOutput = "standard output";

}  // namespace

RowSink::RowSink(Format rowFormat, std::function<bool()> giveUpWhen)
    : format(rowFormat), giveUp(std::move(giveUpWhen))
{
}

bool RowSink::createFile(const std::string &path)
{
    // Set before the attempt, so that name() answers with the file's path even when creation
    // fails.
    toFile = true;
    if (!file.create(path)) {
        lastError = file.error();
        return false;
    }
    return true;
}

const std::string &RowSink::name() const
{
    return toFile ? file.path() : kStandardOutput;
}

bool RowSink::begin(const RunInfo &run)
{
    unit = run.unit;
    startUtcNs = run.startUtcNs;
    startTimeS = run.startTimeS;
    if (format == Format::Text) {
        char row[128];
        std::snprintf(row, sizeof row, "%12s  %16s %-6s %10s  %s%s\n", "time [s]", "value", "unit", "raw", "flags",
                      utcColumn ? "  utc" : "");
        pending += row;
    } else {
        pending += utcColumn ? "time_s,value,raw,flags,utc\n" : "time_s,value,raw,flags\n";
    }
    // Written with the first block: a run that ends before it has a header.
    return true;
}

bool RowSink::write(std::span<const TamrelDaqSample> block)
{
    for (const TamrelDaqSample &s : block) {
        char row[160];
        const int length = format == Format::Text
                               ? std::snprintf(row, sizeof row, "%12.6f  %16.6f %-6s %10d  0x%02x\n", s.time_s,
                                               s.value, unit.c_str(), s.raw, s.flags)
                               : std::snprintf(row, sizeof row, "%.6f,%.9g,%d,%u\n", s.time_s, s.value, s.raw,
                                               s.flags);
        // snprintf returns the length the row needed, which may exceed the buffer, or a negative
        // value on error; the clamp keeps the append inside `row`.
        pending.append(row, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof row) - 1)));
        if (utcColumn) {
            // The row ends in a newline; the column goes before it.
            pending.back() = format == Format::Text ? ' ' : ',';
            if (format == Format::Text)
                pending += ' ';
            // With startTimeS 0.5, a sample at time_s 2.0 stands 1,500,000,000 ns after
            // startUtcNs.
            const auto at = startUtcNs + std::llround((s.time_s - startTimeS) * 1e9);
            pending += utc.format(at);
            pending += '\n';
        }
    }
    return flush();
}

bool RowSink::flush()
{
    const int fd = toFile ? file.descriptor() : STDOUT_FILENO;
    std::size_t done = 0;
    // Counts the rows that reached the file whole, up to `done`.
    const auto countWhole = [&] {
        const std::size_t end = pending.rfind('\n', done == 0 ? 0 : done - 1);
        if (done == 0 || end == std::string::npos)
            return;
        // With 100 bytes written earlier, 30 sent now and the last newline at index 24: 130 - 30 +
        // 24 + 1 = 125, so 5 bytes belong to an unfinished row.
        wholeBytes = written - done + end + 1;
        wholeRows += static_cast<std::uint64_t>(std::count(pending.begin(), pending.begin() + end + 1, '\n'));
    };
    while (done < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (giveUp && giveUp()) {
                lastError = EINTR;
                return false;
            }
            continue;
        }
        // A write that returns 0 sets no errno, so EIO stands in.
        lastError = n < 0 ? errno : EIO;
        countWhole();
        pending.erase(0, done);
        return false;
    }
    // Has to precede the clear, since it looks for newlines in `pending`.
    countWhole();
    pending.clear();
    return true;
}

bool RowSink::end(const RunEnd &)
{
    if (!toFile)
        return true;
    if (!file.commit()) {
        lastError = file.error();
        return false;
    }
    return true;
}

bool RowSink::salvage(const RunEnd &, std::uint64_t &samples)
{
    samples = 0;
    // Rows already sent to standard output cannot be taken back.
    if (!toFile)
        return false;
    // The rows before the failure stay, the part of one after them goes;
    // a file without a whole sample row is not worth keeping.
    if (wholeRows < 2 || ::ftruncate(file.descriptor(), static_cast<off_t>(wholeBytes)) != 0 || !file.commit()) {
        file.discard();
        return false;
    }
    // The header is one of the whole rows: 5 rows hold 4 samples.
    samples = wholeRows - 1;
    return true;
}

void RowSink::discard() noexcept
{
    file.discard();
}

}  // namespace tamrel::cli
