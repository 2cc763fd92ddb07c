// The card engine's calls up into the driver frame.
#include "enginehooks.h"

// All hooks start null, so calls made before they are installed fall through the tests below.
TEngineHooks EngineHooks = {};

// SetBlockSizeAllCards suspends every card before it changes the first block size, and resumes
// each one before restarting its transfer.
VOID CallSuspendCardPolling(TCardObject* Card) {
    if (EngineHooks.SuspendCardPolling)
        EngineHooks.SuspendCardPolling(Card);
}

VOID CallResumeCardPolling(TCardObject* Card) {
    if (EngineHooks.ResumeCardPolling)
        EngineHooks.ResumeCardPolling(Card);
}

VOID CallMarkSamplerClientsReset() {
    if (EngineHooks.MarkSamplerClientsReset)
        EngineHooks.MarkSamplerClientsReset();
}

// SetBlockSizeAllCards calls this after its own release of the device lock.
VOID CallChannelGroupHook() {
    if (EngineHooks.ChannelGroupHook)
        EngineHooks.ChannelGroupHook();
}

VOID CallNotifySamplerRate(TClockSource* Source, LONG Rate) {
    if (EngineHooks.NotifySamplerRate)
        EngineHooks.NotifySamplerRate(Source, Rate);
}

VOID CallRebuildSamplerClients() {
    if (EngineHooks.RebuildSamplerClients)
        EngineHooks.RebuildSamplerClients();
}

LONG CallRunCardServices(TCardObject* Card) {
    return EngineHooks.RunCardServices ? EngineHooks.RunCardServices(Card) : 0;
}
