// Encoders of every device-to-host frame the codec decodes, written from the
// frame layouts so that a test (or an instrument emulator) can produce the
// bytes the RX7200 sends. Each returns the complete frame, kind byte first;
// bytes the instrument leaves unused are 0. Values are written as given, so a
// test can build out-of-range frames from records; patch bytes afterwards for
// anything a record cannot express, then reseal frames that carry a CRC.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "protocol/portable.h"
#include "protocol/responses.h"

namespace tamrel::rx7200::frames {

using Bytes = std::vector<std::uint8_t>;

// FRAME_ACK / FRAME_REFUSAL: opcode, status (0 = accepted) and the sequence
// number of the command answered.
Bytes encodeAck(std::uint8_t opcode, std::uint16_t sequence, std::uint8_t status = 0);
Bytes encodeRefusal(std::uint8_t opcode, std::uint16_t sequence, std::uint8_t status);

Bytes encodeStatus(const DeviceStatus &status);

// FRAME_MEASUREMENT_TYPES with every field explicit.
struct MeasurementTypesReply {
    std::uint8_t format = 1;
    std::uint16_t sequence = 0;   // echo of the request
    std::uint32_t argument = 0;   // echo of the request's word1
    std::uint8_t current = 0;
    std::array<std::uint8_t, 3> reserved{};
    std::uint32_t mask = 0;
};
Bytes encodeMeasurementTypes(const MeasurementTypesReply &reply);
// The well-formed reply for a selection: mask built from supportedTypes.
Bytes encodeMeasurementTypes(const MeasurementSelection &selection, std::uint16_t sequence,
                             std::uint32_t argument = 0);

// FRAME_SAMPLES_ELECTRICAL when s.electrical, else FRAME_SAMPLES. The header
// byte is s.header as given (s.count is not consulted); a plain frame carries
// all 32 sample slots, an electrical one 15 sample and 15 electrical slots,
// the mask, `bank`, the format byte 1 and the table id.
Bytes encodeSamples(const SampleFrame &s, std::uint8_t bank = 0);
// Header byte for a sample count and alarm flag.
constexpr std::uint8_t sampleHeader(std::uint8_t count, bool alarm = false)
{
    return static_cast<std::uint8_t>((count << 1) | (alarm ? 1 : 0));
}

// FRAME_ELECTRICAL_BANK with its CRC; the point count is points.size()
// (slots beyond 11 are not written).
Bytes encodeElectricalBank(const ElectricalBank &bank);
// Recomputes the CRC of bytes 0-111 of an electrical-bank frame after a patch.
void resealElectricalBank(Bytes &frame);

// FRAME_CALIBRATION_EXT when extended, else FRAME_CALIBRATION. Point values
// are converted to signed 32-bit words; the count is points.size().
Bytes encodeCalibration(const CalibrationTable &table, bool extended);

Bytes encodeSensor(const SensorRecord &sensor);

// Texts are cut to their field widths (32, 16, 16, 24 bytes).
Bytes encodeVersion(const Version &version);

Bytes encodeIgnored();

// FRAME_PORTABLE_CHUNK with every field explicit; frameCrc is computed.
struct PortableChunk {
    std::uint8_t index = 0;
    std::uint8_t present = 1;
    std::uint8_t commitState = 2;
    std::uint32_t sequence = 1;
    std::array<std::uint8_t, 96> bytes{};
    std::uint32_t payloadCrc = 0;
    std::uint32_t reserved = 0;
};
Bytes encodePortableChunk(const PortableChunk &chunk);
// The three chunks the instrument returns for a stored payload.
std::array<Bytes, 3> encodePortableChunks(const PortablePayload &payload, std::uint32_t sequence,
                                          std::uint8_t commitState = 2);
// Recomputes the frame CRC (bytes 112-115) of a portable chunk after a patch.
void resealPortableChunk(Bytes &frame);

// FRAME_TEDS error report, 4 bytes: the firmware's reason for not reading a
// TEDS memory (non-zero).
Bytes encodeTedsError(std::uint8_t errorCode);
// FRAME_TEDS summary, 44 + image.size() bytes: the Basic TEDS fields as the
// firmware decoded them and the first bytes of the memory (at most 64 belong
// in a well-formed frame; the length field is written as given).
struct TedsSummary {
    std::uint8_t memoryFamily = 0;
    std::uint8_t templateId = 0;
    std::uint16_t manufacturerId = 0;
    std::uint16_t modelNumber = 0;
    std::uint8_t versionLetter = 0;
    std::uint8_t versionNumber = 0;
    std::uint8_t firmwareFlag = 0;
    std::uint32_t serialNumber = 0;  // 24 bits
    std::string templateName;        // cut to 20 bytes
    std::uint64_t identifier = 0;
    std::vector<std::uint8_t> image;
};
Bytes encodeTedsSummary(const TedsSummary &summary);
// FRAME_TEDS_PAGE, 76 bytes: up to 64 data bytes of one page of the memory.
struct TedsPageReply {
    std::uint8_t errorCode = 0;
    std::uint16_t sequence = 0;  // echo of the request
    std::uint8_t page = 0;
    std::uint16_t totalLength = 0;
    std::vector<std::uint8_t> data;  // length byte = data.size(); slots beyond 64 are not written
};
Bytes encodeTedsPage(const TedsPageReply &page);

// Frames one after another, as they travel on the wire.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> frames);

}  // namespace tamrel::rx7200::frames
