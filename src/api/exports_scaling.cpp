// Scaling-mode selection.
#include "api/frame.h"
#include "api/session.h"

using namespace tamrel::api;

extern "C" {

// Selects and reports the scaling mode. A request is stored in requestedScalingMode and applied by
// refreshChannelsAndScale, while the getter reads activeScalingMode, the mode in use.
TAMREL_DAQ_API int32_t tamrel_daq_set_scaling_mode(TamrelDaqHandle handle, TamrelDaqScalingMode mode)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        // The cast turns negative values into large ones, so one comparison covers both ends: -1
        // becomes 4294967295.
        if (static_cast<uint32_t>(mode) > TAMREL_DAQ_SCALING_RAW)
            return failArgument("Invalid TamrelDaqScalingMode value");
        std::lock_guard control(s.controlMutex);
        const TamrelDaqScalingMode previous = s.requestedScalingMode;
        s.requestedScalingMode = mode;
        try {
            s.refreshChannelsAndScale();
        } catch (...) {
            // Otherwise a later refresh, such as one after a rate change, would run with the
            // refused mode.
            s.requestedScalingMode = previous;
            throw;
        }
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_get_scaling_mode(TamrelDaqHandle handle, TamrelDaqScalingMode *out_mode)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_mode)
            return failArgument("out_mode must not be NULL");
        // A tare holds controlMutex for its whole window but releases dataMutex while it waits, so
        // this query need not wait for the tare to end.
        std::lock_guard data(s.dataMutex);
        *out_mode = s.activeScalingMode;
        return TAMREL_DAQ_OK;
    });
}

}  // extern "C"
