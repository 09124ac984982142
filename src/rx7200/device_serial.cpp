// Writing the device serial text, in 8-byte chunks, verified by reading the
// version again: on a connected instrument, and on a bare transport for an
// instrument that cannot connect yet.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <stdexcept>

#include "protocol/commands.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

constexpr std::size_t kSerialLimit = 24;
constexpr std::size_t kSerialChunk = 8;
constexpr std::uint32_t kMoreChunks = 1u << 31;
constexpr std::chrono::milliseconds kFactoryReplyTimeout{2000};

constexpr const char *kNotRunningOrExcited = "请先停止采集并关闭激励再写入序列号";

void validateSerial(const std::string &serial)
{
    const bool printable = std::all_of(serial.begin(), serial.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E;
    });
    if (serial.empty() || serial.size() > kSerialLimit || !printable)
        throw std::invalid_argument("序列号须为1至24个可打印ASCII字符");
}

// One CMD_WRITE_DEVICE_SERIAL per 8 bytes: length (with the top bit while more
// chunks follow), then the bytes as two little-endian words, zero-padded.
struct SerialChunk {
    std::uint32_t word1 = 0, word2 = 0, word3 = 0;
};

std::vector<SerialChunk> serialChunks(const std::string &serial)
{
    std::vector<SerialChunk> chunks;
    for (std::size_t at = 0; at < serial.size(); at += kSerialChunk) {
        const std::size_t length = std::min(kSerialChunk, serial.size() - at);
        SerialChunk c;
        c.word1 = static_cast<std::uint32_t>(length) | (at + length < serial.size() ? kMoreChunks : 0u);
        for (std::size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(serial[at + i]));
            (i < 4 ? c.word2 : c.word3) |= byte << (8 * (i % 4));
        }
        chunks.push_back(c);
    }
    return chunks;
}

bool factoryFirmware(const Version &v)
{
    const std::uint32_t code = versionCode(v);
    return (code >= versionCode(1, 0, 0) && code <= versionCode(1, 0, 99)) ||
           (code >= versionCode(0, 17, 9) && code <= versionCode(0, 17, 19));
}

// The exchanges of the factory write, with its own texts for a refusal and
// a time-out.
class FactoryLink {
public:
    FactoryLink(Transport &port, std::shared_ptr<const HostClock> clock) : engine(port, std::move(clock)) {}

    Frame exchange(std::uint8_t opcode, std::uint8_t expectKind, std::uint32_t word1 = 0, std::uint32_t word2 = 0,
                   std::uint32_t word3 = 0)
    {
        try {
            return engine.request(opcode, expectKind, word1, word2, word3, kFactoryReplyTimeout);
        } catch (const std::runtime_error &e) {
            if (commandRefused(e))
                throw std::runtime_error("设备拒绝序列号操作，请重新连接检查实际值");
            if (replyTimedOut(e))
                throw std::runtime_error("序列号操作应答超时，请重新连接检查实际值");
            throw;
        }
    }

private:
    RequestEngine engine;
};

}  // namespace

void Source::writeDeviceSerial(const std::string &serial)
{
    validateSerial(serial);
    if (streaming)
        throw std::logic_error("请先停止采集再写入序列号");
    status = decodeStatus(request(CMD_GET_STATUS, FRAME_STATUS));
    if (status.running || status.excitationOn)
        throw std::logic_error(kNotRunningOrExcited);

    try {
        for (const SerialChunk &c : serialChunks(serial))
            request(CMD_WRITE_DEVICE_SERIAL, FRAME_ACK, c.word1, c.word2, c.word3);
        versionReply = decodeVersion(request(CMD_GET_VERSION, FRAME_VERSION));
    } catch (...) {
        // A chunk may have been taken before the failure: show what the
        // instrument reports now, if it still answers.
        try {
            versionReply = decodeVersion(request(CMD_GET_VERSION, FRAME_VERSION));
            updateDeviceNames();
        } catch (...) {
            // The first failure is the one the caller must see.
        }
        throw;
    }
    updateDeviceNames();
    if (versionReply.serialNumber != serial)
        throw std::runtime_error("序列号写入后读回不一致，请重新连接检查设备实际值");
}

// Display names carry the device serial; ids keep the one they were built with.
void Source::updateDeviceNames()
{
    primary.deviceName = "RX7200 · " + endpointPath + " · SN " + versionReply.serialNumber;
    if (caps.electricalData) {
        companion.deviceName = primary.deviceName;
        companion.sensor.serial = versionReply.serialNumber;
    }
    updateVoltageDescriptor();
}

Version writeFactoryDeviceSerial(Transport &transport, const std::string &serial,
                                 std::shared_ptr<const HostClock> clock)
{
    validateSerial(serial);
    FactoryLink link(transport, clock ? std::move(clock) : std::make_shared<const HostClock>());
    const Version before = decodeVersion(link.exchange(CMD_GET_VERSION, FRAME_VERSION));
    if (before.model != "RX7200" || before.vendor != "TAMREL" || !factoryFirmware(before))
        throw std::runtime_error("序列号写入仅支持已核实的TAMREL RX7200固件0.17.9至0.17.19及1.0.x");
    const DeviceStatus status = decodeStatus(link.exchange(CMD_GET_STATUS, FRAME_STATUS));
    if (status.running || status.excitationOn)
        throw std::runtime_error(kNotRunningOrExcited);
    for (const SerialChunk &c : serialChunks(serial))
        link.exchange(CMD_WRITE_DEVICE_SERIAL, FRAME_ACK, c.word1, c.word2, c.word3);
    Version after = decodeVersion(link.exchange(CMD_GET_VERSION, FRAME_VERSION));
    if (after.serialNumber != serial || after.model != before.model || after.vendor != before.vendor)
        throw std::runtime_error("序列号读回不一致，请重新连接检查实际值");
    return after;
}

Recovery recoverInstrument(Transport &transport, std::shared_ptr<const HostClock> clock)
{
    // The instrument may be streaming flat out: the engine drops the sample
    // frames it scans past, and a stop that is not acknowledged at once is
    // sent again after the stream has been drained.
    RequestEngine engine(transport, std::move(clock));
    engine.drain();
    Recovery r;
    r.version = decodeVersion(engine.request(CMD_GET_VERSION, FRAME_VERSION));
    if (r.version.model != "RX7200" || r.version.vendor != "TAMREL")
        throw std::runtime_error("设备身份不是 TAMREL RX7200，连接已取消");
    r.before = decodeStatus(engine.request(CMD_GET_STATUS, FRAME_STATUS));
    if (r.before.running) {
        try {
            engine.request(CMD_STOP_SAMPLING, FRAME_ACK);
        } catch (const std::runtime_error &e) {
            if (!replyTimedOut(e))
                throw;
            engine.drain();
            engine.request(CMD_STOP_SAMPLING, FRAME_ACK);
        }
        r.stopSent = true;
        engine.drain();
    }
    if (r.before.excitationOn) {
        engine.request(CMD_SET_EXCITATION, FRAME_ACK, 0);
        r.excitationSent = true;
    }
    r.after = decodeStatus(engine.request(CMD_GET_STATUS, FRAME_STATUS));
    if (r.after.running || r.after.excitationOn)
        throw std::runtime_error("RX7200 still reports acquisition or excitation after the stop");
    return r;
}

}  // namespace tamrel::rx7200
