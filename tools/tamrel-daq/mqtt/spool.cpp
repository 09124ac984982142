#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamrel::mqtt {

Spool::Spool(Limits bounds, int fileFd) : limits(bounds), fd(fileFd) {}

Spool::~Spool()
{
    if (fd >= 0)
        ::close(fd);
}

int Spool::openFile(const std::string &dir)
{
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool Spool::fitsInMemory(std::uint64_t size) const
{
    // An empty message costs nothing; kept out of the file, it also leaves
    // fileUsed == 0 meaning that no message is there.
    return size == 0 || memoryUsed + size <= limits.memoryBytes;
}

std::deque<Spool::Entry>::iterator Spool::find(std::uint64_t sequence)
{
    // Entries are in the order of their sequence numbers.
    const auto e = std::lower_bound(entries.begin(), entries.end(), sequence,
                                    [](const Entry &entry, std::uint64_t s) { return entry.sequence < s; });
    return e != entries.end() && e->sequence == sequence ? e : entries.end();
}

std::deque<Spool::Entry>::iterator Spool::oldestInFile()
{
    return std::find_if(entries.begin(), entries.end(), [](const Entry &e) { return e.inFile; });
}

std::deque<Spool::Entry>::const_iterator Spool::oldestInFile() const
{
    return std::find_if(entries.begin(), entries.end(), [](const Entry &e) { return e.inFile; });
}

bool Spool::fileSlot(std::uint64_t size, std::uint64_t &offset) const
{
    if (fd < 0 || size > limits.fileBytes)
        return false;
    const auto oldest = oldestInFile();
    if (oldest == entries.end()) {
        offset = 0;
        return true;
    }
    // The live part runs from the oldest message's offset to fileEnd,
    // perhaps wrapping past the end of the file.
    if (fileEnd > oldest->offset) {
        if (fileEnd + size <= limits.fileBytes) {
            offset = fileEnd;
            return true;
        }
        offset = 0;
        return size <= oldest->offset;
    }
    offset = fileEnd;
    return fileEnd + size <= oldest->offset;
}

void Spool::release(const Entry &e)
{
    heldSamples -= e.samples;
    (e.inFile ? fileUsed : memoryUsed) -= e.size;
}

bool Spool::readBack(const Entry &e, std::string &payload) const
{
    payload.resize(e.size);
    const ssize_t n = ::pread(fd, payload.data(), payload.size(), static_cast<off_t>(e.offset));
    if (n == static_cast<ssize_t>(payload.size()))
        return true;
    if (n >= 0)
        errno = EIO;  // the file is shorter than what was written to it
    return false;
}

bool Spool::moveIntoMemory(Entry &e)
{
    std::string payload;
    if (!readBack(e, payload))
        return false;
    fileUsed -= e.size;
    memoryUsed += e.size;
    e.inFile = false;
    e.payload = std::move(payload);
    if (fileUsed == 0)
        fileEnd = 0;
    return true;
}

void Spool::drop(std::deque<Entry>::iterator e)
{
    dropSamples += e->samples;
    ++dropMessages;
    release(*e);
    entries.erase(e);
    if (fileUsed == 0)
        fileEnd = 0;
}

bool Spool::dropOldestNeverSent()
{
    // One that was ever sent may have reached the broker: dropping it could
    // count as lost a batch that arrived.
    const auto oldest = std::find_if(entries.begin(), entries.end(), [](const Entry &e) { return !e.everSent; });
    if (oldest == entries.end())
        return false;
    drop(oldest);
    return true;
}

bool Spool::push(std::string payload, std::uint64_t samples)
{
    Entry e;
    e.sequence = nextSequence++;
    e.samples = samples;
    e.size = payload.size();
    std::uint64_t offset = 0;
    for (;;) {
        if (fitsInMemory(e.size)) {
            e.payload = std::move(payload);
            memoryUsed += e.size;
            break;
        }
        if (fileSlot(e.size, offset)) {
            const ssize_t n = ::pwrite(fd, payload.data(), payload.size(), static_cast<off_t>(offset));
            if (n != static_cast<ssize_t>(payload.size())) {
                if (n >= 0)
                    errno = ENOSPC;
                dropSamples += samples;
                ++dropMessages;
                return false;
            }
            e.inFile = true;
            e.offset = offset;
            fileEnd = offset + e.size;
            fileUsed += e.size;
            break;
        }
        // A message that was ever sent stays, and while it is the oldest in
        // the file, the ring cannot wrap past it: dropping the ones behind it
        // would only leave gaps. It goes back to memory instead, which thus
        // holds at most the few messages on their way beyond its limit.
        if (const auto oldest = oldestInFile(); oldest != entries.end() && oldest->everSent) {
            if (!moveIntoMemory(*oldest))
                drop(oldest);  // unreadable: it cannot go again anyway
            continue;
        }
        if (!dropOldestNeverSent()) {
            // Larger than the room the messages on their way leave: this one goes.
            dropSamples += samples;
            ++dropMessages;
            return true;
        }
    }
    heldSamples += samples;
    entries.push_back(std::move(e));
    return true;
}

bool Spool::nextUnsent(std::string &payload, std::uint64_t &sequence, std::uint64_t &samples)
{
    for (;;) {
        const auto next = std::find_if(entries.begin(), entries.end(), [](const Entry &e) { return !e.sent; });
        if (next == entries.end())
            return false;
        sequence = next->sequence;
        samples = next->samples;
        if (!next->inFile) {
            payload = next->payload;
            return true;
        }
        if (readBack(*next, payload))
            return true;
        // Waiting for it would hold back everything behind it for good.
        readErrno = errno;
        drop(next);
    }
}

void Spool::markSent(std::uint64_t sequence)
{
    if (const auto e = find(sequence); e != entries.end())
        e->sent = e->everSent = true;
}

std::uint64_t Spool::acknowledge(std::uint64_t sequence)
{
    std::uint64_t samples = 0;
    if (const auto e = find(sequence); e != entries.end() && !e->acknowledged) {
        e->acknowledged = true;
        samples = e->samples;
    }
    while (!entries.empty() && entries.front().acknowledged) {
        release(entries.front());
        entries.pop_front();
    }
    if (fileUsed == 0)
        fileEnd = 0;
    return samples;
}

void Spool::unsendAll()
{
    for (Entry &e : entries)
        e.sent = e.acknowledged;
}

}  // namespace tamrel::mqtt
