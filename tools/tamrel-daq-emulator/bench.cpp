/*
 * Runs an emulated instrument on a pseudo-terminal and carries out text commands that make it
 * misbehave. A control line is cut into lower-case words, the first word picks a branch, and the
 * arguments are checked before the instrument is called. The instrument object lives as long as
 * the bench, while the server that gives it a terminal is destroyed on unplug and built anew on
 * replug; a null server is what "unplugged" means throughout. The optional symbolic link follows
 * the terminal: it is checked before the first terminal opens, pointed at each new one and removed
 * when the terminal goes.
 */
#include "bench.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "numbers.h"
#include "protocol/commands.h"

namespace tamrel::emulator {
namespace {

using namespace rx7200;

// Upper limits for the arguments of the control lines named beside them. They are also quoted as
// plain numbers in the usage messages of Bench::control, so a change here needs the same change
// there. The limit for repeat is far lower than that for drop: repeat sends its frames one by one
// inside the call, whereas drop hands over a count.
constexpr unsigned kMaxFrames = 1'000'000;       // drop
constexpr unsigned kMaxRepeats = 1000;           // repeat
constexpr unsigned kMaxTimes = 1'000'000;        // refuse, ignore
constexpr unsigned kMaxDelayMs = 600'000;        // late
constexpr double kMaxSilenceSeconds = 86'400;    // silence
constexpr std::size_t kMaxInjected = 4096;       // inject, bytes

// Names must be written in lower case here: words() lowers the whole control line before the
// lookup, which compares exactly, so a name with a capital letter would not be found.
struct CommandName {
    const char *name;
    std::uint8_t opcode;
};

// The instrument's commands by the names the control lines use.
constexpr CommandName kCommandNames[] = {
    {"start", CMD_START_SAMPLING},
    {"stop", CMD_STOP_SAMPLING},
    {"stop-keep-excitation", CMD_STOP_KEEP_EXCITATION},
    {"rate", CMD_SET_SAMPLE_RATE},
    {"gain", CMD_SET_GAIN},
    {"excitation", CMD_SET_EXCITATION},
    {"wiring", CMD_SET_WIRING},
    {"electrical-format", CMD_SET_ELECTRICAL_FORMAT},
    {"status", CMD_GET_STATUS},
    {"version", CMD_GET_VERSION},
    {"read-sensor", CMD_READ_SENSOR},
    {"write-sensor", CMD_WRITE_SENSOR},
    {"write-sensor-range", CMD_WRITE_SENSOR_RANGE},
    {"write-serial", CMD_WRITE_DEVICE_SERIAL},
    {"read-teds", CMD_READ_TEDS},
    {"read-teds-page", CMD_READ_TEDS_PAGE},
    {"teds-write", CMD_TEDS_WRITE_CHUNK},
    {"teds-commit", CMD_TEDS_COMMIT},
    {"read-types", CMD_READ_MEASUREMENT_TYPES},
    {"cal-begin", CMD_CAL_BEGIN},
    {"cal-point", CMD_CAL_POINT},
    {"cal-commit", CMD_CAL_COMMIT},
    {"cal-abort", CMD_CAL_ABORT},
    {"read-calibration", CMD_READ_CALIBRATION},
    {"read-calibration-ext", CMD_READ_CALIBRATION_EXT},
    {"bank-begin", CMD_ELEC_BEGIN},
    {"bank-define", CMD_ELEC_BANK},
    {"bank-point", CMD_ELEC_POINT},
    {"bank-commit", CMD_ELEC_COMMIT},
    {"bank-abort", CMD_ELEC_ABORT},
    {"read-bank", CMD_READ_ELEC_BANK},
    {"portable-begin", CMD_PORTABLE_BEGIN},
    {"portable-chunk", CMD_PORTABLE_CHUNK},
    {"portable-commit", CMD_PORTABLE_COMMIT},
    {"portable-abort", CMD_PORTABLE_ABORT},
    {"read-portable", CMD_READ_PORTABLE_CHUNK},
};

// Cuts a control line at blanks, tabs and carriage returns and lowers ASCII letters, so "Refuse
// START\t2\r" gives refuse, start, 2. Lines ending in CR LF therefore work once the line feed is
// gone; a line feed is not a separator and would stay in the last word. A blank line gives an
// empty vector.
std::vector<std::string> words(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos)
            break;
        // At the last word find_first_of returns npos; the minimum turns that into the end of the
        // line, so that the loop stops there.
        const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        std::string word(line.substr(start, end - start));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        out.push_back(std::move(word));
        at = end;
    }
    return out;
}

