// Writes the seed corpora of the fuzz targets from the test frame encoders:
//   fuzz_make_corpus <fuzz/corpus directory>
// A frame-stream seed is one chunking byte followed by valid frames.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frames/frame_encoders.h"
#include "protocol/framing.h"
#include "protocol/portable.h"
#include "protocol/responses.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using frames::Bytes;

namespace {

// Replaces the file if it exists, so running the tool again with the same directory rewrites the
// seeds under the same names.
void write(const std::filesystem::path &dir, const std::string &name, std::span<const std::uint8_t> bytes)
{
    // Creates missing parent directories too and accepts ones that already exist, so repeated
    // calls for one directory are fine.
    std::filesystem::create_directories(dir);
    // Binary mode keeps bytes equal to a newline from being translated on platforms that do so,
    // which would corrupt a frame.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The spans do not own their bytes. Callers pass encoder temporaries, which live until the end of
// the full call expression, and the result is a separate copy, so nothing refers to them
// afterwards.
Bytes stream(std::uint8_t chunking, std::initializer_list<std::span<const std::uint8_t>> frames)
{
    // Braces make a single element holding the chunking value; parentheses would make that many
    // zero bytes instead.
    Bytes out{chunking};
    const Bytes body = frames::concat(frames);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Needs at least 2 points: x is spread evenly by dividing by points - 1, so a single point would
// give 0/0. With 3 points x is -200000, 0 and 200000, and y is 0, 125.5 and 251, negated when
// falling.
PortableLoadingCalibration calibration(std::size_t points, bool falling)
{
    PortableLoadingCalibration c;
    for (std::size_t i = 0; i < points; ++i) {
        const double x = -200000.0 + 400000.0 * static_cast<double>(i) / static_cast<double>(points - 1);
        c.points.push_back({x, (falling ? -1.0 : 1.0) * static_cast<double>(i) * 125.5});
    }
    c.nameplate = {.unitCode = 47, .sensitivityMvPerV = 2.0015, .range = 50.0, .enabled = true};
    c.sensorSerial = "LC-0042";
    c.label = falling ? "portable-cal" : "multipoint/press";
    c.electricalTableId = 9;
    c.gain = 32;
    c.loadDirection = falling ? 2 : 1;
    c.sensorDirection = falling ? 1 : 0;
    c.wiring = 1;
    c.conditionsChecked = 1;
    return c;
}

// Index 0 gives the low-rate bank at 10000 mHz (10 Hz); other indexes give 4800000 mHz (4800 Hz).
// The table id 9 is the one calibration() and the electrical sample frame also carry.
ElectricalBank bank(std::uint8_t index)
{
    ElectricalBank b;
    b.present = true;
    b.bank = index;
    b.lowRate = index == 0;
    b.gain = 32;
    b.tableId = 9;
    b.rateMilliHz = index == 0 ? 10000 : 4800000;
    b.format = 1;
    b.variant = 2;
    // Ascending in both columns, with the middle point at 10 rather than 0, so the curve does not
    // pass through the origin.
    b.points = {{-2130706432, -249000000}, {0, 10}, {2130706432, 249000000}};
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::filesystem::path framesDir = root / "fuzz_frame_stream";
    const std::filesystem::path portableDir = root / "fuzz_portable_payload";

    SampleFrame plain;
    plain.header = frames::sampleHeader(32);
    plain.deviceMillis = 1000;
    // A ramp from -65536 in steps of 4096, crossing zero at i = 16, so negative values are encoded
    // as well.
    for (std::size_t i = 0; i < kSamplesPerFrame; ++i)
        plain.samples[i] = static_cast<std::int32_t>(i) * 4096 - 65536;
    // Copied after the ramp is filled, so both frames carry the same samples and differ in
    // sequence and header.
    SampleFrame next = plain;
    next.sequence = 1;
    next.header = frames::sampleHeader(5, true);
    SampleFrame electrical;
    electrical.electrical = true;
    electrical.header = frames::sampleHeader(15);
    // Fifteen low bits set, matching the 15 given to sampleHeader() above; change the two
    // together.
    electrical.validMask = 0x7FFF;
    electrical.tableId = 9;
    for (std::size_t i = 0; i < kElectricalSamplesPerFrame; ++i) {
        electrical.samples[i] = static_cast<std::int32_t>(i) * 1000;
        electrical.electricalValues[i] = static_cast<std::int32_t>(i) * -3000;
    }

    CalibrationTable table;
    table.state = 1;
    table.direction = 3;
    table.gain = 32;
    table.rateMilliHz = 4800000;
    for (int i = 0; i < 11; ++i)
        table.points.push_back({i * 50000.0 - 250000.0, i * 1000.0 - 5000.0});
    // The copy must follow the loop. Cutting 11 points to 10 drops the last pair (250000, 5000),
    // so the short table ends at (200000, 4000).
    CalibrationTable shortTable = table;
    shortTable.points.resize(10);

    Version version;
    version.minor = 17;
    version.patch = 13;
    version.description = "RX7200 firmware";
    version.measurementProtocol = 1;
    version.model = "RX7200";
    version.vendor = "TAMREL";
    version.serialNumber = "RX7200-000123";

    Bytes tedsError{FRAME_TEDS, 0x03, 0, 0};
    Bytes tedsSummary(kTedsHeaderLength + 32, 0);
    tedsSummary[0] = FRAME_TEDS;
    // Equals the 32 bytes allocated beyond the header, so the two numbers have to change together.
    tedsSummary[42] = 32;
    Bytes tedsPage(kTedsPageLength, 0);
    tedsPage[0] = FRAME_TEDS_PAGE;

    const PortablePayload rising = encodePortableCalibration(calibration(3, false));
    const PortablePayload falling = encodePortableCalibration(calibration(11, true));
    // The handshake seed indexes chunks 0 to 2, so this payload and chunk argument must keep
    // yielding at least three chunks.
    const auto chunks = frames::encodePortableChunks(rising, 5);

    const DeviceStatus status{.running = false, .adcReady = true, .excitationOn = true, .wiring = true,
                              .gain = 32, .rateMilliHz = 4800000};
    // The same sensitivity as in calibration(), in other units: 2.0015 mV/V is 2001500 nV/V.
    const SensorRecord sensor{.enabled = true, .unitCode = 4, .direction = 1, .serial = 42,
                              .sensitivityNvPerV = 2001500, .rangeMilli = 500000};

    write(framesDir, "handshake", stream(0, {frames::encodeVersion(version),
                                             frames::encodeMeasurementTypes({MeasurementType::Bridge,
                                                                             {MeasurementType::Bridge}}, 2),
                                             frames::encodeStatus(status), frames::encodeSensor(sensor),
                                             frames::encodeElectricalBank(bank(0)),
                                             frames::encodeElectricalBank(bank(1)), chunks[0], chunks[1],
                                             chunks[2]}));
    write(framesDir, "samples", stream(0, {frames::encodeSamples(plain), frames::encodeSamples(next)}));
    // The same two sample frames as the previous seed, but with an acknowledgement between them
    // and a non-zero chunking byte.
    write(framesDir, "samples-chunked", stream(91, {frames::encodeSamples(plain), frames::encodeAck(0x06, 3),
                                                    frames::encodeSamples(next)}));
    write(framesDir, "electrical", stream(0, {frames::encodeSamples(electrical, 1), frames::encodeIgnored(),
                                              frames::encodeSamples(electrical, 0)}));
    write(framesDir, "calibration", stream(0, {frames::encodeCalibration(shortTable, false),
                                               frames::encodeCalibration(table, true)}));
    write(framesDir, "replies", stream(17, {frames::encodeAck(0x01, 1), frames::encodeRefusal(0x07, 2, 3), tedsError,
                                            tedsSummary, tedsPage}));
    // Portable payloads are written as encoded, without the leading chunking byte that stream()
    // adds to the frame seeds.
    write(portableDir, "rising-3", rising);
    write(portableDir, "falling-11", falling);
    return 0;
}
