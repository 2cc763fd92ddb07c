// The frame counter as a player gives it and the checks that follow it through
// recordings and card outputs: every dropped, repeated or corrupted frame is
// counted, wherever it falls among the pieces the checks are given.
#include "wave_client.h"
#include "wave_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using waveclient::kCounterWrap;
using Frames = std::vector<std::pair<std::int32_t, std::int32_t>>; // left, right

// The counter from `first` on, right mirroring left, as the card's inputs give it.
Frames Counter(std::int32_t first, std::size_t count) {
    Frames frames;
    for (std::size_t index = 0; index < count; ++index) {
        const std::int32_t value = static_cast<std::int32_t>((first + static_cast<std::int64_t>(index)) % kCounterWrap);
        frames.emplace_back(value, kCounterWrap - 1 - value);
    }
    return frames;
}

Frames Silence(std::size_t count) {
    return Frames(count, {0, 0});
}

Frames Joined(std::initializer_list<Frames> parts) {
    Frames all;
    for (const Frames& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 24-bit stereo client bytes of the frames, packed by the client's own packer.
std::vector<BYTE> Recorded(const Frames& frames) {
    std::vector<std::int32_t> samples;
    for (const auto& [left, right] : frames) {
        samples.push_back(left);
        samples.push_back(right);
    }
    return waveclient::PackSamples(samples, 3);
}

// The piece sizes (in frames) every case is fed in: the whole at once and
// pieces whose boundaries fall before, on and after the faults.
const std::size_t kPieceFrames[] = {1, 3, 7, 16, 1000};

// Runs the check in each form the counter's frames are made and compared
// in: the wide vectors where the processor has them, and the baseline's.
template <typename Check> void InEveryVectorForm(Check check) {
    const bool processorHasWide = waveclient::CounterWideVectors;
    for (const bool wide : {true, false}) {
        if (wide && !processorHasWide)
            continue;
        SCOPED_TRACE(wide ? "32-byte vectors" : "16-byte vectors");
        waveclient::CounterWideVectors = wide;
        check();
    }
    waveclient::CounterWideVectors = processorHasWide;
}

TEST(CounterFrames, GiveTheCounterAndItsMirrorAsPackedClientFramesAcrossTheWrap) {
    InEveryVectorForm([&] {
        waveclient::CounterFrames source(10, kCounterWrap - 3);
        std::vector<BYTE> buffer(64, 0xEE);
        ASSERT_EQ(source(buffer.data(), static_cast<ULONG>(buffer.size())), 60u);
        // 0x7FFFFD and its mirror 2, then the wrap to 0 (mirror 0x7FFFFF) three frames later.
        const std::vector<BYTE> first = {0xFD, 0xFF, 0x7F, 0x02, 0x00, 0x00};
        const std::vector<BYTE> wrapped = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x7F};
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 6), first);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin() + 18, buffer.begin() + 24), wrapped);
        const std::vector<BYTE> expected = Recorded(Counter(kCounterWrap - 3, 10));
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 60), expected);
        EXPECT_EQ(buffer[60], 0xEE) << "nothing is written past the frames given";
        EXPECT_EQ(source(buffer.data(), static_cast<ULONG>(buffer.size())), 0u) << "every frame was given";
    });
}

// The source makes its frames in runs of eight; a run never crosses a block
// of 256 counts, whose ends (and the wrap) it gives frame by frame. A stream
// from a block's start, and one from mid-block through several blocks and the
// wrap, each through buffers that end anywhere.
TEST(CounterFrames, GiveTheSameStreamWhateverTheBufferSizes) {
    InEveryVectorForm([&] {
        struct Stream {
            std::int32_t first;
            ULONG frames;
        };
        for (const Stream stream : {Stream{1, 101}, Stream{kCounterWrap - 600, 1000}})
        for (const ULONG bufferBytes : {6u, 7u, 23u, 24u, 25u, 29u, 48u, 49u, 54u, 96u, 97u, 1000u, 1536u}) {
            SCOPED_TRACE("from " + std::to_string(stream.first) + ", buffers of " + std::to_string(bufferBytes) +
                         " bytes");
            const std::vector<BYTE> expected = Recorded(Counter(stream.first, stream.frames));
            waveclient::CounterFrames source(stream.frames, stream.first);
            std::vector<BYTE> given;
            std::vector<BYTE> buffer(bufferBytes + 8);
            for (int guard = 0; guard < 2000; ++guard) {
                std::fill(buffer.begin(), buffer.end(), 0xEE);
                const ULONG bytes = source(buffer.data(), bufferBytes);
                if (bytes == 0)
                    break;
                ASSERT_EQ(bytes % 6, 0u);
                ASSERT_LE(bytes, bufferBytes);
                EXPECT_TRUE(std::all_of(buffer.begin() + bytes, buffer.end(), [](BYTE b) { return b == 0xEE; }));
                given.insert(given.end(), buffer.begin(), buffer.begin() + bytes);
            }
            EXPECT_EQ(given, expected);
        }
    });
}

