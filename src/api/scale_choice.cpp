// Choosing and installing a session's scale: the candidates (raw,
// nameplate, electrical nameplate, portable table), the checks a stored
// portable calibration must pass, and the commit rule that decides when
// queued samples and the tare no longer fit.
#include <stdexcept>
#include <utility>

#include "api/session.h"
#include "core/scale.h"
#include "core/units.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

// Used for the electrical nameplate scale when the channel reports no excitation voltage.
constexpr double kDefaultExcitationVolts = 5.0;

// Compares exactly, without tolerance, and also the source label, so equal numbers from another
// source count as a change. The negated equality tests make a NaN differ from itself, which leads
// commit to reset rather than keep old samples.
bool sameScale(const ScaleCandidate &c, TamrelDaqScalingMode mode, const ScaleModel &scale, const std::string &unit)
{
    const ScaleModel &a = c.scale;
    if (c.mode != mode || c.unit != unit || a.valid != scale.valid || a.electricalInput != scale.electricalInput ||
        a.source != scale.source || !(a.gain == scale.gain) || !(a.offset == scale.offset) ||
        a.fullScale.has_value() != scale.fullScale.has_value() ||
        (a.fullScale && !(*a.fullScale == *scale.fullScale)) || a.points.size() != scale.points.size())
        return false;
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        if (!(a.points[i].input == scale.points[i].input) || !(a.points[i].value == scale.points[i].value))
            return false;
    }
    return true;
}

// Exact comparison: a stored table made for a slightly different sensitivity or range does not
// match.
bool sameNameplate(const BridgeSensorSettings &a, const BridgeSensorSettings &b)
{
    return a.unitCode == b.unitCode && a.sensitivityMvPerV == b.sensitivityMvPerV && a.range == b.range &&
           a.enabled == b.enabled;
}

}  // namespace

namespace tamrel::api {

// Needs nothing from the device and cannot be refused, which makes it the last fallback in
// chooseCandidate.
ScaleCandidate rawCandidate()
{
    ScaleCandidate c;
    c.mode = TAMREL_DAQ_SCALING_RAW;
    c.scale.source = "raw";
    c.unit = "count";
    return c;
}

}  // namespace tamrel::api

// Rereads the channels, picks the measuring channel and its voltage companion, then chooses and
// installs a scale. The order matters, because the choice reads channel and voltageCompanion.
// dataMutex must not be held by the caller, as it is locked here and again in commit.
void TamrelDaqSession::refreshChannelsAndScale()
{
    const std::vector<ChannelDescriptor> list = source->channels();
    if (list.empty())
        throw std::runtime_error("DAQ session reported no channels");

    // The first channel that is not a voltage companion wins; if the list holds nothing but
    // companions, its first entry is used.
    const ChannelDescriptor *primary = &list.front();
    for (const ChannelDescriptor &c : list) {
        if (!c.voltageCompanion) {
            primary = &c;
            break;
        }
    }
    channel = *primary;
    {
        // The reader filters blocks by channelId under dataMutex.
        std::lock_guard data(dataMutex);
        channelId = primary->id;
    }
    // Cleared first so that a companion from an earlier refresh cannot survive. The match is by
    // name: channel "a" pairs with "a/voltage".
    voltageCompanion.reset();
    const std::string companionId = channelId + "/voltage";
    for (const ChannelDescriptor &c : list) {
        if (c.voltageCompanion && c.id == companionId) {
            voltageCompanion = c;
            break;
        }
    }

    // The electrical route needs at least two calibration points taken at the gain now in use;
    // otherwise the nameplate scale works from converter codes.
    const bool electrical = voltageCompanion && voltageCompanion->electricalCalibration &&
                            voltageCompanion->electricalCalibration->points.size() >= 2 &&
                            voltageCompanion->electricalCalibration->gain == channel.settings.gain;
    commit(chooseCandidate(electrical));
}

