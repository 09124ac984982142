// The thread that talks to the broker. The recording hands it batches of
// samples and never waits for the network; the thread encodes them, keeps
// them in the spool until the broker has acknowledged them, reconnects with
// back-off when the broker goes away, and sends the spool in order before
// anything newer. It alone makes libmosquitto's calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "broker.h"
#include "payload.h"
#include "sinks/sink.h"
#include "spool.h"

namespace tamrel::mqtt {

struct PublisherSettings {
    LinkSettings link;
    int qos = 1;
    Format format = Format::Json;
    std::string samplesTopic;
    std::string statusTopic;
    std::string statsTopic;
    Spool::Limits spoolLimits;
    int spoolFd = -1;  // the spool's file, handed over; -1: memory only
    std::string serial;
    std::string unit;
    double answerTimeoutS = 10.0;  // for the broker's answer to a connection
};

// What the publisher did so far, in samples and messages of samples.
struct PublisherCounts {
    std::uint64_t publishedSamples = 0;     // sent, counting each once
    std::uint64_t acknowledgedSamples = 0;  // taken by the broker
    std::uint64_t acknowledgedMessages = 0;
    std::uint64_t spooledSamples = 0;       // waiting for the broker
    std::uint64_t spooledMessages = 0;
    std::uint64_t droppedSamples = 0;       // by the full spool, or refused by the broker
    std::uint64_t droppedMessages = 0;
    std::uint64_t brokerOutages = 0;        // connections lost
    bool connected = false;
    std::string failure;                    // what ended the publisher for good
};

class Publisher {
public:
    explicit Publisher(PublisherSettings given);
    ~Publisher();
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    // Starts the thread, which connects and publishes `status` (retained).
    void launch(std::string status);
    // Waits until the broker has taken that status: false with why when the
    // first connection failed, or when giveUp() said so.
    bool awaitFirstStatus(std::string &why, const std::function<bool()> &giveUp);

    // From the recording thread; neither waits for the network.
    void setTimeline(const Timeline &timeline);
    void hand(Batch &&batch);
    void setStatus(std::string status);
    void setProgress(const cli::Progress &progress);

    // No more batches: the spool goes out, then `status` (the last one).
    void finish(std::string status);
    // Waits until the broker has acknowledged everything, for at most
    // timeoutS or until giveUp(); true when it has.
    bool awaitDrained(double timeoutS, const std::function<bool()> &giveUp);
    // Ends the thread at once.
    void stop();

    PublisherCounts counts() const;

private:
    struct Connection;
    void run();
    void loop(Connection &c);
    bool takeShared(Connection &c);
    void spoolBatches(Connection &c);
    void serviceAccepted(Connection &c);
    void publishSamples(Connection &c);
    void sayReadError(Connection &c);
    void lose(Connection &c, const std::string &why);
    void countDrops(Connection &c) const;
    std::string statsMessage(Connection &c) const;

    PublisherSettings settings;
    Spool spool;
    std::optional<Encoder> encoder;  // once the timeline is known

    mutable std::mutex mutex;          // guards everything below
    std::condition_variable changed;
    std::deque<Batch> incoming;
    std::optional<Timeline> timeline;
    std::string status;
    std::uint64_t statusVersion = 0;
    std::uint64_t statusAcknowledged = 0;  // the version the broker took last
    cli::Progress progress;
    bool finishing = false;
    bool drained = false;
    bool stopping = false;
    bool ended = false;                // the thread gave up (first connection, fatal)
    std::uint64_t handOverDrops = 0;   // samples dropped before the spool, hand-over full
    std::uint64_t handOverDropMessages = 0;
    PublisherCounts shared;
    std::thread thread;
};

}  // namespace tamrel::mqtt
