// The frame every export shares: the per-thread last error, exception
// classification and translation, argument failures and bounded copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "tamrel_daq.h"

namespace tamrel::api {

void clearLastError();
void setLastError(std::string_view message);
const char *lastError();

// Stores message as the last error and returns status.
std::int32_t fail(std::int32_t status, std::string_view message);
inline std::int32_t failArgument(std::string_view message)
{
    return fail(TAMREL_DAQ_ERR_INVALID_ARGUMENT, message);
}

std::int32_t classifyException(const std::exception &e);
// Stores e.what() as the last error and returns classifyException(e).
std::int32_t translateException(const std::exception &e);

// Copies min(strlen(src), size - 1) bytes and a NUL; does nothing for a NULL dst.
void copyStr(char *dst, std::size_t size, std::string_view src);

// Runs body() and turns an escaping standard exception into a status and the
// last error. Anything else reports TAMREL_DAQ_ERR_UNKNOWN with unknownMessage,
// so no exception ever crosses the C boundary.
template <class Body>
std::int32_t guarded(Body &&body, std::string_view unknownMessage = "Unexpected internal error")
{
    try {
        return body();
    } catch (const std::exception &e) {
        return translateException(e);
    } catch (...) {
        return fail(TAMREL_DAQ_ERR_UNKNOWN, unknownMessage);
    }
}

}  // namespace tamrel::api
