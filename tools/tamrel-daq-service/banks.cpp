// banks read | write FILE: the two electrical calibration banks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/responses.h"
#include <cstdio>

#include "numbers.h"
#include "service.h"

namespace tamrel::service {

using namespace tamrel::rx7200;

namespace {

// Prints the two electrical calibration banks of an instrument, or replaces both from a text file.
// For a write the file is parsed and validated before the port is opened; then the firmware is
// checked, the stored and the new banks are printed, and nothing is sent until the confirmation
// has passed. Printing uses the same bank and point entries that the parser reads and puts the
// rest on # lines, so the output for two present banks can serve as an input file. Rates are hertz
// in the text and whole millihertz in the structures, which is why printing divides by 1000.
std::string hertz(std::uint32_t milliHz)
{
    return tools::shortestDecimal(milliHz / 1000.0);
}

// Goes through the entries once, with current pointing to the bank opened by the latest bank line.
// Both forms of fail throw InputError, so the code after a check can rely on what it tested, such
// as index holding a value.
std::array<ElectricalBank, 2> readBanksFile(const std::string &path)
{
    const InputFile d(path);
    std::array<ElectricalBank, 2> banks;
    std::array<bool, 2> seen{};
    ElectricalBank *current = nullptr;
    for (const tools::Entry &e : d.entries) {
        if (e.keyword == "bank") {
            const auto gap = e.value.find_first_of(" \t");
            const auto index = tools::parseWholeNumber(std::string_view(e.value).substr(0, gap));
            // Without a gap the rate is missing: substr(0, npos) above still yields the whole
            // value, but substr(npos) would throw std::out_of_range, so rest is made empty
            // instead.
            const std::string_view rest =
                gap == std::string::npos ? std::string_view() : std::string_view(e.value).substr(gap);
            // The min keeps the start within rest when it is empty or blank, where
            // find_first_not_of returns npos. A rate that does not parse becomes -1.0, which the
            // range check below rejects.
            const double rate = tools::parseNumber(rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t"))))
                                    .value_or(-1.0);
            if (!index || *index > 1 || rate < 0.0 || rate > 1e6)
                d.fail(e, "bank takes an index (0 or 1) and a rate in hertz");
            const auto k = static_cast<std::size_t>(*index);
            if (seen[k])
                d.fail(e, "bank " + std::to_string(k) + " appears twice");
            seen[k] = true;
            current = &banks[k];
            current->present = true;
            current->bank = static_cast<std::uint8_t>(k);
            // Gain and format have no entry in the file and are fixed here; lowRate follows from
            // the index, 1 for bank 0 and 0 for bank 1.
            current->lowRate = k == 0 ? 1 : 0;
            current->gain = 32;
            current->format = 1;
            // Rounded, because a product just below a whole number would lose one when truncated.
            // 2.5 Hz becomes 2500, and the highest rate let through, 1e6 Hz, becomes 1000000000,
            // which fits in 32 bits.
            current->rateMilliHz = static_cast<std::uint32_t>(std::clamp(std::llround(rate * 1000.0), 0LL,
                                                                         0xFFFFFFFFLL));
        } else if (e.keyword == "point") {
            if (!current)
                d.fail(e, "a point comes after its bank line");
            // The pair arrives as doubles, which hold each 32-bit integer exactly. Range and
            // wholeness are tested before the casts below, since converting an out-of-range double
            // to an integer is undefined.
            const auto [code, nanovolts] = d.pair(e);
            constexpr double kLow = std::numeric_limits<std::int32_t>::min();
            constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
            if (code != std::floor(code) || nanovolts != std::floor(nanovolts) || code < kLow || code > kHigh ||
                nanovolts < kLow || nanovolts > kHigh)
                d.fail(e, "point takes two whole numbers (32-bit): the code word and nanovolts");
            current->points.push_back({static_cast<std::int32_t>(code), static_cast<std::int32_t>(nanovolts)});
        } else {
            d.fail(e, "unknown entry '" + e.keyword + "'");
        }
    }
    // A write replaces both banks together, so a file with one of them is refused.
    if (!seen[0] || !seen[1])
        d.fail("both banks are required: 'bank 0 RATE_HZ' and 'bank 1 RATE_HZ', each followed by its points");
    // These checks concern the banks as a whole, so their message is passed on with the path but
    // no line number.
    try {
        validateElectricalBanks(banks);
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return banks;
}

// The state is taken from the bank's variant field.
const char *commitStateText(std::uint8_t state)
{
    switch (state) {
    case 1: return "commit pending";
    case 2: return "committed";
    default: return "no commit state";
    }
}

// stored: banks read from the instrument, with their table id and commit state.
void printBanks(const std::array<ElectricalBank, 2> &banks, bool stored = true)
{
    for (const ElectricalBank &b : banks) {
        // An absent bank leaves just a comment line, so readBanksFile would refuse such output for
        // lack of a bank.
        if (!b.present) {
            std::printf("# bank %u: none stored\n", static_cast<unsigned>(b.bank));
            continue;
        }
        // Banks that come from a file have no table id or commit state yet, so those are left out.
        if (stored)
            std::printf("# bank %u: table %u, %s, gain %u; point CODE NANOVOLTS\n", static_cast<unsigned>(b.bank),
                        static_cast<unsigned>(b.tableId), commitStateText(b.variant), static_cast<unsigned>(b.gain));
        else
            std::printf("# bank %u; point CODE NANOVOLTS\n", static_cast<unsigned>(b.bank));
        std::printf("bank %u %s\n", static_cast<unsigned>(b.bank), hertz(b.rateMilliHz).c_str());
        for (const ElectricalPoint &p : b.points)
            std::printf("point %d %d\n", static_cast<int>(p.code), static_cast<int>(p.nanovolts));
    }
}

}  // namespace

void banksCommand(const Invocation &inv)
{
    const auto requireFeature = [](const Source &source) {
        if (!source.capabilities().electricalData)
            throw Failure("firmware " + firmwareText(source.version()) +
                                     " has no electrical banks (0.17.11 or later)");
    };
    if (inv.action == "read") {
        const auto source = connectTo(inv.port);
        requireFeature(*source);
        printBanks(source->electricalBanks());
        return;
    }
    // Parsed before connecting, so a mistake in the file is reported without opening the port.
    const std::array<ElectricalBank, 2> banks = readBanksFile(inv.operands.at(0));
    const auto source = connectTo(inv.port);
    requireFeature(*source);
    std::printf("# stored now:\n");
    printBanks(source->electricalBanks());
    std::printf("# about to replace both banks with (the instrument gives them a new table id):\n");
    printBanks(banks, false);
    requireConfirmation(inv);
    // The guard goes out of scope on leaving the try block, so the signals work again before
    // either read-back. After a failed write the banks now held are printed first, then the
    // original exception goes on to the caller.
    try {
        WriteInProgress writing;
        source->writeElectricalBanks(banks);
    } catch (...) {
        std::printf("# the instrument reads back:\n");
        printBanks(source->electricalBanks());
        throw;
    }
    std::printf("# verified by read-back:\n");
    printBanks(source->electricalBanks());
}

}  // namespace tamrel::service
