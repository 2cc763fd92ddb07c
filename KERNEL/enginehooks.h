// Routines of the driver frame that the card engine calls up into; the frame
// installs them when the driver starts, and an empty one does nothing.
#pragma once

#include "kservices.h"

struct TCardObject;

struct TEngineHooks {
    VOID (*SuspendCardPolling)(TCardObject* Card);
    VOID (*ResumeCardPolling)(TCardObject* Card);
    VOID (*MarkSamplerClientsReset)();
    VOID (*ChannelGroupHook)();
    VOID (*RebuildSamplerClients)();
};

extern TEngineHooks EngineHooks;

VOID CallSuspendCardPolling(TCardObject* Card);
VOID CallResumeCardPolling(TCardObject* Card);
VOID CallMarkSamplerClientsReset();
VOID CallChannelGroupHook();
VOID CallRebuildSamplerClients();
