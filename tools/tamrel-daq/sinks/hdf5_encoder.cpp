#include "hdf5_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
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

#ifdef __SSE2__
// Sixteen elements of 8 or 4 bytes to their planes, sixteen bytes a plane,
// by interleaving: bytes, then pairs, then fours, then eights. After the
// first step a 16-bit unit u holds byte u of two elements, after the
// second a 32-bit unit byte u of four, after the third a 64-bit unit byte
// u of eight.
template <std::size_t Size>
void scatter16(const std::uint8_t *in, std::size_t stride, std::uint8_t *planes, std::size_t planeSize)
{
    __m128i x[16];
    for (std::size_t i = 0; i < 16; ++i) {
        if constexpr (Size == 8) {
            x[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i * stride));
        } else {
            std::int32_t v = 0;
            std::memcpy(&v, in + i * stride, 4);
            x[i] = _mm_cvtsi32_si128(v);
        }
    }
    __m128i pairs[8];
    for (std::size_t j = 0; j < 8; ++j)
        pairs[j] = _mm_unpacklo_epi8(x[2 * j], x[2 * j + 1]);
    __m128i low[4], high[4];  // bytes 0-3 and 4-7 of four elements
    for (std::size_t j = 0; j < 4; ++j) {
        low[j] = _mm_unpacklo_epi16(pairs[2 * j], pairs[2 * j + 1]);
        high[j] = _mm_unpackhi_epi16(pairs[2 * j], pairs[2 * j + 1]);
    }
    for (std::size_t half = 0; half < Size / 4; ++half) {
        const __m128i *fours = half == 0 ? low : high;
        // Bytes 0-1 and 2-3 (of this half) of elements 0-7, then of 8-15.
        const __m128i a01 = _mm_unpacklo_epi32(fours[0], fours[1]);
        const __m128i a23 = _mm_unpackhi_epi32(fours[0], fours[1]);
        const __m128i b01 = _mm_unpacklo_epi32(fours[2], fours[3]);
        const __m128i b23 = _mm_unpackhi_epi32(fours[2], fours[3]);
        std::uint8_t *plane = planes + 4 * half * planeSize;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(plane), _mm_unpacklo_epi64(a01, b01));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + planeSize), _mm_unpackhi_epi64(a01, b01));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + 2 * planeSize), _mm_unpacklo_epi64(a23, b23));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + 3 * planeSize), _mm_unpackhi_epi64(a23, b23));
    }
}
#endif

// The byte planes of `count` elements of `Size` bytes, `stride` apart.
template <std::size_t Size>
void scatter(const std::uint8_t *in, std::size_t stride, std::size_t count, std::size_t planeSize,
             std::uint8_t *planes)
{
    std::size_t i = 0;
#ifdef __SSE2__
    if constexpr (Size == 8 || Size == 4) {
        for (; i + 16 <= count; i += 16, in += 16 * stride)
            scatter16<Size>(in, stride, planes + i, planeSize);
    }
#endif
    // One load an element, its bytes shifted out to their planes.
    for (; i < count; ++i, in += stride) {
        std::uint64_t element = 0;
        std::memcpy(&element, in, Size);
        for (std::size_t k = 0; k < Size; ++k)
            planes[k * planeSize + i] = static_cast<std::uint8_t>(element >> (8 * k));
    }
}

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
    switch (size) {
    case 8:
        return scatter<8>(in, column.stride, count, chunkElements, shuffled.data());
    case 4:
        return scatter<4>(in, column.stride, count, chunkElements, shuffled.data());
    default:
        break;
    }
    for (std::size_t i = 0; i < count; ++i, in += column.stride)
        for (std::size_t k = 0; k < size; ++k)
            shuffled[k * chunkElements + i] = in[k];
}

std::size_t ChunkEncoder::probeSize(const std::uint8_t *plane, std::size_t tried)
{
    // What the probe must fit in; anything larger says "store it".
    const std::size_t limit = tried * 7 / 8;
    if (limit == 0)
        return 0;
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    return libdeflate_deflate_compress(compressors->fast, plane, tried, probe.data(), limit);
#else
    return compressors->deflate(plane, tried, probe.data(), limit, Z_FINISH);
#endif
}

void ChunkEncoder::deflateStretch(const std::uint8_t *data, std::size_t size, Kind kind, bool last,
                                  std::vector<std::uint8_t> &out)
{
    const std::size_t at = out.size();
#ifdef TAMREL_DAQ_HAVE_LIBDEFLATE
    // libdeflate's stream always ends on a final block: it may only end the chunk.
    if (last && kind == Kind::Compressed) {
        const std::size_t bound = libdeflate_deflate_compress_bound(compressors->fast, size);
        out.resize(at + bound);
        const std::size_t made = libdeflate_deflate_compress(compressors->fast, data, size, out.data() + at, bound);
        if (made == 0)
            throw std::runtime_error("libdeflate failed within its own bound");
        out.resize(at + made);
        return;
    }
#else
    (void)kind;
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

void ChunkEncoder::judge(const ColumnLayout &column, std::size_t planeSize, bool hurry, Kind *kinds)
{
    Probed &notes = probed[column.id % kColumnsNoted];
    const std::size_t tried = std::min(planeSize, kProbeBytes);
    if (!hurry || notes.age >= kProbeAgain || notes.tried != tried) {
        for (std::size_t k = 0; k < column.size; ++k)
            notes.size[k] = static_cast<std::uint32_t>(probeSize(shuffled.data() + k * planeSize, tried));
        notes.tried = tried;
        notes.age = 0;
    }
    if (hurry)
        ++notes.age;
    for (std::size_t k = 0; k < column.size; ++k) {
        const std::size_t size = notes.size[k];
        kinds[k] = size == 0 || (hurry && 2 * size > tried) ? Kind::Stored
                   : 16 * size < tried                      ? Kind::Redundant
                                                            : Kind::Compressed;
    }
}

void ChunkEncoder::encode(const ColumnLayout &column, std::size_t count, std::size_t chunkElements, bool hurry,
                          std::vector<std::uint8_t> &out)
{
    if (column.size == 0 || column.size > kMaxElement || count > chunkElements || chunkElements == 0)
        throw std::invalid_argument("a chunk of elements of 1 to 8 bytes, no more than it holds");
    shuffle(column, count, chunkElements);
    const std::size_t planeSize = chunkElements;
    const std::size_t planeCount = column.size;
    Kind kinds[kMaxElement];
    judge(column, planeSize, hurry, kinds);

    out.clear();
    out.reserve(shuffled.size() + shuffled.size() / 64 + 64);
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x01);  // the fastest level; (0x78 << 8 | 0x01) is a multiple of 31
    bool ended = false;
    // Neighbouring planes go together: a stretch to compress, or stored
    // blocks. A stretch of nothing but redundant planes goes to zlib.
    for (std::size_t k = 0; k < planeCount;) {
        const bool stored = kinds[k] == Kind::Stored;
        Kind kind = kinds[k];
        std::size_t next = k + 1;
        for (; next < planeCount && (kinds[next] == Kind::Stored) == stored; ++next) {
            if (kinds[next] == Kind::Compressed)
                kind = Kind::Compressed;
        }
        const std::uint8_t *data = shuffled.data() + k * planeSize;
        const std::size_t size = (next - k) * planeSize;
        if (stored) {
            appendStored(data, size, out);
        } else {
            ended = next == planeCount;
            deflateStretch(data, size, kind, ended, out);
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
