// The messages of samples not yet acknowledged by the broker, oldest first:
// in memory up to a limit, then in an unnamed file, then (full) the oldest
// that were never sent to the broker are dropped, and counted.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tamrel::mqtt {

class Spool {
public:
    struct Limits {
        std::uint64_t memoryBytes = 0;
        std::uint64_t fileBytes = 0;  // with a file
    };

    // fileFd: an unnamed file the spool owns and closes, or -1 for memory only.
    Spool(Limits bounds, int fileFd);
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // An unnamed file in `dir` (O_TMPFILE: gone with the process, whatever
    // happens); -1 with errno.
    static int openFile(const std::string &dir);

    // Adds a message at the back, dropping the oldest never sent for room.
    // One larger than the whole spool is dropped itself. False when the
    // spool file could not be written (errno): that message was dropped.
    bool push(std::string payload, std::uint64_t samples);

    // The oldest message not sent yet: true with its payload, sequence
    // number and samples; false when every one has been sent. One that
    // cannot be read back from the file is dropped on the way.
    bool nextUnsent(std::string &payload, std::uint64_t &sequence, std::uint64_t &samples);
    // The errno of the last message that could not be read back since the
    // last call; 0 when none.
    int takeReadError() { return std::exchange(readErrno, 0); }
    void markSent(std::uint64_t sequence);
    // The broker took it: it leaves the spool. Returns its samples (0 for
    // one no longer held).
    std::uint64_t acknowledge(std::uint64_t sequence);
    // The connection was lost: what was sent goes again.
    void unsendAll();

    bool empty() const { return entries.empty(); }
    std::size_t messages() const { return entries.size(); }
    std::uint64_t samples() const { return heldSamples; }
    std::uint64_t bytesInMemory() const { return memoryUsed; }
    std::uint64_t bytesInFile() const { return fileUsed; }
    std::uint64_t droppedSamples() const { return dropSamples; }
    std::uint64_t droppedMessages() const { return dropMessages; }

private:
    struct Entry {
        std::uint64_t sequence = 0;
        std::uint64_t samples = 0;
        std::string payload;       // in memory; empty when in the file
        std::uint64_t offset = 0;  // in the file
        std::uint64_t size = 0;
        bool inFile = false;
        bool sent = false;      // on its way on the current connection
        bool everSent = false;  // on this or an earlier one
        bool acknowledged = false;
    };

    bool fitsInMemory(std::uint64_t size) const;
    std::deque<Entry>::iterator find(std::uint64_t sequence);  // end() when not held
    std::deque<Entry>::iterator oldestInFile();
    std::deque<Entry>::const_iterator oldestInFile() const;
    // Where a message of `size` bytes fits in the file, used as a ring.
    bool fileSlot(std::uint64_t size, std::uint64_t &offset) const;
    // A message in the file, read back; false with errno.
    bool readBack(const Entry &e, std::string &payload) const;
    bool moveIntoMemory(Entry &e);
    void drop(std::deque<Entry>::iterator e);  // counted as dropped
    bool dropOldestNeverSent();
    void release(const Entry &e);

    Limits limits;
    int fd = -1;
    std::deque<Entry> entries;
    std::uint64_t nextSequence = 1;
    std::uint64_t heldSamples = 0;
    std::uint64_t memoryUsed = 0;
    std::uint64_t fileUsed = 0;
    std::uint64_t fileEnd = 0;  // where the newest message in the file ends
    std::uint64_t dropSamples = 0;
    std::uint64_t dropMessages = 0;
    int readErrno = 0;
};

}  // namespace tamrel::mqtt
