// The one description of a bridge sensor's TEDS that the tools take and print
// (tamrel-daq-service teds burn and teds read, tamrel-daq-emulator --teds):
// entries as in entries.h, one a line, or separated by ';' on a command line.
//
//   manufacturer-id N        17 to 16381                 (required)
//   model-number N           0 to 32767
//   version-letter A-Z       or none
//   version-number N         0 to 63
//   serial N                 0 to 16777215
//   manufacturer-text TEXT   user data: printable ASCII without ';' or '='
//   model-text TEXT          likewise
//   type-text TEXT           likewise
//   unit CODE|SYMBOL         e.g. 4 or N                 (required)
//   min VALUE                physical minimum, default 0
//   max VALUE                physical maximum, above min (required)
//   sensitivity MV_PER_V     output at full scale, 0.000001 to 1000 either sign (required)
//   bridge-type quarter|half|full
//   impedance OHMS, response-time SECONDS, excitation VOLTS, excitation-min VOLTS,
//   excitation-max VOLTS     0 or more
//   calibration-date YYYY-MM-DD   1998-01-02 to 2177-06-06
//   calibration-initials ABC      up to three letters
//   calibration-period DAYS       0 to 4095
//   measurement-id N              0 to 2047
//
// Each keyword may be given once. What formatTedsDescription prints reads back
// as the same description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel::tools {

struct TedsDescription {
    std::uint16_t manufacturerId = 0;
    std::uint16_t modelNumber = 0;
    char versionLetter = 0;  // 0: none
    std::uint8_t versionNumber = 0;
    std::uint32_t serialNumber = 0;
    std::string manufacturerText, modelText, typeText;
    std::uint8_t unitCode = 4;
    double minPhysical = 0.0, maxPhysical = 0.0;
    double sensitivityMvPerV = 0.0;
    std::uint8_t bridgeType = 2;  // 0 quarter, 1 half, 2 full
    double impedanceOhms = 0.0, responseTimeSeconds = 0.0;
    double excitationNominalVolts = 0.0, excitationMinVolts = 0.0, excitationMaxVolts = 0.0;
    std::uint16_t calibrationDate = 0;  // days since 1998-01-01; 0: none
    std::string calibrationInitials;
    std::uint16_t calibrationPeriodDays = 0;
    std::uint16_t measurementId = 0;
};

struct DescriptionProblem {
    std::size_t line = 0;  // the entry at fault; 0: the description as a whole
    std::string text;      // "max takes a number", "unknown entry 'colour'"
};

// The description `text` gives (entries separated by newlines, and by
// `separator` too). With a base, the entries change that description and none
// is required; without, a description starts empty and needs the required
// entries. Nothing, with the problem, at the first entry that is wrong.
std::optional<TedsDescription> parseTedsDescription(std::string_view text, const TedsDescription *base,
                                                    DescriptionProblem &problem, char separator = '\n');

// Every entry, one a line, in the order of the list above.
std::string formatTedsDescription(const TedsDescription &description);

// "YYYY-MM-DD" of a TEDS date (days since 1998-01-01), and back; nothing for
// a text that is no date a TEDS holds.
std::string tedsDateText(std::uint16_t days);
std::optional<std::uint16_t> parseTedsDate(std::string_view text);

}  // namespace tamrel::tools
