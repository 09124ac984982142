// tamrel-daq-service: the calibration and service operations of an RX7200
// that the C interface leaves out: the stored calibration table, the portable
// calibration, the electrical banks, the sensor's TEDS memory and the device
// serial number, and bringing back to rest an instrument that a crashed
// program left acquiring. Built on the library's internals (the instrument driver),
// not on the C interface. Every write shows what it is about to change, needs
// --yes, and ends by printing what the instrument read back.
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/scale.h"
#include "core/units.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/portable.h"
#include "protocol/responses.h"
#include "protocol/teds.h"
#include "protocol/teds_image.h"
#include "recover_hint.h"
#include "rx7200/source.h"
#include "transport/discovery.h"
#include "transport/serial.h"

#ifndef TAMREL_DAQ_TOOL_VERSION
// Fallback for builds that do not set the version themselves. A build that does must define the
// macro as a string literal, because parse hands it to a %s.
#define TAMREL_DAQ_TOOL_VERSION "unknown"
#endif

namespace {

using namespace tamrel;
using namespace tamrel::rx7200;

// The status values promised at the end of each help text; scripts rely on them. kExitUsage also
// covers a write without --yes, so 2 tells a caller that nothing was written, while 1 leaves open
// how far a write got.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A bad option, operand or input file: nothing was opened or written.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A writing command that was not given --yes: it showed its plan and wrote nothing.
struct NotConfirmed {};

// Goes to standard output when asked for and to standard error after a usage error. The ranges,
// defaults and entry names in the help texts are plain prose, tied to the parsers below by nothing
// but care: a change to a reader or to kActions needs the matching change here.
const char *kMainHelp =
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

// The entries listed under FILE are the keywords readCalibrationFile accepts, and
// printStoredCalibration writes the same ones, so the output of read can be fed to save. Keep the
// three in step.
const char *kCalibrationHelp =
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

// The starred entries correspond to the has... flags of PortableFile: readPortableFile records
// which of them were given and portableCommand fills in the others once the instrument is open.
const char *kPortableHelp =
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

const char *kBanksHelp =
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

const char *kTedsHelp =
    "Usage: tamrel-daq-service teds read [--port PATH|SERIAL]\n"
    "       tamrel-daq-service teds burn FILE [--port PATH|SERIAL] [--yes]\n"
    "\n"
    "read  prints the attached sensor's TEDS memory as a description\n"
    "burn  writes a bridge-sensor TEDS (Basic TEDS, template 33, user data) built\n"
    "      from a description (firmware 0.17.18 or later)\n"
    "\n"
    "FILE (entries marked * are required):\n"
    "  manufacturer-id N       * 17 to 16381\n"
    "  model-number N            0 to 32767\n"
    "  version-letter A-Z        or none\n"
    "  version-number N          0 to 63\n"
    "  serial N                  0 to 16777215\n"
    "  manufacturer-text TEXT    user data\n"
    "  model-text TEXT           user data\n"
    "  type-text TEXT            user data\n"
    "  unit CODE|SYMBOL        * e.g. 4 or N\n"
    "  min VALUE                 physical minimum, default 0\n"
    "  max VALUE               * physical maximum\n"
    "  sensitivity MV_PER_V    * output at full scale\n"
    "  bridge-type quarter|half|full   default full\n"
    "  impedance OHMS\n"
    "  response-time SECONDS\n"
    "  excitation VOLTS          nominal; excitation-min and excitation-max likewise\n"
    "  calibration-date YYYY-MM-DD\n"
    "  calibration-initials ABC\n"
    "  calibration-period DAYS\n"
    "  measurement-id N\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 usage error or no --yes (nothing written).\n";

// The length and character limits are checked in serialCommand before a port is opened; --factory
// selects the branch there that works on the bare transport.
const char *kSerialHelp =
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

const char *kRecoverHelp =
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

// The help shown after a usage error: the command's once it is known.
const char *usageHelp = kMainHelp;

// The --port given, for the hint after a refusal.
std::string portGiven;

// What parse hands to run. By then the command and action are a pair listed in kActions and the
// number of operands matches that row, so the commands read operands.at(0) without checking again.
struct Invocation {
    std::string command;
    std::string action;
    std::vector<std::string> operands;  // after the action
    // Without a value the first instrument found is used. It never holds an empty string, since
    // parse refuses one.
    std::optional<std::string> port;
    // Looked at only by requireConfirmation; a reading action accepts --yes and ignores it.
    bool yes = false;
    // Accepted by parse for the serial command alone.
    bool factory = false;
};

// Doubles as the test for a known command: parse takes a null result to mean that the word is not
// one. A new command therefore needs its line here as well as in kActions and run.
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
    return nullptr;
}

// ---------------------------------------------------------------------------
// Numbers and texts

