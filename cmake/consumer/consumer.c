/* A program that uses the installed library: opens the simulator, reads a few
 * samples and prints how many it got. Exit status 0 when it got some. */
#include <stdio.h>
#include <tamrel_daq.h>

int main(void)
{
    TamrelDaqHandle h;
    if (tamrel_daq_open_simulator(&h) != TAMREL_DAQ_OK) {
        fprintf(stderr, "%s\n", tamrel_daq_last_error());
        return 1;
    }
    TamrelDaqSample s[64];
    uint32_t n = 0;
    int32_t status = tamrel_daq_start(h);
    if (status == TAMREL_DAQ_OK)
        status = tamrel_daq_read(h, s, 64, &n, 5000);
    if (status != TAMREL_DAQ_OK)
        fprintf(stderr, "%s\n", tamrel_daq_last_error());
    tamrel_daq_close(h);
    printf("tamrel_daq %s: %u samples\n", tamrel_daq_sdk_version(), n);
    return status == TAMREL_DAQ_OK && n > 0 ? 0 : 1;
}
