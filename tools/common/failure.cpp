/*
 * Turns status codes into message text: one switch gives a short name, another a plain reason, and
 * describeFailure joins them with the caller's words and the library's own text. A status without
 * a case still gets a fallback text.
 */
#include "failure.h"

#include "tamrel_daq.h"

namespace tamrel::tools {

std::string statusName(std::int32_t status)
{
    switch (status) {
    case TAMREL_DAQ_OK: return "OK";
    case TAMREL_DAQ_ERR_INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case TAMREL_DAQ_ERR_NOT_FOUND: return "NOT_FOUND";
    case TAMREL_DAQ_ERR_FAILED: return "FAILED";
    case TAMREL_DAQ_ERR_TIMEOUT: return "TIMEOUT";
    case TAMREL_DAQ_ERR_BUSY: return "BUSY";
    case TAMREL_DAQ_ERR_INVALID_STATE: return "INVALID_STATE";
    case TAMREL_DAQ_ERR_UNSUPPORTED: return "UNSUPPORTED";
    case TAMREL_DAQ_ERR_BUFFER_TOO_SMALL: return "BUFFER_TOO_SMALL";
    case TAMREL_DAQ_ERR_UNKNOWN: return "UNKNOWN";
    }
    // The number is kept so that the message still identifies a status that has no case above.
    return "STATUS " + std::to_string(status);
}

const char *plainReason(std::int32_t status)
{
    switch (status) {
    case TAMREL_DAQ_ERR_INVALID_ARGUMENT: return "the library refused the value";
    case TAMREL_DAQ_ERR_NOT_FOUND: return "not found";
    case TAMREL_DAQ_ERR_FAILED: return "the instrument or its connection failed";
    case TAMREL_DAQ_ERR_TIMEOUT: return "the instrument did not answer in time";
    case TAMREL_DAQ_ERR_BUSY: return "the port is busy";
    case TAMREL_DAQ_ERR_INVALID_STATE: return "not possible in the session's present state";
    case TAMREL_DAQ_ERR_UNSUPPORTED: return "the session does not offer it";
    case TAMREL_DAQ_ERR_BUFFER_TOO_SMALL: return "the library had more to report than expected";
    }
    // OK and UNKNOWN have no case above and end here too, so ask only about failures.
    return "an unexpected failure in the library";
}

std::string describeFailure(std::string_view what, std::string_view reason, std::int32_t status,
                            std::string_view libraryText)
{
    std::string text(what);
    text += ": ";
    // The caller's reason wins, but the status name follows either way. "cannot start" with an
    // empty reason, TAMREL_DAQ_ERR_TIMEOUT and no library text gives "cannot start: the instrument
    // did not answer in time (TIMEOUT)".
    text += reason.empty() ? std::string_view(plainReason(status)) : reason;
    text += " (" + statusName(status);
    if (!libraryText.empty()) {
        text += "; library: ";
        text += libraryText;
    }
    text += ")";
    return text;
}

}  // namespace tamrel::tools