// Checks the range before narrowing, so a number too large for unsigned is turned down instead of
// being cut to some smaller value. Both bounds are included.
std::optional<unsigned> whole(const std::string &text, unsigned low, unsigned high)
{
    const auto value = tools::parseWholeNumber(text);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return static_cast<unsigned>(*value);
}

std::optional<double> number(const std::string &text)
{
    return tools::parseNumber(text);
}

// Tries the names first, then "0x" with one or two hex digits: "0x3" gives 3 and "0x1f" gives 31.
// Lower-case digits are enough because words() has lowered the text. The length and digit checks
// come before std::stoul, which would throw on an empty or non-hex string, and two digits cannot
// exceed the 255 an opcode holds.
std::optional<std::uint8_t> opcodeOf(const std::string &text)
{
    for (const CommandName &c : kCommandNames)
        if (text == c.name)
            return c.opcode;
    if (text.size() >= 3 && text.size() <= 4 && text.starts_with("0x") &&
        text.find_first_not_of("0123456789abcdef", 2) == std::string::npos)
        return static_cast<std::uint8_t>(std::stoul(text.substr(2), nullptr, 16));
    return std::nullopt;
}

std::string unknownCommand(const std::string &text)
{
    return "error: '" + text +
           "' is not an instrument command; give its name (start, stop, rate, excitation, status, version, ...; "
           "help lists them all) or its opcode in hex (0x01 to 0xff)";
}

std::string joined(const std::vector<std::string> &w)
{
    std::string out;
    for (const std::string &s : w)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// %g leaves out trailing zeros: 4800000 mHz prints as 4800 and 2500 mHz as 2.5.
std::string hertz(std::uint32_t milliHz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", milliHz / 1000.0);
    return text;
}

}  // namespace

// The command names come from kCommandNames, so a new row shows up in the help line without an
// edit here. The control verbs in front of them are plain text and have to be kept in step with
// Bench::control by hand.
std::string controlSummary()
{
    std::string names;
    for (const CommandName &c : kCommandNames)
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    return "unplug | replug | silence SECONDS | drop N | repeat N | inject HEX | refuse COMMAND [N|always] | "
           "ignore COMMAND [N|always] | late COMMAND MS | signal DC,AMP,HZ | clear | status | help; "
           "COMMAND is an opcode in hex (0x03) or one of: " +
           names;
}

// ---------------------------------------------------------------------------

void TerminalLink::remove() noexcept
{
    // An empty target means that the link was never made or is already gone, so a second call,
    // such as the destructor's after an unplug, does nothing.
    if (target.empty())
        return;
    char seen[4096];
    const ssize_t n = ::readlink(linkPath.c_str(), seen, sizeof seen);
    // readlink writes no terminating null, hence the view with an explicit length. The comparison
    // spares a link that another process has since put at the same path.
    if (n > 0 && std::string_view(seen, static_cast<std::size_t>(n)) == target)
        ::unlink(linkPath.c_str());
    target.clear();
}

void TerminalLink::checkReplaceable() const
{
    struct stat own {};
    // lstat looks at the link itself, stat below at what it leads to. A missing path is free to
    // use, while an error other than ENOENT is reported before a terminal is opened.
    if (::lstat(linkPath.c_str(), &own) != 0) {
        if (errno == ENOENT)
            return;
        throw std::runtime_error(linkPath + ": " + std::strerror(errno));
    }
    if (!S_ISLNK(own.st_mode))
        throw std::runtime_error(linkPath + " exists and is not a symbolic link; not replacing it");
    // A link left by an earlier run names a terminal, or nothing any more.
    struct stat named {};
    // A failing stat is accepted here, because a dangling link is what remains when its terminal
    // has closed.
    if (::stat(linkPath.c_str(), &named) == 0 && !S_ISCHR(named.st_mode))
        throw std::runtime_error(linkPath + " is a symbolic link to something other than a terminal; "
                                            "not replacing it");
}

void TerminalLink::pointAt(const std::string &terminal)
{
    // The temporary name is in the same directory as the link, since rename is atomic only within
    // one file system. The process id keeps two running emulators from using the same name, and
    // the unlink clears a leftover that would make symlink fail with EEXIST.
    const std::string temporary = linkPath + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(terminal.c_str(), temporary.c_str()) != 0)
        throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
    if (::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        // Saved first, as the unlink that follows may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot replace " + linkPath + ": " + std::strerror(error));
    }
    // Set only after the rename has succeeded, so that remove() compares against what this object
    // really put at the path.
    target = terminal;
}

