// A column's chunk as HDF5 stores it after its shuffle and deflate filters,
// made outside the library so that several threads can share the work; the
// writer hands the bytes over with H5Dwrite_chunk, and every reader undoes
// them with the filters the dataset declares.
//
// Shuffle: the chunk's elements as byte planes, plane k holding byte k of
// every element (for elements of one byte, the bytes as they are).
// Deflate: one zlib stream (header 78 01, raw deflate, Adler-32 of the
// shuffled bytes). Each plane is probed on its first 2 KiB: one that does
// not shrink below 7/8 (the noisy low bytes of a measured double) goes in
// as stored blocks, which cost a copy; the others are compressed, in
// stretches of neighbouring planes. A plane that shrinks to almost nothing
// (a run, a slowly moving top byte) goes to zlib, which skips through long
// matches; the rest to libdeflate where there is one, which is faster on
// anything else but only ever ends a stream, so it may only take the last
// stretch. A stretch that does not end the chunk ends on zlib's sync flush
// (an empty stored block, byte-aligned, not final), and a chunk that ends
// on stored planes ends with an empty final stored block.
//
// In a hurry, only the planes that halve are compressed, and a column's
// planes are judged by their last probe (refreshed every few chunks)
// rather than probed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tamrel::cli {

// Where a column's elements lie in memory: `size` bytes each, `stride`
// bytes apart (a field of an array of structures, or a plain array when the
// two are equal).
struct ColumnLayout {
    const std::uint8_t *first = nullptr;
    std::size_t size = 1;
    std::size_t stride = 1;
    // Which column of a series of chunks this is (below kColumnsNoted):
    // a chunk in a hurry is judged by this column's last probe.
    std::size_t id = 0;
};

class ChunkEncoder {
public:
    // A plane is compressed when its first kProbeBytes compress below
    // 7/8 of their size; in a hurry, below half.
    static constexpr std::size_t kProbeBytes = 2048;
    static constexpr std::size_t kColumnsNoted = 4;  // time_s, value, raw, flags
    static constexpr unsigned kProbeAgain = 8;  // chunks in a hurry between probes

    ChunkEncoder();
    ~ChunkEncoder();
    ChunkEncoder(const ChunkEncoder &) = delete;
    ChunkEncoder &operator=(const ChunkEncoder &) = delete;

    // Encodes `count` elements, followed by zeros up to `chunkElements`
    // (the chunk's size: HDF5 stores whole chunks), into `out`, replacing
    // what it held. Throws std::bad_alloc, and std::runtime_error when the
    // compressor fails.
    void encode(const ColumnLayout &column, std::size_t count, std::size_t chunkElements, bool hurry,
                std::vector<std::uint8_t> &out);

    // Which compressor this build uses for the stretch that ends a chunk:
    // "libdeflate" or "zlib".
    static const char *compressorName();

private:
    struct Compressors;
    enum class Kind : std::uint8_t { Stored, Compressed, Redundant };
    // What the last probe of a column's planes found: the size of each
    // plane's first bytes compressed, 0 when they did not shrink below 7/8.
    struct Probed {
        std::uint32_t size[8] = {};
        std::size_t tried = 0;
        unsigned age = kProbeAgain;  // chunks in a hurry since
    };

    void shuffle(const ColumnLayout &column, std::size_t count, std::size_t chunkElements);
    std::size_t probeSize(const std::uint8_t *plane, std::size_t tried);
    // How each plane goes in: as probed now, or (in a hurry) as the
    // column's last probe found.
    void judge(const ColumnLayout &column, std::size_t planeSize, bool hurry, Kind *kinds);
    void deflateStretch(const std::uint8_t *data, std::size_t size, Kind kind, bool last,
                        std::vector<std::uint8_t> &out);

    std::unique_ptr<Compressors> compressors;
    std::vector<std::uint8_t> shuffled;
    std::vector<std::uint8_t> probe;
    Probed probed[kColumnsNoted];
};

}  // namespace tamrel::cli
