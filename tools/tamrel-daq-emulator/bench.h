// The bench of tamrel-daq-emulator: the emulated instrument, the
// pseudo-terminal it is plugged into (none while unplugged), the optional
// stable link to that terminal, and the control commands that make the
// instrument misbehave at run time, one line each.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "instrument.h"
#include "pty_server.h"

namespace tamrel::emulator {

// A symbolic link that always names the current terminal. Pointing it
// somewhere is atomic for a host that opens it (a new link under a
// temporary name, then renamed over the old one).
class TerminalLink {
public:
    explicit TerminalLink(std::string path) : linkPath(std::move(path)) {}
    // Removes the link if it still names the last terminal it was pointed at.
    ~TerminalLink() { remove(); }
    TerminalLink(const TerminalLink &) = delete;
    TerminalLink &operator=(const TerminalLink &) = delete;

    // Throws std::runtime_error with a plain reason when the path is taken by
    // something that is not a link to a terminal (a regular file, a
    // directory, a link to a file) or cannot be written.
    void checkReplaceable() const;
    // Points the link at `terminal`; throws std::runtime_error when it cannot.
    void pointAt(const std::string &terminal);
    // Takes the link away if it still names the last terminal it was pointed
    // at, as a USB port's stable name goes away on an unplug: left behind, it
    // would name a terminal number the system may give to another device.
    void remove() noexcept;

    const std::string &path() const noexcept { return linkPath; }

private:
    std::string linkPath;
    std::string target;  // what the link was last pointed at
};

class Bench {
public:
    // Plugs the instrument into a fresh pseudo-terminal (and points the link
    // at it, if there is one). Throws what PtyServer and TerminalLink throw.
    Bench(const Config &config, std::string linkPath);
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Carries out one control line and returns its acknowledgement, one line
    // without the newline: "ok ..." or "error: <reason>". An error changes
    // nothing. An empty string for a blank line, which is no command.
    std::string control(std::string_view line);

    // The terminal the instrument is plugged into; empty while unplugged.
    std::string terminal() const;

private:
    std::string unplug();
    std::string replug();
    std::string status() const;

    std::shared_ptr<Instrument> instrument;
    std::unique_ptr<PtyServer> server;  // null while unplugged
    std::unique_ptr<TerminalLink> link;
};

// One line of text listing the control commands, for "help".
std::string controlSummary();

}  // namespace tamrel::emulator
