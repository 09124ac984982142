// The data source of a real RX7200: the request/response engine, the
// connection handshake, configuration with read-back, excitation preheat and
// acquisition with frame-loss detection and device-clock timestamps.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data_source.h"
#include "core/model.h"
#include "protocol/framing.h"
#include "protocol/portable.h"
#include "protocol/responses.h"
#include "rx7200/request_engine.h"
#include "transport/discovery.h"
#include "transport/transport.h"

namespace tamrel::rx7200 {

inline constexpr std::chrono::milliseconds kSilenceLimit{5000};             // longest gap between sample frames
inline constexpr std::chrono::milliseconds kExcitationSettle{20};           // after excitation on, some firmware
// At rates where a frame comes at least this often, a read that brings less
// than a frame waits this long before reading the rest: the instrument's USB
// packets are shorter than a frame, and no sample can be delivered before its
// frame is complete, so the reader wakes once for a few frames, not once a
// packet.
inline constexpr std::chrono::microseconds kPartialReadPause{1000};

// Features decided once from the firmware version.
struct Capabilities {
    bool packetCounts = false;         // 0.13.0: per-frame sample count, device timer, fatal frame loss
    bool ratiometricOnly = false;      // 0.14.0: gain 32 only, wiring flag required
    bool extendedCalibration = false;  // 0.17.8: calibration tables of up to 11 points
    bool electricalData = false;       // 0.17.11: electrical frames, voltage companion, banks, preheat
    bool portableSupported = false;    // 0.17.13: portable calibration on the device
};

// The sample blocks acquisition hands out, reused once no one else holds
// them: a block's sample vector and channel id keep their capacity, so steady
// acquisition fills old blocks instead of allocating new ones. A block counts
// as free when the pool holds its only reference; whoever else held it must
// have let it go on the thread that reads (as the session's reader does).
// Every block the pool makes has room for a whole frame's samples, of the
// pool's kind, so a block first used for a short run does not grow later.
class BlockPool {
public:
    enum class Kind { Codes, Volts };
    explicit BlockPool(Kind samples) : kind(samples) {}

    // Makes blocks holding channelId until the pool has at least `count`, so
    // that a read bringing that many frames finds them ready.
    void prepare(std::size_t count, const std::string &channelId);
    // A free block with its fields back at their defaults, except channelId
    // and samples, which the caller assigns. A new block when none is free;
    // the pool keeps at most kLimit blocks.
    std::shared_ptr<SampleBlock> take();
    // Before the blocks of a read are taken: lets go of the companions of the
    // blocks handed out that are free again (which frees those in turn), and
    // has take() search from the first block, so that the same few blocks,
    // still in the cache, serve read after read.
    void beginRead() noexcept;

    static constexpr std::size_t kLimit = 4096;

private:
    std::shared_ptr<SampleBlock> make(const std::string &channelId) const;
    void lend(std::size_t at);

    Kind kind;
    std::vector<std::shared_ptr<SampleBlock>> blocks;
    std::size_t next = 0;  // where the search for a free block starts
    // Blocks of codes handed out and not yet seen free again, so that
    // releasing companions visits those, not the whole pool.
    std::vector<std::size_t> lent;
};

// True for the firmware this driver knows how to read: 1.0.0-1.0.99, anything
// below 0.15.0, and 0.17.7-0.17.19.
bool firmwareAccepted(std::uint32_t version) noexcept;
Capabilities capabilitiesOf(std::uint32_t version) noexcept;

// One instrument on one port. Not thread-safe: the owner lets one thread in at
// a time, except channels(), portableCalibration(), supportsPortableCalibration()
// and the preheat queries, which may run beside read().
class Source : public DataSource {
public:
    // The whole handshake. Throws on any failure; the transport is released then.
    // duplicateUsbIdentity: another attached instrument reports the same USB
    // identity, so the channel key must include the device serial.
    Source(std::unique_ptr<Transport> transport, SerialEndpoint endpoint, bool duplicateUsbIdentity,
           std::shared_ptr<const HostClock> clock = nullptr);
    // Stops acquisition and switches excitation off; never throws.
    ~Source() override;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    std::vector<ChannelDescriptor> channels() const override;
    SourceInfo describe() const override;

