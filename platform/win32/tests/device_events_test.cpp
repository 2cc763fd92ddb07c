// Device events and the end of the session through the API: every
// top-level window hears DBT_DEVNODES_CHANGED; a window registered for an
// interface class gets DBT_DEVICEARRIVAL and DBT_DEVICEREMOVECOMPLETE with
// the interface's record, one registered for a handle gets the removal of
// the handle's device; registrations refuse bad filters; WM_QUERYENDSESSION
// collects the answers (also of a thread that never answers) before
// WM_ENDSESSION goes out.
#include "win32_fixture.h"
#include "window_test_support.h"

#include <dbt.h>

#include <cstring>

namespace w32test {
namespace {

// Each test runs its steps through the fixture's machine: user code opens windows and pumps
// messages while the system side changes devices or ends the session. Named kernel events order
// the two sides, so a window or registration exists before the system acts on it. DeviceWindow
// turns each WM_DEVICECHANGE into a DeviceEvent in the shared g_events, PumpUntil keeps the thread
// handling messages until enough have arrived, and the assertions read the list after RunTogether
// has returned. The session test records through Log() instead. SetUp clears that log but not
// g_events, so tests that read g_events empty it themselves.
class DeviceEventsTest : public Win32Test {
protected:
    void SetUp() override {
        Win32Test::SetUp();
        Log().Clear();
    }
};

// {6994AD04-93EF-11D0-A3CC-00A0C9223196} as bytes, an interface class of the test.
constexpr uint8_t kAudioClassBytes[16] = {0x04, 0xAD, 0x94, 0x69, 0xEF, 0x93, 0xD0, 0x11,
                                         0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
// The first three GUID fields are little-endian, so the bytes 04 AD 94 69 read as 0x6994AD04.
// Copying avoids reading a byte array through a GUID pointer, which might be misaligned.
GUID AudioClass() {
    GUID guid;
    std::memcpy(&guid, kAudioClassBytes, sizeof(guid));
    return guid;
}

// What a WM_DEVICECHANGE carried, copied out while its record was valid.
struct DeviceEvent {
    WPARAM event = 0;
    DWORD type = 0; // dbch_devicetype, 0 without a record
    // The size the record states for itself, kept so that the tests can check it against the
    // layout.
    DWORD size = 0;
    // An owned copy, because the name inside the record may not outlive the message.
    std::u16string name;
    DWORD handle = 0;
    // Compared inside the window procedure; it stays false for records that are not of the
    // interface type.
    bool classMatches = false;
};
// Guards g_events while windows receive messages. DeviceWindow takes it too, so no caller may hold
// it while pumping.
std::mutex g_eventsLock;
std::vector<DeviceEvent> g_events;

// Other messages must reach DefWindowProcW: its answer to WM_NCCREATE, for example, is what lets
// CreateWindowExW succeed.
LRESULT CALLBACK DeviceWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_DEVICECHANGE)
        return DefWindowProcW(window, message, wParam, lParam);
    DeviceEvent event;
    event.event = wParam;
    // DBT_DEVNODES_CHANGED comes with a zero lParam; type and size then keep their 0, which a test
    // takes as "no record".
    if (lParam) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        event.type = header->dbch_devicetype;
        event.size = header->dbch_size;
        // The common header has to be read first, since its type decides which larger structure
        // lParam may be read as.
        if (event.type == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            event.name = record->dbcc_name;
            event.classMatches = record->dbcc_classguid == AudioClass();
        } else if (event.type == DBT_DEVTYP_HANDLE) {
            const auto* record = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam);
            // Cut to 32 bits in the same way as openedHandle in the test, so that the two compare
            // equal.
            event.handle = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(static_cast<HANDLE>(record->dbch_handle)));
        }
    }
    std::lock_guard guard(g_eventsLock);
    g_events.push_back(event);
    return TRUE;
}

