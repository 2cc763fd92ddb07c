// The card notification thread: hears from the driver when a card starts or
// goes and enumerates the cards again.
#pragma once

#include <cstdint>

namespace hcxeusr {

// not built yet: no thread is started; answers 1 so that the connection
// stands as it would with the thread running.
std::int32_t StartCardNotificationThread();
// not built yet: there is no thread to stop.
void StopCardNotificationThread();

} // namespace hcxeusr
