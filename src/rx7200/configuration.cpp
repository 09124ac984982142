// Sample rate, gain, wiring and sensor nameplate on the RX7200, each verified
// by reading it back, and the excitation preheat switch.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/scale.h"
#include "core/units.h"
#include "protocol/commands.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

// Rounded to the nearest integer, halves away from zero; the low 32 bits of
// the result. Inputs are validated nameplate values, far inside 2^53.
std::uint32_t roundedLow32(double x)
{
    const double r = std::round(x);
    if (!std::isfinite(r) || std::fabs(r) >= 9.0e15)
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(r));
}

// Runs the commands of a write; when one fails, refreshes the driver's copy
// from the instrument (ignoring a failure there) and rethrows the first error.
template <class Write, class Refresh>
void writeThenRecover(Write &&write, Refresh &&refresh)
{
    try {
        write();
    } catch (...) {
        try {
            refresh();
        } catch (...) {
            // The first failure is the one the caller must see.
        }
        throw;
    }
}

}  // namespace

void Source::requireStoppedOn(const std::string &channelId) const
{
    if (streaming || channelId != primary.id)
        throw std::logic_error("请先停止采集并选择 RX7200 通道");
}

void Source::configure(const std::string &channelId, const InputSettings &settings)
{
    requireStoppedOn(channelId);
    const auto &rates = primary.supportedRates;
    const auto &gains = primary.supportedGains;
    if (std::find(rates.begin(), rates.end(), settings.sampleRate) == rates.end() ||
        std::find(gains.begin(), gains.end(), settings.gain) == gains.end() ||
        (caps.ratiometricOnly && !settings.wiring))
        throw std::invalid_argument("该固件不支持所选采集参数");

    writeThenRecover(
        [&] {
            if (status.wiring != settings.wiring)
                request(CMD_SET_WIRING, FRAME_ACK, settings.wiring ? 1 : 0);
            if (status.gain != settings.gain)
                request(CMD_SET_GAIN, FRAME_ACK, settings.gain);
            if (!(settings.sampleRate == primary.settings.sampleRate)) {
                const double milliHz = settings.sampleRate.hertz() * 1000.0 + 0.5;
                request(CMD_SET_SAMPLE_RATE, FRAME_ACK, static_cast<std::uint32_t>(milliHz));
            }
        },
        [&] { readSettings(); });

    readSettings();
    const InputSettings &now = primary.settings;
    if (!(now.sampleRate == settings.sampleRate) || now.gain != settings.gain || now.wiring != settings.wiring)
        throw std::runtime_error("设备读回参数与请求不一致，请检查实际配置");
}

void Source::configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                             std::optional<std::uint32_t> sensorSerial)
{
    requireStoppedOn(channelId);
    if (!sensorUnit(settings.unitCode))
        throw std::invalid_argument("RX7200 固件不支持所选铭牌单位");
    validateSensorSettings(settings);
    const std::uint32_t sensitivity = roundedLow32(settings.sensitivityMvPerV * 1e6);
    const std::uint32_t range = roundedLow32(settings.range * 1000.0);
    if (sensitivity == 0 || range == 0)
        throw std::invalid_argument("灵敏度或量程小于设备可保存的最小精度");

    readSensor();
    const std::uint32_t serial = sensorSerial.value_or(sensor.serial);
    const std::uint32_t unitWord = settings.unitCode + (static_cast<std::uint32_t>(sensor.direction) << 8) + (1u << 16);
    writeThenRecover(
        [&] {
            request(CMD_WRITE_SENSOR, FRAME_ACK, serial, sensitivity, unitWord);
            request(CMD_WRITE_SENSOR_RANGE, FRAME_ACK, range);
        },
        [&] { readSensor(); });

    readSensor();
    if (!sensor.enabled || sensor.unitCode != settings.unitCode ||
        static_cast<std::uint32_t>(sensor.sensitivityNvPerV) != sensitivity || sensor.rangeMilli != range ||
        sensor.serial != serial)
        throw std::runtime_error("传感器参数读回不一致，请重新连接检查设备实际值");
}

void Source::setExcitationPreheat(bool on)
{
    if (!caps.electricalData)
        return;
    if (!streaming && on == preheatEnabled.load() && status.excitationOn == on)
        return;
    preheatEnabled = on;
    if (streaming)
        return;  // takes effect at the next stop
    try {
        request(CMD_SET_EXCITATION, FRAME_ACK, on ? 1 : 0);
        status = decodeStatus(request(CMD_GET_STATUS, FRAME_STATUS));
    } catch (...) {
        preheatEnabled = status.excitationOn;
        throw;
    }
    if (status.excitationOn != on) {
        preheatEnabled = status.excitationOn;
        throw std::runtime_error("激励开关读回不一致，请检查设备状态");
    }
}

}  // namespace tamrel::rx7200
