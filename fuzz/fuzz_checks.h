// Shared by the fuzz targets: an exception is a finding unless its type and
// text are among those the codec is allowed to throw for bad device input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <typeinfo>

namespace tamrel::fuzz {

[[noreturn]] inline void finding(const char *what, const char *detail = "")
{
    std::fprintf(stderr, "fuzz finding: %s %s\n", what, detail);
    std::abort();
}

inline void require(bool condition, const char *what)
{
    if (!condition)
        finding("broken invariant:", what);
}

// Aborts unless e has exactly type Expected and one of the texts.
template <class Expected>
void expectThrown(const std::exception &e, std::initializer_list<const char *> texts)
{
    if (typeid(e) != typeid(Expected))
        finding("unexpected exception type", typeid(e).name());
    for (const char *t : texts)
        if (std::strcmp(e.what(), t) == 0)
            return;
    finding("unexpected exception text", e.what());
}

}  // namespace tamrel::fuzz
