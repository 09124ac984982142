// serial write TEXT [--factory]: the device serial number.
#include <chrono>

#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/responses.h"
#include <cstdio>

#include "numbers.h"
#include "service.h"

namespace tamrel::service {

using namespace tamrel::rx7200;

namespace {

// The version of an instrument reached without the handshake, for showing
// the serial a factory write replaces.
Version queryVersion(Transport &transport)
{
    transport.write(command(CMD_GET_VERSION, 0xFFFF));
    // One decoder serves all the reads, so a frame split between two of them can still be
    // completed. Frames of other kinds are passed over until the version arrives or the deadline
    // ends the loop.
    FrameDecoder decoder;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultReplyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Frame &f : decoder.feed(transport.read()))
            if (f.kind() == FRAME_VERSION)
                return decodeVersion(f);
    }
    throw Failure("the instrument did not answer");
}

}  // namespace

// Both routes keep one order: show the present serial and the new one, demand confirmation, write,
// print the read-back. The factory route works on the bare port and skips the handshake that
// connectTo makes.
void serialCommand(const Invocation &inv)
{
    const std::string &serial = inv.operands.at(0);
    if (inv.factory) {
        const SerialEndpoint endpoint = chooseEndpoint(inv.port);
        const auto transport = openPort(endpoint);
        const Version before = queryVersion(*transport);
        std::printf("# %s %s on %s, firmware %s (no connection handshake)\n", before.vendor.c_str(),
                    before.model.c_str(), endpoint.path.c_str(), firmwareText(before).c_str());
        std::printf("# device serial now: %s\n# about to set it to: %s\n", before.serialNumber.c_str(),
                    serial.c_str());
        requireConfirmation(inv);
        // Declared outside the block so that the result outlives the guard.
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
    // The guard is destroyed before the handler runs. The handler prints the serial the source
    // reports after the failed write and rethrows, so main still explains the error and ends with
    // the failure status.
    try {
        WriteInProgress writing;
        source->writeDeviceSerial(serial);
    } catch (...) {
        std::printf("# the instrument reports device serial %s\n", source->version().serialNumber.c_str());
        throw;
    }
    std::printf("# verified by read-back: device serial %s\n", source->version().serialNumber.c_str());
}

}  // namespace tamrel::service
