// The HDF5 output in this process, fed as the recording loop feeds it:
// what goes in comes out bit for bit through the HDF5 library and h5py,
// whatever the blocks; rotated files count their own samples; an outage's
// reason survives the table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hdf5_reading.h"
#include "sinks/hdf5.h"
#include "sinks/rotation.h"

namespace {

using namespace clitest;
using tamrel::cli::Hdf5Sink;
using tamrel::cli::RunEnd;
using tamrel::cli::RunInfo;

RunInfo runAt(double rateHz)
{
    RunInfo run;
    std::snprintf(run.session.uri, sizeof run.session.uri, "%s", "simulator://rx7200");
    run.unit = "N";
    run.rateHz = rateHz;
    run.startUtcNs = 1'797'443'101'000'000'000;
    return run;
}

// Samples whose every bit matters: noise in value, raw and flags (NaNs and
// all), an increasing time.
std::vector<TamrelDaqSample> noisySamples(std::size_t count)
{
    std::mt19937_64 random(7);
    std::vector<TamrelDaqSample> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bits = random();
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        samples[i] = {static_cast<double>(i) / 4800.0, value, static_cast<std::int32_t>(random()),
                      static_cast<std::uint32_t>(random() & 0xff)};
    }
    return samples;
}

template <class T>
void dump(const fs::path &path, const std::vector<T> &values)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

template <class T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(Hdf5File, ReadsBackBitForBitWhateverTheBlocks)
{
    const struct Case {
        const char *name;
        double rateHz;  // sets the chunk: 256, 1024, 8192 samples
        std::vector<std::size_t> blocks;  // repeated until the samples are all in
        std::size_t samples;
    } cases[] = {
        {"small chunks, blocks of one sample and more", 600, {1, 300, 7, 4096, 255, 256}, 40 * 256 + 17},
        {"blocks across chunk ends", 4800, {1000, 3, 4096, 1}, 90 * 1024 + 1023},
        {"many chunks at once", 38400, {4096, 70000, 13}, 40 * 8192 + 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const fs::path path = folder.path / "run.h5";
        const std::vector<TamrelDaqSample> samples = noisySamples(c.samples);
        {
            Hdf5Sink sink;
            ASSERT_TRUE(sink.createFile(path.string())) << std::strerror(sink.error());
            ASSERT_TRUE(sink.begin(runAt(c.rateHz)));
            std::size_t at = 0;
            for (std::size_t b = 0; at < samples.size(); ++b) {
                const std::size_t n = std::min(c.blocks[b % c.blocks.size()], samples.size() - at);
                ASSERT_TRUE(sink.write(std::span(samples).subspan(at, n))) << std::strerror(sink.error());
                at += n;
            }
            ASSERT_TRUE(sink.end(RunEnd{})) << std::strerror(sink.error());
        }
        Columns expected;
        for (const TamrelDaqSample &s : samples) {
            expected.time.push_back(s.time_s);
            expected.value.push_back(s.value);
            expected.raw.push_back(s.raw);
            expected.flags.push_back(static_cast<std::uint8_t>(s.flags));
        }
        {
            tamrel::h5::prepare();
            tamrel::h5::Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
            ASSERT_TRUE(file) << "opens the ordinary way";
            Columns read;
            ASSERT_TRUE(readSampleColumns(file, read));
            EXPECT_TRUE(sameBits(read.time, expected.time));
            EXPECT_TRUE(sameBits(read.value, expected.value));
            EXPECT_TRUE(sameBits(read.raw, expected.raw));
            EXPECT_TRUE(sameBits(read.flags, expected.flags));
            EXPECT_EQ(tamrel::h5::number(file, "samples_written"), static_cast<double>(c.samples));
            // The space reserved while writing is not left at the end.
            haddr_t end = 0;
            ASSERT_GE(H5Fget_eoa(file, &end), 0);
            EXPECT_EQ(fs::file_size(path), end);
        }

        if (!h5pyUsable())
            continue;
        dump(folder.path / "time_s", expected.time);
        dump(folder.path / "value", expected.value);
        dump(folder.path / "raw", expected.raw);
        dump(folder.path / "flags", expected.flags);
        std::string output;
        const Exit python = runPython(R"(
import sys, os, h5py, numpy as np
folder = sys.argv[1]
with h5py.File(os.path.join(folder, 'run.h5'), 'r') as f:
    for name, kind in (('time_s', '<u8'), ('value', '<u8'), ('raw', '<u4'), ('flags', 'u1')):
        stored = f[name][:].view(kind)
        expected = np.fromfile(os.path.join(folder, name), dtype=kind)
        print(name, 'same' if np.array_equal(stored, expected) else 'differs')
)",
                                      {folder.path.string()}, output);
        EXPECT_EQ(python.code, 0) << output;
        EXPECT_EQ(output, "time_s same\nvalue same\nraw same\nflags same\n");
    }
}

