// The card's nested poll lock: PollLock taken once however deep the nesting,
// so that a request holding it may call routines that take it again. Every
// caller runs under the driver-wide device lock, so one thread nests at a time.
#include "mixer.h"

VOID EnterPollLock(TCardObject* Card) {
    if (!Card || !Card->PollLock)
        return;
    if (Card->PollLockDepth == 0)
        AcquireIrqlLock(Card->PollLock);
    ++Card->PollLockDepth;
}

VOID LeavePollLock(TCardObject* Card) {
    if (!Card || !Card->PollLock || Card->PollLockDepth <= 0)
        return;
    if (--Card->PollLockDepth == 0)
        ReleaseIrqlLock(Card->PollLock);
}

LONG SuspendPollLock(TCardObject* Card) {
    if (!Card)
        return 0;
    const LONG depth = Card->PollLockDepth;
    while (Card->PollLockDepth > 0)
        LeavePollLock(Card);
    return depth;
}

VOID ResumePollLock(TCardObject* Card, LONG Depth) {
    if (!Card)
        return;
    while (Card->PollLockDepth < Depth)
        EnterPollLock(Card);
}
