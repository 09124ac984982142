// A column's chunk as HDF5 stores it after its shuffle and deflate filters,
// made outside the library so that several threads can share the work; the
// writer hands the bytes over with H5Dwrite_chunk, and every reader undoes
// them with the filters the dataset declares.
//
// Shuffle: the chunk's elements as byte planes, plane k holding byte k of
// every element (for elements of one byte, the bytes as they are).
// Deflate: one zlib stream (header 78 01, raw deflate, Adler-32 of the
// shuffled bytes). Each plane is probed on its first 2 KiB: one that does
// not shrink enough (the noisy low bytes of a measured double) goes in as
// stored blocks, which cost a copy; the others are compressed. A stretch of
// compressed planes before a stored one ends on zlib's sync flush (an empty
// stored block, byte-aligned, not final); the last stretch may end the
// stream itself, and a stream that ends on stored planes ends with an empty
// final stored block.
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
};

class ChunkEncoder {
public:
    // A plane is compressed when its first kProbeBytes compress below
    // 7/8 of their size; in a hurry, below half.
    static constexpr std::size_t kProbeBytes = 2048;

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

    void shuffle(const ColumnLayout &column, std::size_t count, std::size_t chunkElements);
    bool compressible(const std::uint8_t *plane, std::size_t size, bool hurry);
    void deflateStretch(const std::uint8_t *data, std::size_t size, bool last, std::vector<std::uint8_t> &out);

    std::unique_ptr<Compressors> compressors;
    std::vector<std::uint8_t> shuffled;
    std::vector<std::uint8_t> probe;
};

}  // namespace tamrel::cli
