// Costs of the mixer and meters against their periods: the meter pass of four
// cards with every meter image attached against the 20 ms between meter passes
// (every 20th tick of the 1 ms polling timer), a full rebuild of one card's
// mixing program (the reset and every mixer value, as a clock-mode change does
// under the poll lock) against the 1 ms polling period it holds off, and one
// mixer value set by a user program through the driver-wide device against the
// manager's 40 ms meter tick. The counters "percent_of_period" give the
// measured time per operation in percent of that period.
#include "cardobj.h"
#include "cardpoll.h"
#include "cardregs.h"
#include "dmabuf.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "mixer.h"

#include <machine/machine.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <windows.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kMeterPeriodSeconds = 0.020;
constexpr double kPollPeriodSeconds = 0.001;
constexpr double kManagerTickSeconds = 0.040;
constexpr ULONG kWindowBytes = 0x100;

std::filesystem::path StateDirectory(const char* name) {
    return std::filesystem::temp_directory_path() /
           ("hcx824-mixer-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
}

// Time per iteration, measured from `start`, in percent of the period.
void ReportShareOfPeriod(benchmark::State& state, std::chrono::steady_clock::time_point start,
                         double periodSeconds) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (state.iterations() > 0)
        state.counters["percent_of_period"] =
            100.0 * elapsed.count() / static_cast<double>(state.iterations()) / periodSeconds;
}

// Simulated cards in an emulated PC without a driver: the card objects are
// built over the mapped register windows as the driver builds them.
struct CardRig {
    std::filesystem::path state = StateDirectory("cards");
    std::unique_ptr<machine::Machine> pc;
    struct Slot {
        PVOID window = nullptr;
        PDMA_ADAPTER adapter = nullptr;
        PHYSICAL_ADDRESS physical{};
        PVOID kernel = nullptr;
        TCardObject* card = nullptr;
    };
    std::vector<Slot> slots;

    explicit CardRig(size_t cards) {
        machine::MachineConfig config;
        config.stateDirectory = state;
        config.drivers = {};
        config.cards.resize(cards);
        pc = std::make_unique<machine::Machine>(config);
        pc->Boot();
        CreateExtIoctlTable();
        slots.resize(cards);
        for (size_t i = 0; i < cards; ++i)
            Build(i);
    }
    ~CardRig() {
        for (Slot& slot : slots) {
            DestroyCardObject(&slot.card);
            FreeCommonDmaBuffer(CARD_DMA_BUFFER_BYTES, slot.adapter, slot.physical, slot.kernel);
            MmUnmapIoSpace(slot.window, kWindowBytes);
        }
        FreeExtIoctlTable();
        pc->Shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
    }
    void Build(size_t i) {
        Slot& slot = slots[i];
        const machine::SlotStatus status = pc->Status(static_cast<int>(i));
        PHYSICAL_ADDRESS base;
        base.QuadPart = static_cast<LONGLONG>(status.registerBase);
        slot.window = MmMapIoSpace(base, kWindowBytes, MmNonCached);
        AllocCommonDmaBuffer(status.pdo, CARD_DMA_BUFFER_BYTES, &slot.adapter, &slot.physical, &slot.kernel);
        TCardResources resources{};
        resources.ResourceWord = status.vector;
        resources.Window = slot.window;
        resources.DmaPhysical = static_cast<ULONGLONG>(slot.physical.QuadPart);
        resources.DmaBuffer = slot.kernel;
        TCardObject* previous = i > 0 ? slots[i - 1].card : nullptr;
        CreateCardObject(&slot.card, previous, static_cast<ULONG>(i), &resources, nullptr);
        TCardObject* card = slot.card;
        card->HardwareStarted = 1;
        card->ClockMode = 3;
        SetDigitalInterfaceType(card, 3);
        LoadMixerSettings(card);
        ReapplyMixerSettings(card, 3);
    }
};

void BM_MeterPassOverFourCards(benchmark::State& state) {
    CardRig rig(4);
    for (CardRig::Slot& slot : rig.slots) {
        MeterImage image{};
        image.Card = static_cast<LONG>(slot.card->Number);
        for (MeterEntry& entry : image.Entries)
            entry.RefCount = 1;
        AttachMeterImage(slot.card, &image, nullptr);
        for (unsigned word = 0; word < 28; ++word)
            rig.pc->CardIn(static_cast<int>(slot.card->Number))->knobs().pin_peak_word(word, 0x2000 + word);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (CardRig::Slot& slot : rig.slots)
            ReadMeters(slot.card);
        benchmark::ClobberMemory();
    }
    ReportShareOfPeriod(state, start, kMeterPeriodSeconds);
}
BENCHMARK(BM_MeterPassOverFourCards)->Unit(benchmark::kMicrosecond);

void BM_FullMatrixRebuild(benchmark::State& state) {
    CardRig rig(1);
    TCardObject* card = rig.slots[0].card;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        ReapplyMixerSettings(card, 3);
    ReportShareOfPeriod(state, start, kPollPeriodSeconds);
}
BENCHMARK(BM_FullMatrixRebuild)->Unit(benchmark::kMicrosecond);

struct MixerValueRequestRecord {
    LONG Card, Section, Channel, Control, SubControl, Value;
};

void BM_MixerValueSetFromUserMode(benchmark::State& state) {
    const std::filesystem::path directory = StateDirectory("driver");
    {
        machine::MachineConfig config;
        config.stateDirectory = directory;
        config.cards.resize(1);
        machine::Machine pc(config);
        if (!pc.Boot().ok) {
            state.SkipWithError("the machine did not boot");
            return;
        }
        PEPROCESS process = ntemu::CreateUserProcess({});
        std::chrono::steady_clock::time_point start;
        {
            ntemu::EmulatedThread user(process, [&] {
                HANDLE device = CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
                if (device == INVALID_HANDLE_VALUE) {
                    state.SkipWithError("the driver-wide device did not open");
                    return;
                }
                // A fader drag: the master volume of input 4 moves on every set.
                MixerValueRequestRecord request{0, 0, 4, 7, 0, 0};
                LONG reply[2] = {};
                DWORD returned = 0;
                start = std::chrono::steady_clock::now();
                for (auto _ : state) {
                    request.Value = (request.Value + 0x101) & 0xFFFF;
                    DeviceIoControl(device, 0xC210E044, &request, sizeof request, reply, sizeof reply, &returned,
                                    nullptr);
                }
                ReportShareOfPeriod(state, start, kManagerTickSeconds);
                CloseHandle(device);
            });
            user.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
        pc.Shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}
BENCHMARK(BM_MixerValueSetFromUserMode)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
