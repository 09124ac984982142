/*
 * Reads the columns time_s, value and flags of an HDF5 recording into a trace, and its attributes
 * into a description. readHdf5Recording opens the file, settles how many rows the three columns
 * share, then copies them block by block through readBlock, checking the times on the way.
 * Failures are thrown as std::runtime_error, and the trace may already hold earlier samples when
 * one arrives.
 */
#include "plot/hdf5_recording.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hdf5_file.h"

namespace tamrel::plot {
namespace {

// Rows per read, which bounds the buffers however long the recording is: 65536 rows take 1.25 MiB
// over the three columns.
constexpr hsize_t kReadBlock = 1 << 16;

// The caller owns the returned dataset and must close it; `length` is set only when the checks
// pass.
hid_t openDataset(hid_t file, const char *name, hsize_t &length)
{
    if (H5Lexists(file, name, H5P_DEFAULT) <= 0)
        throw std::runtime_error(std::string("not a recording of 'tamrel-daq stream': it has no dataset '") + name +
                                 "'");
    const hid_t dataset = H5Dopen2(file, name, H5P_DEFAULT);
    h5::Handle space(dataset >= 0 ? H5Dget_space(dataset) : -1, H5Sclose);
    if (!space || H5Sget_simple_extent_ndims(space) != 1) {
        // No Handle owns the dataset yet, so it is closed by hand before the throw.
        if (dataset >= 0)
            H5Dclose(dataset);
        throw std::runtime_error(std::string("the dataset '") + name + "' is not a column of samples");
    }
    H5Sget_simple_extent_dims(space, &length, nullptr);
    return dataset;
}

// Selects `count` rows from `at` in the file and reads them to the front of `into`, which must
// have room for that many elements of memoryType; HDF5 converts from the stored type.
void readBlock(hid_t dataset, hid_t memoryType, hsize_t at, hsize_t count, void *into)
{
    h5::Handle fileSpace(H5Dget_space(dataset), H5Sclose);
    h5::Handle memorySpace(H5Screate_simple(1, &count, nullptr), H5Sclose);
    if (!fileSpace || !memorySpace ||
        H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &at, nullptr, &count, nullptr) < 0 ||
        H5Dread(dataset, memoryType, memorySpace, fileSpace, H5P_DEFAULT, into) < 0)
        throw std::runtime_error("cannot read the samples (damaged file?)");
}

}  // namespace

bool looksLikeHdf5(int fd)
{
    static const char signature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    char head[8];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, signature, sizeof head) == 0;
}

void readHdf5Recording(const std::string &path, Trace &trace, Description &description)
{
    h5::prepare();
    // As a reader beside a writer first: that also opens a file whose writer
    // is still at work, or was killed.
    hid_t opened = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
    if (opened < 0)
        opened = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (opened < 0)
        throw std::runtime_error("cannot open it as an HDF5 file");
    h5::Handle file(opened, H5Fclose);

    hsize_t lengths[3] = {0, 0, 0};
    h5::Handle times(openDataset(file, "time_s", lengths[0]), H5Dclose);
    h5::Handle values(openDataset(file, "value", lengths[1]), H5Dclose);
    h5::Handle flags(openDataset(file, "flags", lengths[2]), H5Dclose);
    // A reader may see one column a flush ahead of another.
    const hsize_t length = std::min({lengths[0], lengths[1], lengths[2]});
    if (length == 0)
        throw std::runtime_error("no samples in the recording");

    const std::string model = h5::text(file, "model").value_or("");
    const std::string serial = h5::text(file, "device_serial").value_or("");
    const std::string source = h5::text(file, "source").value_or("");
    // Model M, serial 7 and source x give "M 7 (x)"; with neither model nor serial the source
    // stands alone, without brackets.
    description.source = model + (serial.empty() ? "" : " " + serial) + (source.empty() ? "" : " (" + source + ")");
    if (model.empty() && serial.empty())
        description.source = source;
    description.unit = h5::text(file, "unit").value_or("");
    description.rateHz = h5::number(file, "rate_hz").value_or(0.0);

    std::vector<double> t(kReadBlock), v(kReadBlock);
    std::vector<std::uint32_t> f(kReadBlock);
    for (hsize_t at = 0; at < length; at += kReadBlock) {
        // With 150000 rows the blocks are 65536, 65536 and 18928.
        const hsize_t count = std::min(kReadBlock, length - at);
        readBlock(times, H5T_NATIVE_DOUBLE, at, count, t.data());
        readBlock(values, H5T_NATIVE_DOUBLE, at, count, v.data());
        readBlock(flags, H5T_NATIVE_UINT32, at, count, f.data());
        for (hsize_t i = 0; i < count; ++i) {
            // Has to precede the order check: a comparison with NaN is false, so a NaN would pass
            // there. Equal times are accepted, and the value itself is not checked.
            if (!std::isfinite(t[i]))
                throw std::runtime_error("sample " + std::to_string(at + i) + ": time_s is not a finite number");
            if (trace.samples() > 0 && t[i] < trace.lastTime())
                throw std::runtime_error("sample " + std::to_string(at + i) +
                                         ": time_s is earlier than the one before");
            trace.add(t[i], v[i], f[i]);
        }
    }
}

}  // namespace tamrel::plot