// Without a parent or WS_CHILD this is a top-level window, which a broadcast reaches; a
// message-only window would hear none. It is never shown.
HWND CreateDeviceWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DeviceWindow;
    windowClass.lpszClassName = u"DeviceEvents";
    RegisterClassW(&windowClass);
    return CreateWindowExW(0, u"DeviceEvents", u"devices", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

size_t EventCount() {
    std::lock_guard guard(g_eventsLock);
    return g_events.size();
}

// Handles messages until the count of device events is reached (or 10 s of machine time pass).
void PumpUntil(size_t count) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010
    // gives 32 ms.
    const DWORD start = GetTickCount();
    MSG message;
    // The count is a total since g_events was cleared, not a number of further events. Running out
    // of time is not reported here; the caller's check of g_events.size() fails instead.
    while (EventCount() < count && GetTickCount() - start < 10000) {
        // Sent messages are delivered inside PeekMessageW itself, so DeviceWindow may have added
        // an event even when this returns FALSE.
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        else
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
}

TEST_F(DeviceEventsTest, EveryTopLevelWindowHearsThatTheDeviceTreeChanged) {
    {
        // The inner block releases the lock before RunTogether, during which DeviceWindow needs
        // it.
        std::lock_guard guard(g_eventsLock);
        g_events.clear();
    }
    // Made before either side runs, since OpenEventA does not create a missing name.
    machine().CreateKernelEvent(u"w32test-window");
    machine().RunTogether({
        {0,
         [] {
             // The window has to exist before the event is set, or the broadcast could go out with
             // nobody to hear it.
             CreateDeviceWindow();
             SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-window"));
             PumpUntil(1);
         }},
        {Machine::kSystem,
         [this] {
             ASSERT_TRUE(machine().WaitKernelEvent(u"w32test-window", 10000));
             machine().BroadcastDeviceNodesChanged();
         }},
    });
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, static_cast<WPARAM>(DBT_DEVNODES_CHANGED));
    EXPECT_EQ(g_events[0].type, 0u) << "no record";
}

