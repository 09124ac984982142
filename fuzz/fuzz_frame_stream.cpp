// Arbitrary bytes, cut into arbitrary chunks, through FrameDecoder::feed and
// then through every decoder that matches each frame's kind. Byte 0 of the
// input seeds the chunk sizes (0: the whole stream in one chunk); the rest is
// the stream.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "frames/frame_encoders.h"
#include "fuzz_checks.h"
#include "protocol/framing.h"
#include "protocol/portable.h"
#include "protocol/responses.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using tamrel::fuzz::expectThrown;
using tamrel::fuzz::require;

namespace {

// Gives the length a frame of this kind must have, chosen by byte 0 alone except for TEDS, so f
// must not be empty. An unknown kind gives 0, which no non-empty frame can match, so decodeFrame
// reports it as a finding.
std::size_t expectedLength(std::span<const std::uint8_t> f)
{
    switch (f[0]) {
    case FRAME_ACK:
    case FRAME_REFUSAL: return kAckLength;
    case FRAME_SAMPLES:
    case FRAME_SAMPLES_ELECTRICAL: return kSamplesLength;
    case FRAME_STATUS: return kStatusLength;
    case FRAME_TEDS:
        // A non-zero byte 1 marks the short error form, which has a fixed length and no image
        // after it.
        if (f.size() >= 2 && f[1] != 0)
            return kTedsErrorLength;
        // The image length is a 16-bit field at offset 42, read only once the whole header is
        // there. A field of 10 gives kTedsHeaderLength + 10; a cut header gives 0 and so fails the
        // caller's check.
        return f.size() >= kTedsHeaderLength ? kTedsHeaderLength + readU16(f, 42) : 0;
    case FRAME_VERSION: return kVersionLength;
    case FRAME_CALIBRATION: return kCalibrationLength;
    case FRAME_IGNORED: return kIgnoredLength;
    case FRAME_SENSOR: return kSensorLength;
    case FRAME_CALIBRATION_EXT: return kCalibrationExtLength;
    case FRAME_ELECTRICAL_BANK: return kElectricalBankLength;
    case FRAME_PORTABLE_CHUNK: return kPortableChunkLength;
    case FRAME_MEASUREMENT_TYPES: return kMeasurementTypesLength;
    case FRAME_TEDS_PAGE: return kTedsPageLength;
    default: return 0;
    }
}

// Only std::invalid_argument is accepted here. Anything else passes through decodeFrame to the
// handler around feed, which aborts unless type and text are among those listed there.
void checkPortable(const PortablePayload &payload)
{
    try {
        const PortableLoadingCalibration c = decodePortableCalibration(payload);
        require(encodePortableCalibration(c) == payload, "portable payload re-encodes to itself");
    } catch (const std::invalid_argument &e) {
        // Any text the decoder or the checks it reuses may give; the portable
        // target checks the texts in detail.
    }
}

// Carries what spans several frames of one input. It is created anew for each input, so a finding
// depends on that input alone.
struct StreamState {
    std::optional<ElectricalBank> lastBank;
    PortablePayload portable{};
    int nextChunk = 0;  // portable chunks 0, 1, 2 seen in a row
};

// Round trips compare decoded values, not bytes, so frame bytes a decoder ignores cannot cause a
// finding. A failed require aborts instead of throwing, so the handlers below see only what the
// decoders and encoders throw.
void decodeFrame(const Frame &frame, StreamState &state)
{
    const std::span<const std::uint8_t> f = frame.bytes();
    // The emptiness test must come first, because expectedLength reads byte 0. The cases below
    // index the frame without size checks and rely on this line.
    require(!f.empty() && f.size() == expectedLength(f), "frame length matches its kind");
    switch (f[0]) {
    case FRAME_STATUS: {
        const DeviceStatus s = decodeStatus(f);
        require(decodeStatus(frames::encodeStatus(s)) == s, "status round trip");
        break;
    }
    case FRAME_MEASUREMENT_TYPES:
        try {
            // The frame's own fields at offsets 2 and 4 are passed as the other two arguments, so
            // arbitrary input is not turned away merely for differing from fixed values.
            const MeasurementSelection m = decodeMeasurementTypes(f, readU16(f, 2), readU32(f, 4));
            bool listed = false;
            for (const MeasurementType t : m.supportedTypes)
                listed = listed || t == m.type;
            require(listed && m.supportedTypes.size() <= 9, "current type is supported");
        } catch (const std::exception &e) {
            expectThrown<std::invalid_argument>(e, {"RX7200 测量类型应答无效"});
        }
        break;
    case FRAME_SAMPLES:
    case FRAME_SAMPLES_ELECTRICAL:
        try {
            const SampleFrame s = decodeSamples(f);
            require(s.count >= 1 && s.count <= kSamplesPerFrame, "sample count in range");
            if (s.electrical) {
                // No validity bit may stand at or above the count: with 3 samples, mask 7 passes,
                // while 8 >> 3 leaves 1 and fails. Testing the count first also bounds the shift.
                // Any valid bit needs a non-zero table id.
                require(s.count <= kElectricalSamplesPerFrame && (s.validMask >> s.count) == 0 &&
                            (s.validMask == 0 || s.tableId != 0),
                        "electrical frame rules");
                require(decodeSamples(frames::encodeSamples(s, f[134])) == s, "electrical samples round trip");
            } else {
                require(decodeSamples(frames::encodeSamples(s)) == s, "samples round trip");
            }
        } catch (const std::exception &e) {
            expectThrown<std::invalid_argument>(e, {"Invalid RX7200 sample count", "Invalid electrical sample header",
                                                    "Invalid electrical validity mask/sequence"});
        }
        break;
    case FRAME_ELECTRICAL_BANK:
        try {
            const ElectricalBank b = decodeElectricalBank(f);
            require(b.points.size() <= kMaxElectricalPoints, "bank point count");
            require(decodeElectricalBank(frames::encodeElectricalBank(b)) == b, "bank round trip");
            // Each decoded bank is checked with the one decoded before it: A, B, C give the pairs
            // A-B and B-C. The inner handler is needed because the outer ones do not list these
            // texts and would abort on a refused pair.
            if (state.lastBank) {
                const std::array<ElectricalBank, 2> pair{*state.lastBank, b};
                try {
                    validateElectricalBanks(pair);
                } catch (const std::exception &e) {
                    expectThrown<std::invalid_argument>(
                        e, {"Invalid electrical bank conditions", "Invalid electrical bank points"});
                }
            }
            // Reached even when the pair was refused, so the next bank is paired with this one. A
            // bank that fails to decode leaves the earlier one in place.
            state.lastBank = b;
        } catch (const std::runtime_error &e) {
            expectThrown<std::runtime_error>(e, {"Electrical table CRC mismatch"});
        } catch (const std::exception &e) {
            expectThrown<std::invalid_argument>(
                e, {"Invalid electrical table header", "Electrical table presence/count mismatch"});
        }
        break;
    case FRAME_CALIBRATION:
    case FRAME_CALIBRATION_EXT:
        try {
            const CalibrationTable t = decodeCalibration(f);
            require(t.points.size() <= (f[0] == FRAME_CALIBRATION ? kMaxCalibrationPoints : kMaxCalibrationExtPoints),
                    "calibration point count");
            // The flag keeps the frame kind, so an extended table is encoded as extended again.
            const CalibrationTable again = decodeCalibration(frames::encodeCalibration(t, f[0] == FRAME_CALIBRATION_EXT));
            bool same = again.state == t.state && again.direction == t.direction && again.gain == t.gain &&
                        again.auxiliaryFlag == t.auxiliaryFlag && again.rateMilliHz == t.rateMilliHz &&
                        again.points.size() == t.points.size();
            // The sizes were compared above, and a mismatch leaves same false, so the loop never
            // indexes past the end of again.points.
            for (std::size_t i = 0; same && i < t.points.size(); ++i)
                same = again.points[i].input == t.points[i].input && again.points[i].value == t.points[i].value;
            require(same, "calibration round trip");
        } catch (const std::exception &e) {
            expectThrown<std::invalid_argument>(e, {"Invalid calibration header"});
        }
        break;
    case FRAME_SENSOR:
        try {
            const SensorRecord s = decodeSensor(f);
            require(s.rangeMilli <= 0xFFFFFF, "sensor range is 24 bits");
            require(decodeSensor(frames::encodeSensor(s)) == s, "sensor round trip");
        } catch (const std::exception &e) {
            expectThrown<std::invalid_argument>(e, {"Invalid RX7200 sensor descriptor"});
        }
        break;
    case FRAME_VERSION: {
        const Version v = decodeVersion(f);
        require(v.description.size() <= 32 && v.model.size() <= 16 && v.vendor.size() <= 16 &&
                    v.serialNumber.size() <= 24,
                "version texts stay in their fields");
        require(decodeVersion(frames::encodeVersion(v)) == v, "version round trip");
        break;
    }
    case FRAME_PORTABLE_CHUNK:
        // Three chunks 0, 1, 2 in a row assemble a payload.
        if (f[1] == state.nextChunk) {
            // f[1] equals nextChunk here, so it is 0 to 2 and the copy stays inside the payload:
            // chunk 2 fills bytes 192 to 287. All 288 bytes are rewritten before each check, so
            // nothing stale is decoded.
            std::copy(f.begin() + 8, f.begin() + 104, state.portable.begin() + 96 * f[1]);
            state.nextChunk = (state.nextChunk + 1) % 3;
            if (state.nextChunk == 0)
                checkPortable(state.portable);
        } else {
            // A chunk out of turn is not stored and drops the progress made: after 0, 2 the
            // payload needs 0, 1, 2 afresh.
            state.nextChunk = 0;
        }
        break;
    default:
        break;  // acknowledgements, refusals, TEDS and ignored frames have no decoder here
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Zero can serve as the "one chunk" mark because the xorshift below never turns a non-zero
    // seed into zero.
    std::uint32_t seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    FrameDecoder decoder;
    StreamState state;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t n = stream.size() - pos;
        if (seed != 0) {
            // Seed 1 becomes 270369, and 270369 % 160 makes the first chunk 129 bytes, or less if
            // the stream ends sooner. An empty chunk leaves pos alone, but the seed still moves
            // on, so the loop advances.
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            n = std::min<std::size_t>(n, seed % 160);  // 0 to 159: empty chunks too
        }
        // Taken before feed changes it, for the byte count below: 10 pending plus 50 fed, less a
        // 40-byte frame, must leave 20.
        const std::size_t before = decoder.pendingSize();
        try {
            std::vector<Frame> got = decoder.feed(stream.subspan(pos, n));
            std::size_t cut = 0;
            for (const Frame &frame : got) {
                cut += frame.size();
                decodeFrame(frame, state);
            }
            require(cut + decoder.pendingSize() == before + n, "every byte is in a frame or pending");
            require(decoder.pendingSize() < kSamplesLength, "at most one partial frame pending");
        } catch (const std::exception &e) {
            // When feed throws, the frames it completed in that chunk are not returned and go
            // unchecked. The same decoder then continues with the next chunk, which also exercises
            // its recovery.
            expectThrown<std::runtime_error>(
                e, {"Unknown RX7200 frame; stream alignment lost", "TEDS length exceeds firmware limit"});
            require(decoder.pendingSize() == 0, "pending emptied after an error");
        }
        pos += n;
    }
    return 0;
}
