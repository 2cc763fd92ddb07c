// The whole block event on the emulated PC: one simulated card at 192 kHz with blocks of two
// samples (a block event every 16 frames, 12,000 a second) and the driver's card engine over
// the card's mapped registers and DMA ring. Each block event is the card's pass over its 16
// frames, its interrupt (the status read that claims it and queues the card DPC) and the card
// DPC's service pass over every channel: 8 outputs and 6 inputs streaming 16-bit stereo from
// client buffers queued again as they come back. The interrupt routine, the card DPC and the
// adapter object's fan-out (the channels' pass and the streams' service group) are the
// driver's own. One iteration is ten waits of 10 ms of the benchmark's thread on the virtual
// clock (each lasts to the next tick of the emulated timer, about 15.6 ms); the emulated time
// they took is the real-time baseline, measured in the same run. Counters:
// - "us_per_block_event": the whole process's processor time per block event (card,
//   platform dispatch, interrupt, DPC, and the benchmark's own requeueing of buffers);
// - "realtime_x": emulated seconds per second of processor time;
// - "card_overruns": block events the card latched while the previous one was unacknowledged
//   (0: the DPC kept up);
// - "buffers_per_s": client buffers returned per emulated second (14 channels of 4800-frame
//   buffers at 192 kHz: 560 when every channel streams);
// - "frame_rate" and "half_frames": the card's frame rate and half ring, to show that it runs
//   at 192 kHz with a block event every 16 frames.
// - "service_ns_per_block_event": host nanoseconds of the card DPC (the driver's CardDpc: its
//   nesting count, the adapter's fan-out, the card's lock, the engine's pass, every channel's
//   service and the streams' service group) per block event, read from the host's steady clock
//   around each DPC;
// - "allocs_per_block_event": operator new calls of the whole process per block event (the
//   benchmark's own included), counted by the counting operator new this program links;
// channels:0 runs the same card and interrupt with no channel open (the DPC's empty pass), so
// the difference is what the DPC's service of 14 channels costs.
#include "card_objects.h"
#include "host_usage.h"

#include "cardobj.h"
#include "cardpoll.h"
#include "cardregs.h"
#include "cardunits.h"
#include "cardup.h"
#include "clock.h"
#include "dmabuf.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "settings.h"
#include "enginehooks.h"
#include "NT/adaptercommon.h"
#include "NT/cardlife.h"
#include "NT/driverrec.h"

#include <base/allocation_counting.h>
#include <card/card.h>
#include <card/signals.h>
#include <machine/machine.h>
#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr LONG kRate = 192000;
constexpr LONG kBlockSamples = 2;
constexpr ULONG kWindowBytes = 0x100;
constexpr ULONG kStepMilliseconds = 10;
constexpr ULONG kStepsPerIteration = 10;

