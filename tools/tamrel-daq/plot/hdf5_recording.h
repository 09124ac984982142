// Reading back an HDF5 recording of 'tamrel-daq stream' into a trace, with
// what its attributes say about it. A recording still being written, or
// left under its temporary name by a crash, reads up to its last flush.
#pragma once

#include <stdexcept>
#include <string>

#include "plot/trace.h"

namespace tamrel::plot {

// What a recording says about itself; empty or 0 where it does not.
struct Description {
    std::string source;  // "RX7200 SIM-0001 (simulator://rx7200)"
    std::string unit;
    double rateHz = 0.0;
};

// True when the file at descriptor `fd` starts with the HDF5 signature.
bool looksLikeHdf5(int fd);

// Reads the samples at `path` into `trace`. Throws std::runtime_error with
// the reason in plain words when the file cannot be opened as HDF5, lacks a
// column, holds none or has times that go back.
void readHdf5Recording(const std::string &path, Trace &trace, Description &description);

}  // namespace tamrel::plot
