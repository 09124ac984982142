#include "interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>

namespace tamrel::cli {
namespace {

// Lock-free, so the handler may touch it and other threads may read it.
std::atomic<int> interruptCount{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int)
{
    interruptCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void installInterruptHandlers()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a write blocked on a stalled reader returns
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A closed pipe is a write error (EPIPE) that ends the run cleanly, also
    // when the parent left SIGPIPE ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int interruptions()
{
    return interruptCount.load(std::memory_order_relaxed);
}

void blockInterrupts(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

InterruptWatch::InterruptWatch(TamrelDaqHandle session) : handle(session)
{
    blockInterrupts(true);  // the signal stays with the main thread
    watcher = std::thread([this] { watch(); });
    blockInterrupts(false);
}

InterruptWatch::~InterruptWatch()
{
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_one();
    watcher.join();
}

void InterruptWatch::watch()
{
    std::unique_lock lock(mutex);
    while (!done) {
        if (interruptions() > 0) {
            lock.unlock();
            tamrel_daq_stop(handle);
            return;
        }
        // A signal handler cannot notify: look again after a short wait.
        wake.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace tamrel::cli
