// The TDM bus usage registry: one persistent key per claimed bus channel,
// naming the product and the card that drives it, seen by every driver
// instance and by the manager.
#pragma once

#include "kservices.h"

// Status codes of the usage registry.
#define TDM_STATUS_OK          1
#define TDM_STATUS_REGISTRY    (-7)  // a key could not be created, read or deleted
#define TDM_STATUS_NO_MEMORY   (-49) // no memory, or a value could not be written
#define TDM_STATUS_OTHER_OWNER (-50) // another card or product holds the channel

// Parent of the channel keys, and the product name a claim carries.
#define TDM_USAGE_KEY_PATH u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ZelvikTdm"
#define TDM_PRODUCT_NAME   u"Halyx CX 824"

// *Owned := 1 when this card holds the channel. Returns 1 when the channel is
// free or this card's, -50 when someone else holds it. A key without both
// values is stale and is deleted (1, or -7 when it cannot be). A read that
// fails for another reason (no memory, registry error) deletes nothing and
// returns -49 or -7.
LONG CheckTdmChannelOwner(ULONG CardNumber, ULONG Channel, PULONG Owned);
// Writes this card's claim over whatever the key held (callers check the
// owner first). A claim that cannot be written completely is taken back
// again. The caller undoes what it changed for the claim (such as making
// the card the sync-bus master) when this does not return 1.
LONG ClaimTdmChannel(ULONG CardNumber, ULONG Channel);
// Deletes the channel's key when this card holds it; a channel that is free
// or someone else's is left alone and gives 1.
LONG ReleaseTdmChannel(ULONG CardNumber, ULONG Channel);
