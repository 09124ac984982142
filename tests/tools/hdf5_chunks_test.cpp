// The chunks the HDF5 recordings hand to the library ready-made: each must
// be what the columns' shuffle and deflate filters would store, so zlib's
// own inflate (which checks the stream's structure and its Adler-32) must
// give back the shuffled bytes of the input. Then the threads that make
// them must hand them back in order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "sinks/hdf5_encoder.h"
#include "sinks/hdf5_pipeline.h"

namespace {

using namespace tamrel::cli;

// The bytes a zlib stream holds; empty (with a failure) when it is not one
// whole valid stream, its checksum included.
std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t> &stream, std::size_t expected)
{
    std::vector<std::uint8_t> out(expected + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        ADD_FAILURE() << "inflateInit";
        return {};
    }
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    const std::size_t made = out.size() - z.avail_out;
    const uInt left = z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END || left != 0) {
        ADD_FAILURE() << "inflate: status " << status << ", " << left << " bytes left over";
        return {};
    }
    out.resize(made);
    return out;
}

// The inverse of the shuffle: plane k holds byte k of every element.
std::vector<std::uint8_t> unshuffled(const std::vector<std::uint8_t> &planes, std::size_t size)
{
    const std::size_t count = planes.size() / size;
    std::vector<std::uint8_t> out(planes.size());
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < size; ++k)
            out[i * size + k] = planes[k * count + i];
    return out;
}

// Columns shaped like a recording's, and some that are not.
std::vector<std::uint8_t> column(const std::string &kind, std::size_t count, std::size_t &size)
{
    std::mt19937_64 random(42);
    std::vector<std::uint8_t> bytes;
    const auto put = [&](const auto value) {
        size = sizeof value;
        const auto *p = reinterpret_cast<const std::uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 38400.0;
        const auto code = static_cast<std::int32_t>(std::lround(200000 + 100000 * std::sin(std::numbers::pi * t)));
        if (kind == "time")
            put(t);
        else if (kind == "value")
            put(code * (140.0 / 300000.0));
        else if (kind == "raw")
            put(code);
        else if (kind == "flags")
            put(static_cast<std::uint8_t>(i % 5000 == 0 ? 2 : 4));
        else if (kind == "noise")
            put(random());
        else if (kind == "noisy top byte")  // the stream ends on stored planes
            put(static_cast<std::uint32_t>(random() & 0xff000000u));
        else  // alternating: compressed stretches before stored ones
            put(random() & 0x00ff00ff00ff00ffu);
    }
    return bytes;
}

TEST(ChunkEncoder, InflatesAndUnshufflesToItsInput)
{
    const char *kinds[] = {"time", "value", "raw", "flags", "noise", "noisy top byte", "alternating"};
    const std::size_t chunks[] = {256, 1003, 8192, 65536};
    ChunkEncoder encoder;
    std::vector<std::uint8_t> out;
    for (const char *kind : kinds) {
        for (const std::size_t chunk : chunks) {
            // A full chunk, and the last one of a run, padded with zeros.
            for (const std::size_t count : {chunk, chunk / 3 + 1}) {
                for (const bool hurry : {false, true}) {
                    SCOPED_TRACE(std::string(kind) + ", chunk " + std::to_string(chunk) + ", " +
                                 std::to_string(count) + " elements" + (hurry ? ", in a hurry" : ""));
                    std::size_t size = 0;
                    const std::vector<std::uint8_t> input = column(kind, count, size);
                    encoder.encode({input.data(), size, size}, count, chunk, hurry, out);
                    const std::vector<std::uint8_t> planes = inflated(out, chunk * size);
                    ASSERT_EQ(planes.size(), chunk * size);
                    std::vector<std::uint8_t> expected = input;
                    expected.resize(chunk * size, 0);
                    ASSERT_EQ(size == 1 ? planes : unshuffled(planes, size), expected);
                    // Noise costs a few bytes a block over its size; a
                    // column of flags all but vanishes.
                    if (std::string(kind) == "noise") {
                        EXPECT_LE(out.size(), chunk * size + chunk * size / 8192 + 64);
                    }
                    if (std::string(kind) == "flags" && chunk >= 8192) {
                        EXPECT_LT(out.size(), chunk / 20);
                    }
                }
            }
        }
    }
}