// ---------------------------------------------------------------------------

Bench::Bench(const Config &config, std::string linkPath)
    : instrument(std::make_shared<Instrument>(config))
{
    // The path is checked before the terminal opens, so an unusable one is reported without a
    // terminal having appeared. Pointing the link has to wait for the server, which supplies the
    // terminal's path.
    if (!linkPath.empty()) {
        link = std::make_unique<TerminalLink>(std::move(linkPath));
        link->checkReplaceable();
    }
    server = std::make_unique<PtyServer>(instrument);
    if (link)
        link->pointAt(server->path());
}

Bench::~Bench()
{
    // The terminal closes first, then the link's destructor takes the link away. Left to the
    // compiler, members would go in reverse order of declaration, the link before the server.
    server.reset();
    link.reset();
}

std::string Bench::terminal() const
{
    return server ? server->path() : std::string();
}

// Each verb checks its arguments first and the plug second, so a malformed line gets its usage
// message even while unplugged. Only silence, drop, repeat and inject demand a terminal; refuse,
// ignore, late, signal and clear are accepted without one.
std::string Bench::control(std::string_view line)
{
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return {};
    const std::string &verb = w[0];
    const std::size_t args = w.size() - 1;
    // The acknowledgement echoes the line as it was understood, lowered and with single spaces:
    // "Drop   5" is answered by "ok drop 5".
    const std::string done = "ok " + joined(w);
    const auto usage = [&](const char *form) { return "error: " + verb + " takes " + form; };
    const bool plugged = server != nullptr;
    const std::string unplugged = "error: the instrument is unplugged (replug it first)";

    if (verb == "help") {
        if (args != 0)
            return usage("nothing");
        return "ok help: " + controlSummary();
    }
    if (verb == "status") {
        if (args != 0)
            return usage("nothing");
        return status();
    }
    if (verb == "unplug") {
        if (args != 0)
            return usage("nothing");
        return unplug();
    }
    if (verb == "replug") {
        if (args != 0)
            return usage("nothing");
        return replug();
    }
    if (verb == "clear") {
        if (args != 0)
            return usage("nothing");
        instrument->clearFaults();
        return done;
    }
    if (verb == "silence") {
        const auto seconds = args == 1 ? number(w[1]) : std::nullopt;
        if (!seconds || *seconds <= 0 || *seconds > kMaxSilenceSeconds)
            return usage("SECONDS, more than 0 and at most 86400 (e.g. silence 6 or silence 0.5)");
        if (!plugged)
            return unplugged;
        // Rounds to whole milliseconds but never down to none: 0.5 s gives 500 ms, and 0.0001 s,
        // which would round to 0, gives 1 ms.
        const auto ms = std::chrono::milliseconds(std::max<long long>(1, std::llround(*seconds * 1000)));
        instrument->silenceFor(ms);
        return done;
    }
    if (verb == "drop" || verb == "repeat") {
        const unsigned limit = verb == "drop" ? kMaxFrames : kMaxRepeats;
        const auto n = args == 1 ? whole(w[1], 1, limit) : std::nullopt;
        if (!n)
            return usage(verb == "drop" ? "N, a number of sample frames from 1 to 1000000"
                                        : "N, a number of repeats from 1 to 1000");
        if (!plugged)
            return unplugged;
        if (verb == "drop") {
            instrument->dropFrames(*n);
            return done;
        }
        for (unsigned i = 0; i < *n; ++i)
            if (!instrument->repeatFrame())
                return "error: no sample frame has been sent since the last start, so there is none to repeat";
        return done;
    }
    if (verb == "inject") {
        // The words are joined before they are checked, so "81 02 00" becomes "810200", three
        // bytes. The checks guarantee an even count of hex digits, which lets the loop below take
        // pairs without std::stoul throwing.
        std::string hex;
        for (std::size_t i = 1; i < w.size(); ++i)
            hex += w[i];
        if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxInjected ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            return usage("HEX, 1 to 4096 bytes as pairs of hex digits, spaces allowed between bytes (e.g. "
                         "inject 81 02 00)");
        if (!plugged)
            return unplugged;
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        instrument->injectBytes(std::move(bytes));
        return done;
    }
    if (verb == "refuse" || verb == "ignore") {
        if (args < 1 || args > 2)
            return usage("COMMAND [N|always]: an instrument command and how many times (default once)");
        const auto opcode = opcodeOf(w[1]);
        if (!opcode)
            return unknownCommand(w[1]);
        // A count of -1 stands for "always"; kMaxTimes keeps any other count well within int.
        int times = 1;
        if (args == 2) {
            const auto n = whole(w[2], 1, kMaxTimes);
            if (!n && w[2] != "always")
                return usage("COMMAND [N|always] with N from 1 to 1000000");
            times = n ? static_cast<int>(*n) : -1;
        }
        if (verb == "refuse")
            instrument->refuse(*opcode, kRefusedBusy, false, times);
        else
            instrument->silence(*opcode, times);
        return done;
    }
    if (verb == "late") {
        const auto delay = args == 2 ? whole(w[2], 0, kMaxDelayMs) : std::nullopt;
        // An unknown command is reported ahead of a bad delay. This test also makes the
        // dereference of opcodeOf below valid, because a delay exists only when there were two
        // arguments.
        if (args == 2 && !opcodeOf(w[1]))
            return unknownCommand(w[1]);
        if (!delay)
            return usage("COMMAND MS: an instrument command and a delay from 0 to 600000 milliseconds");
        instrument->answerLate(*opcodeOf(w[1]), std::chrono::milliseconds(*delay));
        return done;
    }
    if (verb == "signal") {
        std::string text;
        for (std::size_t i = 1; i < w.size(); ++i)
            text += w[i];
        std::optional<double> v[3];
        std::size_t field = 0, at = 0;
        // Reads up to three fields, moving past each comma. For "1,2,0.5", of 7 characters, the
        // fields start at 0, 2 and 4, and the position ends at 8, beyond the text. With a fourth
        // field or a trailing comma it ends at or before the text's size, which the check below
        // turns down; with too few fields an entry of v stays empty.
        for (; field < 3 && at <= text.size(); ++field) {
            const std::size_t comma = std::min(text.find(',', at), text.size());
            v[field] = number(text.substr(at, comma - at));
            at = comma + 1;
        }
        if (at <= text.size() || !v[0] || !v[1] || !v[2] || *v[2] < 0)
            return usage("DC,AMPLITUDE,HZ in converter codes and hertz (e.g. signal 1000000,200000,0.5)");
        instrument->setSignal(*v[0], *v[1], *v[2]);
        return done;
    }
    return "error: '" + verb + "' is not a control command; help lists them";
}

