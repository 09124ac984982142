// An emulated RX7200: the instrument's side of the wire, built from what the
// instrument is known to do. It answers every command of the catalogue that
// its configured firmware offers, streams sample frames with sequence numbers
// and a device timer, and carries knobs that make it misbehave on purpose.
// Driver tests reach it through connect() (in memory) or a PtyServer (a real
// serial port path); the emulator tool serves one on a pseudo-terminal.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/portable.h"
#include "protocol/responses.h"
#include "protocol/teds_image.h"
#include "transport/transport.h"

namespace tamrel::emulator {

// Status byte of the refusals the emulated instrument sends.
inline constexpr std::uint8_t kRefusedUnknown = 1;   // not a command of this firmware
inline constexpr std::uint8_t kRefusedArgument = 2;  // argument out of range
inline constexpr std::uint8_t kRefusedBusy = 3;      // not while sampling, or the converter is not ready
inline constexpr std::uint8_t kRefusedSequence = 4;  // upload step out of order, incomplete or failing its CRC

// Error byte of the FRAME_TEDS report when no TEDS memory answers.
inline constexpr std::uint8_t kTedsAbsent = 1;

// The text a read or write fails with once the instrument has hung up: the
// same as the serial transport's, so the driver sees one kind of disconnect.
inline constexpr const char *kHungUp = rx7200::kPortGone;

// Ready converter, excitation off, wiring flag set, gain 32, 4800 Hz, stopped.
rx7200::DeviceStatus defaultStatus();
// Enabled nameplate: unit N (code 4), 2 mV/V, range 500, serial 12345.
rx7200::SensorRecord defaultSensor();
// A committed pair with table id 7: bank 0 at 50 Hz, bank 1 at 4800 Hz, gain
// 32, five points each covering codes -8000000 to 8000000 (about +-74.5 mV).
std::array<rx7200::ElectricalBank, 2> defaultBanks();

struct Config {
    std::uint8_t major = 1, minor = 0, patch = 2;  // firmware
    std::string model = "RX7200";
    std::string vendor = "TAMREL";
    std::string description = "RX7200 emulator";
    std::string deviceSerial = "EMU-0001";
    std::uint8_t measurementProtocol = 1;     // version reply byte 37
    std::uint8_t currentMeasurementType = 3;  // Bridge
    std::uint32_t supportedTypesMask = 1u << 3;
    rx7200::DeviceStatus status = defaultStatus();
    rx7200::SensorRecord sensor = defaultSensor();
    std::array<rx7200::ElectricalBank, 2> banks = defaultBanks();
    std::optional<rx7200::PortablePayload> portablePayload;  // none stored by default
    std::uint32_t portableSequence = 1;
    // The memory of the attached TEDS sensor (no sensor by default). The
    // summary reply carries its first 64 bytes with the Basic TEDS fields
    // decoded and the template identified as firmware does it, at byte 8
    // only; the page replies carry all of it.
    std::optional<std::vector<std::uint8_t>> tedsImage;
    // Signal, in raw converter codes: dc + amplitude * sin(2 pi f t), clamped
    // to the 24-bit range; a clamped sample sets the frame's alarm bit.
    // The default, 200000 +- 100000 codes, reads about 47 to 140 N on the default sensor.
    double dcCode = 200'000, amplitudeCode = 100'000, frequencyHz = 0.5;
    bool ackDataReplies = false;  // read commands get a FRAME_ACK before their data frame
    // Bank reads that still report a commit of new electrical banks pending
    // (state 1, the old table meanwhile) before it takes effect; 0 commits at once.
    int bankCommitReads = 0;

    // Defaults that suit the given firmware: measurement-type protocol 1 from
    // 0.17.16 on (and on 1.0.x), 0 before.
    static Config firmware(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
};

// The TEDS memory of a bridge sensor: the paged 128-byte image the encoder
// writes, or the same content laid out plainly (the template stream right
// after the Basic TEDS, no page checksums) and cut to the 64 bytes that
// firmware before 0.17.17 reports. Throws what encodeTedsBridgeImage throws.
std::vector<std::uint8_t> bridgeTedsMemory(const TedsBridgeDescription &description, bool paged);

struct CommandRecord {
    std::uint8_t opcode = 0;
    std::uint16_t sequence = 0;
    std::uint32_t word1 = 0, word2 = 0, word3 = 0;

