// The help of tamrel-daq-emulator.
#include <cstdio>

#include "command_line.h"

namespace tamrel::emulator {

// Puts the text together from three parts: the fixed opening, a paragraph with the default signal
// filled in, and the fixed lists of options and control lines. parseCommandLine calls it on every
// start, whether or not help is asked for, because the option parser takes the finished text as an
// argument; it should therefore stay cheap and free of side effects.
std::string helpText()
{
    // A default-constructed Config supplies the level, amplitude and frequency quoted below, so
    // that paragraph follows a change of those defaults by itself. The other defaults in the text,
    // such as firmware 1.0.2, rate 4800, sensor N,2,500 and serial EMU-0001, are typed in and must
    // be edited by hand when Config changes.
    const Config defaults;
    // The fixed words take 130 characters, which leaves 29 for the three numbers and one for the
    // terminating null. Numbers such as 1000000, 200000 and 0.5 need 16. A longer result would not
    // overrun the array, since snprintf stops at its size, but the end of the paragraph, line
    // break included, would be lost; enlarge the array when the wording grows.
    char signal[160];
    // %.0f prints level and amplitude without decimals, and %g prints the frequency without
    // trailing zeros, so 0.5 appears as 0.5 and not 0.500000.
    std::snprintf(signal, sizeof signal,
                  "Once started by the host, the instrument streams a slow sine on a DC level\n"
                  "(by default %.0f +- %.0f converter codes at %g Hz) in real time.\n",
                  defaults.dcCode, defaults.amplitudeCode, defaults.frequencyHz);
    // The std::string in front makes the additions work, as two character arrays cannot be added.
    // The text repeats facts kept elsewhere and must change with them: the options with kOptions,
    // the control lines with Bench::control, the rates with the firmware's table. Fault options
    // separate their parts by commas and control lines by spaces, because parseCommandLine turns
    // one into the other: "--late status,50" acts as "late status 50". Only some instrument
    // commands are named here; the full list comes from controlSummary(), which reads the command
    // table.
    return std::string("Usage: tamrel-daq-emulator [options]\n"
                       "\n"
                       "Serves an emulated RX7200 instrument on a pseudo-terminal. The first line\n"
                       "on standard output is the terminal's path: open it as the instrument's\n"
                       "serial port. SIGINT (Ctrl-C) or SIGTERM stops the emulator; the end of\n"
                       "standard input does not.\n"
                       "\n") +
           signal +
           "\n"
           "  --firmware X.Y.Z          firmware version to report (default 1.0.2)\n"
           "  --rate HZ                 initial sample rate, one the firmware offers: 2.5,\n"
           "                            5, 10, 20, 50, 60, 100, 400, 1200, 2400, 4800\n"
           "                            (default), 7200, 14400, 19200 or 38400\n"
           "  --sensor UNIT,SENS,RANGE  stored sensor nameplate: unit code or symbol\n"
           "                            (e.g. 4 or N), sensitivity in mV/V, rated range\n"
           "                            in that unit (default N,2,500)\n"
           "  --serial TEXT             device serial number, 1 to 24 printable ASCII\n"
           "                            characters (default EMU-0001)\n"
           "  --signal DC,AMPLITUDE,HZ  signal in converter codes: DC + AMPLITUDE *\n"
           "                            sin(2 pi HZ t)\n"
           "  --teds DESCRIPTION        attach a bridge sensor with a TEDS memory:\n"
           "                            'default' (a 500 N load cell at 2 mV/V), or\n"
           "                            entries of a TEDS description separated by ';',\n"
           "                            e.g. 'unit kN; max 5; sensitivity 2.5'; every\n"
           "                            entry left out keeps its default. The entries are\n"
           "                            those of tamrel-daq-service teds burn (see\n"
           "                            'tamrel-daq-service teds --help')\n"
           "  --teds-file FILE          a whole description from a file, one entry a line,\n"
           "                            as tamrel-daq-service teds burn takes it (e.g. what\n"
           "                            teds read printed); no defaults are added.\n"
           "                            Firmware from 0.17.17 on reads a paged memory of\n"
           "                            128 bytes; older firmware a plain one of 64.\n"
           "  --link PATH               keep a symbolic link PATH to the current terminal:\n"
           "                            made at start (replacing a stale link to a\n"
           "                            terminal, never a file), removed on unplug and\n"
           "                            at exit, made again on replug; open PATH to reopen\n"
           "                            after a replug\n"
           "  --refuse COMMAND[,N]      refuse that instrument command N times (a number\n"
           "                            or 'always'; default once), as the control line\n"
           "  --ignore COMMAND[,N]      neither execute nor answer it N times (default once)\n"
           "  --late COMMAND,MS         answer it MS milliseconds late\n"
           "  --silence SECONDS         send nothing at all for that long after start\n"
           "                            (--refuse, --ignore and --late may be repeated;\n"
           "                            every other option is given at most once)\n"
           "  --help                    show this help\n"
           "  --version                 show the program's version\n"
           "\n"
           "A bad option or value is named on standard error, with a pointer to --help,\n"
           "and the emulator exits with status 2.\n"
           "\n"
           "Control lines on standard input, one a line, each acknowledged on standard\n"
           "output by one line, 'ok ...' or 'error: REASON' (an error changes nothing):\n"
           "  unplug                    the instrument goes away as on a USB unplug: the\n"
           "                            host's port hangs up, the terminal is gone\n"
           "  replug                    plug it back into a fresh terminal (acknowledged\n"
           "                            with its path; --link follows), re-powered: stored\n"
           "                            settings kept, stopped, excitation off\n"
           "  silence SECONDS           no sample frames and no answers for that long\n"
           "                            (commands and frames meanwhile are lost), then normal\n"
           "  drop N                    the next N sample frames are lost\n"
           "  repeat N                  the last sample frame goes out N more times\n"
           "  inject HEX                raw bytes into the stream (e.g. inject 81 02 00)\n"
           "  refuse COMMAND [N]        refuse the instrument command N times (as busy)\n"
           "  ignore COMMAND [N]        neither execute nor answer it N times\n"
           "                            (N: a number or 'always'; default once)\n"
           "  late COMMAND MS           answer it MS milliseconds late from now on\n"
           "  signal DC,AMP,HZ          change the signal, as --signal\n"
           "  clear                     end every fault above but an unplug\n"
           "  status                    plugged, streaming, rate, sample frames sent and\n"
           "                            lost since the start, excitation, silence left,\n"
           "                            commands received (lost ones too), port\n"
           "  help                      list the control lines and command names\n"
           "COMMAND is an instrument command's opcode in hex (0x03) or its name: start,\n"
           "stop, rate, gain, excitation, status, version, read-sensor, ... ('help' on\n"
           "standard input lists them all).\n";
}

}  // namespace tamrel::emulator