// The run with one frame at `at` dropped, repeated (its predecessor twice)
// or with its count corrupted.
struct Faulted {
    Frames dropped, repeated, wrongCount;
};
Faulted FaultsOf(const Frames& run, std::size_t at) {
    Faulted faulted{run, run, run};
    faulted.dropped.erase(faulted.dropped.begin() + static_cast<std::ptrdiff_t>(at));
    faulted.repeated.insert(faulted.repeated.begin() + static_cast<std::ptrdiff_t>(at), run[at - 1]);
    faulted.wrongCount[at].first ^= 0x100;
    return faulted;
}

struct RunCase {
    const char* name;
    Frames frames;
    std::size_t breaks;
    std::vector<std::size_t> where;
};

std::vector<RunCase> RunCases() {
    const Frames run = Counter(5, 40);
    const Faulted faulted = FaultsOf(run, 20);
    auto wrongRight = run;
    wrongRight[20].second ^= 0x1;
    auto zeroed = run;
    zeroed[20] = {0, 0};
    auto firstUnmirrored = run;
    firstUnmirrored[0].second = 0;
    Frames everyOther; // every second frame lost: a break at each frame after the first
    for (std::size_t index = 0; index < run.size(); index += 2)
        everyOther.push_back(run[index]);
    // A run from mid-block through a block's end and the wrap: frame 51 has
    // count 0x7FFFFC, frame 55 count 0; the check compares eight frames at a
    // time inside a block and the frames at its end one by one.
    const Frames acrossBlocks = Counter(kCounterWrap - 55, 100);
    const Faulted atTheBlockEnd = FaultsOf(acrossBlocks, 51);
    auto upperBytes = acrossBlocks; // the count's top byte, then the mirror's, after the wrap
    upperBytes[90].first ^= 0x10000;
    upperBytes[95].second ^= 0x400000;
    return {
        {"clean", run, 0, {}},
        {"across the wrap", Counter(kCounterWrap - 10, 40), 0, {}},
        {"a dropped frame", faulted.dropped, 1, {20}},
        {"a repeated frame", faulted.repeated, 1, {20}},
        {"a corrupted count", faulted.wrongCount, 2, {20, 21}},
        {"a corrupted mirror", wrongRight, 1, {20}},
        {"a zeroed frame", zeroed, 2, {20, 21}},
        {"the first frame unmirrored", firstUnmirrored, 1, {0}},
        {"more breaks than are noted", everyOther, 19, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"across a block's end and the wrap", acrossBlocks, 0, {}},
        {"a dropped frame at a block's end", atTheBlockEnd.dropped, 1, {51}},
        {"a repeated frame at a block's end", atTheBlockEnd.repeated, 1, {51}},
        {"corrupted upper bytes after the wrap", upperBytes, 3, {90, 91, 95}},
    };
}

TEST(CounterRun, CountsEveryBreakOfTheRecordedCounterWhereverThePiecesEnd) {
    InEveryVectorForm([&] {
        for (const RunCase& test : RunCases()) {
            const std::vector<BYTE> bytes = Recorded(test.frames);
            for (const std::size_t piece : kPieceFrames) {
                SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece) + " frames");
                waveclient::CounterRun check;
                for (std::size_t offset = 0; offset < bytes.size(); offset += piece * 6)
                    check.Add(bytes.data() + offset, std::min(piece * 6, bytes.size() - offset));
                EXPECT_EQ(check.Breaks(), test.breaks);
                EXPECT_EQ(check.Where(), test.where);
                EXPECT_EQ(check.Frames(), test.frames.size());
                EXPECT_EQ(check.Last(), test.frames.back().first);
            }
        }
    });
}

