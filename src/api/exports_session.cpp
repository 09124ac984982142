// Opening the simulator, closing, and describing a session.
#include <cstring>

#include "api/frame.h"
#include "api/session.h"
#include "sim/simulator.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

// Opens sessions on the simulator, closes sessions of either kind and describes them. Opening
// moves a new simulator into createSession and releases the result to the caller, who must end it
// with tamrel_daq_close. The description combines session state with what the source reports about
// itself, gathered under both session locks.
constexpr const char *kSimulatorUri = "simulator://rx7200";

}  // namespace

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_open_simulator(TamrelDaqHandle *out_handle)
{
    clearLastError();
    if (!out_handle)
        return failArgument("out_handle must not be NULL");
    *out_handle = nullptr;
    return guarded(
        [&]() -> int32_t {
            auto simulator = std::make_unique<Simulator>(SimulationScenario::Bridge);
            *out_handle = createSession(std::move(simulator), kSimulatorUri).release();
            return TAMREL_DAQ_OK;
        },
        "Unknown error opening RX7200 simulator");
}

TAMREL_DAQ_API void tamrel_daq_close(TamrelDaqHandle handle)
{
    try {
        destroySession(handle);
    } catch (...) {
        // Close reports nothing; what could fail here (a lock, a join) must
        // not take the caller's process down.
    }
}

TAMREL_DAQ_API int32_t tamrel_daq_get_info(TamrelDaqHandle handle, TamrelDaqInfo *out_info)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_info)
            return failArgument("out_info must not be NULL");
        // controlMutex is taken before dataMutex, in the same order as in tamrel_daq_tare. The
        // reverse order could deadlock against a running tare.
        std::lock_guard control(s.controlMutex);
        std::lock_guard data(s.dataMutex);
        // Filled locally and handed over at the end, so the caller's record stays untouched if
        // describe() throws.
        TamrelDaqInfo info;
        // Bytes that no statement below sets go out as zero and not as leftover stack content.
        std::memset(&info, 0, sizeof info);
        copyStr(info.uri, sizeof info.uri, s.uri);
        copyStr(info.unit, sizeof info.unit, s.scaleUnit);
        const SourceInfo source = s.source->describe();
        copyStr(info.model, sizeof info.model, source.model);
        copyStr(info.vendor, sizeof info.vendor, source.vendor);
        copyStr(info.serial_number, sizeof info.serial_number, source.serialNumber);
        info.firmware_major = source.firmwareMajor;
        info.firmware_minor = source.firmwareMinor;
        info.firmware_patch = source.firmwarePatch;
        info.simulated = source.simulated ? 1 : 0;
        info.teds_present = source.tedsPresent ? 1 : 0;
        info.portable_calibration_stored = source.portableCalibrationStored ? 1 : 0;
        info.preheat_supported = source.preheatSupported ? 1 : 0;
        info.preheat_enabled = source.preheatEnabled ? 1 : 0;
        // running can still be set after the reader has failed, so a stored reader error also
        // counts as not acquiring.
        info.acquiring = s.running && s.readerErrorCode == 0;
        info.scaling_mode = static_cast<uint8_t>(s.activeScalingMode);
        info.input_gain = s.channel.settings.gain;
        info.sample_rate_hz = s.channel.settings.sampleRate.hertz();
        info.tare_offset = s.tareOffset;
        *out_info = info;
        return TAMREL_DAQ_OK;
    });
}

}  // extern "C"
