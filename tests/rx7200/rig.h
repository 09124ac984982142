// A driver under test: an emulated instrument behind an in-memory transport
// that the test can tap, and a host clock that moves only when told to.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frames/frame_encoders.h"
#include "instrument.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "rx7200/source.h"

namespace tamrel::testing {

// Time passes only through advance(), and by `step` each time the driver
// looks at it, so reply time-outs run out after a bounded number of polls.
class ManualClock : public rx7200::HostClock {
public:
    TimePoint now() const override
    {
        std::lock_guard lock(mutex);
        current += step;
        return current;
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        std::lock_guard lock(mutex);
        current += d;
        slept += d;
    }
    void advance(std::chrono::nanoseconds d)
    {
        std::lock_guard lock(mutex);
        current += d;
    }
    void setStep(std::chrono::nanoseconds d)
    {
        std::lock_guard lock(mutex);
        step = d;
    }
    std::chrono::nanoseconds sleptInTotal() const
    {
        std::lock_guard lock(mutex);
        return slept;
    }

private:
    mutable std::mutex mutex;
    mutable TimePoint current{std::chrono::hours(1)};
    mutable std::chrono::nanoseconds slept{0};
    std::chrono::nanoseconds step{0};
};

// Passes bytes to and from the emulator; a hook sees every command the driver
// writes and may put bytes in front of what the instrument answers.
class TappedTransport : public rx7200::Transport {
public:
    using Hook = std::function<std::vector<std::uint8_t>(const emulator::CommandRecord &)>;

    TappedTransport(std::unique_ptr<rx7200::Transport> wrapped, std::shared_ptr<Hook> tap)
        : inner(std::move(wrapped)), hook(std::move(tap))
    {
    }

    void write(std::span<const std::uint8_t> bytes) override
    {
        if (*hook && bytes.size() == rx7200::kCommandLength) {
            const emulator::CommandRecord c{bytes[0], rx7200::readU16(bytes, 2), rx7200::readU32(bytes, 4),
                                            rx7200::readU32(bytes, 8), rx7200::readU32(bytes, 12)};
            std::vector<std::uint8_t> extra = (*hook)(c);
            ahead.insert(ahead.end(), extra.begin(), extra.end());
        }
        inner->write(bytes);
    }

    std::vector<std::uint8_t> read() override
    {
        if (!ahead.empty())
            return std::exchange(ahead, {});
        return inner->read();
    }

private:
    std::unique_ptr<rx7200::Transport> inner;
    std::shared_ptr<Hook> hook;
    std::vector<std::uint8_t> ahead;
};

struct Rig {
    explicit Rig(emulator::Config config = {},
                 rx7200::SerialEndpoint port = {"/dev/ttyACM0", "RX7200-00A1"}, bool duplicateIdentity = false)
        : instrument(std::make_shared<emulator::Instrument>(std::move(config))),
          clock(std::make_shared<ManualClock>()),
          hook(std::make_shared<TappedTransport::Hook>()),
          endpoint(std::move(port)),
          duplicate(duplicateIdentity)
    {
    }

    // The handshake; throws what the constructor throws.
    rx7200::Source &connect()
    {
        source = std::make_unique<rx7200::Source>(
            std::make_unique<TappedTransport>(emulator::connect(instrument), hook), endpoint, duplicate, clock);
        return *source;
    }

    // Opcodes the instrument received since the last clearCommands(), in order.
    std::vector<std::uint8_t> opcodes() const
    {
        std::vector<std::uint8_t> list;
        for (const emulator::CommandRecord &c : instrument->commands())
            list.push_back(c.opcode);
        return list;
    }

    std::shared_ptr<emulator::Instrument> instrument;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<TappedTransport::Hook> hook;
    rx7200::SerialEndpoint endpoint;
    bool duplicate = false;
    std::unique_ptr<rx7200::Source> source;
};

// Reads until `samples` samples of the primary channel arrived (or a bounded
// number of empty reads passed); voltage blocks are kept apart.
struct Collected {
    std::vector<std::shared_ptr<const SampleBlock>> raw;
    std::vector<std::shared_ptr<const SampleBlock>> voltage;
    std::size_t samples = 0;
};

inline Collected collect(rx7200::Source &source, std::size_t samples, int maxReads = 200)
{
    Collected got;
    const std::string primary = source.channels().front().id;
    for (int i = 0; i < maxReads && got.samples < samples; ++i) {
        for (const auto &block : source.read()) {
            if (block->channelId == primary) {
                got.raw.push_back(block);
                got.samples += block->size();
            } else {
                got.voltage.push_back(block);
            }
        }
    }
    return got;
}

}  // namespace tamrel::testing
