// What the window manager's system-call sources share: the failure answer,
// the capture of texts and the writing of answers into the caller's memory.
#pragma once

#include "../sys/syscall_internal.h"
#include "window_manager.h"

namespace ntemu::win32k {

// The emulated screen.
constexpr LONG kScreenWidth = 1280;
constexpr LONG kScreenHeight = 1024;

// A failed call: STATUS_UNSUCCESSFUL with the Win32 error in the reply.
NTSTATUS Fail(SysReply& reply, ULONG error);
NTSTATUS CaptureText(const UserSpan& span, std::u16string& text);
// STATUS_BUFFER_TOO_SMALL when the output span is shorter than the answer.
NTSTATUS WriteOutput(const UserSpan& output, const void* data, ULONG bytes);

// The message, timer and device-registration calls.
NTSTATUS MessageCall(const WindowSysRequest& request, SysReply& reply);
NTSTATUS DeviceEventCall(const WindowSysRequest& request, SysReply& reply);

} // namespace ntemu::win32k
