// Throughput of every sample converter for one pass of the card service at block sizes
// of 2, 16 and 96 samples, each beside a memcpy of the same bytes in the same run.
//
// A block size of N samples gives each ring plane N x 16 frames; the card raises its
// block interrupt at every half of the ring, so one pass moves N x 8 frames: here the
// second half, which ends at the plane's end and leaves the position at the ring base.
// The "wrapping" runs start a quarter of the ring before the plane's end, so the
// transfer splits into two runs as it does after a resync; their memcpy makes the same
// two runs: one call for the run up to the plane's end, written at the pass's ring
// position, and one for the run on from the ring base, written there.
//
// Each timed loop holds one call and nothing else but what the call needs: a converter's
// loop sets the two positions it starts from and calls the converter through a pointer,
// as the card service does; the memcpy loop calls memcpy on the same number of bytes
// (twice for a wrapping pass, once per run).
//
// The bytes counted are the ring words the converter reads or writes (4 per frame and
// plane touched: 8 for output and stereo input, 4 for mono input and the one-sided
// split forms); they are never fewer than the client's bytes, so memcpy of them moves
// at least as much as the converter. After the usual output the program prints the
// table of converter and block, GB/s, memcpy GB/s and the ratio of the two. With
// --benchmark_repetitions it prints the medians, and beside them the ratio of the best
// repetitions ("best" is the highest rate of each), which a busy machine disturbs least.
#include "dmaengine.h"
#include "sampleconv.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

enum class Kind { Output, Input, SplitOutput, SplitInput };

struct ConverterCase {
    const char* name;
    Kind kind;
    PSAMPLE_CONVERTER interleaved;
    PSPLIT_OUTPUT_CONVERTER splitOutput;
    PSPLIT_INPUT_CONVERTER splitInput;
    ULONG clientFrameBytes; // interleaved frame; for the split forms one buffer's sample
    ULONG planes;           // ring planes the converter touches
};

ConverterCase Interleaved(const char* name, Kind kind, PSAMPLE_CONVERTER convert, ULONG bytes,
                          ULONG channels) {
    const ULONG planes = kind == Kind::Output ? 2 : channels;
    return {name, kind, convert, nullptr, nullptr, bytes * channels, planes};
}

const std::vector<ConverterCase>& Converters() {
    static const std::vector<ConverterCase> cases = {
        Interleaved("OutMono8", Kind::Output, OutMono8, 1, 1),
        Interleaved("OutStereo8", Kind::Output, OutStereo8, 1, 2),
        Interleaved("OutMono16", Kind::Output, OutMono16, 2, 1),
        Interleaved("OutStereo16", Kind::Output, OutStereo16, 2, 2),
        Interleaved("OutMono24", Kind::Output, OutMono24, 3, 1),
        Interleaved("OutStereo24", Kind::Output, OutStereo24, 3, 2),
        Interleaved("OutMono32", Kind::Output, OutMono32, 4, 1),
        Interleaved("OutStereo32", Kind::Output, OutStereo32, 4, 2),
        Interleaved("InMono8", Kind::Input, InMono8, 1, 1),
        Interleaved("InStereo8", Kind::Input, InStereo8, 1, 2),
        Interleaved("InMono16", Kind::Input, InMono16, 2, 1),
        Interleaved("InStereo16", Kind::Input, InStereo16, 2, 2),
        Interleaved("InMono24", Kind::Input, InMono24, 3, 1),
        Interleaved("InStereo24", Kind::Input, InStereo24, 3, 2),
        Interleaved("InMono32", Kind::Input, InMono32, 4, 1),
        Interleaved("InStereo32", Kind::Input, InStereo32, 4, 2),
        Interleaved("InMono32Marker", Kind::Input, InMono32Marker, 4, 1),
        Interleaved("InStereo32Marker", Kind::Input, InStereo32Marker, 4, 2),
        {"OutPair32", Kind::SplitOutput, nullptr, OutPair32, nullptr, 4, 2},
        {"OutLeft32", Kind::SplitOutput, nullptr, OutLeft32, nullptr, 4, 1},
        {"OutRight32", Kind::SplitOutput, nullptr, OutRight32, nullptr, 4, 1},
        {"InPair32", Kind::SplitInput, nullptr, nullptr, InPair32, 4, 2},
        {"InLeft32", Kind::SplitInput, nullptr, nullptr, InLeft32, 4, 1},
        {"InRight32", Kind::SplitInput, nullptr, nullptr, InRight32, 4, 1},
    };
    return cases;
}

const LONG BlockSizes[] = {2, 16, 96};

