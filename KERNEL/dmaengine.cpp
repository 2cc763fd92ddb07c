// The card's DMA engine: initialisation, the driver-wide block size with the ring
// layout of every channel, start, stop and the run holders, the block-size change
// on all cards and the self-test pair.
#include "dmaengine.h"
#include "cardregs.h"
#include "cardunits.h"
#include "enginehooks.h"
#include "NT/driverrec.h"

LONG BlockSamples = 0;
LONG BlockBytes = 0;

namespace {

// Ring units (of BlockBytes) where the channels' rings start: inputs of banks
// 0-2 one after the other from 0, bank 3's inputs from 8, outputs from 32.
const LONG TdmInputRingUnit = 8;
const LONG OutputRingUnit = 32;
const ULONG WaitStepMs = 1;

TRegisterEntry* DmaControl(TCardObject* card) {
    return card->DmaControl.Register;
}

ULONG DmaStatus(TCardObject* card) {
    return ReadRegister(card->DmaStatus);
}

LONG RingUnit(const TChannel* channel) {
    if (channel->Direction == CHANNEL_OUTPUT)
        return OutputRingUnit + 2 * ChannelOrdinal(channel);
    if (channel->Bank->Index == 3)
        return TdmInputRingUnit + 2 * channel->Index;
    return 2 * ChannelOrdinal(channel);
}

template <typename Visit> void ForEachChannel(TCardObject* card, Visit visit) {
    for (TChannelBank* bank : card->Banks) {
        if (!bank)
            continue;
        for (LONG i = 0; i < bank->InputCount; ++i)
            visit(bank->Inputs[i]);
        for (LONG i = 0; i < bank->OutputCount; ++i)
            visit(bank->Outputs[i]);
    }
}

// Waits at most the time-out, a step at a time, until the test holds. The
// steps go by the interrupt time: a kick that starts the engine waits here for
// the first block, and a step of the tick clock (up to 15.625 ms) would let the
// client's first buffers run dry meanwhile. A wave request of the card waits
// aside the device lock, the card reserved: the first block comes half a ring
// later (16 ms at block 96 and 48 kHz), and other cards' streams go on queueing.
template <typename Test> bool WaitUntil(TCardObject* card, ULONG timeoutMs, Test test) {
    LARGE_INTEGER deadline;
    SetDeadline(timeoutMs, &deadline);
    for (;;) {
        if (test())
            return true;
        PollDelayWithCardReserved(card, WaitStepMs);
        if (DeadlinePassed(deadline, 0))
            return test();
    }
}

// Every card changes: the lock is taken as for a request on every card.
void LockDevices() {
    AcquireDeviceLock(nullptr);
}

void UnlockDevices() {
    ReleaseDeviceLock();
}

void ApplyBlockSize(TCardObject* card, LONG samples) {
    BlockSamples = samples;
    BlockBytes = samples * PLANE_BYTES_PER_SAMPLE;
    WriteRegister(CardRegister(card, REG_BLOCK_SIZE), static_cast<ULONG>(samples));
    if (TClockEngine* engine = card->ClockEngine) {
        engine->BlockLength = samples * FRAMES_PER_SAMPLE;
        engine->LastPassOffset = 0;
    }
    ForEachChannel(card, [](TChannel* channel) {
        LayChannelRing(channel);
        ResetChannel(channel);
    });
}

} // namespace

// ---- block size -------------------------------------------------------------------------------

LONG UsableBlockSamples(LONG Requested) {
    const LONG samples = Requested & BLOCK_SAMPLE_BITS;
    return samples >= MIN_BLOCK_SAMPLES && samples <= MAX_BLOCK_SAMPLES ? samples : 0;
}

LONG StoredBlockSamples(LONG Stored) {
    const LONG usable = UsableBlockSamples(Stored);
    if (usable)
        return usable;
    const LONG samples = Stored & BLOCK_SAMPLE_BITS;
    if (samples == 0)
        return DEFAULT_BLOCK_SAMPLES;
    return samples < MIN_BLOCK_SAMPLES ? MIN_BLOCK_SAMPLES : MAX_BLOCK_SAMPLES;
}

PUCHAR ChannelRingAddress(const TChannel* Channel) {
    TCardObject* card = Channel->Card;
    if (!card->DmaBuffer)
        return nullptr;
    return card->DmaBuffer + RingUnit(Channel) * BlockBytes;
}

VOID LayChannelRing(TChannel* Channel) {
    PUCHAR ring = ChannelRingAddress(Channel);
    Channel->RingAddress = ring;
    if (Channel->Direction == CHANNEL_INPUT) {
        Channel->ReadPos = ring;
        Channel->FramesAvailable = 0;
    } else {
        Channel->WritePos = ring;
        Channel->SilencePos = ring;
        Channel->FramesFree = 0;
        Channel->SilenceDue = 0;
        Channel->PlayAdjust = 0;
        // The ring moved: the next transfer lays it out again.
        Channel->Resync = 1;
    }
    Channel->FramePosition = 0;
}

LONG SetBlockSize(TCardObject* Card, const LONG Pair[2]) {
    if (!Card || !Pair)
        return 0;
    const LONG samples = UsableBlockSamples(Pair[0]);
    if (!samples)
        return 0;
    ApplyBlockSize(Card, samples);
    return 1;
}

VOID GetBlockSize(TCardObject* Card, PLONG Samples) {
    if (Card && Samples)
        *Samples = BlockSamples;
}

// ---- initialisation, start, stop and run -------------------------------------------------------

