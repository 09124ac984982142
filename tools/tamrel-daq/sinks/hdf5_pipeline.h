// The chunks of a recording encoded in worker threads (one a core, up to
// four) and handed back to the writer in the order it gave them, so that it
// writes them to the file in order. A fixed set of chunks circulates: the
// writer takes a free one, fills it with samples and submits it; once
// encoded, the writer writes it and gives it back. The memory in use is
// therefore bounded, and the buffers are reused.
//
// When the encoders fall behind (as many chunks waiting as there are
// workers), a chunk is encoded in a hurry: only the byte planes that at
// least halve are compressed, the rest are stored, which costs a copy.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tamrel_daq.h"

namespace tamrel::cli {

class ChunkPipeline {
public:
    // time_s, value, raw, flags: the columns of a recording, in this order.
    static constexpr std::size_t kColumns = 4;

    struct Chunk {
        std::vector<TamrelDaqSample> samples;  // at most the chunk's size; the rest is zeros
        std::uint64_t index = 0;               // which chunk of the columns it is
        std::array<std::vector<std::uint8_t>, kColumns> encoded;
        int error = 0;  // why it could not be encoded: ENOMEM, or EIO (the compressor failed)
    };

    // Workers for a machine with this many cores.
    static unsigned workersFor(unsigned cores);

    // Starts the workers; `chunkSamples` is the columns' chunk size.
    ChunkPipeline(std::size_t chunkSamples, unsigned workers);
    // Stops and joins the workers: a chunk a worker has in hand is finished,
    // those still waiting are dropped unencoded (nothing is collected after).
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline &) = delete;
    ChunkPipeline &operator=(const ChunkPipeline &) = delete;

    // A free chunk to fill (its samples empty), or null when all are in
    // hand: then the oldest must be collected and given back first.
    Chunk *take();
    // To encode; the chunk is the pipeline's until collect() returns it.
    void submit(Chunk *chunk);
    // The oldest chunk submitted, once it is encoded; null when none is
    // submitted, or (without `wait`) when it is not encoded yet.
    Chunk *collect(bool wait);
    // A chunk collected (or taken and not submitted) goes back.
    void giveBack(Chunk *chunk);
    // Chunks submitted and not yet collected.
    std::size_t inFlight() const;

private:
    void work();

    const std::size_t samplesPerChunk;
    unsigned workerCount;
    std::vector<std::unique_ptr<Chunk>> chunks;

    mutable std::mutex mutex;            // guards everything below
    std::condition_variable workToDo;    // waiting grew, or stopping
    std::condition_variable workDone;    // a chunk was encoded
    std::deque<Chunk *> free;
    std::deque<Chunk *> waiting;         // submitted, not taken by a worker yet
    std::deque<Chunk *> submitted;       // in the order given, until collected
    std::vector<const Chunk *> encoded;  // encoded and not yet collected
    bool stopping = false;

    std::vector<std::thread> workers;    // last: started once the rest is ready
};

}  // namespace tamrel::cli
