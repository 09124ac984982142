// Acquisition on the RX7200: start, the sample-frame path with frame-loss
// detection and device-clock timestamps, voltage runs, and stop.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "protocol/commands.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

// The test is a strict less-than, so exactly 60 Hz already counts as the high rate and is expected
// to use bank 1.
constexpr double kLowRateHz = 60.0;         // below: one sample per frame, bank 0
// These bounds sit one code inside the signed 24-bit range, so a reading of -8388608 or 8388607
// counts as saturated and gets no voltage from the table.
constexpr std::int32_t kCodeLow = -8388607;  // codes outside are saturated readings
constexpr std::int32_t kCodeHigh = 8388606;

// The inputs of a and b must differ, because their difference is the divisor. An x outside them is
// extrapolated: through (0, 0) and (100, 2), x = 150 gives 3.
double lineThrough(const CalibrationPoint &a, const CalibrationPoint &b, double x)
{
    return a.value + (x - a.input) * (b.value - a.value) / (b.input - a.input);
}

bool settleAfterExcitation(std::uint32_t firmware)
{
    // Both ranges include their ends, 1.0.0 to 1.0.99 and 0.17.10 to 0.17.19, and rely on
    // versionCode growing with the version.
    return (firmware >= versionCode(1, 0, 0) && firmware <= versionCode(1, 0, 99)) ||
           (firmware >= versionCode(0, 17, 10) && firmware <= versionCode(0, 17, 19));
}

// Everything but the channel id, the samples and the companion.
void copyHeader(SampleBlock &to, const SampleBlock &from)
{
    to.firstIndex = from.firstIndex;
    to.sampleRate = from.sampleRate;
    // The flags are overwritten, not merged, so callers add their own flags after this copy.
    to.flags = from.flags;
    to.timeAnchor = from.timeAnchor;
    to.deviceCounter = from.deviceCounter;
    to.samplePeriod = from.samplePeriod;
}

// Replaces block's samples with first..last as T, reusing the vector it holds.
template <typename T, typename It>
void setSamples(SampleBlock &block, It first, It last)
{
    // If the block holds the other sample type, its vector is replaced and the reserved capacity
    // is lost. The range must not point into this block's own vector, since assign would then read
    // what it is overwriting.
    auto *values = std::get_if<std::vector<T>>(&block.samples);
    if (!values)
        values = &block.samples.emplace<std::vector<T>>();
    values->assign(first, last);
}

}  // namespace

std::shared_ptr<SampleBlock> BlockPool::make(const std::string &channelId) const
{
    // Capacity for a full frame is reserved here, so filling the block later with samples of the
    // same type needs no allocation.
    auto block = std::make_shared<SampleBlock>();
    block->channelId = channelId;
    if (kind == Kind::Codes)
        block->samples.emplace<std::vector<std::int32_t>>().reserve(kSamplesPerFrame);
    else
        block->samples.emplace<std::vector<double>>().reserve(kSamplesPerFrame);
    return block;
}

void BlockPool::prepare(std::size_t count, const std::string &channelId)
{
    // The pool only grows: blocks from an earlier run stay, and a pool already at this size is
    // left alone.
    count = std::min(count, kLimit);
    blocks.reserve(count);
    if (kind == Kind::Codes)
        lent.reserve(2 * count);  // a read takes at most two blocks a frame
    while (blocks.size() < count)
        blocks.push_back(make(channelId));
}

