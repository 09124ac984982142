#include "hdf5.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <hdf5.h>

#include "atomic_file.h"
#include "hdf5_file.h"

namespace tamrel::cli {
namespace {

static_assert(std::is_same_v<hid_t, std::int64_t>, "the header keeps HDF5 identifiers as int64_t");

constexpr unsigned kDeflateLevel = 1;  // the higher levels gain a few per cent for much more time
constexpr hsize_t kOutageChunkRows = 64;
constexpr std::size_t kReasonBytes = 64;

// One row of the outages table, as it is laid out in memory.
struct OutageRow {
    std::int64_t startNs;
    std::int64_t endNs;
    std::uint64_t missedSamples;
    char reason[kReasonBytes];
};

const char *scalingModeName(std::int32_t mode)
{
    switch (mode) {
    case TAMREL_DAQ_SCALING_NAMEPLATE:
        return "nameplate";
    case TAMREL_DAQ_SCALING_PORTABLE:
        return "portable";
    case TAMREL_DAQ_SCALING_RAW:
        return "raw";
    default:
        return "auto";
    }
}

const char *stopReason(RunEnd::Outcome outcome)
{
    switch (outcome) {
    case RunEnd::Outcome::Interrupted:
        return "interrupted";
    case RunEnd::Outcome::AcquisitionFailed:
        return "acquisition failed";
    case RunEnd::Outcome::Completed:
        break;
    }
    return "completed";
}

std::int64_t realTimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The UTC of time_s = 0: from the run's calendar anchor when it has one,
// else the host's clock now, at the first sample, less that sample's time.
std::int64_t utcAnchorNs(const RunInfo &run, const TamrelDaqSample &first)
{
    if (run.startUtcNs != 0)
        return run.startUtcNs - std::llround(run.startTimeS * 1e9);
    return realTimeNs() - std::llround(first.time_s * 1e9);
}

hid_t createColumn(hid_t file, const char *name, hid_t type, hsize_t chunk)
{
    const hsize_t none = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    h5::Handle space(H5Screate_simple(1, &none, &unlimited), H5Sclose);
    h5::Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space || !properties || H5Pset_chunk(properties, 1, &chunk) < 0 ||
        (H5Tget_size(type) > 1 && H5Pset_shuffle(properties) < 0) || H5Pset_deflate(properties, kDeflateLevel) < 0)
        return -1;
    return H5Dcreate2(file, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
}

// Appends `count` elements to a one-dimensional dataset that holds `at`.
bool appendTo(hid_t dataset, hid_t memoryType, hsize_t at, hsize_t count, const void *data)
{
    const hsize_t size = at + count;
    if (H5Dset_extent(dataset, &size) < 0)
        return false;
    h5::Handle fileSpace(H5Dget_space(dataset), H5Sclose);
    h5::Handle memorySpace(H5Screate_simple(1, &count, nullptr), H5Sclose);
    return fileSpace && memorySpace &&
           H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &at, nullptr, &count, nullptr) >= 0 &&
           H5Dwrite(dataset, memoryType, memorySpace, fileSpace, H5P_DEFAULT, data) >= 0;
}

hid_t latestFormatAccess()
{
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    if (access >= 0 && H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
        H5Pclose(access);
        return -1;
    }
    return access;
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
    ::close(fd);
    h5::Handle access(latestFormatAccess(), H5Pclose);
    errno = 0;
    file = access ? H5Fcreate(temporaryPath.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access) : -1;
    if (file < 0) {
        fail();
        discard();
        return false;
    }
    return true;
}

bool Hdf5Sink::begin(const RunInfo &run)
{
    info = run;
    const TamrelDaqInfo &s = run.session;
    errno = 0;
    chunkSamples = chunkSamplesAt(run.rateHz);
    columns[0] = createColumn(file, "time_s", H5T_IEEE_F64LE, chunkSamples);
    columns[1] = createColumn(file, "value", H5T_IEEE_F64LE, chunkSamples);
    columns[2] = createColumn(file, "raw", H5T_STD_I32LE, chunkSamples);
    columns[3] = createColumn(file, "flags", H5T_STD_U8LE, chunkSamples);
    for (hid_t column : columns) {
        if (column < 0)
            return fail();
    }

    outageType = H5Tcreate(H5T_COMPOUND, sizeof(OutageRow));
    h5::Handle reasonType(H5Tcopy(H5T_C_S1), H5Tclose);
    if (outageType < 0 || !reasonType || H5Tset_size(reasonType, kReasonBytes) < 0 ||
        H5Tset_cset(reasonType, H5T_CSET_UTF8) < 0 ||
        H5Tinsert(outageType, "start_ns", HOFFSET(OutageRow, startNs), H5T_NATIVE_INT64) < 0 ||
        H5Tinsert(outageType, "end_ns", HOFFSET(OutageRow, endNs), H5T_NATIVE_INT64) < 0 ||
        H5Tinsert(outageType, "missed_samples", HOFFSET(OutageRow, missedSamples), H5T_NATIVE_UINT64) < 0 ||
        H5Tinsert(outageType, "reason", HOFFSET(OutageRow, reason), reasonType) < 0)
        return fail();
    {
        const hsize_t none = 0;
        const hsize_t unlimited = H5S_UNLIMITED;
        h5::Handle space(H5Screate_simple(1, &none, &unlimited), H5Sclose);
        h5::Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (!space || !properties || H5Pset_chunk(properties, 1, &kOutageChunkRows) < 0)
            return fail();
        outages = H5Dcreate2(file, "outages", outageType, space, H5P_DEFAULT, properties, H5P_DEFAULT);
        if (outages < 0)
            return fail();
    }

    char firmware[16];
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", s.firmware_major, s.firmware_minor, s.firmware_patch);
    const TamrelDaqSensorConfig &sensor = run.sensor;
    const char *sensorUnit = sensor.configured ? tamrel_daq_unit_symbol(sensor.unit_code) : "";
    unsigned hdf5Major = 0, hdf5Minor = 0, hdf5Release = 0;
    H5get_libversion(&hdf5Major, &hdf5Minor, &hdf5Release);
    char hdf5Version[32];
    std::snprintf(hdf5Version, sizeof hdf5Version, "%u.%u.%u", hdf5Major, hdf5Minor, hdf5Release);

    const bool described =
        h5::setText(file, "format", "tamrel-daq recording") && h5::setNumber<std::int32_t>(file, "format_version", 1) &&
        h5::setText(file, "source", s.uri) && h5::setText(file, "vendor", s.vendor) &&
        h5::setText(file, "model", s.model) && h5::setText(file, "firmware", firmware) &&
        h5::setText(file, "device_serial", s.serial_number) &&
        h5::setNumber<std::uint8_t>(file, "simulated", s.simulated) &&
        h5::setText(file, "sensor_origin", run.sensorOrigin.empty() ? "none" : run.sensorOrigin) &&
        h5::setText(file, "sensor_unit", sensorUnit ? sensorUnit : "") &&
        h5::setNumber<double>(file, "sensor_sensitivity_mv_per_v", sensor.sensitivity_mv_per_v) &&
        h5::setNumber<double>(file, "sensor_range", sensor.range) &&
        h5::setNumber<std::uint32_t>(file, "sensor_serial", sensor.sensor_serial) &&
        h5::setNumber<std::uint8_t>(file, "sensor_direction", sensor.direction) &&
        h5::setText(file, "unit", run.unit) && h5::setNumber<double>(file, "rate_hz", run.rateHz) &&
        h5::setText(file, "scaling_mode", scalingModeName(s.scaling_mode)) &&
        h5::setNumber<double>(file, "tare_offset", s.tare_offset) &&
        h5::setText(file, "library_version", tamrel_daq_sdk_version()) &&
        h5::setText(file, "tool_version", TAMREL_DAQ_TOOL_VERSION) && h5::setText(file, "hdf5_version", hdf5Version) &&
        h5::setText(file, "command_line", run.commandLine) && h5::setText(columns[0], "units", "s") &&
        h5::setText(columns[1], "units", run.unit) &&
        h5::setText(columns[3], "bits",
                    "1 alarm, 2 samples missing before this one, 4 simulated, 8 out of range, 16 not finite");
    if (!described)
        return fail();
    times.reserve(chunkSamples);
    values.reserve(chunkSamples);
    raws.reserve(chunkSamples);
    flags.reserve(chunkSamples);
    return true;
}

bool Hdf5Sink::startWriting(const TamrelDaqSample &first)
{
    const std::int64_t anchor = utcAnchorNs(info, first);
    errno = 0;
    if (!h5::setText(file, "start_utc", h5::isoUtc(anchor)) ||
        !h5::setNumber<std::int64_t>(file, "start_utc_ns", anchor))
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
    if (outageLost)
        return false;
    if (!swmr && !block.empty() && !startWriting(block.front()))
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (times.empty() && !block.empty())
        bufferedSince = now;
    // Appends end where a chunk ends, so that no chunk is written twice.
    std::size_t room = chunkSamples - stored % chunkSamples - times.size();
    for (const TamrelDaqSample &s : block) {
        times.push_back(s.time_s);
        values.push_back(s.value);
        raws.push_back(s.raw);
        flags.push_back(static_cast<std::uint8_t>(s.flags));
        if (--room == 0) {
            if (!append())
                return false;
            room = chunkSamples;
            bufferedSince = now;
        }
    }
    if (!swmr || now - lastFlush < kFlushInterval)
        return true;
    // Samples that waited a whole interval (a slow rate, a pause) go out
    // although their chunk is not full.
    if (!times.empty() && now - bufferedSince >= kFlushInterval && !append())
        return false;
    return flushFile();
}

bool Hdf5Sink::append()
{
    if (times.empty())
        return true;
    const hsize_t count = times.size();
    errno = 0;
    if (!appendTo(columns[0], H5T_NATIVE_DOUBLE, stored, count, times.data()) ||
        !appendTo(columns[1], H5T_NATIVE_DOUBLE, stored, count, values.data()) ||
        !appendTo(columns[2], H5T_NATIVE_INT32, stored, count, raws.data()) ||
        !appendTo(columns[3], H5T_NATIVE_UINT8, stored, count, flags.data()))
        return fail();
    stored += count;
    times.clear();
    values.clear();
    raws.clear();
    flags.clear();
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
    OutageRow row{o.startUtcNs, o.endUtcNs, o.missedSamples, {}};
    std::snprintf(row.reason, sizeof row.reason, "%s", o.reason.c_str());
    errno = 0;
    if (!appendTo(outages, outageType, outagesStored, 1, &row)) {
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
    if (!append())
        return false;
    const bool started = swmr;
    closeAll();
    if (lastError != 0)
        return false;

    // The attributes known only now: the file is opened again the ordinary
    // way, in which they can be created.
    h5::Handle access(latestFormatAccess(), H5Pclose);
    errno = 0;
    file = access ? H5Fopen(temporaryPath.c_str(), H5F_ACC_RDWR, access) : -1;
    if (file < 0)
        return fail();
    const bool ended = (started || (h5::setText(file, "start_utc", "") &&
                                    h5::setNumber<std::int64_t>(file, "start_utc_ns", 0))) &&
                       h5::setText(file, "stop_reason", stopReason(e.outcome)) &&
                       h5::setNumber<std::uint64_t>(file, "samples_written", e.samplesWritten) &&
                       h5::setNumber<std::uint64_t>(file, "samples_total", e.stats.samples_total) &&
                       h5::setNumber<std::uint64_t>(file, "samples_dropped", e.stats.samples_dropped) &&
                       h5::setNumber<std::uint64_t>(file, "samples_invalid", e.stats.samples_invalid) &&
                       h5::setNumber<double>(file, "failed_after_s", e.failedAfterS) &&
                       h5::setNumber<std::uint64_t>(file, "outage_count", outagesStored);
    if (!ended)
        return fail();
    const herr_t closed = H5Fclose(file);
    file = -1;
    if (closed < 0)
        return fail();

    const int fd = ::open(temporaryPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        lastError = errno;
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        lastError = errno;
        return false;
    }
    temporaryPath.clear();
    return true;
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
    if (!temporaryPath.empty())
        ::unlink(temporaryPath.c_str());
    temporaryPath.clear();
}

}  // namespace tamrel::cli
