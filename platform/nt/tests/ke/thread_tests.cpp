// Threads and processes: system threads with handles and exit status, user
// processes, thread identity, priorities and the OS version.
#include "kernel_fixture.h"

#include <atomic>
#include <string>
#include <vector>

using ThreadTest = KernelTest;

namespace {
// Filled in by the thread and read by the test. The starting values differ from the expected ones,
// so a thread that never ran can't pass.
struct SystemThreadRecord {
    KIRQL irql = HIGH_LEVEL;
    PEPROCESS process = nullptr;
    BOOLEAN isSystem = FALSE;
    HANDLE id = nullptr;
    // Keeps the thread alive until the test has seen its object unsignalled.
    KEVENT go;
};
} // namespace

TEST_F(ThreadTest, SystemThreadRunsAtPassiveLevelAndItsHandleSignalsItsEnd) {
    SystemThreadRecord record;
    KeInitializeEvent(&record.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    CLIENT_ID id{};
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id,
                  [](PVOID context) {
                      auto* record = static_cast<SystemThreadRecord*>(context);
                      record->irql = KeGetCurrentIrql();
                      record->process = PsGetCurrentProcess();
                      record->isSystem = PsIsSystemThread(PsGetCurrentThread());
                      record->id = PsGetCurrentThreadId();
                      KeWaitForSingleObject(&record->go, Executive, KernelMode, FALSE, nullptr);
                      // Doesn't return in a system thread. If it did, the next line would spoil
                      // irql and the PASSIVE_LEVEL check would fail.
                      PsTerminateSystemThread(STATUS_SUCCESS);
                      record->irql = HIGH_LEVEL; // never reached
                  },
                  &record),
              STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    PVOID thread = nullptr;
    // The wait functions take the object and not the handle. The reference taken here is separate
    // from the handle, so each is released on its own at the end.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    // A zero timeout only polls; the thread is still held back by go, so its object can't be
    // signalled yet.
    EXPECT_EQ(WaitFor(thread, 0), STATUS_TIMEOUT);
    KeSetEvent(&record.go, 0, FALSE);
    // The record may be read only after this wait, when the thread has ended and writes to it no
    // more.
    EXPECT_EQ(WaitForever(thread), STATUS_SUCCESS);
    EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    EXPECT_EQ(record.process, PsInitialSystemProcess());
    EXPECT_TRUE(record.isSystem);
    EXPECT_EQ(record.id, id.UniqueThread);
    EXPECT_EQ(id.UniqueProcess, reinterpret_cast<HANDLE>(4));
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(ThreadTest, TerminatingAThreadThatIsNotASystemThreadIsRefused) {
    // The test's own thread belongs to the system process but wasn't made by PsCreateSystemThread,
    // so the call returns an error and the thread runs on.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST_F(ThreadTest, SystemThreadEndingAtRaisedIrqlBugChecks) {
    HANDLE handle = nullptr;
    auto report = ntemu::CatchBugCheck([&] {
        PsCreateSystemThread(
            &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
            [](PVOID) {
                KIRQL old;
                // The routine returns without lowering the IRQL again, and that is what stops the
                // machine.
                KeRaiseIrql(APC_LEVEL, &old);
            },
            nullptr);
        // Keeps the caller inside CatchBugCheck until the new thread has stopped the machine;
        // nothing sets this event.
        Event never;
        WaitForever(&never);
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, IRQL_UNEXPECTED_VALUE) << report->Format();
    ZwClose(handle);
}

TEST_F(ThreadTest, ThreadsOfAUserProcessSeeTheirProcess) {
    PEPROCESS process = ntemu::CreateUserProcess({"player.exe", u"alice", true});
    // Process ids are multiples of 4, as on Windows, and those of user processes start well above
    // the system process's 4.
    EXPECT_GE(ntemu::ProcessIdOf(process), 100u);
    EXPECT_EQ(ntemu::ProcessIdOf(process) % 4, 0u);
    EXPECT_TRUE(ntemu::ProcessIsAdministrator(process));
    EXPECT_EQ(ntemu::ProcessUserName(process), u"alice");
    PEPROCESS seen = nullptr, seenByIo = nullptr;
    HANDLE seenId = nullptr;
    // Starts as TRUE so that the check for FALSE proves the thread wrote it.
    BOOLEAN system = TRUE;
    ntemu::EmulatedThread thread(process, [&] {
        seen = PsGetCurrentProcess();
        seenByIo = IoGetCurrentProcess();
        seenId = PsGetCurrentProcessId();
        system = PsIsSystemThread(PsGetCurrentThread());
    });
    thread.join();
    EXPECT_EQ(seen, process);
    EXPECT_EQ(seenByIo, process);
    EXPECT_EQ(seenId, PsGetProcessId(process));
    EXPECT_FALSE(system);
    // The user process was current only in its own thread; the test's thread has stayed in the
    // system process.
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess());
    EXPECT_EQ(ntemu::ProcessIdOf(PsInitialSystemProcess()), 4u);
}

TEST_F(ThreadTest, PriorityIsRecordedAndTheOldOneReturned) {
    PKTHREAD thread = KeGetCurrentThread();
    KPRIORITY original = KeQueryPriorityThread(thread);
    // LOW_REALTIME_PRIORITY is 16, so the new priority is 24; the call returns the one it
    // replaces.
    EXPECT_EQ(KeSetPriorityThread(thread, LOW_REALTIME_PRIORITY + 8), original);
    EXPECT_EQ(KeQueryPriorityThread(thread), LOW_REALTIME_PRIORITY + 8);
}

TEST_F(ThreadTest, VersionIsThatOfTheEmulatedWindows) {
    ULONG major = 0, minor = 0, build = 0;
    WCHAR buffer[32];
    // The caller supplies the buffer; the length starts at 0 and the maximum is given in bytes.
    UNICODE_STRING servicePack{0, sizeof(buffer), buffer};
    // FALSE stands for a free build, not for failure.
    EXPECT_FALSE(PsGetVersion(&major, &minor, &build, &servicePack));
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(build, 2600u);
    // Length counts bytes, not characters: the 14 characters of the text make 28.
    EXPECT_EQ(std::u16string(buffer, servicePack.Length / sizeof(WCHAR)), u"Service Pack 3");
}

TEST_F(ThreadTest, SessionsStartAfresh) {
    Event never;
    // Moves the clock on by a second, so that the 0 after the restart means something; the timer
    // resolution is changed next for the same purpose.
    WaitFor(&never, kSecond);
    ExSetTimerResolution(10000, TRUE);
    ntemu::Shutdown();
    ntemu::Boot();
    EXPECT_EQ(ntemu::Now(), 0u);
    EXPECT_EQ(ntemu::TimerResolution(), 156250u);
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess());
}

