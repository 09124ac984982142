// A recording whose disk fills, run in a child process with a file-size
// limit standing for the full disk (SIGXFSZ ignored, so that a write past it
// fails with EFBIG as one on a full disk fails with ENOSPC).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"

#ifdef TAMREL_DAQ_HAVE_HDF5
#include "hdf5_reading.h"
#endif

namespace {

using namespace clitest;

#ifdef TAMREL_DAQ_HAVE_HDF5

// The HDF5 file ends cleanly in the room its writer kept: the samples it
// had, in order and without a gap, the end's attributes, and a size that
// is the file's own; it opens the ordinary way.
TEST(Hdf5FullDisk, TheFileEndsCleanlyWithTheSamplesWrittenBeforeTheFailure)
{
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string file;  // as written
    } cases[] = {
        {"one file", {}, "run.h5"},
        {"the first of a rotated series", {"--rotate", "10s"}, "run-0001.h5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const fs::path path = folder.path / c.file;
        Launch launch({"stream", "--simulator", "--seconds", "60", "--output", (folder.path / "run.h5").string()});
        launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
        launch.fileSizeLimit = 384 << 10;
        Tool tool(launch);
        EXPECT_EQ(tool.finish().code, kFailure);
        EXPECT_NE(tool.err.find("tamrel-daq: cannot write to " + path.string() + ": File too large\n"),
                  std::string::npos)
            << tool.err;
        EXPECT_EQ(folder.entries(), std::vector<std::string>{c.file});

        tamrel::h5::prepare();
        tamrel::h5::Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
        ASSERT_TRUE(file) << "opens the ordinary way, not only as a file its writer left open";
        Columns columns;
        ASSERT_TRUE(readSampleColumns(file, columns));
        const std::size_t n = columns.time.size();
        ASSERT_GT(n, 1000u);
        EXPECT_EQ(columns.value.size(), n);
        EXPECT_EQ(columns.raw.size(), n);
        EXPECT_EQ(columns.flags.size(), n);
        for (std::size_t i = 1; i < n; ++i)
            ASSERT_NEAR(columns.time[i] - columns.time[i - 1], 1.0 / 4800, 1e-9) << "sample " << i;
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(columns.flags[i], TAMREL_DAQ_SAMPLE_SIMULATED) << "sample " << i;
        EXPECT_EQ(tamrel::h5::text(file, "stop_reason"), "output full");
        EXPECT_EQ(tamrel::h5::number(file, "samples_written"), static_cast<double>(n));
        haddr_t end = 0;
        ASSERT_GE(H5Fget_eoa(file, &end), 0);
        EXPECT_EQ(fs::file_size(path), end);
        EXPECT_LE(end, 384u << 10);

        EXPECT_NE(tool.err.find("tamrel-daq: " + path.string() + " ends cleanly with the " + std::to_string(n) +
                                " samples written before the failure\n"),
                  std::string::npos)
            << tool.err;
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, n);

        if (!h5pyUsable())
            continue;
        std::string output;
        const Exit python = runPython("import sys, h5py\n"
                                      "f = h5py.File(sys.argv[1], 'r')\n"
                                      "print(len(f['value']), f.attrs['stop_reason'])\n",
                                      {path.string()}, output);
        EXPECT_EQ(python.code, 0) << output;
        EXPECT_EQ(output, std::to_string(n) + " output full\n");
    }
}

#endif

std::size_t samplesIn(const fs::path &file)
{
#ifdef TAMREL_DAQ_HAVE_HDF5
    if (file.extension() == ".h5")
        return Recording(file).length();
#endif
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines - 1;  // the header
}

// The disk fills in the third file or later: the statistics count the
// samples of every file the run kept, not those of the last alone. The
// limit comes down while the tool runs.
TEST(Hdf5FullDisk, TheStatisticsOfARotatedSeriesCountEveryFile)
{
    std::vector<std::string> outputs{"run.csv"};
#ifdef TAMREL_DAQ_HAVE_HDF5
    outputs.push_back("run.h5");
#endif
    for (const std::string &output : outputs) {
        SCOPED_TRACE(output);
        Folder folder;
        const std::string target = (folder.path / output).string();
        Launch launch({"stream", "--simulator", "--rotate", "0.25s", "--output", target});
        launch.fileSizeLimit = RLIM_INFINITY;  // SIGXFSZ ignored
        Tool tool(launch);
        const std::string second = output.substr(0, 3) + "-0002" + output.substr(3);
        ASSERT_TRUE(eventually([&] { return fs::exists(folder.path / second); }));
        const rlimit full{1, 1};
        ASSERT_EQ(::prlimit(tool.processId(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(tool.finish().code, kFailure) << tool.err;
        EXPECT_NE(tool.err.find("File too large"), std::string::npos) << tool.err;

        std::size_t kept = 0;
        std::size_t files = 0;
        for (const std::string &name : folder.entries()) {
            ASSERT_NE(name.front(), '.') << "a temporary file is left: " << name;
            kept += samplesIn(folder.path / name);
            ++files;
        }
        EXPECT_GE(files, 2u);
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, kept) << tool.err;
    }
}

}  // namespace
