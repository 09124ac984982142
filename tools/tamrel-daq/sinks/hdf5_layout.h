// What a recording's HDF5 file holds, apart from the samples' bytes: the
// columns and the outages table and how they are declared, and the
// attributes that describe the run at its start and at its end.
#pragma once

#include <cstdint>
#include <string>

#include <hdf5.h>

#include "sink.h"

namespace tamrel::cli::hdf5 {

// The columns' filters: what the chunk encoder makes, and readers undo.
constexpr unsigned kDeflateLevel = 1;
// The room of an outage's reason, its terminating zero included.
constexpr std::size_t kReasonBytes = 256;

// A file access list for the newest file format, which SWMR needs; -1 on failure.
hid_t latestFormatAccess();

// A one-dimensional, growing, chunked column: shuffled (for elements of
// more than a byte), then deflated. -1 on failure.
hid_t createColumn(hid_t file, const char *name, hid_t type, hsize_t chunk);

// The outages table and the type of its rows in memory; false on failure.
bool createOutageTable(hid_t file, hid_t &table, hid_t &rowType);
// Appends one row to the outages table, which holds `rows`.
bool appendOutage(hid_t table, hid_t rowType, hsize_t rows, const Outage &outage);

// `text` cut to at most `bytes` bytes at a whole UTF-8 character.
std::string cutUtf8(const std::string &text, std::size_t bytes);

// The attributes known at the start (the run) and at the first sample
// (its calendar anchor, `anchorNs` the UTC of time_s = 0).
bool describeRun(hid_t file, const RunInfo &run, const hid_t columns[4]);
bool describeStart(hid_t file, std::int64_t anchorNs);
// The UTC of time_s = 0 for a run whose first sample is at `firstTimeS`.
std::int64_t utcAnchorNs(const RunInfo &run, double firstTimeS);

// The attributes known at the end; `started` false adds an empty start.
struct Ending {
    const char *stopReason = "completed";
    std::uint64_t samplesWritten = 0;
    std::uint64_t outages = 0;
    bool started = true;
};
bool describeEnd(hid_t file, const RunEnd &end, const Ending &ending);
const char *stopReason(RunEnd::Outcome outcome);

}  // namespace tamrel::cli::hdf5
