// The input files of the writing commands: entries as the tools read them
// (entries.h), with the values the service's files take.
#include <cerrno>
#include <cstring>

#include "numbers.h"
#include "sensor.h"
#include "service.h"

namespace tamrel::service {

// Loads the input file of a writing command, splits it into entries and turns their values into
// checked numbers. The constructor keeps the text in content and splits that copy. The value
// readers end in fail when a value does not parse or is out of range, and fail throws InputError,
// so a reader that returns has a usable value. Messages start with the path, followed by the line
// number when one entry is to blame.
InputFile::InputFile(const std::string &file) : path(file)
{
    auto text = tools::readTextFile(file);
    if (!text)
        throw InputError("cannot read " + file + ": " + std::strerror(errno));
    content = std::move(*text);
    entries = tools::splitEntries(content);
}

void InputFile::fail(const Entry &e, const std::string &problem) const
{
    throw InputError(path + ":" + std::to_string(e.line) + ": " + problem);
}

// For problems that belong to no single line, such as a missing bank or direction.
void InputFile::fail(const std::string &problem) const
{
    throw InputError(path + ": " + problem);
}

std::pair<double, double> InputFile::pair(const Entry &e) const
{
    const std::string_view value(e.value);
    const auto gap = value.find_first_of(" \t");
    // For "12  34" gap is 2 and second is 4, giving 12 and 34. With one number there is no gap, or
    // nothing but blanks after it; second is then npos and b stays empty, which avoids a substr
    // past the end.
    const auto second = gap == std::string_view::npos ? gap : value.find_first_not_of(" \t", gap);
    const auto a = tools::parseNumber(value.substr(0, gap));
    const auto b = second == std::string_view::npos ? std::nullopt : tools::parseNumber(value.substr(second));
    if (!a || !b)
        fail(e, e.keyword + " takes two numbers");
    return {*a, *b};
}

double InputFile::real(const Entry &e) const
{
    const auto v = tools::parseNumber(e.value);
    if (!v)
        fail(e, e.keyword + " takes a number");
    return *v;
}

long long InputFile::whole(const Entry &e, long long low, long long high) const
{
    const auto v = tools::parseWholeNumber(e.value);
    // Both limits are accepted: with 1 and 3, the values 0 and 4 fail.
    if (!v || static_cast<long long>(*v) < low || static_cast<long long>(*v) > high)
        fail(e, e.keyword + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<long long>(*v);
}

std::uint8_t InputFile::unit(const Entry &e) const
{
    const auto u = tools::parseUnit(e.value);
    if (!u)
        fail(e, "unit takes a unit code from 0 to 50 or its symbol, e.g. 4 or N");
    return *u;
}

}  // namespace tamrel::service
