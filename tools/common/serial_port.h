// Why a serial port cannot be opened, in the user's terms: found from the
// path itself and errno, for the sentence that reports the failure.
#pragma once

#include <string>

namespace tamrel::tools {

enum class PortProblem {
    None,              // it looks usable
    Missing,           // nothing at the path, or the device has gone
    NotSerial,         // a file, a folder, or a device that is no terminal (/dev/null)
    PermissionDenied,  // not readable and writable for this user
    InUse,             // another program holds it (the library locks the ports it opens)
    Other,             // another errno; see error
};

struct PortCheck {
    PortProblem problem = PortProblem::None;
    int error = 0;  // the errno that told, 0 when the path alone did
};

// Looks at the port without disturbing a program that uses it: stat(), then
// for a character device a non-blocking open, tcgetattr() and a flock() that
// neither waits nor stays (the probe's descriptor is closed at once). A
// program holding the port keeps it; the probe changes no setting.
PortCheck checkSerialPort(const std::string &path);

// "no such serial port", "not a serial port", "permission denied (add
// yourself to the dialout group)", "in use by another program", or the
// system's text of the errno; empty for PortProblem::None.
std::string describePortProblem(const PortCheck &check);

}  // namespace tamrel::tools
