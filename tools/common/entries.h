// Description files of the tools: one entry a line, a keyword and its value
// (the rest of the line, without surrounding blanks); blank lines and lines
// starting with # are skipped:
//
//   # a 500 N load cell
//   unit N
//   max 500
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::tools {

struct Entry {
    std::size_t line = 0;  // from 1; for entries given inline, the entry's place
    std::string keyword;
    std::string value;
};

// The entries of `text`, one per line; `separator` ends an entry as a newline
// does (';' for entries given on a command line), '\n' for none more.
std::vector<Entry> splitEntries(std::string_view text, char separator = '\n');

// The whole content of a file; nothing when it cannot be read (errno tells).
std::optional<std::string> readTextFile(const std::string &path);

}  // namespace tamrel::tools
