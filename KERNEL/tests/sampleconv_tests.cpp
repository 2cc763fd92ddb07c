// Tests of the sample converters: every client format both ways at its edge values,
// mono and stereo plane handling, the wrap at the plane's end, the split 32-bit
// converters and the choice of a converter for a format or a bank slot.
#include "cardmodel.h"
#include "cardobj.h"
#include "dmaengine.h"
#include "sampleconv.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

const ULONG SampleBits = 0x00FFFFFF;

// A ring of two planes over exactly its own memory (the sanitizers see any stray
// word), filled with a pattern so untouched words show.
class SampleConverterTest : public ::testing::Test {
protected:
    static constexpr ULONG PlaneFrames = 32;
    static constexpr ULONG PlaneBytesOfTest = PlaneFrames * RING_WORD_BYTES;
    static constexpr UCHAR Untouched = 0xA5;
    static constexpr ULONG UntouchedWord = 0xA5A5A5A5;

    void SetUp() override {
        savedPlaneBytes_ = BlockBytes;
        wideBuildRuns_ = SampleConvertWideVectors;
        bytePermutesRun_ = SampleConvertBytePermutes;
        BlockBytes = PlaneBytesOfTest;
        ring_.assign(2 * PlaneBytesOfTest, Untouched);
    }
    void TearDown() override {
        BlockBytes = savedPlaneBytes_;
        SampleConvertWideVectors = wideBuildRuns_;
        SampleConvertBytePermutes = bytePermutesRun_;
    }

    struct Build {
        std::string name;
        BOOLEAN wide;
        BOOLEAN bytePermutes;
        // Makes the converters run this build.
        void Choose() const {
            SampleConvertWideVectors = wide;
            SampleConvertBytePermutes = bytePermutes;
        }
    };

    // The converter builds this processor runs: the baseline one, the wide one where the
    // processor has its vectors, and the wide one with byte permutes where it has those.
    std::vector<Build> Builds() const {
        std::vector<Build> builds = {{"baseline build", FALSE, FALSE}};
        if (wideBuildRuns_)
            builds.push_back({"wide build", TRUE, FALSE});
        if (wideBuildRuns_ && bytePermutesRun_)
            builds.push_back({"wide build with byte permutes", TRUE, TRUE});
        return builds;
    }

    PUCHAR Base() { return ring_.data(); }
    PUCHAR At(ULONG frame) { return Base() + frame * RING_WORD_BYTES; }
    ULONG Word(ULONG plane, ULONG frame) const {
        ULONG word;
        std::memcpy(&word, ring_.data() + plane * PlaneBytesOfTest + frame * RING_WORD_BYTES, sizeof(word));
        return word;
    }
    VOID SetWord(ULONG plane, ULONG frame, ULONG word) {
        std::memcpy(ring_.data() + plane * PlaneBytesOfTest + frame * RING_WORD_BYTES, &word, sizeof(word));
    }
    bool PlaneUntouched(ULONG plane) const {
        for (ULONG frame = 0; frame < PlaneFrames; ++frame)
            if (Word(plane, frame) != UntouchedWord)
                return false;
        return true;
    }

    std::vector<UCHAR> ring_;

private:
    LONG savedPlaneBytes_ = 0;
    BOOLEAN wideBuildRuns_ = FALSE;
    BOOLEAN bytePermutesRun_ = FALSE;
};

// Client samples of the given size, little-endian, one after the other.
std::vector<UCHAR> Pack(const std::vector<ULONG>& samples, ULONG bytes) {
    std::vector<UCHAR> packed;
    for (ULONG sample : samples)
        for (ULONG i = 0; i < bytes; ++i)
            packed.push_back(static_cast<UCHAR>(sample >> (8 * i)));
    return packed;
}

ULONG Unpack(const UCHAR* at, ULONG bytes) {
    ULONG sample = 0;
    for (ULONG i = 0; i < bytes; ++i)
        sample |= static_cast<ULONG>(at[i]) << (8 * i);
    return sample;
}

// Stereo frames of the values on the left and the same values reversed on the right.
std::vector<ULONG> LeftAndReversed(const std::vector<ULONG>& values) {
    std::vector<ULONG> frames;
    for (size_t i = 0; i < values.size(); ++i) {
        frames.push_back(values[i]);
        frames.push_back(values[values.size() - 1 - i]);
    }
    return frames;
}

struct MappingCase {
    std::string name;
    PSAMPLE_CONVERTER mono;
    PSAMPLE_CONVERTER stereo;
    ULONG bytes;
    ULONG checkedBits;                          // of the ring word (output) or the client sample (input)
    std::vector<std::pair<ULONG, ULONG>> pairs; // (client sample, ring word)
};

const std::vector<MappingCase>& OutputCases() {
    static const std::vector<MappingCase> cases = {
        {"8-bit offset binary",
         OutMono8,
         OutStereo8,
         1,
         SampleBits,
         {{0x80, 0x000000}, {0xFF, 0x7F0000}, {0x00, 0x800000}, {0x7F, 0xFF0000}, {0x81, 0x010000}}},
        {"16-bit",
         OutMono16,
         OutStereo16,
         2,
         SampleBits,
         {{0x0000, 0x000000},
          {0x7FFF, 0x7FFF00},
          {0x8000, 0x800000},
          {0xFFFF, 0xFFFF00},
          {0x0001, 0x000100}}},
        {"24-bit packed",
         OutMono24,
         OutStereo24,
         3,
         SampleBits,
         {{0x000000, 0x000000},
          {0x7FFFFF, 0x7FFFFF},
          {0x800000, 0x800000},
          {0xFFFFFF, 0xFFFFFF},
          {0x000001, 0x000001},
          {0x123456, 0x123456}}},
        // The top 24 bits, shifted down logically: the whole word is fixed.
        {"32-bit",
         OutMono32,
         OutStereo32,
         4,
         0xFFFFFFFF,
         {{0x00000000, 0x00000000},
          {0x7FFFFFFF, 0x007FFFFF},
          {0x80000000, 0x00800000},
          {0xFFFFFFFF, 0x00FFFFFF},
          {0x000000FF, 0x00000000},
          {0x00000100, 0x00000001}}},
    };
    return cases;
}

