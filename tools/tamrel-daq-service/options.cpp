// The command line of tamrel-daq-service: a command, its action and operands,
// and the options of every command, parsed with the tools' common parser.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "service.h"

#ifndef TAMREL_DAQ_TOOL_VERSION
// Used when the build does not define the version, so --version still prints a complete line.
#define TAMREL_DAQ_TOOL_VERSION "unknown"
#endif

namespace tamrel::service {
namespace {

using tools::OptionRule;
using tools::Takes;
using tools::Usage;

// One accepted pair of command and action. operands is the exact count that must follow the
// action; operandName is the word the error shows when the count is wrong, so it may be null only
// where operands is 0.
struct ActionShape {
    const char *command;
    const char *action;
    std::size_t operands;
    const char *operandName;
};

// A pair absent from this table is refused before a command function runs. portableCommand and
// tedsCommand test only for read and treat whatever else arrives as a write, so a new row for them
// needs its own branch there first. The empty action lets recover pass the same lookup.
constexpr ActionShape kActions[] = {
    {"calibration", "read", 0, nullptr}, {"calibration", "recall", 0, nullptr}, {"calibration", "save", 1, "FILE"},
    {"portable", "read", 0, nullptr},    {"portable", "save", 1, "FILE"},       {"banks", "read", 0, nullptr},
    {"banks", "write", 1, "FILE"},       {"teds", "read", 0, nullptr},          {"teds", "burn", 1, "FILE"},
    {"serial", "write", 1, "TEXT"},      {"recover", "", 0, nullptr},
};

constexpr OptionRule kOptions[] = {
    {"port", Takes::Value, "a serial port path or a USB serial number"},
    {"yes"},
    {"factory"},
};

bool validDeviceSerial(const std::string &serial)
{
    // The range runs from space to tilde, and the length counts bytes. A letter outside ASCII
    // fails whether char is signed or not: its UTF-8 bytes are 0x80 and up, seen either as
    // negative or as more than 0x7E.
    return !serial.empty() && serial.size() <= 24 &&
           std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

Invocation parseCommandLine(int argc, char **argv)
{
    const Usage tool("tamrel-daq-service");
    if (argc < 2)
        tool.fail("a command is required");
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        std::fputs(kMainHelp, stdout);
        std::exit(kExitDone);
    }
    if (first == "--version") {
        std::printf("tamrel-daq-service %s\n", TAMREL_DAQ_TOOL_VERSION);
        std::exit(kExitDone);
    }
    if (first.starts_with('-'))
        tool.fail("unknown option " + tools::quoted(first) + "; a command comes first");
    const char *help = helpOf(first);
    if (!help)
        tool.fail("unknown command " + tools::quoted(first));

    Invocation inv;
    inv.command = first;
    const Usage usage("tamrel-daq-service", first);
    // Starting at argv[1] puts the command where the program name would stand, so words holds only
    // what follows it, with the options taken out.
    const auto words = tools::parseOptions(argc - 1, argv + 1, usage, help, kOptions,
                                           [&](const OptionRule &rule, const char *value) {
                                               if (rule.is("port")) {
                                                   // With the empty text refused, port is either unset
                                                   // or has something to search for.
                                                   if (!*value)
                                                       usage.badValue(rule, value);
                                                   inv.port = value;
                                               } else if (rule.is("yes")) {
                                                   inv.yes = true;
                                               } else if (rule.is("factory")) {
                                                   inv.factory = true;
                                               }
                                           });
    // recover is a command without actions.
    if (inv.command == "recover") {
        if (!words.empty())
            usage.fail("recover takes no argument, not " + tools::quoted(words.front()));
    } else if (words.empty()) {
        usage.fail(inv.command + " needs an action");
    } else {
        inv.action = words.front();
        inv.operands.assign(words.begin() + 1, words.end());
    }
    const ActionShape *shape = nullptr;
    for (const ActionShape &s : kActions)
        if (inv.command == s.command && inv.action == s.action)
            shape = &s;
    if (!shape)
        usage.fail("unknown action " + tools::quoted(inv.action) + " of " + inv.command);
    // Example: serial write without TEXT has 0 operands against the 1 of its row, and ends here
    // with "takes one argument, TEXT".
    if (inv.operands.size() != shape->operands)
        usage.fail(inv.command + " " + inv.action +
                   (shape->operands == 0 ? std::string(" takes no argument")
                                         : std::string(" takes one argument, ") + shape->operandName));
    if (inv.factory && inv.command != "serial")
        usage.fail("--factory belongs to serial write");
    // front() relies on the count check above: the single serial row demands one operand, so the
    // list cannot be empty here.
    if (inv.command == "serial" && !validDeviceSerial(inv.operands.front()))
        usage.fail("serial number " + tools::quoted(inv.operands.front()) +
                   ": expected 1 to 24 printable ASCII characters");
    return inv;
}

}  // namespace tamrel::service