// Searches once round the pool from next for a block nobody else holds. The caller must set the
// channel id and the samples, which may still be those of the previous use.
std::shared_ptr<SampleBlock> BlockPool::take()
{
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        // Wraps the index without a modulo: with 4 blocks, next = 3 and k = 2, the slot is 3 + 2 -
        // 4 = 1.
        const std::size_t at = next + k < blocks.size() ? next + k : next + k - blocks.size();
        // A count of 1 means only the pool holds the block. A reader's list, or a raw block's
        // companion pointer, keeps it from being reused.
        if (blocks[at].use_count() != 1)
            continue;
        next = at + 1 < blocks.size() ? at + 1 : 0;
        SampleBlock &block = *blocks[at];
        block.firstIndex = 0;
        block.sampleRate = SampleRate{};
        block.flags = 0;
        block.timeAnchor.reset();
        block.deviceCounter.reset();
        block.samplePeriod.reset();
        block.companion.reset();
        lend(at);
        return blocks[at];
    }
    // Every pooled block is in use. The new one joins the pool while there is room; beyond kLimit
    // it belongs to the caller alone and is freed with the last reference.
    auto fresh = make(std::string());
    if (blocks.size() < kLimit) {
        blocks.push_back(fresh);
        lend(blocks.size() - 1);
    }
    return fresh;
}

void BlockPool::lend(std::size_t at)
{
    // For the other kind the list stays empty, and beginRead merely resets next.
    if (kind == Kind::Codes)  // only blocks of codes carry companions
        lent.push_back(at);
}

// A raw block that has come back still points at its voltage companion and would keep it busy in
// the other pool. Dropping that pointer here frees the companion for reuse. Blocks still held
// outside keep theirs and stay listed for a later read.
void BlockPool::beginRead() noexcept
{
    std::size_t kept = 0;
    for (const std::size_t at : lent) {
        if (blocks[at].use_count() == 1)
            blocks[at]->companion.reset();
        else
            lent[kept++] = at;
    }
    // The kept entries were compacted in place, so this only shrinks the list and cannot allocate.
    lent.resize(kept);
    next = 0;
}

double Source::secondsSinceStart(HostClock::TimePoint t) const
{
    return std::chrono::duration<double>(t - startTime).count();
}

void Source::start()
{
    if (streaming)
        throw std::logic_error("RX7200 已在采集");
    if (stopUnconfirmed) {
        // The previous run's stop was never acknowledged: the instrument may
        // still be streaming. Stop it first.
        stop();
        if (stopUnconfirmed)
            throw std::runtime_error(kStopNotConfirmed);
    }
    // Frames left over from before this call must not be mixed with the replies and samples that
    // follow.
    clearReceived();
    deferredFailure = nullptr;
    readSettings();
    if (caps.electricalData)
        request(CMD_SET_ELECTRICAL_FORMAT, FRAME_ACK, 1);
    if (!status.adcReady || status.running)
        throw std::runtime_error("ADC 未就绪或设备已被其他会话启动");

    clearReceived();
    // Blocks for the largest read, made before the stream flows: one per
    // frame, and a voltage companion for each on electrical firmware.
    rawBlocks.prepare(kFramesPerRead, primary.id);
    if (caps.electricalData)
        voltageBlocks.prepare(kFramesPerRead, companion.id);
    const SampleRate rate = primary.settings.sampleRate;
    const double perFrame = static_cast<double>(caps.electricalData ? kElectricalSamplesPerFrame : kSamplesPerFrame);
    // The pause pays off only if at least one more frame arrives during it. At 1000 Hz with 10
    // samples a frame, 100 frames arrive each second, so the pause would have to last 10 ms or
    // more. The zero tests come first so that an unset rate never reaches the division.
    pauseAfterPartialRead = rate.numerator != 0 && rate.denominator != 0 &&
                            rate.hertz() / perFrame * std::chrono::duration<double>(kPartialReadPause).count() >= 1.0;
    tracker.reset();
    sampleIndex = 0;
    deviceTimeSeen = false;
    previousDeviceMillis = 0;
    deviceElapsedMs = 0;
    hostOffset = 0.0;
    nextBlockStart = 0.0;
    clockRatio = 1.0;
    // Set before any command goes out: stop() returns at once when neither streaming nor
    // stopUnconfirmed is set, so the catch below would otherwise stop nothing.
    setStreaming(true);
    try {
        // The settling time is spent only when this call switches the excitation on. A bridge kept
        // powered after the previous run starts without the wait.
        if (!status.excitationOn) {
            request(CMD_SET_EXCITATION, FRAME_ACK, 1);
            status.excitationOn = true;
            if (settleAfterExcitation(firmware))
                clock->sleepFor(kExcitationSettle);
        }
        request(CMD_START_SAMPLING, FRAME_ACK);
    } catch (...) {
        // stop() is noexcept, so the exception that caused the failure is the one the caller sees.
        stop();
        throw;
    }
    // Taken after the start is acknowledged. It is the zero of the block times, and the silence
    // limit also counts from here.
    startTime = clock->now();
    lastValidTime = startTime;
}

