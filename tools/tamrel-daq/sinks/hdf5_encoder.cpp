#include "hdf5_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <zlib.h>
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace tamrel::cli {
namespace {

constexpr int kLevel = 1;  // as the dataset declares; the higher levels gain little for much more time
constexpr std::size_t kStoredMost = 65535;  // a stored block's length is 16 bits
constexpr std::size_t kMaxElement = 8;

void appendU16(std::vector<std::uint8_t> &out, std::size_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8 & 0xff));
}

// Stored blocks, not final, starting and ending on a byte boundary. Byte map
// of one: 00 (BFINAL 0, BTYPE 00, the rest of the byte padding), LEN (u16
// little-endian), NLEN (its complement), then LEN bytes as they are.
void appendStored(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &out)
{
    while (size > 0) {
        const std::size_t length = std::min(size, kStoredMost);
        out.push_back(0x00);
        appendU16(out, length);
        appendU16(out, ~length & 0xffff);
        out.insert(out.end(), data, data + length);
        data += length;
        size -= length;
    }
}

// Byte k of an element as it lies in memory; the datasets are little-endian,
// as the host is.
static_assert(std::endian::native == std::endian::little, "the columns are stored little-endian as in memory");

}  // namespace

struct ChunkEncoder::Compressors {
    Compressors()
    {
        if (deflateInit2(&zlib, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot set up zlib's deflate");
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
        fast = libdeflate_alloc_compressor(kLevel);
        if (!fast) {
            deflateEnd(&zlib);
            throw std::bad_alloc();
        }
#endif
    }
    ~Compressors()
    {
        deflateEnd(&zlib);
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
        libdeflate_free_compressor(fast);
#endif
    }
    Compressors(const Compressors &) = delete;
    Compressors &operator=(const Compressors &) = delete;

    // Raw deflate of `size` bytes into `out` (room for `room`): with
    // `flush` Z_SYNC_FLUSH the stream stays open and ends on a byte
    // boundary; with Z_FINISH its last block is final. The bytes written, or
    // 0 when they did not fit.
    std::size_t deflate(const std::uint8_t *data, std::size_t size, std::uint8_t *out, std::size_t room, int flush)
    {
        if (deflateReset(&zlib) != Z_OK)
            throw std::runtime_error("zlib's deflate failed");
        zlib.next_in = const_cast<Bytef *>(data);
        zlib.avail_in = static_cast<uInt>(size);
        zlib.next_out = out;
        zlib.avail_out = static_cast<uInt>(room);
        const int status = ::deflate(&zlib, flush);
        const bool done = flush == Z_FINISH ? status == Z_STREAM_END
                                            : status == Z_OK && zlib.avail_in == 0 && zlib.avail_out > 0;
        return done ? room - zlib.avail_out : 0;
    }

    z_stream zlib{};
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    libdeflate_compressor *fast = nullptr;
#endif
};

ChunkEncoder::ChunkEncoder() : compressors(std::make_unique<Compressors>()), probe(kProbeBytes) {}

ChunkEncoder::~ChunkEncoder() = default;

const char *ChunkEncoder::compressorName()
{
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    return "libdeflate";
#else
    return "zlib";
#endif
}

void ChunkEncoder::shuffle(const ColumnLayout &column, std::size_t count, std::size_t chunkElements)
{
    const std::size_t size = column.size;
    // Kept from chunk to chunk: only the padding after the elements is cleared.
    shuffled.resize(chunkElements * size);
    for (std::size_t k = 0; k < size; ++k)
        std::fill(shuffled.begin() + static_cast<std::ptrdiff_t>(k * chunkElements + count),
                  shuffled.begin() + static_cast<std::ptrdiff_t>((k + 1) * chunkElements), 0);
    const std::uint8_t *in = column.first;
    if (size == 1) {
        for (std::size_t i = 0; i < count; ++i, in += column.stride)
            shuffled[i] = *in;
        return;
    }
    std::uint8_t *planes[kMaxElement];
    for (std::size_t k = 0; k < size; ++k)
        planes[k] = shuffled.data() + k * chunkElements;
    // One load an element, its bytes shifted out to their planes.
    for (std::size_t i = 0; i < count; ++i, in += column.stride) {
        std::uint64_t element = 0;
        std::memcpy(&element, in, size);
        for (std::size_t k = 0; k < size; ++k)
            planes[k][i] = static_cast<std::uint8_t>(element >> (8 * k));
    }
}

bool ChunkEncoder::compressible(const std::uint8_t *plane, std::size_t size, bool hurry)
{
    const std::size_t tried = std::min(size, kProbeBytes);
    // What the probe must fit in; anything larger says "store it".
    const std::size_t limit = hurry ? tried / 2 : tried * 7 / 8;
    if (limit == 0)
        return false;
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    return libdeflate_deflate_compress(compressors->fast, plane, tried, probe.data(), limit) != 0;
#else
    return compressors->deflate(plane, tried, probe.data(), limit, Z_FINISH) != 0;
#endif
}

void ChunkEncoder::deflateStretch(const std::uint8_t *data, std::size_t size, bool last,
                                  std::vector<std::uint8_t> &out)
{
    const std::size_t at = out.size();
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    // libdeflate's stream always ends on a final block: it may only end the chunk.
    if (last) {
        const std::size_t bound = libdeflate_deflate_compress_bound(compressors->fast, size);
        out.resize(at + bound);
        const std::size_t made = libdeflate_deflate_compress(compressors->fast, data, size, out.data() + at, bound);
        if (made == 0)
            throw std::runtime_error("libdeflate failed within its own bound");
        out.resize(at + made);
        return;
    }
#endif
    // The sync flush's empty stored block comes on top of the bound.
    const std::size_t bound = deflateBound(&compressors->zlib, static_cast<uLong>(size)) + 16;
    out.resize(at + bound);
    const std::size_t made =
        compressors->deflate(data, size, out.data() + at, bound, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (made == 0)
        throw std::runtime_error("zlib's deflate failed within its own bound");
    out.resize(at + made);
}

void ChunkEncoder::encode(const ColumnLayout &column, std::size_t count, std::size_t chunkElements, bool hurry,
                          std::vector<std::uint8_t> &out)
{
    if (column.size == 0 || column.size > kMaxElement || count > chunkElements || chunkElements == 0)
        throw std::invalid_argument("a chunk of elements of 1 to 8 bytes, no more than it holds");
    shuffle(column, count, chunkElements);
    const std::size_t planeSize = chunkElements;
    const std::size_t planeCount = column.size;

    bool packed[kMaxElement];
    for (std::size_t k = 0; k < planeCount; ++k)
        packed[k] = compressible(shuffled.data() + k * planeSize, planeSize, hurry);

    out.clear();
    out.reserve(shuffled.size() + shuffled.size() / 64 + 64);
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x01);  // the fastest level; (0x78 << 8 | 0x01) is a multiple of 31
    bool ended = false;
    // Consecutive planes of one kind go together: a stretch to compress,
    // or stored blocks.
    for (std::size_t k = 0; k < planeCount;) {
        std::size_t next = k + 1;
        while (next < planeCount && packed[next] == packed[k])
            ++next;
        const std::uint8_t *data = shuffled.data() + k * planeSize;
        const std::size_t size = (next - k) * planeSize;
        if (packed[k]) {
            ended = next == planeCount;
            deflateStretch(data, size, ended, out);
        } else {
            appendStored(data, size, out);
        }
        k = next;
    }
    if (!ended) {
        const std::uint8_t finalEmpty[] = {0x01, 0x00, 0x00, 0xff, 0xff};
        out.insert(out.end(), std::begin(finalEmpty), std::end(finalEmpty));
    }
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    const std::uint32_t adler = libdeflate_adler32(1, shuffled.data(), shuffled.size());
#else
    const auto adler = static_cast<std::uint32_t>(adler32_z(1, shuffled.data(), shuffled.size()));
#endif
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(adler >> shift));
}

}  // namespace tamrel::cli
