// Between the recording and the page's readers. The recording thread hands
// over samples and the run's progress under a short lock and never waits
// for a reader; a publisher turns them into events ten times a second; each
// reader's thread waits for the next event of its window. A reader that
// falls behind gets a fresh snapshot instead of the updates it missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "live/feed.h"
#include "sinks/sink.h"

namespace tamrel::live {

class Hub {
public:
    explicit Hub(bool controlAllowed) : control(controlAllowed) {}

    // From the recording thread; none of them waits for a reader.
    void setRun(const cli::RunInfo &run, bool rateFixed);
    void write(std::span<const TamrelDaqSample> block);
    void progress(const cli::Progress &p);

    // From the publisher, ten times a second: the new samples into the
    // feed, and the events of this turn.
    void publish();
    // Wakes every reader for the last time: each sends what it has not yet
    // sent, then ends.
    void close();

    // A reader's first event: the run, the window and its whole trace.
    std::string snapshot(std::size_t window);
    // The reader's next event after turn `seen`, waiting up to `wait` for
    // it; a comment line when there was none. False once closed and sent.
    bool next(std::uint64_t &seen, std::size_t window, std::string &event, std::chrono::milliseconds wait);
    std::uint64_t turn();

    // For a tare, from the recording thread: the mean of what was recorded
    // over the last seconds; then the offset's change once it is set, so
    // that a second tare starts from values net of the first.
    std::optional<double> mean(double seconds);
    void tared(double change);

private:
    std::string statusJson() const;     // under stateMutex
    std::string runJson() const;        // under stateMutex
    // Under feedMutex: what the recording handed over, into the feed.
    void absorb();

    const bool control;
    // The recording's side: samples not yet published, the status.
    std::mutex inMutex;
    std::vector<TamrelDaqSample> pending;
    bool resetPending = false;

    // The feed, touched by the publisher, snapshots and tares.
    std::mutex feedMutex;
    Feed feed;
    bool resetUnpublished = false;  // the feed started afresh since the last turn

    // What the events carry; guarded by stateMutex.
    mutable std::mutex stateMutex;
    std::condition_variable published;
    cli::Progress status;
    cli::RunInfo run;
    bool rateFixed = true;
    bool runKnown = false;
    std::uint64_t turns = 0;
    // The turn that started the feed afresh for a new run: a reader that has
    // not seen it needs a snapshot, as its page would drop the new run's
    // times (they start again near 0) and keep the old run's unit and rates.
    std::uint64_t resetTurn = 0;
    std::vector<std::string> updates;   // this turn's event, per window
    bool closed = false;
};

}  // namespace tamrel::live
