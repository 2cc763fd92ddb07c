// The card's clock engine: the DMA transfer started, run, paused and stopped for
// all the card's channels in one of three start modes, the notices that tell
// every channel what the engine does, the pass offsets latched once per block,
// and the channel-side binding to the clock domain and the engine.
#include "clock.h"
#include "cardregs.h"
#include "dmaengine.h"
#include "settings.h"

namespace {

// Accepts a null engine, so the channel functions can pass Channel->Engine without testing it
// first.
TClockDomain* EngineDomain(TClockEngine* engine) {
    return engine ? engine->Domain : nullptr;
}

BOOLEAN IsOwn(const TChannel* channel) {
    return !channel->AsioOwned;
}

// Never below 1, because the offset arithmetic uses the result as a divisor.
LONG BlockLengthOf(const TClockEngine* engine) {
    return engine->BlockLength > 0 ? engine->BlockLength : 1;
}

LONG RingFrameBytes(const TChannel* channel) {
    return channel->Bank && channel->Bank->RingFrameBytes > 0 ? channel->Bank->RingFrameBytes : 4;
}

// Which of a channel's users to give back: a fixed one when its link resolves
// to a source of its own now, or when it has no other kind left.
LONG TakeUser(TClockDomain* domain, TChannel* channel, TClockUserCount* users) {
    // The link is resolved again at give-back time and may resolve differently than when the user
    // was added. The second test keeps Fixed from exceeding Count: with Count 2, Fixed 1 and a
    // link that no longer resolves, the first call returns 0 and leaves 1 and 1, and the next
    // returns 1 and leaves 0 and 0.
    const BOOLEAN fixedNow = ResolveSourceIndex(domain, channel->SourceLink) != NO_CLOCK_SOURCE;
    const LONG fixed = users->Fixed > 0 && (fixedNow || users->Fixed == users->Count) ? 1 : 0;
    --users->Count;
    users->Fixed -= fixed;
    return fixed;
}

} // namespace

// ---- engine operations -------------------------------------------------------------------------

VOID EngineStart(TClockEngine* Engine) {
    // Sent before the DMA starts, so that the channels' own outputs hold a block of silence when
    // the card begins to read them.
    EngineNotice(Engine, NOTICE_ENGINE_STARTING, 0);
    // The state is complete before the first block is waited for: the card
    // service may run for it while the start waits.
    const BOOLEAN started = Engine->State == ENGINE_STARTED;
    Engine->State = ENGINE_STARTED;
    // Starting an engine that is already in the started state repeats both notices but leaves the
    // transfer alone.
    if (!started)
        EngineDmaStart(Engine);
    EngineNotice(Engine, NOTICE_ENGINE_STARTED, 0);
}

VOID EngineRun(TClockEngine* Engine) {
    // The notice goes out while State is not yet running. Channels released by it therefore start
    // together from the common start, without the resync that ChannelNotice gives a channel
    // joining an engine already under way.
    EngineNotice(Engine, NOTICE_ENGINE_RUNNING, 0);
    EngineDmaRun(Engine);
    Engine->State = ENGINE_RUNNING;
}

// The transfer is halted and State changed before the notice, so channels that pause on it no
// longer see a running engine.
VOID EngineUnrun(TClockEngine* Engine) {
    EngineDmaUnrun(Engine);
    Engine->State = ENGINE_STOPPED;
    EngineNotice(Engine, NOTICE_ENGINE_UNRUN, 0);
}

VOID EngineStop(TClockEngine* Engine) {
    EngineNotice(Engine, NOTICE_ENGINE_STOPPING, 0);
    EngineDmaStop(Engine);
    Engine->State = ENGINE_STOPPED;
    EngineNotice(Engine, NOTICE_ENGINE_STOPPED, 0);
}

