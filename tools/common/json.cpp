/*
 * Builds JSON by appending to one string. Values and keys first pass through beforeValue, which
 * uses a stack with one level per open object or array to decide on comma, newline and
 * indentation. A key then sets a flag, so that its value follows it directly. Begin calls push a
 * level and end calls pop it through close, so the two must pair up. Text and numbers are turned
 * into valid JSON by two free functions that need no writer.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tamrel::tools {
namespace {

// Length of the UTF-8 sequence at the start of `text`, or 0 when it is not
// a valid one (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t utf8Length(std::string_view text)
{
    // Precondition: text is not empty, since byte(0) is read before any size check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII; that is why the
    // overlong check below needs no case for length 2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF)
        return 0;
    return length;
}

}  // namespace

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const char c = text.front();
        const std::size_t length = utf8Length(text);
        if (length == 0) {
            // One replacement per bad byte, then decoding resumes at the next one: a text cut off
            // after E2 82 ends in two replacements, and valid text after a bad byte survives.
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
        text.remove_prefix(1);
    }
    return out + "\"";
}

std::string jsonNumber(double value)
{
    if (!std::isfinite(value))
        return "null";
    if (value == 0.0)
        return "0";  // also for -0, which some readers turn into an integer 0 anyway
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc())
        return "null";
    return std::string(buffer, end);
}

void JsonWriter::beforeValue()
{
    // key() has already written the comma and indentation for the pair, so its value adds none.
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!levels.empty()) {
        if (!levels.back().empty)
            text += ',';
        levels.back().empty = false;
        if (!compact) {
            text += '\n';
            text.append(2 * levels.size(), ' ');
        }
    }
}

void JsonWriter::close(char bracket)
{
    // The flag is read before the pop and the indentation uses the depth after it, which lines the
    // bracket up with the line that opened it. An empty container stays "{}" or "[]". A level must
    // be open, as back() on an empty vector is undefined.
    const bool wasEmpty = levels.back().empty;
    levels.pop_back();
    if (!wasEmpty && !compact) {
        text += '\n';
        text.append(2 * levels.size(), ' ');
    }
    text += bracket;
}

JsonWriter &JsonWriter::beginObject()
{
    // Must come before the push: the comma and indentation belong to the enclosing level.
    beforeValue();
    text += '{';
    levels.push_back({true, true});
    return *this;
}

JsonWriter &JsonWriter::endObject()
{
    close('}');
    return *this;
}

JsonWriter &JsonWriter::beginArray()
{
    beforeValue();
    text += '[';
    levels.push_back({false, true});
    return *this;
}

JsonWriter &JsonWriter::endArray()
{
    close(']');
    return *this;
}

JsonWriter &JsonWriter::key(std::string_view name)
{
    beforeValue();
    text += jsonString(name);
    text += compact ? ":" : ": ";
    afterKey = true;
    return *this;
}

JsonWriter &JsonWriter::string(std::string_view value)
{
    beforeValue();
    text += jsonString(value);
    return *this;
}

JsonWriter &JsonWriter::number(double value)
{
    beforeValue();
    text += jsonNumber(value);
    return *this;
}

JsonWriter &JsonWriter::boolean(bool value)
{
    beforeValue();
    text += value ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::null()
{
    beforeValue();
    text += "null";
    return *this;
}

}  // namespace tamrel::tools
