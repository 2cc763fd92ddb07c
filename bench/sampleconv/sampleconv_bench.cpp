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
// Each row measures a converter and its memcpy together, paired: the row's iterations
// alternate a timed batch of converter calls with a timed batch of memcpy calls (which of
// the two goes first alternates as well), a few microseconds each, so that both see the
// machine at the same moments; this machine's speed moves within seconds, and rows timed
// seconds apart compared it as much as the code. A converter's batch holds its calls and
// nothing else but what a call needs: it sets the two positions the call starts from and
// calls the converter through a pointer, as the card service does; memcpy's batch calls
// memcpy on the same number of bytes (twice for a wrapping pass, once per run), into
// buffers of its own laid out as before.
//
// The bytes counted are the ring words the converter reads or writes (4 per frame and
// plane touched: 8 for output and stereo input, 4 for mono input and the one-sided
// split forms); they are never fewer than the client's bytes, so memcpy of them moves
// at least as much as the converter. A row reports the converter's rate over all its
// batches (GB/s), memcpy's (memcpy_GB/s), the ratio of the two (the median of the ratios
// of each converter batch and the memcpy batch beside it), and the rates of the fastest
// batch of each (fastest_GB/s, fastest_memcpy_GB/s). After the usual output the program
// prints the table of converter and block, GB/s, memcpy GB/s, ratio and best ratio, the
// ratio of the fastest batches (a busy machine disturbs them least). With
// --benchmark_repetitions the first three are the repetitions' medians and the best
// ratio takes the fastest batches of all repetitions.
#include "dmaengine.h"
#include "sampleconv.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
// buffer is, the second 17 cache lines past the middle of the page after the first ends.
// The fixed placement keeps the figures from depending on where the allocator puts two
// blocks: a load whose address shares its low twelve bits with a store still in flight
// waits for it, so a client span that sits a few lines after a ring plane's position in
// the page (the right plane at block 16, when the second buffer started 17 lines into its
// page) measured the converter at half its speed in some processes and not in others.
// Past the middle of the page, the client span of a pass of block 2 or 16 shares no
// line's place in a page with the ring words it moves (at block 96 the ring covers every
// place in a page).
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
    static constexpr size_t SecondOffset = PageBytes / 2 + 17 * 64;
    std::vector<UCHAR> storage_;
    PUCHAR first_ = nullptr;
    PUCHAR second_ = nullptr;
};

// A pair's two timed halves, a batch of calls each: Batch(n) makes n calls and nothing
// else, as the card service's loop would (the converter through a pointer, its positions
// set afresh for each call; memcpy on the same bytes, twice for a wrapping pass).
struct ConverterCalls {
    const ConverterCase& c;
    PUCHAR base;
    PUCHAR start;
    PUCHAR client;
    PLONG left;
    PLONG right;
    ULONG frames;
};

template <Kind K> void ConvertBatch(const ConverterCalls& calls, size_t n) {
    const PSAMPLE_CONVERTER interleaved = calls.c.interleaved;
    const PSPLIT_OUTPUT_CONVERTER splitOutput = calls.c.splitOutput;
    const PSPLIT_INPUT_CONVERTER splitInput = calls.c.splitInput;
    const PUCHAR base = calls.base;
    const PUCHAR start = calls.start;
    const PUCHAR client = calls.client;
    const PLONG left = calls.left;
    const PLONG right = calls.right;
    const ULONG frames = calls.frames;
    for (size_t k = 0; k < n; ++k) {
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

// The memcpy of a pass: its bytes into the first buffer, as the output converters write
// the ring. A wrapping pass's memcpy makes the bytes of its run up to the plane's end (its
// ring words in every plane it touches) from the pass's ring position on, then those of
// its run from the ring base, in a ring laid out as the converter's is.
struct MemcpyCalls {
    PUCHAR destination;
    PUCHAR source;
    size_t bytes;
    // A wrapping pass: the second run's destination and bytes (none otherwise).
    PUCHAR base;
    size_t startRunBytes;
};

void MemcpyBatch(const MemcpyCalls& calls, size_t n) {
    const PUCHAR destination = calls.destination;
    const PUCHAR source = calls.source;
    const size_t bytes = calls.bytes;
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(destination, source, bytes);
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    }
}

void WrappingMemcpyBatch(const MemcpyCalls& calls, size_t n) {
    const PUCHAR start = calls.destination;
    const PUCHAR client = calls.source;
    const size_t endRunBytes = calls.bytes;
    const PUCHAR base = calls.base;
    const size_t startRunBytes = calls.startRunBytes;
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(start, client, endRunBytes);
        std::memcpy(base, client + endRunBytes, startRunBytes);
        benchmark::DoNotOptimize(base);
        benchmark::ClobberMemory();
    }
}

