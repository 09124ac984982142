// Numbers as the tools take them from a command line or a description file:
// plain decimal text and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel::tools {

// A finite decimal number ("2.5", "-1e3", "+4"): no blanks, no hexadecimal,
// no "inf" or "nan", nothing after it.
std::optional<double> parseNumber(std::string_view text);

// A whole number of decimal digits only ("600"; not "+6", "6.0" or "1e3").
std::optional<std::uint64_t> parseWholeNumber(std::string_view text);

// The shortest decimal text that reads back as the same double, without an
// exponent ("2.5", "-300", "0.000001").
std::string shortestDecimal(double value);

}  // namespace tamrel::tools