struct Transfer {
    ULONG planeFrames;
    ULONG frames;
    ULONG startFrame;
    size_t ringBytes() const { return static_cast<size_t>(frames) * RING_WORD_BYTES; }
};

Transfer PassOf(LONG blockSamples, bool wrapping) {
    const ULONG planeFrames = static_cast<ULONG>(blockSamples) * FRAMES_PER_SAMPLE;
    const ULONG frames = planeFrames / 2;
    return {planeFrames, frames, wrapping ? planeFrames - planeFrames / 4 : planeFrames - frames};
}

// Two patterned buffers in one allocation: the first page-aligned, as a card's DMA
// buffer is, the second 17 cache lines into the page after the first ends. The fixed
// placement keeps the figures from depending on where the allocator puts two blocks
// (loads and stores whose addresses share their low twelve bits slow each other).
class BufferPair {
public:
    BufferPair(size_t firstBytes, size_t secondBytes) {
        const size_t firstPages = (firstBytes + PageBytes - 1) / PageBytes * PageBytes;
        storage_.resize(PageBytes + firstPages + SecondOffset + secondBytes);
        const auto address = reinterpret_cast<uintptr_t>(storage_.data());
        first_ = storage_.data() + (PageBytes - address % PageBytes) % PageBytes;
        second_ = first_ + firstPages + SecondOffset;
        for (size_t i = 0; i < firstBytes; ++i)
            first_[i] = static_cast<UCHAR>(i * 11 + 1);
        for (size_t i = 0; i < secondBytes; ++i)
            second_[i] = static_cast<UCHAR>(i * 37 + 1);
    }

    PUCHAR First() const { return first_; }
    PUCHAR Second() const { return second_; }

private:
    static constexpr size_t PageBytes = 4096;
    static constexpr size_t SecondOffset = 17 * 64;
    std::vector<UCHAR> storage_;
    PUCHAR first_ = nullptr;
    PUCHAR second_ = nullptr;
};

// The timed loop of one converter kind, with the kind chosen outside it: the loop holds
// the converter's call and the positions it starts from, as the memcpy loop holds its
// call, and nothing else. The call goes through a pointer, as the card service's does.
template <Kind K>
void ConvertLoop(benchmark::State& state, const ConverterCase& c, PUCHAR base, PUCHAR start, PUCHAR client,
                 PLONG left, PLONG right, ULONG frames) {
    const PSAMPLE_CONVERTER interleaved = c.interleaved;
    const PSPLIT_OUTPUT_CONVERTER splitOutput = c.splitOutput;
    const PSPLIT_INPUT_CONVERTER splitInput = c.splitInput;
    for (auto _ : state) {
        PUCHAR clientPosition = client;
        PUCHAR ringPosition = start;
        if constexpr (K == Kind::Output)
            interleaved(&clientPosition, &ringPosition, base, frames);
        else if constexpr (K == Kind::Input)
            interleaved(&ringPosition, &clientPosition, base, frames);
        else if constexpr (K == Kind::SplitOutput)
            splitOutput(left, right, start, frames, base);
        else
            splitInput(start, left, right, frames, base);
        // The converter's positions and everything it wrote count as used.
        benchmark::ClobberMemory();
    }
}

void RunConverter(benchmark::State& state, const ConverterCase& c, LONG blockSamples, bool wrapping) {
    const Transfer pass = PassOf(blockSamples, wrapping);
    const LONG savedPlaneBytes = BlockBytes;
    BlockBytes = blockSamples * PLANE_BYTES_PER_SAMPLE;
    // The ring, then the client buffer (the split forms take one buffer per side).
    const BufferPair buffers(2 * static_cast<size_t>(pass.planeFrames) * RING_WORD_BYTES,
                             2 * static_cast<size_t>(pass.frames) * c.clientFrameBytes);
    const PUCHAR base = buffers.First();
    const PUCHAR start = base + static_cast<size_t>(pass.startFrame) * RING_WORD_BYTES;
    const PUCHAR client = buffers.Second();
    PLONG left = reinterpret_cast<PLONG>(client);
    PLONG right = left + pass.frames;
    // Indexed by Kind.
    static constexpr decltype(&ConvertLoop<Kind::Output>) loops[] = {
        ConvertLoop<Kind::Output>, ConvertLoop<Kind::Input>, ConvertLoop<Kind::SplitOutput>,
        ConvertLoop<Kind::SplitInput>};
    loops[static_cast<int>(c.kind)](state, c, base, start, client, left, right, pass.frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pass.ringBytes() * c.planes);
    BlockBytes = savedPlaneBytes;
}

