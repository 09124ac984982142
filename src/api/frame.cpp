/*
 * Turns failures into a status code plus a message kept separately for each thread. The failure
 * helpers store the text first and then return the status, so a caller can return their result
 * directly and read the message afterwards on the same thread.
 */
#include "api/frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace tamrel::api {
namespace {

std::string &lastErrorText()
{
    thread_local std::string text;
    return text;
}

bool contains(std::string_view text, std::initializer_list<std::string_view> needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

void clearLastError()
{
    lastErrorText().clear();
}

void setLastError(std::string_view message)
{
    lastErrorText().assign(message);
}

// The pointer refers to the calling thread's own string: a later set or clear on that thread
// changes the text and may invalidate the pointer.
const char *lastError()
{
    return lastErrorText().c_str();
}

std::int32_t fail(std::int32_t status, std::string_view message)
{
    setLastError(message);
    return status;
}

std::int32_t classifyException(const std::exception &e)
{
    // Must come before the logic_error test, since invalid_argument derives from logic_error and
    // would otherwise report an invalid state.
    if (dynamic_cast<const std::invalid_argument *>(&e))
        return TAMREL_DAQ_ERR_INVALID_ARGUMENT;
    if (dynamic_cast<const std::logic_error *>(&e))
        return TAMREL_DAQ_ERR_INVALID_STATE;
    const std::string_view text = e.what();
    // A message naming both a time-out and a busy port is a time-out.
    if (contains(text, {"超时", "timeout", "Timeout"}))
        return TAMREL_DAQ_ERR_TIMEOUT;
    if (contains(text, {"占用", "busy", "Busy"}))
        return TAMREL_DAQ_ERR_BUSY;
    return TAMREL_DAQ_ERR_FAILED;
}

std::int32_t translateException(const std::exception &e)
{
    setLastError(e.what());
    return classifyException(e);
}

void copyStr(char *dst, std::size_t size, std::string_view src)
{
    if (!dst || size == 0)
        return;
    // One byte is kept for the NUL: with size 4, "volts" becomes "vol".
    const std::size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace tamrel::api
