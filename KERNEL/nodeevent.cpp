// Control-change events of the kernel-streaming nodes: counted here, and
// raised by the driver frame's miniports through the engine's hook.
#include "enginehooks.h"
#include "mixer.h"

volatile LONG NodeEventsRaised = 0;

VOID GenerateNodeEvent(PVOID Target, LONG Node) {
    InterlockedIncrement(&NodeEventsRaised);
    if (Target && EngineHooks.GenerateNodeEvent)
        EngineHooks.GenerateNodeEvent(Target, Node);
}
