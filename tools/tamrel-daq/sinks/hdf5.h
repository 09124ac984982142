// A recording as an HDF5 file: the samples in four one-dimensional, chunked,
// compressed columns (time_s, value, raw, flags) that grow as the run goes,
// the run described in attributes of the root group, and the outages in a
// table of their own. The file is written under a temporary name and takes
// its final name at the end, as the rows do.
//
// Readers may open it while it grows: the writer switches to HDF5's
// single-writer/multiple-reader mode at the first sample, after it has
// created every dataset and every attribute known at the start (that mode
// forbids creating either later). The attributes known only at the end are
// added after the run, when the file is opened again the ordinary way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "disk_reserve.h"
#include "hdf5_pipeline.h"
#include "sink.h"

namespace tamrel::cli {

class Hdf5Sink final : public Sink {
public:
    // What has gone to the file is made visible to readers (flushed) this
    // often. A sample waits in memory until its chunk is full, which at the
    // nominal rate takes at most a quarter of a second: a chunk written
    // again after a flush would take new space, as the file's space is never
    // reused while readers may be looking. Together that is at most a
    // second lost in a crash.
    static constexpr std::chrono::milliseconds kFlushInterval{500};
    static constexpr double kChunkSeconds = 0.25;
    // Disk space kept reserved past what the file holds and the chunks in
    // memory need, to end the file when no more can be had; of it, what a
    // file needs to close, which the samples left in memory then may not take.
    static constexpr std::uint64_t kEndRoom = 256 << 10;
    static constexpr std::uint64_t kCloseRoom = 128 << 10;

    // Samples in one chunk of each column at this rate.
    static std::size_t chunkSamplesAt(double rateHz);

    Hdf5Sink();
    ~Hdf5Sink() override;
    Hdf5Sink(const Hdf5Sink &) = delete;
    Hdf5Sink &operator=(const Hdf5Sink &) = delete;

    // Creates the file under a temporary name beside `path`, with the room
    // to end it reserved; false with error().
    bool createFile(const std::string &path);

    const std::string &name() const override { return finalPath; }
    bool begin(const RunInfo &run) override;
    bool write(std::span<const TamrelDaqSample> block) override;
    // An outage that cannot be stored fails the next write.
    void outage(const Outage &o) override;
    bool end(const RunEnd &end) override;
    // After the disk filled (no more space could be reserved): the samples
    // still in memory go in as far as the reserved room allows, and the file
    // ends cleanly with stop_reason "output full". After another failure
    // (an I/O error within HDF5) the file is discarded.
    bool salvage(const RunEnd &end, std::uint64_t &samples) override;
    void discard() noexcept override;
    std::uint64_t bytesWritten() const override;

    const std::string &temporaryName() const noexcept { return temporaryPath; }

private:
    using Chunk = ChunkPipeline::Chunk;

    bool startWriting(const TamrelDaqSample &first);
    Chunk *freeChunk();
    bool submitUnwritten();
    // `more`: samples may still come, so a chunk after these needs room too.
    bool writeEncoded(bool all, bool more);
    bool writeChunk(Chunk *chunk, bool more);
    bool fits(const Chunk &chunk, std::uint64_t margin);
    bool store(Chunk *chunk);
    bool flushFile();
    bool complete(const RunEnd &end, const char *stopReason);
    bool fail();
    void closeAll() noexcept;

    std::string finalPath;
    std::string temporaryPath;
    RunInfo info;
    std::int64_t file = -1;
    std::int64_t columns[4] = {-1, -1, -1, -1};  // time_s, value, raw, flags
    std::int64_t outages = -1;
    std::int64_t outageType = -1;
    bool swmr = false;
    bool outageLost = false;  // an outage could not be stored; lastError says why
    bool full = false;        // no more disk space could be reserved; lastError says why
    std::uint64_t stored = 0;  // samples in the columns
    std::uint64_t outagesStored = 0;
    std::uint64_t encodedBytes = 0;    // of the chunks stored, and the samples in them:
    std::uint64_t encodedSamples = 0;  // what a sample takes in the file
    std::size_t chunkSamples = 0;
    std::unique_ptr<ChunkPipeline> pipeline;
    Chunk *filling = nullptr;     // where samples go; its chunk is number nextChunk
    std::size_t fillingShown = 0;  // of its samples, those already written (as a partial chunk)
    std::uint64_t nextChunk = 0;
    Chunk *held = nullptr;        // encoded but not written: the disk was full
    DiskReserve reserve;
    std::chrono::steady_clock::time_point lastFlush;
    std::chrono::steady_clock::time_point bufferedSince;  // of the oldest sample not in the file
};

}  // namespace tamrel::cli
