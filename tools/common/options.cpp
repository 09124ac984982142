/*
 * Parses a command line by translating the option rules into getopt_long's tables and then
 * checking more strictly than getopt_long does. Each accepted option goes to the callback at once,
 * in command-line order, so earlier options have already been handled when a later one turns out
 * wrong. Errors end in Usage::fail, which prints and exits; a return from parseOptions therefore
 * means that the whole line was accepted. The getopt globals optind, optarg and optopt carry the
 * state between steps.
 */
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
    // True for a bare "--" as well, so an optional value never swallows the end-of-options mark.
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
    // Carries its own trailing space, so that without a command the hint reads 'tool --help' with
    // a single space.
    const std::string command = name.empty() ? std::string() : name + " ";
    std::fprintf(stderr, "%s: %.*s\nRun '%s %s--help' for usage.\n", tool.c_str(), static_cast<int>(problem.size()),
                 problem.data(), tool.c_str(), command.c_str());
    std::fflush(stderr);
    // exit does not unwind the stack: destructors of the callers' local objects do not run, so
    // nothing that relies on them for cleanup should be held here.
    std::exit(kExitUsage);
}

void Usage::badValue(const OptionRule &rule, std::string_view value) const
{
    badValue(rule.flag(), value, rule.expects);
}

void Usage::badValue(const OptionRule &rule, std::string_view value, std::string_view expected) const
{
    badValue(rule.flag(), value, expected);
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
        // The cast matters where char is signed: byte 0xE2 would be -30, count as a control
        // character and turn UTF-8 text into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    if (value.size() > kShown)
        text += "...";
    return "'" + text + "'";
}

std::vector<std::string> parseOptions(int argc, char **argv, const Usage &usage, const char *help,
                                      std::span<const OptionRule> rules,
                                      const std::function<void(const OptionRule &, const char *)> &onOption)
{
    // Long options get values from kFirstLongValue on, by their place in
    // rules; help comes last.
    std::vector<option> longOptions;
    std::string shortOptions = ":h";  // ':' first: a missing value returns ':'
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const OptionRule &s = rules[i];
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
    const int helpValue = kFirstLongValue + static_cast<int>(rules.size());
    longOptions.push_back({"help", no_argument, nullptr, helpValue});
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // Maps a getopt value back to its rule: with two rules, 256 and 257 are their long names and
    // 258 is help. Help and unknown values give nullptr.
    const auto ruleOf = [&](int value) -> const OptionRule * {
        if (value >= kFirstLongValue && value < helpValue)
            return &rules[static_cast<std::size_t>(value - kFirstLongValue)];
        for (const OptionRule &s : rules) {
            if (s.shortName && s.shortName == value)
                return &s;
        }
        return nullptr;
    };

    std::vector<int> seen(rules.size(), 0);
    std::vector<std::string> firstValue(rules.size());
    // Silences getopt's own messages, so that usage.fail prints the only one.
    opterr = 0;
    optind = 0;  // glibc: start afresh, also after an earlier parse
    for (;;) {
        const int c = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (c == -1)
            break;
        // The word that held the option: before its value when that was the next word.
        const char *word = optarg && optind >= 2 && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
        if (c == '?') {
            // '?' covers two cases. For a value given to a long option that takes none, optopt
            // holds that option's value; for an unknown long name it is 0, and for an unknown
            // short option it is the character.
            const char *eq = startsWithDashes(word) ? std::strchr(word, '=') : nullptr;
            if (eq && optopt == helpValue)
                usage.fail("--help takes no value, not " + quoted(eq + 1));
            if (const OptionRule *rule = optopt ? ruleOf(optopt) : nullptr; eq && rule)
                usage.fail(rule->flag() + " takes no value, not " + quoted(eq + 1));
            if (startsWithDashes(word) || !optopt)
                usage.fail("unknown option " + quoted(optionWord(word)));
            usage.fail("unknown option " + quoted(std::string("-") + static_cast<char>(optopt)));
        }
        if (c == ':') {
            const OptionRule *rule = ruleOf(optopt);
            std::string name(optionWord(word));
            if (rule)
                name = startsWithDashes(word) ? rule->flag() : "-" + std::string(1, rule->shortName);
            usage.fail(name + " needs a value" + (rule && *rule->expects ? std::string(": ") + rule->expects : ""));
        }
        // getopt_long also takes an unambiguous abbreviation of a long name.
        if (startsWithDashes(word)) {
            const std::string_view given = optionWord(word).substr(2);
            const OptionRule *rule = ruleOf(c);
            const std::string_view full = c == helpValue ? std::string_view("help") : std::string_view(rule->name);
            // An abbreviation arrives with the full option's value, so the names are compared:
            // "--sec" resolves to "seconds", differs from it and is refused with the full name as
            // a suggestion.
            if (given != full)
                usage.fail("unknown option " + quoted(optionWord(word)) + "; did you mean --" + std::string(full) +
                           "?");
        }
        // Comes before the rule lookup, so a rule with the short name 'h' would never see -h. An
        // error further left is reported instead of the help; one further right is not reached.
        if (c == 'h' || c == helpValue) {
            std::fputs(help, stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        const OptionRule *rule = ruleOf(c);
        const auto index = static_cast<std::size_t>(rule - rules.data());
        const char *value = optarg;
        // getopt_long delivers an optional value only when it is attached with "=". A separate
        // word is taken here by hand, and optind must move past it or it would be parsed again as
        // an operand.
        if (rule->takes == Takes::OptionalValue && !value && optind < argc && !startsWithDashes(argv[optind]))
            value = argv[optind++];
        // Checked before the callback, so a refused second value is never delivered.
        if (++seen[index] > 1 && !rule->repeatable) {
            std::string twice = rule->flag() + " is given twice";
            if (rule->takes != Takes::Nothing)
                twice += " (" + firstValue[index] + ", then " + (value ? quoted(value) : std::string("no value")) +
                         ")";
            usage.fail(twice + "; give it once");
        }
        firstValue[index] = value ? quoted(value) : std::string("no value");
        onOption(*rule, value);
    }
    // glibc moves operands behind the options in argv as it scans, so they are all found from
    // optind on, in their original order. The caller's argv array may thus come back rearranged.
    std::vector<std::string> operands;
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);
    return operands;
}

}  // namespace tamrel::tools