TEST_F(DeviceEventsTest, InterfaceAndHandleRegistrationsGetArrivalsAndRemovalsWithTheirRecords) {
    {
        std::lock_guard guard(g_eventsLock);
        g_events.clear();
    }
    const std::u16string link = machine().AddBusDevice(kAudioClassBytes);
    EXPECT_EQ(link, u"\\\\?\\ROOT#W32TEST#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
    machine().CreateKernelEvent(u"w32test-class");
    machine().CreateKernelEvent(u"w32test-handle");
    // Filled in by the user side and compared after RunTogether with the handle in the last
    // record.
    DWORD openedHandle = 0;
    machine().RunTogether({
        {0,
         [&] {
             HWND window = CreateDeviceWindow();
             DEV_BROADCAST_DEVICEINTERFACE_W filter{};
             filter.dbcc_size = sizeof(filter);
             filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
             filter.dbcc_classguid = AudioClass();
             // Registered before w32test-class is set, so that the first arrival cannot be missed.
             HDEVNOTIFY byClass = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
             ASSERT_NE(byClass, nullptr);
             SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-class"));
             PumpUntil(1); // the arrival names the interface, which now opens
             HANDLE device = CreateFileW(link.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
             openedHandle = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(device));
             DEV_BROADCAST_HANDLE byHandle{};
             byHandle.dbch_size = sizeof(byHandle);
             byHandle.dbch_devicetype = DBT_DEVTYP_HANDLE;
             byHandle.dbch_handle = device;
             // Flags of 0 mean the same as DEVICE_NOTIFY_WINDOW_HANDLE: the recipient is a window.
             HDEVNOTIFY handleRegistration = RegisterDeviceNotificationW(window, &byHandle, 0);
             ASSERT_NE(handleRegistration, nullptr);
             // The system side removes the device only after this, so the handle registration is
             // in place to hear of it.
             SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-handle"));
             // One arrival is already counted. Still to come are a removal, an arrival and a
             // removal for the class, then the removal for the handle.
             PumpUntil(5);
             CloseHandle(device);
             EXPECT_TRUE(UnregisterDeviceNotification(byClass));
             EXPECT_FALSE(UnregisterDeviceNotification(byClass));
             EXPECT_FALSE(UnregisterDeviceNotification(handleRegistration)) << "it ended with its device";
         }},
        {Machine::kSystem,
         [this] {
             ASSERT_TRUE(machine().WaitKernelEvent(u"w32test-class", 10000));
             // Enabling the interface sends event 0; the three calls after the second wait send
             // events 1 to 4.
             machine().SetBusDeviceInterface(true);
             ASSERT_TRUE(machine().WaitKernelEvent(u"w32test-handle", 10000));
             machine().SetBusDeviceInterface(false);
             machine().SetBusDeviceInterface(true);
             machine().RemoveBusDevice(); // disables the interface, ends the handle registration
         }},
    });
    ASSERT_EQ(g_events.size(), 5u);
    const WPARAM expected[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL,
                               DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEREMOVECOMPLETE};
    // The first four events carry interface records; the fifth has a handle record and is checked
    // on its own below.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_events[i].event, expected[i]) << i;
        EXPECT_EQ(g_events[i].type, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
        EXPECT_EQ(g_events[i].name, link);
        EXPECT_TRUE(g_events[i].classMatches);
        // The record is as long as its name needs: the name starts at byte 28 and the link has 60
        // characters, so 28 + 61 * 2 = 150 bytes with the terminator.
        EXPECT_EQ(g_events[i].size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (link.size() + 1) * 2);
    }
    EXPECT_EQ(g_events[4].event, expected[4]);
    EXPECT_EQ(g_events[4].type, static_cast<DWORD>(DBT_DEVTYP_HANDLE));
    // The layout with 4-byte handles: 12 bytes of header, two handles of 4, a GUID of 16, a name
    // offset of 4 and one data byte, 41 in all, padded to 44.
    EXPECT_EQ(g_events[4].size, 44u);
    EXPECT_EQ(g_events[4].handle, openedHandle);
}

TEST_F(DeviceEventsTest, RegistrationsRefuseBadFiltersAndForeignWindows) {
    AsUser([] {
        HWND window = CreateDeviceWindow();
        // A stated size of 8 is less than the 12 bytes of the header itself.
        DEV_BROADCAST_HDR tooShort{8, DBT_DEVTYP_DEVICEINTERFACE, 0};
        EXPECT_EQ(RegisterDeviceNotificationW(window, &tooShort, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        // The size is right here, so the refusal is due to the type.
        DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
        EXPECT_EQ(RegisterDeviceNotificationW(window, &volume, 0), nullptr);
        DEV_BROADCAST_HANDLE notOpen{};
        notOpen.dbch_size = sizeof(notOpen);
        notOpen.dbch_devicetype = DBT_DEVTYP_HANDLE;
        notOpen.dbch_handle = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(RegisterDeviceNotificationW(window, &notOpen, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        // The filter is good, but this flag announces a service handle while a window is passed.
        EXPECT_EQ(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HWND>(0x4444), &filter, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        // With this flag the class in the filter is ignored, so leaving it unset is no error.
        HDEVNOTIFY every = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
        EXPECT_NE(every, nullptr);
        EXPECT_TRUE(UnregisterDeviceNotification(every));
    });
}

// Answers the query with FALSE, then leaves its message loop on WM_ENDSESSION by posting WM_QUIT.
// Logging comes first so that the query is recorded too.
LRESULT CALLBACK RefusingSession(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Log().Add({window, message, wParam, lParam, GetCurrentThreadId(), GetTickCount()});
    if (message == WM_QUERYENDSESSION)
        return FALSE;
    if (message == WM_ENDSESSION)
        PostQuitMessage(0);
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(DeviceEventsTest, TheEndOfTheSessionAsksEveryWindowThenEndsIt) {
    // Provides the second user process, which RunTogether addresses as 1 below.
    machine().AddUserProcess();
    machine().CreateKernelEvent(u"w32test-first");
    machine().CreateKernelEvent(u"w32test-second");
    std::vector<Machine::EndSessionAnswer> answers;
    HWND refusing = nullptr, hung = nullptr;
    machine().RunTogether({
        {0,
         [&] {
             WNDCLASSA windowClass{};
             windowClass.lpfnWndProc = RefusingSession;
             windowClass.lpszClassName = "Refusing";
             RegisterClassA(&windowClass);
             refusing = CreateWindowExA(0, "Refusing", "refuses", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
             SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-first"));
             RunMessageLoop();
         }},
        {1,
         [&] {
             // Waiting for the first window makes "hung" the newer one, which fixes the order of
             // the answers checked below.
             WaitForSingleObject(OpenEventA(SYNCHRONIZE, FALSE, "w32test-first"), INFINITE);
             RegisterRecordingClass();
             hung = CreateRecordingWindow("hung");
             SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-second"));
             // Three times the 1000 given to EndSession, so the query to this window runs out of
             // time.
             Sleep(3000); // does not read its queue while the session ends
             MSG message;
             // The empty body is enough: messages sent to the window are handled within
             // PeekMessageA, without a dispatch.
             while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
                 ;
         }},
        {Machine::kSystem,
         [&] {
             ASSERT_TRUE(machine().WaitKernelEvent(u"w32test-second", 10000));
             answers = machine().EndSession(1000);
         }},
    });
    // The newer window is on top; it never answered in time.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].window, static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(hung)));
    EXPECT_FALSE(answers[0].answered);
    EXPECT_TRUE(answers[1].answered);
    EXPECT_FALSE(answers[1].mayEnd);
    const std::vector<UINT> both{WM_QUERYENDSESSION, WM_ENDSESSION};
    EXPECT_EQ(Log().Numbers(refusing, WM_QUERYENDSESSION, WM_ENDSESSION), both);
    EXPECT_EQ(Log().Numbers(hung, WM_QUERYENDSESSION, WM_ENDSESSION), both)
        << "the late thread handled what still waited for it when it read its queue";
    // The comparison above has already shown that such an entry exists, so this loop cannot pass
    // for lack of one.
    for (const Received& entry : Log().Entries()) {
        if (entry.window == refusing && entry.message == WM_ENDSESSION) {
            EXPECT_EQ(entry.wParam, static_cast<WPARAM>(TRUE)) << "the session ends whatever was answered";
        }
    }
}

} // namespace
} // namespace w32test