BlockList Source::read()
{
    BlockList out;
    readInto(out);
    return out;
}

// Delivers what has arrived and holds back a failure while there are blocks to hand over. The next
// call then finds nothing new and throws it, and goes on throwing until stop() or start() clears
// it.
void Source::readInto(BlockList &out)
{
    out.clear();
    if (!streaming)
        return;
    // Room for the blocks of the largest read: a raw block and its voltage
    // companion per frame. Only the first call on a list allocates.
    out.reserve(2 * kFramesPerRead);
    // Raw blocks returned by the reader release their voltage companions here, before any block is
    // taken for this read.
    rawBlocks.beginRead();
    voltageBlocks.beginRead();
    if (!deferredFailure) {
        try {
            receive();
            const std::size_t got = engine.lastReadSize();
            // Less than one sample frame came in, so a short wait lets the rest arrive and be
            // delivered in this call.
            if (pauseAfterPartialRead && got > 0 && got < kSamplesLength) {
                clock->sleepFor(kPartialReadPause);
                receive();
            }
        } catch (...) {
            // Frames that arrived before the failure are delivered first.
            deferredFailure = std::current_exception();
        }
    }
    // Every frame handled in this call shares one arrival time, which timeBlock compares with the
    // device clock.
    const HostClock::TimePoint now = clock->now();
    FrameQueue &received = engine.received();
    try {
        while (!received.empty()) {
            // Used where it lies in the queue, then let go, even when it throws.
            struct PopFront {
                FrameQueue &queue;
                ~PopFront() { queue.pop_front(); }
            } pop{received};
            const Frame &frame = received.front();
            // Other frame kinds are dropped by the guard above and leave lastValidTime alone, so
            // they do not put off the silence error.
            if (frame.kind() != FRAME_SAMPLES && frame.kind() != FRAME_SAMPLES_ELECTRICAL)
                continue;
            appendFrameBlocks(frame, out, now);
            lastValidTime = now;
        }
    } catch (...) {
        if (out.empty())
            throw;
        deferredFailure = std::current_exception();
        // Frames behind the bad one are discarded, so the next call reports the failure instead of
        // decoding past it.
        received.clear();
        return;
    }
    if (deferredFailure && out.empty())
        std::rethrow_exception(deferredFailure);
    if (out.empty() && now - lastValidTime > kSilenceLimit)
        throw std::runtime_error("RX7200 连续 5 秒未收到有效采样");
}