const std::vector<MappingCase>& InputCases() {
    // Ring words carry junk in bits 24-31, which the converters must ignore.
    static const std::vector<MappingCase> cases = {
        {"8-bit offset binary",
         InMono8,
         InStereo8,
         1,
         0xFF,
         {{0x80, 0xAB000000},
          {0x00, 0x12800000},
          {0xFF, 0x017FFFFF},
          {0x7F, 0x00FFFFFF},
          {0x81, 0x00010000},
          {0x80, 0xFF00FFFF}}},
        {"16-bit",
         InMono16,
         InStereo16,
         2,
         0xFFFF,
         {{0x0000, 0xCD0000FF},
          {0x8000, 0x00800000},
          {0x7FFF, 0xFF7FFFFF},
          {0xFFFF, 0x00FFFFFF},
          {0x0001, 0x000001FF}}},
        {"24-bit packed",
         InMono24,
         InStereo24,
         3,
         SampleBits,
         {{0x000000, 0xEE000000},
          {0x7FFFFF, 0x017FFFFF},
          {0x800000, 0xFF800000},
          {0x000001, 0x10000001},
          {0x123456, 0x77123456}}},
        {"32-bit",
         InMono32,
         InStereo32,
         4,
         0xFFFFFFFF,
         {{0x00000000, 0x99000000},
          {0x7FFFFF00, 0xAB7FFFFF},
          {0x80000000, 0x00800000},
          {0xFFFFFF00, 0x00FFFFFF},
          {0x00000100, 0xFF000001},
          {0x12345600, 0x00123456}}},
        // Audio bits 8-23 in the top half, bits 8-15 clear, the marker byte kept.
        {"32-bit with DAT markers",
         InMono32Marker,
         InStereo32Marker,
         4,
         0xFFFFFFFF,
         {{0x34560078, 0x12345678},
          {0x80000001, 0xFF800001},
          {0x7FFF00FF, 0x007FFFFF},
          {0x00010000, 0xAA000100},
          {0x00000000, 0x000000}}},
    };
    return cases;
}

TEST_F(SampleConverterTest, OutputMapsEveryClientFormatToTheRingSampleBits) {
    for (const MappingCase& format : OutputCases()) {
        SCOPED_TRACE(format.name);
        std::vector<ULONG> samples, words;
        for (const auto& [sample, word] : format.pairs) {
            samples.push_back(sample);
            words.push_back(word);
        }
        const ULONG count = static_cast<ULONG>(samples.size());

        std::vector<UCHAR> stereo = Pack(LeftAndReversed(samples), format.bytes);
        PUCHAR client = stereo.data();
        PUCHAR ring = Base();
        format.stereo(&client, &ring, Base(), count);
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(Word(0, i) & format.checkedBits, words[i]) << "left frame " << i;
            EXPECT_EQ(Word(1, i) & format.checkedBits, words[count - 1 - i]) << "right frame " << i;
        }

        ring_.assign(ring_.size(), Untouched);
        std::vector<UCHAR> mono = Pack(samples, format.bytes);
        client = mono.data();
        ring = Base();
        format.mono(&client, &ring, Base(), count);
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(Word(0, i) & format.checkedBits, words[i]) << "left frame " << i;
            EXPECT_EQ(Word(1, i), Word(0, i)) << "mono writes the same word to both planes, frame " << i;
        }
    }
}

TEST_F(SampleConverterTest, InputMapsTheRingSampleBitsToEveryClientFormat) {
    for (const MappingCase& format : InputCases()) {
        SCOPED_TRACE(format.name);
        const ULONG count = static_cast<ULONG>(format.pairs.size());
        for (ULONG i = 0; i < count; ++i) {
            SetWord(0, i, format.pairs[i].second);
            SetWord(1, i, format.pairs[count - 1 - i].second);
        }

        std::vector<UCHAR> stereo(2 * count * format.bytes, Untouched);
        PUCHAR ring = Base();
        PUCHAR client = stereo.data();
        format.stereo(&ring, &client, Base(), count);
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR* frame = stereo.data() + 2 * i * format.bytes;
            EXPECT_EQ(Unpack(frame, format.bytes) & format.checkedBits, format.pairs[i].first)
                << "left " << i;
            EXPECT_EQ(Unpack(frame + format.bytes, format.bytes) & format.checkedBits,
                      format.pairs[count - 1 - i].first)
                << "right " << i;
        }

        // Mono takes the left plane only, whatever the right plane holds.
        std::vector<UCHAR> mono(count * format.bytes, Untouched);
        ring = Base();
        client = mono.data();
        format.mono(&ring, &client, Base(), count);
        for (ULONG i = 0; i < count; ++i)
            EXPECT_EQ(Unpack(mono.data() + i * format.bytes, format.bytes) & format.checkedBits,
                      format.pairs[i].first)
                << "frame " << i;
    }
}

struct RoundTripCase {
    std::string name;
    PSAMPLE_CONVERTER out;
    PSAMPLE_CONVERTER in;
    ULONG bytes;
    ULONG channels;
    ULONG significantBits; // the bits a client sample keeps through the ring
};

