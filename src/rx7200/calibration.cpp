// The instrument's calibration table: upload with begin, points and commit,
// verified by reading it back; recall and the raw stored record; excitation
// on its own and the end of a calibration capture.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/scale.h"
#include "protocol/commands.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

constexpr std::uint32_t kMilliHzPerHz = 1000;
constexpr double kValueScale = 1000.0;  // the instrument stores loads in thousandths

// Directions a table is saved with: one loading direction each, or both.
bool validDirection(std::uint8_t direction)
{
    return direction >= 1 && direction <= 3;
}

// A validated table value in thousandths, rounded half away from zero. The
// validation keeps codes within 24 bits and loads within +-2147483.647, so
// both fit a signed 32-bit word.
std::int32_t wordOf(double x)
{
    return static_cast<std::int32_t>(std::round(x));
}

std::uint32_t argument(std::int32_t word)
{
    return static_cast<std::uint32_t>(word);
}

}  // namespace

CalibrationTable Source::readCalibrationTable()
{
    if (streaming)
        throw std::logic_error("请先停止采集再读取标定");
    if (caps.extendedCalibration)
        return decodeCalibration(request(CMD_READ_CALIBRATION_EXT, FRAME_CALIBRATION_EXT));
    return decodeCalibration(request(CMD_READ_CALIBRATION, FRAME_CALIBRATION));
}

std::vector<CalibrationPoint> Source::recallCalibration()
{
    const CalibrationTable table = readCalibrationTable();
    if (table.state != 1 || table.gain != primary.settings.gain ||
        !(SampleRate{table.rateMilliHz, kMilliHzPerHz} == primary.settings.sampleRate))
        throw std::runtime_error("设备没有有效标定，或标定条件已变化");
    std::vector<CalibrationPoint> points = table.points;
    for (CalibrationPoint &p : points)
        p.value /= kValueScale;
    return points;
}

StoredCalibration Source::readStoredCalibration()
{
    CalibrationTable table = readCalibrationTable();
    StoredCalibration stored;
    stored.valid = table.state == 1 || table.state == 2;
    stored.direction = table.direction;
    stored.gain = table.gain;
    stored.conditionFlag = table.auxiliaryFlag;
    stored.sampleRate = SampleRate{table.rateMilliHz, kMilliHzPerHz};
    stored.points = std::move(table.points);
    return stored;
}

void Source::saveCalibration(const std::vector<CalibrationPoint> &points, std::uint8_t direction)
{
    if (streaming || !validDirection(direction))
        throw std::logic_error("请先停止采集，并选择有效标定方向");
    const std::vector<CalibrationPoint> table = loadingScale(points, "device-user-calibration").points;
    if (!caps.extendedCalibration && table.size() > kMaxCalibrationPoints)
        throw std::logic_error("当前固件最多保存 10 点；双向每方向 6 点（共用零点）需要升级到 0.17.8");

    // What the instrument can hold: whole codes and thousandths. Rounding may
    // make two points equal, so the stored table is validated once more.
    std::vector<CalibrationPoint> quantised;
    std::vector<std::int32_t> valueWords;
    for (const CalibrationPoint &p : table) {
        const std::int32_t word = wordOf(p.value * kValueScale);
        valueWords.push_back(word);
        quantised.push_back(CalibrationPoint{std::round(p.input), word / kValueScale});
    }
    loadingScale(quantised, "validate-quantized");

    try {
        request(CMD_CAL_BEGIN, FRAME_ACK, static_cast<std::uint32_t>(quantised.size()), direction);
        for (std::size_t i = 0; i < quantised.size(); ++i)
            request(CMD_CAL_POINT, FRAME_ACK, static_cast<std::uint32_t>(i), argument(wordOf(quantised[i].input)),
                    argument(valueWords[i]));
        request(CMD_CAL_COMMIT, FRAME_ACK);
    } catch (...) {
        send(CMD_CAL_ABORT);
        throw;
    }

    const std::vector<CalibrationPoint> stored = recallCalibration();
    if (stored.size() != quantised.size())
        throw std::runtime_error("标定写入后读回点数不一致");
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i].input != quantised[i].input || stored[i].value != quantised[i].value)
            throw std::runtime_error("标定写入后读回内容不一致");
    }
}

void Source::setCalibrationExcitation(bool on)
{
    if (streaming)
        throw std::logic_error("请先停止采集再单独控制激励");
    request(CMD_SET_EXCITATION, FRAME_ACK, on ? 1 : 0);
    status = decodeStatus(request(CMD_GET_STATUS, FRAME_STATUS));
    if (status.excitationOn != on)
        throw std::runtime_error("激励开关读回不一致，请检查设备状态");
}

bool Source::stopCalibrationCapture(bool keepExcitation)
{
    if (keepExcitation && caps.electricalData) {
        request(CMD_STOP_KEEP_EXCITATION, FRAME_ACK);
        readSettings();
        if (status.running || !status.excitationOn)
            throw std::runtime_error("保留激励停采后的状态读回不一致");
        setStreaming(false);
        clearReceived();
        return true;
    }
    stop();
    setCalibrationExcitation(false);
    return false;
}

}  // namespace tamrel::rx7200
