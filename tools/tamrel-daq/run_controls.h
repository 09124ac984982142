// Requests from outside the recording loop (the live page's controls),
// acted on by the loop between two reads.
#pragma once

#include "tamrel_daq.h"

namespace tamrel::cli {

class RunControls {
public:
    enum class Act { Go, Stop };
    virtual ~RunControls() = default;
    // Once per turn of the loop, on its thread; Stop ends the run as Ctrl-C
    // would (everything acquired is still written).
    virtual Act turn(TamrelDaqHandle handle) = 0;
};

}  // namespace tamrel::cli
