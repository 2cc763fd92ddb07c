// The card engine's periodic work and block service as the driver frame's
// polling timer and card DPC call them.
#pragma once

#include "cardobj.h"

// Ticks between the steps of the card's periodic work.
#define POLL_MONITOR_TICKS 5
#define POLL_LOCK_TICKS    10
#define POLL_METER_TICKS   20

// One pass of the polling timer for the card, under its PollLock.
VOID CardPollTick(TCardObject* Card);
// The steps of the periodic work: the clock monitor, the lock and mute
// checks and the meter reading.
VOID ClockMonitorStep(TCardObject* Card);
VOID TdmLockCheck(TCardObject* Card);
VOID ReadMeters(TCardObject* Card);

// One pass of the card's block service for the half-buffer in HalfBufferOffset.
VOID RequestCardService(TCardObject* Card);
// The card's block service for every client kind, under the card's lock: the
// channel groups that hold the card, the sampler host, the channels' own
// pass, then the kernel-streaming streams (StreamService, when given). 0,
// with nothing done, while the card has nothing to serve.
LONG RunCardServicePass(TCardObject* Card, VOID (*StreamService)(PVOID Context), PVOID Context);

// Counts of the steps run since the driver started, for tests and benchmarks.
// Each card's counts have a cache line of their own: the cards' DPCs count
// their passes on whichever processors they run, and counts of two cards in
// one line would pull it from processor to processor at every block.
struct alignas(64) TCardPollCounts {
    volatile LONG Ticks;
    volatile LONG MonitorSteps;
    volatile LONG LockChecks;
    volatile LONG MeterReads;
    volatile LONG ServicePasses;
};
extern TCardPollCounts CardPollCounts[4];