// The shortest text that reads back as the same double, without an exponent.
std::string number(double value)
{
    // In fixed notation the largest double takes 309 digits and the smallest ones a little over
    // 320 characters, so 512 are enough for every finite value and the error code needs no look.
    char text[512];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

// The banks hold rates in thousandths of a hertz: 2500 prints as "2.5", the form a bank line
// takes.
std::string hertz(std::uint32_t milliHz)
{
    return number(milliHz / 1000.0);
}

// Accepts a number only if it fills the whole text. std::from_chars ignores the locale, so the
// decimal sign is a point everywhere, and it takes neither leading blanks nor a plus sign.
std::optional<double> parseDouble(std::string_view text)
{
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The three conditions catch different input: the error code an empty text or an overflow such
    // as 1e999, the end pointer trailing characters as in "12kg", and isfinite the words "inf" and
    // "nan", which from_chars reads without complaint.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Both limits are inclusive. Only decimal digits with an optional minus count: "0x10" stops after
// the 0 and is refused, and so is a number too large for long long.
std::optional<long long> parseInteger(std::string_view text, long long low, long long high)
{
    long long value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// A unit code or symbol of the codes the instrument stores (0-50).
std::optional<std::uint8_t> parseUnit(std::string_view text)
{
    // The limit of 255 comes before the cast to eight bits; without it 260 would wrap round to 4
    // and pass as another unit. A number that sensorUnit does not know falls through to the
    // symbols.
    if (const auto code = parseInteger(text, 0, 255); code && sensorUnit(static_cast<std::uint8_t>(*code)))
        return static_cast<std::uint8_t>(*code);
    // Symbols are compared exactly, upper and lower case included.
    for (const UnitEntry &u : sensorUnits())
        if (text == u.symbol)
            return u.code;
    return std::nullopt;
}

// Gives "4 (N)" for a known code and the bare number for an unknown one. parseUnit does not accept
// the form with the symbol, so it belongs in lines starting with # and in messages, not in an
// entry.
std::string unitText(std::uint8_t code)
{
    const UnitEntry *u = sensorUnit(code);
    return std::to_string(code) + (u ? std::string(" (") + u->symbol + ")" : std::string());
}

std::string firmwareText(const Version &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// ---------------------------------------------------------------------------
// Input files: one entry per line, a keyword and the rest of the line.

struct Entry {
    // Counted from 1 over all lines of the file, blank and comment lines included, so that it
    // matches what an editor shows.
    std::size_t line = 0;
    std::string keyword;
    // Empty when the line holds a keyword alone; the typed readers of Description then refuse it,
    // while text entries take it as an empty text.
    std::string value;  // without surrounding blanks
};

// Splits a file into entries and converts their values, without knowing which keywords a command
// has; that is left to the read...File functions. Each problem becomes a UsageError that names the
// file, so it ends with the usage status rather than as an instrument failure.
class Description {
public:
    explicit Description(const std::string &path) : file(path)
    {
        std::ifstream in(path);
        if (!in)
            throw UsageError("cannot read " + path);
        std::string text;
        for (std::size_t n = 1; std::getline(in, text); ++n) {
            // Treating \r as a blank makes files with Windows line ends read like others;
            // otherwise it would stick to the last number of each line and make it unreadable.
            const auto first = text.find_first_not_of(" \t\r");
            // A # starts a comment only as the first character after the blanks. Further on it
            // belongs to the value, so "label rig #3" keeps its number.
            if (first == std::string::npos || text[first] == '#')
                continue;
            const auto end = text.find_last_not_of(" \t\r");
            const std::string body = text.substr(first, end - first + 1);
            const auto gap = body.find_first_of(" \t");
            Entry e;
            e.line = n;
            // Without a gap the position is npos and substr returns the whole body, a keyword with
            // no value.
            e.keyword = body.substr(0, gap);
            // The body has lost its trailing blanks, so something other than a blank always
            // follows a gap and the search cannot fail. "  point 10   20 " becomes keyword "point"
            // and value "10   20".
            if (gap != std::string::npos)
                e.value = body.substr(body.find_first_not_of(" \t", gap));
            entries.push_back(std::move(e));
        }
        // getline ends the loop in the same way at the end of the file and on a read error.
        // Without this test a file cut short by an error would be taken as a complete, shorter
        // description.
        if (in.bad())
            throw UsageError("cannot read " + path);
    }

    // Being noreturn matters to the callers: they dereference their optional right after a failed
    // check without an else branch, so this must throw in every case.
    [[noreturn]] void fail(const Entry &e, const std::string &problem) const
    {
        throw UsageError(file + ":" + std::to_string(e.line) + ": " + problem);
    }
    [[noreturn]] void fail(const std::string &problem) const { throw UsageError(file + ": " + problem); }

    // Two numbers: "point A B".
    std::pair<double, double> pair(const Entry &e) const
    {
        // Splits at the first run of blanks. A third number is not dropped: for "1 2 3" the second
        // part is "2 3", which parseDouble refuses because it does not end after the 2.
        const auto gap = e.value.find_first_of(" \t");
        const auto second = gap == std::string::npos ? gap : e.value.find_first_not_of(" \t", gap);
        const auto a = parseDouble(std::string_view(e.value).substr(0, gap));
        const auto b = second == std::string::npos ? std::nullopt
                                                    : parseDouble(std::string_view(e.value).substr(second));
        if (!a || !b)
            fail(e, e.keyword + " takes two numbers");
        return {*a, *b};
    }

    double real(const Entry &e) const
    {
        const auto v = parseDouble(e.value);
        if (!v)
            fail(e, e.keyword + " takes a number");
        return *v;
    }

    // Callers cast the result to a narrower type straight away, so the limits they pass must fit
    // that type. The same limits make up the message.
    long long whole(const Entry &e, long long low, long long high) const
    {
        const auto v = parseInteger(e.value, low, high);
        if (!v)
            fail(e, e.keyword + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        return *v;
    }

    // Whether a code exists is decided by the unit table through parseUnit; the 0 to 50 in the
    // message is only text and has to follow that table.
    std::uint8_t unit(const Entry &e) const
    {
        const auto u = parseUnit(e.value);
        if (!u)
            fail(e, "unit takes a unit code from 0 to 50 or its symbol, e.g. 4 or N");
        return *u;
    }

    std::string file;
    // Kept in file order. readBanksFile depends on it, since a point there belongs to the last
    // bank line before it.
    std::vector<Entry> entries;
};

// ---------------------------------------------------------------------------
// Calibration table

struct CalibrationFile {
    // 0 means that no direction was given; an entry can only set 1 to 3.
    std::uint8_t direction = 0;
    std::vector<CalibrationPoint> points;
};

// Reads and checks the file without touching an instrument, so a bad table is refused before the
// port is opened. A repeated direction replaces the earlier one, while point lines add up.
CalibrationFile readCalibrationFile(const std::string &path)
{
    const Description d(path);
    CalibrationFile f;
    for (const Entry &e : d.entries) {
        if (e.keyword == "direction") {
            f.direction = static_cast<std::uint8_t>(d.whole(e, 1, 3));
        } else if (e.keyword == "point") {
            const auto [raw, load] = d.pair(e);
            f.points.push_back({raw, load});
        } else {
            d.fail(e, "unknown entry '" + e.keyword + "'");
        }
    }
    if (f.direction == 0)
        d.fail("a direction (1, 2 or 3) is required");
    try {
        // Called only for its checks: the scale it builds is dropped, and its invalid_argument
        // becomes a UsageError carrying the file name.
        loadingScale(f.points, "check");
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return f;
}

// Divides only the load, never the input. Stored tables hold loads in thousandths and pass 1000,
// so 12500 prints as 12.5; points already in the sensor's unit pass 1.
void printCalibrationPoints(const std::vector<CalibrationPoint> &points, double loadScale)
{
    for (const CalibrationPoint &p : points)
        std::printf("point %s %s\n", number(p.input).c_str(), number(p.value / loadScale).c_str());
}

// Everything that is not an entry of the input file goes on a line starting with #, so the output
// can be saved and given back to calibration save.
void printStoredCalibration(const StoredCalibration &stored)
{
    if (stored.points.empty()) {
        std::printf("# no calibration table stored\n");
        return;
    }
    // An invalid table is shown as well, points included, and only labelled as such. The gain and
    // rate are informative: the file has no entry for them, as a save applies to the present
    // settings.
    std::printf("# %s table, taken at gain %u and %s Hz\n", stored.valid ? "stored" : "invalid",
                static_cast<unsigned>(stored.gain), number(stored.sampleRate.hertz()).c_str());
    std::printf("direction %u\n", static_cast<unsigned>(stored.direction));
    printCalibrationPoints(stored.points, 1000.0);
}

// ---------------------------------------------------------------------------
// Portable calibration

struct PortableFile {
    // Incomplete after readPortableFile whenever a flag below is false; it must not be saved
    // before portableCommand has filled those fields.
    PortableLoadingCalibration calibration;
    // One flag for each value that defaults to the instrument's state. They are needed because a
    // field alone cannot tell "not given" from a given 0, which is a proper value for wiring and
    // sensor-direction.
    bool hasSerial = false, hasNameplate = false, hasSensorDirection = false, hasWiring = false, hasTable = false;
};

// Collects the entries and checks what can be checked without an instrument: known keywords, the
// label, a whole nameplate and a usable set of points. When a keyword other than point is
// repeated, the last one wins.
PortableFile readPortableFile(const std::string &path)
{
    const Description d(path);
    PortableFile f;
    PortableLoadingCalibration &c = f.calibration;
    // These start values stand unless the file changes them. There is no entry for the gain, so it
    // is always 32 here, and printPortable accordingly shows it in a # line.
    c.gain = 32;
    c.loadDirection = 1;
    c.conditionsChecked = 1;
    bool hasLabel = false, hasUnit = false, hasSensitivity = false, hasRange = false;
    for (const Entry &e : d.entries) {
        if (e.keyword == "label") {
            c.label = e.value;
            hasLabel = true;
        } else if (e.keyword == "point") {
            const auto [microvolts, load] = d.pair(e);
            c.points.push_back({microvolts, load});
        } else if (e.keyword == "sensor-serial") {
            c.sensorSerial = e.value;
            f.hasSerial = true;
        } else if (e.keyword == "unit") {
            c.nameplate.unitCode = d.unit(e);
            hasUnit = true;
        } else if (e.keyword == "sensitivity") {
            c.nameplate.sensitivityMvPerV = d.real(e);
            hasSensitivity = true;
        } else if (e.keyword == "range") {
            c.nameplate.range = d.real(e);
            hasRange = true;
        } else if (e.keyword == "load-direction") {
            c.loadDirection = static_cast<std::uint8_t>(d.whole(e, 1, 3));
        } else if (e.keyword == "sensor-direction") {
            c.sensorDirection = static_cast<std::uint8_t>(d.whole(e, 0, 1));
            f.hasSensorDirection = true;
        } else if (e.keyword == "wiring") {
            c.wiring = static_cast<std::uint8_t>(d.whole(e, 0, 1));
            f.hasWiring = true;
        } else if (e.keyword == "electrical-table") {
            // An id of 0 is refused here; leaving the entry out is the way to take over the id of
            // the table the instrument uses.
            c.electricalTableId = static_cast<std::uint32_t>(d.whole(e, 1, 0xFFFFFFFF));
            f.hasTable = true;
        } else if (e.keyword == "conditions-checked") {
            c.conditionsChecked = static_cast<std::uint8_t>(d.whole(e, 0, 1));
        } else {
            d.fail(e, "unknown entry '" + e.keyword + "'");
        }
    }
    if (!hasLabel)
        d.fail("a label is required");
    // Half a nameplate would be completed with values of the sensor presently configured, for
    // instance the file's range with the other sensor's sensitivity. The condition is false only
    // if all three flags are equal.
    if (hasUnit != hasSensitivity || hasUnit != hasRange)
        d.fail("unit, sensitivity and range come together or not at all");
    f.hasNameplate = hasUnit;
    c.nameplate.enabled = true;
    try {
        // Checks the points alone. The full check by encodePortableCalibration has to wait until
        // portableCommand has added the defaults.
        loadingScale(c.points, c.label);
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return f;
}

// Writes the keywords readPortableFile reads, so a printed calibration can be saved again, and
// portableCommand uses the same function for the stored, the planned and the read-back state,
// which makes them easy to compare.
void printPortable(const PortableLoadingCalibration &c)
{
    std::printf("label %s\n", c.label.c_str());
    std::printf("sensor-serial %s\n", c.sensorSerial.c_str());
    // The symbol is shown in a line of its own because a unit entry takes either the code or the
    // symbol, not both together.
    std::printf("# unit %s\n", unitText(c.nameplate.unitCode).c_str());
    std::printf("unit %u\n", static_cast<unsigned>(c.nameplate.unitCode));
    std::printf("sensitivity %s\n", number(c.nameplate.sensitivityMvPerV).c_str());
    std::printf("range %s\n", number(c.nameplate.range).c_str());
    std::printf("load-direction %u\n", static_cast<unsigned>(c.loadDirection));
    std::printf("sensor-direction %u\n", static_cast<unsigned>(c.sensorDirection));
    std::printf("wiring %u\n", static_cast<unsigned>(c.wiring));
    std::printf("electrical-table %u\n", static_cast<unsigned>(c.electricalTableId));
    std::printf("conditions-checked %u\n", static_cast<unsigned>(c.conditionsChecked));
    std::printf("# gain %u; point MICROVOLTS LOAD\n", static_cast<unsigned>(c.gain));
    // These loads are already in the sensor's unit, hence a scale of 1.
    printCalibrationPoints(c.points, 1.0);
}

// ---------------------------------------------------------------------------
// Electrical banks

std::array<ElectricalBank, 2> readBanksFile(const std::string &path)
{
    const Description d(path);
    std::array<ElectricalBank, 2> banks;
    std::array<bool, 2> seen{};
    // The bank that point lines go to, null until the first bank line. It points into the local
    // array, which does not move while the loop runs.
    ElectricalBank *current = nullptr;
    for (const Entry &e : d.entries) {
        if (e.keyword == "bank") {
            const auto gap = e.value.find_first_of(" \t");
            const auto index = parseInteger(std::string_view(e.value).substr(0, gap), 0, 1);
            // The value has no trailing blanks, so a rate follows whenever there is a gap.
            // Anything after the rate makes parseDouble refuse the text.
            const auto rate = gap == std::string::npos
                                  ? std::nullopt
                                  : parseDouble(std::string_view(e.value).substr(e.value.find_first_not_of(" \t", gap)));
            // A coarse limit that rejects negative rates and keeps the conversion below within 32
            // bits: 1e6 Hz is 1e9 thousandths. The finished banks still go through
            // validateElectricalBanks.
            if (!index || !rate || *rate < 0.0 || *rate > 1e6)
                d.fail(e, "bank takes an index (0 or 1) and a rate in hertz");
            const auto k = static_cast<std::size_t>(*index);
            // A second line for the same bank would append its points to those of the first and
            // overwrite the rate.
            if (seen[k])
                d.fail(e, "bank " + std::to_string(k) + " appears twice");
            seen[k] = true;
            current = &banks[k];
            // The file gives only index, rate and points; the other fields are fixed here. The
            // table id stays unset because the instrument assigns a new one when it commits the
            // banks.
            current->present = true;
            current->bank = static_cast<std::uint8_t>(k);
            // The flag is the reverse of the index: bank 0 serves the low rates and carries 1,
            // bank 1 carries 0.
            current->lowRate = k == 0 ? 1 : 0;
            current->gain = 32;
            current->format = 1;
            // Rounded rather than cut off, so that a product falling just short of a whole number
            // does not lose a thousandth: 2.5 Hz becomes 2500.
            current->rateMilliHz = static_cast<std::uint32_t>(std::clamp(std::llround(*rate * 1000.0), 0LL,
                                                                         0xFFFFFFFFLL));
        } else if (e.keyword == "point") {
            if (!current)
                d.fail(e, "a point comes after its bank line");
            const auto [code, nanovolts] = d.pair(e);
            // The limits of a 32-bit integer are exact as doubles. They are tested before the cast
            // because converting a double outside the range of the target type is undefined in
            // C++.
            constexpr double kLow = std::numeric_limits<std::int32_t>::min();
            constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
            // A number equals its floor only if it is whole, so 1.5 is refused instead of being
            // cut to 1.
            if (code != std::floor(code) || nanovolts != std::floor(nanovolts) || code < kLow || code > kHigh ||
                nanovolts < kLow || nanovolts > kHigh)
                d.fail(e, "point takes two whole numbers (32-bit): the code word and nanovolts");
            current->points.push_back({static_cast<std::int32_t>(code), static_cast<std::int32_t>(nanovolts)});
        } else {
            d.fail(e, "unknown entry '" + e.keyword + "'");
        }
    }
    // A write replaces both banks together, so a file with one of them cannot leave the other as
    // it is.
    if (!seen[0] || !seen[1])
        d.fail("both banks are required: 'bank 0 RATE_HZ' and 'bank 1 RATE_HZ', each followed by its points");
    try {
        validateElectricalBanks(banks);
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return banks;
}

// Takes the number found in ElectricalBank::variant, which printBanks passes for banks read from
// the instrument.
const char *commitStateText(std::uint8_t state)
{
    switch (state) {
    case 1: return "commit pending";
    case 2: return "committed";
    default: return "no commit state";
    }
}

// stored: banks read from the instrument, with their table id and commit state.
void printBanks(const std::array<ElectricalBank, 2> &banks, bool stored = true)
{
    for (const ElectricalBank &b : banks) {
        // An absent bank gets a # line only, with no bank entry. Such output is not accepted by
        // banks write, which wants both.
        if (!b.present) {
            std::printf("# bank %u: none stored\n", static_cast<unsigned>(b.bank));
            continue;
        }
        // Banks read from a file have neither a table id nor a commit state yet, so their line
        // leaves them out instead of showing meaningless zeros.
        if (stored)
            std::printf("# bank %u: table %u, %s, gain %u; point CODE NANOVOLTS\n", static_cast<unsigned>(b.bank),
                        static_cast<unsigned>(b.tableId), commitStateText(b.variant), static_cast<unsigned>(b.gain));
        else
            std::printf("# bank %u; point CODE NANOVOLTS\n", static_cast<unsigned>(b.bank));
        std::printf("bank %u %s\n", static_cast<unsigned>(b.bank), hertz(b.rateMilliHz).c_str());
        for (const ElectricalPoint &p : b.points)
            std::printf("point %d %d\n", static_cast<int>(p.code), static_cast<int>(p.nanovolts));
    }
}

// ---------------------------------------------------------------------------
// TEDS

std::optional<std::uint16_t> parseDate(std::string_view text)
{
    using namespace std::chrono;
    // Runs before the length is checked, which is why the count is held to the text's size. The
    // years 1998 to 2177 are those that a 16-bit count of days from the start of 1998 can reach.
    const auto y = parseInteger(text.substr(0, std::min<std::size_t>(text.size(), 4)), 1998, 2177);
    // The length comes first in the condition, so the characters at 4 and 7 are read only from a
    // text that has them.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !y)
        return std::nullopt;
    const auto m = parseInteger(text.substr(5, 2), 1, 12);
    const auto dd = parseInteger(text.substr(8, 2), 1, 31);
    if (!m || !dd)
        return std::nullopt;
    const year_month_day date{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*m)},
                              day{static_cast<unsigned>(*dd)}};
    // The parts can each be in range and still make no date, as in 2023-02-30.
    if (!date.ok())
        return std::nullopt;
    // Days since 1998-01-01. That day itself gives 0 and is refused, 1998-01-02 gives 1 and
    // 1999-01-01 gives 365; 65535 is the most the result type holds.
    const auto days = (sys_days{date} - sys_days{year{1998} / January / 1}).count();
    if (days <= 0 || days > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(days);
}

// Builds the description of the sensor from the file. Entries that are left out keep the values a
// new TedsBridgeDescription starts with; only the ones tracked by the flags below must appear.
TedsBridgeDescription readTedsFile(const std::string &path)
{
    const Description d(path);
    TedsBridgeDescription s;
    bool hasManufacturer = false, hasUnit = false, hasMax = false, hasSensitivity = false;
    const auto realOf = [&](const Entry &e, double &target) { target = d.real(e); };
    for (const Entry &e : d.entries) {
        const std::string &k = e.keyword;
        if (k == "manufacturer-id") {
            // The limits of this and similar entries follow the width of the field, so that the
            // cast loses nothing. Whether the values suit a TEDS is left to the encoder at the
            // end.
            s.manufacturerId = static_cast<std::uint16_t>(d.whole(e, 0, 65535));
            hasManufacturer = true;
        } else if (k == "model-number") {
            s.modelNumber = static_cast<std::uint16_t>(d.whole(e, 0, 65535));
        } else if (k == "version-letter") {
            // 0 stands for no letter; printTeds writes "none" for it, which this branch reads
            // back.
            if (e.value == "none")
                s.versionLetter = 0;
            else if (e.value.size() == 1 && e.value[0] >= 'A' && e.value[0] <= 'Z')
                s.versionLetter = static_cast<std::uint8_t>(e.value[0]);
            else
                d.fail(e, "version-letter takes a letter from A to Z, or none");
        } else if (k == "version-number") {
            s.versionNumber = static_cast<std::uint8_t>(d.whole(e, 0, 255));
        } else if (k == "serial") {
            s.serialNumber = static_cast<std::uint32_t>(d.whole(e, 0, 0xFFFFFFFF));
        } else if (k == "manufacturer-text") {
            s.manufacturerText = e.value;
        } else if (k == "model-text") {
            s.modelText = e.value;
        } else if (k == "type-text") {
            s.typeText = e.value;
        } else if (k == "unit") {
            s.unitCode = d.unit(e);
            hasUnit = true;
        } else if (k == "min") {
            realOf(e, s.minPhysical);
        } else if (k == "max") {
            realOf(e, s.maxPhysical);
            hasMax = true;
        } else if (k == "sensitivity") {
            realOf(e, s.sensitivityMvPerV);
            hasSensitivity = true;
        } else if (k == "bridge-type") {
            // The numbers are the positions in the kBridgeTypes array of printTeds. Change both
            // together, or a description that is read and burnt again ends up with another bridge
            // type.
            if (e.value == "quarter")
                s.bridgeType = 0;
            else if (e.value == "half")
                s.bridgeType = 1;
            else if (e.value == "full")
                s.bridgeType = 2;
            else
                d.fail(e, "bridge-type takes quarter, half or full");
        } else if (k == "impedance") {
            realOf(e, s.impedanceOhms);
        } else if (k == "response-time") {
            realOf(e, s.responseTimeSeconds);
        } else if (k == "excitation") {
            realOf(e, s.excitationNominalVolts);
        } else if (k == "excitation-min") {
            realOf(e, s.excitationMinVolts);
        } else if (k == "excitation-max") {
            realOf(e, s.excitationMaxVolts);
        } else if (k == "calibration-date") {
            // The sensor's date is a count of days, so the text has to be converted; printTeds
            // prints the text form, which parses here again.
            const auto days = parseDate(e.value);
            if (!days)
                d.fail(e, "calibration-date takes a date YYYY-MM-DD from 1998-01-02 on");
            s.calibrationDate = *days;
        } else if (k == "calibration-initials") {
            s.calibrationInitials = e.value;
        } else if (k == "calibration-period") {
            s.calibrationPeriodDays = static_cast<std::uint16_t>(d.whole(e, 0, 4095));
        } else if (k == "measurement-id") {
            s.measurementId = static_cast<std::uint16_t>(d.whole(e, 0, 2047));
        } else {
            d.fail(e, "unknown entry '" + k + "'");
        }
    }
    if (!hasManufacturer || !hasUnit || !hasMax || !hasSensitivity)
        d.fail("manufacturer-id, unit, max and sensitivity are required");
    try {
        // A trial run whose image is dropped: it turns a value the encoder refuses into a
        // UsageError with the file name. tedsCommand encodes once more to get the bytes it burns.
        encodeTedsBridgeImage(s);
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return s;
}

// Prints in the format readTedsFile reads, as far as the memory allows: nothing but a # line if no
// memory answered, and only the identification if it holds no bridge template.
void printTeds(const TedsReadout &r)
{
    if (!r.present || r.errorCode != 0) {
        std::printf("# no TEDS memory answered (error %u)\n", static_cast<unsigned>(r.errorCode));
        return;
    }
    std::printf("# TEDS memory of %zu bytes, template %u%s%s\n", r.image.size(), static_cast<unsigned>(r.templateId),
                r.templateName.empty() ? "" : ": ", r.templateName.c_str());
    std::printf("manufacturer-id %u\n", static_cast<unsigned>(r.manufacturerId));
    std::printf("model-number %u\n", static_cast<unsigned>(r.modelNumber));
    // Anything but a capital letter prints as none, which keeps a stray byte out of the output and
    // the line readable for teds burn.
    if (r.versionLetter >= 'A' && r.versionLetter <= 'Z')
        std::printf("version-letter %c\n", static_cast<char>(r.versionLetter));
    else
        std::printf("version-letter none\n");
    std::printf("version-number %u\n", static_cast<unsigned>(r.versionNumber));
    std::printf("serial %u\n", static_cast<unsigned>(r.serialNumber));
    // The bridge data is dereferenced below, so this test has to come first.
    if (!r.bridge) {
        std::printf("# no bridge template in this memory\n");
        return;
    }
    const TedsBridgeTemplate &b = *r.bridge;
    // Leaves out empty texts. This matters most for the date: a bare "calibration-date" would be
    // refused when the output is used as an input file.
    const auto text = [](const char *key, const std::string &value) {
        if (!value.empty())
            std::printf("%s %s\n", key, value.c_str());
    };
    text("manufacturer-text", b.manufacturerText);
    text("model-text", b.modelText);
    text("type-text", b.typeText);
    std::printf("# unit %s\n", unitText(b.unitCode).c_str());
    std::printf("unit %u\n", static_cast<unsigned>(b.unitCode));
    std::printf("min %s\nmax %s\n", number(b.minPhysical).c_str(), number(b.maxPhysical).c_str());
    std::printf("sensitivity %s\n", number(b.sensitivityMvPerV).c_str());
    static constexpr const char *kBridgeTypes[] = {"quarter", "half", "full"};
    // Guards the array index. For a type without a name the line is left out, and a description
    // made from this output takes the default.
    if (b.bridgeType < 3)
        std::printf("bridge-type %s\n", kBridgeTypes[b.bridgeType]);
    std::printf("impedance %s\n", number(b.impedanceOhms).c_str());
    std::printf("response-time %s\n", number(b.responseTimeSeconds).c_str());
    std::printf("excitation %s\n", number(b.excitationNominalVolts).c_str());
    std::printf("excitation-min %s\n", number(b.excitationMinVolts).c_str());
    std::printf("excitation-max %s\n", number(b.excitationMaxVolts).c_str());
    text("calibration-date", b.calibrationDateText);
    text("calibration-initials", b.calibrationInitials);
    std::printf("calibration-period %u\n", static_cast<unsigned>(b.calibrationPeriodDays));
    std::printf("measurement-id %u\n", static_cast<unsigned>(b.measurementId));
}

// ---------------------------------------------------------------------------
// The instrument

SerialEndpoint chooseEndpoint(const std::optional<std::string> &port)
{
    // A leading slash tells a path from a USB serial number. A path that discovery does not list
    // is still used, with an empty USB serial, so a port unknown to discovery can be opened by
    // name.
    if (port && port->starts_with('/')) {
        // The USB serial of a known path only feeds the channel key.
        for (const SerialEndpoint &e : discoverSerialDevices())
            if (e.path == *port)
                return e;
        return SerialEndpoint{*port, ""};
    }
    const std::vector<SerialEndpoint> found = discoverSerialDevices();
    // A serial number that matches nothing is an error and never falls back to another instrument;
    // otherwise a mistyped number could send a write to the wrong one.
    if (port) {
        for (const SerialEndpoint &e : found)
            if (e.usbSerial == *port)
                return e;
        throw std::runtime_error("no RX7200 with USB serial number '" + *port + "' found");
    }
    if (found.empty())
        throw std::runtime_error("no RX7200 found on USB; give --port PATH");
    // With several instruments attached this is simply the first that discovery lists, so --port
    // is the way to pick one. The line connectTo prints shows which it was.
    return found.front();
}

// Adds the path and the likely cause to whatever the transport reports. The original text stays at
// the end of the message, which main also passes to recoverHint.
std::unique_ptr<Transport> openPort(const SerialEndpoint &endpoint)
{
    try {
        return openSerialDevice(endpoint);
    } catch (const std::exception &e) {
        throw std::runtime_error("cannot use " + endpoint.path + " (is another program using it?): " + e.what());
    }
}

// The normal way in for commands that use Source; serial write --factory and recover take openPort
// alone instead, for instruments that refuse the connection. The line it prints starts with #, so
// the output of a read command stays a valid input file.
std::unique_ptr<Source> connectTo(const std::optional<std::string> &port)
{
    const SerialEndpoint endpoint = chooseEndpoint(port);
    auto source = std::make_unique<Source>(openPort(endpoint), endpoint, false);
    const Version &v = source->version();
    std::printf("# RX7200 on %s, firmware %s, device serial %s\n", endpoint.path.c_str(), firmwareText(v).c_str(),
                v.serialNumber.c_str());
    return source;
}

// Shows the plan's end and stops unless the write was confirmed.
void requireConfirmation(const Invocation &inv)
{
    // Thrown rather than returned, so no caller can forget to test a result and go on to write.
    // Unwinding releases the open source or transport, and main turns it into the usage status.
    // Each command calls this after showing its plan and before it creates a WriteInProgress.
    if (!inv.yes)
        throw NotConfirmed{};
}

// A write, once begun, runs to its end: an interrupted upload would leave the
// instrument waiting for the rest of it.
class WriteInProgress {
public:
    // Create it in a scope that holds just the write, so that Ctrl+C works again as soon as the
    // write is over.
    WriteInProgress()
    {
        // When standard output is a file or a pipe the plan may still sit in the buffer; this puts
        // it out before the instrument is changed.
        std::fflush(stdout);
        // std::signal returns the handler it replaces. Storing them in the order of kSignals is
        // what lets the destructor pair them up by index.
        for (const int sig : kSignals)
            previous.push_back(std::signal(sig, SIG_IGN));
    }
    // Also runs when the write throws, so a failed write does not leave the program deaf to
    // signals. A signal that arrived meanwhile was discarded, not postponed, and has to be sent
    // again.
    ~WriteInProgress()
    {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            std::signal(kSignals[i], previous[i]);
    }
    // A copy would put the old handlers back when the first of the two objects ends, while the
    // write may still be running.
    WriteInProgress(const WriteInProgress &) = delete;
    WriteInProgress &operator=(const WriteInProgress &) = delete;

private:
    // Interrupt from the keyboard, a polite kill and a closed terminal. SIGKILL cannot be ignored,
    // so it still cuts a write short; SIGPIPE is ignored by main for the whole run.
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    std::vector<void (*)(int)> previous;
};

// ---------------------------------------------------------------------------
// Commands

void calibrationCommand(const Invocation &inv)
{
    // Both actions only read, so they end here without asking for confirmation. They differ in
    // that read shows the stored table whatever its state, with its loads in thousandths, while
    // recall gets points already in the sensor's unit.
    if (inv.action == "read" || inv.action == "recall") {
        const auto source = connectTo(inv.port);
        if (inv.action == "read") {
            printStoredCalibration(source->readStoredCalibration());
        } else {
            std::printf("# table valid at the present gain and rate; point RAW LOAD\n");
            printCalibrationPoints(source->recallCalibration(), 1.0);
        }
        return;
    }
    // The file is read before the instrument is opened, so a mistake in it is reported without an
    // instrument attached. The writing commands for portable, banks and teds keep the same order.
    const CalibrationFile file = readCalibrationFile(inv.operands.at(0));
    const auto source = connectTo(inv.port);
    std::printf("# stored now:\n");
    printStoredCalibration(source->readStoredCalibration());
    // The gain and rate are those of the first channel at this moment, shown because the file does
    // not contain them and the operator should see what the table will be tied to.
    std::printf("# about to replace it with this table, at gain %u and %s Hz:\ndirection %u\n",
                static_cast<unsigned>(source->channels()[0].settings.gain),
                number(source->channels()[0].settings.sampleRate.hertz()).c_str(),
                static_cast<unsigned>(file.direction));
    // The points as the file gives them, before the instrument's rounding; the read-back at the
    // end shows what was really stored.
    printCalibrationPoints(file.points, 1.0);
    requireConfirmation(inv);
    {
        WriteInProgress writing;
        // If this throws, the exception leaves the command, the lines about the read-back are not
        // printed and main returns the failure status.
        source->saveCalibration(file.points, file.direction);
    }
    std::printf("# verified by read-back:\n");
    printStoredCalibration(source->readStoredCalibration());
}

void portableCommand(const Invocation &inv)
{
    // Tested right after connecting and before the first portable request, so that older firmware
    // gives a clear message naming the version needed.
    const auto requireFeature = [](const Source &source) {
        if (!source.supportsPortableCalibration())
            throw std::runtime_error("firmware " + firmwareText(source.version()) +
                                     " has no portable calibration (0.17.13 or later)");
    };
    if (inv.action == "read") {
        const auto source = connectTo(inv.port);
        requireFeature(*source);
        if (const auto stored = source->portableCalibration())
            printPortable(*stored);
        else
            std::printf("# no portable calibration stored\n");
        return;
    }
    // Not const: the entries missing from the file are filled in from the instrument below.
    PortableFile file = readPortableFile(inv.operands.at(0));
    const auto source = connectTo(inv.port);
    requireFeature(*source);
    // The first channel supplies the sensor serial, nameplate, direction and wiring, all taken
    // from one copy so that they belong to the same moment.
    const ChannelDescriptor primary = source->channels()[0];
    PortableLoadingCalibration &c = file.calibration;
    if (!file.hasSerial)
        c.sensorSerial = primary.sensor.serial;
    if (!file.hasNameplate)
        c.nameplate = primary.sensor.nameplate;
    // A nameplate taken over from the channel brings its own enabled flag, which may be off, so
    // the flag set by readPortableFile has to be set again.
    c.nameplate.enabled = true;
    if (!file.hasSensorDirection)
        c.sensorDirection = primary.sensor.direction;
    if (!file.hasWiring)
        c.wiring = primary.settings.wiring ? 1 : 0;
    // The points are in bridge microvolts and therefore depend on the electrical table that
    // produced them. The id is taken from the first bank.
    if (!file.hasTable)
        c.electricalTableId = source->electricalBanks()[0].tableId;
    try {
        // Possible only now that the defaults are in. The bytes are dropped; what counts is that a
        // refusal is reported as a usage error before anything is written.
        encodePortableCalibration(c);
    } catch (const std::invalid_argument &e) {
        throw UsageError(inv.operands.at(0) + ": " + e.what());
    }

    std::printf("# stored now:\n");
    if (const auto stored = source->portableCalibration())
        printPortable(*stored);
    else
        std::printf("# no portable calibration stored\n");
    std::printf("# about to replace it with:\n");
    printPortable(c);
    requireConfirmation(inv);
    {
        WriteInProgress writing;
        source->savePortableCalibration(c);
    }
    std::printf("# verified by read-back:\n");
    // If nothing is stored after the write, value() throws and the command ends as a failure
    // instead of printing an empty calibration as verified.
    printPortable(source->portableCalibration().value());
}

void banksCommand(const Invocation &inv)
{
    // Electrical banks depend on a capability the source reports; the version in the message is
    // for the reader and does not decide.
    const auto requireFeature = [](const Source &source) {
        if (!source.capabilities().electricalData)
            throw std::runtime_error("firmware " + firmwareText(source.version()) +
                                     " has no electrical banks (0.17.11 or later)");
    };
    if (inv.action == "read") {
        const auto source = connectTo(inv.port);
        requireFeature(*source);
        printBanks(source->electricalBanks());
        return;
    }
    const std::array<ElectricalBank, 2> banks = readBanksFile(inv.operands.at(0));
    const auto source = connectTo(inv.port);
    requireFeature(*source);
    std::printf("# stored now:\n");
    printBanks(source->electricalBanks());
    std::printf("# about to replace both banks with (the instrument gives them a new table id):\n");
    // Passes false because these banks come from the file and have no table id or commit state to
    // show.
    printBanks(banks, false);
    requireConfirmation(inv);
    // The guard lives inside the try block, so it is gone before the handler runs and signals work
    // again while the banks are printed.
    try {
        WriteInProgress writing;
        source->writeElectricalBanks(banks);
    } catch (...) {
        std::printf("# the instrument reads back:\n");
        printBanks(source->electricalBanks());
        // Passes on the original exception, so the command still ends as a failure after showing
        // which banks the source reports. The operator sees that state because a failed write may
        // leave either set in force.
        throw;
    }
    std::printf("# verified by read-back:\n");
    printBanks(source->electricalBanks());
}

void tedsCommand(const Invocation &inv)
{
    if (inv.action == "read") {
        const auto source = connectTo(inv.port);
        printTeds(source->readTeds());
        return;
    }
    const TedsBridgeDescription description = readTedsFile(inv.operands.at(0));
    // Encoded before connecting, so that the plan can state the size and the write uses the very
    // bytes that were announced.
    const TedsImage image = encodeTedsBridgeImage(description);
    const auto source = connectTo(inv.port);
    std::printf("# the sensor's TEDS now:\n");
    printTeds(source->readTeds());
    std::printf("# about to burn a %zu-byte memory built from %s\n", image.size(), inv.operands.at(0).c_str());
    requireConfirmation(inv);
    // Declared outside the scope of the guard so that it outlives it: the result of the write is
    // printed when signals are back to normal.
    TedsReadout readBack;
    {
        WriteInProgress writing;
        readBack = source->writeTeds(image);
    }
    std::printf("# verified by read-back (all %zu bytes):\n", image.size());
    printTeds(readBack);
}

// The version of an instrument reached without the handshake, for showing
// the serial a factory write replaces.
Version queryVersion(Transport &transport)
{
    transport.write(command(CMD_GET_VERSION, 0xFFFF));
    // Lives outside the loop so that the bytes of one frame may arrive over several reads.
    FrameDecoder decoder;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultReplyTimeout;
    // The deadline is looked at only between reads, so the wait can overrun by the length of one
    // read. The steady clock keeps a change of the system time from shortening or stretching it.
    while (std::chrono::steady_clock::now() < deadline) {
        // Frames of other kinds are passed over: an instrument still acquiring may send data
        // before its answer.
        for (const Frame &f : decoder.feed(transport.read()))
            if (f.kind() == FRAME_VERSION)
                return decodeVersion(f);
    }
    throw std::runtime_error("the instrument did not answer");
}

void serialCommand(const Invocation &inv)
{
    const std::string &serial = inv.operands.at(0);
    // Bytes above 0x7E fail whether char is signed or not: as negative numbers they are below
    // 0x20, otherwise above the upper limit. Accented letters and other UTF-8 text are therefore
    // refused.
    const bool printable = std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    // all_of is true for an empty text, hence the separate test. All of this comes before a port
    // is opened.
    if (serial.empty() || serial.size() > 24 || !printable)
        throw UsageError("the serial number takes 1 to 24 printable ASCII characters");

    // The branch for an instrument that cannot complete the handshake: no Source is built, and the
    // version is asked for and the serial written over the bare transport. The steps are otherwise
    // those of the normal write: show, confirm, write, show the read-back.
    if (inv.factory) {
        const SerialEndpoint endpoint = chooseEndpoint(inv.port);
        const auto transport = openPort(endpoint);
        const Version before = queryVersion(*transport);
        std::printf("# %s %s on %s, firmware %s (no connection handshake)\n", before.vendor.c_str(),
                    before.model.c_str(), endpoint.path.c_str(), firmwareText(before).c_str());
        std::printf("# device serial now: %s\n# about to set it to: %s\n", before.serialNumber.c_str(),
                    serial.c_str());
        requireConfirmation(inv);
        Version after;
        {
            WriteInProgress writing;
            after = writeFactoryDeviceSerial(*transport, serial);
        }
        std::printf("# verified by read-back: device serial %s\n", after.serialNumber.c_str());
        return;
    }
    const auto source = connectTo(inv.port);
    std::printf("# device serial now: %s\n# about to set it to: %s\n", source->version().serialNumber.c_str(),
                serial.c_str());
    requireConfirmation(inv);
    // As with the banks, a failure is followed by what the instrument is known to report, and then
    // passed on so that the exit status shows it.
    try {
        WriteInProgress writing;
        source->writeDeviceSerial(serial);
    } catch (...) {
        std::printf("# the instrument reports device serial %s\n", source->version().serialNumber.c_str());
        throw;
    }
    std::printf("# verified by read-back: device serial %s\n", source->version().serialNumber.c_str());
}

// Used for the state before and after a recovery, so the two lines can be compared word for word.
std::string restText(const DeviceStatus &s)
{
    return std::string(s.running ? "acquiring" : "not acquiring") + ", excitation " + (s.excitationOn ? "on" : "off");
}

// Works on the bare transport because a Source cannot be opened on an instrument that is still
// acquiring. There is neither a plan nor a confirmation: running the command is the request.
void recoverCommand(const Invocation &inv)
{
    const SerialEndpoint endpoint = chooseEndpoint(inv.port);
    const auto transport = openPort(endpoint);
    std::printf("# instrument on %s (no connection handshake)\n", endpoint.path.c_str());
    // Puts the line out before the exchange with the instrument, so that the user sees which port
    // is in use while waiting for it.
    std::fflush(stdout);
    // Nothing is stored: an interrupted recovery is simply run again.
    const Recovery r = recoverInstrument(*transport);
    std::printf("# %s %s, firmware %s, device serial %s\n", r.version.vendor.c_str(), r.version.model.c_str(),
                firmwareText(r.version).c_str(), r.version.serialNumber.c_str());
    // Reached only if recoverInstrument returned; a failure throws past these lines and gives the
    // failure status. On an instrument already at rest neither of the two action lines below needs
    // to appear.
    std::printf("found: %s\n", restText(r.before).c_str());
    if (r.stopSent)
        std::printf("stopped acquisition\n");
    if (r.excitationSent)
        std::printf("switched the excitation off\n");
    std::printf("now: %s; the instrument can be opened again\n", restText(r.after).c_str());
}

// ---------------------------------------------------------------------------
// Command line

struct ActionShape {
    const char *command;
    const char *action;
    std::size_t operands;
    // Only for the error message, and null where there is no operand. That message knows none or
    // one, so an action with two operands would need it extended.
    const char *operandName;
};

// recover has an empty action, which matches the empty action parse leaves in the invocation for
// it. A new command must also be added to helpOf and run.
constexpr ActionShape kActions[] = {
    {"calibration", "read", 0, nullptr}, {"calibration", "recall", 0, nullptr}, {"calibration", "save", 1, "FILE"},
    {"portable", "read", 0, nullptr},    {"portable", "save", 1, "FILE"},       {"banks", "read", 0, nullptr},
    {"banks", "write", 1, "FILE"},       {"teds", "read", 0, nullptr},          {"teds", "burn", 1, "FILE"},
    {"serial", "write", 1, "TEXT"},       {"recover", "", 0, nullptr},
};

// Prints the help asked for and exits; otherwise returns the invocation.
Invocation parse(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        throw UsageError("a command is required");
    const std::string &first = args.front();
    // Help is looked for among all arguments before anything is checked, so "banks write --help"
    // prints the help instead of complaining about the missing file.
    const bool help = std::find_if(args.begin(), args.end(), [](const std::string &a) {
                          return a == "--help" || a == "-h";
                      }) != args.end();
    // Without a known command in first place, as in "--yes --help", there is no specific help to
    // show, so the main one is printed.
    if (first == "--help" || first == "-h" || (help && !helpOf(first))) {
        std::fputs(kMainHelp, stdout);
        std::exit(kExitDone);
    }
    if (first == "--version") {
        std::printf("tamrel-daq-service %s\n", TAMREL_DAQ_TOOL_VERSION);
        std::exit(kExitDone);
    }
    // The command has to come first: an option in front of it is reported as an unknown command.
    if (!helpOf(first))
        throw UsageError("unknown command '" + first + "'");
    if (help) {
        std::fputs(helpOf(first), stdout);
        std::exit(kExitDone);
    }

    Invocation inv;
    inv.command = first;
    // From here on a usage error shows the help of this command; the errors above still show the
    // main help.
    usageHelp = helpOf(first);
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--yes") {
            inv.yes = true;
        } else if (a == "--factory") {
            inv.factory = true;
        } else if (a == "--port") {
            // An empty value, as an unset shell variable in quotes produces, is refused; it would
            // otherwise be searched for as a USB serial number.
            if (i + 1 >= args.size() || args[i + 1].empty())
                throw UsageError("--port needs a path or a USB serial number");
            // Moves the index past the value so that the loop does not take it for a word.
            inv.port = args[++i];
        } else if (a.starts_with("--")) {
            throw UsageError("unknown option '" + a + "'");
        } else {
            // Words are collected wherever they stand between the options. A single dash does not
            // make an option, so a serial number may start with one.
            words.push_back(a);
        }
    }
    // recover is a command without actions.
    if (inv.command == "recover") {
        // The action stays empty, which is what leads to the row of recover in kActions.
        if (!words.empty())
            throw UsageError("recover takes no argument");
    } else if (words.empty()) {
        throw UsageError(inv.command + " needs an action");
    } else {
        inv.action = words.front();
        inv.operands.assign(words.begin() + 1, words.end());
    }
    const ActionShape *shape = nullptr;
    for (const ActionShape &s : kActions)
        if (inv.command == s.command && inv.action == s.action)
            shape = &s;
    if (!shape)
        throw UsageError("unknown action '" + inv.action + "' of " + inv.command);
    // This is what allows the writing commands to use operands.at(0) directly.
    if (inv.operands.size() != shape->operands)
        throw UsageError(inv.command + " " + inv.action +
                         (shape->operands == 0 ? std::string(" takes no argument")
                                               : std::string(" takes one argument, ") + shape->operandName));
    // The command alone is enough to test, since write is the only action serial has.
    if (inv.factory && inv.command != "serial")
        throw UsageError("--factory belongs to serial write");
    return inv;
}

// The last branch needs no test because parse lets only commands from kActions through; a new
// command needs its own branch before it, or it would run a recovery. Failures arrive as
// exceptions, so returning at all means success.
int run(const Invocation &inv)
{
    if (inv.command == "calibration")
        calibrationCommand(inv);
    else if (inv.command == "portable")
        portableCommand(inv);
    else if (inv.command == "banks")
        banksCommand(inv);
    else if (inv.command == "teds")
        tedsCommand(inv);
    else if (inv.command == "serial")
        serialCommand(inv);
    else
        recoverCommand(inv);
    return kExitDone;
}

}  // namespace

int main(int argc, char **argv)
{
    // A closed standard output must not end the program in the middle of a
    // write; the error shows at the final flush instead.
    std::signal(SIGPIPE, SIG_IGN);
    int status = kExitDone;
    // The order of the handlers matters: UsageError is also a std::exception and must be caught
    // first, and NotConfirmed is not one, so it needs a handler of its own.
    try {
        const Invocation inv = parse(argc, argv);
        // Kept outside the try block's scope, because the invocation is gone by the time the last
        // handler builds its hint.
        portGiven = inv.port.value_or("");
        status = run(inv);
    } catch (const UsageError &e) {
        // Standard output is buffered and standard error is not; flushing first keeps the message
        // after the lines it refers to when both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "tamrel-daq-service: %s\n\n%s", e.what(), usageHelp);
        return kExitUsage;
    } catch (const NotConfirmed &) {
        std::fflush(stdout);
        std::fprintf(stderr, "tamrel-daq-service: nothing was written; run again with --yes to write\n");
        // Sets the status instead of returning, so the final flush still checks that the plan
        // reached its reader.
        status = kExitUsage;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tamrel-daq-service: %s\n", e.what());
        // A service command that found the instrument still acquiring.
        if (const auto hint = tamrel::tools::recoverHint(e.what(), portGiven))
            std::fprintf(stderr, "tamrel-daq-service: %s\n", hint->c_str());
        status = kExitFailure;
    }
    // ferror catches output lost earlier in the run, fflush what fails only now. The result
    // replaces the status, so a write that succeeded still ends with 1 if its read-back could not
    // be shown.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tamrel-daq-service: cannot write to standard output\n");
        return kExitFailure;
    }
    return status;
}
