// Clock sources (their rates, measurements and holds), the card's clock domain
// (which source the card runs on, who holds or uses it, the clock settings) and
// the clock engine (start, run, pause and stop of the card's channels on the DMA
// transfer, and the per-block pass offsets).
#pragma once

#include "cardunits.h"

// 16.16 pitch factor of 1.0.
#define PITCH_UNITY 0x00010000

// Status codes of the clock objects.
#define CLOCK_RESULT_BIND_FAILED      (-49) // binding failed without a more specific status
#define CLOCK_RESULT_RATE_HELD        (-51) // the source runs at another rate (given back)
#define CLOCK_RESULT_SET_RATE_CHANGED (-52) // the rate of a set source changed
#define CLOCK_RESULT_SYNC_INVALID     (-53) // a synced source lost a valid input rate
#define CLOCK_RESULT_SYNC_CHANGED     (-54) // a synced source's input rate changed
#define CLOCK_RESULT_NO_SWITCH        (-62) // the domain cannot switch to the needed source now

// A measurement settles within this time, or the last value counts.
#define MEASURE_SETTLE_MS 250

// Clock switch modes of the domain: how channels may move it between sources.
#define SWITCH_MODE_NEVER     0 // channels never pick sources
#define SWITCH_MODE_LINKED    1 // a channel's own source link counts
#define SWITCH_MODE_PREFERRED 2 // the link, or the preferred source without one

// Engine states.
#define ENGINE_RESET   0
#define ENGINE_STOPPED 1
#define ENGINE_STARTED 2
#define ENGINE_RUNNING 3

// Start modes of the engine.
#define START_MODE_SYNC_BUS    0 // sync-bus synchronous start and stop
#define START_MODE_TOGETHER    1 // channels start and stop together
#define START_MODE_INDEPENDENT 2 // channels start and stop on their own

// Engine notices to the channels.
#define NOTICE_ENGINE_STARTING 32
#define NOTICE_ENGINE_STARTED  33
#define NOTICE_ENGINE_RUNNING  34
#define NOTICE_ENGINE_UNRUN    37
#define NOTICE_ENGINE_STOPPING 38
#define NOTICE_ENGINE_STOPPED  39
#define NOTICE_ENGINE_RESETING 40
#define NOTICE_ENGINE_RESET    41
#define NOTICE_CHANNEL_RUN     49
#define NOTICE_CHANNEL_PAUSE   51

// ---- clock sources ---------------------------------------------------------------------------
// The source by index, null for an index the card does not have.
TClockSource* CardClockSource(TCardObject* Card, LONG Index);
BOOLEAN RateValid(const TClockSource* Source, LONG Rate);
LONG SetRateChecked(TClockSource* Source, LONG Rate);
LONG SetClockSourceRate(TClockSource* Source, LONG Rate);
LONG SetChannelRateChecked(TChannel* Channel, LONG Rate);
VOID SetChannelClockRate(TChannel* Channel, LONG Rate);
LONG MeasureClockSourceRate(TClockSource* Source);
LONG GetClockSourceRate(TClockSource* Source);
LONG GetChannelClockRate(TChannel* Channel);
LONG CheckRateChange(TClockSource* Source, PLONG LastRate);
LONG AcquireSourceRate(TClockSource* Source, PLONG Rate);
VOID ReleaseSourceRate(TClockSource* Source);

// ---- clock domain ----------------------------------------------------------------------------
LONG ResolveSourceIndex(TClockDomain* Domain, LONG Link);
TClockSource* ResolveChannelSource(TChannel* Channel, PLONG Resolved, LONG Rate);
// Binds an opening channel; the channel records whether its hold counted as
// fixed, and the release undoes exactly that.
LONG AcquireClockSource(TClockDomain* Domain, TChannel* Channel, PLONG Rate);
VOID ReleaseClockSource(TClockDomain* Domain, TChannel* Channel);
// A user of the domain; CountedFixed tells the caller whether it counted as a
// fixed user, which its removal must be given again.
LONG AddDomainUser(TClockDomain* Domain, LONG Link, PLONG CountedFixed);
LONG RemoveDomainUser(TClockDomain* Domain, LONG CountedFixed);
LONG DomainEngineRunning(TClockDomain* Domain);
VOID SelectClockSource(TClockDomain* Domain, LONG Index, BOOLEAN SetPreferred);
VOID ApplyClockSettings(TCardObject* Card);
VOID ApplyClockDomainSettings(TCardObject* Card);

// ---- clock engine ----------------------------------------------------------------------------
VOID EngineStart(TClockEngine* Engine);
VOID EngineRun(TClockEngine* Engine);
VOID EngineUnrun(TClockEngine* Engine);
VOID EngineStop(TClockEngine* Engine);
VOID EngineReset(TClockEngine* Engine);
VOID EngineStartAndRun(TClockEngine* Engine);
VOID EngineStopAll(TClockEngine* Engine);
VOID ApplyStartStopBits(TClockEngine* Engine, LONG Mode);
VOID ApplyStartStopMode(TCardObject* Card);
VOID EngineAddStarted(TClockEngine* Engine);
VOID EngineRemoveStarted(TClockEngine* Engine);
VOID EngineAddRunning(TClockEngine* Engine);
LONG EngineRemoveRunning(TClockEngine* Engine);
LONG EngineAddRunUser(TClockEngine* Engine, LONG Link, PLONG CountedFixed);
VOID EngineRemoveRunUser(TClockEngine* Engine, LONG CountedFixed);
LONG EngineAcquireSource(TClockEngine* Engine, TChannel* Channel, PLONG Rate);
VOID EngineReleaseSource(TClockEngine* Engine, TChannel* Channel);

// Pass bookkeeping of the card service.
VOID BeginEnginePass(TClockEngine* Engine);
VOID EndEnginePass(TClockEngine* Engine);
LONG GetEngineBlockOffset(TClockEngine* Engine);
LONG ComputeEngineElapsed(TClockEngine* Engine, PLONG Elapsed);
LONG GetEngineElapsed(TClockEngine* Engine);

// Channel side.
LONG BindChannelClock(TChannel* Channel, PLONG Rate);
VOID UnbindChannelClock(TChannel* Channel);
LONG AddClockUser(TChannel* Channel);
VOID RemoveClockUser(TChannel* Channel);
LONG AddEngineUser(TChannel* Channel);
VOID RemoveEngineUser(TChannel* Channel);
VOID AttachChannelToEngine(TChannel* Channel);
VOID DetachChannelFromEngine(TChannel* Channel);
VOID RunChannelOnEngine(TChannel* Channel);
LONG PauseChannelOnEngine(TChannel* Channel);
LONG GetChannelPosition(TChannel* Channel);
VOID MarkInputRunning(TChannel* Channel);
VOID MarkInputPaused(TChannel* Channel);
