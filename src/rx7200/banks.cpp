// Replacing the two electrical banks: upload, the wait for the instrument's
// commit, and the read-back that must show the new table under a new id.
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "protocol/commands.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

// The commit state of a bank travels in byte 19 of the bank frame, the field
// the decoder keeps as ElectricalBank::variant.
constexpr std::uint8_t kBankCommitPending = 1;
constexpr std::uint8_t kBankCommitted = 2;

constexpr std::chrono::milliseconds kCommitPoll{30};
constexpr std::chrono::milliseconds kCommitWait{4000};

constexpr const char *kNotConfirmed = "设备电气表提交未确认，请重新读回检查";

bool sameTable(const ElectricalBank &readBack, const ElectricalBank &requested)
{
    return readBack.present && readBack.rateMilliHz == requested.rateMilliHz && readBack.points == requested.points;
}

}  // namespace

void Source::writeElectricalBanks(const std::array<ElectricalBank, 2> &requested)
{
    if (!caps.electricalData || streaming)
        throw std::logic_error("写入电气表需要停止采样并使用固件0.17.11或0.17.12");
    validateElectricalBanks(requested);
    const std::uint32_t previousId = readElectricalBank(0).tableId;

    HostClock::TimePoint committedAt{};
    try {
        try {
            request(CMD_ELEC_BEGIN, FRAME_ACK, 1);
            for (std::uint32_t k = 0; k < 2; ++k) {
                const ElectricalBank &bank = requested[k];
                const auto count = static_cast<std::uint32_t>(bank.points.size());
                request(CMD_ELEC_BANK, FRAME_ACK, count << 8 | k, bank.rateMilliHz, bank.format);
                for (std::uint32_t i = 0; i < count; ++i)
                    request(CMD_ELEC_POINT, FRAME_ACK, k << 8 | i, static_cast<std::uint32_t>(bank.points[i].code),
                            static_cast<std::uint32_t>(bank.points[i].nanovolts));
            }
            committedAt = clock->now();
            request(CMD_ELEC_COMMIT, FRAME_ACK);
        } catch (...) {
            send(CMD_ELEC_ABORT);
            throw;
        }

        std::array<ElectricalBank, 2> readBack;
        do {
            clock->sleepFor(kCommitPoll);
            readBack[0] = readElectricalBank(0);
        } while (readBack[0].variant == kBankCommitPending && clock->now() - committedAt < kCommitWait);
        readBack[1] = readElectricalBank(1);

        const std::uint32_t id = readBack[0].tableId;
        if (readBack[0].variant != kBankCommitted || id == previousId || id == 0 ||
            readBack[1].variant != kBankCommitted || readBack[1].tableId != id)
            throw std::runtime_error(kNotConfirmed);
        validateElectricalBanks(readBack);
        if (!sameTable(readBack[0], requested[0]) || !sameTable(readBack[1], requested[1]))
            throw std::runtime_error("电气表写入后读回内容不一致");

        companion.scale.source = "firmware-electrical-v1/" + std::to_string(id);
        banks = std::move(readBack);
        updateVoltageDescriptor();
    } catch (...) {
        refreshElectricalBanks();
        throw;
    }
}

// After a failed write the instrument may hold the old table, the new one or
// something in between; the driver keeps what it reads back, so that sample
// frames are checked against the table id the instrument really uses. When
// the pair cannot be read (or is not one table), nothing is believed.
void Source::refreshElectricalBanks() noexcept
{
    std::array<ElectricalBank, 2> pair;
    try {
        pair = {readElectricalBank(0), readElectricalBank(1)};
        if (pair[0].tableId != pair[1].tableId)
            pair = {};
        else if (pair[0].present)
            validateElectricalBanks(pair);
    } catch (...) {
        pair = {};
    }
    try {
        banks = std::move(pair);
        companion.scale.source = "firmware-electrical-v1/" + std::to_string(banks[0].tableId);
        updateVoltageDescriptor();
    } catch (...) {
        // Only an allocation can fail here; the banks are already replaced.
    }
}

}  // namespace tamrel::rx7200
