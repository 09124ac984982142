/*
 * Emulates the instrument behind a byte stream. hostWrite cuts the incoming bytes into commands;
 * execute records each one and applies the configured faults, perform changes the state and builds
 * replies, and deliver queues them at once or schedules them for later. Sample frames from
 * emitFrames or the pacer thread join the same output queue, which hostRead empties. One lock
 * guards all the state, and the private helpers expect it to be held. Uploaded tables are
 * collected separately and replace the stored ones only on a commit. The transport at the end
 * connects host code to this pipe.
 */
#include "instrument.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "frames/frame_encoders.h"
#include "protocol/commands.h"
#include "protocol/crc.h"
#include "protocol/framing.h"
#include "protocol/teds.h"
#include "transport/serial.h"

namespace tamrel::emulator {

using namespace rx7200;

namespace {

constexpr std::size_t kReadLimit = 16384;             // the serial port's largest read
constexpr std::size_t kOutputLimit = 4 << 20;         // a host that stops reading loses frames beyond this
constexpr std::size_t kFlatOutBacklog = 256 << 10;    // flat-out keeps this much ready for the host
constexpr std::size_t kFlatOutBatch = 4096;           // frames per wake-up, at most
// At 4800 samples per second 5 ms is 24 samples, less than a 32-sample frame, so some wake-ups of
// the pacer emit nothing and others catch up.
constexpr std::chrono::milliseconds kPaceInterval{5};
// The limits are those of a signed 24-bit integer, -2^23 and 2^23 - 1. buildFrame clamps to them
// and raises the alarm flag when a code reaches either one.
constexpr std::int32_t kMinCode = -8388608;
constexpr std::int32_t kMaxCode = 8388607;
constexpr std::uint32_t kLowRateLimitMilliHz = 60000;  // below: one sample per frame, bank 0

constexpr std::array<std::uint16_t, 6> kGains{1, 2, 4, 8, 16, 32};

// Tells commands answered with a data frame from those answered with a bare acknowledgement.
// execute uses it so that ignoreSetting does not replace a requested data frame with an empty
// acknowledgement; a new read command has to be listed here for that to hold.
bool answeredWithData(std::uint8_t opcode)
{
    switch (opcode) {
    case CMD_GET_VERSION:
    case CMD_GET_STATUS:
    case CMD_READ_SENSOR:
    case CMD_READ_MEASUREMENT_TYPES:
    case CMD_READ_ELEC_BANK:
    case CMD_READ_PORTABLE_CHUNK:
    case CMD_READ_TEDS:
    case CMD_READ_TEDS_PAGE:
    case CMD_READ_CALIBRATION:
    case CMD_READ_CALIBRATION_EXT:
        return true;
    default:
        return false;
    }
}

// The electrical value of a code by linear interpolation in the bank's table,
// in the instrument's integers (code x 256 against nanovolts) with the
// division truncated; empty outside the table (or without one).
std::optional<std::int32_t> nanovoltsOf(const ElectricalBank &bank, std::int32_t code)
{
    const auto &p = bank.points;
    if (!bank.present || p.size() < 2)
        return std::nullopt;
    const std::int64_t z = std::int64_t{code} * 256;
    // Comparing with the first and last point assumes the codes are in ascending order.
    if (z < p.front().code || z > p.back().code)
        return std::nullopt;
    // Stops at the right end of the segment that holds z. The bound k + 1 < size keeps k on a real
    // point, and a z equal to an inner point uses the segment that ends there.
    std::size_t k = 1;
    while (k + 1 < p.size() && p[k].code < z)
        ++k;
    const std::int64_t x0 = p[k - 1].code, x1 = p[k].code;
    const std::int64_t y0 = p[k - 1].nanovolts, y1 = p[k].nanovolts;
    // Two points with the same code would make the divisor below zero.
    if (x1 == x0)
        return static_cast<std::int32_t>(y0);
    // Code 2000000 in the default bank 1 gives z = 512000000, halfway from 0 to 1024000000: -900 +
    // 37251900 / 2 = 18625050 nV. The product before the division is about 1.9e16, so it needs the
    // 64-bit operands.
    return static_cast<std::int32_t>(y0 + (y1 - y0) * (z - x0) / (x1 - x0));
}

// Shared by the default tables and CMD_ELEC_COMMIT. The table id and format set here are starting
// values, which the commit replaces with its own.
ElectricalBank committedBank(std::uint8_t index, std::uint32_t rateMilliHz, std::vector<ElectricalPoint> points)
{
    ElectricalBank b;
    b.present = true;
    b.bank = index;
    b.variant = 2;  // committed
    b.lowRate = index == 0 ? 1 : 0;
    b.gain = 32;
    b.tableId = 7;
    b.rateMilliHz = rateMilliHz;
    b.format = 1;
    b.points = std::move(points);
    return b;
}

}  // namespace

DeviceStatus defaultStatus()
{
    DeviceStatus s;
    s.adcReady = true;
    s.wiring = true;
    s.gain = 32;
    // 4800000 mHz is 4800 samples per second. This is above the low-rate limit, so bank 1 is used.
    s.rateMilliHz = 4800000;
    return s;
}

SensorRecord defaultSensor()
{
    SensorRecord s;
    s.enabled = true;
    s.unitCode = 4;  // N
    s.serial = 12345;
    // 2000000 nV/V is 2 mV/V, and the range below is in thousandths: 500000 means 500 N.
    s.sensitivityNvPerV = 2'000'000;
    s.rangeMilli = 500'000;
    return s;
}

std::array<ElectricalBank, 2> defaultBanks()
{
    // Code words are codes x 256. Full scale of the converter at gain 32 is
    // about 78.1 mV, so 8000000 codes are about 74.5 mV; the two tables
    // differ a little, as tables taken at two rates do.
    return {committedBank(0, 50000,
                 {{-2048000000, -74512000},
                  {-1024000000, -37252000},
                  {0, 1200},
                  {1024000000, 37254500},
                  {2048000000, 74509000}}),
            committedBank(1, 4800000,
                 {{-2048000000, -74498000},
                  {-1024000000, -37249000},
                  {0, -900},
                  {1024000000, 37251000},
                  {2048000000, 74503000}})};
}

// Derives the measurement protocol from the version: 0.17.16 gets 1 and 0.17.15 gets 0. offered()
// then decides from that field, not from the version, whether CMD_READ_MEASUREMENT_TYPES exists.
Config Config::firmware(std::uint8_t major, std::uint8_t minor, std::uint8_t patch)
{
    Config c;
    c.major = major;
    c.minor = minor;
    c.patch = patch;
    c.measurementProtocol = versionCode(major, minor, patch) >= versionCode(0, 17, 16) ? 1 : 0;
    return c;
}

// The other members are initialised from initial, not from the moved-from parameter. Members are
// set up in declaration order, so initial has to be declared ahead of them. It is kept whole
// because replug() goes back to its status and the version, model and limits are read from it
// later.
Instrument::Instrument(Config config)
    : initial(std::move(config)),
      state(initial.status),
      sensorRecord(initial.sensor),
      bankPair(initial.banks),
      serialText(initial.deviceSerial),
      portable(initial.portablePayload),
      portableSeq(initial.portableSequence),
      teds(initial.tedsImage),
      dcCode(initial.dcCode),
      amplitudeCode(initial.amplitudeCode),
      frequencyHz(initial.frequencyHz)
{
    // A non-empty TEDS image sets the status flag even when the configured status says otherwise.
    if (teds && !teds->empty())
        state.tedsPresent = true;
}

Instrument::~Instrument()
{
    // Stops and joins the pacer. Destroying a thread that is still joinable would end the program,
    // and the pacer uses this object's members.
    setPaced(false);
}

void Instrument::hostWrite(std::span<const std::uint8_t> bytes)
{
    {
        std::lock_guard held(lock);
        if (gone)
            throw std::runtime_error(kHungUp);
        // Bytes collect until a whole command is there. A write of one and a half commands
        // executes one and leaves the half for the next call.
        inbound.insert(inbound.end(), bytes.begin(), bytes.end());
        std::size_t at = 0;
        for (; inbound.size() - at >= kCommandLength; at += kCommandLength) {
            const std::span<const std::uint8_t> c(inbound.data() + at, kCommandLength);
            execute({c[0], readU16(c, 2), readU32(c, 4), readU32(c, 8), readU32(c, 12)});
        }
        // The executed commands are removed together after the loop, because the spans above point
        // into this buffer while it runs.
        inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // A command may have started sampling or changed the rate, so the pacer has to work out its
    // next wake-up again. Notifying after the lock is released lets it continue at once.
    pacerWake.notify_all();
}

std::vector<std::uint8_t> Instrument::hostRead(std::chrono::milliseconds wait)
{
    std::unique_lock held(lock);
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // The reader releases late replies itself, so they arrive even when no pacer thread is
        // running.
        releaseDue(now);
        // Checked before the hang-up, so bytes queued earlier are still handed out and the
        // exception comes once the queue is empty.
        if (!output.empty())
            break;
        if (gone)
            throw std::runtime_error(kHungUp);
        // A timeout is an empty result, not an error.
        if (now >= deadline)
            return {};
        // Sleeps no longer than the earliest scheduled reply, since without a pacer nothing else
        // would wake this thread when that reply falls due.
        Clock::time_point until = deadline;
        for (const Scheduled &s : scheduled)
            until = std::min(until, s.due);
        outputChanged.wait_until(held, until);
    }
    // The first chunk is taken whole, even if it is larger than the limit. More chunks are added
    // only while the total stays within kReadLimit, so a queued chunk is not split across two
    // reads.
    Bytes bytes = std::move(output.front());
    output.pop_front();
    while (!output.empty() && bytes.size() + output.front().size() <= kReadLimit) {
        bytes.insert(bytes.end(), output.front().begin(), output.front().end());
        output.pop_front();
    }
    outputBytes -= bytes.size();
    // In flat-out mode the pacer stops at its backlog limit; the room made here lets it refill
    // without waiting for the next interval.
    if (flatOut)
        pacerWake.notify_all();
    return bytes;
}

// The listener is called from notifyOutput() while the lock is held, so slow work in it delays the
// host's reads and writes as well as the pacer.
void Instrument::setOutputListener(std::function<void()> newListener)
{
    std::lock_guard held(lock);
    listener = std::move(newListener);
}

// Emits without waiting for the clock and needs no pacer thread. Nothing is queued unless sampling
// is running at a non-zero rate.
void Instrument::emitFrames(std::size_t count)
{
    std::lock_guard held(lock);
    emitLocked(count);
    notifyOutput();
}

void Instrument::setPaced(bool on)
{
    // The thread is moved here under the lock and joined after it is released. pace() needs the
    // lock to see the stop flag and return, so joining while holding it would deadlock.
    std::thread stopped;
    {
        std::lock_guard held(lock);
        if (on) {
            // Only the change from off to on moves the anchor, so samples that passed while pacing
            // was off are not sent in a burst, and a repeated call leaves the timing alone.
            if (!paced)
                anchorPace(Clock::now());
            paced = true;
            startPacer();
        } else {
            paced = false;
            flatOut = false;
            pacerStop = true;
            // The member is no longer joinable after the move, which lets a later startPacer()
            // create a new thread.
            stopped = std::move(pacer);
        }
    }
    pacerWake.notify_all();
    if (stopped.joinable())
        stopped.join();
}

// Flat-out fills the queue as fast as the host reads instead of following the sample rate.
// Switching it off returns to paced streaming; it does not stop the thread.
void Instrument::setFlatOut(bool on)
{
    {
        std::lock_guard held(lock);
        if (on) {
            paced = true;
            flatOut = true;
            startPacer();
        } else if (flatOut) {
            flatOut = false;
            // Flat-out runs ahead of real time. If 480000 samples went out in 10 s at 4800 per
            // second, the old anchor would hold back further frames for 90 s.
            anchorPace(Clock::now());
        }
    }
    pacerWake.notify_all();
}

// The first `after` commands pass, then `times` commands are refused; a negative `times` refuses
// without end. With times 1 and after 2 the third command is refused and the fourth works again. A
// new call replaces the earlier setting for the opcode.
void Instrument::refuse(std::uint8_t opcode, std::uint8_t status, bool asAckWithStatus, int times, int after)
{
    std::lock_guard held(lock);
    refusals[opcode] = {status, asAckWithStatus, times, after};
}

// Arms a fault that the next matching takeCommitFault() uses up. `reads` is the number of reads
// that still see the commit as unfinished; a negative number never runs out.
void Instrument::faultCommit(std::uint8_t opcode, CommitFault fault, int reads)
{
    std::lock_guard held(lock);
    commitFaults[opcode] = {fault, reads};
}

// A negative count silences the opcode until clearFaults(). Silenced commands are still recorded,
// but they have no effect on the state.
void Instrument::silence(std::uint8_t opcode, int times)
{
    std::lock_guard held(lock);
    silenced[opcode] = times;
}

// The delay applies to the replies only: the command itself is performed at once, so its effect on
// the state is visible before the answer arrives.
void Instrument::answerLate(std::uint8_t opcode, std::chrono::milliseconds delay)
{
    std::lock_guard held(lock);
    late[opcode] = delay;
}

// The command is acknowledged but not carried out, so a host notices only by reading the setting
// back. This lasts until clearFaults().
void Instrument::ignoreSetting(std::uint8_t opcode)
{
    std::lock_guard held(lock);
    ignored.insert(opcode);
}

// Adds to the frames still to be dropped. Dropped frames use up sequence numbers, so the host sees
// a gap.
void Instrument::dropFrames(std::size_t count)
{
    std::lock_guard held(lock);
    dropRemaining += count;
}

// Queues the last sent frame again unchanged, with its old sequence number. It returns false when
// nothing has been sent since the start of sampling.
bool Instrument::repeatFrame()
{
    std::lock_guard held(lock);
    if (lastFrame.empty())
        return false;
    push(lastFrame);
    ++sentCount;
    notifyOutput();
    return true;
}

void Instrument::injectBytes(std::vector<std::uint8_t> bytes)
{
    std::lock_guard held(lock);
    // An empty chunk in the queue would make hostRead() return no bytes, which looks like a
    // timeout to the caller.
    if (bytes.empty())
        return;
    push(std::move(bytes));
    notifyOutput();
}

// Output already queued can still be read; after that hostRead() throws, as hostWrite() does at
// once. Replies still waiting for their time are discarded.
void Instrument::hangUp()
{
    {
        std::lock_guard held(lock);
        gone = true;
        state.running = false;
        scheduled.clear();
        notifyOutput();
    }
    pacerWake.notify_all();
}

// During the silence commands are recorded but not performed, late replies that fall due are lost,
// and frames count as lost. Zero or a negative duration ends it.
void Instrument::silenceFor(std::chrono::milliseconds duration)
{
    std::lock_guard held(lock);
    quietUntil = duration > std::chrono::milliseconds::zero() ? Clock::now() + duration : Clock::time_point{};
}

std::chrono::milliseconds Instrument::silentFor() const
{
    std::lock_guard held(lock);
    const Clock::time_point now = Clock::now();
    if (now >= quietUntil)
        return std::chrono::milliseconds::zero();
    // Rounded up, so a remainder of 0.2 ms is reported as 1 ms and not as the end of the silence.
    return std::chrono::ceil<std::chrono::milliseconds>(quietUntil - now);
}

// Acts like a power cycle: the stream, unfinished uploads, queued bytes and recorded commands go,
// and gain, rate and wiring return to the configured status. The sensor record, tables, TEDS
// image, portable payload and serial text stay, as do the faults other than the silence.
void Instrument::replug()
{
    {
        std::lock_guard held(lock);
        gone = false;
        state = initial.status;
        state.running = false;
        state.excitationOn = false;
        // Worked out from the present image rather than the configured status, because a TEDS
        // commit may have stored one since construction.
        state.tedsPresent = teds && !teds->empty();
        electrical = false;
        calibrationUpload.reset();
        bankUpload.reset();
        portableUpload.reset();
        tedsChunks.reset();
        serialUpload.clear();
        inbound.clear();
        output.clear();
        outputBytes = 0;
        scheduled.clear();
        nextSequence = 0;
        sampleCount = 0;
        frameCount = 0;
        sentCount = 0;
        lostCount = 0;
        lastFrame.clear();
        quietUntil = {};
        received.clear();
    }
    pacerWake.notify_all();
}

// Values are converter codes and hertz. The sine's phase comes from the sample count since the
// start, so a new frequency takes effect from the next frame with a jump in phase.
void Instrument::setSignal(double dc, double amplitude, double frequency)
{
    std::lock_guard held(lock);
    dcCode = dc;
    amplitudeCode = amplitude;
    frequencyHz = frequency;
}

// Removes the configured faults and ends a silence. Replies that are already scheduled keep their
// times, and a commit that is already pending stays so.
void Instrument::clearFaults()
{
    std::lock_guard held(lock);
    quietUntil = {};
    refusals.clear();
    silenced.clear();
    late.clear();
    ignored.clear();
    dropRemaining = 0;
    commitFaults.clear();
}

// Returns a copy, so the caller can go through it while further commands arrive. Silenced and
// refused commands are in it too, because execute() records before it filters.
std::vector<CommandRecord> Instrument::commands() const
{
    std::lock_guard held(lock);
    return received;
}

std::size_t Instrument::commandCount() const
{
    std::lock_guard held(lock);
    return received.size();
}

void Instrument::clearCommands()
{
    std::lock_guard held(lock);
    received.clear();
}

DeviceStatus Instrument::status() const
{
    std::lock_guard held(lock);
    return state;
}

SensorRecord Instrument::sensor() const
{
    std::lock_guard held(lock);
    return sensorRecord;
}

std::array<ElectricalBank, 2> Instrument::banks() const
{
    std::lock_guard held(lock);
    return bankPair;
}

std::optional<PortablePayload> Instrument::portablePayload() const
{
    std::lock_guard held(lock);
    return portable;
}

std::optional<std::vector<std::uint8_t>> Instrument::tedsImage() const
{
    std::lock_guard held(lock);
    return teds;
}

std::string Instrument::deviceSerial() const
{
    std::lock_guard held(lock);
    return serialText;
}

bool Instrument::electricalFormat() const
{
    std::lock_guard held(lock);
    return electrical;
}

// Counts frames built, whether or not they were queued. Ten frames with three dropped and one
// repeated give 10 emitted, 8 sent and 3 lost.
std::uint64_t Instrument::framesEmitted() const
{
    std::lock_guard held(lock);
    return frameCount;
}

std::uint64_t Instrument::framesSent() const
{
    std::lock_guard held(lock);
    return sentCount;
}

std::uint64_t Instrument::framesLost() const
{
    std::lock_guard held(lock);
    return lostCount;
}

bool Instrument::hungUp() const
{
    std::lock_guard held(lock);
    return gone;
}

std::uint64_t Instrument::samplesEmitted() const
{
    std::lock_guard held(lock);
    return sampleCount;
}

// These frames are also counted in framesLost(). Unlike the other frame counters, this one is not
// reset by a new start or a replug.
std::uint64_t Instrument::framesOverflowed() const
{
    std::lock_guard held(lock);
    return overflowCount;
}

std::size_t Instrument::samplesPerFrame() const
{
    std::lock_guard held(lock);
    return frameSize();
}

void Instrument::setStatus(const DeviceStatus &status)
{
    {
        std::lock_guard held(lock);
        // A change from stopped to running goes through startStreaming(), so the counters and the
        // pace anchor start afresh just as with the start command. If sampling was running
        // already, they are kept.
        const bool starting = status.running && !state.running;
        state = status;
        if (starting) {
            state.running = false;
            startStreaming();
        }
    }
    pacerWake.notify_all();
}

void Instrument::setSensor(const SensorRecord &sensor)
{
    std::lock_guard held(lock);
    sensorRecord = sensor;
}

// Stores the pair as given, without validation. A commit that is still pending is not cancelled
// and replaces this pair when it completes.
void Instrument::setBanks(const std::array<ElectricalBank, 2> &banks)
{
    std::lock_guard held(lock);
    bankPair = banks;
}

// The order of the filters matters: silence comes first, then configured refusals, then the
// firmware's command set, then ignored settings. A command stopped by one filter does not use up
// the counters of those behind it.
void Instrument::execute(const CommandRecord &c)
{
    received.push_back(c);
    if (gone || Clock::now() < quietUntil)
        return;
    // A count of 0 is an exhausted setting whose entry is still in the map, and a negative count
    // is not decremented.
    if (const auto s = silenced.find(c.opcode); s != silenced.end() && s->second != 0) {
        if (s->second > 0)
            --s->second;
        return;
    }
    // While `after` is above 0 the command falls through to the checks below and is handled
    // normally.
    if (const auto r = refusals.find(c.opcode); r != refusals.end() && r->second.after > 0) {
        --r->second.after;
    } else if (r != refusals.end() && r->second.times != 0) {
        if (r->second.times > 0)
            --r->second.times;
        // The same status can be sent in either kind of frame, so a host can be tested against a
        // refusal and against an acknowledgement with a non-zero status.
        deliver(c.opcode, {r->second.asAck ? frames::encodeAck(c.opcode, c.sequence, r->second.status)
                                           : frames::encodeRefusal(c.opcode, c.sequence, r->second.status)});
        return;
    }
    // Commands newer than the emulated firmware get the same answer as unknown opcodes.
    if (!offered(c.opcode)) {
        deliver(c.opcode, {frames::encodeRefusal(c.opcode, c.sequence, kRefusedUnknown)});
        return;
    }
    if (ignored.count(c.opcode) != 0 && !answeredWithData(c.opcode)) {
        deliver(c.opcode, {frames::encodeAck(c.opcode, c.sequence)});
        return;
    }
    std::vector<Bytes> replies;
    perform(c, replies);
    deliver(c.opcode, std::move(replies));
}

// Carries out one command and appends its replies, leaving the sending to deliver(). The first
// switch handles commands accepted while sampling, the second those that need it stopped.
// Arguments are checked before anything is stored, apart from uploads, which some refusals
// discard.
void Instrument::perform(const CommandRecord &c, std::vector<Bytes> &replies)
{
    const auto ack = [&] { replies.push_back(frames::encodeAck(c.opcode, c.sequence)); };
    const auto refuse = [&](std::uint8_t why) { replies.push_back(frames::encodeRefusal(c.opcode, c.sequence, why)); };
    // With ackDataReplies set, the acknowledgement goes out ahead of the data frame.
    const auto answer = [&](Bytes frame) {
        if (initial.ackDataReplies)
            ack();
        replies.push_back(std::move(frame));
    };

    // Commands that make sense at any time.
    switch (c.opcode) {
    case CMD_GET_VERSION:
        return answer(versionFrame());
    case CMD_GET_STATUS:
        return answer(frames::encodeStatus(state));
    case CMD_READ_SENSOR:
        return answer(frames::encodeSensor(sensorRecord));
    case CMD_READ_MEASUREMENT_TYPES: {
        frames::MeasurementTypesReply r;
        r.sequence = c.sequence;
        r.argument = c.word1;
        r.current = initial.currentMeasurementType;
        r.mask = initial.supportedTypesMask;
        return answer(frames::encodeMeasurementTypes(r));
    }
    case CMD_READ_ELEC_BANK:
        if (c.word1 > 1)
            return refuse(kRefusedArgument);
        return answer(bankReply(c.word1));
    case CMD_READ_PORTABLE_CHUNK:
        if (c.word1 > 2)
            return refuse(kRefusedArgument);
        return answer(portableReply(c.word1));
    case CMD_READ_CALIBRATION:
        // A table too long for the plain frame is refused instead of being cut; the host has to
        // use the extended read.
        if (calibration && calibration->points.size() > kMaxCalibrationPoints)
            return refuse(kRefusedArgument);
        return answer(calibrationFrame(false));
    case CMD_READ_CALIBRATION_EXT:
        return answer(calibrationFrame(true));
    case CMD_START_SAMPLING:
        if (state.running || !state.adcReady)
            return refuse(kRefusedBusy);
        startStreaming();
        return ack();
    case CMD_STOP_SAMPLING:
    case CMD_STOP_KEEP_EXCITATION:
        // Neither touches the excitation: the keep-excitation stop differs
        // only in that the host then does not switch it off.
        state.running = false;
        return ack();
    case CMD_SET_EXCITATION:
        if (c.word1 > 1)
            return refuse(kRefusedArgument);
        state.excitationOn = c.word1 == 1;
        return ack();
    default:
        break;
    }

    // The commands below are refused during sampling, so a host cannot change rate, gain, format
    // or tables in the middle of a stream.
    if (state.running)
        return refuse(kRefusedBusy);

    // From 0.14.0 on only gain 32 and wiring 1 are accepted; older versions take each gain in
    // kGains and both wirings.
    const bool ratiometricOnly = firmwareCode() >= versionCode(0, 14, 0);
    switch (c.opcode) {
    case CMD_READ_TEDS:
        return answer(tedsFrame());
    case CMD_READ_TEDS_PAGE:
        if (c.word1 > 1)
            return refuse(kRefusedArgument);
        return answer(tedsPageFrame(c.sequence, c.word1));
    case CMD_SET_SAMPLE_RATE:
        if (std::find(kElectricalBankRatesMilliHz.begin(), kElectricalBankRatesMilliHz.end(), c.word1) ==
            kElectricalBankRatesMilliHz.end())
            return refuse(kRefusedArgument);
        state.rateMilliHz = c.word1;
        return ack();
    case CMD_SET_GAIN:
        if (std::find(kGains.begin(), kGains.end(), c.word1) == kGains.end() || (ratiometricOnly && c.word1 != 32))
            return refuse(kRefusedArgument);
        state.gain = static_cast<std::uint16_t>(c.word1);
        return ack();
    case CMD_SET_WIRING:
        if (c.word1 > 1 || (ratiometricOnly && c.word1 == 0))
            return refuse(kRefusedArgument);
        state.wiring = c.word1 == 1;
        return ack();
    // Switches the electrical format on; no command switches it off, so it lasts until replug().
    case CMD_SET_ELECTRICAL_FORMAT:
        if (c.word1 != 1)
            return refuse(kRefusedArgument);
        electrical = true;
        return ack();
    case CMD_WRITE_SENSOR: {
        // Word 3 holds the unit in bits 0 to 7, the direction in bits 8 to 15 and the enable flag
        // above. 0x00010104 means enabled, direction 1, unit 4.
        const auto unit = static_cast<std::uint8_t>(c.word3);
        const std::uint32_t direction = (c.word3 >> 8) & 0xFF;
        const std::uint32_t enabled = c.word3 >> 16;
        // The unit code is checked only for an enabled sensor, so a disabled record may carry any
        // value.
        if (enabled > 1 || direction > 1 || (enabled == 1 && unit > 50 && unit != 255))
            return refuse(kRefusedArgument);
        sensorRecord.enabled = enabled == 1;
        sensorRecord.unitCode = unit;
        sensorRecord.direction = static_cast<std::uint8_t>(direction);
        sensorRecord.serial = c.word1;
        sensorRecord.sensitivityNvPerV = static_cast<std::int32_t>(c.word2);
        return ack();
    }
    case CMD_WRITE_SENSOR_RANGE:
        // Accepts 1 to 16777215, the non-zero values that fit in 24 bits.
        if (c.word1 == 0 || c.word1 > 0xFFFFFF)
            return refuse(kRefusedArgument);
        sensorRecord.rangeMilli = c.word1;
        return ack();
    case CMD_WRITE_DEVICE_SERIAL: {
        // Bits 0 to 30 hold the number of characters in this command and bit 31 says that more
        // follow. A 12-character serial arrives as 0x80000008 and then 0x00000004. A bad length
        // discards what was collected, so the host has to start again.
        const std::uint32_t length = c.word1 & 0x7FFFFFFFu;
        const bool more = (c.word1 >> 31) != 0;
        if (length == 0 || length > 8 || serialUpload.size() + length > 24) {
            serialUpload.clear();
            return refuse(kRefusedArgument);
        }
        // Characters 0 to 3 come from word 2 and 4 to 7 from word 3, lowest byte first.
        for (std::uint32_t i = 0; i < length; ++i)
            serialUpload.push_back(static_cast<char>((i < 4 ? c.word2 : c.word3) >> (8 * (i % 4))));
        if (more)
            return ack();
        const bool printable = std::all_of(serialUpload.begin(), serialUpload.end(),
                                           [](char ch) { return ch >= 0x20 && ch <= 0x7E; });
        // Emptied before the check below, so a refused text does not end up in front of the next
        // one.
        std::string text = std::exchange(serialUpload, {});
        if (!printable)
            return refuse(kRefusedArgument);
        // Replaces the last character with a different one, so that reading back shows a serial
        // other than the one written.
        if (const auto fault = takeCommitFault(c.opcode); fault && fault->fault == CommitFault::Altered)
            text.back() = text.back() == '?' ? '!' : '?';
        serialText = std::move(text);
        return ack();
    }
    case CMD_CAL_BEGIN: {
        const std::size_t limit = firmwareCode() >= versionCode(0, 17, 8) ? kMaxCalibrationExtPoints
                                                                          : kMaxCalibrationPoints;
        // Word 1 is the number of points and word 2 the direction. The upper limit on points rises
        // with firmware 0.17.8.
        if (c.word1 < 2 || c.word1 > limit || c.word2 < 1 || c.word2 > 3)
            return refuse(kRefusedArgument);
        // A new begin discards an unfinished upload. The empty optionals mark points not yet
        // received.
        calibrationUpload = CalibrationUpload{static_cast<std::uint8_t>(c.word2),
                                              std::vector<std::optional<CalibrationPoint>>(c.word1)};
        return ack();
    }
    case CMD_CAL_POINT:
        // Points may come in any order, and sending one again overwrites it. The index must be
        // below the count announced by the begin.
        if (!calibrationUpload || c.word1 >= calibrationUpload->points.size())
            return refuse(kRefusedSequence);
        calibrationUpload->points[c.word1] = CalibrationPoint{static_cast<double>(static_cast<std::int32_t>(c.word2)),
                                                              static_cast<double>(static_cast<std::int32_t>(c.word3))};
        return ack();
    case CMD_CAL_COMMIT: {
        // An incomplete upload is refused but kept, so the host can send the missing points and
        // commit again.
        if (!calibrationUpload ||
            std::any_of(calibrationUpload->points.begin(), calibrationUpload->points.end(),
                        [](const auto &p) { return !p; }))
            return refuse(kRefusedSequence);
        // Records the gain and rate in force at the commit; calibrationFrame() compares them with
        // the current ones to tell whether the table still applies.
        StoredTable t{calibrationUpload->direction, state.gain, state.rateMilliHz, {}};
        for (const auto &p : calibrationUpload->points)
            t.points.push_back(*p);
        if (const auto fault = takeCommitFault(c.opcode); fault && fault->fault == CommitFault::Altered)
            t.points.back().value += 1;  // one thousandth
        calibration = std::move(t);
        calibrationUpload.reset();
        return ack();
    }
    case CMD_CAL_ABORT:
        calibrationUpload.reset();
        return ack();
    case CMD_ELEC_BEGIN:
        if (c.word1 != 1)
            return refuse(kRefusedArgument);
        // Starts with neither bank announced, which drops any earlier upload.
        bankUpload = std::array<BankUpload, 2>{};
        return ack();
    case CMD_ELEC_BANK: {
        // The low byte is the bank and the next byte the number of points: 0x0501 announces five
        // points for bank 1. Announcing a bank again discards its points.
        const std::uint32_t index = c.word1 & 0xFF;
        const std::uint32_t count = (c.word1 >> 8) & 0xFF;
        if (!bankUpload)
            return refuse(kRefusedSequence);
        if (index > 1 || count < 2 || count > kMaxElectricalPoints)
            return refuse(kRefusedArgument);
        (*bankUpload)[index] = BankUpload{true, c.word2, c.word3,
                                          std::vector<std::optional<ElectricalPoint>>(count)};
        return ack();
    }
    case CMD_ELEC_POINT: {
        // The order is reversed compared with CMD_ELEC_BANK: the point is in the low byte and the
        // bank above it, so 0x0102 is point 2 of bank 1.
        const std::uint32_t index = c.word1 >> 8;
        const std::uint32_t point = c.word1 & 0xFF;
        if (!bankUpload || index > 1 || !(*bankUpload)[index].announced ||
            point >= (*bankUpload)[index].points.size())
            return refuse(kRefusedSequence);
        (*bankUpload)[index].points[point] =
            ElectricalPoint{static_cast<std::int32_t>(c.word2), static_cast<std::int32_t>(c.word3)};
        return ack();
    }
    case CMD_ELEC_COMMIT: {
        if (!bankUpload)
            return refuse(kRefusedSequence);
        // Both banks get the id after the present one. An overflow goes on to 1, because
        // buildFrame() treats id 0 as no table.
        std::uint32_t id = bankPair[0].tableId + 1;
        if (id == 0)
            id = 1;
        std::array<ElectricalBank, 2> pair;
        for (std::uint8_t k = 0; k < 2; ++k) {
            const BankUpload &u = (*bankUpload)[k];
            // Both banks have to be complete. Unlike the calibration commit, a refusal here
            // discards the upload.
            if (!u.announced || std::any_of(u.points.begin(), u.points.end(), [](const auto &p) { return !p; })) {
                bankUpload.reset();
                return refuse(kRefusedSequence);
            }
            std::vector<ElectricalPoint> points;
            for (const auto &p : u.points)
                points.push_back(*p);
            pair[k] = committedBank(k, u.rateMilliHz, std::move(points));
            pair[k].format = u.format;
        }
        bankUpload.reset();
        const std::optional<CommitKnob> fault = takeCommitFault(c.opcode);
        if (fault && fault->fault == CommitFault::Altered) {
            ElectricalPoint &first = pair[1].points.front();
            // Shifts one value by 1 nV, upwards only when it is at or below -250000000, so that
            // moving does not take it further down.
            first.nanovolts += first.nanovolts > -250'000'000 ? -1 : 1;
        }
        // With SameTableId the new contents keep the old id, which a host that compares ids alone
        // would take for the old pair.
        for (ElectricalBank &b : pair)
            b.tableId = fault && fault->fault == CommitFault::SameTableId ? bankPair[0].tableId : id;
        // Runs after the injected change, so it checks exactly what would be stored. On refusal
        // bankPair keeps its old contents.
        try {
            validateElectricalBanks(pair);
        } catch (const std::invalid_argument &) {
            return refuse(kRefusedSequence);
        }
        // The instrument takes a moment to store the tables: reads meanwhile
        // see the old pair with a commit pending.
        const int reads = fault && fault->fault == CommitFault::Pending ? fault->reads : initial.bankCommitReads;
        pendingBanks.reset();
        // A count of 0 stores the pair at once. Otherwise bankReply() counts the reads down and
        // puts the pair in place; a negative count leaves it pending.
        if (reads != 0)
            pendingBanks = PendingBanks{std::move(pair), reads};
        else
            bankPair = std::move(pair);
        return ack();
    }
    case CMD_ELEC_ABORT:
        // Also cancels a commit that was acknowledged but is still pending, so the old pair stays.
        bankUpload.reset();
        pendingBanks.reset();
        return ack();
    case CMD_PORTABLE_BEGIN:
        if (c.word1 != 1)
            return refuse(kRefusedArgument);
        // Word 2 is the CRC of the whole payload, which the commit compares with the bytes
        // received.
        portableUpload = PortableUpload{c.word2, {}, {}};
        return ack();
    case CMD_PORTABLE_CHUNK:
        if (!portableUpload || c.word1 >= portableUpload->received.size())
            return refuse(kRefusedSequence);
        // Word 1 is a chunk number and each chunk has 8 bytes, four from each word: chunk 3 fills
        // bytes 24 to 31.
        for (std::size_t i = 0; i < 4; ++i) {
            portableUpload->bytes[8 * c.word1 + i] = static_cast<std::uint8_t>(c.word2 >> (8 * i));
            portableUpload->bytes[8 * c.word1 + 4 + i] = static_cast<std::uint8_t>(c.word3 >> (8 * i));
        }
        portableUpload->received.set(c.word1);
        return ack();
    case CMD_PORTABLE_COMMIT: {
        // Needs each chunk to have arrived and the CRC to match. A failure discards the upload, so
        // the host has to begin again.
        const bool complete = portableUpload && portableUpload->received.all() &&
                              portableCrc(portableUpload->bytes) == portableUpload->crc;
        if (!complete) {
            portableUpload.reset();
            return refuse(kRefusedSequence);
        }
        PortablePayload bytes = portableUpload->bytes;
        portableUpload.reset();
        pendingPortable.reset();
        const std::optional<CommitKnob> fault = takeCommitFault(c.opcode);
        if (fault && fault->fault == CommitFault::Altered)
            bytes[120] ^= 1;  // the lowest bit of the first point's load
        // The payload is held back for the given number of reads, after which portableReply()
        // either stores or drops it. With 0 reads it is stored at once below.
        if (fault && (fault->fault == CommitFault::Pending || fault->fault == CommitFault::Failed) &&
            fault->reads != 0) {
            pendingPortable = PendingPortable{bytes, fault->fault == CommitFault::Failed, fault->reads};
            return ack();
        }
        portable = bytes;
        // The sequence number skips 0 when it wraps, because 0 is what a reply without a payload
        // reports.
        if (++portableSeq == 0)
            portableSeq = 1;
        return ack();
    }
    case CMD_PORTABLE_ABORT:
        portableUpload.reset();
        pendingPortable.reset();
        return ack();
    case CMD_TEDS_WRITE_CHUNK:
        // Word 1 is a byte offset here, not a chunk number, and must be a multiple of 8 inside the
        // buffer.
        if (c.word1 % 8 != 0 || c.word1 >= tedsUpload.size())
            return refuse(kRefusedArgument);
        for (std::size_t i = 0; i < 4; ++i) {
            tedsUpload[c.word1 + i] = static_cast<std::uint8_t>(c.word2 >> (8 * i));
            tedsUpload[c.word1 + 4 + i] = static_cast<std::uint8_t>(c.word3 >> (8 * i));
        }
        tedsChunks.set(c.word1 / 8);
        return ack();
    case CMD_TEDS_COMMIT: {
        const std::uint32_t length = c.word1;
        // The length has to be a whole number of 32-byte pages.
        if (length < 32 || length > tedsUpload.size() || length % 32 != 0)
            return refuse(kRefusedArgument);
        const std::span<const std::uint8_t> image(tedsUpload.data(), length);
        // Only the chunks inside the given length must have arrived: 64 bytes need chunks 0 to 7.
        // The CRC covers the same bytes.
        bool complete = portableCrc(image) == c.word2;
        for (std::size_t i = 0; i < length / 8; ++i)
            complete = complete && tedsChunks.test(i);
        // Cleared on success and on failure, so the next commit again needs all of its chunks
        // sent.
        tedsChunks.reset();
        if (!complete)
            return refuse(kRefusedSequence);
        teds = std::vector<std::uint8_t>(image.begin(), image.end());
        if (const auto fault = takeCommitFault(c.opcode); fault && fault->fault == CommitFault::Altered)
            teds->back() = static_cast<std::uint8_t>(~teds->back());  // a cell that did not take the write
        state.tedsPresent = true;
        return ack();
    }
    default:
        return refuse(kRefusedUnknown);
    }
}

void Instrument::deliver(std::uint8_t opcode, std::vector<Bytes> replies)
{
    if (replies.empty())
        return;
    if (const auto l = late.find(opcode); l != late.end()) {
        // The replies to one command share one due time and stay together. Both waiting threads
        // are woken because each may have chosen a later wake-up before this entry existed.
        scheduled.push_back({Clock::now() + l->second, std::move(replies)});
        outputChanged.notify_all();
        pacerWake.notify_all();
        return;
    }
    for (Bytes &r : replies)
        push(std::move(r));
    notifyOutput();
}

void Instrument::push(Bytes chunk)
{
    // outputBytes has to equal the total size of the queued chunks. hostRead() subtracts what it
    // takes, and the overflow and backlog limits rely on the sum.
    outputBytes += chunk.size();
    output.push_back(std::move(chunk));
}

void Instrument::notifyOutput()
{
    outputChanged.notify_all();
    if (listener)
        listener();
}

void Instrument::releaseDue(Clock::time_point now)
{
    if (scheduled.empty())
        return;
    // Stable: replies due at the same moment keep the order of their commands.
    const auto firstLater = std::stable_partition(scheduled.begin(), scheduled.end(),
                                                  [now](const Scheduled &s) { return s.due <= now; });
    if (firstLater == scheduled.begin())
        return;
    // Moved out before the erase, which would otherwise destroy the replies that are due.
    std::vector<Scheduled> due(std::make_move_iterator(scheduled.begin()), std::make_move_iterator(firstLater));
    scheduled.erase(scheduled.begin(), firstLater);
    if (now < quietUntil)
        return;  // lost to the silence
    // The partition leaves the replies in command order. If A was delayed by 50 ms and B by 10 ms
    // and both are now due, B has to go first.
    std::stable_sort(due.begin(), due.end(), [](const Scheduled &a, const Scheduled &b) { return a.due < b.due; });
    for (Scheduled &s : due)
        for (Bytes &f : s.frames)
            push(std::move(f));
    notifyOutput();
}

std::uint32_t Instrument::firmwareCode() const
{
    return versionCode(initial.major, initial.minor, initial.patch);
}

// Tells which commands the emulated firmware knows. An opcode not listed here is refused by
// execute() before perform() sees it, so a new command needs an entry in both places.
bool Instrument::offered(std::uint8_t opcode) const
{
    const std::uint32_t v = firmwareCode();
    switch (opcode) {
    case CMD_START_SAMPLING:
    case CMD_STOP_SAMPLING:
    case CMD_SET_SAMPLE_RATE:
    case CMD_SET_GAIN:
    case CMD_READ_TEDS:
    case CMD_GET_STATUS:
    case CMD_SET_EXCITATION:
    case CMD_CAL_BEGIN:
    case CMD_CAL_POINT:
    case CMD_CAL_COMMIT:
    case CMD_CAL_ABORT:
    case CMD_READ_CALIBRATION:
    case CMD_SET_WIRING:
    case CMD_WRITE_SENSOR:
    case CMD_READ_SENSOR:
    case CMD_WRITE_SENSOR_RANGE:
    case CMD_WRITE_DEVICE_SERIAL:
    case CMD_GET_VERSION:
        return true;
    case CMD_READ_CALIBRATION_EXT:
        return v >= versionCode(0, 17, 8);
    case CMD_ELEC_BEGIN:
    case CMD_ELEC_BANK:
    case CMD_ELEC_POINT:
    case CMD_ELEC_COMMIT:
    case CMD_READ_ELEC_BANK:
    case CMD_ELEC_ABORT:
    case CMD_STOP_KEEP_EXCITATION:
    case CMD_SET_ELECTRICAL_FORMAT:
        return v >= versionCode(0, 17, 11);
    case CMD_PORTABLE_BEGIN:
    case CMD_PORTABLE_CHUNK:
    case CMD_PORTABLE_COMMIT:
    case CMD_READ_PORTABLE_CHUNK:
    case CMD_PORTABLE_ABORT:
        return v >= versionCode(0, 17, 13);
    case CMD_READ_MEASUREMENT_TYPES:
        return initial.measurementProtocol >= 1;
    case CMD_READ_TEDS_PAGE:
        return v >= versionCode(0, 17, 17);
    case CMD_TEDS_WRITE_CHUNK:
    case CMD_TEDS_COMMIT:
        return v >= versionCode(0, 17, 18);
    default:
        return false;
    }
}

std::size_t Instrument::frameSize() const
{
    // Before 0.13.0 the header count means nothing and the host assumes 32.
    if (firmwareCode() < versionCode(0, 13, 0))
        return kSamplesPerFrame;
    // At 50000 mHz, 50 samples per second, each frame carries one sample, whatever the format.
    if (state.rateMilliHz < kLowRateLimitMilliHz)
        return 1;
    return electrical ? kElectricalSamplesPerFrame : kSamplesPerFrame;
}

// Resets the stream so that sequence numbers and the device clock begin at 0. The caller holds the
// lock and wakes the pacer afterwards.
void Instrument::startStreaming()
{
    state.running = true;
    nextSequence = 0;
    sampleCount = 0;
    frameCount = 0;
    sentCount = 0;
    lostCount = 0;
    lastFrame.clear();
    paceAnchor = Clock::now();
}

void Instrument::emitLocked(std::size_t count)
{
    if (!state.running || state.rateMilliHz == 0)
        return;
    // Read once, so one call treats all its frames alike even if the silence ends meanwhile.
    const bool quiet = Clock::now() < quietUntil;
    for (std::size_t i = 0; i < count; ++i) {
        // Built before deciding whether it is lost, so a lost frame still advances the sequence
        // number and the clock, and the host can see the gap.
        Bytes frame = buildFrame();
        if (dropRemaining > 0) {
            --dropRemaining;
            ++lostCount;
            continue;
        }
        if (quiet) {
            ++lostCount;
            continue;
        }
        // Keeps a host that has stopped reading from growing the queue without limit. Replies to
        // commands are not subject to this limit.
        if (outputBytes + frame.size() > kOutputLimit) {
            ++overflowCount;
            ++lostCount;
            continue;
        }
        lastFrame = frame;
        ++sentCount;
        push(std::move(frame));
    }
}

// The device clock runs in samples: sample k is complete at (k + 1) / rate
// seconds after the start, and a frame's timer is the completion time of its
// last sample in whole milliseconds.
Instrument::Bytes Instrument::buildFrame()
{
    const std::size_t n = frameSize();
    const double rateHz = state.rateMilliHz / 1000.0;
    // The same limit as in frameSize(), so bank 0 goes with the low rates and bank 1 with the
    // others.
    const std::uint8_t bankIndex = state.rateMilliHz < kLowRateLimitMilliHz ? 0 : 1;
    const ElectricalBank &table = bankPair[bankIndex];

    SampleFrame f;
    f.electrical = electrical;
    f.tableId = table.present ? table.tableId : 0;
    bool saturated = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Time comes from the running sample count, so the sine continues smoothly from one frame
        // to the next and does not depend on when the frame is built.
        const double t = static_cast<double>(sampleCount + i) / rateHz;
        const double value =
            dcCode + amplitudeCode * std::sin(2.0 * std::numbers::pi * frequencyHz * t);
        const double clamped = std::clamp(std::round(value), double{kMinCode}, double{kMaxCode});
        const auto code = static_cast<std::int32_t>(clamped);
        // A code at either end of the range sets the alarm flag for the whole frame.
        saturated = saturated || code == kMinCode || code == kMaxCode;
        f.samples[i] = code;
        if (!electrical)
            continue;
        // Without a table, or with a code outside it, the sample's bit in the mask stays 0 and
        // tells the host that its electrical value does not count.
        if (const auto nv = nanovoltsOf(table, code); nv && f.tableId != 0) {
            f.electricalValues[i] = *nv;
            f.validMask = static_cast<std::uint16_t>(f.validMask | (1u << i));
        }
    }
    // Advanced before the timer is computed, so that the timer refers to the end of this frame.
    sampleCount += n;
    ++frameCount;
    f.sequence = nextSequence++;
    // At 4800 samples per second the first 32-sample frame gives 32 * 1000000 / 4800000 = 6 ms and
    // the second 13 ms. Dividing the total each time keeps the rounding from adding up.
    f.deviceMillis = static_cast<std::uint32_t>(sampleCount * 1'000'000 / state.rateMilliHz);
    f.header = frames::sampleHeader(static_cast<std::uint8_t>(n), saturated);
    return frames::encodeSamples(f, bankIndex);
}

