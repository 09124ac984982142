// The request/response engine through which every exchange with an RX7200
// goes: the frame decoder, the queue of received frames, the command sequence
// and the reply deadline. The connected driver and the operations on a bare
// transport (the factory serial write, recovery) share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "protocol/framing.h"
#include "transport/serial.h"
#include "transport/transport.h"

namespace tamrel::rx7200 {

inline constexpr std::size_t kRxQueueLimit = 4096;  // frames
// Sample frames one read of the serial port can complete: its largest read
// and the partial frame before it. The engine's buffers are sized for it up
// front, so a burst after a stall does not grow them mid-stream.
inline constexpr std::size_t kFramesPerRead = kReadChunk / kSamplesLength + 1;
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{2000};
// Longest a drain reads a stream that does not go quiet. What an instrument
// still sends after taking a stop is gone within a few reads.
inline constexpr std::chrono::milliseconds kDrainLimit{250};

inline constexpr const char *kReplyTimedOut = "RX7200 应答超时，请检查 USB 连接或设备是否被占用";

// The host's monotonic clock as the driver sees it. Tests replace it to let
// time pass without waiting for it.
class HostClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~HostClock() = default;
    virtual TimePoint now() const;
    // Sleeps the whole duration, resuming after signals.
    virtual void sleepFor(std::chrono::nanoseconds duration) const;
};

// The engine's failures are plain std::runtime_error, told apart by their text.
bool replyTimedOut(const std::exception &e) noexcept;
bool commandRefused(const std::exception &e) noexcept;

// The queue of received frames: first in, first out, with removal from the
// middle for replies found among sample frames. A ring over storage that only
// grows, so steady streaming queues and takes frames without allocating.
class FrameQueue {
public:
    bool empty() const noexcept { return count == 0; }
    std::size_t size() const noexcept { return count; }
    Frame &front() noexcept { return slots[head]; }
    Frame &operator[](std::size_t at) noexcept { return slots[slot(at)]; }
    void push_back(Frame &&frame);
    void pop_front() noexcept;
    // Removes the frame at position `at`; the frames behind it move up.
    void erase(std::size_t at) noexcept;
    void clear() noexcept;
    // Room for `frames` frames without growing; never shrinks.
    void reserve(std::size_t frames);

private:
    std::size_t slot(std::size_t at) const noexcept { return (head + at) % slots.size(); }

    std::vector<Frame> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};

class RequestEngine {
public:
    RequestEngine(Transport &transport, std::shared_ptr<const HostClock> clock);

    // One transport read; the complete frames found join the queue in stream
    // order. Frames completed before a decoder error are queued before the
    // error is rethrown. Throws "RX7200 接收队列溢出" past kRxQueueLimit frames.
    void receive();

    // Sends one command and waits for its reply: the acknowledgement itself
    // when expectKind is FRAME_ACK, otherwise the first frame of expectKind.
    // Whatever has been received is scanned before the deadline is looked at,
    // so a reply brought by the last read before the deadline counts. Throws
    // on a refusal ("RX7200 拒绝命令 <opcode>，错误码 <status>"), a time-out
    // (kReplyTimedOut), and what receive() throws.
    Frame request(std::uint8_t opcode, std::uint8_t expectKind, std::uint32_t word1 = 0, std::uint32_t word2 = 0,
                  std::uint32_t word3 = 0, std::chrono::milliseconds timeout = kDefaultReplyTimeout);

    // Reads until a read brings nothing (the stream is quiet) or `limit` has
    // passed, then empties the queue and the decoder. Returns true when the
    // stream went quiet; false when it kept flowing or the port failed.
    bool drain(std::chrono::milliseconds limit = kDrainLimit) noexcept;

    // Empties the queue and the decoder's partial frame.
    void clear() noexcept;

    FrameQueue &received() noexcept { return queue; }
    // Bytes the last read brought.
    std::size_t lastReadSize() const noexcept { return readBytes.size(); }
    std::uint16_t sequence() const noexcept { return requestSequence; }
    const HostClock &clock() const noexcept { return *hostClock; }

    // While true, sample frames survive a request's scan (acquisition runs
    // and reads them from the front of the queue).
    bool keepSampleFrames = false;

private:
    // Looks for the reply among the frames received; true with `reply` set
    // when found. Drops what no one will want.
    bool scan(std::uint8_t opcode, std::uint16_t seq, std::uint8_t expectKind, bool &accepted, Frame &reply);

    Transport &transport;
    std::shared_ptr<const HostClock> hostClock;
    FrameDecoder decoder;
    FrameQueue queue;
    // Kept between reads so that their capacity is reused; sized for the
    // largest read of the serial port (kReadChunk, kFramesPerRead).
    std::vector<std::uint8_t> readBytes;
    std::vector<Frame> decoded;
    std::uint16_t requestSequence = 0;
};

}  // namespace tamrel::rx7200
