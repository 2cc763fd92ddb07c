// The driver procedure: enabling once per process, the private driver
// messages, removal, and the tear-down at the library's end.
#include "drvproc.h"

#include "GlobDefs.h"
#include "devtab.h"
#include "libconn.h"
#include "libmsg.h"
#include "streams.h"

#include <cstring>
#include <string>

namespace hcxeusr {
namespace {

// Driver messages work on one process-wide state record: the enable message fills it once, the
// private messages read it or refresh it from the driver, and the free message or the loader's
// detach ends it. Enabling goes from the device tables through the service key, the message-box
// thread and the driver connection to the settings. The tear-down begins with the streams, which
// still need that connection.
LibraryState gLibrary;
std::mutex gSettingsLock;

bool ServiceKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, std::string(GlobDefs::ServiceKey).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Answers 1 when enabled, 2 for a driver with another interface version and 0 for other failures;
// the caller stores only 1 as success. A missing service key also gives 1, with NoService set and
// the driver left unopened.
LRESULT EnableLibrary() {
    gLibrary.NoService = false;
    gLibrary.EnumerationStatus = 0;
    if (!devtab::BuildDeviceTables())
        return 0;
    if (!ServiceKeyExists()) {
        // Not installed: the library offers no devices, which is no error.
        gLibrary.NoService = true;
        return 1;
    }
    StartMessageBoxThread();
    drvdefs::CardStatusBlock block{};
    gLibrary.EnumerationStatus = OpenDriver(block);
    if (gLibrary.EnumerationStatus == StatusWrongVersion)
        return 2;
    if (gLibrary.EnumerationStatus != StatusOk)
        return 0;
    // OpenDriver may already have started the card notification thread, which reads the settings
    // again on its own, so the copy needs the lock even during enabling. A failed read keeps the
    // settings as they were and still enables the library.
    std::lock_guard lock(gSettingsLock);
    drvdefs::SettingsBlock settings{};
    if (ReadDriverSettings(settings))
        gLibrary.Settings = settings;
    return 1;
}

void DeleteManagerRunValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(key, RunValueName);
    RegCloseKey(key);
}

// The reply buffer of a private message, when it is there and long enough.
void* ReplyBuffer(LPARAM parameter1, LPARAM parameter2, std::size_t size) {
    // The sign is tested before the cast: a length of -1 would otherwise become the largest size_t
    // and pass the size test.
    if (parameter1 == 0 || parameter2 < 0 || static_cast<std::size_t>(parameter2) < size)
        return nullptr;
    return reinterpret_cast<void*>(parameter1);
}

// The connection is tested once, up front. Replies are built in locals and go out with memcpy, so
// the client's buffer needs the length but no alignment.
LRESULT PrivateMessage(UINT message, LPARAM parameter1, LPARAM parameter2) {
    const bool open = IsValidHandle(ControlHandle());
    switch (message) {
    case DM_GET_VERSION: {
        void* reply = ReplyBuffer(parameter1, parameter2, sizeof(std::uint32_t));
        if (!open || reply == nullptr)
            return 0;
        const std::uint32_t version = GetDriverVersion();
        std::memcpy(reply, &version, sizeof version);
        return 1;
    }
    case DM_GET_CARD_STATES: {
        // Without a connection the reply is just the status code, so 4 bytes are enough; with one,
        // the whole block must fit.
        void* reply = ReplyBuffer(parameter1, parameter2, open ? sizeof(drvdefs::CardStatusBlock) : sizeof(std::int32_t));
        if (reply == nullptr)
            return 0;
        if (!open) {
            const std::int32_t status = StatusNotLoaded;
            std::memcpy(reply, &status, sizeof status);
            return 1;
        }
        drvdefs::CardStatusBlock block{};
        GetCardStates(block);
        // Must follow GetCardStates, whose reply covers the whole block: the client gets the
        // library's kept status in this field.
        block.Status = gLibrary.EnumerationStatus;
        std::memcpy(reply, &block, sizeof block);
        return 1;
    }
    case DM_QUERY_IDLE: {
        void* reply = ReplyBuffer(parameter1, parameter2, sizeof(std::uint32_t));
        if (!open || reply == nullptr)
            return 0;
        const std::uint32_t idle = QueryDriverIdle();
        std::memcpy(reply, &idle, sizeof idle);
        return 1;
    }
    case DM_GET_SETTINGS: {
        void* reply = ReplyBuffer(parameter1, parameter2, sizeof(drvdefs::SettingsBlock));
        if (!open || reply == nullptr)
            return 0;
        // Held over the driver read and both copies, so that a set request on another thread
        // cannot come between them and leave an older value in the library's copy.
        std::lock_guard lock(gSettingsLock);
        drvdefs::SettingsBlock settings{};
        if (!ReadDriverSettings(settings))
            return 0;
        gLibrary.Settings = settings;
        std::memcpy(reply, &gLibrary.Settings, sizeof gLibrary.Settings);
        return 1;
    }
    case DM_SET_SETTINGS: {
        const void* request = ReplyBuffer(parameter1, parameter2, sizeof(drvdefs::SettingsBlock));
        if (!open || request == nullptr)
            return 0;
        drvdefs::SettingsBlock settings;
        std::memcpy(&settings, request, sizeof settings);
        std::lock_guard lock(gSettingsLock);
        // The driver comes first: when it refuses the settings, the library's copy stays
        // unchanged.
        if (!WriteDriverSettings(settings))
            return 0;
        gLibrary.Settings = settings;
        return 1;
    }
    case DM_RESERVED:
        return open ? 1 : 0;
    default:
        return 0;
    }
}

} // namespace