void Source::appendFrameBlocks(const Frame &frame, BlockList &out, HostClock::TimePoint now)
{
    const SampleFrame decoded = decodeSamples(frame);
    if (decoded.electrical != caps.electricalData)
        throw std::runtime_error("RX7200采样格式与协商不一致");
    const bool lowRate = primary.settings.sampleRate.hertz() < kLowRateHz;
    if (decoded.electrical) {
        // Byte 134 carries the bank number. The table id is compared with bank 0 only, because
        // both banks must share one id.
        const std::uint8_t bankIndex = frame[134];
        if (bankIndex != (lowRate ? 0 : 1) || decoded.tableId != banks[0].tableId)
            throw std::runtime_error("RX7200电气数据的组号/表版本与配置快照不一致");
    }
    const std::size_t n = caps.packetCounts ? decoded.count : kSamplesPerFrame;
    const std::uint32_t lost = tracker.observe(decoded.sequence);
    // When packets carry their own counts, a lost frame may have held any number of samples, so
    // the index cannot be mended and the run ends. Without counts every frame is full, and the
    // index simply moves on by whole frames.
    if (lost > 0 && caps.packetCounts)
        throw std::runtime_error("RX7200 采样帧丢失 " + std::to_string(lost) + " 帧（收到序号 " +
                                 std::to_string(decoded.sequence) + "，设备计时 " +
                                 std::to_string(decoded.deviceMillis) + " ms），无法恢复准确样本数");
    sampleIndex += static_cast<std::uint64_t>(kSamplesPerFrame) * lost;

    std::shared_ptr<SampleBlock> block = rawBlocks.take();
    block->channelId = primary.id;
    block->firstIndex = sampleIndex;
    block->sampleRate = primary.settings.sampleRate;
    block->deviceCounter = decoded.deviceMillis;
    // Must run before sampleIndex grows by n: the timing uses it as the number of samples ahead of
    // this block.
    if (caps.packetCounts)
        timeBlock(*block, decoded, n, now);
    block->flags = decoded.alarm() ? kSampleAlarm : 0u;
    const auto codes = decoded.samples.begin();
    if (lost > 0) {
        // Frames were lost (older firmware counts them on): the gap lies just
        // before the first sample of this frame, so only that sample says so.
        std::shared_ptr<SampleBlock> first = rawBlocks.take();
        first->channelId = block->channelId;
        copyHeader(*first, *block);
        first->flags |= kSampleGap;
        setSamples<std::int32_t>(*first, codes, codes + 1);
        out.push_back(std::move(first));
        // The first sample went out alone, so the rest starts one later: a frame at index 700
        // gives one block at 700 and one at 701.
        block->firstIndex += 1;
        setSamples<std::int32_t>(*block, codes + 1, codes + static_cast<std::ptrdiff_t>(n));
        out.push_back(std::move(block));
        sampleIndex += n;
        return;
    }
    setSamples<std::int32_t>(*block, codes, codes + static_cast<std::ptrdiff_t>(n));
    if (caps.electricalData)
        appendVoltageRuns(std::move(block), decoded, n, out);
    else
        out.push_back(std::move(block));
    sampleIndex += n;
}

