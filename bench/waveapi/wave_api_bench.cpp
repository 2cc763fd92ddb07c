// The classic wave API's completion latency on the real clock: one card at
// 48 kHz (DmaNumBlocks 96), an application plays 100 buffers of 10 ms, all
// written at once, through the multimedia layer and the wave driver library.
// Each WOM_DONE callback's machine time is set against the card DPC that
// completed its buffer: the last DPC before it of the routine the card's
// interrupt service queues (dispatch trace). Counters: the median and 99th
// percentile of that time, the period between the card's DPCs (the block
// period the application sees), and the two as parts of that period.
#include <machine/machine.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <winmmemu/wave_drivers.h>

#include <mmsystem.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kRate = 48000;
constexpr DWORD kBlockSamples = 96;   // the largest block the driver takes: 2 ms
// Five blocks of kBlockSamples (480 / 96), so a buffer spans a whole number of blocks.
constexpr DWORD kBufferFrames = 480;  // 10 ms
constexpr WORD kBlockAlign = 6;       // 24-bit stereo
constexpr std::size_t kBuffers = 100; // one second

// Shared by the wave callback, which appends, and Play, which waits and counts. The lock guards
// times. The event must exist before the device opens and stay open until it is closed, because
// the callback signals it.
struct DoneTimes {
    std::mutex lock;
    std::vector<ULONGLONG> times;
    HANDLE event = nullptr;
};

void CALLBACK OnWaveOut(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (message != WOM_DONE)
        return;
    auto* done = reinterpret_cast<DoneTimes*>(instance);
    // Read before taking the lock, so that a wait for Play to release it does not count as
    // completion latency.
    const ULONGLONG now = ntemu::Now();
    std::lock_guard guard(done->lock);
    done->times.push_back(now);
    // Signalled after the time is stored, so a woken Play finds this completion in its count.
    SetEvent(done->event);
}