// Picks the candidate for requestedScalingMode without changing the session. An explicit portable
// request that cannot be met throws, while a nameplate or automatic request without a candidate
// falls back to raw.
ScaleCandidate TamrelDaqSession::chooseCandidate(bool electrical) const
{
    const auto orRaw = [](std::optional<ScaleCandidate> c) { return c ? std::move(*c) : rawCandidate(); };
    const auto channelOwnScale = [this] {
        return ScaleCandidate{TAMREL_DAQ_SCALING_NAMEPLATE, channel.scale,
                              channel.sensor.unit.empty() ? std::string("N") : channel.sensor.unit};
    };
    // The automatic portable test: only a stored, condition-checked table is tried,
    // and its failure is not an error.
    const auto automaticPortable = [&]() -> std::optional<ScaleCandidate> {
        if (!source->supportsPortableCalibration())
            return std::nullopt;
        const auto record = source->portableCalibration();
        if (!record || !record->conditionsChecked || record->points.size() < 2)
            return std::nullopt;
        return portableCandidate(nullptr);
    };

    switch (requestedScalingMode) {
    case TAMREL_DAQ_SCALING_RAW:
        return rawCandidate();
    case TAMREL_DAQ_SCALING_PORTABLE: {
        std::string reason;
        if (auto c = portableCandidate(&reason))
            return std::move(*c);
        // classifyException maps a logic_error to TAMREL_DAQ_ERR_INVALID_STATE, and the refusal
        // reason becomes the message.
        throw std::logic_error(reason.empty() ? "No valid portable multi-point calibration is stored on this RX7200"
                                              : reason);
    }
    case TAMREL_DAQ_SCALING_NAMEPLATE:
        // A simulated source's own scale stands in for a nameplate until TEDS has been applied.
        if (simulated && !tedsSensor && channel.scale.valid)
            return channelOwnScale();
        return orRaw(nameplateCandidate(electrical));
    // Automatic order: applied TEDS, a simulated channel's own scale, a checked portable table,
    // the channel's nameplate, then raw.
    default:
        if (tedsSensor)
            return orRaw(nameplateCandidate(electrical));
        if (simulated && channel.scale.valid)
            return channelOwnScale();
        if (auto c = automaticPortable())
            return std::move(*c);
        return orRaw(nameplateCandidate(electrical));
    }
}

// Applied TEDS overrides the channel's sensor in a local copy, so the channel keeps what the
// device reported.
std::optional<ScaleCandidate> TamrelDaqSession::nameplateCandidate(bool electrical) const
{
    SensorProfile profile = channel.sensor;
    if (tedsSensor) {
        profile.nameplate = *tedsSensor;
        profile.valid = true;
        profile.unit = tedsUnitSymbol;
    }
    if (!profile.valid || !profile.nameplate.enabled)
        return std::nullopt;
    InputSettings settings = channel.settings;
    // Changes the copy alone; channel.settings keeps its reported wiring, which portableCandidate
    // compares.
    if (simulated)
        settings.wiring = true;
    ScaleModel model = electrical ? bridgeElectricalNameplateScale(
                                        settings, profile, channel.excitationVolts.value_or(kDefaultExcitationVolts))
                                  : bridgeNameplateScale(settings, profile);
    if (!model.valid)
        return std::nullopt;
    // The table's symbol takes precedence; the profile's own unit text serves codes the table does
    // not know.
    const UnitEntry *unit = sensorUnit(profile.nameplate.unitCode);
    return ScaleCandidate{TAMREL_DAQ_SCALING_NAMEPLATE, std::move(model), unit ? unit->symbol : profile.unit};
}