namespace {
// Global because the registered callbacks stay registered after the test has ended.
std::vector<std::string> g_subsystemLog;
} // namespace

TEST_F(ThreadTest, SubsystemsStartInOrderAndStopInReverse) {
    // A static initialiser runs once per program, so repeating the test doesn't register the pair
    // twice. The late one is registered first, which shows that the order number decides and not
    // the order of registration.
    static const bool registered = [] {
        ntemu::Subsystem late;
        late.name = "late";
        late.order = 1000001;
        late.start = [] { g_subsystemLog.push_back("start late"); };
        late.stop = [] { g_subsystemLog.push_back("stop late"); };
        ntemu::RegisterSubsystem(late);
        ntemu::Subsystem early;
        early.name = "early";
        early.order = 1000000;
        early.start = [] { g_subsystemLog.push_back("start early"); };
        early.stop = [] { g_subsystemLog.push_back("stop early"); };
        early.processCreated = [](PEPROCESS process) {
            g_subsystemLog.push_back("process " + std::to_string(ntemu::ProcessIdOf(process)));
        };
        ntemu::RegisterSubsystem(early);
        return true;
    }();
    (void)registered;
    // Drops whatever earlier boots and shutdowns logged, so that only the restart below is
    // compared.
    g_subsystemLog.clear();
    ntemu::Shutdown();
    ntemu::Boot();
    // The system process is announced last, once both subsystems have started.
    EXPECT_EQ(g_subsystemLog, (std::vector<std::string>{"stop late", "stop early", "start early",
                                                        "start late", "process 4"}));
}

TEST_F(ThreadTest, ShutdownEndsThreadsStillWaitingInTheKernel) {
    std::atomic<bool> returned{false};
    Event never;
    ntemu::EmulatedThread forgotten(nullptr, [&] {
        WaitForever(&never);
        // Must not be reached: shutdown ends the thread inside its wait instead of letting the
        // wait return.
        returned = true;
    });
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID context) { WaitForever(context); }, &never),
              STATUS_SUCCESS);
    // Closing the handle doesn't end the thread, which keeps waiting.
    ZwClose(handle);
    // Without this the shutdown could come before the thread has reached its wait, and the test
    // would cover something else.
    AwaitWaiting(forgotten.thread());
    ntemu::Shutdown();
    // Would hang if shutdown had left the thread waiting. It also ensures that the thread is done
    // with the locals it captured by reference.
    forgotten.join();
    EXPECT_FALSE(returned);
    // The fixture expects a running machine when it ends its session.
    ntemu::Boot();
}