// Sets the anchor back by the time the samples so far represent: 9600 samples at 4800 per second
// put it 2 s before now. Pacing then continues from this point, with nothing to catch up.
void Instrument::anchorPace(Clock::time_point now)
{
    if (state.rateMilliHz == 0)
        return;
    const std::chrono::duration<double> ahead(static_cast<double>(sampleCount) * 1000.0 / state.rateMilliHz);
    paceAnchor = now - std::chrono::duration_cast<Clock::duration>(ahead);
}

void Instrument::startPacer()
{
    if (pacer.joinable())
        return;
    // Cleared before the thread exists, because pace() would return at once if it still saw the
    // flag from an earlier stop.
    pacerStop = false;
    pacer = std::thread(&Instrument::pace, this);
}

// Body of the pacer thread. It holds the lock except while waiting, and works out everything again
// after each wake-up, so an early or spurious one does no harm.
void Instrument::pace()
{
    std::unique_lock held(lock);
    while (!pacerStop) {
        const Clock::time_point now = Clock::now();
        releaseDue(now);
        const bool streaming = state.running && state.rateMilliHz != 0 && !gone;
        if (streaming) {
            const std::size_t before = output.size();
            if (flatOut) {
                // One frame at a time, so the backlog is checked before each. Frames that are
                // dropped do not fill the queue, and then the batch limit is what ends the loop.
                for (std::size_t i = 0; i < kFlatOutBatch && outputBytes < kFlatOutBacklog; ++i)
                    emitLocked(1);
            } else {
                const double elapsed = std::chrono::duration<double>(now - paceAnchor).count();
                const auto due = static_cast<std::uint64_t>(std::max(0.0, elapsed * state.rateMilliHz / 1000.0));
                const std::size_t n = frameSize();
                // Sends whole frames until the stream has caught up with the clock. After 10 ms at
                // 4800 per second 48 samples are due: one 32-sample frame goes out and 16 samples
                // wait. Lost frames also advance sampleCount, so the loop ends.
                while (sampleCount + n <= due)
                    emitLocked(1);
            }
            if (output.size() != before)
                notifyOutput();
        }
        // Stays at max() when nothing is timed; the thread then sleeps until a start, a late reply
        // or a stop notifies it.
        Clock::time_point wake = Clock::time_point::max();
        if (streaming)
            wake = now + kPaceInterval;
        for (const Scheduled &s : scheduled)
            wake = std::min(wake, s.due);
        if (wake == Clock::time_point::max())
            pacerWake.wait(held);
        else
            pacerWake.wait_until(held, wake);
    }
}

