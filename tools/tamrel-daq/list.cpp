// tamrel-daq list: the instruments attached over USB, without opening them.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli.h"
#include "json.h"

namespace tamrel::cli {
namespace {

const char *kListHelp =
    "Usage: tamrel-daq list [--json]\n"
    "\n"
    "Lists the RX7200 instruments on the USB bus (serial port and USB serial\n"
    "number) without opening them.\n"
    "\n"
    "  --json   print one JSON document instead: {\"instruments\": [{\"port\": ...,\n"
    "           \"usb_serial\": ... or null}, ...]} (see the manual)\n"
    "\n"
    "Exit status: 0 done (also when none is attached), 1 failure, 2 usage error.\n";

}  // namespace

// Works without a session handle, which is why its failures are reported with the status alone.
int runList(int argc, char **argv)
{
    const tools::Usage usage(kProgram, "list");
    const tools::OptionRule rules[] = {kJsonOption};
    bool json = false;
    // The option's identity isn't checked because --json is the only rule; a second rule would
    // need a test here.
    const auto operands = tools::parseOptions(argc, argv, usage, kListHelp, rules,
                                              [&](const tools::OptionRule &, const char *) { json = true; });
    if (!operands.empty())
        usage.fail("unexpected argument " + tools::quoted(operands.front()));

    std::uint32_t count = 0;
    // Called twice: first with no buffer to learn the count, then with a vector of that size. The
    // second call is skipped when the count is 0.
    std::int32_t status = tamrel_daq_discover(nullptr, 0, &count);
    if (status != TAMREL_DAQ_OK)
        return reportFailure("cannot list the instruments", status);
    std::vector<TamrelDaqDeviceInfo> devices(count);
    if (count > 0 && (status = tamrel_daq_discover(devices.data(), count, &count)) != TAMREL_DAQ_OK)
        return reportFailure("cannot list the instruments", status);
    // The bus can change between the two calls. If 2 were counted and 1 is then found, the blank
    // second entry is dropped; if the count rises to 3, the minimum keeps the 2 that the buffer
    // has room for.
    devices.resize(std::min<std::size_t>(count, devices.size()));

    if (json) {
        tools::JsonWriter doc;
        // With nothing attached the loop adds nothing and the document holds an empty array, not
        // the sentence that the text form prints.
        doc.beginObject().key("instruments").beginArray();
        for (const TamrelDaqDeviceInfo &d : devices) {
            doc.beginObject().key("port").string(d.port).key("usb_serial");
            // An empty serial means none is known: null here, "-" in the table.
            if (d.serial_number[0])
                doc.string(d.serial_number);
            else
                doc.null();
            doc.endObject();
        }
        doc.endArray().endObject();
        std::fputs(doc.document().c_str(), stdout);
        return finishOutput();
    }
    if (devices.empty()) {
        std::puts("No RX7200 instrument is attached.");
        return finishOutput();
    }
    // The width of 24 pads but doesn't cut, so a longer port path pushes its serial to the right
    // and stays complete.
    std::printf("%-24s %s\n", "PORT", "USB SERIAL");
    for (const TamrelDaqDeviceInfo &d : devices)
        std::printf("%-24s %s\n", d.port, d.serial_number[0] ? d.serial_number : "-");
    return finishOutput();
}

}  // namespace tamrel::cli