    void configure(const std::string &channelId, const InputSettings &settings) override;
    void configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                         std::optional<std::uint32_t> sensorSerial) override;

    bool supportsTeds() const override { return true; }
    bool tedsPresent() const override { return status.tedsPresent; }
    // The sensor's TEDS memory: the summary, the raw pages where the firmware
    // offers them, the template and a decoded bridge template (teds.cpp).
    // Refreshes the TEDS-present flag and the TEDS serial.
    TedsReadout readTeds() override;
    // Burns a memory image of 32 to 128 bytes (a multiple of 32) into the
    // sensor and returns the read-back, which must begin with the image.
    TedsReadout writeTeds(std::span<const std::uint8_t> image);
    bool supportsPortableCalibration() const override { return caps.portableSupported; }
    std::optional<PortableLoadingCalibration> portableCalibration() const override { return portable; }

    bool supportsExcitationPreheat() const override { return caps.electricalData; }
    bool excitationPreheatEnabled() const override { return preheatEnabled.load(); }
    void setExcitationPreheat(bool on) override;

    void start() override;
    BlockList read() override;
    void readInto(BlockList &blocks) override;
    void stop() noexcept override;

    // The instrument's calibration table (calibration.cpp). Points go in as
    // raw codes and engineering values; the table is stored quantised to
    // whole codes and thousandths and verified by reading it back.
    void saveCalibration(const std::vector<CalibrationPoint> &points, std::uint8_t direction) override;
    std::vector<CalibrationPoint> recallCalibration() override;
    StoredCalibration readStoredCalibration() override;
    // Excitation on its own, for a calibration capture; verified by the status.
    void setCalibrationExcitation(bool on);
    // Ends a capture; true when the excitation was left on.
    bool stopCalibrationCapture(bool keepExcitation);

    // Uploads the portable calibration and verifies it by reading it back
    // (portable_calibration.cpp). After a failure nothing is cached.
    void savePortableCalibration(const PortableLoadingCalibration &calibration) override;

    // Replaces both electrical banks; the instrument commits them under a new
    // table id (banks.cpp). After a failure the driver holds the banks the
    // instrument reads back, or none when they cannot be read.
    void writeElectricalBanks(const std::array<ElectricalBank, 2> &requested);

    // Writes the device serial text and verifies it by reading the version
    // again (device_serial.cpp). Channel ids keep the serial they were built with.
    void writeDeviceSerial(const std::string &serial);

    // State the driver holds; no request goes to the instrument.
    const Version &version() const noexcept { return versionReply; }
    const DeviceStatus &lastStatus() const noexcept { return status; }
    const Capabilities &capabilities() const noexcept { return caps; }
    bool streamingNow() const noexcept { return streaming; }
    bool stopPending() const noexcept override { return stopUnconfirmed; }
    const std::array<ElectricalBank, 2> &electricalBanks() const noexcept { return banks; }
    // Decimal serial of the TEDS sensor the last readTeds() found, if any.
    const std::optional<std::string> &tedsSerialNumber() const noexcept { return tedsSerial; }

private:
    // Request/response engine.
    void receive() { engine.receive(); }
    Frame request(std::uint8_t opcode, std::uint8_t expectKind, std::uint32_t word1 = 0, std::uint32_t word2 = 0,
                  std::uint32_t word3 = 0, std::chrono::milliseconds timeout = kDefaultReplyTimeout)
    {
        return engine.request(opcode, expectKind, word1, word2, word3, timeout);
    }
    void clearReceived() noexcept { engine.clear(); }
    void setStreaming(bool on) noexcept
    {
        streaming = on;
        engine.keepSampleFrames = on;
    }