// Reset is the only state from which EngineAddRunUser starts the engine, and the one in which
// MarkInputRunning leaves the read position alone. Clearing LastPassOffset makes the next pass
// count from the ring's start.
VOID EngineReset(TClockEngine* Engine) {
    EngineNotice(Engine, NOTICE_ENGINE_RESETING, 0);
    Engine->State = ENGINE_RESET;
    Engine->LastPassOffset = 0;
    EngineNotice(Engine, NOTICE_ENGINE_RESET, 0);
}

VOID EngineStartAndRun(TClockEngine* Engine) {
    // Only the card's mode bits become independent. StartStopMode keeps the configured mode, which
    // still decides how channels treat the notices, and EngineStopAll writes its bits back.
    ApplyStartStopBits(Engine, START_MODE_INDEPENDENT);
    EngineStart(Engine);
    EngineRun(Engine);
}

VOID EngineStopAll(TClockEngine* Engine) {
    EngineUnrun(Engine);
    EngineStop(Engine);
    EngineReset(Engine);
    ApplyStartStopBits(Engine, Engine->StartStopMode);
}

VOID ApplyStartStopBits(TClockEngine* Engine, LONG Mode) {
    if (!Engine)
        return;
    // Only the sync bus mode sets the bits; both other modes clear them.
    ModifyRegister(Engine->ModeRegister, Engine->ModeMask, Mode == START_MODE_SYNC_BUS ? Engine->ModeMask : 0);
}

VOID ApplyStartStopMode(TCardObject* Card) {
    const CardSettings* slot = CardSettingsSlot(Card);
    TClockEngine* engine = Card ? Card->ClockEngine : nullptr;
    if (!slot || !engine)
        return;
    engine->StartStopMode = slot->StartStopMode;
    ApplyStartStopBits(engine, engine->StartStopMode);
}

// ---- counted transitions -------------------------------------------------------------------------

VOID EngineAddStarted(TClockEngine* Engine) {
    // Counted before the start, which waits for the first block.
    if (Engine->StartedChannels++ != 0)
        return;
    // Run users alone keep the engine going with independent mode bits. It is taken down to reset
    // first, which restores the configured bits, and is then only started: running waits for
    // EngineAddRunning.
    if (Engine->RunUsers > 0)
        EngineStopAll(Engine);
    EngineStart(Engine);
}

VOID EngineRemoveStarted(TClockEngine* Engine) {
    if (Engine->StartedChannels <= 0 || --Engine->StartedChannels != 0)
        return;
    // When the last started channel leaves while run users remain, the engine carries on for them
    // with independent bits instead of going to reset.
    if (Engine->RunUsers > 0) {
        EngineStartAndRun(Engine);
    } else {
        EngineStop(Engine);
        EngineReset(Engine);
    }
}

VOID EngineAddRunning(TClockEngine* Engine) {
    // The state test, the run and the count share one hold of the card lock. Only the first
    // channel runs the engine; later ones are just counted.
    UnderCardLock(Engine->Card, [Engine] {
        if (Engine->State != ENGINE_RUNNING)
            EngineRun(Engine);
        ++Engine->RunningChannels;
    });
}

// Returns 1 when this call stopped the engine, otherwise 0. With three channels running,
// independent mode drops the count to 2 and returns 0, while the other modes stop the engine for
// all three, clear the count and return 1.
LONG EngineRemoveRunning(TClockEngine* Engine) {
    if (Engine->State != ENGINE_RUNNING)
        return 0;
    if (Engine->RunningChannels > 0)
        --Engine->RunningChannels;
    if (Engine->StartStopMode == START_MODE_INDEPENDENT && Engine->RunningChannels > 0)
        return 0;
    UnderCardLock(Engine->Card, [Engine] {
        Engine->RunningChannels = 0;
        EngineUnrun(Engine);
    });
    return 1;
}

LONG EngineAddRunUser(TClockEngine* Engine, LONG Link, PLONG CountedFixed) {
    if (!AddDomainUser(EngineDomain(Engine), Link, CountedFixed))
        return CLOCK_RESULT_NO_SWITCH;
    // An engine in any other state is left as it is, since channels or earlier run users already
    // control it. The caller keeps CountedFixed to hand back through EngineRemoveRunUser.
    if (Engine->State == ENGINE_RESET)
        EngineStartAndRun(Engine);
    ++Engine->RunUsers;
    return 1;
}

