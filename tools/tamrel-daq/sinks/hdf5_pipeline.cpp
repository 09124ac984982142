/*
 * Compresses chunks of samples in worker threads and returns them in the order they were
 * submitted. A chunk travels by pointer: take() draws it from `free`, submit() puts it on both
 * `waiting` and `submitted`, work() moves it from `waiting` to `encoded`, collect() removes it
 * from `submitted` and `encoded`, and giveBack() returns it to `free`. `chunks` owns them all; the
 * queues only borrow. One mutex guards the queues, and the encoding itself runs outside it.
 */
#include "hdf5_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <new>

#include "hdf5_encoder.h"

namespace tamrel::cli {
namespace {

constexpr unsigned kMostWorkers = 4;

ColumnLayout layoutOf(const std::vector<TamrelDaqSample> &samples, std::size_t column)
{
    // Describes one field of the sample array as a start, a width and a stride, without copying.
    // The pointer holds only while the vector is neither resized nor destroyed.
    const auto *first = reinterpret_cast<const std::uint8_t *>(samples.data());
    constexpr std::size_t stride = sizeof(TamrelDaqSample);
    switch (column) {
    case 0:
        return {first + offsetof(TamrelDaqSample, time_s), sizeof(double), stride, column};
    case 1:
        return {first + offsetof(TamrelDaqSample, value), sizeof(double), stride, column};
    case 2:
        return {first + offsetof(TamrelDaqSample, raw), sizeof(std::int32_t), stride, column};
    default:
        // The flags column keeps the low byte, where every flag lies.
        return {first + offsetof(TamrelDaqSample, flags), 1, stride, column};
    }
}

}  // namespace

unsigned ChunkPipeline::workersFor(unsigned cores)
{
    // A core count of 0, which the standard library gives when it does not know, becomes one
    // worker; 6 cores give 4.
    return std::clamp(cores, 1u, kMostWorkers);
}

ChunkPipeline::ChunkPipeline(std::size_t chunkSamples, unsigned workerThreads)
    : samplesPerChunk(chunkSamples), workerCount(std::max(workerThreads, 1u))
{
    // Enough for every worker to have one in hand, as many waiting, and one
    // being filled and one being written by the writer.
    const std::size_t count = 2 * static_cast<std::size_t>(workerCount) + 2;
    // Four workers make 10 chunks. Reserving the samples now spares the writer reallocations while
    // it fills them.
    for (std::size_t i = 0; i < count; ++i) {
        chunks.push_back(std::make_unique<Chunk>());
        chunks.back()->samples.reserve(samplesPerChunk);
        free.push_back(chunks.back().get());
    }
    // If a thread fails to start, the destructor will not run for the half-built object, and
    // destroying a joinable std::thread ends the process. Those already started are therefore
    // stopped and joined before the exception goes on.
    try {
        for (unsigned i = 0; i < workerCount; ++i)
            workers.emplace_back([this] { work(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        workToDo.notify_all();
        for (std::thread &t : workers)
            t.join();
        throw;
    }
}

ChunkPipeline::~ChunkPipeline()
{
    {
        // Set under the lock, so that a worker between testing the flag and going to sleep cannot
        // miss the wake-up.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    workToDo.notify_all();
    for (std::thread &t : workers)
        t.join();
}

ChunkPipeline::Chunk *ChunkPipeline::take()
{
    std::lock_guard lock(mutex);
    if (free.empty())
        return nullptr;
    Chunk *chunk = free.front();
    free.pop_front();
    // clear() keeps the capacity for the next filling. `index` still has its old value until the
    // writer sets it.
    chunk->samples.clear();
    chunk->error = 0;
    return chunk;
}

void ChunkPipeline::submit(Chunk *chunk)
{
    {
        std::lock_guard lock(mutex);
        waiting.push_back(chunk);
        submitted.push_back(chunk);
    }
    workToDo.notify_one();
}

ChunkPipeline::Chunk *ChunkPipeline::collect(bool wait)
{
    std::unique_lock lock(mutex);
    // Having nothing submitted counts as ready, or a waiting call would sleep forever. If B is
    // encoded before the older A, B stays in `encoded` until A has been collected.
    const auto ready = [&] {
        return submitted.empty() ||
               std::find(encoded.begin(), encoded.end(), submitted.front()) != encoded.end();
    };
    if (wait)
        workDone.wait(lock, ready);
    if (submitted.empty() || !ready())
        return nullptr;
    Chunk *chunk = submitted.front();
    submitted.pop_front();
    encoded.erase(std::find(encoded.begin(), encoded.end(), chunk));
    return chunk;
}

void ChunkPipeline::giveBack(Chunk *chunk)
{
    std::lock_guard lock(mutex);
    free.push_back(chunk);
}

std::size_t ChunkPipeline::inFlight() const
{
    std::lock_guard lock(mutex);
    return submitted.size();
}

void ChunkPipeline::work()
{
    // Without an encoder (no memory for one), every chunk it takes fails.
    std::unique_ptr<ChunkEncoder> encoder;
    try {
        encoder = std::make_unique<ChunkEncoder>();
    } catch (const std::exception &) {
    }
    std::unique_lock lock(mutex);
    for (;;) {
        workToDo.wait(lock, [&] { return stopping || !waiting.empty(); });
        if (stopping)
            return;
        Chunk *chunk = waiting.front();
        waiting.pop_front();
        // Counted after this chunk was removed: with four workers, four others must still be
        // waiting.
        const bool hurry = waiting.size() >= workerCount;
        lock.unlock();
        try {
            if (!encoder)
                throw std::bad_alloc();
            for (std::size_t c = 0; c < kColumns; ++c)
                encoder->encode(layoutOf(chunk->samples, c), chunk->samples.size(), samplesPerChunk, hurry,
                               chunk->encoded[c]);
        } catch (const std::bad_alloc &) {
            chunk->error = ENOMEM;
        } catch (const std::exception &) {
            chunk->error = EIO;
        }
        lock.lock();
        // A failed chunk is passed on too, with its error set; otherwise collect() would wait for
        // it forever.
        encoded.push_back(chunk);
        workDone.notify_all();
    }
}

}  // namespace tamrel::cli
