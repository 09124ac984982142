// The session behind a TamrelDaqHandle: one data source, the reader thread
// that drains it, the sample ring, the active scale and the tare.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/frame.h"
#include "core/data_source.h"
#include "core/model.h"
#include "tamrel_daq.h"

namespace tamrel::api {

inline constexpr std::uint64_t kSampleQueueCapacity = 131072;  // 2^17, 3 MiB of samples
inline constexpr std::uint64_t kQueueMask = kSampleQueueCapacity - 1;

// A scale choice before it is installed.
struct ScaleCandidate {
    TamrelDaqScalingMode mode = TAMREL_DAQ_SCALING_RAW;
    ScaleModel scale;
    std::string unit;
};

ScaleCandidate rawCandidate();

}  // namespace tamrel::api

// Lock order: controlMutex before dataMutex. The reader thread takes only
// dataMutex while it converts, never holds it while inside the source, and
// takes controlMutex (alone) only to stop the source after a read failure.
struct TamrelDaqSession {
    std::mutex controlMutex;                  // serialises calls that touch the source or configuration
    std::mutex dataMutex;                     // guards the ring, counters, scale, tare, running, reader error
    std::condition_variable samplesChanged;   // samples arrived, acquisition stopped, or the reader failed
    std::unique_ptr<tamrel::DataSource> source;
    bool simulated = false;                   // the source says it simulates an instrument
    bool running = false;                     // guarded by dataMutex
    std::atomic<bool> stopRequested{false};
    std::thread readerThread;
    std::string uri;
    std::string channelId;                    // written under both locks; the reader filters blocks by it
    tamrel::ChannelDescriptor channel;
    std::optional<tamrel::ChannelDescriptor> voltageCompanion;
    std::optional<tamrel::BridgeSensorSettings> tedsSensor;
    std::string tedsUnitSymbol;
    TamrelDaqScalingMode requestedScalingMode = TAMREL_DAQ_SCALING_AUTO;
    TamrelDaqScalingMode activeScalingMode = TAMREL_DAQ_SCALING_RAW;  // guarded by dataMutex
    tamrel::ScaleModel scale;                 // guarded by dataMutex
    std::string scaleUnit = "count";          // guarded by dataMutex
    double tareOffset = 0.0;                  // guarded by dataMutex
    double latestValidValue = 0.0;            // before tare; guarded by dataMutex
    bool hasLatestValid = false;
    std::unique_ptr<TamrelDaqSample[]> queue; // fixed ring, allocated once; guarded by dataMutex
    // Per ring slot: the value before the tare and the flags it was converted
    // with, so that a new tare offset re-expresses queued samples exactly.
    struct Untared {
        double value;
        std::uint32_t flags;
    };
    std::unique_ptr<Untared[]> untared;
    std::uint64_t queueHead = 0;
    std::uint64_t queueCount = 0;
    std::uint64_t samplesTotal = 0;
    std::uint64_t samplesDropped = 0;
    std::uint64_t samplesInvalid = 0;
    std::int32_t readerErrorCode = 0;         // guarded by dataMutex
    std::string readerErrorMessage;
    // Longest averaging window, and how long a tare waits past it for a first
    // valid sample. Fixed for callers; tests shorten them.
    std::chrono::milliseconds tareWindowCap{10000};
    std::chrono::milliseconds tareGrace{2000};
    // Stop and close calls waiting for controlMutex; a tare under way gives up
    // while there are any.
    std::atomic<int> stopsWaiting{0};

    TamrelDaqSession(std::unique_ptr<tamrel::DataSource> dataSource, std::string sessionUri);
    ~TamrelDaqSession();
    TamrelDaqSession(const TamrelDaqSession &) = delete;
    TamrelDaqSession &operator=(const TamrelDaqSession &) = delete;

    // With controlMutex held (or before the handle exists). Throws.
    void refreshChannelsAndScale();

    // Acquisition; the *Locked functions need controlMutex held.
    std::int32_t startLocked();
    void stopReaderAndSourceLocked();
    void readerLoop();

    // Takes dataMutex briefly; for control calls refused while acquiring.
    bool isRunning();

    // For stop and close: interrupts a tare under way, then takes controlMutex.
    std::unique_lock<std::mutex> lockControlForStop();

    // With dataMutex held through lock.
    std::int32_t waitForSamplesLocked(std::unique_lock<std::mutex> &lock, std::uint32_t timeoutMs);
    std::int32_t storedReaderError() const;

    // Ring operations, with dataMutex held.
    // Every queued sample as if it had been converted under offset.
    void retareQueue(double offset);
    void emptyQueue();
    TamrelDaqSample &queued(std::uint64_t k) { return queue[(queueHead + k) & tamrel::api::kQueueMask]; }
    void consume(std::uint64_t n);

private:
    std::optional<tamrel::api::ScaleCandidate> nameplateCandidate(bool electrical) const;
    std::optional<tamrel::api::ScaleCandidate> portableCandidate(std::string *reason) const;
    tamrel::api::ScaleCandidate chooseCandidate(bool electrical) const;
    void commit(tamrel::api::ScaleCandidate candidate);
    bool convertBatch(const tamrel::BlockList &blocks);
    std::size_t convertSlice(const tamrel::SampleBlock &block, std::size_t from, std::size_t limit);
    std::size_t convertCommonRun(const tamrel::SampleBlock &block, std::size_t from, std::size_t limit);
    // Counts a converted sample as invalid, or keeps it as the latest valid value.
    void countSample(double value, std::uint32_t flags);
    // Queues a converted sample, with the tare applied; dataMutex held.
    void appendSample(double seconds, double untaredValue, std::int32_t raw, std::uint32_t flags);
    void recordReaderFailure(std::int32_t code, const char *message) noexcept;
    void stopSource() noexcept;
};

namespace tamrel::api {

// Builds a live session around source: initial record, then the first scale
// refresh. A failure tears everything down (source included) and throws.
std::unique_ptr<TamrelDaqSession> createSession(std::unique_ptr<DataSource> source, std::string uri);

// Stops the reader and the source and frees the session; failures are ignored.
void destroySession(TamrelDaqSession *session);

// "Invalid or null TamrelDaqHandle", -1.
std::int32_t requireHandle();

// The frame of every export that takes a handle: clears the last error,
// checks the handle, runs body(session) and translates escaping exceptions.
template <class Body>
std::int32_t withSession(TamrelDaqHandle handle, Body &&body)
{
    clearLastError();
    if (!handle || !handle->source)
        return requireHandle();
    return guarded([&] { return body(*handle); });
}

}  // namespace tamrel::api
