// not built yet: putting a TDM output on the TDM bus belongs to the card
// control unit; until it is in place a bank-3 output is taken as switched
// (nothing reaches the bus) and any other channel is refused.
#include "mixer.h"

LONG SetTdmOutput(TChannel* Channel, LONG /*On*/) {
    if (!Channel || Channel->Direction != CHANNEL_OUTPUT || !Channel->Bank || Channel->Bank->Index != 3)
        return MIXER_REFUSED;
    return 1;
}
