// The command line of the tamrel-daq tools: options parsed by getopt_long, and
// one form for every usage error, in every tool:
//
//   tamrel-daq: --rate 'fast': expected a sample rate in hertz
//   Run 'tamrel-daq stream --help' for usage.
//
// then exit status 2. The first line names the option, the value given and
// what was expected; nothing has been opened or written when it is printed.
//
// A command lists its options and handles each as it comes:
//
//   const OptionRule rules[] = {
//       {"port", Takes::Value, "a serial port path or a USB serial number"},
//       {"seconds", Takes::Value, "a positive number of seconds"},
//       {"tare", Takes::OptionalValue, "a number of seconds from 0 to 10"},
//       {"output", Takes::Value, "a file name", 'o'},
//       {"simulator"},
//   };
//   const Usage usage("tamrel-daq", "stream");
//   const auto operands = parseOptions(argc, argv, usage, kStreamHelp, rules,
//       [&](const OptionRule &rule, const char *value) {
//           if (rule.is("seconds")) {
//               const auto s = parseNumber(value);
//               if (!s || !(*s > 0))
//                   usage.badValue(rule, value);   // uses rule.expects
//               ...
//           }
//       });
//
// What every command gets without listing it: --help and -h print the help
// given to stdout and exit 0. What is refused, as a usage error:
// - an option not in the list, also an abbreviation of one (getopt_long
//   would take "--sec" for "--seconds"; a script that relies on that breaks
//   the day another option starts the same way);
// - a value given to an option that takes none ("--simulator=yes"), and a
//   missing value;
// - an option given twice, unless its rule says it is repeatable (a second
//   --port would otherwise silently win).
// Values come as "--name value", "--name=value", and for a short name
// "-o value" or "-ovalue". An optional value is taken from the next word
// unless that word starts with "--". Operands (words that are not options)
// may stand anywhere; they are returned in order. "--" ends the options.
//
// parseOptions resets getopt's state itself, so a tool may parse several
// times (a command's options after the tool's own), but not from two threads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::tools {

constexpr int kExitUsage = 2;

enum class Takes { Nothing, Value, OptionalValue };

struct OptionRule {
    const char *name = "";                // long name, without "--"
    Takes takes = Takes::Nothing;
    const char *expects = "";             // what a value should be, for messages
    char shortName = 0;                   // e.g. 'o' for -o; 0: none
    bool repeatable = false;

    bool is(std::string_view longName) const { return longName == name; }
    std::string flag() const { return std::string("--") + name; }
};

// Where the usage errors of one command go.
class Usage {
public:
    // command: "stream", or empty for the tool itself.
    explicit Usage(std::string program, std::string command = {});

    // "<program>: <problem>", the hint to --help, exit 2.
    [[noreturn]] void fail(std::string_view problem) const;
    // "<program>: --name 'value': expected <expects>" and the rest as fail().
    [[noreturn]] void badValue(const OptionRule &rule, std::string_view value) const;
    [[noreturn]] void badValue(const OptionRule &rule, std::string_view value, std::string_view expected) const;
    [[noreturn]] void badValue(std::string_view option, std::string_view value, std::string_view expected) const;

    const std::string &program() const noexcept { return tool; }
    const std::string &command() const noexcept { return name; }

private:
    std::string tool;
    std::string name;
};

// A value as messages show it: in single quotes, control characters as '?',
// cut after 64 characters.
std::string quoted(std::string_view value);

// Parses argv[1..argc) (argv[0] names the command); calls onOption for each
// option in the order given, with its value or nullptr. Returns the operands.
// Usage errors go to usage.fail(); --help prints `help` and exits 0.
std::vector<std::string> parseOptions(int argc, char **argv, const Usage &usage, const char *help,
                                      std::span<const OptionRule> rules,
                                      const std::function<void(const OptionRule &, const char *)> &onOption);

}  // namespace tamrel::tools
