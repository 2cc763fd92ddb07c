// The stream instances of the wave devices (see streams.h).
#include "streams.h"

namespace hcxeusr {

void ResetAndCloseAllStreams() {
    // not built yet: there are no stream instances to reset and close.
}

} // namespace hcxeusr
