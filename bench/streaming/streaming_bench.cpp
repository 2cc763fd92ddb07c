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
// - streams that failed, the frames lost and the breaks on outputs and on
//   inputs (all 0 when the driver keeps up), and whether the shutdown was
//   clean.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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

// An output's capture that follows the frame counter its player plays: from
// the first sound on every frame must be the next count, until the silence
// after the end; anything else is a break.
class CounterCheck : public card::SignalSink {
public:
    void consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames, double) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const bool silent = left[frame] == 0 && right[frame] == 0;
            if (!started_) {
                started_ = !silent;
            } else if (ended_) {
                breaks_ += silent ? 0 : 1;
                continue;
            } else if (silent) {
                ended_ = true;
                continue;
            } else if (left[frame] != (last_ + 1) % waveclient::kCounterWrap) {
                ++breaks_;
            }
            if (!silent) {
                last_ = left[frame];
                ++frames_;
            }
        }
    }
    std::size_t Breaks() const { return breaks_; }
    std::size_t Frames() const { return frames_; }

private:
    std::mutex mutex_;
    bool started_ = false, ended_ = false;
    std::int32_t last_ = 0;
    std::size_t breaks_ = 0, frames_ = 0;
};

// The frame counter as a player's client frames (24-bit stereo, packed as
// waveclient::PackSamples packs them), written straight into the buffer: the
// players' own work stays small beside the machine's.
class CounterSource {
public:
    explicit CounterSource(ULONG frames) : left_(frames) {}
    ULONG operator()(BYTE* buffer, ULONG bytes) {
        const ULONG frames = std::min(bytes / 6, left_);
        // In runs up to the counter's wrap, so the loop carries no branch.
        for (ULONG done = 0; done < frames;) {
            const ULONG run = std::min<ULONG>(frames - done, static_cast<ULONG>(waveclient::kCounterWrap - next_));
            BYTE* out = buffer + 6 * done;
            for (ULONG frame = 0; frame < run; ++frame) {
                const auto count = static_cast<std::int32_t>(next_ + frame);
                Put24(out + 6 * frame, count);
                Put24(out + 6 * frame + 3, waveclient::kCounterWrap - 1 - count);
            }
            done += run;
            next_ = (next_ + static_cast<std::int32_t>(run)) % waveclient::kCounterWrap;
        }
        left_ -= frames;
        return frames * 6;
    }

private:
    static void Put24(BYTE* out, std::int32_t sample) {
        const auto word = static_cast<ULONG>(sample);
        out[0] = static_cast<BYTE>(word);
        out[1] = static_cast<BYTE>(word >> 8);
        out[2] = static_cast<BYTE>(word >> 16);
    }

    ULONG left_;
    std::int32_t next_ = 1;
};

void BM_FourCardsEveryChannelAt192kHzBlock2(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const auto clock = static_cast<ntemu::ClockMode>(state.range(1));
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
                                               CounterSource(frames), {kBufferFrames, 4});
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
        double overruns = 0;
        for (unsigned slot = 0; slot < kCards; ++slot)
            if (card::Card* board = pc.CardIn(static_cast<int>(slot)))
                overruns += static_cast<double>(board->observe().dma().overruns);
        for (PEPROCESS process : processes)
            ntemu::EndProcess(process, STATUS_SUCCESS);
        pc.RunFor(200'000);
        const machine::ShutdownReport report = pc.Shutdown();

        double failed = 0, outputBreaks = 0, inputBreaks = 0, outputLost = 0, inputLost = 0;
        for (std::size_t index = 0; index < results.size(); ++index) {
            const waveclient::StreamResult& result = results[index];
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
        state.counters["failed_streams"] = failed;
        state.counters["output_breaks"] = outputBreaks;
        state.counters["input_breaks"] = inputBreaks;
        state.counters["output_frames_lost"] = outputLost;
        state.counters["input_frames_lost"] = inputLost;
        state.counters["clean_shutdown"] = report.Clean() ? 1 : 0;
        std::filesystem::remove_all(folder);
    }
    state.SetLabel(ClockName(clock));
}

} // namespace

// The full minute on the paced clock at 1x and on the virtual clock (arguments: emulated
// seconds, clock); a short run (`--benchmark_filter=Block2/2/`) shows the same in seconds.
BENCHMARK(BM_FourCardsEveryChannelAt192kHzBlock2)
    ->Args({60, static_cast<int>(ntemu::ClockMode::Paced)})
    ->Args({60, static_cast<int>(ntemu::ClockMode::Virtual)})
    ->Args({2, static_cast<int>(ntemu::ClockMode::Paced)})
    ->Args({2, static_cast<int>(ntemu::ClockMode::Virtual)})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK_MAIN();