// At a slow pace a chunk goes out before it is full, for readers, and is
// written again when it is: the file holds each sample once, as it was.
TEST(Hdf5File, AChunkWrittenEarlyIsWrittenAgainWhole)
{
    Folder folder;
    const fs::path path = folder.path / "run.h5";
    const std::vector<TamrelDaqSample> samples = noisySamples(2 * 1024 + 100);  // chunks of 1024 at 4800 Hz
    std::size_t at = 0;
    {
        Hdf5Sink sink;
        ASSERT_TRUE(sink.createFile(path.string()));
        ASSERT_TRUE(sink.begin(runAt(4800)));
        ASSERT_TRUE(sink.write(std::span(samples).first(++at)));
        const std::uint64_t begun = sink.bytesWritten();
        // A sample at a time until the first chunk, not yet full, has gone out.
        bool written = true;
        ASSERT_TRUE(eventually(
            [&] {
                written = sink.write(std::span(samples).subspan(at++, 1));
                return !written || sink.bytesWritten() > begun;
            },
            5.0))
            << "nothing went out early";
        ASSERT_TRUE(written) << std::strerror(sink.error());
        ASSERT_LT(at, 1024u);
        ASSERT_TRUE(sink.write(std::span(samples).subspan(at)));
        ASSERT_TRUE(sink.end(RunEnd{}));
    }
    const Recording recording(path);
    Columns read;
    ASSERT_TRUE(recording.columns(read));
    ASSERT_EQ(read.time.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(std::memcmp(&read.value[i], &samples[i].value, sizeof(double)), 0) << i;
        ASSERT_EQ(read.raw[i], samples[i].raw) << i;
    }
}

// This process's file-size limit, lowered for a while as a nearly full disk
// (SIGXFSZ ignored: a write past it fails with EFBIG as one on a full disk
// fails with ENOSPC).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : handler(::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &before);
        const rlimit lowered{bytes, before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit before{};
    sighandler_t handler;
};

// A run that ends on a nearly full disk keeps its file: its last chunk
// needs room for itself and for the file's end, not for a chunk after it
// that will never come. The run is made twice: without a limit, to learn
// the size of its file, then with a limit a little over that size and the
// room to end, well short of another chunk's worst case.
TEST(Hdf5File, ARunEndingOnANearlyFullDiskKeepsItsFile)
{
    constexpr double kRate = 38400;
    const std::size_t chunk = Hdf5Sink::chunkSamplesAt(kRate);
    const std::vector<TamrelDaqSample> samples = noisySamples(chunk / 2);
    Folder folder;
    const auto record = [&](const fs::path &path) {
        Hdf5Sink sink;
        if (!sink.createFile(path.string()) || !sink.begin(runAt(kRate)) || !sink.write(samples))
            return sink.error();
        return sink.end(RunEnd{}) ? 0 : sink.error();
    };
    const fs::path unlimited = folder.path / "unlimited.h5";
    ASSERT_EQ(record(unlimited), 0);
    const std::uintmax_t size = fs::file_size(unlimited);
    const fs::path limited = folder.path / "limited.h5";
    int error = 0;
    {
        const FileSizeLimit limit(size + Hdf5Sink::kEndRoom + chunk * 8);
        error = record(limited);
    }
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(Recording(limited).length(), samples.size());
}

// A chunk handed to the encoders counts in the file's size at once, not
// once it is stored, so that a size limit closes a file at most a chunk late.
TEST(Hdf5File, TheSizeCountsTheChunksBeingEncoded)
{
    Folder folder;
    const std::vector<TamrelDaqSample> samples = noisySamples(1024);  // a chunk at 4800 Hz
    Hdf5Sink sink;
    ASSERT_TRUE(sink.createFile((folder.path / "run.h5").string()));
    ASSERT_TRUE(sink.begin(runAt(4800)));
    ASSERT_TRUE(sink.write(std::span(samples).first(1)));
    const std::uint64_t begun = sink.bytesWritten();
    ASSERT_TRUE(sink.write(std::span(samples).subspan(1)));
    // The noise in value takes its 8 bytes a sample, compressed or not.
    EXPECT_GE(sink.bytesWritten(), begun + samples.size() * 8);
    ASSERT_TRUE(sink.end(RunEnd{}));
}