// The calls of one batch: enough for some 256 KiB of ring bytes, so that a batch of
// either half lasts a few microseconds, far longer than reading the clock and far
// shorter than the machine's changes of speed.
size_t CallsPerBatch(size_t bytes) {
    return std::max<size_t>(64, (size_t{256} << 10) / bytes);
}

using Clock = std::chrono::steady_clock;

// The seconds of one batch.
template <typename Batch> double TimeBatch(Batch batch, size_t n) {
    const Clock::time_point begin = Clock::now();
    batch(n);
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// One row: batches of converter calls and of memcpy calls, alternating (and alternating
// which goes first), each timed on its own. The iteration's time is both batches'; its
// ratio is memcpy's batch time over the converter's.
void RunPair(benchmark::State& state, const ConverterCase& c, LONG blockSamples, bool wrapping) {
    const Transfer pass = PassOf(blockSamples, wrapping);
    const LONG savedPlaneBytes = BlockBytes;
    BlockBytes = blockSamples * PLANE_BYTES_PER_SAMPLE;
    const size_t bytes = pass.ringBytes() * c.planes;
    // The converter's ring, then its client buffer (the split forms take one buffer per side).
    const BufferPair converterBuffers(2 * static_cast<size_t>(pass.planeFrames) * RING_WORD_BYTES,
                                      2 * static_cast<size_t>(pass.frames) * c.clientFrameBytes);
    const PUCHAR base = converterBuffers.First();
    const PUCHAR start = base + static_cast<size_t>(pass.startFrame) * RING_WORD_BYTES;
    const PUCHAR client = converterBuffers.Second();
    const ConverterCalls converterCalls{c, base, start, client, reinterpret_cast<PLONG>(client),
                                        reinterpret_cast<PLONG>(client) + pass.frames, pass.frames};
    // Indexed by Kind.
    static constexpr decltype(&ConvertBatch<Kind::Output>) convertBatches[] = {
        ConvertBatch<Kind::Output>, ConvertBatch<Kind::Input>, ConvertBatch<Kind::SplitOutput>,
        ConvertBatch<Kind::SplitInput>};
    const auto convert = [&, batch = convertBatches[static_cast<int>(c.kind)]](size_t n) { batch(converterCalls, n); };

    // memcpy's own buffers, laid out as its rows had them alone: a plain pass copies into
    // the first of two buffers of its bytes; a wrapping pass into a ring like the converter's.
    const BufferPair memcpyBuffers(wrapping ? 2 * static_cast<size_t>(pass.planeFrames) * RING_WORD_BYTES : bytes,
                                   bytes);
    MemcpyCalls memcpyCalls{memcpyBuffers.First(), memcpyBuffers.Second(), bytes, nullptr, 0};
    if (wrapping) {
        const size_t endRunBytes =
            static_cast<size_t>(pass.planeFrames - pass.startFrame) * RING_WORD_BYTES * c.planes;
        memcpyCalls = {memcpyBuffers.First() + static_cast<size_t>(pass.startFrame) * RING_WORD_BYTES,
                       memcpyBuffers.Second(), endRunBytes, memcpyBuffers.First(), bytes - endRunBytes};
    }
    const auto copy = [&](size_t n) { (wrapping ? WrappingMemcpyBatch : MemcpyBatch)(memcpyCalls, n); };

    const size_t n = CallsPerBatch(bytes);
    double convertSeconds = 0, memcpySeconds = 0;
    double fastestConvert = HUGE_VAL, fastestMemcpy = HUGE_VAL;
    std::vector<double> ratios;
    bool convertFirst = true;
    for (auto _ : state) {
        double convertBatch, memcpyBatch;
        if (convertFirst) {
            convertBatch = TimeBatch(convert, n);
            memcpyBatch = TimeBatch(copy, n);
        } else {
            memcpyBatch = TimeBatch(copy, n);
            convertBatch = TimeBatch(convert, n);
        }
        convertFirst = !convertFirst;
        convertSeconds += convertBatch;
        memcpySeconds += memcpyBatch;
        fastestConvert = std::min(fastestConvert, convertBatch);
        fastestMemcpy = std::min(fastestMemcpy, memcpyBatch);
        ratios.push_back(memcpyBatch / convertBatch);
        state.SetIterationTime(convertBatch + memcpyBatch);
    }
    BlockBytes = savedPlaneBytes;
    const double batchBytes = static_cast<double>(bytes) * static_cast<double>(n);
    const double allBytes = batchBytes * static_cast<double>(state.iterations());
    state.counters["GB/s"] = convertSeconds > 0 ? allBytes / convertSeconds / 1e9 : 0;
    state.counters["memcpy_GB/s"] = memcpySeconds > 0 ? allBytes / memcpySeconds / 1e9 : 0;
    // The median of the iterations' ratios, each of a converter batch and the memcpy batch
    // beside it.
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["fastest_GB/s"] = batchBytes / fastestConvert / 1e9;
    state.counters["fastest_memcpy_GB/s"] = batchBytes / fastestMemcpy / 1e9;
}

// A row's name: "<converter>/block:<N>[/wrapping]".
std::string PairName(const ConverterCase& c, LONG blockSamples, bool wrapping) {
    return std::string(c.name) + "/block:" + std::to_string(blockSamples) + (wrapping ? "/wrapping" : "");
}

double Highest(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void RegisterPair(const ConverterCase& c, LONG blockSamples, bool wrapping) {
    benchmark::RegisterBenchmark(PairName(c, blockSamples, wrapping).c_str(), RunPair, c, blockSamples, wrapping)
        ->UseManualTime()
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
            const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "best";
            // With repetitions the median comes after the single runs and replaces them.
            if (run.run_type == Run::RT_Aggregate && !best && run.aggregate_name != "median")
                continue;
            const auto counter = [&](const char* name) {
                const auto found = run.counters.find(name);
                return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
            };
            // The row name without the time suffix.
            std::string name = run.run_name.function_name;
            if (!pairs_.count(name))
                order_.push_back(name);
            Row& row = pairs_[name];
            if (best) {
                row.fastest = counter("fastest_GB/s");
                row.fastestMemcpy = counter("fastest_memcpy_GB/s");
            } else {
                row.rate = counter("GB/s");
                row.memcpy = counter("memcpy_GB/s");
                row.ratio = counter("ratio");
                // Without repetitions the run's fastest batches stand for the best.
                row.fastest = counter("fastest_GB/s");
                row.fastestMemcpy = counter("fastest_memcpy_GB/s");
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %8s %12s %7s %11s\n", "converter/block", "GB/s", "memcpy GB/s", "ratio",
                    "best ratio");
        for (const std::string& name : order_) {
            const Row& r = pairs_[name];
            std::printf("%-34s %8.2f %12.2f %7.2f %11.2f\n", name.c_str(), r.rate, r.memcpy, r.ratio,
                        r.fastestMemcpy > 0 ? r.fastest / r.fastestMemcpy : 0.0);
        }
    }

private:
    struct Row {
        double rate = 0;
        double memcpy = 0;
        double ratio = 0;
        double fastest = 0;
        double fastestMemcpy = 0;
    };

    std::map<std::string, Row> pairs_;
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