VOID EngineRemoveRunUser(TClockEngine* Engine, LONG CountedFixed) {
    // The last run user stops the engine only if no running channel still needs it. The domain
    // user is given back after that stop, so the clock stays claimed while the engine winds down.
    if (Engine->RunUsers > 0 && --Engine->RunUsers == 0 && Engine->RunningChannels == 0 &&
        Engine->State == ENGINE_RUNNING)
        EngineStopAll(Engine);
    RemoveDomainUser(EngineDomain(Engine), CountedFixed);
}

LONG EngineAcquireSource(TClockEngine* Engine, TChannel* Channel, PLONG Rate) {
    const LONG result = AcquireClockSource(EngineDomain(Engine), Channel, Rate);
    // Only a successful acquire counts, matching the ClockHeld test on release.
    if (result == 1)
        ++Engine->Attached;
    return result;
}

VOID EngineReleaseSource(TClockEngine* Engine, TChannel* Channel) {
    if (!Channel->ClockHeld)
        return;
    ReleaseClockSource(EngineDomain(Engine), Channel);
    if (Engine->Attached > 0)
        --Engine->Attached;
}

// ---- notices -----------------------------------------------------------------------------------

LONG EngineNotice(TClockEngine* Engine, LONG Code, LONG Argument) {
    if (!Engine)
        return 0;
    for (LONG i = 0; i < Engine->ChannelCount; ++i)
        ChannelNotice(Engine->Channels[i], Code, Argument);
    return 0;
}

// Engine notices become channel run or pause notices through a nested call unless the mode is
// independent. The DMA side then sees the channel code first and the engine code after it. A
// channel without an engine counts as neither running nor independent.
LONG ChannelNotice(TChannel* Channel, LONG Code, LONG Argument) {
    if (!Channel)
        return 0;
    TClockEngine* engine = Channel->Engine;
    const BOOLEAN running = engine && engine->State == ENGINE_RUNNING;
    const BOOLEAN independent = engine && engine->StartStopMode == START_MODE_INDEPENDENT;
    switch (Code) {
    case NOTICE_ENGINE_STARTING:
        if (Channel->Direction == CHANNEL_OUTPUT && IsOwn(Channel) && engine)
            SilenceFill(Channel, engine->BlockLength);
        break;
    case NOTICE_ENGINE_RUNNING:
        if (!independent) {
            ChannelNotice(Channel, NOTICE_CHANNEL_RUN, Argument);
        } else if (IsOwn(Channel) && Channel->Started && Channel->Paused) {
            SilenceFill(Channel, engine->BlockLength);
            RequeueDoneBuffers(Channel);
            Channel->Resync = 1;
        }
        break;
    case NOTICE_ENGINE_UNRUN:
        if (!independent)
            ChannelNotice(Channel, NOTICE_CHANNEL_PAUSE, Argument);
        break;
    case NOTICE_CHANNEL_ATTACHED:
        if (IsOwn(Channel) && running)
            Channel->Resync = 1;
        Channel->Started = 1;
        Channel->Ready = 1;
        break;
    case NOTICE_CHANNEL_RUN:
        if (!Channel->Started)
            break;
        // True only for a channel joining an engine that already runs; the offset at that moment
        // is kept as its starting point.
        if (IsOwn(Channel) && running) {
            Channel->Resync = 1;
            Channel->StartOffset = GetEngineBlockOffset(engine);
        }
        // Acting only on the change from paused to running keeps a repeated run notice from moving
        // an input's read position.
        if (Channel->Paused) {
            Channel->Paused = 0;
            if (Channel->Direction == CHANNEL_INPUT && IsOwn(Channel))
                MarkInputRunning(Channel);
        }
        break;
    case NOTICE_CHANNEL_PAUSE:
        if (Channel->Started && !Channel->Paused) {
            Channel->Paused = 1;
            if (Channel->Direction == CHANNEL_INPUT && IsOwn(Channel))
                MarkInputPaused(Channel);
        }
        break;
    case NOTICE_CHANNEL_DETACHED:
        Channel->Started = 0;
        break;
    default:
        break;
    }
    return DmaChannelNotice(Channel, Code);
}

