// Opening an instrument session.
#include "api/frame.h"
#include "api/session.h"

using namespace tamrel::api;

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_open(const char *port, TamrelDaqHandle *out_handle)
{
    (void)port;
    clearLastError();
    if (!out_handle)
        return failArgument("out_handle must not be NULL");
    *out_handle = nullptr;
    return fail(TAMREL_DAQ_ERR_UNSUPPORTED, "Instrument sessions are not available yet");
}

}  // extern "C"