std::string Bench::unplug()
{
    if (!server)
        return "error: the instrument is already unplugged";
    // The device goes away, and so does its port, at once: what was on its
    // way to the host is lost, as on a real unplug.
    instrument->hangUp();
    server.reset();
    if (link)
        link->remove();
    return "ok unplug";
}

std::string Bench::replug()
{
    if (server)
        return "error: the instrument is plugged in (unplug it first)";
    // The instrument is switched back on before its terminal exists. If no terminal can be opened,
    // hangUp() undoes this and server stays null, so replug can be tried again.
    instrument->replug();
    try {
        server = std::make_unique<PtyServer>(instrument);
    } catch (const std::exception &e) {
        instrument->hangUp();
        return std::string("error: no pseudo-terminal to plug into: ") + e.what();
    }
    if (link) {
        try {
            link->pointAt(server->path());
        } catch (const std::exception &e) {
            // Still an "ok": the instrument is plugged in and can be reached by the terminal's own
            // path, only the link is missing or stale.
            return "ok replug " + server->path() + " (but the link was not renewed: " + e.what() + ")";
        }
    }
    return "ok replug " + server->path();
}

// Gives one line of key=value pairs. Streaming and excitation are shown as off without a terminal,
// whatever the instrument itself reports, while the rate and the counters are shown either way.
// The silence left is turned from milliseconds into seconds, 1500 becoming 1.5.
std::string Bench::status() const
{
    const bool plugged = server != nullptr;
    const DeviceStatus s = instrument->status();
    const auto silent = instrument->silentFor();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(silent.count()) / 1000.0);
    return std::string("ok status plugged=") + (plugged ? "yes" : "no") +
           " streaming=" + (plugged && s.running ? "yes" : "no") + " rate=" + hertz(s.rateMilliHz) +
           " frames=" + std::to_string(instrument->framesSent()) + " lost=" + std::to_string(instrument->framesLost()) +
           " excitation=" + (plugged && s.excitationOn ? "on" : "off") + " silent=" + seconds +
           " commands=" + std::to_string(instrument->commandCount()) +
           " port=" + (plugged ? server->path() : "none");
}

}  // namespace tamrel::emulator
