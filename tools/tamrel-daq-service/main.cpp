// tamrel-daq-service: the calibration and service operations of an RX7200
// that the C interface leaves out: the stored calibration table, the portable
// calibration, the electrical banks, the sensor's TEDS memory and the device
// serial number, and bringing back to rest an instrument that a crashed
// program left acquiring. Built on the library's internals (the instrument
// driver), not on the C interface. Every write shows what it is about to
// change, needs --yes, and ends by printing what the instrument read back.
#include <csignal>
#include <cstdio>
#include <exception>

#include "options.h"
#include "recover_hint.h"
#include "service.h"

namespace {

using namespace tamrel::service;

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
    const Invocation inv = parseCommandLine(argc, argv);
    int status = kExitDone;
    try {
        status = run(inv);
    } catch (const InputError &e) {
        std::fflush(stdout);
        tamrel::tools::Usage("tamrel-daq-service", inv.command).fail(e.what());
    } catch (const NotConfirmed &) {
        std::fflush(stdout);
        std::fprintf(stderr, "tamrel-daq-service: nothing was written; run again with --yes to write\n");
        status = tamrel::tools::kExitUsage;
    } catch (const Failure &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tamrel-daq-service: %s\n", e.what());
        status = kExitFailure;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tamrel-daq-service: %s\n", describeFailure(commandTask(inv), e).c_str());
        // A service command that found the instrument still acquiring.
        if (const auto hint = tamrel::tools::recoverHint(e.what(), inv.port.value_or("")))
            std::fprintf(stderr, "tamrel-daq-service: %s\n", hint->c_str());
        status = kExitFailure;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tamrel-daq-service: cannot write to standard output\n");
        return kExitFailure;
    }
    return status;
}