Instrument::Bytes Instrument::versionFrame() const
{
    Version v;
    v.major = initial.major;
    v.minor = initial.minor;
    v.patch = initial.patch;
    v.description = initial.description;
    v.model = initial.model;
    v.vendor = initial.vendor;
    // Taken from serialText, not from the configuration, because CMD_WRITE_DEVICE_SERIAL may have
    // changed it.
    v.serialNumber = serialText;
    v.measurementProtocol = initial.measurementProtocol;
    return frames::encodeVersion(v);
}

// State 1 while the gain and rate are those the table was saved at, 2 once
// they changed, 0 without a table.
Instrument::Bytes Instrument::calibrationFrame(bool extended) const
{
    CalibrationTable t;
    if (calibration) {
        t.state = calibration->gain == state.gain && calibration->rateMilliHz == state.rateMilliHz ? 1 : 2;
        t.direction = calibration->direction;
        t.gain = calibration->gain;
        t.rateMilliHz = calibration->rateMilliHz;
        t.points = calibration->points;
    }
    return frames::encodeCalibration(t, extended);
}

// The summary carries the first 64 bytes of the memory and the Basic TEDS
// fields decoded from its first 64 bits: manufacturer (bits 0-13), model
// (14-28), version letter (29-33, 1-26 for A-Z), version (34-39), serial
// (40-63). The firmware knows only plain memories, whose template starts at
// byte 8; for a paged one (its first 32 bytes sum to 0) it reports no
// template and the host finds it.
Instrument::Bytes Instrument::tedsFrame() const
{
    if (!teds || teds->empty())
        return frames::encodeTedsError(kTedsAbsent);
    frames::TedsSummary s;
    s.memoryFamily = teds->size() <= 32 ? 0x14 : 0x2D;
    s.image.assign(teds->begin(), teds->begin() + static_cast<std::ptrdiff_t>(std::min(teds->size(), kMaxTedsPayload)));
    if (teds->size() >= 8) {
        // Byte 0 becomes the lowest eight bits, so the bit positions below count from the start of
        // the memory.
        std::uint64_t basic = 0;
        for (std::size_t i = 0; i < 8; ++i)
            basic |= static_cast<std::uint64_t>((*teds)[i]) << (8 * i);
        s.manufacturerId = static_cast<std::uint16_t>(basic & 0x3FFF);
        s.modelNumber = static_cast<std::uint16_t>((basic >> 14) & 0x7FFF);
        const auto letter = static_cast<std::uint8_t>((basic >> 29) & 0x1F);
        // The letter is stored as a number: 3 becomes 'C'. Values outside 1 to 26 give 0.
        s.versionLetter = letter >= 1 && letter <= 26 ? static_cast<std::uint8_t>('A' + letter - 1) : 0;
        s.versionNumber = static_cast<std::uint8_t>((basic >> 34) & 0x3F);
        s.serialNumber = static_cast<std::uint32_t>(basic >> 40);
    }
    unsigned firstPage = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(teds->size(), 32); ++i)
        firstPage += (*teds)[i];
    const bool paged = teds->size() >= 32 && firstPage % 256 == 0;
    // Bytes 8 and 9 are read only if the memory has them, and the low two bits of byte 8 must be 0
    // before the template number is taken.
    if (!paged && teds->size() >= 10 && ((*teds)[8] & 0x03) == 0) {
        // The number spans two bytes: six bits from byte 8 and the low two bits of byte 9. Bytes
        // 0x84 and 0x00 give 33. The cast drops the other bits of byte 9.
        const auto id = static_cast<std::uint8_t>(((*teds)[8] >> 2) | ((*teds)[9] << 6));
        if (id >= 25 && id <= 43) {
            s.templateId = id;
            s.templateName = tedsTemplateName(id);
        }
    }
    return frames::encodeTedsSummary(s);
}

