/*
 * Turns the transport's byte stream into answered commands. request() writes a command, then
 * alternates between scan(), which searches the queue for the reply, and receive(), which makes
 * one read and queues the frames the decoder completes. These calls share one queue and one read
 * buffer without locking, so they must not overlap. drain() discards what is still arriving and
 * leaves the next request an empty queue and decoder.
 */
#include "rx7200/request_engine.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/commands.h"

namespace tamrel::rx7200 {

namespace {

constexpr const char *kQueueOverflow = "RX7200 接收队列溢出";
// A drain also stops after this many reads that brought bytes, so that it ends
// even on a clock that does not move.
constexpr int kDrainReadLimit = 4096;

constexpr std::string_view kRefusalPrefix = "RX7200 拒绝命令 ";

// commandRefused() recognises this error by its prefix alone, so the text must keep starting with
// it.
std::runtime_error refusal(std::uint8_t opcode, std::uint8_t code)
{
    return std::runtime_error(std::string(kRefusalPrefix) + std::to_string(opcode) + "，错误码 " +
                              std::to_string(code));
}

}  // namespace

HostClock::TimePoint HostClock::now() const
{
    return std::chrono::steady_clock::now();
}

void HostClock::sleepFor(std::chrono::nanoseconds duration) const
{
    if (duration <= std::chrono::nanoseconds::zero())
        return;
    // 1.5 s becomes 1 second and 500000000 ns, because nanosleep rejects a nanosecond part of a
    // full second or more.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{static_cast<std::time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    // After a signal nanosleep leaves the unslept time in `remaining`, and the next turn sleeps
    // just that. Any other error ends the loop.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool replyTimedOut(const std::exception &e) noexcept
{
    return std::string_view(e.what()) == kReplyTimedOut;
}

bool commandRefused(const std::exception &e) noexcept
{
    return std::string_view(e.what()).starts_with(kRefusalPrefix);
}

RequestEngine::RequestEngine(Transport &port, std::shared_ptr<const HostClock> clock)
    : transport(port), hostClock(clock ? std::move(clock) : std::make_shared<const HostClock>())
{
    readBytes.reserve(kReadChunk);
    decoded.reserve(kFramesPerRead);
    queue.reserve(kFramesPerRead);
}

void FrameQueue::reserve(std::size_t frames)
{
    if (frames <= slots.size())
        return;
    // Frames are moved over in queue order, so the ring starts at slot 0 again. With 4 slots, head
    // 3 and count 2, slots 3 and 0 become 0 and 1.
    std::vector<Frame> grown(frames);
    for (std::size_t k = 0; k < count; ++k)
        grown[k] = std::move(slots[slot(k)]);
    slots.swap(grown);
    head = 0;
}

void FrameQueue::push_back(Frame &&frame)
{
    if (count == slots.size())
        reserve(std::max<std::size_t>(16, 2 * slots.size()));
    slots[slot(count)] = std::move(frame);
    ++count;
}

// Needs a non-empty queue, as count would wrap round below zero.
void FrameQueue::pop_front() noexcept
{
    slots[head] = Frame();
    // An emptied queue starts again at the first slot, which the next frames
    // then find still in the cache.
    head = --count == 0 ? 0 : (head + 1) % slots.size();
}

// Needs at < size(). Later frames shift one by one, so the cost grows with the number behind the
// removed one.
void FrameQueue::erase(std::size_t at) noexcept
{
    for (std::size_t k = at; k + 1 < count; ++k)
        slots[slot(k)] = std::move(slots[slot(k + 1)]);
    slots[slot(count - 1)] = Frame();
    --count;
}

void FrameQueue::clear() noexcept
{
    for (std::size_t k = 0; k < count; ++k)
        slots[slot(k)] = Frame();
    head = 0;
    count = 0;
}

void RequestEngine::receive()
{
    transport.readInto(readBytes);
    if (readBytes.empty())
        return;
    decoded.clear();
    std::exception_ptr broken;
    try {
        decoder.feed(readBytes, decoded);
    } catch (...) {
        // Frames that arrived intact before the break are queued first.
        broken = std::current_exception();
    }
    for (Frame &frame : decoded) {
        // A frame that would be number 4097 throws, which bounds the memory used when nobody takes
        // frames out.
        if (queue.size() >= kRxQueueLimit)
            throw std::runtime_error(kQueueOverflow);
        queue.push_back(std::move(frame));
    }
    decoded.clear();
    if (broken)
        std::rethrow_exception(broken);
}

bool RequestEngine::scan(std::uint8_t opcode, std::uint16_t seq, std::uint8_t expectKind, bool &accepted,
                         Frame &reply)
{
    for (std::size_t at = 0; at < queue.size();) {
        Frame &frame = queue[at];
        const std::uint8_t kind = frame.kind();
        const bool answer = kind == FRAME_ACK || kind == FRAME_REFUSAL;
        // Opcode and sequence must both match, so a late acknowledgement of an earlier command is
        // not taken for this one. It falls through and is dropped below.
        if (answer && !accepted && frame[1] == opcode && readU16(frame.bytes(), 4) == seq) {
            Frame ack = std::move(frame);
            queue.erase(at);
            if (kind == FRAME_REFUSAL || ack[2] != 0)
                throw refusal(opcode, ack[2]);
            if (expectKind == FRAME_ACK) {
                reply = std::move(ack);
                return true;
            }
            accepted = true;  // the data reply is still to come
            continue;
        }
        // Data frames are matched by kind alone, and one that comes ahead of its acknowledgement
        // is accepted too.
        if (!answer && kind == expectKind) {
            reply = std::move(frame);
            queue.erase(at);
            return true;
        }
        if (keepSampleFrames && (kind == FRAME_SAMPLES || kind == FRAME_SAMPLES_ELECTRICAL))
            ++at;  // kept for the acquisition path
        else
            queue.erase(at);
    }
    return false;
}

Frame RequestEngine::request(std::uint8_t opcode, std::uint8_t expectKind, std::uint32_t word1, std::uint32_t word2,
                             std::uint32_t word3, std::chrono::milliseconds timeout)
{
    const std::uint16_t seq = ++requestSequence;
    transport.write(command(opcode, seq, word1, word2, word3));
    // The time-out starts after the write, so a slow write does not shorten the wait for the
    // reply.
    const HostClock::TimePoint deadline = hostClock->now() + timeout;
    bool accepted = false;
    Frame reply;
    for (;;) {
        if (scan(opcode, seq, expectKind, accepted, reply))
            return reply;
        if (hostClock->now() >= deadline)
            throw std::runtime_error(kReplyTimedOut);
        receive();
    }
}

bool RequestEngine::drain(std::chrono::milliseconds limit) noexcept
{
    bool quiet = false;
    try {
        const HostClock::TimePoint end = hostClock->now() + limit;
        for (int reads = 0; reads < kDrainReadLimit; ++reads) {
            transport.readInto(readBytes);
            if (readBytes.empty()) {
                quiet = true;
                break;
            }
            // The limit is looked at only after a read that brought bytes, so even a limit of zero
            // makes one read.
            if (hostClock->now() >= end)
                break;
        }
    } catch (...) {
        // The port may be gone; there is nothing left to drain then.
    }
    clear();
    return quiet;
}

void RequestEngine::clear() noexcept
{
    queue.clear();
    decoder.clear();
}

}  // namespace tamrel::rx7200
