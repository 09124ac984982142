// Ctrl-C and SIGTERM during a stream. The first one ends acquisition (what
// was acquired is still written); a second one also gives up writing to an
// output that blocks. A closed pipe is a write error (EPIPE), not a signal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tamrel_daq.h"

namespace tamrel::cli {

// Installs the handlers: SIGINT and SIGTERM counted, without SA_RESTART so a
// write blocked on a stalled reader returns; SIGPIPE ignored.
void installInterruptHandlers();

// How many SIGINT and SIGTERM have arrived.
int interruptions();

// SIGINT and SIGTERM go to the main thread only, so they interrupt its
// writes; threads the library starts while they are blocked inherit that.
void blockInterrupts(bool block);

// While the main thread waits in a call that a signal does not end (the
// tare), this thread watches for Ctrl-C or SIGTERM and stops acquisition,
// which ends that call at once.
class InterruptWatch {
public:
    explicit InterruptWatch(TamrelDaqHandle session);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

private:
    void watch();

    TamrelDaqHandle handle;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread watcher;
};

}  // namespace tamrel::cli
