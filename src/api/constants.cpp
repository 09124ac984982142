// The four constant queries: they never fail and never touch the last error.
#include "api/frame.h"
#include "core/units.h"

extern "C" {

TAMREL_DAQ_API const char *tamrel_daq_sdk_version(void)
{
    return "1.0.1";
}

TAMREL_DAQ_API int32_t tamrel_daq_abi_version(void)
{
    return 1;
}

TAMREL_DAQ_API const char *tamrel_daq_last_error(void)
{
    return tamrel::api::lastError();
}

TAMREL_DAQ_API const char *tamrel_daq_unit_symbol(uint8_t unit_code)
{
    const tamrel::UnitEntry *entry = tamrel::sensorUnit(unit_code);
    return entry ? entry->symbol : "";
}

}  // extern "C"
