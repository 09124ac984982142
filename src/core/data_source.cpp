/*
 * Supplies the default behaviour of a sample source, so that a concrete source overrides only what
 * its device can do. Capability queries answer no, and most operations that need device support
 * throw std::logic_error. describe() is assembled from the other virtual queries, so overriding
 * those changes its result too.
 */
#include "core/data_source.h"

#include <stdexcept>
#include <utility>

namespace tamrel {

DataSource::~DataSource() = default;

DataSource &DataSource::calibrationSource(const std::string &channelId)
{
    // as_const selects the const overload, which keeps the lookup in one place. The default
    // returns this very object, which the caller already holds as non-const.
    return const_cast<DataSource &>(std::as_const(*this).calibrationSource(channelId));
}

const DataSource &DataSource::calibrationSource(const std::string &channelId) const
{
    if (channelId.empty())
        return *this;
    for (const ChannelDescriptor &channel : channels()) {
        // A derived channel is refused like an unknown id: the loop runs out and the call throws.
        if (channel.id == channelId && !channel.derived)
            return *this;
    }
    throw std::invalid_argument("请选择物理输入通道执行标定操作");
}

void DataSource::configureMeasurementType(const std::string &, MeasurementType, std::optional<double>)
{
    throw std::logic_error("This channel does not support switching input modes");
}

void DataSource::configureBridgeExcitation(const std::string &, double)
{
    throw std::logic_error("此通道不支持切换桥路激励电压");
}

void DataSource::configureSensor(const std::string &, const BridgeSensorSettings &,
                                 std::optional<std::uint32_t>)
{
    throw std::logic_error("该设备不支持桥式传感器参数设置");
}

void DataSource::saveCalibration(const std::vector<CalibrationPoint> &, std::uint8_t)
{
    throw std::logic_error("该设备未提供标定写入接口");
}

std::vector<CalibrationPoint> DataSource::recallCalibration()
{
    // Having no table is an ordinary answer here, unlike in readStoredCalibration(), which throws.
    return {};
}

StoredCalibration DataSource::readStoredCalibration()
{
    throw std::logic_error("此数据源不支持读取设备标定表");
}

SourceInfo DataSource::describe() const
{
    SourceInfo info;
    info.tedsPresent = tedsPresent();
    // The support query short-circuits, so portableCalibration() is not called on a source without
    // support.
    info.portableCalibrationStored = supportsPortableCalibration() && portableCalibration().has_value();
    info.preheatSupported = supportsExcitationPreheat();
    info.preheatEnabled = excitationPreheatEnabled();
    return info;
}

std::chrono::milliseconds DataSource::idlePause() const
{
    return std::chrono::milliseconds(0);
}

bool DataSource::supportsTeds() const
{
    return false;
}

bool DataSource::tedsPresent() const
{
    return false;
}

TedsReadout DataSource::readTeds()
{
    throw std::logic_error("此数据源不支持读取 TEDS 电子铭牌");
}

bool DataSource::supportsPortableCalibration() const
{
    return false;
}

std::optional<PortableLoadingCalibration> DataSource::portableCalibration() const
{
    return std::nullopt;
}

void DataSource::savePortableCalibration(const PortableLoadingCalibration &)
{
    throw std::logic_error("跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变");
}

bool DataSource::supportsExcitationPreheat() const
{
    return false;
}

bool DataSource::excitationPreheatEnabled() const
{
    return false;
}

// Ignored rather than refused, so a caller need not ask for preheat support first.
void DataSource::setExcitationPreheat(bool)
{
}

}  // namespace tamrel