// An input that runs records from the card's current half on. Once the card's
// transfer has begun (every state but reset) its passes move the engine's pass
// offsets along whether the engine runs or is only started: the start itself
// waits for the first block, whose pass goes by before the input runs. A read
// position left at the ring's start would then trail the card by a half for
// good, copying each pass from the half the card has just begun to write.
VOID MarkInputRunning(TChannel* Channel) {
    TClockEngine* engine = Channel->Engine;
    if (engine && engine->State != ENGINE_RESET) {
        LONG elapsed = 0;
        const LONG offset = ComputeEngineElapsed(engine, &elapsed);
        Channel->ReadPos = Channel->RingAddress + offset * RingFrameBytes(Channel);
        // Negative because the frames passed since the last pass lie before the new read position.
        // With a block length of 512, a last offset of 0 and a current one of 256, reading starts
        // at frame 256 with -256 available.
        Channel->FramesAvailable = -elapsed;
    }
    Channel->Ready = 1;
}

VOID MarkInputPaused(TChannel* Channel) {
    TClockEngine* engine = Channel->Engine;
    if (engine) {
        const LONG length = BlockLengthOf(engine);
        const LONG read = static_cast<LONG>((Channel->ReadPos - Channel->RingAddress) / RingFrameBytes(Channel));
        // The remainder is taken twice because C++ keeps the sign of a negative difference. With
        // length 512, read 256 and offset 0, -256 becomes 256. The result lies between 0 and
        // length - 1.
        Channel->FramesAvailable = ((GetEngineBlockOffset(engine) - read) % length + length) % length;
    }
    Channel->Ready = 0;
}

// ---- pass bookkeeping ----------------------------------------------------------------------------

VOID BeginEnginePass(TClockEngine* Engine) {
    // InPass is set and both latches are cleared before the compute call, which fills them at
    // once. Every query until EndEnginePass then gets the same offset, even if the card's half
    // moves on meanwhile.
    Engine->InPass = 1;
    Engine->OffsetValid = 0;
    Engine->ElapsedValid = 0;
    LONG elapsed;
    ComputeEngineElapsed(Engine, &elapsed);
}

VOID EndEnginePass(TClockEngine* Engine) {
    // Saved while the latch still holds: once InPass is clear, the next offset query overwrites
    // PassOffset.
    Engine->LastPassOffset = Engine->PassOffset;
    Engine->InPass = 0;
}

// Outside a pass each call reads the card's current half again; inside one the first value stays.
LONG GetEngineBlockOffset(TClockEngine* Engine) {
    if (!Engine->InPass || !Engine->OffsetValid) {
        Engine->PassOffset = Engine->Card ? Engine->Card->HalfBufferOffset : 0;
        Engine->OffsetValid = 1;
    }
    return Engine->PassOffset;
}

LONG ComputeEngineElapsed(TClockEngine* Engine, PLONG Elapsed) {
    const LONG offset = GetEngineBlockOffset(Engine);
    if (!Engine->InPass || !Engine->ElapsedValid) {
        const LONG length = BlockLengthOf(Engine);
        // Wraps round the block: with length 512, last offset 256 and current offset 0, 256 frames
        // have elapsed. An unchanged offset gives 0.
        Engine->Elapsed = ((offset - Engine->LastPassOffset) % length + length) % length;
        Engine->ElapsedValid = 1;
    }
    *Elapsed = Engine->Elapsed;
    return offset;
}

LONG GetEngineElapsed(TClockEngine* Engine) {
    if (Engine->InPass && Engine->ElapsedValid)
        return Engine->Elapsed;
    LONG elapsed;
    ComputeEngineElapsed(Engine, &elapsed);
    return elapsed;
}