void RunMemcpy(benchmark::State& state, size_t bytes) {
    // Into the first buffer, as the output converters write the ring.
    const BufferPair buffers(bytes, bytes);
    for (auto _ : state) {
        std::memcpy(buffers.First(), buffers.Second(), bytes);
        benchmark::DoNotOptimize(buffers.First());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The memcpy of a wrapping pass: the bytes of its run up to the plane's end (its ring
// words in every plane it touches) from the pass's ring position on, then those of its
// run from the ring base, in a ring laid out as the converter's is.
void RunWrappingMemcpy(benchmark::State& state, const ConverterCase& c, LONG blockSamples) {
    const Transfer pass = PassOf(blockSamples, true);
    const size_t endRunBytes =
        static_cast<size_t>(pass.planeFrames - pass.startFrame) * RING_WORD_BYTES * c.planes;
    const size_t bytes = pass.ringBytes() * c.planes;
    const size_t startRunBytes = bytes - endRunBytes;
    const BufferPair buffers(2 * static_cast<size_t>(pass.planeFrames) * RING_WORD_BYTES, bytes);
    const PUCHAR base = buffers.First();
    const PUCHAR start = base + static_cast<size_t>(pass.startFrame) * RING_WORD_BYTES;
    const PUCHAR client = buffers.Second();
    for (auto _ : state) {
        std::memcpy(start, client, endRunBytes);
        std::memcpy(base, client + endRunBytes, startRunBytes);
        benchmark::DoNotOptimize(base);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The name of a pair's members: "<converter>/block:<N>[/wrapping]".
std::string PairName(const ConverterCase& c, LONG blockSamples, bool wrapping) {
    return std::string(c.name) + "/block:" + std::to_string(blockSamples) + (wrapping ? "/wrapping" : "");
}

double Highest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void RegisterPair(const ConverterCase& c, LONG blockSamples, bool wrapping) {
    const std::string name = PairName(c, blockSamples, wrapping);
    const size_t bytes = PassOf(blockSamples, wrapping).ringBytes() * c.planes;
    benchmark::internal::Benchmark* const memcpy =
        wrapping ? benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), RunWrappingMemcpy, c, blockSamples)
                 : benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), RunMemcpy, bytes);
    memcpy->UseRealTime()->ComputeStatistics("best", Highest);
    benchmark::RegisterBenchmark(("convert/" + name).c_str(), RunConverter, c, blockSamples, wrapping)
        ->UseRealTime()
        ->ComputeStatistics("best", Highest);
}

void RegisterAll() {
    for (const ConverterCase& c : Converters())
        for (LONG blockSamples : BlockSizes)
            RegisterPair(c, blockSamples, false);
    // The two runs of a transfer across the plane's end, for the forms the card's
    // silence fill and input meters use on every pass.
    for (const ConverterCase& c : Converters()) {
        if (c.interleaved == OutStereo16 || c.interleaved == InStereo16)
            for (LONG blockSamples : BlockSizes)
                RegisterPair(c, blockSamples, true);
    }
}

// The console output, then a table of each converter beside its memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            const auto slash = name.find('/');
            const auto rate = run.counters.find("bytes_per_second");
            if (slash == std::string::npos || rate == run.counters.end())
                continue;
            const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "best";
            // With repetitions the median comes after the single runs and replaces them.
            if (run.run_type == Run::RT_Aggregate && !best && run.aggregate_name != "median")
                continue;
            const std::string pair = name.substr(slash + 1);
            if (!pairs_.count(pair))
                order_.push_back(pair);
            Rates& rates = name.compare(0, slash, "memcpy") == 0 ? pairs_[pair].memcpy : pairs_[pair].convert;
            (best ? rates.best : rates.typical) = static_cast<double>(rate->second) / 1e9;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %8s %12s %7s %11s\n", "converter/block", "GB/s", "memcpy GB/s", "ratio",
                    "best ratio");
        for (const std::string& name : order_) {
            const Pair& p = pairs_[name];
            std::printf("%-34s %8.2f %12.2f %7.2f", name.c_str(), p.convert.typical, p.memcpy.typical,
                        Ratio(p.convert.typical, p.memcpy.typical));
            if (p.convert.best > 0)
                std::printf(" %11.2f", Ratio(p.convert.best, p.memcpy.best));
            std::printf("\n");
        }
    }

private:
    struct Rates {
        double typical = 0;
        double best = 0;
    };
    struct Pair {
        Rates convert;
        Rates memcpy;
    };
    static double Ratio(double convert, double memcpy) { return memcpy > 0 ? convert / memcpy : 0.0; }

    std::map<std::string, Pair> pairs_;
    std::vector<std::string> order_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
