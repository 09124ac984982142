/* Compiled as strict C99: the header must be valid C and the records must have
 * the interface's layout. A failed check is a negative array size. */
#define TAMREL_DAQ_CHECK(name, condition) typedef char check_##name[(condition) ? 1 : -1];
#include "layout.h"

int main(void)
{
    /* The library loads under its SONAME and answers the constant queries. */
    if (tamrel_daq_abi_version() != 1)
        return 1;
    if (tamrel_daq_sdk_version()[0] != '1')
        return 1;
    if (tamrel_daq_unit_symbol(4)[0] != 'N')
        return 1;
    return tamrel_daq_last_error()[0] == '\0' ? 0 : 1;
}