TEST_F(SampleConverterTest, ClientSamplesComeBackUnchangedThroughTheRing) {
    const std::vector<RoundTripCase> cases = {
        {"mono 8", OutMono8, InMono8, 1, 1, 0xFF},
        {"stereo 8", OutStereo8, InStereo8, 1, 2, 0xFF},
        {"mono 16", OutMono16, InMono16, 2, 1, 0xFFFF},
        {"stereo 16", OutStereo16, InStereo16, 2, 2, 0xFFFF},
        {"mono 24", OutMono24, InMono24, 3, 1, 0xFFFFFF},
        {"stereo 24", OutStereo24, InStereo24, 3, 2, 0xFFFFFF},
        {"mono 32", OutMono32, InMono32, 4, 1, 0xFFFFFF00},
        {"stereo 32", OutStereo32, InStereo32, 4, 2, 0xFFFFFF00},
    };
    for (const RoundTripCase& format : cases) {
        SCOPED_TRACE(format.name);
        // A full plane of varied samples, starting mid-plane so both legs wrap.
        std::vector<ULONG> samples;
        ULONG value = 0x9E3779B9;
        for (ULONG i = 0; i < PlaneFrames * format.channels; ++i) {
            value = value * 1664525 + 1013904223;
            samples.push_back(value & format.significantBits);
        }
        const std::vector<UCHAR> sent = Pack(samples, format.bytes);
        std::vector<UCHAR> source = sent;
        std::vector<UCHAR> received(sent.size(), Untouched);

        PUCHAR client = source.data();
        PUCHAR ring = At(PlaneFrames / 2 + 3);
        format.out(&client, &ring, Base(), PlaneFrames);
        client = received.data();
        ring = At(PlaneFrames / 2 + 3);
        format.in(&ring, &client, Base(), PlaneFrames);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(ring, At(PlaneFrames / 2 + 3)) << "a full plane brings the position round to its start";
    }
}

TEST_F(SampleConverterTest, BlockEndingAtThePlaneEndLeavesThePositionAtTheRingBase) {
    std::vector<UCHAR> source = Pack(std::vector<ULONG>(2 * 4, 0x1234), 2);
    PUCHAR client = source.data();
    PUCHAR ring = At(PlaneFrames - 4);
    OutStereo16(&client, &ring, Base(), 4);
    EXPECT_EQ(ring, Base());
    EXPECT_EQ(client, source.data() + source.size());
    EXPECT_EQ(Word(0, PlaneFrames - 1) & SampleBits, 0x123400u);
    EXPECT_EQ(Word(1, PlaneFrames - 1) & SampleBits, 0x123400u);
    EXPECT_EQ(Word(0, 0), UntouchedWord) << "nothing was written past the end";
}

TEST_F(SampleConverterTest, BlockCrossingThePlaneEndContinuesAtTheRingBaseInBothPlanes) {
    // Six frames from two before the end: frames 0-1 at the end, 2-5 from the base.
    const ULONG count = 6;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG frame = (PlaneFrames - 2 + i) % PlaneFrames;
        SetWord(0, frame, 0x100000 + i);
        SetWord(1, frame, 0x200000 + i);
    }
    std::vector<UCHAR> received(count * 6, Untouched);
    PUCHAR ring = At(PlaneFrames - 2);
    PUCHAR client = received.data();
    InStereo24(&ring, &client, Base(), count);

    EXPECT_EQ(ring, At(4));
    EXPECT_EQ(client, received.data() + 6 * count) << "a stereo 24-bit frame is six bytes";
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(Unpack(received.data() + 6 * i, 3), 0x100000 + i) << "left " << i;
        EXPECT_EQ(Unpack(received.data() + 6 * i + 3, 3), 0x200000 + i) << "right " << i;
    }
}

// A ring position off a word's start (two bytes in here) runs in words from there; a run
// that ends less than a word before the plane's end leaves the position at the ring base,
// as it would wrap there before the next word, whether the transfer ends with that run
// or goes on from the base. Output writes both planes' words at those places; input reads
// them back from the same place.
TEST_F(SampleConverterTest, AMisalignedPositionWrapsBeforeATailShorterThanAWord) {
    struct Case {
        ULONG startByte;
        ULONG count;
        ULONG beforeWrap; // frames written from the start, the rest from the ring base
        ULONG endByte;    // the position after, bytes into the plane
    };
    const Case cases[] = {
        {66, 14, 14, 122}, // ends six bytes before the plane's end: stays
        {66, 15, 15, 0},   // ends two bytes before it: the ring base
        {66, 16, 15, 4},   // one frame more goes on from the base
        {2, 16, 16, 66},   // sixteen frames inside the plane
        {62, 16, 16, 0},   // sixteen ending two bytes before the plane's end: the ring base
        {126, 1, 0, 4},    // a start in the last two bytes: the frame goes to the base
    };
    for (const Build& build : Builds()) {
        build.Choose();
        for (const Case& c : cases) {
            SCOPED_TRACE(build.name + ", start " + std::to_string(c.startByte) + ", count " + std::to_string(c.count));
            ring_.assign(2 * PlaneBytesOfTest, Untouched);
            std::vector<ULONG> samples;
            for (ULONG k = 0; k < c.count; ++k) {
                samples.push_back(0x1000 + k);
                samples.push_back(0x2000 + k);
            }
            const std::vector<UCHAR> source = Pack(samples, 2);
            PUCHAR client = const_cast<PUCHAR>(source.data());
            PUCHAR ring = Base() + c.startByte;
            OutStereo16(&client, &ring, Base(), c.count);
            EXPECT_EQ(ring, Base() + c.endByte);
            EXPECT_EQ(client, source.data() + source.size());
            for (ULONG k = 0; k < c.count; ++k) {
                const size_t at = k < c.beforeWrap ? c.startByte + 4 * k : 4 * (k - c.beforeWrap);
                EXPECT_EQ(Unpack(ring_.data() + at, 4), (0x1000 + k) << 8) << "left " << k;
                EXPECT_EQ(Unpack(ring_.data() + PlaneBytesOfTest + at, 4), (0x2000 + k) << 8) << "right " << k;
            }

            std::vector<UCHAR> received(source.size(), Untouched);
            client = received.data();
            ring = Base() + c.startByte;
            InStereo16(&ring, &client, Base(), c.count);
            EXPECT_EQ(ring, Base() + c.endByte);
            EXPECT_EQ(client, received.data() + received.size());
            EXPECT_EQ(received, source);
        }
    }
}