// Runs the checks in order and stops at the first that fails, writing its message to reason. A
// null reason is allowed, as in the automatic test, where a refusal just moves on to the next
// choice.
std::optional<ScaleCandidate> TamrelDaqSession::portableCandidate(std::string *reason) const
{
    const auto refuse = [reason](const std::string &why) -> std::optional<ScaleCandidate> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    if (!source->supportsPortableCalibration())
        return refuse("Device firmware does not support portable multi-point calibration");
    const std::optional<PortableLoadingCalibration> record = source->portableCalibration();
    // A table needs 2 to 11 points; 1 or 12 is refused.
    if (!record || record->points.size() < 2 || record->points.size() > 11)
        return refuse("No valid portable multi-point calibration table is stored on this RX7200");

    const ChannelDescriptor *companion = voltageCompanion ? &*voltageCompanion : nullptr;
    // Stricter than the electrical test in refreshChannelsAndScale: the companion must also match
    // the channel's sample rate and wiring, and have valid banks and a rate-independent
    // calibration.
    const bool companionUsable =
        companion && companion->voltageCompanion && companion->electricalRateIndependent &&
        companion->electricalBanksValid && companion->electricalCalibration &&
        companion->electricalCalibration->points.size() >= 2 &&
        companion->settings.sampleRate == channel.settings.sampleRate &&
        companion->settings.gain == channel.settings.gain && companion->settings.wiring == channel.settings.wiring &&
        companion->electricalCalibration->gain == channel.settings.gain;
    if (!companionUsable)
        return refuse("Portable calibration requires valid dual-bank electrical calibration matching current gain");

    const UnitEntry *unit = sensorUnit(record->nameplate.unitCode);
    if (!unit)
        return refuse("Stored portable calibration has an unrecognized engineering unit code");

    // The table id must agree in two places: for id 7 the companion's scale source must read
    // "firmware-electrical-v1/7" and its calibration must carry tableId 7. The stored points are
    // inputs measured through that table, so another one would shift the results.
    if (companion->scale.source != "firmware-electrical-v1/" + std::to_string(record->electricalTableId) ||
        record->electricalTableId != companion->electricalCalibration->tableId)
        return refuse("Stored portable calibration does not match the device's current electrical calibration table");

    // Ties the table to one sensor, loading direction and input setup; a change in any of them
    // refuses it.
    if (record->gain != channel.settings.gain || record->wiring != static_cast<std::uint8_t>(channel.settings.wiring) ||
        record->sensorDirection != channel.sensor.direction || record->sensorSerial != channel.sensor.serial)
        return refuse("Stored portable calibration does not match current sensor serial, direction, gain, or wiring");

    // A label starting with "multipoint/" skips the nameplate comparison, but the checks above
    // still apply.
    const bool multipoint = record->label.starts_with("multipoint/");
    if (!multipoint && !(channel.sensor.valid && sameNameplate(record->nameplate, channel.sensor.nameplate)))
        return refuse("Stored portable calibration does not match current nameplate unit, sensitivity, or range");

    ScaleModel model;
    // Points that loadingScale rejects become a refusal, so automatic mode can still go on to the
    // nameplate.
    try {
        model = loadingScale(record->points, record->label.empty() ? std::string("portable-cal") : record->label);
    } catch (const std::exception &e) {
        return refuse(std::string("Stored portable calibration points are invalid: ") + e.what());
    }
    // Makes the conversion take its input from the voltage companion and add the companion's flags
    // to each sample.
    model.electricalInput = true;
    // Without an enabled nameplate and a positive range, the full scale stays as loadingScale left
    // it.
    if (record->nameplate.enabled && record->nameplate.range > 0.0)
        model.fullScale = record->nameplate.range;
    return ScaleCandidate{TAMREL_DAQ_SCALING_PORTABLE, std::move(model), unit->symbol};
}

// Installs the scale and resets dependent state under one hold of dataMutex, so the reader
// converts a slice wholly before or wholly after the change.
void TamrelDaqSession::commit(ScaleCandidate candidate)
{
    std::lock_guard data(dataMutex);
    // Must be worked out before the moves below replace the active scale. A refresh that arrives
    // at the same scale keeps the tare and the queued samples.
    const bool same = sameScale(candidate, activeScalingMode, scale, scaleUnit);
    activeScalingMode = candidate.mode;
    scale = std::move(candidate.scale);
    scaleUnit = std::move(candidate.unit);
    if (!same) {
        // Tare and queued samples were expressed in the old units.
        tareOffset = 0.0;
        // The latest valid value is in the old units too, so it is withdrawn until a new sample
        // arrives.
        hasLatestValid = false;
        emptyQueue();
    }
}