LibraryState& Library() {
    return gLibrary;
}
std::mutex& SettingsLock() {
    return gSettingsLock;
}

LRESULT HandleDriverMessage(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM parameter1, LPARAM parameter2) {
    switch (message) {
    case DRV_LOAD:
    case DRV_DISABLE:
    case DRV_CONFIGURE:
    case DRV_INSTALL:
    case DRV_OPEN:
    case DRV_CLOSE:
        return 1;
    case DRV_FREE:
        TearDownLibrary();
        return 1;
    case DRV_ENABLE: {
        if (gLibrary.EnableState == Enabled)
            return 1;
        if (gLibrary.EnableState == EnableFailed)
            return 0;
        // Reached once per process, since either outcome is stored and answered from then on. A
        // wrong version answers 2 here but 0 on later enables, because it is stored as
        // EnableFailed.
        const LRESULT result = EnableLibrary();
        gLibrary.EnableState = result == 1 ? Enabled : EnableFailed;
        return result;
    }
    case DRV_QUERYCONFIGURE:
        return 0;
    case DRV_REMOVE:
        DeleteManagerRunValue();
        return 1;
    case DM_GET_VERSION:
    case DM_GET_CARD_STATES:
    case DM_QUERY_IDLE:
    case DM_GET_SETTINGS:
    case DM_SET_SETTINGS:
    case DM_RESERVED:
        return PrivateMessage(message, parameter1, parameter2);
    default:
        return DefDriverProc(driverId, driver, message, parameter1, parameter2);
    }
}

void TearDownLibrary() {
    if (gLibrary.TornDown)
        return;
    // Set before the work starts: a second DRV_FREE does nothing, and the process detach knows
    // that the handles are already dealt with.
    gLibrary.TornDown = true;
    // The streams go first because their reset and close requests travel over the device handles
    // that CloseDriver closes. The message-box thread goes last, so it is still there while the
    // other two steps run.
    ResetAndCloseAllStreams();
    CloseDriver();
    StopMessageBoxThread();
}

void HandleProcessNotification(DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) {
        ++gLibrary.ProcessReferences;
        return;
    }
    // The count drops only for a process detach, as the first test short-circuits for thread
    // notifications: attach makes it 1, a thread's coming and going leaves it at 1, and the detach
    // brings it to 0 and goes on.
    if (reason != DLL_PROCESS_DETACH || --gLibrary.ProcessReferences != 0)
        return;
    // The loader's lock is held here: no waiting for threads. The full
    // tear-down ran at DRV_FREE; a process that ends without it only lets
    // go of its handles, and its threads end with it.
    if (!gLibrary.TornDown)
        CloseDriverHandles();
}

} // namespace hcxeusr
