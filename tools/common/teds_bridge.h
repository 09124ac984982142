// A TEDS description (teds_description.h) as the library's TEDS encoder and
// decoder hold it. Only for the tools built on the library's internals (the
// service tool and the emulator); the rest of tools/common stays free of them.
#pragma once

#include "core/model.h"
#include "protocol/teds_image.h"
#include "teds_description.h"

namespace tamrel::tools {

inline TedsBridgeDescription toBridgeDescription(const TedsDescription &d)
{
    TedsBridgeDescription b;
    b.manufacturerId = d.manufacturerId;
    b.modelNumber = d.modelNumber;
    b.versionLetter = static_cast<std::uint8_t>(d.versionLetter);
    b.versionNumber = d.versionNumber;
    b.serialNumber = d.serialNumber;
    b.manufacturerText = d.manufacturerText;
    b.modelText = d.modelText;
    b.typeText = d.typeText;
    b.unitCode = d.unitCode;
    b.minPhysical = d.minPhysical;
    b.maxPhysical = d.maxPhysical;
    b.sensitivityMvPerV = d.sensitivityMvPerV;
    b.bridgeType = d.bridgeType;
    b.impedanceOhms = d.impedanceOhms;
    b.responseTimeSeconds = d.responseTimeSeconds;
    b.excitationNominalVolts = d.excitationNominalVolts;
    b.excitationMinVolts = d.excitationMinVolts;
    b.excitationMaxVolts = d.excitationMaxVolts;
    b.calibrationDate = d.calibrationDate;
    b.calibrationInitials = d.calibrationInitials;
    b.calibrationPeriodDays = d.calibrationPeriodDays;
    b.measurementId = d.measurementId;
    return b;
}

// What a sensor's memory holds, from its Basic TEDS and bridge template.
inline TedsDescription fromReadout(const TedsReadout &r, const TedsBridgeTemplate &t)
{
    TedsDescription d;
    d.manufacturerId = r.manufacturerId;
    d.modelNumber = r.modelNumber;
    d.versionLetter = r.versionLetter >= 'A' && r.versionLetter <= 'Z' ? static_cast<char>(r.versionLetter) : 0;
    d.versionNumber = r.versionNumber;
    d.serialNumber = r.serialNumber;
    d.manufacturerText = t.manufacturerText;
    d.modelText = t.modelText;
    d.typeText = t.typeText;
    d.unitCode = t.unitCode;
    d.minPhysical = t.minPhysical;
    d.maxPhysical = t.maxPhysical;
    d.sensitivityMvPerV = t.sensitivityMvPerV;
    d.bridgeType = t.bridgeType;
    d.impedanceOhms = t.impedanceOhms;
    d.responseTimeSeconds = t.responseTimeSeconds;
    d.excitationNominalVolts = t.excitationNominalVolts;
    d.excitationMinVolts = t.excitationMinVolts;
    d.excitationMaxVolts = t.excitationMaxVolts;
    d.calibrationDate = t.calibrationDate;
    d.calibrationInitials = t.calibrationInitials;
    d.calibrationPeriodDays = t.calibrationPeriodDays;
    d.measurementId = t.measurementId;
    return d;
}

}  // namespace tamrel::tools
