#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamrel::tools {
namespace {

constexpr int kFirstLongValue = 256;  // getopt_long's values for long-only options start above any char

bool startsWithDashes(const char *word)
{
    return word && word[0] == '-' && word[1] == '-';
}

// The option word as given, without "=value".
std::string_view optionWord(const char *word)
{
    std::string_view text(word ? word : "");
    if (const auto eq = text.find('='); eq != std::string_view::npos)
        text = text.substr(0, eq);
    return text;
}

}  // namespace

Usage::Usage(std::string program, std::string command) : tool(std::move(program)), name(std::move(command)) {}

void Usage::fail(std::string_view problem) const
{
    const std::string command = name.empty() ? std::string() : name + " ";
    std::fprintf(stderr, "%s: %.*s\nRun '%s %s--help' for usage.\n", tool.c_str(), static_cast<int>(problem.size()),
                 problem.data(), tool.c_str(), command.c_str());
    std::fflush(stderr);
    std::exit(kExitUsage);
}

void Usage::badValue(const OptionSpec &spec, std::string_view value) const
{
    badValue(spec.flag(), value, spec.expects);
}

void Usage::badValue(const OptionSpec &spec, std::string_view value, std::string_view expected) const
{
    badValue(spec.flag(), value, expected);
}

void Usage::badValue(std::string_view option, std::string_view value, std::string_view expected) const
{
    fail(std::string(option) + " " + quoted(value) + ": expected " + std::string(expected));
}

std::string quoted(std::string_view value)
{
    constexpr std::size_t kShown = 64;
    std::string text(value.substr(0, kShown));
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    if (value.size() > kShown)
        text += "...";
    return "'" + text + "'";
}

std::vector<std::string> parseOptions(int argc, char **argv, const Usage &usage, const char *help,
                                      std::span<const OptionSpec> specs,
                                      const std::function<void(const OptionSpec &, const char *)> &onOption)
{
    // Long options get values from kFirstLongValue on, by their place in
    // specs; help comes last.
    std::vector<option> longOptions;
    std::string shortOptions = ":h";  // ':' first: a missing value returns ':'
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const OptionSpec &s = specs[i];
        const int has = s.takes == Takes::Value           ? required_argument
                        : s.takes == Takes::OptionalValue ? optional_argument
                                                          : no_argument;
        longOptions.push_back({s.name, has, nullptr, kFirstLongValue + static_cast<int>(i)});
        if (s.shortName) {
            shortOptions += s.shortName;
            if (s.takes == Takes::Value)
                shortOptions += ':';
        }
    }
    const int helpValue = kFirstLongValue + static_cast<int>(specs.size());
    longOptions.push_back({"help", no_argument, nullptr, helpValue});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    const auto specOf = [&](int value) -> const OptionSpec * {
        if (value >= kFirstLongValue && value < helpValue)
            return &specs[static_cast<std::size_t>(value - kFirstLongValue)];
        for (const OptionSpec &s : specs) {
            if (s.shortName && s.shortName == value)
                return &s;
        }
        return nullptr;
    };

    std::vector<int> seen(specs.size(), 0);
    std::vector<std::string> firstValue(specs.size());
    opterr = 0;
    optind = 0;  // glibc: start afresh, also after an earlier parse
    for (;;) {
        const int c = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (c == -1)
            break;
        // The word that held the option: before its value when that was the next word.
        const char *word = optarg && optind >= 2 && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
        if (c == '?') {
            const char *eq = startsWithDashes(word) ? std::strchr(word, '=') : nullptr;
            if (eq && optopt == helpValue)
                usage.fail("--help takes no value, not " + quoted(eq + 1));
            if (const OptionSpec *spec = optopt ? specOf(optopt) : nullptr; eq && spec)
                usage.fail(spec->flag() + " takes no value, not " + quoted(eq + 1));
            if (startsWithDashes(word) || !optopt)
                usage.fail("unknown option " + quoted(optionWord(word)));
            usage.fail("unknown option " + quoted(std::string("-") + static_cast<char>(optopt)));
        }
        if (c == ':') {
            const OptionSpec *spec = specOf(optopt);
            std::string name(optionWord(word));
            if (spec)
                name = startsWithDashes(word) ? spec->flag() : "-" + std::string(1, spec->shortName);
            usage.fail(name + " needs a value" + (spec && *spec->expects ? std::string(": ") + spec->expects : ""));
        }
        // getopt_long also takes an unambiguous abbreviation of a long name.
        if (startsWithDashes(word)) {
            const std::string_view given = optionWord(word).substr(2);
            const OptionSpec *spec = specOf(c);
            const std::string_view full = c == helpValue ? std::string_view("help") : std::string_view(spec->name);
            if (given != full)
                usage.fail("unknown option " + quoted(optionWord(word)) + "; did you mean --" + std::string(full) +
                           "?");
        }
        if (c == 'h' || c == helpValue) {
            std::fputs(help, stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        const OptionSpec *spec = specOf(c);
        const auto index = static_cast<std::size_t>(spec - specs.data());
        const char *value = optarg;
        if (spec->takes == Takes::OptionalValue && !value && optind < argc && !startsWithDashes(argv[optind]))
            value = argv[optind++];
        if (++seen[index] > 1 && !spec->repeatable) {
            std::string twice = spec->flag() + " is given twice";
            if (spec->takes != Takes::Nothing)
                twice += " (" + firstValue[index] + ", then " + (value ? quoted(value) : std::string("no value")) +
                         ")";
            usage.fail(twice + "; give it once");
        }
        firstValue[index] = value ? quoted(value) : std::string("no value");
        onOption(*spec, value);
    }
    std::vector<std::string> operands;
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);
    return operands;
}

}  // namespace tamrel::tools
