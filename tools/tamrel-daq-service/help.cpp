// The help texts of tamrel-daq-service and its commands.
#include <string_view>

#include "service.h"

namespace tamrel::service {
namespace {

// Holds the usage texts of the program and its commands, and finds a command's text by its name.
// The command texts are private to this file and are reached through helpOf, while kMainHelp
// stands outside the unnamed namespace. Each text is one constant joined from adjacent literals,
// so a line needs its own \n and a pointer to it stays valid for the whole run. The texts repeat
// limits, defaults and file entries that other code applies, so a change to a parser or a command
// usually needs a matching change here.
const char *const kCalibrationHelp =
    "Usage: tamrel-daq-service calibration read [--port PATH|SERIAL]\n"
    "       tamrel-daq-service calibration recall [--port PATH|SERIAL]\n"
    "       tamrel-daq-service calibration save FILE [--port PATH|SERIAL] [--yes]\n"
    "\n"
    "read    prints the stored table as the instrument holds it, with the gain and\n"
    "        sample rate it was taken at, whether or not they still apply\n"
    "recall  prints the table only when it is valid at the present gain and rate\n"
    "save    stores a new table; the instrument keeps whole converter codes and loads\n"
    "        in thousandths, so the points are rounded (halves away from zero) and\n"
    "        then checked again\n"
    "\n"
    "FILE:\n"
    "  direction 1|2|3        loading direction: one of the two, or both (3)\n"
    "  point RAW LOAD         2 to 11 points (10 before firmware 0.17.8): raw converter\n"
    "                         code and load in the sensor's unit\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error or no --yes (nothing written).\n";

// The asterisk marks entries that may be left out and then come from the instrument's present
// state. In kTedsHelp the same sign marks required entries, so keep the legend line in step with
// the list when moving entries between the two. Unit, sensitivity and range form one group here: a
// file that gives one of them has to give the other two.
const char *const kPortableHelp =
    "Usage: tamrel-daq-service portable read [--port PATH|SERIAL]\n"
    "       tamrel-daq-service portable save FILE [--port PATH|SERIAL] [--yes]\n"
    "\n"
    "A portable calibration is a loading calibration in bridge microvolts with the\n"
    "sensor nameplate and the conditions it was taken under, stored in the\n"
    "instrument (firmware 0.17.13 or later) so that it follows it to any computer.\n"
    "\n"
    "FILE (entries marked * default to the instrument's present state):\n"
    "  label TEXT                1 to 63 characters; \"multipoint/...\" does not depend\n"
    "                            on the nameplate\n"
    "  point MICROVOLTS LOAD     2 to 11 points, |MICROVOLTS| at most 250000\n"
    "  sensor-serial TEXT      * 1 to 15 characters\n"
    "  unit CODE|SYMBOL        * nameplate unit, e.g. 4 or N\n"
    "  sensitivity MV_PER_V    * nameplate sensitivity   (unit, sensitivity and range\n"
    "  range VALUE             * nameplate range          come together or not at all)\n"
    "  load-direction 1|2|3      default 1\n"
    "  sensor-direction 0|1    *\n"
    "  wiring 0|1              *\n"
    "  electrical-table ID     * the electrical table id the points belong to\n"
    "  conditions-checked 0|1    default 1: the instrument's state must match the above\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error or no --yes (nothing written).\n";

// The order shown is the one readBanksFile needs: a point belongs to the nearest bank line above
// it, and a point before the first bank line is refused. CODE carries a factor of 256, so
// converter code 1000 is written as 256000. Both numbers must fit in 32 signed bits, which limits
// NANOVOLTS to about 2.147 V either way. The parser itself bounds the rate to 0 to 1000000 Hz and
// then hands the banks to validateElectricalBanks.
const char *const kBanksHelp =
    "Usage: tamrel-daq-service banks read [--port PATH|SERIAL]\n"
    "       tamrel-daq-service banks write FILE [--port PATH|SERIAL] [--yes]\n"
    "\n"
    "The instrument (firmware 0.17.11 or later) turns converter codes into bridge\n"
    "voltages with two electrical banks: bank 0 for rates up to 50 Hz, bank 1 for\n"
    "60 Hz and above. A write replaces both; the instrument commits them under a\n"
    "new table id, which the command waits for (up to 4 s).\n"
    "\n"
    "FILE:\n"
    "  bank 0 RATE_HZ            starts bank 0, taken at this rate (2.5 to 50)\n"
    "  point CODE NANOVOLTS      2 to 11 points per bank, both increasing: CODE is the\n"
    "                            converter code times 256, as the instrument stores it\n"
    "  bank 1 RATE_HZ            starts bank 1, taken at this rate (60 to 38400)\n"
    "  point CODE NANOVOLTS      ...\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error or no --yes (nothing written).\n";

// The entry list serves two programs, since the emulator's --teds option takes the same
// description; a new or renamed entry concerns both. Several upper limits are the largest value of
// a bit width: 63 is 6 bits, 2047 is 11, 4095 is 12, 32767 is 15 and 16777215 is 24. The asterisk
// marks required entries here, unlike in kPortableHelp, where it marks a default taken from the
// instrument.
const char *const kTedsHelp =
    "Usage: tamrel-daq-service teds read [--port PATH|SERIAL]\n"
    "       tamrel-daq-service teds burn FILE [--port PATH|SERIAL] [--yes]\n"
    "\n"
    "read  prints the attached sensor's TEDS memory as a description\n"
    "burn  writes a bridge-sensor TEDS (Basic TEDS, template 33, user data) built\n"
    "      from a description (firmware 0.17.18 or later)\n"
    "\n"
    "FILE is a TEDS description, one entry a line (entries marked * are required);\n"
    "tamrel-daq-emulator --teds takes the same entries:\n"
    "  manufacturer-id N       * 17 to 16381\n"
    "  model-number N            0 to 32767\n"
    "  version-letter A-Z        or none\n"
    "  version-number N          0 to 63\n"
    "  serial N                  0 to 16777215\n"
    "  manufacturer-text TEXT    user data: printable ASCII without ';' or '='\n"
    "  model-text TEXT           user data\n"
    "  type-text TEXT            user data\n"
    "  unit CODE|SYMBOL        * e.g. 4 or N\n"
    "  min VALUE                 physical minimum, default 0\n"
    "  max VALUE               * physical maximum, above min\n"
    "  sensitivity MV_PER_V    * output at full scale, 0.000001 to 1000, either sign\n"
    "  bridge-type quarter|half|full   default full\n"
    "  impedance OHMS            0 or more\n"
    "  response-time SECONDS     0 or more\n"
    "  excitation VOLTS          nominal; excitation-min and excitation-max likewise\n"
    "  calibration-date YYYY-MM-DD   1998-01-02 to 2177-06-06\n"
    "  calibration-initials ABC      up to three letters\n"
    "  calibration-period DAYS       0 to 4095\n"
    "  measurement-id N              0 to 2047\n"
    "Each entry may be given once.\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error or no --yes (nothing written).\n";

// There is no read action for the serial number; connectTo prints it in the # line at the start of
// a connection, which is where a new one can be seen. The --factory path is for instruments that
// fail that handshake, so it cannot rely on connectTo, which builds its Source and reads the
// version from it.
const char *const kSerialHelp =
    "Usage: tamrel-daq-service serial write TEXT [--factory] [--port PATH|SERIAL] [--yes]\n"
    "\n"
    "Sets the device serial number: 1 to 24 printable ASCII characters. The\n"
    "instrument must be stopped with its excitation off. Channel names show the new\n"
    "serial at the next connection.\n"
    "\n"
    "  --factory   write without the connection handshake, for an instrument that\n"
    "              cannot connect yet (firmware 0.17.9 to 0.17.19 and 1.0.x)\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error or no --yes (nothing written).\n";

// The two quoted messages are the driver's own words. describeFailure passes the driver's text on
// after "library:", so a user can match what was printed against this help; translating or
// rewording them here would break that match. The command has no action word, and commandTask
// accordingly lists it with an empty action. It takes no --yes because it changes the running
// state and not what the instrument stores.
const char *const kRecoverHelp =
    "Usage: tamrel-daq-service recover [--port PATH|SERIAL]\n"
    "\n"
    "Brings an instrument back to rest when a program that crashed, was killed or\n"
    "lost its stop command left it acquiring: opening it then fails with\n"
    "\"设备正在采集，请先在原会话停止后重新连接\" and starting with \"ADC 未就绪或设备已被\n"
    "其他会话启动\". Over the bare port, without the connection handshake, it\n"
    "stops the stream (once more if the first stop is not acknowledged), switches\n"
    "the excitation off and reads the status back. Nothing stored in the\n"
    "instrument changes, so it needs no --yes. Like every command it refuses a\n"
    "port another program holds: a program still using the instrument is never\n"
    "interrupted.\n"
    "\n"
    "Exit status: 0 at rest (also when it already was), 1 failure (no answer, a\n"
    "refusal, or still acquiring or excited afterwards), 2 usage error.\n";

}  // namespace

// Two promises made here bind the other files. Output of a read command is valid input for the
// matching write, so an added line of information has to start with #, as the lines from
// connectTo, printBanks and printStoredCalibration do. Status 2 means that nothing was written, so
// input errors and a missing --yes have to be raised before the first write, which is why the
// commands parse the file and call requireConfirmation ahead of it.
const char *const kMainHelp =
    "Usage: tamrel-daq-service <command> <action> [arguments] [options]\n"
    "       tamrel-daq-service --version\n"
    "\n"
    "Calibration and service operations on an RX7200 instrument.\n"
    "\n"
    "Commands:\n"
    "  calibration read | recall | save FILE   the calibration table stored in the instrument\n"
    "  portable read | save FILE               the portable calibration (travels with the instrument)\n"
    "  banks read | write FILE                 the two electrical calibration banks\n"
    "  teds read | burn FILE                   the TEDS memory of the attached bridge sensor\n"
    "  serial write TEXT [--factory]           the device serial number\n"
    "  recover                                 stop an instrument a crashed program left acquiring\n"
    "\n"
    "Options of every command:\n"
    "  --port PATH|SERIAL   the instrument at this serial port, or the one with this USB\n"
    "                       serial number (default: the first RX7200 found on USB)\n"
    "  --yes                write; without it a writing command shows what it would\n"
    "                       change and writes nothing\n"
    "  --help               the help of a command, e.g. tamrel-daq-service banks --help\n"
    "\n"
    "A command opens the port for itself alone and refuses to run while another\n"
    "program holds it. Input files hold one entry per line, a keyword and its value;\n"
    "lines starting with # are comments. What a read command prints is a valid input\n"
    "file of the matching write command.\n"
    "\n"
    "Exit status:\n"
    "  0  done; for a write: written and verified by reading it back\n"
    "  1  failure: no instrument, port held by another program, the instrument refused,\n"
    "     timed out, or read back something else than was written\n"
    "  2  usage error (a bad option, argument or input file), or a write without --yes;\n"
    "     nothing was written\n";


// Compares the full name, case included, so "bank" or "Banks" finds nothing. The names are the
// same six as in the list of kMainHelp and in the table of commandTask; a new command needs an
// entry in all three, or its help is not found or its failures get the general wording.
const char *helpOf(std::string_view command)
{
    if (command == "calibration")
        return kCalibrationHelp;
    if (command == "portable")
        return kPortableHelp;
    if (command == "banks")
        return kBanksHelp;
    if (command == "teds")
        return kTedsHelp;
    if (command == "serial")
        return kSerialHelp;
    if (command == "recover")
        return kRecoverHelp;
    // An unknown command gives null and not an empty text, so the caller can tell it apart and
    // must test for it before printing.
    return nullptr;
}

}  // namespace tamrel::service