Instrument::Bytes Instrument::tedsPageFrame(std::uint16_t sequence, std::uint32_t page) const
{
    frames::TedsPageReply p;
    p.sequence = sequence;
    p.page = static_cast<std::uint8_t>(page);
    if (!teds || teds->empty()) {
        p.errorCode = kTedsAbsent;
        return frames::encodeTedsPage(p);
    }
    p.totalLength = static_cast<std::uint16_t>(teds->size());
    // Clamping both ends keeps the iterators inside the image. A 96-byte memory gives 64 bytes for
    // page 0 and 32 for page 1; a page past the end is empty but still reports the total length.
    const std::size_t from = std::min(teds->size(), kMaxTedsPayload * page);
    const std::size_t to = std::min(teds->size(), from + kMaxTedsPayload);
    p.data.assign(teds->begin() + static_cast<std::ptrdiff_t>(from), teds->begin() + static_cast<std::ptrdiff_t>(to));
    return frames::encodeTedsPage(p);
}

// The index must be 0 to 2, which perform() checks. Without a stored payload the chunk is marked
// absent, with sequence and commit state 0.
Instrument::Bytes Instrument::portableChunkFrame(std::uint32_t index) const
{
    if (!portable) {
        frames::PortableChunk c;
        c.index = static_cast<std::uint8_t>(index);
        c.present = 0;
        c.commitState = 0;
        c.sequence = 0;
        return frames::encodePortableChunk(c);
    }
    return frames::encodePortableChunks(*portable, portableSeq)[index];
}