// Each file of a series says how many samples it holds, not the run's
// count, nor none; by size, a file closes once its chunks reach the size.
TEST(Hdf5File, RotatedFilesEachCountTheirOwnSamples)
{
    const struct Case {
        const char *name;
        tamrel::cli::RotationPlan plan;
        std::size_t samples;
        std::vector<std::size_t> files;  // samples in each
    } cases[] = {
        {"by samples", {1000, std::nullopt, std::nullopt}, 2500, {1000, 1000, 500}},
        // Noise takes about 21 bytes a sample, in chunks of 1024.
        {"by size", {std::nullopt, 64u << 10, std::nullopt}, 12000, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        tamrel::cli::RotatingSink series(
            (folder.path / "run.h5").string(), c.plan,
            [](const std::string &path, int &error) -> std::unique_ptr<tamrel::cli::Sink> {
                auto sink = std::make_unique<Hdf5Sink>();
                if (!sink->createFile(path)) {
                    error = sink->error();
                    return nullptr;
                }
                return sink;
            });
        ASSERT_TRUE(series.createFirst());
        ASSERT_TRUE(series.begin(runAt(4800)));
        const std::vector<TamrelDaqSample> samples = noisySamples(c.samples);
        for (std::size_t at = 0; at < samples.size(); at += 300)
            ASSERT_TRUE(series.write(std::span(samples).subspan(at, std::min<std::size_t>(300, samples.size() - at))));
        RunEnd end;
        end.samplesWritten = samples.size();
        ASSERT_TRUE(series.end(end));

        std::vector<std::string> names = folder.entries();
        std::sort(names.begin(), names.end());
        ASSERT_GE(names.size(), 2u);
        std::size_t first = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            ASSERT_EQ(names[i], tamrel::cli::numberedPath("run.h5", i + 1));
            const Recording recording(folder.path / names[i]);
            Columns columns;
            ASSERT_TRUE(recording.columns(columns));
            if (!c.files.empty()) {
                ASSERT_EQ(names.size(), c.files.size());
                EXPECT_EQ(columns.time.size(), c.files[i]);
            }
            ASSERT_FALSE(columns.time.empty());
            EXPECT_EQ(columns.time.front(), samples[first].time_s);
            EXPECT_EQ(recording.number("samples_written"), static_cast<double>(columns.time.size()));
            first += columns.time.size();
        }
        EXPECT_EQ(first, samples.size());
    }
}

// The library's messages are partly Chinese; the reason is cut at a whole
// character where it is too long for its field, so that it stays text.
TEST(Hdf5File, AnOutageReasonIsCutAtAWholeCharacter)
{
    std::string chinese;
    while (chinese.size() < 400)
        chinese += "\xe4\xbb\xaa\xe5\x99\xa8\xe6\x96\xad\xe5\xbc\x80";  // "instrument disconnected", 3 bytes a character
    const struct {
        const char *name;
        std::string reason;
        std::size_t keptAtLeast;
    } cases[] = {
        {"short, ASCII", "the instrument fell silent (FAILED; library: no frame for 5 s)", 0},
        {"Chinese after ASCII, cut within a character", "FAILED; library: " + chinese, 253},
        {"four-byte characters", std::string(250, 'x') + "\xf0\x9f\x94\x8c\xf0\x9f\x94\x8c", 254},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const fs::path path = folder.path / "run.h5";
        {
            Hdf5Sink sink;
            ASSERT_TRUE(sink.createFile(path.string()));
            ASSERT_TRUE(sink.begin(runAt(600)));
            const std::vector<TamrelDaqSample> samples = noisySamples(10);
            ASSERT_TRUE(sink.write(samples));
            sink.outage({1, 2, c.reason, 3});
            ASSERT_TRUE(sink.write(samples));
            ASSERT_TRUE(sink.end(RunEnd{}));
        }
        tamrel::h5::prepare();
        tamrel::h5::Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
        tamrel::h5::Handle table(H5Dopen2(file, "outages", H5P_DEFAULT), H5Dclose);
        tamrel::h5::Handle stored(H5Dget_type(table), H5Tclose);
        const int member = H5Tget_member_index(stored, "reason");
        ASSERT_GE(member, 0);
        tamrel::h5::Handle reasonType(H5Tget_member_type(stored, static_cast<unsigned>(member)), H5Tclose);
        const std::size_t size = H5Tget_size(reasonType);
        EXPECT_GE(size, 256u);
        tamrel::h5::Handle only(H5Tcreate(H5T_COMPOUND, size), H5Tclose);
        ASSERT_GE(H5Tinsert(only, "reason", 0, reasonType), 0);
        std::vector<char> text(size + 1, '\0');
        ASSERT_GE(H5Dread(table, only, H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data()), 0);
        const std::string read(text.data());
        EXPECT_EQ(c.reason.compare(0, read.size(), read), 0) << "a beginning of the reason";
        EXPECT_GE(read.size(), c.keptAtLeast);
        if (c.reason.size() < size) {
            EXPECT_EQ(read, c.reason);
        }
        // Whole characters: the text ends where a character ends.
        std::size_t at = 0;
        while (at < read.size()) {
            const auto lead = static_cast<unsigned char>(read[at]);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
            ASSERT_LE(at + length, read.size()) << "a character cut at byte " << at;
            at += length;
        }
    }
}

}  // namespace