// ---- channel side --------------------------------------------------------------------------------

LONG BindChannelClock(TChannel* Channel, PLONG Rate) {
    return EngineAcquireSource(Channel->Engine, Channel, Rate);
}

VOID UnbindChannelClock(TChannel* Channel) {
    EngineReleaseSource(Channel->Engine, Channel);
}

// Claims the domain only; unlike AddEngineUser it neither attaches the channel nor starts the
// engine.
LONG AddClockUser(TChannel* Channel) {
    LONG fixed;
    if (!AddDomainUser(EngineDomain(Channel->Engine), Channel->SourceLink, &fixed))
        return CLOCK_RESULT_NO_SWITCH;
    ++Channel->ClockUsers.Count;
    Channel->ClockUsers.Fixed += fixed;
    return 1;
}

VOID RemoveClockUser(TChannel* Channel) {
    // A channel without a user of its own has nothing to give back.
    if (Channel->ClockUsers.Count <= 0)
        return;
    TClockDomain* domain = EngineDomain(Channel->Engine);
    RemoveDomainUser(domain, TakeUser(domain, Channel, &Channel->ClockUsers));
}

LONG AddEngineUser(TChannel* Channel) {
    // Attached first, because adding the run user may run the engine at once and a channel that is
    // not Started ignores run notices. A refused user is detached again.
    ChannelNotice(Channel, NOTICE_CHANNEL_ATTACHED, 0);
    LONG fixed;
    const LONG result = EngineAddRunUser(Channel->Engine, Channel->SourceLink, &fixed);
    if (result != 1) {
        ChannelNotice(Channel, NOTICE_CHANNEL_DETACHED, 0);
        return result;
    }
    ++Channel->EngineUsers.Count;
    Channel->EngineUsers.Fixed += fixed;
    return 1;
}

VOID RemoveEngineUser(TChannel* Channel) {
    if (Channel->EngineUsers.Count <= 0)
        return;
    TClockEngine* engine = Channel->Engine;
    // The channel is still attached while the engine may stop, so it can take the pause that comes
    // with the stop.
    EngineRemoveRunUser(engine, TakeUser(EngineDomain(engine), Channel, &Channel->EngineUsers));
    ChannelNotice(Channel, NOTICE_CHANNEL_DETACHED, 0);
}

VOID AttachChannelToEngine(TChannel* Channel) {
    ChannelNotice(Channel, NOTICE_CHANNEL_ATTACHED, 0);
    EngineAddStarted(Channel->Engine);
}

VOID DetachChannelFromEngine(TChannel* Channel) {
    EngineRemoveStarted(Channel->Engine);
    ChannelNotice(Channel, NOTICE_CHANNEL_DETACHED, 0);
}

VOID RunChannelOnEngine(TChannel* Channel) {
    TClockEngine* engine = Channel->Engine;
    // Otherwise EngineAddRunning runs the engine and its notice reaches this channel with all the
    // others. In independent mode the channel's own notice must come first, or the engine's run
    // would still find it paused and requeue its buffers.
    if (engine->StartStopMode == START_MODE_INDEPENDENT || engine->State == ENGINE_RUNNING)
        UnderCardLock(Channel->Card, [Channel] { ChannelNotice(Channel, NOTICE_CHANNEL_RUN, 0); });
    EngineAddRunning(engine);
}

LONG PauseChannelOnEngine(TChannel* Channel) {
    TClockEngine* engine = Channel->Engine;
    const LONG stopped = EngineRemoveRunning(engine);
    // If the engine was stopped in a shared mode, its unrun notice has already paused every
    // channel; in the other cases this one is paused here.
    if (engine->StartStopMode == START_MODE_INDEPENDENT || stopped == 0)
        UnderCardLock(Channel->Card, [Channel] { ChannelNotice(Channel, NOTICE_CHANNEL_PAUSE, 0); });
    return stopped;
}

LONG GetChannelPosition(TChannel* Channel) {
    return Channel ? Channel->FramePosition : 0;
}