void Source::timeBlock(SampleBlock &block, const SampleFrame &frame, std::size_t n, HostClock::TimePoint now)
{
    const double hz = block.sampleRate.hertz();
    const bool lowRate = hz < kLowRateHz;
    if (lowRate && n != 1)
        throw std::runtime_error("RX7200 低速采样包的有效点数异常，无法确定样点时间");
    if (deviceTimeSeen) {
        // The unsigned subtraction survives the counter's wrap: from 4294967290 to 4 gives 10.
        // Read as signed, a step back turns negative. A zero step is accepted only at the high
        // rate, where two frames may fall in the same millisecond.
        const auto delta = static_cast<std::int32_t>(frame.deviceMillis - previousDeviceMillis);
        if (delta < 0 || (delta == 0 && lowRate))
            throw std::runtime_error("RX7200 设备时间戳重复或倒退，采集已中断");
        deviceElapsedMs += static_cast<std::uint64_t>(delta);
    } else {
        // The first frame ties the device clock to the host clock; later times are device time
        // counted from this offset.
        hostOffset = secondsSinceStart(now);
    }
    previousDeviceMillis = frame.deviceMillis;
    deviceTimeSeen = true;

    const double k = static_cast<double>(deviceElapsedMs) / 1000.0;
    if (k >= 1.0) {
        const double r = (secondsSinceStart(now) - hostOffset) / k;
        // Ratios more than 5 % off are taken as delivery delay, not drift. The others move the
        // estimate by a hundredth of the difference, so r = 1.01 takes 1.0 to 1.0001 and one late
        // read hardly shows.
        if (r > 0.95 && r < 1.05)
            clockRatio += (r - clockRatio) * 0.01;
    }
    const double t = hostOffset + k * clockRatio;
    const double count = static_cast<double>(n);
    if (lowRate) {
        block.timeAnchor = t;
        nextBlockStart = t + count / hz;
        return;
    }
    // The average spacing since the first frame, once there is enough to measure: 1000 earlier
    // samples over 1 s give 1 ms. Until then the nominal rate is used.
    const double interval = deviceElapsedMs > 9 && sampleIndex != 0
                                ? k * clockRatio / static_cast<double>(sampleIndex)
                                : 1.0 / hz;
    // A block never starts before the end predicted for the previous one, so timestamps do not run
    // backwards when t comes out early.
    const double s = std::max(nextBlockStart, t);
    block.timeAnchor = s;
    // A lead over t is worked off across about eight blocks by shortening the period. With a 1 ms
    // interval, 10 samples and a 4 ms lead, it is 1 - 4 / 80 = 0.95 ms. The floor of a quarter
    // interval keeps the period positive however large the lead.
    block.samplePeriod = std::max(interval - (s - t) / (8.0 * count), 0.25 * interval);
    nextBlockStart = s + *block.samplePeriod * count;
}

// Gives each sample a voltage and a reason flag, then cuts the frame into runs of equal reason,
// since flags apply to a whole block. Each run goes out as a raw block followed by its voltage
// block. A frame with n = 0 adds nothing.
void Source::appendVoltageRuns(std::shared_ptr<SampleBlock> block, const SampleFrame &frame, std::size_t n,
                               BlockList &out)
{
    const std::optional<ElectricalCalibration> &table = companion.electricalCalibration;
    // The table holds only for the gain it was made at and, unless it is rate independent, for the
    // present rate. Two points are the least that define a line.
    const bool usable = table && table->points.size() >= 2 && table->gain == primary.settings.gain &&
                        (companion.electricalRateIndependent || table->rateMilliHz == status.rateMilliHz) &&
                        !frame.alarm();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    std::array<double, kSamplesPerFrame> values{};
    std::array<std::uint32_t, kSamplesPerFrame> reasons{};
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t c = frame.samples[k];
        // The instrument's own value wins whenever its valid bit is set and the frame carries no
        // alarm.
        if (k < kElectricalSamplesPerFrame && (frame.validMask >> k & 1u) && !frame.alarm()) {
            values[k] = static_cast<double>(frame.electricalValues[k]);
            reasons[k] = 0;
        } else if (c >= kCodeLow && c <= kCodeHigh && usable) {
            const auto &p = table->points;
            const double x = static_cast<double>(c);
            // Relies on the points being in ascending order of input. Beyond either end the
            // nearest two points are extended and the value is flagged as out of range.
            if (x < p.front().input) {
                values[k] = lineThrough(p[0], p[1], x) * 1000.0;
                reasons[k] = kSampleOutOfRange;
            } else if (x > p.back().input) {
                values[k] = lineThrough(p[p.size() - 2], p[p.size() - 1], x) * 1000.0;
                reasons[k] = kSampleOutOfRange;
            } else {
                // The code lies within the table, yet the instrument did not mark its value valid,
                // so no voltage is made up for it.
                values[k] = kNaN;
                reasons[k] = kSampleNotFinite;
            }
        } else {
            values[k] = kNaN;
            reasons[k] = kSampleNotFinite;
        }
    }

    const auto &raw = std::get<std::vector<std::int32_t>>(block->samples);
    std::size_t a = 0;
    // Reasons 0, 0, R, 0 give the runs [0, 2), [2, 3) and [3, 4).
    while (a < n) {
        std::size_t b = a + 1;
        while (b < n && reasons[b] == reasons[a])
            ++b;
        std::shared_ptr<SampleBlock> rawRun;
        if (a == 0 && b == n) {
            // One reason for the whole frame: the block itself is passed on without copying
            // samples.
            rawRun = block;
        } else {
            // block is still held here, so the pool cannot hand it out again and raw stays valid
            // while it is copied from.
            rawRun = rawBlocks.take();
            rawRun->channelId = block->channelId;
            copyHeader(*rawRun, *block);
            rawRun->firstIndex = block->firstIndex + a;
            if (block->timeAnchor)
                rawRun->timeAnchor = block->secondsAt(a);
            setSamples<std::int32_t>(*rawRun, raw.begin() + static_cast<std::ptrdiff_t>(a),
                                     raw.begin() + static_cast<std::ptrdiff_t>(b));
        }
        std::shared_ptr<SampleBlock> voltage = voltageBlocks.take();
        voltage->channelId = companion.id;
        copyHeader(*voltage, *rawRun);
        // The reason goes on the voltage block only; the raw codes keep just the flags of their
        // frame.
        voltage->flags |= reasons[a];
        setSamples<double>(*voltage, values.begin() + static_cast<std::ptrdiff_t>(a),
                           values.begin() + static_cast<std::ptrdiff_t>(b));
        rawRun->companion = voltage;
        out.push_back(std::move(rawRun));
        out.push_back(std::move(voltage));
        a = b;
    }
}

