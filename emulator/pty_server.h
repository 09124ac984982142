// Serves an emulated instrument on a pseudo-terminal, so that the real serial
// transport (openSerialDevice) and tamrel_daq_open(path) reach it as they
// would reach an instrument's USB serial port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "instrument.h"

namespace tamrel::emulator {

class PtyServer {
public:
    // Opens the pseudo-terminal (raw, so nothing is echoed), puts the
    // instrument in paced mode and starts serving it. Output waits in the
    // instrument while the host does not read (which bounds it, Instrument
    // drops frames beyond 4 MiB). Throws std::system_error when the terminal
    // cannot be set up.
    explicit PtyServer(std::shared_ptr<Instrument> instrument);
    // Stops serving (the instrument leaves paced mode) and closes everything.
    ~PtyServer();
    PtyServer(const PtyServer &) = delete;
    PtyServer &operator=(const PtyServer &) = delete;

    // The terminal side, for the host to open.
    const std::string &path() const noexcept { return terminalPath; }

    // Closes the controlling side: the host sees a hang-up. Returns once it
    // is closed. An instrument that hangs up has the same effect once the
    // host has been sent what the instrument queued before.
    void hangUp();

private:
    void serve();
    void closeController();  // with `lock` held

    std::shared_ptr<Instrument> instrument;
    std::string terminalPath;
    int controller = -1;  // the controlling side; closed by serve() only, while it runs
    int terminal = -1;    // kept open (never read) so the controller sees no hang-up between host sessions
    int wake = -1;        // eventfd: instrument output, hang-up and stop requests

    mutable std::mutex lock;           // guards the flags below
    std::condition_variable closed;    // the controller was closed
    bool stopRequested = false;
    bool hangUpRequested = false;
    bool controllerClosed = false;
    std::thread server;
};

}  // namespace tamrel::emulator
