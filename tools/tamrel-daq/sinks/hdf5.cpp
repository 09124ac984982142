#include "hdf5.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <hdf5.h>

#include "atomic_file.h"
#include "hdf5_file.h"
#include "hdf5_layout.h"

namespace tamrel::cli {
namespace {

static_assert(std::is_same_v<hid_t, std::int64_t>, "the header keeps HDF5 identifiers as int64_t");

// The most a chunk of the four columns can take encoded: every plane
// stored, with the blocks' and the stream's own bytes.
std::uint64_t encodedBound(std::size_t chunkSamples)
{
    constexpr std::size_t kSampleBytes = 8 + 8 + 4 + 1;
    return static_cast<std::uint64_t>(chunkSamples) * kSampleBytes + 4096;
}

std::uint64_t encodedSize(const ChunkPipeline::Chunk &chunk)
{
    std::uint64_t bytes = 0;
    for (const auto &column : chunk.encoded)
        bytes += column.size();
    return bytes;
}

std::uint64_t fileEnd(hid_t file)
{
    hsize_t size = 0;
    return H5Fget_filesize(file, &size) < 0 ? 0 : size;
}

}  // namespace

std::size_t Hdf5Sink::chunkSamplesAt(double rateHz)
{
    constexpr std::size_t kFewest = 256;  // below, the index outweighs the data
    constexpr std::size_t kMost = 65536;
    const double wanted = rateHz * kChunkSeconds;
    if (!(wanted >= static_cast<double>(kFewest)))
        return kFewest;
    if (wanted >= static_cast<double>(kMost))
        return kMost;
    return std::bit_floor(static_cast<std::size_t>(wanted));
}

Hdf5Sink::Hdf5Sink()
{
    h5::prepare();
}

Hdf5Sink::~Hdf5Sink()
{
    discard();
}

bool Hdf5Sink::createFile(const std::string &path)
{
    discard();
    finalPath = path;
    const int fd = tools::createTemporaryBeside(path, temporaryPath);
    if (fd < 0) {
        lastError = errno;
        return false;
    }
    // The descriptor stays for the reservation and the final fsync; HDF5
    // opens the file by its name, the same file.
    reserve.adopt(fd);
    h5::Handle access(hdf5::latestFormatAccess(), H5Pclose);
    errno = 0;
    file = access ? H5Fcreate(temporaryPath.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access) : -1;
    if (file < 0) {
        fail();
        discard();
        return false;
    }
    // A file that has not even the room to end goes before the run starts.
    if (const int error = reserve.ensure(kEndRoom); error != 0 && DiskReserve::isFull(error)) {
        lastError = error;
        discard();
        return false;
    }
    return true;
}

bool Hdf5Sink::begin(const RunInfo &run)
{
    info = run;
    errno = 0;
    chunkSamples = chunkSamplesAt(run.rateHz);
    columns[0] = hdf5::createColumn(file, "time_s", H5T_IEEE_F64LE, chunkSamples);
    columns[1] = hdf5::createColumn(file, "value", H5T_IEEE_F64LE, chunkSamples);
    columns[2] = hdf5::createColumn(file, "raw", H5T_STD_I32LE, chunkSamples);
    columns[3] = hdf5::createColumn(file, "flags", H5T_STD_U8LE, chunkSamples);
    for (hid_t column : columns) {
        if (column < 0)
            return fail();
    }
    if (!hdf5::createOutageTable(file, outages, outageType) || !hdf5::describeRun(file, run, columns))
        return fail();
    try {
        pipeline = std::make_unique<ChunkPipeline>(
            chunkSamples, ChunkPipeline::workersFor(std::thread::hardware_concurrency()));
    } catch (const std::system_error &e) {
        lastError = e.code().value();
        return false;
    } catch (const std::bad_alloc &) {
        lastError = ENOMEM;
        return false;
    }
    return true;
}

bool Hdf5Sink::startWriting(const TamrelDaqSample &first)
{
    errno = 0;
    if (!hdf5::describeStart(file, hdf5::utcAnchorNs(info, first.time_s)))
        return fail();
    // From here on nothing may be created in the file, only appended.
    if (H5Fstart_swmr_write(file) < 0)
        return fail();
    swmr = true;
    lastFlush = std::chrono::steady_clock::now();
    return true;
}

bool Hdf5Sink::write(std::span<const TamrelDaqSample> block)
{
    if (outageLost || full || !pipeline)
        return false;
    if (!swmr && !block.empty() && !startWriting(block.front()))
        return false;
    const auto now = std::chrono::steady_clock::now();
    while (!block.empty()) {
        if (!filling) {
            if (!(filling = freeChunk()))
                return false;
            filling->index = nextChunk;
            fillingShown = 0;
        }
        if (filling->samples.size() == fillingShown)
            bufferedSince = now;
        const std::size_t n = std::min(block.size(), chunkSamples - filling->samples.size());
        filling->samples.insert(filling->samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        block = block.subspan(n);
        if (filling->samples.size() == chunkSamples) {
            pipeline->submit(std::exchange(filling, nullptr));
            ++nextChunk;
            if (!writeEncoded(false, true))
                return false;
        }
    }
    if (!swmr || now - lastFlush < kFlushInterval)
        return true;
    // Samples that waited a whole interval (a slow rate, a pause) go out
    // although their chunk is not full; it is written again when it is.
    if (filling && filling->samples.size() > fillingShown && now - bufferedSince >= kFlushInterval &&
        !submitUnwritten())
        return false;
    return writeEncoded(true, true) && flushFile();
}

// A copy of the chunk being filled goes to the encoders; the chunk stays.
bool Hdf5Sink::submitUnwritten()
{
    if (!filling || filling->samples.size() == fillingShown)
        return true;
    Chunk *copy = freeChunk();
    if (!copy)
        return false;
    copy->samples = filling->samples;
    copy->index = filling->index;
    fillingShown = filling->samples.size();
    pipeline->submit(copy);
    return true;
}

Hdf5Sink::Chunk *Hdf5Sink::freeChunk()
{
    for (;;) {
        if (Chunk *chunk = pipeline->take())
            return chunk;
        Chunk *oldest = pipeline->collect(true);
        if (!oldest) {
            lastError = ENOMEM;
            return nullptr;
        }
        if (!writeChunk(oldest, true))
            return nullptr;
    }
}

bool Hdf5Sink::writeEncoded(bool all, bool more)
{
    while (Chunk *chunk = pipeline->collect(all)) {
        if (!writeChunk(chunk, more))
            return false;
    }
    return true;
}

bool Hdf5Sink::writeChunk(Chunk *chunk, bool more)
{
    if (chunk->error != 0) {
        lastError = chunk->error;
        pipeline->giveBack(chunk);
        return false;
    }
    const std::uint64_t bytes = encodedSize(*chunk);
    // Room for this chunk, for the others in memory, for the one being
    // filled unless the run is ending, and to end the file.
    const std::uint64_t ahead = (pipeline->inFlight() + (more ? 1 : 0)) * encodedBound(chunkSamples);
    const int error = reserve.ensure(fileEnd(file) + bytes + ahead + kEndRoom);
    if (error != 0 && DiskReserve::isFull(error)) {
        full = true;
        held = chunk;
        lastError = error;
        return false;
    }
    return store(chunk);
}

bool Hdf5Sink::store(Chunk *chunk)
{
    const hsize_t offset = chunk->index * chunkSamples;
    const hsize_t extent = offset + chunk->samples.size();
    errno = 0;
    bool done = true;
    for (std::size_t c = 0; c < ChunkPipeline::kColumns && done; ++c) {
        const std::vector<std::uint8_t> &bytes = chunk->encoded[c];
        done = (extent <= stored || H5Dset_extent(columns[c], &extent) >= 0) &&
               H5Dwrite_chunk(columns[c], H5P_DEFAULT, 0, &offset, bytes.size(), bytes.data()) >= 0;
    }
    encodedBytes += encodedSize(*chunk);
    encodedSamples += chunk->samples.size();
    pipeline->giveBack(chunk);
    if (!done)
        return fail();
    stored = std::max<std::uint64_t>(stored, extent);
    return true;
}

bool Hdf5Sink::flushFile()
{
    errno = 0;
    for (hid_t column : columns) {
        if (H5Dflush(column) < 0)
            return fail();
    }
    if (H5Dflush(outages) < 0)
        return fail();
    lastFlush = std::chrono::steady_clock::now();
    return true;
}

void Hdf5Sink::outage(const Outage &o)
{
    if (file < 0 || outages < 0 || outageLost)
        return;
    errno = 0;
    if (!hdf5::appendOutage(outages, outageType, outagesStored, o)) {
        outageLost = !fail();
        return;
    }
    ++outagesStored;
    if (swmr && H5Dflush(outages) < 0)
        outageLost = !fail();
}

bool Hdf5Sink::end(const RunEnd &e)
{
    if (file < 0) {
        lastError = EBADF;
        return false;
    }
    if (full || !submitUnwritten() || !writeEncoded(true, false))
        return false;
    return complete(e, hdf5::stopReason(e.outcome));
}

bool Hdf5Sink::fits(const Chunk &chunk, std::uint64_t margin)
{
    return chunk.error == 0 && fileEnd(file) + encodedSize(chunk) + margin <= reserve.end();
}

bool Hdf5Sink::salvage(const RunEnd &e, std::uint64_t &samples)
{
    samples = 0;
    if (!full || file < 0 || !pipeline) {
        discard();
        return false;
    }
    // What is still in memory goes in, in order, while it leaves the room
    // to close the file: the chunk held back, those being encoded, and the
    // one being filled.
    bool room = true;
    const auto keep = [&](Chunk *chunk) {
        room = room && fits(*chunk, kCloseRoom);
        if (room)
            room = store(chunk);
        else
            pipeline->giveBack(chunk);
    };
    if (held)
        keep(std::exchange(held, nullptr));
    while (Chunk *chunk = pipeline->collect(true))
        keep(chunk);
    if (room && filling && filling->samples.size() > fillingShown) {
        pipeline->submit(std::exchange(filling, nullptr));
        if (Chunk *last = pipeline->collect(true))
            keep(last);
    }
    // The failure is told already; what follows has its own.
    lastError = 0;
    if (file < 0 || !complete(e, "output full")) {
        discard();
        return false;
    }
    samples = stored;
    return true;
}

bool Hdf5Sink::complete(const RunEnd &e, const char *stopReason)
{
    const bool started = swmr;
    closeAll();
    if (lastError != 0)
        return false;
    // Closing may have cut the file to its end; the attributes of the end
    // go into the room reserved for them.
    reserve.renew();

    // The attributes known only now: the file is opened again the ordinary
    // way, in which they can be created. Its size is then the reserved one,
    // which HDF5 cuts to its own end when it closes the file.
    h5::Handle access(hdf5::latestFormatAccess(), H5Pclose);
    errno = 0;
    file = access ? H5Fopen(temporaryPath.c_str(), H5F_ACC_RDWR, access) : -1;
    if (file < 0)
        return fail();
    const hdf5::Ending ending{stopReason, stored, outagesStored, started};
    if (!hdf5::describeEnd(file, e, ending))
        return fail();
    const herr_t closed = H5Fclose(file);
    file = -1;
    if (closed < 0) {
        fail();
        reserve.close();
        return false;
    }
    const int synced = reserve.sync();
    reserve.close();
    if (synced != 0) {
        lastError = synced;
        return false;
    }
    if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        lastError = errno;
        return false;
    }
    temporaryPath.clear();
    return true;
}

std::uint64_t Hdf5Sink::bytesWritten() const
{
    if (file < 0)
        return 0;
    // The chunks with the encoders count too, at the bytes a sample took so
    // far (at the most it can take before any was stored): a size limit is
    // then passed by at most the chunk being filled.
    const std::uint64_t pending = pipeline ? pipeline->inFlight() : 0;
    const std::uint64_t coming = encodedSamples > 0 ? pending * chunkSamples * encodedBytes / encodedSamples
                                                    : pending * encodedBound(chunkSamples);
    return fileEnd(file) + coming;
}

bool Hdf5Sink::fail()
{
    // HDF5 keeps no errno of its own; a failed write leaves the system's.
    if (lastError == 0)
        lastError = errno != 0 ? errno : EIO;
    return false;
}

void Hdf5Sink::closeAll() noexcept
{
    // The encoders stop first: what they hold is not written.
    pipeline.reset();
    filling = held = nullptr;
    for (hid_t &column : columns) {
        if (column >= 0 && H5Dclose(column) < 0)
            fail();
        column = -1;
    }
    if (outages >= 0 && H5Dclose(outages) < 0)
        fail();
    if (outageType >= 0)
        H5Tclose(outageType);
    outages = outageType = -1;
    if (file >= 0 && H5Fclose(file) < 0) {
        fail();
        h5::abandonCleanUp();
    }
    file = -1;
    swmr = false;
}

void Hdf5Sink::discard() noexcept
{
    closeAll();
    reserve.close();
    if (!temporaryPath.empty())
        ::unlink(temporaryPath.c_str());
    temporaryPath.clear();
}

}  // namespace tamrel::cli
