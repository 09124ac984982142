// Reading the recordings back in a test, as their readers do: through the
// HDF5 library (as a reader beside a writer, which also opens a file whose
// writer was killed) and, where a Python with h5py is at hand, with h5py.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <hdf5.h>

#include "child_process.h"
#include "hdf5_file.h"

namespace clitest {

// The columns and the attributes of a recording, read as a reader beside a
// writer reads them (which also opens a file whose writer was killed).
struct Columns {
    std::vector<double> time;
    std::vector<double> value;
    std::vector<std::int32_t> raw;
    std::vector<std::uint8_t> flags;
    std::size_t outages = 0;
};

template <class T>
bool readColumn(hid_t file, const char *name, hid_t type, std::vector<T> &into)
{
    tamrel::h5::Handle dataset(H5Dopen2(file, name, H5P_DEFAULT), H5Dclose);
    tamrel::h5::Handle space(dataset ? H5Dget_space(dataset) : -1, H5Sclose);
    hsize_t length = 0;
    if (!space || H5Sget_simple_extent_ndims(space) != 1 || H5Sget_simple_extent_dims(space, &length, nullptr) < 0)
        return false;
    into.resize(length);
    return length == 0 || H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, into.data()) >= 0;
}

// The four sample columns of an open file.
inline bool readSampleColumns(hid_t file, Columns &c)
{
    return readColumn(file, "time_s", H5T_NATIVE_DOUBLE, c.time) &&
           readColumn(file, "value", H5T_NATIVE_DOUBLE, c.value) &&
           readColumn(file, "raw", H5T_NATIVE_INT32, c.raw) && readColumn(file, "flags", H5T_NATIVE_UINT8, c.flags);
}

class Recording {
public:
    explicit Recording(const fs::path &path)
        : file((tamrel::h5::prepare(), H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT)),
               H5Fclose)
    {
    }
    bool opened() const { return static_cast<bool>(file); }

    bool columns(Columns &c) const
    {
        std::vector<char> outages;
        tamrel::h5::Handle table(H5Dopen2(file, "outages", H5P_DEFAULT), H5Dclose);
        tamrel::h5::Handle space(table ? H5Dget_space(table) : -1, H5Sclose);
        hsize_t rows = 0;
        if (!space || H5Sget_simple_extent_dims(space, &rows, nullptr) < 0)
            return false;
        c.outages = rows;
        return readSampleColumns(file, c);
    }
    // Samples in every column. The columns are flushed one after another, so
    // a reader may see one a flush ahead of the others.
    std::size_t length() const
    {
        Columns c;
        if (!columns(c))
            return 0;
        return std::min({c.time.size(), c.value.size(), c.raw.size(), c.flags.size()});
    }
    std::string text(const char *name) const { return tamrel::h5::text(file, name).value_or("<missing>"); }
    double number(const char *name) const { return tamrel::h5::number(file, name).value_or(-12345.0); }
    bool has(const char *name) const { return H5Aexists(file, name) > 0; }
    std::int64_t startNs() const
    {
        std::int64_t ns = 0;
        tamrel::h5::Handle attribute(H5Aopen(file, "start_utc_ns", H5P_DEFAULT), H5Aclose);
        return attribute && H5Aread(attribute, H5T_NATIVE_INT64, &ns) >= 0 ? ns : -1;
    }

private:
    tamrel::h5::Handle file;
};

// The temporary file a run writes beside `name` in `folder`, once it is there.
inline std::optional<fs::path> temporaryOf(const Folder &folder, const std::string &name)
{
    for (const std::string &entry : folder.entries()) {
        if (entry.rfind("." + name + ".", 0) == 0)
            return folder.path / entry;
    }
    return std::nullopt;
}

inline std::string h5pyPython()
{
#ifdef TAMREL_DAQ_H5PY_PYTHON
    if (::access(TAMREL_DAQ_H5PY_PYTHON, X_OK) == 0)
        return TAMREL_DAQ_H5PY_PYTHON;
#endif
    return {};
}

// Whether the h5py reader can be tried; without it the test fails under CI.
inline bool h5pyUsable()
{
    if (!h5pyPython().empty())
        return true;
    if (std::getenv("CI"))
        ADD_FAILURE() << "python3 with h5py is needed (Debian: python3-h5py)";
    return false;
}

#define REQUIRE_H5PY()                                                                                  \
    do {                                                                                                \
        if (!h5pyUsable())                                                                              \
            GTEST_SKIP() << "no python3 with h5py (Debian: python3-h5py): the h5py reader is not tried"; \
    } while (0)

// Runs a Python program with h5py on `args`; its exit status and output.
inline Exit runPython(const std::string &program, const std::vector<std::string> &args, std::string &output)
{
    Launch launch({"-c", program});
    static const std::string interpreter = h5pyPython();
    launch.program = interpreter.c_str();
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    Tool python(launch);
    const Exit exit = python.finish();
    output = python.out + python.err;
    return exit;
}

}  // namespace clitest