class BlockEventMachine {
public:
    explicit BlockEventMachine(bool openChannels) {
        folder_ = std::filesystem::temp_directory_path() /
                  ("hcx824-blockevent-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        machine::MachineConfig config;
        config.stateDirectory = folder_;
        config.drivers = {};
        config.cards.resize(1);
        config.cards[0].analogInput = card::make_sine(1000.0, 0.5);
        config.cards[0].aesInput = card::make_sine(2000.0, 0.5);
        pc_ = std::make_unique<machine::Machine>(config);
        const machine::BootResult boot = pc_->Boot();
        if (!boot.ok) {
            error_ = "the machine did not boot: " + boot.error;
            return;
        }
        booted_ = true;
        if (!BuildCard()) {
            error_ = "the card object could not be built";
            return;
        }
        if (!StartCard(openChannels))
            error_ = "the card's transfer did not start";
    }

    ~BlockEventMachine() {
        if (card_) {
            card_->HardwareStarted = 0; // no further service pass
            StopDma(card_);
        }
        if (interrupt_)
            IoDisconnectInterrupt(interrupt_);
        KeRemoveQueueDpc(&device_.Dpc);
        KeFlushQueuedDpcs();
        if (streams_)
            streams_->Release();
        ReleaseAdapterCommon(&record_);
        EngineHooks = TEngineHooks{};
        DestroyCardObject(&card_);
        if (kernel_)
            FreeCommonDmaBuffer(CARD_DMA_BUFFER_BYTES, adapter_, physical_, kernel_);
        if (window_)
            MmUnmapIoSpace(window_, kWindowBytes);
        TheDriverRecord = nullptr;
        FreeExtIoctlTable();
        if (booted_)
            pc_->Shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& Error() const { return error_; }
    TCardObject* Card() const { return card_; }
    card::Card& Sim() const { return *pc_->CardIn(0); }

    // Runs the machine for `milliseconds` of emulated time, keeping every channel fed.
    void Run(ULONG milliseconds) {
        for (ULONG done = 0; done < milliseconds; done += kStepMilliseconds) {
            DelayMs(kStepMilliseconds);
            if (streams_)
                streams_->RequeueReturned();
        }
    }
    ULONGLONG Now() const { return pc_->Now(); }
    ULONGLONG BuffersReturned() const { return streams_ ? streams_->Returned() : 0; }
    // Host nanoseconds the card DPC's service passes took, since the machine was built.
    ULONGLONG ServiceNs() const { return serviceNs_; }

private:
    bool BuildCard() {
        if (CreateExtIoctlTable() != 1)
            return false;
        BlockSamples = 0;
        BlockBytes = 0;
        KeInitializeMutex(&driver_.DeviceLock, 0);
        TheDriverRecord = &driver_;
        const machine::SlotStatus status = pc_->Status(0);
        if (!status.pdo)
            return false;
        PHYSICAL_ADDRESS base;
        base.QuadPart = static_cast<LONGLONG>(status.registerBase);
        window_ = MmMapIoSpace(base, kWindowBytes, MmNonCached);
        if (!window_ || AllocCommonDmaBuffer(status.pdo, CARD_DMA_BUFFER_BYTES, &adapter_, &physical_, &kernel_) !=
                            STATUS_SUCCESS)
            return false;
        TCardResources resources{};
        resources.ResourceWord = status.vector;
        resources.Window = window_;
        resources.WindowLength = kWindowBytes;
        resources.DmaPhysical = static_cast<ULONGLONG>(physical_.QuadPart);
        resources.DmaBuffer = kernel_;
        if (CreateCardObject(&card_, nullptr, 0, &resources, &record_) != 1)
            return false;
        record_.CardObject = card_;
        driver_.CardList = &record_;
        // The card DPC is the card device's DPC, as the driver's start makes it; the driver's
        // interrupt routine queues it with the card record.
        record_.CardDevice = &device_;
        KeInitializeDpc(&device_.Dpc, TimedCardDpc, this);
        // The card's passes go through the adapter object's fan-out, as in the driver.
        EngineHooks.RunCardServices = RunCardServices;
        if (!NT_SUCCESS(CreateAdapterCommon(&record_)))
            return false;
        return IoConnectInterrupt(&interrupt_, CardIsr, &record_, nullptr, status.vector, status.irql, status.irql,
                                  LevelSensitive, TRUE, 1, FALSE) == STATUS_SUCCESS;
    }

    bool StartCard(bool openChannels) {
        if (InitCardHardware(card_) != 1)
            return false;
        TClockSource* internal = card_->ClockSources[CLOCK_SOURCE_INTERNAL];
        internal->SetRate(internal, kRate);
        ModifyRegister(CardRegister(card_, REG_CLOCK_SELECT), CLOCK_SELECT_MASK | CLOCK_SELECT_TDM_SYNC,
                       static_cast<ULONG>(internal->SelectCode));
        const LONG pair[2] = {kBlockSamples, kBlockSamples};
        if (SetBlockSize(card_, pair) != 1)
            return false;
        card_->HardwareStarted = 1;
        card_->State = 1;
        card_->ClockEngine->State = ENGINE_RUNNING;
        card_->ClockEngine->StartStopMode = START_MODE_TOGETHER;
        if (openChannels) {
            streams_.emplace();
            for (TChannelBank* bank : card_->Banks) {
                for (LONG i = 0; i < bank->OutputCount; ++i)
                    streams_->Open(bank->Outputs[i]);
                for (LONG i = 0; i < bank->InputCount; ++i)
                    streams_->Open(bank->Inputs[i]);
            }
        }
        if (StartDma(card_) != 1)
            return false;
        AcquireDmaRun(card_);
        return true;
    }

    // The driver's card DPC, timed.
    static VOID TimedCardDpc(PKDPC dpc, PVOID context, PVOID status, PVOID record) {
        auto* self = static_cast<BlockEventMachine*>(context);
        const auto start = std::chrono::steady_clock::now();
        CardDpc(dpc, context, status, record);
        self->serviceNs_ += static_cast<ULONGLONG>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }

    std::filesystem::path folder_;
    std::unique_ptr<machine::Machine> pc_;
    bool booted_ = false;
    std::string error_;
    DriverRecord driver_{};
    CardRecord record_{};
    PVOID window_ = nullptr;
    PDMA_ADAPTER adapter_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    PVOID kernel_ = nullptr;
    TCardObject* card_ = nullptr;
    PKINTERRUPT interrupt_ = nullptr;
    DEVICE_OBJECT device_{};
    std::optional<StreamingBuffers> streams_;
    ULONGLONG serviceNs_ = 0;
};

void BM_BlockEventOneCard192kBlock2(benchmark::State& state) {
    const bool channels = state.range(0) != 0;
    BlockEventMachine rig(channels);
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    rig.Run(20); // the streams settle
    const LONG blocksBefore = rig.Card()->BlockInterrupts;
    const std::uint64_t overrunsBefore = rig.Sim().observe().dma().overruns;
    const ULONGLONG buffersBefore = rig.BuffersReturned();
    const ULONGLONG emulatedBefore = rig.Now();
    const ULONGLONG serviceBefore = rig.ServiceNs();
    double cpu = 0.0;
    const unsigned long long allocationsBefore = allocation_counting::ProcessAllocations();
    for (auto _ : state) {
        const double start = benchhost::ProcessCpuSeconds();
        rig.Run(kStepsPerIteration * kStepMilliseconds);
        cpu += benchhost::ProcessCpuSeconds() - start;
    }
    const double blocks = static_cast<double>(rig.Card()->BlockInterrupts - blocksBefore);
    state.counters["allocs_per_block_event"] =
        blocks > 0 ? static_cast<double>(allocation_counting::ProcessAllocations() - allocationsBefore) / blocks : 0.0;
    const double emulated = static_cast<double>(rig.Now() - emulatedBefore) / 1e7;
    state.counters["us_per_block_event"] = blocks > 0 ? 1e6 * cpu / blocks : 0.0;
    state.counters["service_ns_per_block_event"] =
        blocks > 0 ? static_cast<double>(rig.ServiceNs() - serviceBefore) / blocks : 0.0;
    state.counters["realtime_x"] = cpu > 0 ? emulated / cpu : 0.0;
    state.counters["block_events"] = blocks;
    state.counters["frame_rate"] = rig.Sim().observe().clock().frame_rate;
    state.counters["half_frames"] = rig.Sim().observe().dma().half_frames;
    state.counters["card_overruns"] = static_cast<double>(rig.Sim().observe().dma().overruns - overrunsBefore);
    state.counters["buffers_per_s"] =
        emulated > 0 ? static_cast<double>(rig.BuffersReturned() - buffersBefore) / emulated : 0.0;
    state.SetLabel(channels ? "14 channels streaming" : "no channel open");
}
BENCHMARK(BM_BlockEventOneCard192kBlock2)
    ->ArgName("channels")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