// Sixteen frames from the ring base on planes of about their size: the position after them
// is the ring base where less than a word of the plane is left after them, and stays at
// their end where a word or more is.
TEST_F(SampleConverterTest, SixteenFramesOnAPlaneOfAboutTheirSizeWrapOnlyWhenLessThanAWordIsLeft) {
    struct Case {
        LONG planeBytes;
        ULONG endByte;
    };
    const Case cases[] = {{64, 0}, {66, 0}, {67, 0}, {68, 64}, {72, 64}};
    for (const Build& build : Builds()) {
        build.Choose();
        for (const Case& c : cases) {
            SCOPED_TRACE(build.name + ", plane of " + std::to_string(c.planeBytes) + " bytes");
            BlockBytes = c.planeBytes;
            ring_.assign(2 * PlaneBytesOfTest, Untouched);
            std::vector<ULONG> samples;
            for (ULONG k = 0; k < 16; ++k) {
                samples.push_back(0x1000 + k);
                samples.push_back(0x2000 + k);
            }
            const std::vector<UCHAR> source = Pack(samples, 2);
            PUCHAR client = const_cast<PUCHAR>(source.data());
            PUCHAR ring = Base();
            OutStereo16(&client, &ring, Base(), 16);
            EXPECT_EQ(ring, Base() + c.endByte);
            EXPECT_EQ(client, source.data() + source.size());
            for (ULONG k = 0; k < 16; ++k) {
                EXPECT_EQ(Unpack(ring_.data() + 4 * k, 4), (0x1000 + k) << 8) << "left " << k;
                EXPECT_EQ(Unpack(ring_.data() + c.planeBytes + 4 * k, 4), (0x2000 + k) << 8) << "right " << k;
            }
        }
    }
}

TEST_F(SampleConverterTest, ZeroFramesMoveNothing) {
    std::vector<UCHAR> source(8, 0x11);
    PUCHAR client = source.data();
    PUCHAR ring = At(5);
    OutStereo32(&client, &ring, Base(), 0);
    EXPECT_EQ(client, source.data());
    EXPECT_EQ(ring, At(5));
    EXPECT_TRUE(PlaneUntouched(0));
    EXPECT_TRUE(PlaneUntouched(1));
}

TEST_F(SampleConverterTest, CountBeyondOnePlaneGoesRoundAgainInsideTheRing) {
    // One and a half planes from frame 10: the last frames overwrite earlier ones,
    // and no word outside the two planes is touched.
    const ULONG count = PlaneFrames + PlaneFrames / 2;
    std::vector<ULONG> samples;
    for (ULONG i = 0; i < count; ++i)
        samples.push_back(i + 1);
    std::vector<UCHAR> source = Pack(samples, 2);
    PUCHAR client = source.data();
    PUCHAR ring = At(10);
    OutMono16(&client, &ring, Base(), count);

    EXPECT_EQ(ring, At((10 + count) % PlaneFrames));
    EXPECT_EQ(client, source.data() + 2 * count);
    for (ULONG i = PlaneFrames; i < count; ++i) {
        const ULONG frame = (10 + i) % PlaneFrames;
        EXPECT_EQ(Word(0, frame) & SampleBits, (i + 1) << 8) << "frame " << frame;
        EXPECT_EQ(Word(1, frame) & SampleBits, (i + 1) << 8) << "frame " << frame;
    }
}

TEST_F(SampleConverterTest, PositionLeftAtThePlaneEndRestartsAtTheRingBase) {
    std::vector<UCHAR> source = Pack({0x7F, 0x7F}, 1);
    PUCHAR client = source.data();
    PUCHAR ring = At(PlaneFrames);
    OutMono8(&client, &ring, Base(), 2);
    EXPECT_EQ(ring, At(2));
    EXPECT_EQ(Word(0, 0) & SampleBits, 0xFF0000u);
    EXPECT_EQ(Word(1, 1) & SampleBits, 0xFF0000u);
}

