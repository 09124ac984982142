// The session alone, for recorder_cpu.py: opens the instrument at PORT,
// sets RATE, reads SAMPLES samples the way the recording loop reads them and
// writes them nowhere.
//
// Usage: recording_session_only PORT RATE SAMPLES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tamrel_daq.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT RATE SAMPLES\n", argv[0]);
        return 2;
    }
    TamrelDaqHandle h = nullptr;
    if (tamrel_daq_open(argv[1], &h) != TAMREL_DAQ_OK ||
        tamrel_daq_set_sample_rate(h, std::atof(argv[2])) != TAMREL_DAQ_OK || tamrel_daq_start(h) != TAMREL_DAQ_OK) {
        std::fprintf(stderr, "session: %s\n", tamrel_daq_last_error());
        return 1;
    }
    const unsigned long long wanted = std::strtoull(argv[3], nullptr, 10);
    std::vector<TamrelDaqSample> block(4096);
    unsigned long long read = 0;
    while (read < wanted) {
        std::uint32_t count = 0;
        if (tamrel_daq_read(h, block.data(), static_cast<std::uint32_t>(block.size()), &count, 100) != TAMREL_DAQ_OK) {
            std::fprintf(stderr, "session: %s\n", tamrel_daq_last_error());
            return 1;
        }
        read += count;
    }
    tamrel_daq_close(h);
    return 0;
}
