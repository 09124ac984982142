// Reading the sensor's TEDS and applying it as the nameplate.
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "api/frame.h"
#include "api/session.h"
#include "core/scale.h"
#include "core/units.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

// Reported in error_code when the source has no TEDS support; the call itself still returns
// TAMREL_DAQ_OK.
constexpr std::uint8_t kNoTedsOnSource = 2;
// Preset in bridge_type so that a result without a valid bridge template differs from the zero
// left by memset.
constexpr std::uint8_t kNoBridgeTemplate = 0xFF;

// Expects the caller to have zeroed out and preset bridge_type: without a valid bridge template it
// returns early, and the remaining fields keep those values.
void fillTeds(TamrelDaqTeds &out, const TedsReadout &readout)
{
    // A sensor that answered with an error counts as not present, while error_code still carries
    // the reason.
    out.present = readout.present && readout.errorCode == 0;
    out.error_code = readout.errorCode;
    out.template_id = readout.templateId;
    out.manufacturer_id = readout.manufacturerId;
    out.model_number = readout.modelNumber;
    out.serial_number = readout.serialNumber;
    if (!readout.bridge || !readout.bridge->valid)
        return;
    const TedsBridgeTemplate &bridge = *readout.bridge;
    out.unit_code = bridge.unitCode;
    out.bridge_type = bridge.bridgeType;
    out.full_scale = bridge.fullScale;
    out.sensitivity_mv_per_v = bridge.sensitivityMvPerV;
    out.impedance_ohms = bridge.impedanceOhms;
    out.excitation_volts = bridge.excitationNominalVolts;
    const UnitEntry *unit = sensorUnit(bridge.unitCode);
    // A unit code missing from the table gives an empty symbol; unit_code above still holds the
    // number.
    copyStr(out.unit, sizeof out.unit, unit ? unit->symbol : "");
    copyStr(out.calibration_date, sizeof out.calibration_date, bridge.calibrationDateText);
    copyStr(out.manufacturer, sizeof out.manufacturer, bridge.manufacturerText);
    copyStr(out.model, sizeof out.model, bridge.modelText);
}

}  // namespace

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_read_teds(TamrelDaqHandle handle, TamrelDaqTeds *out_teds)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_teds)
            return failArgument("out_teds must not be NULL");
        // Held through the read, so a destroy, which takes the same mutex to stop the source,
        // waits until the read is over.
        std::lock_guard control(s.controlMutex);
        if (s.isRunning())
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Stop acquisition before reading TEDS");
        // The result is built locally and copied out whole, so an exception from readTeds leaves
        // the caller's struct untouched.
        TamrelDaqTeds teds;
        std::memset(&teds, 0, sizeof teds);
        teds.bridge_type = kNoBridgeTemplate;
        if (!s.source->supportsTeds()) {
            teds.error_code = kNoTedsOnSource;
            *out_teds = teds;
            return TAMREL_DAQ_OK;
        }
        fillTeds(teds, s.source->readTeds());
        *out_teds = teds;
        return TAMREL_DAQ_OK;
    });
}

// Stricter than reading: an unsupported source, an absent sensor or an invalid bridge template is
// an error here, and the session's scaling stays as it was.
TAMREL_DAQ_API int32_t tamrel_daq_apply_teds(TamrelDaqHandle handle)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        std::lock_guard control(s.controlMutex);
        if (s.isRunning())
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Stop acquisition before applying TEDS");
        if (!s.source->supportsTeds())
            return fail(TAMREL_DAQ_ERR_UNSUPPORTED, "TEDS is not available on this session");
        const TedsReadout readout = s.source->readTeds();
        if (!readout.present || readout.errorCode != 0 || !readout.bridge || !readout.bridge->valid)
            return fail(TAMREL_DAQ_ERR_NOT_FOUND, "No valid IEEE 1451.4 Template #33 TEDS sensor detected");
        const TedsBridgeTemplate &bridge = *readout.bridge;
        // The trailing true enables the nameplate; nameplateCandidate returns nothing for a
        // disabled one.
        const BridgeSensorSettings nameplate{bridge.unitCode, bridge.sensitivityMvPerV, bridge.fullScale, true};
        // Runs before any session field changes, so a throw here needs no rollback.
        validateSensorSettings(nameplate);
        const UnitEntry *unit = sensorUnit(bridge.unitCode);
        // A refresh that fails puts the previous nameplate and mode back.
        std::optional<BridgeSensorSettings> previousTeds = std::exchange(s.tedsSensor, nameplate);
        // The fallback word "unit" is what nameplateCandidate shows when the unit code is not in
        // the table.
        std::string previousTedsUnit = std::exchange(s.tedsUnitSymbol, unit ? unit->symbol : "unit");
        // The mode is switched too, because a standing raw or portable request would ignore the
        // TEDS nameplate.
        const TamrelDaqScalingMode previousMode =
            std::exchange(s.requestedScalingMode, TAMREL_DAQ_SCALING_NAMEPLATE);
        try {
            // Locks dataMutex itself, so it must not be held here. The new scale is installed by
            // its last step, commit, so a throw while choosing leaves the old scale active.
            s.refreshChannelsAndScale();
        } catch (...) {
            s.tedsSensor = std::move(previousTeds);
            s.tedsUnitSymbol = std::move(previousTedsUnit);
            s.requestedScalingMode = previousMode;
            throw;
        }
        return TAMREL_DAQ_OK;
    });
}

}  // extern "C"
