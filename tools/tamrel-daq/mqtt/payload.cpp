#include "payload.h"

#include <charconv>
#include <cmath>

#include "json.h"

namespace tamrel::mqtt {
namespace {

// Numbers straight into the message: a batch holds thousands of them, and a
// string per number (as JsonWriter makes) would cost more than the rest.
// The same text as tools::jsonNumber: the shortest that reads back as the
// same double, 0 for both zeros.
void appendDouble(std::string &out, double value)
{
    if (value == 0.0) {
        out += '0';
        return;
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

template <typename Integer>
void appendInteger(std::string &out, Integer value)
{
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

template <typename Field>
void appendArray(std::string &out, const char *key, const Batch &batch, Field field)
{
    out += ",\"";
    out += key;
    out += "\":[";
    bool first = true;
    for (const TamrelDaqSample &s : batch.samples) {
        if (!first)
            out += ',';
        first = false;
        field(s);
    }
    out += ']';
}

}  // namespace

std::int64_t Timeline::utcNs(double timeS) const
{
    return startUtcNs + std::llround((timeS - startTimeS) * 1e9);
}

std::string escapeTag(std::string_view value)
{
    std::string out;
    for (char c : value) {
        // A line ends at a newline: there is no escape for one, so it becomes
        // a space, which is then escaped as any other.
        if (c == '\n' || c == '\r')
            c = ' ';
        if (c == ',' || c == '=' || c == ' ' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

Encoder::Encoder(Format as, const Timeline &times, std::string_view serial, std::string_view unit)
    : format(as), timeline(times)
{
    lineStart = "rx7200,serial=" + escapeTag(serial.empty() ? "unknown" : serial);
    if (!unit.empty())
        lineStart += ",unit=" + escapeTag(unit);
    lineStart += ' ';
}

void Encoder::encode(const Batch &batch, std::string &out) const
{
    out.clear();
    if (format == Format::Json)
        json(batch, out);
    else
        influx(batch, out);
}

void Encoder::json(const Batch &batch, std::string &out) const
{
    out.reserve(64 + batch.samples.size() * 48);
    out += "{\"t0_ns\":";
    appendInteger(out, batch.samples.empty() ? timeline.startUtcNs : timeline.utcNs(batch.samples.front().time_s));
    out += ",\"rate_hz\":";
    out += tools::jsonNumber(timeline.rateHz);
    out += ",\"first_index\":";
    appendInteger(out, batch.firstIndex);
    appendArray(out, "time_s", batch, [&](const TamrelDaqSample &s) { appendDouble(out, s.time_s); });
    appendArray(out, "value", batch, [&](const TamrelDaqSample &s) {
        if (std::isfinite(s.value))
            appendDouble(out, s.value);
        else
            out += "null";
    });
    appendArray(out, "raw", batch, [&](const TamrelDaqSample &s) { appendInteger(out, s.raw); });
    appendArray(out, "flags", batch, [&](const TamrelDaqSample &s) { appendInteger(out, s.flags); });
    out += '}';
}

void Encoder::influx(const Batch &batch, std::string &out) const
{
    out.reserve(batch.samples.size() * (lineStart.size() + 64));
    for (const TamrelDaqSample &s : batch.samples) {
        out += lineStart;
        if (std::isfinite(s.value)) {
            out += "value=";
            appendDouble(out, s.value);
            out += ',';
        }
        out += "raw=";
        appendInteger(out, s.raw);
        out += "i,flags=";
        appendInteger(out, s.flags);
        out += "i ";
        appendInteger(out, timeline.utcNs(s.time_s));
        out += '\n';
    }
}

}  // namespace tamrel::mqtt
