/*
 * Builds device-to-host frames byte by byte. The frame encoders start from a zero-filled buffer
 * with the kind in byte 0, then store their fields at fixed offsets, low byte first, so whatever
 * they skip stays 0. Frames that end in a CRC are filled completely and then passed to their
 * reseal function, which callers can use again after patching bytes. Counts and length fields take
 * the size of the source container, while the copying loops stop at the slots the frame has.
 */
#include "frames/frame_encoders.h"

#include <algorithm>
#include <cstring>

#include "protocol/crc.h"
#include "protocol/framing.h"

namespace tamrel::rx7200::frames {
namespace {

// The length must be at least 1, because the kind byte is stored without a bounds check.
Bytes blank(std::uint8_t kind, std::size_t length)
{
    Bytes b(length, 0);
    b[0] = kind;
    return b;
}

// Low byte first: 0x1234 is stored as 34 12. Access through at() makes an offset beyond the frame
// throw instead of writing past the buffer.
void putU16(Bytes &b, std::size_t at, std::uint16_t v)
{
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void putU32(Bytes &b, std::size_t at, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// The cast to unsigned keeps the two's complement bits, so -2 goes out as FE FF FF FF.
void putI32(Bytes &b, std::size_t at, std::int32_t v)
{
    putU32(b, at, static_cast<std::uint32_t>(v));
}

// A shorter text leaves the zero padding of blank() behind it; a text that fills the width has no
// terminator. The copy is limited by the width alone, so the field must lie inside the frame.
void putText(Bytes &b, std::size_t at, std::size_t width, const std::string &text)
{
    std::copy_n(text.begin(), std::min(width, text.size()), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Shared layout of acknowledgement and refusal, which differ only in the kind byte. Byte 3 stays
// 0.
Bytes reply(std::uint8_t kind, std::uint8_t opcode, std::uint16_t sequence, std::uint8_t status)
{
    Bytes b = blank(kind, kAckLength);
    b[1] = opcode;
    b[2] = status;
    putU16(b, 4, sequence);
    return b;
}

}  // namespace

Bytes encodeAck(std::uint8_t opcode, std::uint16_t sequence, std::uint8_t status)
{
    return reply(FRAME_ACK, opcode, sequence, status);
}

Bytes encodeRefusal(std::uint8_t opcode, std::uint16_t sequence, std::uint8_t status)
{
    return reply(FRAME_REFUSAL, opcode, sequence, status);
}

Bytes encodeStatus(const DeviceStatus &s)
{
    Bytes b = blank(FRAME_STATUS, kStatusLength);
    b[2] = s.running;
    b[3] = s.adcReady;
    b[4] = s.tedsPresent;
    b[7] = s.excitationOn;
    b[8] = s.reserved;
    // The gain sits at an odd offset, which the bytewise store handles without any alignment
    // requirement.
    putU16(b, 9, s.gain);
    b[11] = s.wiring;
    putU32(b, 12, s.rateMilliHz);
    return b;
}

Bytes encodeMeasurementTypes(const MeasurementTypesReply &r)
{
    Bytes b = blank(FRAME_MEASUREMENT_TYPES, kMeasurementTypesLength);
    b[1] = r.format;
    putU16(b, 2, r.sequence);
    putU32(b, 4, r.argument);
    b[8] = r.current;
    std::copy(r.reserved.begin(), r.reserved.end(), b.begin() + 9);
    putU32(b, 12, r.mask);
    return b;
}

Bytes encodeMeasurementTypes(const MeasurementSelection &selection, std::uint16_t sequence, std::uint32_t argument)
{
    MeasurementTypesReply r;
    r.sequence = sequence;
    r.argument = argument;
    r.current = static_cast<std::uint8_t>(selection.type);
    // Type value t sets bit t, so types 0 and 3 give the mask 9. A type listed twice changes
    // nothing, and values must stay below 32 for the shift to be defined.
    for (const MeasurementType t : selection.supportedTypes)
        r.mask |= 1u << static_cast<unsigned>(t);
    return encodeMeasurementTypes(r);
}

Bytes encodeSamples(const SampleFrame &s, std::uint8_t bank)
{
    Bytes b = blank(s.electrical ? FRAME_SAMPLES_ELECTRICAL : FRAME_SAMPLES, kSamplesLength);
    b[1] = s.header;
    putU16(b, 2, s.sequence);
    putU32(b, 4, s.deviceMillis);
    putU32(b, 8, s.reservedWord);
    // A plain frame ends with its samples: 32 words from byte 12 fill bytes 12 to 139. The bank
    // argument has no effect here.
    if (!s.electrical) {
        for (std::size_t i = 0; i < kSamplesPerFrame; ++i)
            putI32(b, 12 + 4 * i, s.samples[i]);
        return b;
    }
    // Fifteen samples take bytes 12 to 71 and their electrical values bytes 72 to 131, which is
    // why the mask follows at 132.
    for (std::size_t i = 0; i < kElectricalSamplesPerFrame; ++i) {
        putI32(b, 12 + 4 * i, s.samples[i]);
        putI32(b, 72 + 4 * i, s.electricalValues[i]);
    }
    putU16(b, 132, s.validMask);
    b[134] = bank;
    b[135] = 1;
    putU32(b, 136, s.tableId);
    return b;
}

Bytes encodeElectricalBank(const ElectricalBank &bank)
{
    Bytes b = blank(FRAME_ELECTRICAL_BANK, kElectricalBankLength);
    // Eleven points of 8 bytes from byte 24 end exactly at byte 112, where the CRC starts. The
    // limit keeps extra points from overwriting it, while byte 3 still reports the full size.
    const std::size_t count = std::min(bank.points.size(), kMaxElectricalPoints);
    b[1] = bank.bank;
    b[2] = bank.present;
    b[3] = static_cast<std::uint8_t>(bank.points.size());
    putU32(b, 4, bank.tableId);
    putU32(b, 8, bank.rateMilliHz);
    putU32(b, 12, bank.format);
    putU16(b, 16, bank.gain);
    b[18] = bank.lowRate;
    b[19] = bank.variant;
    putU32(b, 20, bank.reserved);
    for (std::size_t i = 0; i < count; ++i) {
        putI32(b, 24 + 8 * i, bank.points[i].code);
        putI32(b, 28 + 8 * i, bank.points[i].nanovolts);
    }
    // Has to come last, since the CRC covers all the bytes stored above.
    resealElectricalBank(b);
    return b;
}

void resealElectricalBank(Bytes &frame)
{
    putU32(frame, 112, portableCrc(std::span(frame).first(112)));
}

Bytes encodeCalibration(const CalibrationTable &t, bool extended)
{
    Bytes b = extended ? blank(FRAME_CALIBRATION_EXT, kCalibrationExtLength)
                       : blank(FRAME_CALIBRATION, kCalibrationLength);
    const std::size_t slots = extended ? kMaxCalibrationExtPoints : kMaxCalibrationPoints;
    b[1] = t.state;
    b[2] = t.direction;
    b[3] = static_cast<std::uint8_t>(t.points.size());
    putU16(b, 4, t.gain);
    b[6] = t.auxiliaryFlag;
    putU32(b, 8, t.rateMilliHz);
    // Points beyond the slots are left out, although byte 3 counts them. The conversion from
    // double drops the fraction, so 12.9 becomes 12, and the values must fit in 32 signed bits.
    for (std::size_t i = 0; i < std::min(slots, t.points.size()); ++i) {
        putI32(b, 16 + 8 * i, static_cast<std::int32_t>(t.points[i].input));
        putI32(b, 20 + 8 * i, static_cast<std::int32_t>(t.points[i].value));
    }
    return b;
}

Bytes encodeSensor(const SensorRecord &s)
{
    Bytes b = blank(FRAME_SENSOR, kSensorLength);
    b[1] = s.enabled;
    b[2] = s.unitCode;
    b[3] = s.direction;
    putU32(b, 4, s.serial);
    putI32(b, 8, s.sensitivityNvPerV);
    putU32(b, 12, s.rangeMilli);
    return b;
}

Bytes encodeVersion(const Version &v)
{
    Bytes b = blank(FRAME_VERSION, kVersionLength);
    b[1] = v.major;
    b[2] = v.minor;
    b[3] = v.patch;
    putText(b, 4, 32, v.description);
    b[36] = v.reserved;
    b[37] = v.measurementProtocol;
    putText(b, 40, 16, v.model);
    putText(b, 56, 16, v.vendor);
    putText(b, 72, 24, v.serialNumber);
    return b;
}

Bytes encodeIgnored()
{
    return blank(FRAME_IGNORED, kIgnoredLength);
}

Bytes encodePortableChunk(const PortableChunk &c)
{
    Bytes b = blank(FRAME_PORTABLE_CHUNK, kPortableChunkLength);
    b[1] = c.index;
    b[2] = c.present;
    b[3] = c.commitState;
    putU32(b, 4, c.sequence);
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + 8);
    putU32(b, 104, c.payloadCrc);
    putU32(b, 108, c.reserved);
    resealPortableChunk(b);
    return b;
}

std::array<Bytes, 3> encodePortableChunks(const PortablePayload &payload, std::uint32_t sequence,
                                          std::uint8_t commitState)
{
    std::array<Bytes, 3> chunks;
    for (std::uint8_t i = 0; i < 3; ++i) {
        PortableChunk c;
        c.index = i;
        c.present = 1;
        c.commitState = commitState;
        c.sequence = sequence;
        // Chunk i takes the payload bytes from 96 * i, so chunk 2 starts at byte 192.
        std::copy_n(payload.begin() + 96 * i, 96, c.bytes.begin());
        // The CRC covers the whole payload, not the slice, so all three chunks carry the same
        // value.
        c.payloadCrc = portableCrc(payload);
        chunks[i] = encodePortableChunk(c);
    }
    return chunks;
}

void resealPortableChunk(Bytes &frame)
{
    putU32(frame, 112, portableCrc(std::span(frame).first(112)));
}

Bytes encodeTedsError(std::uint8_t errorCode)
{
    Bytes b = blank(FRAME_TEDS, kTedsErrorLength);
    // Byte 1 tells the two FRAME_TEDS forms apart: encodeTedsSummary leaves it 0, so an error code
    // must be non-zero.
    b[1] = errorCode;
    return b;
}

Bytes encodeTedsSummary(const TedsSummary &t)
{
    Bytes b = blank(FRAME_TEDS, kTedsHeaderLength + t.image.size());
    b[2] = t.memoryFamily;
    b[3] = t.templateId;
    putU16(b, 4, t.manufacturerId);
    putU16(b, 6, t.modelNumber);
    b[8] = t.versionLetter;
    b[9] = t.versionNumber;
    b[10] = t.firmwareFlag;
    // Three bytes hold the 24-bit serial number; bits 24 to 31 are not sent.
    b[11] = static_cast<std::uint8_t>(t.serialNumber);
    b[12] = static_cast<std::uint8_t>(t.serialNumber >> 8);
    b[13] = static_cast<std::uint8_t>(t.serialNumber >> 16);
    putText(b, 14, 20, t.templateName);
    // The 64-bit identifier goes out as two words, the low half first, which equals one
    // little-endian 64-bit field.
    putU32(b, 34, static_cast<std::uint32_t>(t.identifier));
    putU32(b, 38, static_cast<std::uint32_t>(t.identifier >> 32));
    putU16(b, 42, static_cast<std::uint16_t>(t.image.size()));
    std::copy(t.image.begin(), t.image.end(), b.begin() + kTedsHeaderLength);
    return b;
}

Bytes encodeTedsPage(const TedsPageReply &p)
{
    Bytes b = blank(FRAME_TEDS_PAGE, kTedsPageLength);
    b[1] = p.errorCode;
    putU16(b, 2, p.sequence);
    b[4] = p.page;
    b[5] = static_cast<std::uint8_t>(p.data.size());
    putU16(b, 6, p.totalLength);
    // Data starts at byte 12, so 64 bytes reach the end of the 76-byte frame. A shorter page
    // leaves zeros behind it.
    std::copy_n(p.data.begin(), std::min(p.data.size(), kMaxTedsPayload), b.begin() + 12);
    return b;
}

// Nothing is put between the frames, so the reader has to find the boundaries from the frames
// themselves.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> frames)
{
    Bytes out;
    for (const auto f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

}  // namespace tamrel::rx7200::frames
