// The card notification thread: hears from the driver when a card starts or
// goes and enumerates the cards again.
#pragma once

#include <windows.h>

#include <cstdint>

namespace hcxeusr {

inline constexpr std::int32_t StatusNotifyThreadFailed = -56;
inline constexpr std::int32_t StatusNotifyEventFailed = -57;

// How long the stop waits for the thread to end on its own before it is
// ended and its registration withdrawn for it.
inline constexpr DWORD CardNotifyStopMilliseconds = 250;

// Starts the thread once per process and waits until it has registered its
// routine with the driver (or ended). 1, or -57 / -56 when the stop event or
// the thread cannot be made.
std::int32_t StartCardNotificationThread();
// Stops the thread: the stop event, then the thread's own end (its handle)
// for up to CardNotifyStopMilliseconds, then the thread is ended and its
// registration withdrawn here. Nothing when no thread runs.
void StopCardNotificationThread();
bool CardNotificationThreadRunning();
// The driver's registration handle of the thread, 0 when not registered.
DWORD CardNotificationRegistration();

// What the routine does with a code from the driver, on the thread: code 0
// closes every card device (no row in use while the card set changes); code
// 1 enumerates the cards again and reads the driver's settings again, so a
// card that came after the library was enabled has its message settings.
// Every code is acknowledged, also when the enumeration fails.
void HandleCardNotification(std::uint32_t code);

} // namespace hcxeusr