TEST_F(SampleConverterTest, NoRingBeforeTheBlockSizeIsSetMovesNothing) {
    BlockBytes = 0;
    // Sixteen frames, the smallest block size's pass, take a way of their own.
    for (ULONG count : {8u, 16u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::vector<UCHAR> client(4 * count, 0x11);
        PUCHAR clientPosition = client.data();
        PUCHAR ring = Base();
        OutStereo16(&clientPosition, &ring, Base(), count);
        InStereo16(&ring, &clientPosition, Base(), count);
        const std::vector<LONG> left(count, 0x7FFFFFFF);
        OutPair32(left.data(), left.data(), Base(), count, Base());
        EXPECT_EQ(clientPosition, client.data());
        EXPECT_EQ(ring, Base());
        EXPECT_EQ(client, std::vector<UCHAR>(4 * count, 0x11));
        EXPECT_TRUE(PlaneUntouched(0));
        EXPECT_TRUE(PlaneUntouched(1));
    }
}

TEST_F(SampleConverterTest, SplitOutputMembersWriteOnlyTheirPlanesAndWrapThere) {
    struct Case {
        std::string name;
        PSPLIT_OUTPUT_CONVERTER convert;
        bool left;
        bool right;
    };
    const std::vector<Case> cases = {
        {"pair", OutPair32, true, true},
        {"left only", OutLeft32, true, false},
        {"right only", OutRight32, false, true},
    };
    const std::vector<LONG> left = {0x7FFFFFFF, static_cast<LONG>(0x80000000), -1, 0x000001FF};
    const std::vector<LONG> right = {0x12345678, 0, static_cast<LONG>(0xFFFFFF00), 0x00000100};
    const std::vector<ULONG> leftWords = {0x007FFFFF, 0x00800000, 0x00FFFFFF, 0x00000001};
    const std::vector<ULONG> rightWords = {0x00123456, 0x00000000, 0x00FFFFFF, 0x00000001};
    for (const Case& member : cases) {
        SCOPED_TRACE(member.name);
        ring_.assign(ring_.size(), Untouched);
        // Two frames before the end, two from the base.
        member.convert(member.left ? left.data() : nullptr, member.right ? right.data() : nullptr,
                       At(PlaneFrames - 2), 4, Base());
        for (ULONG i = 0; i < 4; ++i) {
            const ULONG frame = (PlaneFrames - 2 + i) % PlaneFrames;
            if (member.left) {
                EXPECT_EQ(Word(0, frame), leftWords[i]) << "left " << i;
            }
            if (member.right) {
                EXPECT_EQ(Word(1, frame), rightWords[i]) << "right " << i;
            }
        }
        EXPECT_EQ(PlaneUntouched(0), !member.left);
        EXPECT_EQ(PlaneUntouched(1), !member.right);
        EXPECT_EQ(Word(0, 2), UntouchedWord) << "the transfer stops after its frames";
        EXPECT_EQ(Word(1, 2), UntouchedWord) << "the transfer stops after its frames";
    }
}

TEST_F(SampleConverterTest, SplitInputMembersFillOnlyTheirBuffers) {
    struct Case {
        std::string name;
        PSPLIT_INPUT_CONVERTER convert;
        bool left;
        bool right;
    };
    const std::vector<Case> cases = {
        {"pair", InPair32, true, true},
        {"left only", InLeft32, true, false},
        {"right only", InRight32, false, true},
    };
    const std::vector<ULONG> leftWords = {0xAB7FFFFF, 0x00800000, 0x00FFFFFF};
    const std::vector<ULONG> rightWords = {0x00000001, 0xFF123456, 0x00000000};
    const std::vector<LONG> leftSamples = {0x7FFFFF00, static_cast<LONG>(0x80000000),
                                           static_cast<LONG>(0xFFFFFF00)};
    const std::vector<LONG> rightSamples = {0x00000100, 0x12345600, 0};
    for (ULONG i = 0; i < 3; ++i) {
        const ULONG frame = (PlaneFrames - 1 + i) % PlaneFrames;
        SetWord(0, frame, leftWords[i]);
        SetWord(1, frame, rightWords[i]);
    }
    const LONG unfilled = 0x5A5A5A5A;
    for (const Case& member : cases) {
        SCOPED_TRACE(member.name);
        std::vector<LONG> left(3, unfilled), right(3, unfilled);
        member.convert(At(PlaneFrames - 1), left.data(), right.data(), 3, Base());
        EXPECT_EQ(left, member.left ? leftSamples : std::vector<LONG>(3, unfilled));
        EXPECT_EQ(right, member.right ? rightSamples : std::vector<LONG>(3, unfilled));
    }
}

// ---- every converter against a sample-at-a-time model ------------------------------------
// The model maps one sample at a time by the format table and puts frame k of a
// transfer at ring frame (start + k) mod the plane's length. Its output words have
// bits 24-31 clear, as the converters leave them.

ULONG ModelWord(const UCHAR* sample, ULONG bytes) {
    switch (bytes) {
    case 1:
        return ((sample[0] + 0x80u) & 0xFFu) << 16;
    case 2:
        return Unpack(sample, 2) << 8;
    case 3:
        return Unpack(sample, 3);
    default:
        return Unpack(sample, 4) >> 8;
    }
}

VOID ModelSample(ULONG word, ULONG bytes, bool markers, UCHAR* sample) {
    ULONG value;
    switch (bytes) {
    case 1:
        value = ((word >> 16) + 0x80u) & 0xFFu;
        break;
    case 2:
        value = (word >> 8) & 0xFFFFu;
        break;
    case 3:
        value = word & 0xFFFFFFu;
        break;
    default:
        value = markers ? ((word >> 8) & 0xFFFFu) << 16 | (word & 0xFFu) : word << 8;
        break;
    }
    for (ULONG i = 0; i < bytes; ++i)
        sample[i] = static_cast<UCHAR>(value >> (8 * i));
}

struct ModelCase {
    std::string name;
    PSAMPLE_CONVERTER convert;
    bool output;
    ULONG bytes;
    ULONG channels;
    bool markers;
};

const std::vector<ModelCase>& InterleavedFamily() {
    static const std::vector<ModelCase> cases = {
        {"OutMono8", OutMono8, true, 1, 1, false},
        {"OutStereo8", OutStereo8, true, 1, 2, false},
        {"OutMono16", OutMono16, true, 2, 1, false},
        {"OutStereo16", OutStereo16, true, 2, 2, false},
        {"OutMono24", OutMono24, true, 3, 1, false},
        {"OutStereo24", OutStereo24, true, 3, 2, false},
        {"OutMono32", OutMono32, true, 4, 1, false},
        {"OutStereo32", OutStereo32, true, 4, 2, false},
        {"InMono8", InMono8, false, 1, 1, false},
        {"InStereo8", InStereo8, false, 1, 2, false},
        {"InMono16", InMono16, false, 2, 1, false},
        {"InStereo16", InStereo16, false, 2, 2, false},
        {"InMono24", InMono24, false, 3, 1, false},
        {"InStereo24", InStereo24, false, 3, 2, false},
        {"InMono32", InMono32, false, 4, 1, false},
        {"InStereo32", InStereo32, false, 4, 2, false},
        {"InMono32Marker", InMono32Marker, false, 4, 1, true},
        {"InStereo32Marker", InStereo32Marker, false, 4, 2, true},
    };
    return cases;
}

std::vector<UCHAR> RandomBytes(std::mt19937& random, size_t bytes) {
    std::vector<UCHAR> data(bytes);
    for (UCHAR& byte : data)
        byte = static_cast<UCHAR>(random());
    return data;
}

// Where a transfer starts: the ring position handed to the converter, as bytes after the
// ring base (any number, inside the plane or not), and the frame the model starts at.
struct Start {
    ptrdiff_t bytes;
    ULONG frame;
};

std::vector<Start> AtFrames(const std::vector<ULONG>& frames) {
    std::vector<Start> starts;
    for (ULONG frame : frames)
        starts.push_back({static_cast<ptrdiff_t>(frame) * RING_WORD_BYTES, frame});
    return starts;
}

// Client memory between two inaccessible pages: a converter that touches a byte before
// or after its span faults, whatever instruction it uses (the sanitizers do not see the
// masked loads and stores of the wide steps, which touch only the bytes their mask
// selects).
class GuardedClient {
public:
    GuardedClient() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return;
        base_ = static_cast<UCHAR*>(mapping);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + 2 * page_, page_, PROT_NONE);
    }
    ~GuardedClient() {
        if (base_)
            munmap(base_, 3 * page_);
    }
    GuardedClient(const GuardedClient&) = delete;
    GuardedClient& operator=(const GuardedClient&) = delete;

    bool Usable() const { return base_ != nullptr; }
    size_t Room() const { return page_; }
    // A span of bytes right after the leading guard page, or right before the trailing one.
    UCHAR* AfterGuard() const { return base_ + page_; }
    UCHAR* BeforeGuard(size_t bytes) const { return base_ + 2 * page_ - bytes; }