struct CaptureCase {
    const char* name;
    Frames frames;
    std::size_t breaks;
    std::size_t sounding; // frames from the first sound to the end
};

std::vector<CaptureCase> CaptureCases() {
    const Frames run = Counter(1, 40);
    const Faulted faulted = FaultsOf(run, 20);
    auto gap = run;
    gap[20] = {0, 0};
    // The count wraps to 0 at frame 20, whose left sample is 0 anyway: only
    // its right sample tells that it sounds.
    auto gapAtTheWrap = Counter(kCounterWrap - 20, 40);
    gapAtTheWrap[20].second = 0;
    return {
        {"clean", Joined({Silence(5), run, Silence(5)}), 0, 40},
        {"across the wrap", Joined({Silence(3), Counter(kCounterWrap - 10, 40), Silence(3)}), 0, 40},
        {"a dropped frame", Joined({Silence(5), faulted.dropped, Silence(5)}), 1, 39},
        {"a repeated frame", Joined({Silence(5), faulted.repeated, Silence(5)}), 1, 41},
        {"a corrupted count", Joined({Silence(5), faulted.wrongCount, Silence(5)}), 2, 40},
        // A silent frame ends the run: whatever sounds after it is a break.
        {"a silent gap", Joined({Silence(5), gap, Silence(5)}), 19, 20},
        {"a silent gap where the count wraps", Joined({Silence(5), gapAtTheWrap, Silence(5)}), 19, 20},
        {"sound after the end", Joined({Silence(5), run, Silence(5), Counter(41, 3), Silence(2)}), 3, 40},
        {"nothing played", Silence(30), 0, 0},
    };
}

TEST(CounterCapture, CountsEveryBreakOfThePlayedCounterWhereverThePiecesEnd) {
    for (const CaptureCase& test : CaptureCases()) {
        std::vector<std::int32_t> left, right;
        for (const auto& [l, r] : test.frames) {
            left.push_back(l);
            right.push_back(r);
        }
        for (const std::size_t piece : kPieceFrames) {
            SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece) + " frames");
            waveclient::CounterCapture check;
            for (std::size_t offset = 0; offset < left.size(); offset += piece)
                check.Add(left.data() + offset, right.data() + offset, std::min(piece, left.size() - offset));
            EXPECT_EQ(check.Breaks(), test.breaks);
            EXPECT_EQ(check.Frames(), test.sounding);
        }
    }
}

// What a player gives, recorded back whole, follows without a break, also
// through buffers that end mid-way through the source's four-frame steps.
TEST(CounterFrames, FollowThroughTheChecksWithoutABreak) {
    InEveryVectorForm([&] {
        waveclient::CounterFrames source(10'000, kCounterWrap - 4'321);
        waveclient::CounterRun recorded;
        waveclient::CounterCapture played;
        std::vector<BYTE> buffer(1'234);
        const std::vector<std::int32_t> silence(7, 0);
        played.Add(silence.data(), silence.data(), silence.size());
        while (const ULONG bytes = source(buffer.data(), static_cast<ULONG>(buffer.size()))) {
            recorded.Add(buffer.data(), bytes);
            const std::vector<std::int32_t> samples = waveclient::UnpackSamples(buffer.data(), bytes, 3);
            std::vector<std::int32_t> left, right;
            for (std::size_t index = 0; index + 1 < samples.size(); index += 2) {
                left.push_back(samples[index]);
                right.push_back(samples[index + 1]);
            }
            played.Add(left.data(), right.data(), left.size());
        }
        played.Add(silence.data(), silence.data(), silence.size());
        EXPECT_EQ(recorded.Breaks(), 0u);
        EXPECT_EQ(recorded.Frames(), 10'000u);
        EXPECT_EQ(recorded.Last(), (kCounterWrap - 4'321 + 9'999) % kCounterWrap);
        EXPECT_EQ(played.Breaks(), 0u);
        EXPECT_EQ(played.Frames(), 10'000u);
    });
}

} // namespace
