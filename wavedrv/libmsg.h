// The library's message boxes: one thread per process with its own message
// loop shows them one at a time, so that no application thread that calls
// the library ever blocks on a box.
#pragma once

#include "Msgtext.h"

#include <windows.h>

#include <memory>

namespace hcxeusr {

// The message that hands a request to the message-box thread (lParam: the
// request, which the thread then owns).
inline constexpr UINT WM_SHOW_MESSAGE_BOX = WM_USER + 1;
// Added to a request's style when the box is shown.
inline constexpr UINT MessageBoxExtraStyle = MB_SETFOREGROUND | MB_SERVICE_NOTIFICATION;
// How long a post waits for the thread to be ready, and the stop for its last box.
inline constexpr DWORD PostReadyTimeoutMs = 100;
inline constexpr DWORD StopReadyTimeoutMs = 250;
inline constexpr int StopPollRounds = 50;
inline constexpr DWORD StopPollIntervalMs = 5;

// Creates the ready event and the thread and raises the thread's priority;
// true when all three worked. Does nothing and answers false when the thread
// is already there.
bool StartMessageBoxThread();
// Hands the request to the thread when it is ready within 100 milliseconds;
// else (or when the post fails) the request is dropped and freed, and the
// answer is false.
bool PostMessageBox(std::unique_ptr<Msgtext::MessageBoxRequest> request);
// Lets an open box close (up to 250 milliseconds), ends the thread and
// releases its handles; nothing without a thread.
void StopMessageBoxThread();
// Builds the text of a status code and posts it.
bool ShowDriverError(const Msgtext::ErrorContext& context, std::int32_t code);

// The thread's state, for the library's own checks.
bool MessageBoxThreadRunning();
HANDLE MessageBoxReadyEvent();
DWORD MessageBoxThreadId();

} // namespace hcxeusr
