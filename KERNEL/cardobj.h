// The card object of the card engine. For now only the part that the kernel
// services reach: its number, its chain and the driver frame's record of it.
#pragma once

#include "kservices.h"

// Object kind tags of the card engine's objects.
#define CARD_OBJECT_KIND 0

struct TCardObject {
    ULONG Kind;        // CARD_OBJECT_KIND
    TCardObject* Self; // the object's own address
    ULONG Number;      // card number 0-3
    LONG State;        // 1 running, negative status otherwise
    TCardObject* Previous;
    TCardObject* Next;
    struct CardRecord* CardRecord; // the driver frame's record of this card
};
