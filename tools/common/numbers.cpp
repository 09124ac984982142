/*
 * Converts between text and numbers with the charconv functions, which ignore the locale, so the
 * decimal point is '.' everywhere.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>

namespace tamrel::tools {

std::optional<double> parseNumber(std::string_view text)
{
    // from_chars takes neither a '+' nor blanks, nor hexadecimal without being asked.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-')
        text.remove_prefix(1);
    double value = 0.0;
    const char *end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so at != end refuses "2.5x". It does
    // accept "inf" and "nan", which isfinite refuses.
    if (text.empty() || ec != std::errc() || at != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text)
{
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value, 10);
    // Values above 2^64 - 1 set ec and are refused, not wrapped.
    if (text.empty() || ec != std::errc() || at != end)
        return std::nullopt;
    return value;
}

std::string shortestDecimal(double value)
{
    // Fixed notation can be long: 1e300 takes 301 digits.
    char text[512];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

}  // namespace tamrel::tools
