// Routines of the stream transfer in their least form: what the channels and the
// clock engine call of it until it is in place.
#include "cardunits.h"

VOID SilenceFill(TChannel* /*Channel*/, LONG /*Frames*/) {
    // not built yet: client data left in the ring is silenced by the stream transfer.
}

VOID RequeueDoneBuffers(TChannel* /*Channel*/) {
    // not built yet: played-out buffers are queued again by the stream transfer.
}

LONG TransferOutput(TChannel* /*Channel*/) {
    // not built yet: the stream transfer moves client data into the ring.
    return 0;
}

LONG TransferInput(TChannel* /*Channel*/) {
    // not built yet: the stream transfer moves recorded frames into client buffers.
    return 0;
}

VOID ChooseMeterRoutine(TChannel* /*Channel*/, const StreamFormatRequest* /*Format*/) {
    // not built yet: per-format peak measurement comes with the stream transfer.
}