    // Handshake and state readers.
    void handshake(bool duplicateUsbIdentity);
    void readSettings();
    void readSensor();
    ElectricalBank readElectricalBank(std::uint32_t bankIndex);
    std::optional<PortablePayload> readPortablePayload();
    void updateVoltageDescriptor();
    void updateChannelNameplateScale();
    void requireStoppedOn(const std::string &channelId) const;

    // Uploads.
    CalibrationTable readCalibrationTable();
    void refreshElectricalBanks() noexcept;
    void updateDeviceNames();

    // Acquisition.
    void appendFrameBlocks(const Frame &frame, BlockList &out, HostClock::TimePoint now);
    void timeBlock(SampleBlock &block, const SampleFrame &frame, std::size_t n, HostClock::TimePoint now);
    void appendVoltageRuns(std::shared_ptr<SampleBlock> block, const SampleFrame &frame, std::size_t n,
                           BlockList &out);
    // How a command sent without throwing went.
    enum class Sent { Acknowledged, Failed, PortGone };
    Sent send(std::uint8_t opcode, std::uint32_t word1 = 0) noexcept;
    double secondsSinceStart(HostClock::TimePoint t) const;

    std::shared_ptr<const HostClock> clock;
    std::unique_ptr<Transport> transport;
    RequestEngine engine;
    bool streaming = false;
    // The last stop was not acknowledged: the instrument may still stream.
    bool stopUnconfirmed = false;
    // A receive failure met while streaming, reported once the frames that
    // arrived before it have been delivered.
    std::exception_ptr deferredFailure;

    std::string endpointPath;
    std::string endpointUsbSerial;
    Version versionReply;
    std::uint32_t firmware = 0;
    Capabilities caps;
    DeviceStatus status;
    SensorRecord sensor;
    ChannelDescriptor primary;
    ChannelDescriptor companion;
    std::array<ElectricalBank, 2> banks{};
    std::optional<PortableLoadingCalibration> portable;
    std::optional<std::string> tedsSerial;
    std::atomic<bool> preheatEnabled{false};

    // Acquisition state.
    SequenceTracker tracker;
    std::uint64_t sampleIndex = 0;
    HostClock::TimePoint startTime{};
    HostClock::TimePoint lastValidTime{};
    std::uint32_t previousDeviceMillis = 0;
    bool deviceTimeSeen = false;
    std::uint64_t deviceElapsedMs = 0;
    double hostOffset = 0.0;
    double nextBlockStart = 0.0;
    double clockRatio = 1.0;
    bool pauseAfterPartialRead = false;  // frames come at least every kPartialReadPause
    BlockPool rawBlocks{BlockPool::Kind::Codes};     // blocks of converter codes
    BlockPool voltageBlocks{BlockPool::Kind::Volts};  // their voltage companions
};

// Writes the device serial text over a bare transport, without the
// connection handshake (an instrument that will not connect yet), and returns
// the version read back afterwards. Each reply is awaited 2 s on `clock`
// (the host's monotonic clock when null).
Version writeFactoryDeviceSerial(Transport &transport, const std::string &serial,
                                 std::shared_ptr<const HostClock> clock = nullptr);

// What recoverInstrument found and did.
struct Recovery {
    Version version;          // the instrument's identity
    DeviceStatus before;      // status read first (running, excitation as found)
    DeviceStatus after;       // status read at the end
    bool stopSent = false;    // streaming had to be stopped
    bool excitationSent = false;  // excitation had to be switched off
};

// Brings an instrument that a crashed or stuck host left streaming back to
// rest over a bare transport, without the connection handshake: stops
// streaming, switches excitation off and reads the status again. Throws when
// the instrument does not answer, refuses, or still reports running or
// excited afterwards.
Recovery recoverInstrument(Transport &transport, std::shared_ptr<const HostClock> clock = nullptr);

}  // namespace tamrel::rx7200