// Returns the fault armed for this commit and removes it, so it affects one commit and a retry
// behaves normally.
std::optional<Instrument::CommitKnob> Instrument::takeCommitFault(std::uint8_t opcode)
{
    const auto f = commitFaults.find(opcode);
    if (f == commitFaults.end())
        return std::nullopt;
    const CommitKnob knob = f->second;
    commitFaults.erase(f);
    return knob;
}

// Byte 19 of the bank frame carries the commit state: 1 while a commit is
// pending, 2 once the stored pair is committed.
Instrument::Bytes Instrument::bankReply(std::uint32_t index)
{
    // The new pair is put in place by the read after the last counted one. With reads = 2, two
    // reads of either bank show the old pair and the third shows the new one.
    if (pendingBanks && pendingBanks->reads == 0) {
        bankPair = std::move(pendingBanks->pair);
        pendingBanks.reset();
    }
    if (!pendingBanks)
        return frames::encodeElectricalBank(bankPair[index]);
    // A negative count is not decremented and so does not reach 0: the commit stays pending.
    if (pendingBanks->reads > 0)
        --pendingBanks->reads;
    ElectricalBank old = bankPair[index];
    // Set on a copy, so the stored bank keeps its committed state.
    old.variant = 1;
    return frames::encodeElectricalBank(old);
}

