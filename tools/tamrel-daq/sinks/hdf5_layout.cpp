/*
 * Declares the datasets and attributes of a recording through the HDF5 C API. createColumn and
 * createOutageTable both end in createGrowing, which makes one-dimensional datasets that start
 * empty and can grow without limit. appendOutage later extends the table a row at a time, with the
 * row type createOutageTable gave back. The describe functions join their attribute calls with &&,
 * so the first failure skips the rest and comes back as false. Ids handed out raw are the caller's
 * to close; the temporary ones sit in h5::Handle.
 */
#include "hdf5_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "firmware.h"
#include "hdf5_file.h"

namespace tamrel::cli::hdf5 {
namespace {

// HDF5 lets a dataset grow only if it is chunked. A row takes 280 bytes (three numbers of 8 and a
// reason of 256), so a chunk of 64 rows is 17,920 bytes.
constexpr hsize_t kOutageChunkRows = 64;

// One row of the outages table, as it is laid out in memory.
struct OutageRow {
    std::int64_t startNs;
    std::int64_t endNs;
    std::uint64_t missedSamples;
    // Held in the row itself, not behind a pointer, so that H5Dwrite can take the whole row from
    // one address.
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
    // A value that is none of the three above also ends up here.
    default:
        return "auto";
    }
}

std::int64_t realTimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Widened before the multiplication, so that the product is computed in 64 bits whatever the
    // width of time_t.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// `properties` must already ask for chunks, or HDF5 refuses the unlimited size. Gives a dataset id
// that the caller closes, or a negative value.
hid_t createGrowing(hid_t file, const char *name, hid_t type, hid_t properties)
{
    const hsize_t none = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    h5::Handle space(H5Screate_simple(1, &none, &unlimited), H5Sclose);
    return space ? H5Dcreate2(file, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT) : -1;
}

}  // namespace

hid_t latestFormatAccess()
{
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    if (access >= 0 && H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
        // On failure the list is closed here, so the caller gets either a list to close or a
        // negative value and nothing to clean up.
        H5Pclose(access);
        return -1;
    }
    return access;
}

hid_t createColumn(hid_t file, const char *name, hid_t type, hsize_t chunk)
{
    h5::Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    // Filters run in the order they are set, so the shuffle has to come before the deflate: it
    // puts bytes of equal rank side by side, which compress better. Elements of one byte have
    // nothing to regroup.
    if (!properties || H5Pset_chunk(properties, 1, &chunk) < 0 ||
        (H5Tget_size(type) > 1 && H5Pset_shuffle(properties) < 0) || H5Pset_deflate(properties, kDeflateLevel) < 0)
        return -1;
    return createGrowing(file, name, type, properties);
}

bool createOutageTable(hid_t file, hid_t &table, hid_t &rowType)
{
    // The caller's `rowType` is set at once and `table` only by the last step. After a failure
    // `rowType` may therefore hold an open type while `table` still has the value it came with.
    rowType = H5Tcreate(H5T_COMPOUND, sizeof(OutageRow));
    // The predefined string type cannot be changed, so a copy gets the fixed size and the
    // character set. H5Tinsert keeps its own copy of a member's type, which lets this one close on
    // return.
    h5::Handle reasonType(H5Tcopy(H5T_C_S1), H5Tclose);
    if (rowType < 0 || !reasonType || H5Tset_size(reasonType, kReasonBytes) < 0 ||
        H5Tset_cset(reasonType, H5T_CSET_UTF8) < 0 ||
        H5Tinsert(rowType, "start_ns", HOFFSET(OutageRow, startNs), H5T_NATIVE_INT64) < 0 ||
        H5Tinsert(rowType, "end_ns", HOFFSET(OutageRow, endNs), H5T_NATIVE_INT64) < 0 ||
        H5Tinsert(rowType, "missed_samples", HOFFSET(OutageRow, missedSamples), H5T_NATIVE_UINT64) < 0 ||
        H5Tinsert(rowType, "reason", HOFFSET(OutageRow, reason), reasonType) < 0)
        return false;
    h5::Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!properties || H5Pset_chunk(properties, 1, &kOutageChunkRows) < 0)
        return false;
    table = createGrowing(file, "outages", rowType, properties);
    return table >= 0;
}

