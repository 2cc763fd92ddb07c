// Streaming through the whole stack for a minute of emulated time: four cards
// at 192 kHz with blocks of two samples, every wave device of every card
// streaming from a user program at once (eight players and six recorders per
// card, 20 ms buffers, four queued; card 0 drives the sync bus, whose clock the
// TDM inputs run on; on the other cards the first TDM recorder opens first, so
// that the card's clock can move onto the bus). The players play the frame counter and every captured
// output checks on the fly that it plays it without a gap; the analog inputs
// carry the card's frame counter and their recorders check that no frame is
// lost.
// The same run on the paced clock at 1x (the machine tool's default) and on
// the virtual clock, side by side. Counters, taken over the streaming alone
// (boot and shutdown left out):
// - "cpu_percent": the whole process's processor time (platform, driver,
//   cards, clients) over host time, as a share of one core; the goal on the
//   paced clock is under 25;
// - "speed_x": emulated seconds per host second; the goal on the virtual
//   clock is at least 10;
// - "cpu_s_per_emulated_s": processor time per emulated second, what either
//   clock needs where it has a core to itself;
// - "card_overruns": block events a card latched while the previous one was
//   still unacknowledged (the driver was late; the clients cannot cause it);
// - "returned_buffers_per_s": buffers that came back to the clients, and per
//   returned buffer the emulated threads' blocks ("blocks_per_buffer") and
//   their sleeps on the host ("host_sleeps_per_buffer"), the whole machine's
//   (card passes, driver, deliveries and clients);
// - streams that failed, the frames lost and the breaks on outputs and on
//   inputs (all 0 when the driver keeps up), and whether the shutdown was
//   clean.
// Each run also with the machine's threads on every host processor, on two
// and on one (the third argument, ntemu::KernelConfig::hostProcessors; 0 is
// every one): a wake of a thread asleep on the host costs more when it lands
// on another, idle, host processor.
// ./test runs the full minute once on the virtual clock
// (scripts/streaming-minute), failing on what the driver lost.
#include <card/card.h>
#include <card/signals.h>
#include <machine/machine.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include "clock_status.h"
#include "wave_client.h"
#include "wave_signals.h"

#include "host_usage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using benchhost::ClockName;
using benchhost::ProcessCpuSeconds;

constexpr unsigned kCards = 4;
constexpr ULONG kRate = 192000;
constexpr ULONG kBlockSamples = 2;
constexpr ULONG kBufferFrames = kRate / 50;
// Every wave-out device and every wave-in device (analog, AES, four TDM inputs).
constexpr unsigned kWaveOuts = 8, kWaveIns = 6;

// An output's capture that follows the frame counter its player plays
// (waveclient::CounterCapture). The card gives it the frames one chunk after
// the other, in order, whichever host thread runs the card (what orders the
// card's own frames orders these calls), so the capture is the card's alone
// and takes no lock of its own; after each chunk its counts are published
// for the run's end to read.
class CounterCheck : public card::SignalSink {
public:
    void consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames, double) override {
        capture_.Add(left, right, frames);
        breaks_.store(capture_.Breaks(), std::memory_order_release);
        frames_.store(capture_.Frames(), std::memory_order_release);
    }
    std::size_t Breaks() const { return breaks_.load(std::memory_order_acquire); }
    std::size_t Frames() const { return frames_.load(std::memory_order_acquire); }

private:
    waveclient::CounterCapture capture_;
    std::atomic<std::size_t> breaks_{0}, frames_{0};
};

