// The card notification thread (see cardnotify.h).
#include "cardnotify.h"

#include "libconn.h"

namespace hcxeusr {

std::int32_t StartCardNotificationThread() {
    // not built yet: the thread that registers with the driver and re-enumerates.
    return StatusOk;
}

void StopCardNotificationThread() {
    // not built yet: nothing was started.
}

} // namespace hcxeusr
