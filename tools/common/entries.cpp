/*
 * Splits description text into keyword and value entries in one forward pass, and separately loads
 * whole files into memory.
 */
#include "entries.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tamrel::tools {

std::vector<Entry> splitEntries(std::string_view text, char separator)
{
    std::vector<Entry> entries;
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // npos is the largest size_t, so min picks the nearer of the two ends, and npos only when
        // neither is found.
        if (separator != '\n')
            end = std::min(end, text.find(separator));
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        const std::string_view body = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const auto gap = body.find_first_of(" \t");
        Entry e;
        e.line = number;
        e.keyword = body.substr(0, gap);
        // body ends in a non-blank, so text always follows the gap and the inner search cannot
        // return npos.
        if (gap != std::string_view::npos)
            e.value = body.substr(body.find_first_not_of(" \t", gap));
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<std::string> readTextFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file gives an empty string, not nullopt.
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        errno = EIO;
        return std::nullopt;
    }
    return content.str();
}

}  // namespace tamrel::tools