void Source::stop() noexcept
{
    // A stop that was never acknowledged is tried again, streaming or not.
    if (!streaming && !stopUnconfirmed)
        return;
    setStreaming(false);
    deferredFailure = nullptr;
    // Sample frames keep arriving until the instrument has taken the stop, so
    // a partial frame held by the decoder stays: dropping it would cut the
    // stream mid-frame, and the acknowledgement behind it could not be found.
    // After a failed command the stream is drained, which also brings the
    // decoder back in step before the command is sent again.
    if (preheatEnabled.load() && caps.electricalData) {
        // Samples not yet read are given up once a stop is asked for.
        engine.received().clear();
        Sent stopped = send(CMD_STOP_KEEP_EXCITATION);
        if (stopped == Sent::Failed) {
            engine.drain();
            stopped = send(CMD_STOP_KEEP_EXCITATION);
        }
        if (stopped == Sent::Acknowledged) {
            stopUnconfirmed = false;
            status.running = false;
            status.excitationOn = true;
            engine.drain();
            return;
        }
        // Keeping the excitation did not work, so the setting is switched off and the ordinary
        // stop follows, which also turns the excitation off.
        preheatEnabled = false;
    }
    engine.received().clear();
    Sent stopped = send(CMD_STOP_SAMPLING);
    if (stopped == Sent::Failed) {
        engine.drain();
        stopped = send(CMD_STOP_SAMPLING);
    }
    // An instrument that is gone streams no more; one that did not take the
    // stop may, and the next start, stop or close tries again.
    stopUnconfirmed = stopped == Sent::Failed;
    status.running = stopUnconfirmed;
    // A port that is gone counts as switched off too; only a failed command leaves the recorded
    // state as it was.
    if (send(CMD_SET_EXCITATION, 0) != Sent::Failed)
        status.excitationOn = false;
    engine.drain();
}

// Turns the exceptions of request into a result, so that stop() can stay noexcept and a catch
// block can send an abort without losing the error it is about to rethrow.
Source::Sent Source::send(std::uint8_t opcode, std::uint32_t word1) noexcept
{
    try {
        request(opcode, FRAME_ACK, word1);
        return Sent::Acknowledged;
    } catch (const std::exception &e) {
        return portGone(e) ? Sent::PortGone : Sent::Failed;
    } catch (...) {
        return Sent::Failed;
    }
}

}  // namespace tamrel::rx7200
