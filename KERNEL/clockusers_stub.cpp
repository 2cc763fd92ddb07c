// not built yet: the clock-domain users of a channel (its clock source taken
// while a meter client or a route needs it) belong to the clock engine; until
// it is in place every user is accepted and nothing is counted.
#include "mixer.h"

LONG AddClockUser(TChannel* /*Channel*/) {
    return 1;
}

VOID RemoveClockUser(TChannel* /*Channel*/) {}
