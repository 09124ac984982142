// The files the live page is made of, embedded in the tool when it is built:
// the page's own (live/page) and the chart library from the distribution.
// The server serves these and nothing else.
#pragma once

#include <cstddef>
#include <span>

namespace tamrel::live {

struct EmbeddedFile {
    const char *path;  // as requested: "/live.js"
    const char *type;  // its Content-Type
    const unsigned char *data;
    std::size_t size;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace tamrel::live
