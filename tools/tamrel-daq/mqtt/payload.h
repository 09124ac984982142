// The samples of a recording as MQTT messages: one message a batch, as JSON
// or as line protocol for a time-series database.
//
// JSON, one object a batch:
//   {"t0_ns":1765900000123456789,"rate_hz":38400,"first_index":38400,
//    "time_s":[1,1.000026,...],"value":[...],"raw":[...],"flags":[...]}
// t0_ns is the UTC time of the first sample in nanoseconds; first_index
// counts the samples of the run before it. A value that is not finite is
// null.
//
// Line protocol, one line a sample:
//   rx7200,serial=A1234,unit=N value=12.5,raw=1048576i,flags=0i 1765900000123456789
// A sample whose value is not finite has no value field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamrel_daq.h"

namespace tamrel::mqtt {

enum class Format { Json, Influx };

// Samples in a row, as the recording wrote them.
struct Batch {
    std::uint64_t firstIndex = 0;
    std::vector<TamrelDaqSample> samples;
};

// Where the samples stand in UTC: a sample at time_s t is at
// startUtcNs + (t - startTimeS) * 1e9.
struct Timeline {
    std::int64_t startUtcNs = 0;
    double startTimeS = 0.0;
    double rateHz = 0.0;

    std::int64_t utcNs(double timeS) const;
};

class Encoder {
public:
    Encoder(Format as, const Timeline &times, std::string_view serial, std::string_view unit);

    // Replaces `out` with the message of one batch.
    void encode(const Batch &batch, std::string &out) const;

private:
    void json(const Batch &batch, std::string &out) const;
    void influx(const Batch &batch, std::string &out) const;

    Format format;
    Timeline timeline;
    std::string lineStart;  // "rx7200,serial=...,unit=... ", tags escaped
};

// A tag value escaped for line protocol: backslash before ',', '=' and ' '.
std::string escapeTag(std::string_view value);

}  // namespace tamrel::mqtt
