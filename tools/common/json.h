// A small writer of JSON documents, for the tools' --json output: objects,
// arrays, strings (UTF-8 kept, escaped where JSON requires it), numbers as
// numbers, true, false and null. Indented two spaces a level for people, or
// compact (no space, no newline) for messages that programs read.
//
//   JsonWriter json;
//   json.beginObject();
//   json.key("model").string(info.model);
//   json.key("rates_hz").beginArray();
//   for (double r : rates)
//       json.number(r);
//   json.endArray();
//   json.endObject();
//   std::fputs(json.document().c_str(), stdout);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrel::tools {

// A JSON string literal of `text`, quotes included. Bytes that are not valid
// UTF-8 become U+FFFD, so that the document always parses.
std::string jsonString(std::string_view text);

// A JSON number: the shortest text that reads back as the same double;
// null when the value is not finite (JSON has no infinity or NaN).
std::string jsonNumber(double value);

class JsonWriter {
public:
    enum class Layout { Indented, Compact };
    explicit JsonWriter(Layout layout = Layout::Indented) : compact(layout == Layout::Compact) {}

    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();
    // The next value is this member's.
    JsonWriter &key(std::string_view name);
    JsonWriter &string(std::string_view text);
    JsonWriter &number(double value);
    JsonWriter &boolean(bool value);
    JsonWriter &null();

    // The whole document, with a final newline; call after the last end.
    std::string document() const { return text + "\n"; }
    // The same without the newline, as a message's body.
    const std::string &body() const noexcept { return text; }
    // Starts again, keeping the memory.
    void clear()
    {
        text.clear();
        levels.clear();
        afterKey = false;
    }

private:
    void beforeValue();
    void close(char bracket);

    struct Level {
        bool object = false;
        bool empty = true;
    };
    std::string text;
    std::vector<Level> levels;
    bool afterKey = false;
    bool compact = false;
};

}  // namespace tamrel::tools
