// teds read | burn FILE: the TEDS memory of the attached bridge sensor, in the
// tools' one TEDS description (tools/common/teds_description.h).
#include <cstdio>

#include "protocol/teds_image.h"
#include "service.h"
#include "teds_bridge.h"

namespace tamrel::service {
namespace {

using namespace tamrel::rx7200;

// Two checks in turn: the parser judges the text, then a trial encoding judges whether the values
// fit the memory. Both failures leave as InputError.
TedsBridgeDescription readTedsFile(const std::string &path)
{
    const InputFile file(path);
    tools::DescriptionProblem problem;
    const auto description = tools::parseTedsDescription(file.content, nullptr, problem);
    if (!description)
        throw InputError(path + (problem.line ? ":" + std::to_string(problem.line) : std::string()) + ": " +
                         problem.text);
    const TedsBridgeDescription bridge = tools::toBridgeDescription(*description);
    try {
        encodeTedsBridgeImage(bridge);
    } catch (const std::invalid_argument &e) {
        // What the checks above cannot see: a range the memory cannot store.
        throw InputError(path + ": the TEDS memory cannot hold this description (library: " + e.what() + ")");
    }
    return bridge;
}

void printTeds(const TedsReadout &r)
{
    // Being present is not enough: with an error code the rest of the readout is not shown.
    if (!r.present || r.errorCode != 0) {
        std::printf("# no TEDS memory answered (error %u)\n", static_cast<unsigned>(r.errorCode));
        return;
    }
    std::printf("# TEDS memory of %zu bytes, template %u%s%s\n", r.image.size(), static_cast<unsigned>(r.templateId),
                r.templateName.empty() ? "" : ": ", r.templateName.c_str());
    // Without a bridge there is no description to format, so only the identifying numbers are
    // printed.
    if (!r.bridge) {
        std::printf("# no bridge template in this memory\n");
        std::printf("manufacturer-id %u\nmodel-number %u\nserial %u\n", static_cast<unsigned>(r.manufacturerId),
                    static_cast<unsigned>(r.modelNumber), static_cast<unsigned>(r.serialNumber));
        return;
    }
    std::printf("# unit %s\n", unitText(r.bridge->unitCode).c_str());
    std::fputs(tools::formatTedsDescription(tools::fromReadout(r, *r.bridge)).c_str(), stdout);
}

}  // namespace

void tedsCommand(const Invocation &inv)
{
    if (inv.action == "read") {
        const auto source = connectTo(inv.port);
        printTeds(source->readTeds());
        return;
    }
    // Parsing and encoding come before connecting, so a description that cannot be burned never
    // reaches the instrument. The image is built once, and the size shown in the plan is that of
    // the very bytes sent.
    const TedsBridgeDescription description = readTedsFile(inv.operands.at(0));
    const TedsImage image = encodeTedsBridgeImage(description);
    const auto source = connectTo(inv.port);
    std::printf("# the sensor's TEDS now:\n");
    // Shows what the burn would replace. printTeds returns normally when no memory answered, so
    // that case also goes on to the confirmation.
    printTeds(source->readTeds());
    std::printf("# about to burn a %zu-byte memory built from %s\n", image.size(), inv.operands.at(0).c_str());
    requireConfirmation(inv);
    // Lives outside the block so that it can be printed after the guard has ended.
    TedsReadout readBack;
    {
        WriteInProgress writing;
        readBack = source->writeTeds(image);
    }
    std::printf("# verified by read-back (all %zu bytes):\n", image.size());
    printTeds(readBack);
}

}  // namespace tamrel::service