void BM_FourCardsEveryChannelAt192kHzBlock2(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const auto clock = static_cast<ntemu::ClockMode>(state.range(1));
    const auto hostProcessors = static_cast<ULONG>(state.range(2));
    const auto frames = static_cast<ULONG>(seconds * kRate);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("hcx824-streaming-bench-" + std::to_string(::getpid()));
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        {
            std::ofstream reg(folder / "streaming.reg");
            reg << "REGEDIT4\r\n";
            for (unsigned card = 0; card < kCards; ++card)
                reg << "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card" << card
                    << "]\r\n\"DmaNumBlocks\"=dword:0000000" << kBlockSamples << "\r\n\"ClockMode\"=dword:00000001\r\n"
                    // Card 0 drives the sync bus at 192 kHz from boot on, so the bus
                    // keeps one rate while the streams open.
                    << (card == 0 ? "\"SyncBusMaster\"=dword:00000001\r\n\"csrc0_csrcDefaultRate\"=dword:0002ee00\r\n"
                                  : "");
        }
        machine::MachineConfig config;
        config.stateDirectory = folder;
        config.clock = clock;
        config.hostProcessors = hostProcessors;
        config.registryImports = {folder / "streaming.reg"};
        std::vector<std::shared_ptr<CounterCheck>> checks;
        static const card::PhysicalOutput kOutputs[] = {card::PhysicalOutput::Analog, card::PhysicalOutput::Aes};
        config.cards.resize(kCards);
        for (auto& card : config.cards) {
            card.analogInput = card::make_frame_counter();
            for (const card::PhysicalOutput output : kOutputs) {
                checks.push_back(std::make_shared<CounterCheck>());
                card.outputs.emplace_back(output, checks.back());
            }
        }
        machine::Machine pc(config);
        if (!pc.Boot().ok) {
            state.SkipWithError("the machine did not boot");
            return;
        }
        // The TDM inputs open once every other card has measured the bus's rate.
        std::string busShown;
        {
            PEPROCESS look = ntemu::CreateUserProcess({});
            ntemu::EmulatedThread(look, [&] { busShown = waveclient::WaitForSyncBusAt(1, kCards - 1, kRate); }).join();
            ntemu::EndProcess(look, STATUS_SUCCESS);
        }
        if (!busShown.empty()) {
            state.SkipWithError(("the cards did not measure the sync bus: " + busShown).c_str());
            return;
        }
        std::vector<waveclient::StreamResult> results(kCards * (kWaveOuts + kWaveIns));
        std::vector<waveclient::CounterRun> analogRuns(kCards);
        std::vector<PEPROCESS> processes;
        std::vector<ntemu::EmulatedThread> programs;
        const benchhost::ClockWakeMeter wakes;
        const benchhost::WaitSpinMeter waits;
        const ntemu::WaitSpinCounts blocksStart = ntemu::WaitSpinCountsSinceBoot();
        const double cpuStart = ProcessCpuSeconds();
        const ULONGLONG emulatedStart = pc.Now();
        const auto start = std::chrono::steady_clock::now();
        // A card off the bus moves its clock onto it for its first TDM
        // recorder, which therefore opens before the card's other programs.
        waveclient::SyncBusOpenOrder order(kCards, 0);
        for (unsigned card = 0; card < kCards; ++card) {
            processes.push_back(ntemu::CreateUserProcess({}));
            for (unsigned device = 0; device < kWaveOuts; ++device)
                programs.emplace_back(processes.back(), [&, card, device] {
                    order.WaitForTheBus(card);
                    results[card * (kWaveOuts + kWaveIns) + device] =
                        waveclient::PlayStream(waveclient::WaveDeviceName(card, false, device), {kRate, 2, 3},
                                               waveclient::CounterFrames(frames), {kBufferFrames, 4});
                });
            for (unsigned device = 0; device < kWaveIns; ++device)
                programs.emplace_back(processes.back(), [&, card, device] {
                    const bool first = device == waveclient::SyncBusOpenOrder::kFirstTdmInput;
                    if (!first)
                        order.WaitForTheBus(card);
                    results[card * (kWaveOuts + kWaveIns) + kWaveOuts + device] = waveclient::RecordStream(
                        waveclient::WaveDeviceName(card, true, device), {kRate, 2, 3}, frames,
                        [&, card, device, first](const BYTE* data, ULONG bytes) {
                            if (device == 0)
                                analogRuns[card].Add(data, bytes);
                            if (first)
                                order.OnTheBus(card);
                        },
                        {kBufferFrames, 4});
                    if (first)
                        order.OnTheBus(card);
                });
        }
        for (auto& program : programs)
            program.join();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const double cpu = ProcessCpuSeconds() - cpuStart;
        const double emulated = static_cast<double>(pc.Now() - emulatedStart) / 1e7;
        wakes.Report(state, emulated);
        waits.Report(state, emulated);
        const ntemu::WaitSpinCounts blocksEnd = ntemu::WaitSpinCountsSinceBoot();
        double overruns = 0;
        for (unsigned slot = 0; slot < kCards; ++slot)
            if (card::Card* board = pc.CardIn(static_cast<int>(slot)))
                overruns += static_cast<double>(board->observe().dma().overruns);
        for (PEPROCESS process : processes)
            ntemu::EndProcess(process, STATUS_SUCCESS);
        pc.RunFor(200'000);
        const machine::ShutdownReport report = pc.Shutdown();

        double failed = 0, outputBreaks = 0, inputBreaks = 0, outputLost = 0, inputLost = 0, returned = 0;
        for (std::size_t index = 0; index < results.size(); ++index) {
            const waveclient::StreamResult& result = results[index];
            returned += result.buffers;
            if (result.Ok())
                continue;
            ++failed;
            const std::size_t device = index % (kWaveOuts + kWaveIns);
            std::fprintf(stderr, "card %zu %s %zu failed: %s (open status %ld)\n", index / (kWaveOuts + kWaveIns),
                         device < kWaveOuts ? "wave-out" : "wave-in", device < kWaveOuts ? device : device - kWaveOuts,
                         result.error.c_str(), static_cast<long>(result.open.status));
        }
        for (const auto& check : checks) {
            outputBreaks += static_cast<double>(check->Breaks());
            outputLost +=
                static_cast<double>(frames) - static_cast<double>(std::min<std::size_t>(check->Frames(), frames));
        }
        for (const auto& run : analogRuns) {
            inputBreaks += static_cast<double>(run.Breaks());
            inputLost += static_cast<double>(frames) - static_cast<double>(run.Frames());
        }
        state.SetIterationTime(elapsed.count());
        state.counters["cpu_percent"] = 100.0 * cpu / elapsed.count();
        state.counters["speed_x"] = emulated / elapsed.count();
        state.counters["cpu_s_per_emulated_s"] = cpu / emulated;
        state.counters["card_overruns"] = overruns;
        state.counters["returned_buffers_per_s"] = returned / emulated;
        if (returned > 0) {
            state.counters["blocks_per_buffer"] = static_cast<double>(blocksEnd.blocks - blocksStart.blocks) / returned;
            state.counters["host_sleeps_per_buffer"] =
                static_cast<double>(blocksEnd.hostSleeps - blocksStart.hostSleeps) / returned;
            state.counters["following_wakes_per_buffer"] =
                static_cast<double>(blocksEnd.followingWakes - blocksStart.followingWakes) / returned;
        }
        state.counters["follow_pins_per_s"] =
            static_cast<double>(blocksEnd.followPins - blocksStart.followPins) / emulated;
        state.counters["follow_releases_per_s"] =
            static_cast<double>(blocksEnd.followReleases - blocksStart.followReleases) / emulated;
        state.counters["failed_streams"] = failed;
        state.counters["output_breaks"] = outputBreaks;
        state.counters["input_breaks"] = inputBreaks;
        state.counters["output_frames_lost"] = outputLost;
        state.counters["input_frames_lost"] = inputLost;
        state.counters["clean_shutdown"] = report.Clean() ? 1 : 0;
        std::filesystem::remove_all(folder);
    }
    state.SetLabel(benchhost::RunLabel(ClockName(clock), hostProcessors));
}

} // namespace

// The full minute on the paced clock at 1x and on the virtual clock, each on every host
// processor, on two and on one (arguments: emulated seconds, clock, host processors); a short
// run (`--benchmark_filter=Block2/2/`) shows the same in seconds.
void PlacementVariants(benchmark::internal::Benchmark* bench) {
    for (const int seconds : {60, 2})
        for (const ntemu::ClockMode clock : {ntemu::ClockMode::Paced, ntemu::ClockMode::Virtual})
            for (const int hostProcessors : {0, 2, 1})
                bench->Args({seconds, static_cast<int>(clock), hostProcessors});
}
BENCHMARK(BM_FourCardsEveryChannelAt192kHzBlock2)
    ->Apply(PlacementVariants)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK_MAIN();
