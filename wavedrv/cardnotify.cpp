// The card notification thread (see cardnotify.h).
#include "cardnotify.h"

#include "drvproc.h"
#include "libconn.h"

#include <atomic>
#include <mutex>

namespace hcxeusr {
namespace {

// State shared by the notification thread and the code that starts and stops it. Thread doubles as
// the running flag, and a Registration of 0 means the driver holds no registration to undo.
// Registration is atomic because both the thread and the stopping caller may claim it.
struct CardNotifyThread {
    HANDLE Thread = nullptr;
    DWORD ThreadId = 0;
    HANDLE StopEvent = nullptr;
    std::atomic<DWORD> Registration{0};
};
CardNotifyThread gNotify;

// The routine the driver calls through a user-mode APC on the thread, with
// the code first and two arguments that carry nothing.
VOID NTAPI CardNotifyApc(PVOID code, PVOID, PVOID) {
    HandleCardNotification(static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(code)));
}

void Unregister(DWORD registration) {
    DWORD answer = 0;
    IoctlInOut(ControlHandle(), drvdefs::IOCTL_SYS_UNREGISTER_CLIENT, &registration, sizeof registration,
               &answer, sizeof answer);
}

// Lives on the starter's stack, so the new thread must copy it before signalling Registered.
struct ThreadStart {
    HANDLE StopEvent;
    HANDLE Registered;
};

DWORD WINAPI CardNotifyThreadMain(LPVOID parameter) {
    const ThreadStart start = *static_cast<const ThreadStart*>(parameter);
    DWORD routine = win32::UserApcRoutineAddress(&CardNotifyApc);
    DWORD registration = 0;
    if (!IoctlInOut(ControlHandle(), drvdefs::IOCTL_SYS_REGISTER_CLIENT, &routine, sizeof routine,
                    &registration, sizeof registration))
        registration = 0;
    // Stored before the alertable wait below, where the APCs run, because the handler sends this
    // value back to the driver with its acknowledgement. After a failed registration it is 0, and
    // the thread still waits for the stop.
    gNotify.Registration = registration;
    SetEvent(start.Registered);
    // Only the routine's calls end the wait early; the stop event or a failed
    // wait ends the loop.
    while (WaitForSingleObjectEx(start.StopEvent, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
    }
    // The exchange lets just one side see the nonzero value, so the thread and a stop that timed
    // out can't both unregister it.
    const DWORD held = gNotify.Registration.exchange(0);
    if (held != 0)
        Unregister(held);
    return 1;
}

} // namespace

std::int32_t StartCardNotificationThread() {
    if (gNotify.Thread != nullptr)
        return StatusOk;
    gNotify.Registration = 0;
    gNotify.StopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (gNotify.StopEvent == nullptr)
        return StatusNotifyEventFailed;
    // Manual reset, unlike the stop event, which one satisfied wait consumes.
    HANDLE registered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ThreadStart start{gNotify.StopEvent, registered};
    if (registered != nullptr)
        gNotify.Thread = CreateThread(nullptr, 128, &CardNotifyThreadMain, &start, 0, &gNotify.ThreadId);
    // Also reached when the registered event could not be created. StopEvent is cleared so that a
    // later start begins afresh.
    if (gNotify.Thread == nullptr) {
        if (registered != nullptr)
            CloseHandle(registered);
        CloseHandle(gNotify.StopEvent);
        gNotify.StopEvent = nullptr;
        return StatusNotifyThreadFailed;
    }
    // A card change right after the start must find the routine registered;
    // the thread's end also ends the wait (it reads start before that).
    const HANDLE waits[] = {registered, gNotify.Thread};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    CloseHandle(registered);
    return StatusOk;
}

void StopCardNotificationThread() {
    if (gNotify.Thread == nullptr || gNotify.StopEvent == nullptr)
        return;
    SetEvent(gNotify.StopEvent);
    // A thread still busy in a notification when the time runs out is terminated and can't run its
    // own cleanup, so its registration is taken over here.
    if (WaitForSingleObject(gNotify.Thread, CardNotifyStopMilliseconds) != WAIT_OBJECT_0) {
        TerminateThread(gNotify.Thread, 0);
        const DWORD held = gNotify.Registration.exchange(0);
        if (held != 0)
            Unregister(held);
    }
    CloseHandle(gNotify.StopEvent);
    CloseHandle(gNotify.Thread);
    gNotify.StopEvent = nullptr;
    // A null Thread lets the next start create a new one.
    gNotify.Thread = nullptr;
    gNotify.ThreadId = 0;
}

bool CardNotificationThreadRunning() {
    return gNotify.Thread != nullptr;
}

DWORD CardNotificationRegistration() {
    return gNotify.Registration;
}

// Runs on the notification thread through the APC. Card devices are closed before a change; cards
// and settings are read again after it.
void HandleCardNotification(std::uint32_t code) {
    if (code == drvdefs::NotifyBeforeCardChange) {
        std::unique_lock lock(CardTableLock());
        CloseAllCardDevices();
    } else if (code == drvdefs::NotifyAfterCardChange) {
        drvdefs::CardStatusBlock block{};
        Library().EnumerationStatus = EnumerateCards(block);
        std::lock_guard lock(SettingsLock());
        drvdefs::SettingsBlock settings{};
        // A failed read keeps the previous settings.
        if (ReadDriverSettings(settings))
            Library().Settings = settings;
    }
    // Sent for every code, even an unhandled one, and only after the work above is done and its
    // locks are released.
    DWORD registration = gNotify.Registration;
    IoctlInOut(ControlHandle(), drvdefs::IOCTL_SYS_ACK_NOTIFICATION, &registration, sizeof registration,
               nullptr, 0);
}

} // namespace hcxeusr