// Plays kBuffers buffers on wave-out device 0, all written at once; empty,
// or what went wrong.
std::string Play(DoneTimes& done) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = kRate;
    format.nBlockAlign = kBlockAlign;
    format.nAvgBytesPerSec = kRate * kBlockAlign;
    format.wBitsPerSample = 24;
    HWAVEOUT wave = nullptr;
    if (waveOutOpen(&wave, 0, &format, reinterpret_cast<DWORD_PTR>(&OnWaveOut),
                    reinterpret_cast<DWORD_PTR>(&done), CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
        return "wave-out device 0 did not open";
    // Every header points at this one silent block of 480 * 6 = 2880 bytes, since only the
    // completion times matter. It and the headers must outlive the reset and unprepare below.
    std::vector<char> data(kBufferFrames * kBlockAlign);
    std::vector<WAVEHDR> headers(kBuffers);
    std::string error;
    for (WAVEHDR& header : headers) {
        header.lpData = data.data();
        header.dwBufferLength = static_cast<DWORD>(data.size());
        if (waveOutPrepareHeader(wave, &header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR ||
            waveOutWrite(wave, &header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
            error = "a write failed";
            break;
        }
    }
    // The count ends the wait, not the number of wakes: the event resets itself and several
    // completions can merge into one signal. The 5 s limit applies to each wait, not to the whole
    // playback.
    while (error.empty()) {
        {
            std::lock_guard guard(done.lock);
            if (done.times.size() >= kBuffers)
                break;
        }
        if (WaitForSingleObject(done.event, 5000) != WAIT_OBJECT_0)
            error = "no buffer came back for 5 s";
    }
    // After a failed write or a timeout, buffers may still be queued. The reset hands them back
    // first, because a header that is still queued cannot be unprepared.
    waveOutReset(wave);
    for (WAVEHDR& header : headers)
        if (header.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(wave, &header, sizeof(WAVEHDR));
    waveOutClose(wave);
    return error;
}

// The start times of the card's DPCs: the DPC routine that most often runs
// right after an interrupt service.
std::vector<ULONGLONG> CardDpcTimes(const std::vector<ntemu::DispatchRecord>& trace) {
    // Counts, per routine, the DPCs whose preceding trace record is an interrupt. For interrupt,
    // A, B, interrupt, A the result is A = 2, and B is not counted.
    std::map<std::string, std::size_t> afterInterrupt;
    for (std::size_t i = 1; i < trace.size(); ++i)
        if (trace[i].kind == ntemu::DispatchRecord::Kind::Dpc &&
            trace[i - 1].kind == ntemu::DispatchRecord::Kind::Interrupt)
            ++afterInterrupt[trace[i].routine];
    if (afterInterrupt.empty())
        return {};
    const std::string routine =
        std::max_element(afterInterrupt.begin(), afterInterrupt.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    // Takes every run of the chosen routine, including those that did not directly follow an
    // interrupt. Trace order is kept, and the caller's binary search relies on these times
    // ascending.
    std::vector<ULONGLONG> times;
    for (const ntemu::DispatchRecord& record : trace)
        if (record.kind == ntemu::DispatchRecord::Kind::Dpc && record.routine == routine)
            times.push_back(record.time);
    return times;
}

// Picks the value of the nearest rank, without interpolation, from a sorted copy. With 100 values,
// part 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the second largest. An empty set gives 0.
double Percentile(std::vector<double> values, double part) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(part * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void BM_DpcCompletionToWomDone(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("hcx824-wave-api-bench-" + std::to_string(::getpid()));
    std::vector<double> latencies, periods;
    std::string failure;
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        {
            // The stream's scope ends before the machine boots, so the file is flushed and closed
            // by the time it is imported. The block size is written as eight hex digits: 96
            // becomes 00000060.
            std::ofstream reg(folder / "wave.reg");
            reg << "REGEDIT4\r\n\r\n"
                << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\r\n"
                << "\"wave\"=\"hcxeusr.dll\"\r\n\r\n"
                << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0]\r\n"
                << "\"DmaNumBlocks\"=dword:" << std::hex << std::setw(8) << std::setfill('0') << kBlockSamples
                << std::dec << "\r\n\"ClockMode\"=dword:00000001\r\n";
        }
        machine::MachineConfig config;
        config.stateDirectory = folder;
        config.registryImports = {folder / "wave.reg"};
        config.clock = ntemu::ClockMode::Real;
        config.traceDispatch = true;
        config.cards.resize(1);
        machine::Machine pc(config);
        if (!pc.Boot().ok) {
            state.SkipWithError("the machine did not boot");
            break;
        }
        // Drops the records of the boot, so that the routine is chosen from the DPCs that run from
        // here on.
        ntemu::ClearDispatchTrace();
        DoneTimes done;
        PEPROCESS process = ntemu::CreateUserProcess({});
        {
            ntemu::EmulatedThread application(process, [&] {
                done.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
                // Written on the emulated thread and read only after the join, so it needs no
                // lock.
                failure = Play(done);
                CloseHandle(done.event);
                winmmemu::DetachProcess();
            });
            application.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
        // Extracted before the shutdown, whose own dispatches would otherwise add to the periods.
        const std::vector<ULONGLONG> dpcs = CardDpcTimes(ntemu::DispatchTrace());
        pc.Shutdown();
        if (!failure.empty()) {
            state.SkipWithError(("the application did not play its buffers: " + failure).c_str());
            break;
        }
        if (dpcs.size() < 2) {
            state.SkipWithError("the dispatch trace holds no card DPCs");
            break;
        }
        // Machine time counts 100 ns units, so dividing by 10 gives microseconds: a gap of 20000
        // units is 2000 us.
        for (std::size_t i = 1; i < dpcs.size(); ++i)
            periods.push_back(static_cast<double>(dpcs[i] - dpcs[i - 1]) / 10.0);
        for (const ULONGLONG time : done.times) {
            // Finds the first DPC later than the callback; the one before it is the last at or
            // before the callback. With DPCs at 1000 and 21000, a callback at 21400 gives (21400 -
            // 21000) / 10 = 40 us. A callback earlier than the first DPC has no match and is left
            // out.
            const auto after = std::upper_bound(dpcs.begin(), dpcs.end(), time);
            if (after != dpcs.begin())
                latencies.push_back(static_cast<double>(time - *std::prev(after)) / 10.0);
        }
    }
    // Placed after the loop so that the runs that break out with an error also remove their
    // folder.
    std::filesystem::remove_all(folder);
    const double period = Percentile(periods, 0.5);
    const double median = Percentile(latencies, 0.5);
    const double p99 = Percentile(latencies, 0.99);
    state.counters["card_dpc_period_us"] = period;
    state.counters["done_median_us"] = median;
    state.counters["done_p99_us"] = p99;
    state.counters["median_of_period"] = period > 0 ? median / period : 0;
    state.counters["p99_of_period"] = period > 0 ? p99 / period : 0;
    // Counts the callbacks matched to a DPC, which can be fewer than those received.
    state.counters["callbacks"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_DpcCompletionToWomDone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