    bool operator==(const CommandRecord &) const = default;
};

// How the next commit of an upload goes wrong (Instrument::faultCommit).
enum class CommitFault {
    Altered,      // stored with one value changed, so the read-back differs from the upload
    Pending,      // banks, portable payload: reads report the commit pending, the old content meanwhile
    Failed,       // portable payload: reads report the commit failed; the old payload stays
    SameTableId,  // banks: stored under the table id they had before
};

// Thread-safe: the host side, the pacing thread and a test thread may all
// call it at once.
class Instrument {
public:
    explicit Instrument(Config config = {});
    ~Instrument();
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    // Host side. hostWrite executes each complete 16-byte command (a partial
    // one waits for the rest) and throws std::runtime_error kHungUp after
    // hangUp(). hostRead returns whole frames (as many as fit in 16384 bytes,
    // at least one), waiting up to `wait` for some; it returns an empty vector
    // when none came, and throws std::runtime_error kHungUp once the
    // instrument has hung up and everything queued before was read.
    void hostWrite(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> hostRead(std::chrono::milliseconds wait);

    // Called, with the instrument's lock held, whenever bytes for the host
    // become available or the instrument hangs up. It must not call back into
    // the instrument (a PtyServer writes to an eventfd).
    void setOutputListener(std::function<void()> listener);

    // Sample frames while streaming. Manual mode (the default): frames come
    // only from emitFrames. Paced mode: a background thread emits them as
    // real time passes at the current rate, in batches every 5 ms. Flat-out
    // mode: the thread keeps the host side supplied as fast as it reads,
    // whatever the rate (the device timer still follows the rate). Turning
    // paced mode off also ends flat-out mode.
    void emitFrames(std::size_t count);
    void setPaced(bool on);
    void setFlatOut(bool on);

    // Fault knobs; times = -1 means until clearFaults.
    // The next `times` commands with this opcode are answered by FRAME_REFUSAL
    // (or by FRAME_ACK carrying `status`) and not executed, once `after`
    // commands with this opcode were executed as usual (a refusal in the
    // middle of an upload).
    void refuse(std::uint8_t opcode, std::uint8_t status, bool asAckWithStatus = false, int times = 1,
                int after = 0);
    // The next commit with this opcode (CMD_CAL_COMMIT, CMD_ELEC_COMMIT,
    // CMD_PORTABLE_COMMIT, CMD_TEDS_COMMIT, or the last chunk of
    // CMD_WRITE_DEVICE_SERIAL) is acknowledged and goes wrong as `fault` says
    // (a burnt TEDS memory: its last byte inverted). For Pending and Failed,
    // `reads` read commands (-1: all until an abort) see it so.
    void faultCommit(std::uint8_t opcode, CommitFault fault, int reads = -1);
    // The next `times` commands with this opcode are neither executed nor answered.
    void silence(std::uint8_t opcode, int times = -1);
    // Every answer to this opcode (acknowledgement, data or refusal) reaches
    // the host `delay` after the command.
    void answerLate(std::uint8_t opcode, std::chrono::milliseconds delay);
    // Commands with this opcode are acknowledged but not applied.
    void ignoreSetting(std::uint8_t opcode);
    // The next `count` sample frames are built (their sequence numbers and
    // samples are used up) but never sent.
    void dropFrames(std::size_t count);
    // The last sample frame sent goes out once more, now. False (and nothing
    // sent) when no sample frame has gone out since the last start.
    bool repeatFrame();
    // Raw bytes into the host stream, after what is already queued.
    void injectBytes(std::vector<std::uint8_t> bytes);
    // The instrument sends nothing for `duration` from now, as firmware that
    // stalls: sample frames are built (their sequence numbers and samples are
    // used up) but lost, commands are lost (neither executed nor answered),
    // and late answers falling due are lost. Bytes injected and frames
    // repeated meanwhile still go out. A zero duration ends a silence.
    void silenceFor(std::chrono::milliseconds duration);
    // What is left of that silence; zero when the instrument is not silent.
    std::chrono::milliseconds silentFor() const;
    // The device goes away: commands are no longer executed, and hostRead
    // throws once the bytes already queued have been read.
    void hangUp();
    // The device comes back after a hang-up, as after re-powering: what it
    // stores stays (serial text, sensor nameplate, calibration table, banks,
    // portable calibration, TEDS memory), everything else starts as
    // configured: stopped, excitation off, the configured rate, gain and
    // wiring, raw sample format, nothing queued for the host, uploads in
    // progress forgotten, no silence, no commands() on record. The fault
    // knobs stay as they are.
    void replug();
    // Ends every knob above except hangUp (a silence too).
    void clearFaults();

    // The signal from now on, as Config's dcCode, amplitudeCode and frequencyHz.
    void setSignal(double dcCode, double amplitudeCode, double frequencyHz);

    // Inspection.
    std::vector<CommandRecord> commands() const;  // every command received, in order
    std::size_t commandCount() const;             // commands().size()
    void clearCommands();
    rx7200::DeviceStatus status() const;
    rx7200::SensorRecord sensor() const;
    std::array<rx7200::ElectricalBank, 2> banks() const;
    std::optional<rx7200::PortablePayload> portablePayload() const;
    std::optional<std::vector<std::uint8_t>> tedsImage() const;
    std::string deviceSerial() const;
    bool electricalFormat() const;        // CMD_SET_ELECTRICAL_FORMAT was accepted
    std::uint64_t framesEmitted() const;  // sample frames built since the last start, dropped ones included
    std::uint64_t framesSent() const;     // sample frames queued for the host since the last start, repeats included
    std::uint64_t framesLost() const;     // built since the last start but never sent: dropped, silenced, overflowed
    bool hungUp() const;                  // hangUp() was called and replug() was not since
    std::uint64_t samplesEmitted() const; // samples in those frames
    std::uint64_t framesOverflowed() const;  // frames lost because the host let 4 MiB pile up
    std::size_t samplesPerFrame() const;  // at the current rate and format
    const Config &config() const noexcept { return initial; }

    // Tests may poke state. A status that says running starts a stream as
    // CMD_START_SAMPLING does (sequence and timer from 0).
    void setStatus(const rx7200::DeviceStatus &status);
    void setSensor(const rx7200::SensorRecord &sensor);
    void setBanks(const std::array<rx7200::ElectricalBank, 2> &banks);

private:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;

    struct Refusal {
        std::uint8_t status = 0;
        bool asAck = false;
        int times = 0;
        int after = 0;
    };
    struct CommitKnob {
        CommitFault fault = CommitFault::Altered;
        int reads = -1;
    };
    struct PendingBanks {
        std::array<rx7200::ElectricalBank, 2> pair;
        int reads = 0;  // -1: until an abort
    };
    struct PendingPortable {
        rx7200::PortablePayload bytes{};
        bool failed = false;
        int reads = 0;  // -1: until an abort
    };
    struct Scheduled {
        Clock::time_point due;
        std::vector<Bytes> frames;
    };
    struct StoredTable {
        std::uint8_t direction = 0;
        std::uint16_t gain = 0;
        std::uint32_t rateMilliHz = 0;
        std::vector<CalibrationPoint> points;  // raw code, load x 1000
    };
    struct CalibrationUpload {
        std::uint8_t direction = 0;
        std::vector<std::optional<CalibrationPoint>> points;
    };
    struct BankUpload {
        bool announced = false;
        std::uint32_t rateMilliHz = 0;
        std::uint32_t format = 0;
        std::vector<std::optional<rx7200::ElectricalPoint>> points;
    };
    struct PortableUpload {
        std::uint32_t crc = 0;
        rx7200::PortablePayload bytes{};
        std::bitset<36> received;
    };

    // Everything below runs with `lock` held.
    void execute(const CommandRecord &c);
    void perform(const CommandRecord &c, std::vector<Bytes> &replies);
    void deliver(std::uint8_t opcode, std::vector<Bytes> replies);
    void push(Bytes chunk);
    void notifyOutput();
    void releaseDue(Clock::time_point now);
    bool offered(std::uint8_t opcode) const;
    std::uint32_t firmwareCode() const;
    std::size_t frameSize() const;
    void startStreaming();
    void emitLocked(std::size_t count);
    Bytes buildFrame();
    void anchorPace(Clock::time_point now);
    void startPacer();
    void pace();

    Bytes versionFrame() const;
    Bytes calibrationFrame(bool extended) const;
    Bytes tedsFrame() const;
    Bytes tedsPageFrame(std::uint16_t sequence, std::uint32_t page) const;
    Bytes portableChunkFrame(std::uint32_t index) const;
    // Uploads: the fault set for a commit, and the read replies that first
    // count down (and then settle) a commit still pending.
    std::optional<CommitKnob> takeCommitFault(std::uint8_t opcode);
    Bytes bankReply(std::uint32_t index);
    Bytes portableReply(std::uint32_t index);

    const Config initial;
    mutable std::mutex lock;
    std::condition_variable outputChanged;  // bytes queued, hang-up, replies scheduled
    std::condition_variable pacerWake;      // streaming, mode, schedule or the host's reading changed

    // Device state.
    rx7200::DeviceStatus state;
    rx7200::SensorRecord sensorRecord;
    std::array<rx7200::ElectricalBank, 2> bankPair;
    std::string serialText;
    std::optional<rx7200::PortablePayload> portable;
    std::uint32_t portableSeq = 0;
    std::optional<std::vector<std::uint8_t>> teds;
    std::optional<StoredTable> calibration;
    bool electrical = false;

    // Uploads in progress.
    std::optional<CalibrationUpload> calibrationUpload;
    std::optional<std::array<BankUpload, 2>> bankUpload;
    std::optional<PortableUpload> portableUpload;
    std::optional<PendingBanks> pendingBanks;        // committed, not yet in effect
    std::optional<PendingPortable> pendingPortable;  // committed, pending or failed
    std::array<std::uint8_t, 128> tedsUpload{};
    std::bitset<16> tedsChunks;  // 8-byte chunks of tedsUpload written
    std::string serialUpload;

    // Streaming.
    std::uint16_t nextSequence = 0;
    std::uint64_t sampleCount = 0;
    std::uint64_t frameCount = 0;
    std::uint64_t sentCount = 0;
    std::uint64_t lostCount = 0;
    std::uint64_t overflowCount = 0;
    double dcCode = 0, amplitudeCode = 0, frequencyHz = 0;  // the signal
    Clock::time_point paceAnchor;  // host time at which paced streaming had 0 samples
    Bytes lastFrame;

    // Host side.
    Bytes inbound;             // a partial command
    std::deque<Bytes> output;  // whole frames (or injected chunks) for the host
    std::size_t outputBytes = 0;
    std::vector<Scheduled> scheduled;
    bool gone = false;  // hung up
    std::function<void()> listener;
    std::vector<CommandRecord> received;

    // Knobs.
    std::map<std::uint8_t, Refusal> refusals;
    std::map<std::uint8_t, int> silenced;
    std::map<std::uint8_t, std::chrono::milliseconds> late;
    std::set<std::uint8_t> ignored;
    std::size_t dropRemaining = 0;
    Clock::time_point quietUntil;  // silent before this moment
    std::map<std::uint8_t, CommitKnob> commitFaults;  // each used by one commit

    // Pacing thread.
    bool paced = false;
    bool flatOut = false;
    bool pacerStop = false;
    std::thread pacer;
};

// An in-memory Transport over an Instrument, for fast driver tests: write()
// is hostWrite, read() is hostRead with the serial port's 20 ms window.
std::unique_ptr<rx7200::Transport> connect(std::shared_ptr<Instrument> instrument);

}  // namespace tamrel::emulator
