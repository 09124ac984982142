// Connection handshake and state readers of the RX7200 driver.
#include "rx7200/source.h"

#include <stdexcept>
#include <utility>

#include "core/scale.h"
#include "core/units.h"
#include "protocol/commands.h"
#include "protocol/crc.h"

namespace tamrel::rx7200 {

namespace {

constexpr const char *kInvalidPortableChunk = "Invalid portable calibration response";
constexpr std::uint32_t kMilliHzPerHz = 1000;

// Shorthand for the version limits below. They compare as plain integers, which relies on
// versionCode() ordering versions by major, then minor, then patch.
constexpr std::uint32_t v(std::uint8_t major, std::uint8_t minor, std::uint8_t patch)
{
    return versionCode(major, minor, patch);
}

// Chunk reply layout: index, presence, commit state, payload sequence,
// 96 payload bytes, payload CRC, reserved word, frame CRC.
constexpr std::size_t kChunkPayloadOffset = 8;
// Three chunks of 96 bytes make up the 288-byte payload.
constexpr std::size_t kChunkPayloadBytes = 96;
constexpr std::size_t kChunkPayloadCrcOffset = 104;
constexpr std::size_t kChunkReservedOffset = 108;
constexpr std::size_t kChunkCrcOffset = 112;

// Runs among the member initialisers, so a null transport throws before the engine is given a
// reference to it.
Transport &requireTransport(const std::unique_ptr<Transport> &transport)
{
    if (!transport)
        throw std::invalid_argument("RX7200 transport is required");
    return *transport;
}

}  // namespace

// Accepts three separate ranges, not everything above a minimum: 0.14.2 and 0.17.7 pass, while
// 0.16.0 and 0.17.20 do not.
bool firmwareAccepted(std::uint32_t version) noexcept
{
    return (version >= v(1, 0, 0) && version <= v(1, 0, 99)) || version < v(0, 15, 0) ||
           (version >= v(0, 17, 7) && version <= v(0, 17, 19));
}

// Each capability starts at a version and stays on for all later ones. 0.17.11 has electricalData
// but not portableSupported; 1.0.x has all five.
Capabilities capabilitiesOf(std::uint32_t version) noexcept
{
    Capabilities c;
    c.packetCounts = version >= v(0, 13, 0);
    c.ratiometricOnly = version >= v(0, 14, 0);
    c.extendedCalibration = version >= v(0, 17, 8);
    c.electricalData = version >= v(0, 17, 11);
    c.portableSupported = version >= v(0, 17, 13);
    return c;
}

Source::Source(std::unique_ptr<Transport> port, SerialEndpoint endpoint, bool duplicateUsbIdentity,
               std::shared_ptr<const HostClock> hostClock)
    : clock(hostClock ? std::move(hostClock) : std::make_shared<const HostClock>()),
      transport(std::move(port)),
      engine(requireTransport(transport), clock),
      endpointPath(std::move(endpoint.path)),
      endpointUsbSerial(std::move(endpoint.usbSerial))
{
    // Starting values only; readSettings() replaces them with what the instrument reports before
    // the constructor returns.
    primary.settings.sampleRate = SampleRate{4800, 1};
    primary.settings.gain = 32;
    companion.settings = primary.settings;
    handshake(duplicateUsbIdentity);
}

// The preheat flag is cleared before stop(), because a change to it during streaming takes effect
// at the stop. If the status still shows excitation on afterwards, the switch-off is sent once
// more.
Source::~Source()
{
    // Also tries once more a stop the instrument did not acknowledge, and an
    // excitation switch-off it refused.
    preheatEnabled = false;
    stop();
    if (status.excitationOn && send(CMD_SET_EXCITATION, 0) != Sent::Failed)
        status.excitationOn = false;
}

// Returns copies, so a caller's list does not follow later changes to settings or scale. The
// voltage channel comes second, and only with electricalData.
std::vector<ChannelDescriptor> Source::channels() const
{
    std::vector<ChannelDescriptor> list{primary};
    if (caps.electricalData)
        list.push_back(companion);
    return list;
}

SourceInfo Source::describe() const
{
    SourceInfo info = DataSource::describe();
    info.model = versionReply.model;
    info.vendor = versionReply.vendor;
    info.serialNumber = versionReply.serialNumber;
    info.firmwareMajor = versionReply.major;
    info.firmwareMinor = versionReply.minor;
    info.firmwarePatch = versionReply.patch;
    return info;
}

// ---------------------------------------------------------------------------
// Handshake

void Source::handshake(bool duplicateUsbIdentity)
{
    // Identity comes first: model, vendor and firmware range must all pass before any reply whose
    // layout depends on the version is requested.
    versionReply = decodeVersion(request(CMD_GET_VERSION, FRAME_VERSION));
    if (versionReply.model != "RX7200" || versionReply.vendor != "TAMREL")
        throw std::runtime_error("设备身份不是 TAMREL RX7200，连接已取消");
    firmware = versionCode(versionReply);
    if (!firmwareAccepted(firmware))
        throw std::runtime_error("该固件的数据单位尚未核实，暂不支持采集；支持 0.17.7 至 0.17.19 及 1.0.x");
    caps = capabilitiesOf(firmware);

    // The USB serial is preferred because the port path can change when the instrument is plugged
    // in elsewhere.
    std::string key = endpointUsbSerial.empty() ? endpointPath : endpointUsbSerial;
    // From 0.17.15 one trailing dash is dropped, so "RX7200-AB-" gives the key "RX7200-AB". Ids
    // are built from this key, so changing the rule changes the ids of known instruments.
    if (firmware >= v(0, 17, 15) && endpointUsbSerial.size() > 6 && endpointUsbSerial.starts_with("RX7200-") &&
        key.ends_with('-'))
        key.pop_back();
    // Instruments sharing a USB identity are told apart by device serial, so an empty one is
    // refused. It is written as hex, "A1" becoming "/sn/4131", which keeps a slash or space in the
    // serial out of the id.
    if (duplicateUsbIdentity) {
        if (versionReply.serialNumber.empty())
            throw std::runtime_error("USB身份重复的采集器须先设置不同的设备序列号");
        static constexpr char kHex[] = "0123456789abcdef";
        key += "/sn/";
        for (const char ch : versionReply.serialNumber) {
            const auto byte = static_cast<unsigned char>(ch);
            key += kHex[byte >> 4];
            key += kHex[byte & 0x0F];
        }
    }

    primary.deviceId = "rx7200/" + key;
    primary.id = primary.deviceId + "/ch1";
    primary.converterId = primary.deviceId + "/adc";
    primary.clockId = primary.deviceId + "/clock";
    primary.name = "AI1";
    primary.deviceName = "RX7200 · " + endpointPath + " · SN " + versionReply.serialNumber;
    primary.inputKind = InputKind::Bridge;

    const std::uint8_t protocol = versionReply.measurementProtocol;
    // Protocol 0 means the type query below is skipped. Firmware from 0.17.16 must report exactly
    // 1, older firmware 0 or 1.
    if (protocol > 1 || (firmware >= v(0, 17, 16) && protocol != 1))
        throw std::runtime_error("RX7200 测量类型协议版本不兼容");
    if (protocol == 1) {
        const Frame reply = request(CMD_READ_MEASUREMENT_TYPES, FRAME_MEASUREMENT_TYPES);
        // engine.sequence() is still the number of the request just answered; another request in
        // between would change it.
        MeasurementSelection selection = decodeMeasurementTypes(reply, engine.sequence(), 0);
        if (selection.type != MeasurementType::Bridge)
            throw std::runtime_error("RX7200 当前测量类型与桥路采样协议不一致");
        primary.measurement = std::move(selection);
    }

    // Placeholder profile and raw scale for the time until the instrument has been read.
    // readSettings() and readSensor() replace the scale and most of the profile, but the id
    // "unassigned" stays.
    primary.sensor = SensorProfile{};
    primary.sensor.id = "unassigned";
    primary.sensor.name = "未绑定（显示原始码）";
    primary.sensor.serial = "unknown";
    primary.sensor.unit = "count";
    primary.scale = ScaleModel{};
    primary.scale.source = "rx7200-adc-raw";
    primary.scale.gain = 1.0;
    primary.excitationVolts = 5.0;

    if (caps.ratiometricOnly)
        primary.supportedGains = {32};
    else
        primary.supportedGains = {1, 2, 4, 8, 16, 32};
    primary.supportedRates.clear();
    // Rates are kept as fractions over 1000, the same form readSettings() builds, so configure()
    // can compare them directly.
    for (const std::uint32_t milliHz : kElectricalBankRatesMilliHz)
        primary.supportedRates.push_back(SampleRate{milliHz, kMilliHzPerHz});

    // Fills `status`, which the running check below needs. An instrument already sampling is
    // refused here rather than stopped.
    readSettings();
    if (status.running)
        throw std::runtime_error("设备正在采集，请先在原会话停止后重新连接");
    readSensor();

    if (caps.electricalData) {
        // Both banks are read before `banks` is touched, so a failed read or a table id mismatch
        // leaves the old pair in place.
        std::array<ElectricalBank, 2> pair{readElectricalBank(0), readElectricalBank(1)};
        if (pair[0].tableId != pair[1].tableId)
            throw std::runtime_error("设备电气标定双组序号不一致");
        banks = std::move(pair);
        if (banks[0].present)
            validateElectricalBanks(banks);

        // Copied only after settings and sensor have been read, so the companion shares the ids,
        // clock and settings. The lines below then replace what differs for a voltage channel.
        companion = primary;
        companion.measurement.reset();
        companion.id += "/voltage";
        companion.name = "固件校准电压";
        companion.derived = true;
        companion.voltageCompanion = true;
        companion.electricalRateIndependent = firmware >= v(0, 17, 12);
        companion.sensor = SensorProfile{};
        companion.sensor.id = "firmware-electrical";
        companion.sensor.name = "设备电气标定";
        companion.sensor.serial = versionReply.serialNumber;
        companion.sensor.unit = "µV";
        companion.scale = ScaleModel{};
        companion.scale.source = "firmware-electrical-v1/" + std::to_string(banks[0].tableId);
        // With the unit µV, a raw value of 1500 becomes 1.5, so raw values count nanovolts.
        companion.scale.gain = 0.001;
        companion.scale.valid = true;
        // Must follow the copy from primary, which overwrote the companion's calibration and its
        // bank flag.
        updateVoltageDescriptor();
    }

    if (caps.portableSupported) {
        // No stored calibration is a normal state and leaves `portable` unset; a damaged or
        // pending one throws and ends the connection attempt.
        if (const std::optional<PortablePayload> payload = readPortablePayload())
            portable = decodePortableCalibration(*payload);
    }
}

// ---------------------------------------------------------------------------
// State readers

void Source::readSettings()
{
    status = decodeStatus(request(CMD_GET_STATUS, FRAME_STATUS));
    // A zero rate or gain is rejected before primary.settings changes, though `status` already
    // holds the new reply.
    if (status.rateMilliHz == 0 || status.gain == 0)
        throw std::runtime_error(status.adcReady ? "RX7200 返回无效采集配置"
                                                 : "RX7200 ADC未就绪，返回无效采集配置；请检查ADS1263通信和供电");
    primary.settings.sampleRate = SampleRate{status.rateMilliHz, kMilliHzPerHz};
    primary.settings.gain = status.gain;
    primary.settings.wiring = status.wiring;
    // Both branches end in updateChannelNameplateScale(), since the scale depends on the settings
    // just read.
    if (caps.electricalData)
        updateVoltageDescriptor();
    else
        updateChannelNameplateScale();
}

void Source::readSensor()
{
    // The raw reply stays in `sensor`, where configureSensor() compares integers exactly; the
    // profile gets converted values. 2000000 nV/V becomes 2.0 mV/V, and 10000 thousandths become a
    // range of 10.
    sensor = decodeSensor(request(CMD_READ_SENSOR, FRAME_SENSOR));
    SensorProfile &profile = primary.sensor;
    profile.nameplate.unitCode = sensor.unitCode;
    profile.nameplate.sensitivityMvPerV = sensor.sensitivityNvPerV / 1e6;
    profile.nameplate.range = sensor.rangeMilli / 1000.0;
    profile.nameplate.enabled = sensor.enabled;
    profile.direction = sensor.direction;
    profile.valid = true;
    // Serial 0 stands for no serial and is shown as "unknown".
    profile.serial = sensor.serial == 0 ? std::string("unknown") : std::to_string(sensor.serial);
    const UnitEntry *unit = sensorUnit(sensor.unitCode);
    // A disabled sensor or a unit code without an entry falls back to "count", which also avoids
    // using a null entry.
    profile.unit = sensor.enabled && unit ? unit->symbol : "count";
    profile.name = sensor.enabled ? "手动配置传感器" : "未设置传感器参数";
    updateChannelNameplateScale();
}

ElectricalBank Source::readElectricalBank(std::uint32_t bankIndex)
{
    if (!caps.electricalData || streaming || bankIndex > 1)
        throw std::logic_error("请停止采样；设备电气表需要固件0.17.11或0.17.12");
    ElectricalBank bank = decodeElectricalBank(request(CMD_READ_ELEC_BANK, FRAME_ELECTRICAL_BANK, bankIndex));
    // The reply names its own bank, so a reply for the other one is not stored under this index.
    if (bank.bank != bankIndex)
        throw std::runtime_error("电气表读回组号不一致");
    return bank;
}

// Collects the payload from three chunks that must agree on sequence and CRC, then checks that CRC
// over all 288 bytes. Returns nullopt when nothing is stored and throws on anything inconsistent.
std::optional<PortablePayload> Source::readPortablePayload()
{
    PortablePayload payload{};
    std::uint32_t sequence = 0;
    std::uint32_t payloadCrc = 0;
    for (std::uint32_t index = 0; index < 3; ++index) {
        const Frame chunk = request(CMD_READ_PORTABLE_CHUNK, FRAME_PORTABLE_CHUNK, index);
        const std::span<const std::uint8_t> b = chunk.bytes();
        // The length is tested first, so the reads after it are not reached for a short frame.
        // Byte 1 must echo the index, and the frame CRC covers the 112 bytes before it.
        if (b.size() != kPortableChunkLength || b[1] != index || b[2] >= 2 || b[3] >= 4 ||
            readU32(b, kChunkReservedOffset) != 0 ||
            readU32(b, kChunkCrcOffset) != portableCrc(b.first(kChunkCrcOffset)))
            throw std::runtime_error(kInvalidPortableChunk);
        if (b[3] == 1)
            throw std::runtime_error("Portable calibration commit is pending");
        if (b[3] == 3)
            throw std::runtime_error("Portable calibration device commit failed");
        const std::uint32_t chunkSequence = readU32(b, 4);
        const std::uint32_t chunkCrc = readU32(b, kChunkPayloadCrcOffset);
        if (index == 0) {
            // Absence is accepted only on the first chunk; on a later one it means the contents
            // changed during the read.
            if (b[2] == 0)
                return std::nullopt;
            if (chunkSequence == 0)
                throw std::runtime_error("Missing portable calibration sequence");
            // The first chunk sets the sequence and CRC for the rest, so halves of two different
            // commits cannot be joined.
            sequence = chunkSequence;
            payloadCrc = chunkCrc;
        } else if (b[2] != 1 || chunkSequence != sequence || chunkCrc != payloadCrc) {
            throw std::runtime_error("Portable calibration changed during readback");
        }
        const auto from = b.subspan(kChunkPayloadOffset, kChunkPayloadBytes);
        // Chunks 0, 1 and 2 land at bytes 0, 96 and 192.
        std::copy(from.begin(), from.end(), payload.begin() + static_cast<std::ptrdiff_t>(index * kChunkPayloadBytes));
    }
    if (portableCrc(payload) != payloadCrc)
        throw std::runtime_error("Portable calibration CRC mismatch");
    return payload;
}

// Rebuilds the companion's table from the bank that fits the current rate, so it has to run again
// whenever the settings or the banks change.
void Source::updateVoltageDescriptor()
{
    companion.settings = primary.settings;
    companion.electricalBanksValid = banks[0].present && banks[1].present;
    // Bank 1 serves rates from 60 Hz up: 4800 Hz uses bank 1, 50 Hz bank 0.
    const ElectricalBank &bank = primary.settings.sampleRate.hertz() >= 60.0 ? banks[1] : banks[0];
    // Cleared first, so an absent bank does not leave the table of the previous rate in use.
    companion.electricalCalibration.reset();
    if (!bank.present) {
        updateChannelNameplateScale();
        return;
    }
    ElectricalCalibration table;
    table.tableId = bank.tableId;
    table.format = bank.format;
    table.rateMilliHz = bank.rateMilliHz;
    table.gain = bank.gain;
    table.lowRate = bank.lowRate != 0;
    table.points.reserve(bank.points.size());
    // Codes are stored in 1/256 steps and voltages in nanovolts: code 512 with 2500 nV becomes the
    // point (2.0, 2.5 µV).
    for (const ElectricalPoint &p : bank.points)
        table.points.push_back(CalibrationPoint{p.code / 256.0, p.nanovolts / 1000.0});
    companion.electricalCalibration = std::move(table);
    companion.scale.source = "firmware-electrical-v1/" + std::to_string(bank.tableId);
    // Comes last because it reads the calibration just stored in the companion.
    updateChannelNameplateScale();
}

void Source::updateChannelNameplateScale()
{
    // The electrical table is used only with at least two points, the fewest that define a line,
    // and when it was taken at the gain now set. The presence test must stay ahead of the tests
    // that look inside the table.
    const bool electrical = caps.electricalData && companion.electricalCalibration &&
                            companion.electricalCalibration->points.size() >= 2 &&
                            companion.electricalCalibration->gain == primary.settings.gain;
    // Without a usable table the scale comes from settings and sensor alone. Excitation falls back
    // to 5 V when none is set.
    if (electrical)
        primary.scale = bridgeElectricalNameplateScale(primary.settings, primary.sensor,
                                                       primary.excitationVolts.value_or(5.0));
    else
        primary.scale = bridgeNameplateScale(primary.settings, primary.sensor);
}

}  // namespace tamrel::rx7200