std::string cutUtf8(const std::string &text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    // text[end] is the first byte left out, and it exists because the text is longer than `bytes`.
    // Take "a€", the bytes 61 e2 82 ac, cut to 3: ac and 82 are continuation bytes, so `end` goes
    // from 3 to 1 and only "a" is left.
    std::size_t end = bytes;
    // Back to the first byte of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

// `rows` must be the table's present size. It serves both as the index of the new row and, plus
// one, as the new size: with 5 rows the table grows to 6 and row 5 is written.
bool appendOutage(hid_t table, hid_t rowType, hsize_t rows, const Outage &o)
{
    // The empty braces zero the whole reason. With at most 255 bytes copied in, a terminating zero
    // remains, and no stray memory reaches the file.
    OutageRow row{o.startUtcNs, o.endUtcNs, o.missedSamples, {}};
    const std::string reason = cutUtf8(o.reason, kReasonBytes - 1);
    std::memcpy(row.reason, reason.data(), reason.size());
    const hsize_t size = rows + 1;
    const hsize_t one = 1;
    if (H5Dset_extent(table, &size) < 0)
        return false;
    // Asked for after the table has grown: a dataspace fetched earlier would keep the old size,
    // and the new row would lie outside it.
    h5::Handle fileSpace(H5Dget_space(table), H5Sclose);
    h5::Handle memorySpace(H5Screate_simple(1, &one, nullptr), H5Sclose);
    return fileSpace && memorySpace &&
           H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &rows, nullptr, &one, nullptr) >= 0 &&
           H5Dwrite(table, rowType, memorySpace, fileSpace, H5P_DEFAULT, &row) >= 0;
}

// `columns` are time, value, raw and flags, in that order. The raw column gets no attribute here.
bool describeRun(hid_t file, const RunInfo &run, const hid_t columns[4])
{
    const TamrelDaqInfo &s = run.session;
    const std::string firmware = tools::firmwareVersion(s);
    const TamrelDaqSensorConfig &sensor = run.sensor;
    // Without a configured sensor the unit is empty; a null symbol for an unknown code is turned
    // into empty text further down.
    const char *sensorUnit = sensor.configured ? tamrel_daq_unit_symbol(sensor.unit_code) : "";
    unsigned hdf5Major = 0, hdf5Minor = 0, hdf5Release = 0;
    // Asks the library in use at run time, which may differ from the headers this was built with.
    H5get_libversion(&hdf5Major, &hdf5Minor, &hdf5Release);
    char hdf5Version[32];
    std::snprintf(hdf5Version, sizeof hdf5Version, "%u.%u.%u", hdf5Major, hdf5Minor, hdf5Release);

    return h5::setText(file, "format", "tamrel-daq recording") &&
           h5::setNumber<std::int32_t>(file, "format_version", 1) && h5::setText(file, "source", s.uri) &&
           h5::setText(file, "vendor", s.vendor) && h5::setText(file, "model", s.model) &&
           h5::setText(file, "firmware", firmware) && h5::setText(file, "device_serial", s.serial_number) &&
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
           h5::setText(file, "tool_version", TAMREL_DAQ_TOOL_VERSION) &&
           h5::setText(file, "hdf5_version", hdf5Version) && h5::setText(file, "command_line", run.commandLine) &&
           h5::setText(columns[0], "units", "s") && h5::setText(columns[1], "units", run.unit) &&
           h5::setText(columns[3], "bits",
                       "1 alarm, 2 samples missing before this one, 4 simulated, 8 out of range, 16 not finite");
}

bool describeStart(hid_t file, std::int64_t anchorNs)
{
    // An anchor of 0 stands for no known start: the text is then empty and the number 0, so both
    // attributes exist either way.
    return h5::setText(file, "start_utc", anchorNs == 0 ? std::string() : h5::isoUtc(anchorNs)) &&
           h5::setNumber<std::int64_t>(file, "start_utc_ns", anchorNs);
}

std::int64_t utcAnchorNs(const RunInfo &run, double firstTimeS)
{
    // From the run's calendar anchor when it has one, else the host's clock
    // now, at the first sample, less that sample's time.
    if (run.startUtcNs != 0)
        return run.startUtcNs - std::llround(run.startTimeS * 1e9);
    // With the clock at 1,000,000,000,000 ns and a first sample at 0.25 s, the anchor is
    // 999,750,000,000 ns. llround takes the nearest nanosecond where a cast would cut off the
    // fraction.
    return realTimeNs() - std::llround(firstTimeS * 1e9);
}

const char *stopReason(RunEnd::Outcome outcome)
{
    switch (outcome) {
    case RunEnd::Outcome::Interrupted:
        return "interrupted";
    case RunEnd::Outcome::AcquisitionFailed:
        return "acquisition failed";
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case RunEnd::Outcome::Completed:
        break;
    }
    return "completed";
}

bool describeEnd(hid_t file, const RunEnd &e, const Ending &ending)
{
    // A run that never started has no start attributes yet, so the empty ones are written first.
    // `samples_written` is the sink's own count, while total, dropped and invalid come from the
    // run's statistics.
    return (ending.started || describeStart(file, 0)) && h5::setText(file, "stop_reason", ending.stopReason) &&
           h5::setNumber<std::uint64_t>(file, "samples_written", ending.samplesWritten) &&
           h5::setNumber<std::uint64_t>(file, "samples_total", e.stats.samples_total) &&
           h5::setNumber<std::uint64_t>(file, "samples_dropped", e.stats.samples_dropped) &&
           h5::setNumber<std::uint64_t>(file, "samples_invalid", e.stats.samples_invalid) &&
           h5::setNumber<double>(file, "failed_after_s", e.failedAfterS) &&
           h5::setNumber<std::uint64_t>(file, "outage_count", ending.outages);
}

}  // namespace tamrel::cli::hdf5