LONG InitDmaEngine(TCardObject* Card) {
    if (!Card)
        return 0;
    WriteRegister(CardRegister(Card, REG_DMA_ADDRESS), static_cast<ULONG>(Card->DmaPhysical));
    ModifyRegister(CardRegister(Card, REG_DMA_INIT), 0, DMA_INIT_DONE);
    // A stored size that the transfer cannot take never reaches the card.
    const CardSettings* slot = CardSettingsSlot(Card);
    const LONG stored = slot ? static_cast<LONG>(slot->DmaNumBlocks) : DEFAULT_BLOCK_SAMPLES;
    ApplyBlockSize(Card, StoredBlockSamples(stored));
    return (DmaStatus(Card) & STATUS_INIT_ERRORS) == 0 ? 1 : 0;
}

LONG WaitDmaReady(TCardObject* Card) {
    if (!Card)
        return 0;
    return WaitUntil(Card, DMA_READY_TIMEOUT_MS, [Card] { return (DmaStatus(Card) & STATUS_DMA_READY) != 0; }) ? 1
                                                                                                         : 0;
}

LONG StartDma(TCardObject* Card) {
    if (!WaitDmaReady(Card))
        return 0;
    // Only a block of this start counts: a flag left from an earlier run would
    // report blocks that may never come.
    InterlockedExchange(&Card->BlockFlag, 0);
    ModifyRegister(DmaControl(Card), 0, Card->DmaControl.StartMask);
    WaitUntil(Card, DMA_BLOCK_TIMEOUT_MS, [Card] { return Card->BlockFlag != 0; });
    return InterlockedExchange(&Card->BlockFlag, 0) != 0 ? 1 : 0;
}

VOID StopDma(TCardObject* Card) {
    if (Card)
        ModifyRegister(DmaControl(Card), Card->DmaControl.StartMask, 0);
}

VOID AcquireDmaRun(TCardObject* Card) {
    if (!Card)
        return;
    if (++Card->RunCount == 1)
        ModifyRegister(DmaControl(Card), 0, Card->DmaControl.RunMask);
}

VOID ReleaseDmaRun(TCardObject* Card) {
    // A release without a holder must not take the count below zero, or the next
    // holder would not set the run bit.
    if (!Card || Card->RunCount <= 0)
        return;
    if (--Card->RunCount == 0)
        ModifyRegister(DmaControl(Card), Card->DmaControl.RunMask, 0);
}

// ---- block size on all cards -----------------------------------------------------------------

LONG SetBlockSizeAllCards(LONG FirstValue, LONG SecondValue) {
    const LONG pair[2] = {FirstValue, SecondValue};
    if (!UsableBlockSamples(FirstValue))
        return 0;
    LockDevices();
    for (TCardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card)) {
        card->SavedRunCount = card->RunCount;
        // A started transfer without run holders (channels attached but paused)
        // is started again as well.
        card->SavedStarted = (DmaControl(card)->Shadow & card->DmaControl.StartMask) != 0;
        while (card->RunCount > 0)
            ReleaseDmaRun(card);
        StopDma(card);
        CallSuspendCardPolling(card);
    }
    for (TCardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card))
        SetBlockSize(card, pair);
    CallMarkSamplerClientsReset();
    LONG result = 1;
    for (TCardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card)) {
        CallResumeCardPolling(card);
        // Each card returns to the state it had: started, and running with
        // its holders. A start that brought no block is reported.
        if (card->SavedStarted && !StartDma(card))
            result = BLOCK_SIZE_RESTART_FAILED;
        while (card->RunCount < card->SavedRunCount)
            AcquireDmaRun(card);
    }
    UnlockDevices();
    CallChannelGroupHook();
    return result;
}

// ---- self-test ---------------------------------------------------------------------------------

LONG SelfTestStartDma(TCardObject* Card) {
    if (!Card)
        return 0;
    TClockDomain* domain = Card->ClockDomain;
    TClockSource* internal = Card->ClockSources[CLOCK_SOURCE_INTERNAL];
    if (domain && domain->CurrentSource != internal)
        ApplySourceSelection(domain, internal);
    const LONG blocks = StartDma(Card);
    if (blocks)
        AcquireDmaRun(Card);
    else
        StopDma(Card);
    return blocks;
}

VOID SelfTestStopDma(TCardObject* Card) {
    if (!Card)
        return;
    ReleaseDmaRun(Card);
    StopDma(Card);
    TClockDomain* domain = Card->ClockDomain;
    if (domain && domain->CurrentSource)
        ApplySourceSelection(domain, domain->CurrentSource);
}

// ---- clock-engine entries and channel enables --------------------------------------------------

// The engine starts the transfer only when it is not started yet.
LONG EngineDmaStart(TClockEngine* Engine) {
    if (Engine)
        StartDma(Engine->Card);
    return 1;
}

LONG EngineDmaStop(TClockEngine* Engine) {
    if (Engine)
        StopDma(Engine->Card);
    return 1;
}

LONG EngineDmaRun(TClockEngine* Engine) {
    if (Engine)
        AcquireDmaRun(Engine->Card);
    return 1;
}

LONG EngineDmaUnrun(TClockEngine* Engine) {
    if (Engine)
        ReleaseDmaRun(Engine->Card);
    return 1;
}

LONG EngineDmaIdle(TClockEngine* /*Engine*/) {
    return 1;
}

LONG DmaChannelNotice(TChannel* Channel, LONG Code) {
    if (!Channel || !Channel->EnableRegister)
        return 0;
    if (Code == NOTICE_CHANNEL_ATTACHED) {
        if (++Channel->EnableCount == 1)
            ModifyRegister(Channel->EnableRegister, 0, Channel->EnableMask);
    } else if (Code == NOTICE_CHANNEL_DETACHED && Channel->EnableCount > 0) {
        // A detach without an attach (a refused engine user) leaves the count alone.
        if (--Channel->EnableCount == 0)
            ModifyRegister(Channel->EnableRegister, Channel->EnableMask, 0);
    }
    return 0;
}
