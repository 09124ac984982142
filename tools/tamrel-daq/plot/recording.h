// Reading back a recording of 'tamrel-daq stream' (CSV) into a trace.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "plot/trace.h"

namespace tamrel::plot {

// A malformed recording; line() is the 1-based line at fault.
class CsvError : public std::runtime_error {
public:
    CsvError(std::uint64_t line, const std::string &what) : std::runtime_error(what), at(line) {}
    std::uint64_t line() const noexcept { return at; }

private:
    std::uint64_t at;
};

// The header line a recording of 'tamrel-daq stream' starts with.
inline constexpr const char *kRecordingHeader = "time_s,value,raw,flags";

// Reads a recording of 'tamrel-daq stream' (CSV) from a file descriptor to its
// end into `trace`. Throws CsvError for an empty file, a foreign header, a row
// that is not four numbers, times that go back, a file without samples or one
// that ends inside a row; std::system_error when reading fails.
void readRecording(int fd, Trace &trace);

}  // namespace tamrel::plot
