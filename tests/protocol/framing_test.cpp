/*
 * Checks how received bytes are cut into frames, how commands are laid out and how sample frame
 * numbers are followed. Helpers build frames as byte vectors, and bytesOf turns decoder output
 * into the same form so that whole lists can be compared. The cut tests join one list into a
 * stream and feed it in differing pieces to a fresh decoder, expecting the list back with nothing
 * pending. Other decoder tests keep one decoder over several calls, because they are about the
 * state left behind by a partial frame, a refused chunk or a broken stream.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "frames/frame_encoders.h"
#include "support/throws.h"

namespace tamrel::rx7200 {
namespace {

using frames::Bytes;

static_assert(!std::is_copy_constructible_v<Frame> && std::is_nothrow_move_constructible_v<Frame>,
              "frames travel by move only");

using test::messageOf;

std::vector<Bytes> bytesOf(const std::vector<Frame> &fs)
{
    std::vector<Bytes> out;
    for (const Frame &f : fs)
        out.emplace_back(f.begin(), f.end());
    return out;
}

// Makes the four-byte form of a TEDS frame. It is the nonzero code at offset 1 that sets the
// length to 4; a summary has 0 there and takes its length from its header, so code 0 would not
// give this short form.
Bytes tedsError(std::uint8_t code)
{
    return {FRAME_TEDS, code, 0, 0};
}

Bytes tedsSummary(std::uint16_t n)
{
    // The payload length n goes to offsets 42 and 43, low byte first, and the vector is really
    // that long: n = 17 gives 44 + 17 = 61 bytes. Bytes 1 to 41 stay 0, which keeps offset 1 from
    // reading as an error code. The payload counts on from 44, so a lost or shifted byte shows in
    // a comparison.
    Bytes b(kTedsHeaderLength + n, 0);
    b[0] = FRAME_TEDS;
    b[42] = static_cast<std::uint8_t>(n);
    b[43] = static_cast<std::uint8_t>(n >> 8);
    for (std::size_t i = kTedsHeaderLength; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// One frame of every kind, with contents that tell the frames apart.
std::vector<Bytes> everyKind()
{
    SampleFrame plain;
    plain.header = frames::sampleHeader(7, true);
    plain.sequence = 300;
    // The cast comes before the subtraction so that it is done on signed numbers; in size_t, 0 -
    // 9000 would wrap. Slot 0 holds -9000 and slot 9 holds 0, so both signs go through the stream.
    for (std::size_t i = 0; i < kSamplesPerFrame; ++i)
        plain.samples[i] = static_cast<std::int32_t>(i * 1000) - 9000;
    SampleFrame electrical;
    electrical.electrical = true;
    electrical.header = frames::sampleHeader(2);
    electrical.samples[0] = -5;
    electrical.samples[1] = 6;
    electrical.validMask = 3;
    electrical.tableId = 9;
    ElectricalBank bank;
    bank.present = true;
    bank.tableId = 4;
    bank.points = {{1, 2}, {3, 4}};
    CalibrationTable table;
    table.state = 1;
    table.points = {{1, 2}, {3, 4}, {5, 6}};
    Bytes page(kTedsPageLength, 0x5A);
    page[0] = FRAME_TEDS_PAGE;
    frames::PortableChunk chunk;
    chunk.index = 1;
    Version version;
    version.major = 1;
    version.model = "RX7200";
    chunk.bytes.fill(0x33);
    // One kind appears with several lengths: tedsError(2) takes 4 bytes and the tedsSummary(17)
    // behind it takes 61. The last two entries are the limits of a summary, no payload and
    // kMaxTedsPayload.
    return {
        frames::encodeAck(0x06, 7),
        frames::encodeSamples(plain),
        frames::encodeStatus({.running = true, .gain = 32, .rateMilliHz = 4800000}),
        tedsError(2),
        tedsSummary(17),
        frames::encodeRefusal(0x07, 8, 3),
        frames::encodeVersion(version),
        frames::encodeCalibration(table, false),
        frames::encodeIgnored(),
        frames::encodeSensor({.enabled = true, .unitCode = 4}),
        frames::encodeCalibration(table, true),
        frames::encodeSamples(electrical, 1),
        frames::encodeElectricalBank(bank),
        frames::encodePortableChunk(chunk),
        frames::encodeMeasurementTypes({.sequence = 5, .current = 3, .mask = 8}),
        page,
        tedsSummary(0),
        tedsSummary(kMaxTedsPayload),
    };
}

Bytes joined(const std::vector<Bytes> &fs)
{
    Bytes all;
    for (const Bytes &f : fs)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

TEST(ReadLittleEndian, ReadsAtBothEndsAndRefusesTruncation)
{
    const std::uint8_t b[] = {0x01, 0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(readU16(b, 1), 0x1234);
    EXPECT_EQ(readU16(b, 3), 0x5678);  // size - 2
    EXPECT_EQ(readU32(b, 1), 0x56781234u);
    EXPECT_EQ(readU32(b, 0), 0x78123401u);

    // The near-maximum offsets are there for wrap-around: huge + 2 comes out as 1 in size_t, so a
    // bound check written as at + 2 <= size would let it through. With five bytes, offset 3 is the
    // last that holds a u16 and offset 1 the last that holds a u32.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    for (const std::size_t at : {std::size_t{4}, std::size_t{5}, huge, huge - 1}) {
        EXPECT_THROW(readU16(b, at), std::out_of_range) << at;
        EXPECT_EQ(messageOf([&] { readU16(b, at); }), "Truncated u16");
    }
    for (const std::size_t at : {std::size_t{2}, std::size_t{5}, huge, huge - 3}) {
        EXPECT_THROW(readU32(b, at), std::out_of_range) << at;
        EXPECT_EQ(messageOf([&] { readU32(b, at); }), "Truncated u32");
    }
    EXPECT_THROW(readU16(std::span<const std::uint8_t>(), 0), std::out_of_range);
    EXPECT_THROW(readU32(std::span<const std::uint8_t>(b, 3), 0), std::out_of_range);
}

TEST(Command, LaysOutOpcodeSequenceAndWordsLittleEndian)
{
    const Command version = command(0xF0, 1, 0, 0, 0);
    EXPECT_EQ(Bytes(version.begin(), version.end()),
              (Bytes{0xF0, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const Command c = command(0x31, 0xBEEF, 0x04030201, 0x08070605, 0xFFFFFFFE);
    EXPECT_EQ(Bytes(c.begin(), c.end()), (Bytes{0x31, 0x00, 0xEF, 0xBE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                0x08, 0xFE, 0xFF, 0xFF, 0xFF}));
}

// The decoder must give the same frames wherever the stream is cut.
class FrameStreamCuts : public ::testing::Test {
protected:
    // Must stay declared before stream, because members are initialised in declaration order and
    // joined reads this list.
    const std::vector<Bytes> expected = everyKind();
    const Bytes stream = joined(expected);

    // Feeds the stream in pieces of the given sizes (the last takes the rest).
    std::vector<Bytes> feedInPieces(const std::vector<std::size_t> &sizes)
    {
        // A new decoder per call keeps one cutting from affecting the next. The loop runs until
        // the bytes are used up, not the sizes: a size of 0 feeds an empty span, a size beyond the
        // end is cut to what is left, and after the last size the rest goes in as one piece. With
        // {k} that is k bytes and then the remainder.
        FrameDecoder decoder;
        std::vector<Bytes> got;
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < stream.size(); ++i) {
            const std::size_t n = i < sizes.size() ? std::min(sizes[i], stream.size() - pos) : stream.size() - pos;
            for (Bytes &f : bytesOf(decoder.feed(std::span(stream).subspan(pos, n))))
                got.push_back(std::move(f));
            pos += n;
            // No more than an unfinished frame may stay behind. Fed byte by byte, a frame is held
            // up to one byte short of its end, so the bound also says that no frame in the list is
            // longer than kSamplesLength.
            EXPECT_LT(decoder.pendingSize(), kSamplesLength) << "after " << pos << " bytes";
        }
        EXPECT_EQ(decoder.pendingSize(), 0u);
        return got;
    }
};

TEST_F(FrameStreamCuts, WholeStreamInOneChunk)
{
    EXPECT_EQ(feedInPieces({stream.size()}), expected);
}

TEST_F(FrameStreamCuts, OneByteAtATime)
{
    EXPECT_EQ(feedInPieces(std::vector<std::size_t>(stream.size(), 1)), expected);
}

TEST_F(FrameStreamCuts, EveryTwoWaySplit)
{
    // The range includes both ends: at 0 the first piece is empty, and at the full size there is
    // no second piece.
    for (std::size_t k = 0; k <= stream.size(); ++k)
        ASSERT_EQ(feedInPieces({k}), expected) << "split at " << k;
}

TEST_F(FrameStreamCuts, RandomPieces)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> size(0, 300);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> sizes(stream.size());
        std::generate(sizes.begin(), sizes.end(), [&] { return size(rng); });
        ASSERT_EQ(feedInPieces(sizes), expected) << "round " << round;
    }
}

TEST(FrameDecoder, SampleFrameByteByByteCompletesOnTheLastByte)
{
    const Bytes frame = frames::encodeSamples(SampleFrame{});
    FrameDecoder decoder;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        ASSERT_TRUE(decoder.feed(std::span(frame).subspan(i, 1)).empty()) << i;
    const auto out = decoder.feed(std::span(frame).last(1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].end()), frame);
}

TEST(FrameDecoder, KeepsAnIncompleteTailForTheNextCall)
{
    const Bytes status = frames::encodeStatus({.gain = 32});
    const Bytes ack = frames::encodeAck(0x01, 2);
    const Bytes third = frames::encodeSensor({});
    Bytes chunk = frames::concat({status, ack});
    chunk.insert(chunk.end(), third.begin(), third.begin() + 5);

    FrameDecoder decoder;
    EXPECT_EQ(bytesOf(decoder.feed(chunk)), (std::vector<Bytes>{status, ack}));
    EXPECT_EQ(decoder.pendingSize(), 5u);
    EXPECT_EQ(bytesOf(decoder.feed(std::span(third).subspan(5))), std::vector<Bytes>{third});

    // Shows that clear drops the held bytes. If the 5 sensor bytes stayed, the 8-byte ack would be
    // taken as their continuation, and 5 + 8 = 13 is still short of the 16 a sensor frame needs,
    // so no frame would come out.
    decoder.feed(std::span(third).first(5));
    decoder.clear();
    EXPECT_EQ(decoder.pendingSize(), 0u);
    EXPECT_EQ(bytesOf(decoder.feed(ack)), std::vector<Bytes>{ack});
}

TEST(FrameDecoder, TedsLengthIsKnownOnlyFromItsHeader)
{
    FrameDecoder decoder;
    const std::uint8_t kind[] = {FRAME_TEDS};
    EXPECT_TRUE(decoder.feed(kind).empty());
    EXPECT_EQ(decoder.pendingSize(), 1u);
    // The second byte already sets the length to 4, so with 3 bytes held nothing is returned. The
    // fourth byte is the 0x02 of this array used again, hence the 0x02 at the end of the expected
    // frame.
    const std::uint8_t error[] = {0x02, 0x00};
    EXPECT_TRUE(decoder.feed(error).empty());
    const auto done = decoder.feed(std::span(error).first(1));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(Bytes(done[0].begin(), done[0].end()), (Bytes{FRAME_TEDS, 0x02, 0x00, 0x02}));

    const Bytes summary = tedsSummary(10);
    // 43 bytes stop just before the high byte of the length, so the total is not known yet. Once
    // it is, 44 + 10 = 54 bytes are needed: 9 more give 53, and the last byte releases the frame.
    EXPECT_TRUE(decoder.feed(std::span(summary).first(43)).empty());
    EXPECT_TRUE(decoder.feed(std::span(summary).subspan(43, 1)).empty());  // 44 bytes: waits for 54
    EXPECT_EQ(decoder.pendingSize(), 44u);
    EXPECT_TRUE(decoder.feed(std::span(summary).subspan(44, 9)).empty());
    EXPECT_EQ(bytesOf(decoder.feed(std::span(summary).last(1))), std::vector<Bytes>{summary});
}

TEST(FrameDecoder, OversizedTedsSummaryResetsTheStream)
{
    const Bytes ack = frames::encodeAck(0x05, 1);
    // The length is the 16-bit value at offsets 42-43: its high byte counts too
    // (0x0140 has the low byte 64, 0x0100 the low byte 0).
    for (const std::uint16_t announced : {std::uint16_t{kMaxTedsPayload + 1}, std::uint16_t{0x0100},
                                          std::uint16_t{0x0140}, std::uint16_t{0xFFFF}}) {
        Bytes summary = tedsSummary(0);
        summary[42] = static_cast<std::uint8_t>(announced);
        summary[43] = static_cast<std::uint8_t>(announced >> 8);
        // With the whole summary in the first piece, the first feed throws. With 20 bytes the
        // first feed holds them, and the throw comes from the second, when the length arrives. No
        // payload is sent in either case, so the refusal rests on the header alone.
        for (const std::size_t firstPiece : {summary.size(), std::size_t{20}}) {
            SCOPED_TRACE(::testing::Message() << "length " << announced << " first piece " << firstPiece);
            FrameDecoder decoder;
            Bytes chunk = frames::concat({ack, summary});
            const auto split = static_cast<std::ptrdiff_t>(ack.size() + firstPiece);
            const Bytes head(chunk.begin(), std::min(chunk.begin() + split, chunk.end()));
            const Bytes tail(std::min(chunk.begin() + split, chunk.end()), chunk.end());
            auto feedAll = [&] {
                decoder.feed(head);
                decoder.feed(tail);
            };
            EXPECT_THROW(feedAll(), std::runtime_error);
            EXPECT_EQ(decoder.pendingSize(), 0u);
            decoder.clear();
            EXPECT_EQ(messageOf([&] { decoder.feed(chunk); }), "TEDS length exceeds firmware limit");
            EXPECT_EQ(decoder.pendingSize(), 0u);
            EXPECT_EQ(bytesOf(decoder.feed(ack)), std::vector<Bytes>{ack});
        }
    }
}

TEST(FrameDecoder, UnknownKindDropsEverythingAndRestartsWithTheNextByte)
{
    const Bytes status = frames::encodeStatus({});
    const Bytes ack = frames::encodeAck(0x02, 3);
    // Held as int so that SCOPED_TRACE prints a number, since a uint8_t would be streamed as a
    // character.
    for (const int badKind : {0x8A, 0x8C, 0x7F, 0xA0, 0x00, 0x80, 0x92, 0xFF}) {
        const auto bad = static_cast<std::uint8_t>(badKind);
        SCOPED_TRACE(badKind);
        FrameDecoder decoder;
        // Complete frames ahead of the bad byte in the same call are lost, and
        // so is the partial frame behind it.
        Bytes chunk = frames::concat({status, ack});
        chunk.push_back(bad);
        chunk.insert(chunk.end(), status.begin(), status.begin() + 10);
        EXPECT_EQ(messageOf([&] { decoder.feed(chunk); }), "Unknown RX7200 frame; stream alignment lost");
        EXPECT_EQ(decoder.pendingSize(), 0u);
        EXPECT_EQ(bytesOf(decoder.feed(ack)), std::vector<Bytes>{ack});

        // A bad byte right behind a frame completed from the previous call's tail.
        decoder.feed(std::span(status).first(5));
        Bytes rest(status.begin() + 5, status.end());
        rest.push_back(bad);
        EXPECT_THROW(decoder.feed(rest), std::runtime_error);
        EXPECT_EQ(decoder.pendingSize(), 0u);

        // A bad byte alone at a frame start.
        const std::uint8_t lone[] = {bad};
        EXPECT_THROW(decoder.feed(lone), std::runtime_error);
        EXPECT_EQ(decoder.pendingSize(), 0u);
    }
}

TEST(FrameDecoder, RefusesChunksBeyondTheBoundWithoutTouchingPendingBytes)
{
    FrameDecoder decoder;
    const Bytes status = frames::encodeStatus({.gain = 64});
    decoder.feed(std::span(status).first(10));

    // The size is checked before any byte is taken in. Unlike the stream errors, which throw
    // runtime_error and empty the decoder, this refusal is an invalid_argument and leaves the 10
    // held bytes, so the caller can go on with the same frame.
    const Bytes tooLong(kMaxFeedChunk + 1, FRAME_IGNORED);
    EXPECT_THROW(decoder.feed(tooLong), std::invalid_argument);
    EXPECT_EQ(messageOf([&] { decoder.feed(tooLong); }), "Input chunk exceeds decoder bound");
    EXPECT_EQ(decoder.pendingSize(), 10u);
    EXPECT_EQ(bytesOf(decoder.feed(std::span(status).subspan(10))), std::vector<Bytes>{status});

    const Bytes ignored = frames::encodeIgnored();
    Bytes largest;
    for (std::size_t i = 0; i < kMaxFeedChunk / kIgnoredLength; ++i)
        largest.insert(largest.end(), ignored.begin(), ignored.end());
    ASSERT_EQ(largest.size(), kMaxFeedChunk);
    EXPECT_EQ(decoder.feed(largest).size(), kMaxFeedChunk / kIgnoredLength);
}

TEST(SequenceTracker, CountsSkippedFramesAndRefusesRepeatsAndReversals)
{
    struct Step {
        std::uint16_t sequence;
        std::optional<std::uint32_t> skipped;  // empty: refused
    };
    // The rows share one tracker, so their order matters. The step is taken modulo 65536 from the
    // last accepted number: 1 to 32768 is accepted with step - 1 frames skipped, while 0 or more
    // than 32768 is refused. From 15 to 32783 is 32768, so 32767 were skipped; from 1 to 32770 is
    // 32769 and is refused.
    const Step steps[] = {
        {10, 0},          // first after construction
        {11, 0},
        {14, 2},
        {14, {}},         // repeat
        {13, {}},         // behind
        {15, 0},          // refused numbers left the tracker at 14
        {65535, {}},      // 65520 ahead is 16 behind
        {32783, 32767},   // a jump of exactly 32768
        {65535, 32751},
        {0, 0},           // wrap-around is seamless
        {1, 0},
        {32770, {}},      // 32769 ahead is 32767 behind
        {32769, 32767},
    };
    SequenceTracker t;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.sequence);
        if (s.skipped) {
            EXPECT_EQ(t.observe(s.sequence), *s.skipped);
        } else {
            EXPECT_EQ(messageOf([&] { t.observe(s.sequence); }), "Duplicate or reversed sample frame sequence");
            EXPECT_THROW(t.observe(s.sequence), std::runtime_error);
        }
    }
    // Without the reset 5 would be refused: counted from 32769 it is 5 - 32769 + 65536 = 32772
    // ahead, more than 32768.
    t.reset();
    EXPECT_EQ(t.observe(5), 0u);  // any number starts a new acquisition
    EXPECT_THROW(t.observe(5), std::runtime_error);
}

}  // namespace
}  // namespace tamrel::rx7200
