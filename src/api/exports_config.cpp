// Sample rate, sensor nameplate and excitation preheat.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "api/frame.h"
#include "api/session.h"
#include "core/scale.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

// Answers queries about sample rates, the sensor nameplate and excitation preheat, and passes
// changes to the session's source. Changes run under controlMutex, and those to rate and sensor
// are refused while acquisition runs. They go to the source first, then refreshChannelsAndScale
// re-reads the channels. If that throws, the restore helpers try to bring back the earlier state
// and the exception travels on into withSession. This table serves only the query without a
// handle; a session accepts rates from its own list.
constexpr std::array<double, 15> kSupportedRatesHz = {2.5,  5,    10,   20,   50,    60,    100,  400,
                                                      1200, 2400, 4800, 7200, 14400, 19200, 38400};
// An absolute distance in hertz: against a 60 Hz entry, 59.96 matches and 59.9 does not. The
// closest entries in the table above lie 2.5 Hz apart, so a request cannot match two of them.
constexpr double kRateTolerance = 0.05;

// The sensor serial text as a number: "unknown", empty, unparsable or
// overflowing texts give 0; larger values are truncated to 32 bits.
std::uint32_t serialNumber(const std::string &text)
{
    if (text.empty() || text == "unknown")
        return 0;
    // strtoul reports overflow through errno but never resets it. An ERANGE left by an earlier
    // call would make a good number count as 0.
    errno = 0;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // end stays at the start of the text when no digits were read. Text after the digits is
    // ignored, so "123A" gives 123.
    if (end == text.c_str() || errno == ERANGE)
        return 0;
    // Where unsigned long has 64 bits, 4294967297 passes the range check and becomes 1 here.
    return static_cast<std::uint32_t>(value);
}

// After the source accepted a change that the session then could not scale
// with: give the source its previous settings back and re-read the channels,
// so that a refused call leaves things as they were. Best effort: the error
// the caller sees is the one that refused the change.
void restoreSettings(TamrelDaqSession &s, const InputSettings &previous) noexcept
{
    // The function is noexcept and runs while another exception is being handled, so anything
    // thrown in here must be caught here or the process would terminate.
    try {
        s.source->configure(s.channelId, previous);
        s.refreshChannelsAndScale();
    } catch (...) {
    }
}