Instrument::Bytes Instrument::portableReply(std::uint32_t index)
{
    if (pendingPortable && pendingPortable->reads == 0) {
        // A failed commit leaves the old payload and its sequence number as they were; the reads
        // after it report that payload as committed again.
        if (!pendingPortable->failed) {
            portable = pendingPortable->bytes;
            if (++portableSeq == 0)
                portableSeq = 1;
        }
        pendingPortable.reset();
    }
    if (!pendingPortable)
        return portableChunkFrame(index);
    if (pendingPortable->reads > 0)
        --pendingPortable->reads;
    // State 3 reports the failure and state 1 a commit in progress, each alongside the old payload
    // if there is one.
    const std::uint8_t commitState = pendingPortable->failed ? 3 : 1;
    if (portable)
        return frames::encodePortableChunks(*portable, portableSeq, commitState)[index];
    frames::PortableChunk c;
    c.index = static_cast<std::uint8_t>(index);
    c.present = 0;
    c.commitState = commitState;
    c.sequence = 0;
    return frames::encodePortableChunk(c);
}

// Turns a sensor description into memory contents for the emulated TEDS. The paged form is the
// encoded image as it is; the plain form leaves out the checksum bytes and ends after 64 bytes.
std::vector<std::uint8_t> bridgeTedsMemory(const TedsBridgeDescription &description, bool paged)
{
    const TedsImage image = encodeTedsBridgeImage(description);
    if (paged)
        return std::vector<std::uint8_t>(image.begin(), image.end());
    // Bytes 0-7, then the stream without the checksum bytes 8, 32, 64 and 96.
    std::vector<std::uint8_t> memory;
    // Index 0 is a multiple of 32 too, but it is data and is therefore kept by the condition
    // below.
    for (std::size_t i = 0; i < image.size() && memory.size() < kMaxTedsPayload; ++i)
        if (i != 8 && (i % 32 != 0 || i == 0))
            memory.push_back(image[i]);
    return memory;
}

namespace {

// Passes the transport calls straight to the emulated instrument. It shares ownership, so the
// instrument lives at least as long as the transport. A read waits for at most kReadWindow and
// returns empty if nothing came.
class MemoryTransport final : public Transport {
public:
    explicit MemoryTransport(std::shared_ptr<Instrument> target) : instrument(std::move(target)) {}

    void write(std::span<const std::uint8_t> bytes) override { instrument->hostWrite(bytes); }
    std::vector<std::uint8_t> read() override { return instrument->hostRead(kReadWindow); }

private:
    std::shared_ptr<Instrument> instrument;
};

}  // namespace

std::unique_ptr<Transport> connect(std::shared_ptr<Instrument> instrument)
{
    // Refused here, because the transport would otherwise dereference the null pointer on its
    // first read or write.
    if (!instrument)
        throw std::invalid_argument("An emulated instrument is required");
    return std::make_unique<MemoryTransport>(std::move(instrument));
}

}  // namespace tamrel::emulator