private:
    size_t page_ = 0;
    UCHAR* base_ = nullptr;
};

// Where the model check puts the client's frames: in a vector of exactly their size, or
// against one of the guard pages.
enum class ClientPlace { Vector, AfterGuard, BeforeGuard };

// Runs the converter family against the model on a ring of planeFrames-frame planes,
// for every start position in starts and every count in counts, on random client data
// and random ring words: the whole ring, the whole client buffer and both positions
// must match the model bit for bit. The client buffer is exactly the transfer's size, so
// the sanitizers see any access beyond it. Every build the processor can run runs.
class SampleConverterModelTest : public SampleConverterTest {
protected:
    void UsePlane(ULONG frames) {
        planeFrames_ = frames;
        BlockBytes = static_cast<LONG>(frames * RING_WORD_BYTES);
        ring_.assign(2 * size_t{frames} * RING_WORD_BYTES, Untouched);
    }

    PUCHAR FrameAt(ULONG frame) { return ring_.data() + size_t{frame} * RING_WORD_BYTES; }
    // Computed as integers: the position may lie outside the ring's memory.
    PUCHAR Handed(const Start& start) {
        return reinterpret_cast<PUCHAR>(reinterpret_cast<uintptr_t>(ring_.data()) + start.bytes);
    }

    void CheckInterleaved(const std::vector<Start>& starts, const std::vector<ULONG>& counts, unsigned seed,
                          ClientPlace place = ClientPlace::Vector) {
        const GuardedClient guarded;
        ASSERT_TRUE(place == ClientPlace::Vector || guarded.Usable());
        std::mt19937 random(seed);
        const size_t planeBytes = size_t{planeFrames_} * RING_WORD_BYTES;
        for (const Build& build : Builds()) {
            build.Choose();
            for (const ModelCase& c : InterleavedFamily()) {
                SCOPED_TRACE(c.name + ", " + build.name);
                const ULONG frameBytes = c.bytes * c.channels;
                for (const Start& handed : starts) {
                    const ULONG start = handed.frame;
                    for (ULONG count : counts) {
                        const std::vector<UCHAR> ringBefore = RandomBytes(random, ring_.size());
                        const std::vector<UCHAR> clientBefore = RandomBytes(random, size_t{count} * frameBytes);
                        std::vector<UCHAR> expectedRing = ringBefore;
                        std::vector<UCHAR> expectedClient = clientBefore;
                        for (ULONG k = 0; k < count; ++k) {
                            UCHAR* leftWord =
                                expectedRing.data() + ((start + k) % planeFrames_) * RING_WORD_BYTES;
                            UCHAR* rightWord = leftWord + planeBytes;
                            UCHAR* frame = expectedClient.data() + size_t{k} * frameBytes;
                            if (c.output) {
                                const ULONG left = ModelWord(frame, c.bytes);
                                const ULONG right = c.channels == 2 ? ModelWord(frame + c.bytes, c.bytes) : left;
                                std::memcpy(leftWord, &left, sizeof(left));
                                std::memcpy(rightWord, &right, sizeof(right));
                            } else {
                                ModelSample(Unpack(leftWord, 4), c.bytes, c.markers, frame);
                                if (c.channels == 2)
                                    ModelSample(Unpack(rightWord, 4), c.bytes, c.markers, frame + c.bytes);
                            }
                        }

                        ring_ = ringBefore;
                        std::vector<UCHAR> client = clientBefore;
                        PUCHAR frames = client.data();
                        if (place != ClientPlace::Vector) {
                            ASSERT_LE(client.size(), guarded.Room());
                            frames = place == ClientPlace::AfterGuard ? guarded.AfterGuard()
                                                                      : guarded.BeforeGuard(client.size());
                            std::memcpy(frames, client.data(), client.size());
                        }
                        PUCHAR clientPosition = frames;
                        PUCHAR ringPosition = Handed(handed);
                        if (c.output)
                            c.convert(&clientPosition, &ringPosition, Base(), count);
                        else
                            c.convert(&ringPosition, &clientPosition, Base(), count);
                        if (place != ClientPlace::Vector)
                            std::memcpy(client.data(), frames, client.size());

                        const std::string where = "position " + std::to_string(handed.bytes) + " bytes in, count " +
                                                  std::to_string(count);
                        ASSERT_EQ(ring_, expectedRing) << where;
                        ASSERT_EQ(client, expectedClient) << where;
                        ASSERT_EQ(clientPosition, frames + client.size()) << where;
                        ASSERT_EQ(ringPosition, FrameAt((start + count) % planeFrames_)) << where;
                    }
                }
            }
        }
    }