// A field of an array of structures, as the recording's samples are.
TEST(ChunkEncoder, TakesElementsAStrideApart)
{
    std::vector<TamrelDaqSample> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto x = static_cast<double>(i);
        samples[i] = {x * 0.001, std::sin(x * 0.01), static_cast<std::int32_t>(i * 7), static_cast<std::uint32_t>(i)};
    }
    ChunkEncoder encoder;
    std::vector<std::uint8_t> out;
    const auto *first = reinterpret_cast<const std::uint8_t *>(samples.data());
    encoder.encode({first + offsetof(TamrelDaqSample, raw), 4, sizeof(TamrelDaqSample)}, samples.size(), 1024,
                   false, out);
    const std::vector<std::uint8_t> raw = unshuffled(inflated(out, 4096), 4);
    ASSERT_EQ(raw.size(), 4096u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int32_t value = 0;
        std::memcpy(&value, raw.data() + 4 * i, 4);
        ASSERT_EQ(value, samples[i].raw) << i;
    }
}

// The writer's way with the pipeline: take a chunk (collecting the oldest
// when none is free), fill it, submit it; every chunk comes back in the
// order given, encoded from its own samples.
TEST(ChunkPipeline, HandsChunksBackInOrder)
{
    constexpr std::size_t kChunk = 4096;
    for (const unsigned workers : {1u, 2u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        ChunkPipeline pipeline(kChunk, workers);
        std::vector<std::uint64_t> order;
        const auto check = [&](ChunkPipeline::Chunk *chunk) {
            order.push_back(chunk->index);
            EXPECT_EQ(chunk->error, 0);
            // The raw column holds the chunk's number in every sample.
            const std::vector<std::uint8_t> raw = unshuffled(inflated(chunk->encoded[2], kChunk * 4), 4);
            std::int32_t last = -1;
            if (chunk->samples.size() > 0)
                std::memcpy(&last, raw.data() + 4 * (chunk->samples.size() - 1), 4);
            EXPECT_EQ(last, static_cast<std::int32_t>(chunk->index));
            pipeline.giveBack(chunk);
        };
        constexpr std::uint64_t kChunks = 60;
        for (std::uint64_t index = 0; index < kChunks; ++index) {
            ChunkPipeline::Chunk *chunk = pipeline.take();
            while (!chunk) {
                ChunkPipeline::Chunk *oldest = pipeline.collect(true);
                ASSERT_NE(oldest, nullptr);
                check(oldest);
                chunk = pipeline.take();
            }
            chunk->index = index;
            const std::size_t count = index % 7 == 3 ? index * 13 % kChunk + 1 : kChunk;
            chunk->samples.assign(count, {static_cast<double>(index) * 0.1, 1.0, static_cast<std::int32_t>(index), 0});
            pipeline.submit(chunk);
            while (ChunkPipeline::Chunk *ready = pipeline.collect(false))
                check(ready);
        }
        while (ChunkPipeline::Chunk *rest = pipeline.collect(true))
            check(rest);
        ASSERT_EQ(order.size(), kChunks);
        for (std::uint64_t i = 0; i < kChunks; ++i)
            ASSERT_EQ(order[i], i);
        EXPECT_EQ(pipeline.inFlight(), 0u);
    }
}

// A chunk the encoder fails on comes back in its place with the reason: an
// I/O error, not the lack of memory that only a failed allocation means.
TEST(ChunkPipeline, AChunkThatCannotBeEncodedComesBackWithWhy)
{
    constexpr std::size_t kChunk = 256;
    ChunkPipeline pipeline(kChunk, 2);
    ChunkPipeline::Chunk *refused = pipeline.take();
    ChunkPipeline::Chunk *fine = pipeline.take();
    ASSERT_TRUE(refused && fine);
    refused->samples.assign(kChunk + 1, TamrelDaqSample{});  // more than a chunk holds
    fine->samples.assign(kChunk, TamrelDaqSample{});
    pipeline.submit(refused);
    pipeline.submit(fine);
    ChunkPipeline::Chunk *first = pipeline.collect(true);
    ASSERT_EQ(first, refused);
    EXPECT_EQ(first->error, EIO);
    ChunkPipeline::Chunk *second = pipeline.collect(true);
    ASSERT_EQ(second, fine);
    EXPECT_EQ(second->error, 0);
    pipeline.giveBack(first);
    pipeline.giveBack(second);
}

}  // namespace
