/*
 * Parses CSV bytes from a descriptor row by row into a Trace and stops with an exception at the
 * first line that breaks the format. readRecording cuts the stream into lines for RowReader::line,
 * which checks the header and then adds one sample per row; after the last read, RowReader::end
 * judges whether the input was complete. After an exception the trace still holds the rows before
 * the bad one.
 */
#include "plot/recording.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamrel::plot {
namespace {

constexpr std::size_t kMaxLine = 4096;  // longer than any row of a recording

// Makes a field fit for an error message: at most 32 bytes of it, with control bytes replaced so
// that they cannot disturb a terminal.
std::string quoted(std::string_view field)
{
    std::string text = field.size() > 32 ? std::string(field.substr(0, 32)) + "..." : std::string(field);
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return "'" + text + "'";
}

template <class Number>
bool parseWhole(std::string_view field, Number &out)
{
    // from_chars stops at the first character that does not fit, so success also needs the end of
    // the field: 12x fails, and so does 1.5 for an integer. Leading blanks and a plus sign fail
    // too.
    const char *end = field.data() + field.size();
    const auto [at, ec] = std::from_chars(field.data(), end, out);
    return ec == std::errc() && at == end && !field.empty();
}

class RowReader {
public:
    explicit RowReader(Trace &into) : trace(into) {}

    void line(std::string_view text)
    {
        ++number;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (number == 1) {
            // A recording made with --time utc has a fifth column, not drawn.
            withUtc = text == std::string(kRecordingHeader) + ",utc";
            if (text != kRecordingHeader && !withUtc)
                throw CsvError(1, std::string("not a recording of 'tamrel-daq stream': the first line is not '") +
                                      kRecordingHeader + "'");
            return;
        }
        const std::size_t columns = withUtc ? 5 : 4;
        std::string_view fields[4];
        std::size_t n = 0;
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = text.find(',', from);
            // Fields past the fourth are counted but not stored, so n exposes a row with too many
            // columns and the utc text stays unchecked.
            if (n < 4)
                fields[n] = text.substr(from, comma == std::string_view::npos ? comma : comma - from);
            ++n;
            if (comma == std::string_view::npos)
                break;
            from = comma + 1;
        }
        // An empty line counts as one field, so this test must precede the count to give its own
        // message.
        if (text.empty())
            throw CsvError(number, "empty line; every row holds time_s,value,raw,flags");
        if (n != columns)
            throw CsvError(number, std::to_string(n) + (n == 1 ? " field" : " fields") + " where a row holds " +
                                       (withUtc ? "5 (time_s,value,raw,flags,utc)" : "4 (time_s,value,raw,flags)"));
        double time = 0.0, value = 0.0;
        std::int32_t raw = 0;
        std::uint32_t flags = 0;
        // from_chars also reads inf and nan. A time must be finite, but a value may be either;
        // Trace::add lifts the pen there.
        if (!parseWhole(fields[0], time) || !std::isfinite(time))
            throw CsvError(number, "time_s " + quoted(fields[0]) + " is not a finite number");
        if (!parseWhole(fields[1], value))
            throw CsvError(number, "value " + quoted(fields[1]) + " is not a number");
        if (!parseWhole(fields[2], raw))
            throw CsvError(number, "raw " + quoted(fields[2]) + " is not a 32-bit integer");
        if (!parseWhole(fields[3], flags))
            throw CsvError(number, "flags " + quoted(fields[3]) + " is not an unsigned 32-bit integer");
        if (trace.samples() > 0 && time < trace.lastTime())
            throw CsvError(number, "time_s " + std::string(fields[0]) + " is earlier than the row before");
        trace.add(time, value, flags);
    }

    // A last line without its newline is refused even if it would parse, since a number cut short
    // still looks whole: 12.57 could have become 12.5.
    void end(bool partialLine)
    {
        if (partialLine)
            throw CsvError(number + 1, "the file ends inside this row (truncated?)");
        if (number == 0)
            throw CsvError(1, std::string("empty file; a recording starts with the line '") + kRecordingHeader + "'");
        if (number == 1)
            throw CsvError(2, "no samples after the header");
    }

    std::uint64_t lines() const { return number; }

private:
    Trace &trace;
    std::uint64_t number = 0;
    bool withUtc = false;
};

}  // namespace

void readRecording(int fd, Trace &trace)
{
    RowReader rows(trace);
    std::vector<char> buffer(1 << 20);
    std::size_t held = 0;  // bytes of an unfinished line at the start of buffer
    for (;;) {
        // At most kMaxLine bytes are held over, far fewer than the 1 MiB buffer, so the space
        // offered is never zero and a result of 0 means the end of the file.
        const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0)
            break;
        const std::size_t filled = held + static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (;;) {
            const void *nl = std::memchr(buffer.data() + start, '\n', filled - start);
            if (!nl)
                break;
            const auto at = static_cast<std::size_t>(static_cast<const char *>(nl) - buffer.data());
            if (at - start > kMaxLine)
                throw CsvError(rows.lines() + 1, "line longer than any row of a recording");
            rows.line(std::string_view(buffer.data() + start, at - start));
            start = at + 1;
        }
        held = filled - start;
        if (held > kMaxLine)
            throw CsvError(rows.lines() + 1, "line longer than any row of a recording");
        // The unfinished line moves to the front so that the next read continues it; the ranges
        // may overlap, which memcpy does not allow.
        std::memmove(buffer.data(), buffer.data() + start, held);
    }
    rows.end(held > 0);
}

}  // namespace tamrel::plot