    void CheckSplit(const std::vector<Start>& starts, const std::vector<ULONG>& counts, unsigned seed) {
        struct Case {
            std::string name;
            PSPLIT_OUTPUT_CONVERTER output;
            PSPLIT_INPUT_CONVERTER input;
            bool left;
            bool right;
        };
        const std::vector<Case> cases = {
            {"OutPair32", OutPair32, nullptr, true, true},    {"OutLeft32", OutLeft32, nullptr, true, false},
            {"OutRight32", OutRight32, nullptr, false, true}, {"InPair32", nullptr, InPair32, true, true},
            {"InLeft32", nullptr, InLeft32, true, false},     {"InRight32", nullptr, InRight32, false, true},
        };
        std::mt19937 random(seed);
        const size_t planeBytes = size_t{planeFrames_} * RING_WORD_BYTES;
        for (const Build& build : Builds()) {
            build.Choose();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + ", " + build.name);
                for (const Start& handed : starts) {
                    const ULONG start = handed.frame;
                    for (ULONG count : counts) {
                        const std::vector<UCHAR> ringBefore = RandomBytes(random, ring_.size());
                        std::vector<LONG> leftBefore(count), rightBefore(count);
                        for (ULONG k = 0; k < count; ++k) {
                            leftBefore[k] = static_cast<LONG>(random());
                            rightBefore[k] = static_cast<LONG>(random());
                        }
                        std::vector<UCHAR> expectedRing = ringBefore;
                        std::vector<LONG> expectedLeft = leftBefore, expectedRight = rightBefore;
                        for (ULONG k = 0; k < count; ++k) {
                            UCHAR* leftWord = expectedRing.data() + ((start + k) % planeFrames_) * RING_WORD_BYTES;
                            UCHAR* words[2] = {leftWord, leftWord + planeBytes};
                            LONG* samples[2] = {&expectedLeft[k], &expectedRight[k]};
                            const bool used[2] = {c.left, c.right};
                            for (int side = 0; side < 2; ++side) {
                                if (!used[side])
                                    continue;
                                if (c.output) {
                                    const ULONG word = static_cast<ULONG>(*samples[side]) >> 8;
                                    std::memcpy(words[side], &word, sizeof(word));
                                } else {
                                    *samples[side] = static_cast<LONG>(Unpack(words[side], 4) << 8);
                                }
                            }
                        }

                        ring_ = ringBefore;
                        std::vector<LONG> left = leftBefore, right = rightBefore;
                        if (c.output)
                            c.output(c.left ? left.data() : nullptr, c.right ? right.data() : nullptr,
                                     Handed(handed), count, Base());
                        else
                            c.input(Handed(handed), c.left ? left.data() : nullptr,
                                    c.right ? right.data() : nullptr, count, Base());

                        const std::string where = "position " + std::to_string(handed.bytes) + " bytes in, count " +
                                                  std::to_string(count);
                        ASSERT_EQ(ring_, expectedRing) << where;
                        ASSERT_EQ(left, expectedLeft) << where;
                        ASSERT_EQ(right, expectedRight) << where;
                    }
                }
            }
        }
    }

private:
    ULONG planeFrames_ = 0;
};

std::vector<ULONG> Range(ULONG first, ULONG last) {
    std::vector<ULONG> values;
    for (ULONG value = first; value <= last; ++value)
        values.push_back(value);
    return values;
}

// The ring of the smallest block size (a 32-frame plane, 16 frames a pass): every start
// position and every count up to two planes, so every step, tail and wrap a pass can
// take, and the transfers that go round the ring again (the second run ending at the
// plane's end among them).
TEST_F(SampleConverterModelTest, EveryInterleavedConverterMatchesTheModelAtEveryWrapPosition) {
    UsePlane(32);
    CheckInterleaved(AtFrames(Range(0, 31)), Range(1, 64), 824);
}

TEST_F(SampleConverterModelTest, EverySplitConverterMatchesTheModelAtEveryWrapPosition) {
    UsePlane(32);
    CheckSplit(AtFrames(Range(0, 31)), Range(1, 64), 4242);
}

// The ring of block size 16 (a 256-frame plane, 128 frames a pass): starts at and around
// the plane's ends and a step's bounds, counts that take one batch of 32 frames with
// every tail after it (1 to 32 frames), several batches, a pass, and the whole plane.
TEST_F(SampleConverterModelTest, EveryConverterMatchesTheModelOnTheRingOfBlockSixteen) {
    UsePlane(256);
    const std::vector<ULONG> starts = {0, 1, 7, 8, 100, 127, 128, 129, 200, 248, 255};
    std::vector<ULONG> counts = Range(33, 64);
    for (ULONG count : {1u, 8u, 16u, 31u, 63u, 64u, 65u, 96u, 127u, 128u, 129u, 255u, 256u})
        counts.push_back(count);
    CheckInterleaved(AtFrames(starts), counts, 1616);
    CheckSplit(AtFrames(starts), counts, 6161);
}