void restoreSensor(TamrelDaqSession &s, const SensorProfile &previous) noexcept
{
    try {
        // A source offers no way back to "no nameplate"; then only the re-read remains.
        if (previous.valid) {
            // Here 0 means that there is no usable number, so a serial text such as "unknown"
            // reaches the source as nullopt and not as serial 0.
            const std::uint32_t serial = serialNumber(previous.serial);
            s.source->configureSensor(s.channelId, previous.nameplate,
                                      serial != 0 ? std::optional<std::uint32_t>(serial) : std::nullopt);
        }
        s.refreshChannelsAndScale();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_supported_rates(double *out_rates, uint32_t capacity, uint32_t *out_count)
{
    clearLastError();
    if (!out_count)
        return failArgument("out_count must not be NULL");
    *out_count = kSupportedRatesHz.size();
    // A count query: the total is already stored, and no buffer is no error.
    if (!out_rates || capacity == 0)
        return TAMREL_DAQ_OK;
    const std::size_t n = std::min<std::size_t>(capacity, kSupportedRatesHz.size());
    std::copy_n(kSupportedRatesHz.begin(), n, out_rates);
    // The entries that fit are already written, lowest rates first. With capacity 4 the caller
    // gets 2.5, 5, 10 and 20, a count of 15 and this error.
    if (capacity < kSupportedRatesHz.size())
        return fail(TAMREL_DAQ_ERR_BUFFER_TOO_SMALL, "Rate buffer holds fewer than 15 entries");
    return TAMREL_DAQ_OK;
}

TAMREL_DAQ_API int32_t tamrel_daq_get_supported_rates(TamrelDaqHandle handle, double *out_rates, uint32_t capacity,
                                                      uint32_t *out_count)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_count)
            return failArgument("out_count must not be NULL");
        std::lock_guard control(s.controlMutex);
        // A reference into the session, to be used only while controlMutex is held, because the
        // setters refresh the channels under that mutex.
        const auto &rates = s.channel.supportedRates;
        *out_count = static_cast<uint32_t>(rates.size());
        if (!out_rates || capacity == 0)
            return TAMREL_DAQ_OK;
        const std::size_t n = std::min<std::size_t>(capacity, rates.size());
        for (std::size_t i = 0; i < n; ++i)
            out_rates[i] = rates[i].hertz();
        if (capacity < rates.size())
            return fail(TAMREL_DAQ_ERR_BUFFER_TOO_SMALL, "Rate buffer smaller than session supported rate count");
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_set_sample_rate(TamrelDaqHandle handle, double rate_hz)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        // The isfinite test is needed for NaN, which a plain comparison with 0.0 would let
        // through.
        if (!std::isfinite(rate_hz) || rate_hz <= 0.0)
            return failArgument("Sample rate must be a positive number");
        std::lock_guard control(s.controlMutex);
        // tamrel_daq_start takes controlMutex as well, so acquisition cannot begin between this
        // check and the change below.
        if (s.isRunning())
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Stop acquisition before changing sample rate");
        const SampleRate *chosen = nullptr;
        for (const SampleRate &rate : s.channel.supportedRates) {
            // The first entry within the tolerance wins. Entries with a zero numerator or
            // denominator are passed over and so never reach the source.
            if (rate.numerator != 0 && rate.denominator != 0 && std::fabs(rate.hertz() - rate_hz) <= kRateTolerance) {
                chosen = &rate;
                break;
            }
        }
        if (!chosen)
            return failArgument(
                "Unsupported sample rate for this session; query tamrel_daq_get_supported_rates(handle, ...)");
        // A copy, because the refresh may overwrite s.channel and the rollback needs the old
        // values.
        const InputSettings previous = s.channel.settings;
        // Gain and wiring are carried over so that only the rate changes. chosen points into the
        // session's own rate list and must be read before the refresh, which may replace that
        // list.
        s.source->configure(s.channelId, InputSettings{*chosen, previous.gain, previous.wiring});
        try {
            s.refreshChannelsAndScale();
        } catch (...) {
            // restoreSettings lets no exception out, so the throw after it passes on the error
            // from the refresh.
            restoreSettings(s, previous);
            throw;
        }
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_get_sample_rate(TamrelDaqHandle handle, double *out_rate_hz)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_rate_hz)
            return failArgument("out_rate_hz must not be NULL");
        std::lock_guard control(s.controlMutex);
        *out_rate_hz = s.channel.settings.sampleRate.hertz();
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_get_sensor(TamrelDaqHandle handle, TamrelDaqSensorConfig *out_config)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_config)
            return failArgument("out_config must not be NULL");
        std::lock_guard control(s.controlMutex);
        // Cleared before anything is decided, so a missing or disabled nameplate reads as all
        // zeros with status OK.
        std::memset(out_config, 0, sizeof *out_config);
        // A TEDS nameplate takes precedence over the one in the channel. Direction and serial
        // number below come from the channel's sensor profile in either case.
        const BridgeSensorSettings &nameplate = s.tedsSensor ? *s.tedsSensor : s.channel.sensor.nameplate;
        const bool valid = s.tedsSensor.has_value() || s.channel.sensor.valid;
        if (valid && nameplate.enabled) {
            out_config->configured = 1;
            out_config->unit_code = nameplate.unitCode;
            out_config->sensitivity_mv_per_v = nameplate.sensitivityMvPerV;
            out_config->range = nameplate.range;
            out_config->direction = s.channel.sensor.direction;
            out_config->sensor_serial = serialNumber(s.channel.sensor.serial);
        }
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_set_sensor(TamrelDaqHandle handle, const TamrelDaqSensorConfig *config)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!config)
            return failArgument("config must not be NULL");
        std::lock_guard control(s.controlMutex);
        if (s.isRunning())
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Stop acquisition before updating sensor parameters");
        // A config with configured = 0 still enables the sensor when it carries usable numbers:
        // 2.0 mV/V with range 100 counts as configured, 0.0 mV/V with range 100 does not.
        BridgeSensorSettings settings;
        settings.unitCode = config->unit_code;
        settings.sensitivityMvPerV = config->sensitivity_mv_per_v;
        settings.range = config->range;
        // A NaN sensitivity counts as given; validation refuses it.
        settings.enabled = config->configured != 0 ||
                           (!(config->sensitivity_mv_per_v == 0.0) && config->range > 0.0);
        // Comes before the source is touched, so a nameplate refused here changes nothing.
        validateSensorSettings(settings);
        // Stays empty for sensor_serial 0, which therefore means that no serial number was given.
        std::optional<std::uint32_t> serial;
        if (config->sensor_serial != 0)
            serial = config->sensor_serial;
        // The TEDS nameplate goes only once the source has taken the new one.
        const SensorProfile previous = s.channel.sensor;
        s.source->configureSensor(s.channelId, settings, serial);
        // Left in place, the TEDS nameplate would hide the new one in tamrel_daq_get_sensor. The
        // old values are kept for the rollback.
        std::optional<BridgeSensorSettings> previousTeds = std::exchange(s.tedsSensor, std::nullopt);
        std::string previousTedsUnit = std::exchange(s.tedsUnitSymbol, std::string());
        try {
            s.refreshChannelsAndScale();
        } catch (...) {
            // Put back first, so that the refresh inside restoreSensor runs with the session's
            // earlier TEDS state.
            s.tedsSensor = std::move(previousTeds);
            s.tedsUnitSymbol = std::move(previousTedsUnit);
            restoreSensor(s, previous);
            throw;
        }
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_get_excitation_preheat(TamrelDaqHandle handle, int *out_enabled)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_enabled)
            return failArgument("out_enabled must not be NULL");
        std::lock_guard control(s.controlMutex);
        *out_enabled = s.source->excitationPreheatEnabled() ? 1 : 0;
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_set_excitation_preheat(TamrelDaqHandle handle, int enabled)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        std::lock_guard control(s.controlMutex);
        // Unlike the rate and sensor setters, this one does not ask whether acquisition is
        // running.
        if (s.source->supportsExcitationPreheat()) {
            s.source->setExcitationPreheat(enabled != 0);
            return TAMREL_DAQ_OK;
        }
        // A simulated session whose source has no preheat accepts the call and ignores the value,
        // so the same calling code works with the simulator.
        if (s.simulated)
            return TAMREL_DAQ_OK;
        return fail(TAMREL_DAQ_ERR_UNSUPPORTED, "Device firmware does not support excitation preheat");
    });
}

}  // extern "C"
