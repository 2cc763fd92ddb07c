// Routines of the channel and clock-engine units in their
// least form: what card construction, the bank set-up and the DMA engine need of
// them until those units are in place.
#include "cardregs.h"
#include "cardunits.h"

VOID ResetChannel(TChannel* /*Channel*/) {
    // Queued buffers and the engine's hold of the channel are the channel unit's;
    // the ring itself is laid out by the DMA engine.
}

VOID SetChannelDigitalFlag(TChannel* Channel, LONG Value) {
    if (!Channel || Channel->Direction != CHANNEL_OUTPUT || !Channel->Bank || Channel->Bank->Index != 1)
        return;
    Channel->DigitalFlag = Value & 1;
    ModifyChannelConverter(Channel->Card, 0, 0x02, Channel->Index,
                           static_cast<UCHAR>(Channel->DigitalFlag << 1));
}

LONG OpenOutputHook(TChannel* /*Channel*/, const StreamFormatRequest* /*Format*/) {
    return 1;
}

LONG OpenInputHook(TChannel* /*Channel*/, const StreamFormatRequest* /*Format*/) {
    return 1;
}

VOID CloseOutputHook(TChannel* /*Channel*/) {}

VOID CloseInputHook(TChannel* /*Channel*/) {}