// The same ring with the client's frames against an inaccessible page, after it and
// before it: no step reads or writes a client byte outside the transfer, at any length a
// step, a batch or a tail can take.
TEST_F(SampleConverterModelTest, NoConverterTouchesTheClientOutsideItsFrames) {
    UsePlane(256);
    std::vector<ULONG> counts = Range(1, 64);
    for (ULONG count : {65u, 95u, 96u, 97u, 127u, 128u, 256u})
        counts.push_back(count);
    const std::vector<ULONG> starts = {0, 128, 200};
    CheckInterleaved(AtFrames(starts), counts, 4096, ClientPlace::AfterGuard);
    CheckInterleaved(AtFrames(starts), counts, 9604, ClientPlace::BeforeGuard);
}

// A ring position outside the left plane restarts at the ring base whatever the count,
// for every path a transfer can take from there (one step, two, a longer run, several
// runs), and no word outside the ring is touched.
TEST_F(SampleConverterModelTest, EveryConverterRestartsAPositionOutsideThePlaneAtTheRingBase) {
    UsePlane(32);
    const ptrdiff_t planeBytes = 32 * RING_WORD_BYTES;
    const std::vector<Start> outside = {
        {planeBytes, 0},                  // the plane's end
        {planeBytes + 16, 0},             // in the right plane
        {2 * planeBytes, 0},              // just past the ring
        {1 << 20, 0},                     // far beyond it
        {-RING_WORD_BYTES, 0},            // the word before the ring base
        {-(1 << 20), 0},                  // far below it
    };
    const std::vector<ULONG> counts = {1, 2, 5, 8, 15, 16, 17, 31, 32, 33, 40};
    CheckInterleaved(outside, counts, 3232);
    CheckSplit(outside, counts, 2323);
}

TEST(SampleConverterChoiceTest, FormatSelectsTheConverterOfItsDirectionChannelsAndSize) {
    struct Case {
        UCHAR direction;
        LONG channels;
        LONG bytes;
        BOOLEAN markers;
        PSAMPLE_CONVERTER expected;
    };
    const std::vector<Case> cases = {
        {CHANNEL_OUTPUT, 1, 1, FALSE, OutMono8},
        {CHANNEL_OUTPUT, 2, 1, FALSE, OutStereo8},
        {CHANNEL_OUTPUT, 1, 2, FALSE, OutMono16},
        {CHANNEL_OUTPUT, 2, 2, FALSE, OutStereo16},
        {CHANNEL_OUTPUT, 1, 3, FALSE, OutMono24},
        {CHANNEL_OUTPUT, 2, 3, FALSE, OutStereo24},
        {CHANNEL_OUTPUT, 1, 4, FALSE, OutMono32},
        {CHANNEL_OUTPUT, 2, 4, TRUE, OutStereo32}, // markers exist on input only
        {CHANNEL_INPUT, 1, 1, TRUE, InMono8},
        {CHANNEL_INPUT, 2, 1, FALSE, InStereo8},
        {CHANNEL_INPUT, 1, 2, FALSE, InMono16},
        {CHANNEL_INPUT, 2, 2, TRUE, InStereo16},
        {CHANNEL_INPUT, 1, 3, FALSE, InMono24},
        {CHANNEL_INPUT, 2, 3, TRUE, InStereo24},
        {CHANNEL_INPUT, 1, 4, FALSE, InMono32},
        {CHANNEL_INPUT, 2, 4, FALSE, InStereo32},
        {CHANNEL_INPUT, 1, 4, TRUE, InMono32Marker},
        {CHANNEL_INPUT, 2, 4, TRUE, InStereo32Marker},
        // Formats the channels do not take keep the previous choice.
        {CHANNEL_OUTPUT, 0, 2, FALSE, nullptr},
        {CHANNEL_OUTPUT, 3, 2, FALSE, nullptr},
        {CHANNEL_INPUT, 2, 0, FALSE, nullptr},
        {CHANNEL_INPUT, 2, 5, TRUE, nullptr},
        {CHANNEL_OUTPUT, -1, -1, FALSE, nullptr},
        {2, 2, 2, FALSE, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelectSampleConverter(c.direction, c.channels, c.bytes, c.markers), c.expected)
            << "direction " << int(c.direction) << ", " << c.channels << " channels, " << c.bytes
            << " bytes, markers " << int(c.markers);
}

TEST(SampleConverterChoiceTest, BankSlotsOfTheModelTableNameTheirRoutines) {
    for (const TChannelBankDesc& bank : ModelTable.Banks) {
        const ULONG* slots = bank.Converters;
        EXPECT_EQ(BankSampleConverter(slots[0]), OutStereo16) << "the silence fill";
        EXPECT_EQ(BankSampleConverter(slots[1]), InStereo16) << "the input meter path";
        EXPECT_EQ(BankSplitOutputConverter(slots[2]), OutPair32);
        EXPECT_EQ(BankSplitOutputConverter(slots[3]), OutLeft32);
        EXPECT_EQ(BankSplitOutputConverter(slots[4]), OutRight32);
        EXPECT_EQ(BankSplitInputConverter(slots[5]), InPair32);
        EXPECT_EQ(BankSplitInputConverter(slots[6]), InLeft32);
        EXPECT_EQ(BankSplitInputConverter(slots[7]), InRight32);
        // Empty slots, the meter slot and codes of the other kinds give no converter.
        for (ULONG slot : {8u, 9u, 10u}) {
            EXPECT_EQ(BankSampleConverter(slots[slot]), nullptr) << "slot " << slot;
            EXPECT_EQ(BankSplitOutputConverter(slots[slot]), nullptr) << "slot " << slot;
            EXPECT_EQ(BankSplitInputConverter(slots[slot]), nullptr) << "slot " << slot;
        }
        EXPECT_EQ(BankSampleConverter(slots[2]), nullptr);
        EXPECT_EQ(BankSplitOutputConverter(slots[5]), nullptr);
        EXPECT_EQ(BankSplitInputConverter(slots[0]), nullptr);
    }
}

} // namespace
