// Routines of the driver frame that the card engine calls up into; the frame
// installs them when the driver starts, and an empty one does nothing.
#pragma once

#include "kservices.h"

struct TCardObject;
struct TClockSource;

struct TEngineHooks {
    VOID (*SuspendCardPolling)(TCardObject* Card);
    VOID (*ResumeCardPolling)(TCardObject* Card);
    VOID (*MarkSamplerClientsReset)();
    VOID (*ChannelGroupHook)();
    VOID (*NotifySamplerRate)(TClockSource* Source, LONG Rate);
    VOID (*RebuildSamplerClients)();
    // The card's block service through its adapter object; 0 when it has none.
    LONG (*RunCardServices)(TCardObject* Card);
    // A kernel-streaming control-change event of the node, for the channel's node-event target.
    VOID (*GenerateNodeEvent)(PVOID Target, LONG Node);
};

extern TEngineHooks EngineHooks;

VOID CallSuspendCardPolling(TCardObject* Card);
VOID CallResumeCardPolling(TCardObject* Card);
VOID CallMarkSamplerClientsReset();
VOID CallChannelGroupHook();
// Sampler-host clients on the source are told of its new rate.
VOID CallNotifySamplerRate(TClockSource* Source, LONG Rate);
VOID CallRebuildSamplerClients();
LONG CallRunCardServices(TCardObject* Card);
