// Reference counts, handle tables per process, kernel handles, closing and
// duplicating handles, and what a process's end closes.
#include "ob_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using namespace obtest;

namespace {

// Searches the fixture's log by address and does not touch the object, so it may be asked about a
// pointer whose object is gone. If a later object got the same address, it would count as deleted
// too.
bool WasDeleted(PVOID object) {
    const auto& deleted = Log().deleted;
    return std::find(deleted.begin(), deleted.end(), object) != deleted.end();
}

// Asks for no access rights, so a failure comes from the handle, the type or the mode. On success
// the caller owns one reference and has to drop it.
NTSTATUS ReferenceWidget(HANDLE handle, KPROCESSOR_MODE mode, PVOID* object) {
    return ObReferenceObjectByHandle(handle, 0, WidgetType(), mode, object, nullptr);
}

} // namespace

// The count goes 1 at creation, 2, back to 1, then 0; the deletion belongs to the last step alone.
TEST_F(ObTest, ObjectIsDeletedOnlyWhenTheLastReferenceGoes) {
    Widget* widget = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, 0, &widget, nullptr), STATUS_SUCCESS);
    ObReferenceObject(widget);
    ObDereferenceObject(widget);
    EXPECT_FALSE(WasDeleted(widget));
    EXPECT_EQ(ObGetObjectPointerCount(widget), 1);
    ObDereferenceObject(widget);
    EXPECT_TRUE(WasDeleted(widget));
}

// References taken and dropped on many threads at once leave the count
// exact: the object lives on with its creator's reference and goes with it.
TEST_F(ObTest, ReferencesDroppedOnManyThreadsAtOnceKeepTheCountExact) {
    Widget* widget = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, 0, &widget, nullptr), STATUS_SUCCESS);
    std::vector<std::thread> threads;
    // Each thread holds at most two references at a time, so the count stays between 1 and 17 (8 *
    // 2 + 1) and must not reach 0 while the threads run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([widget] {
            for (int i = 0; i < 20000; ++i) {
                ObReferenceObject(widget);
                ObReferenceObject(widget);
                ObDereferenceObject(widget);
                ObDereferenceObject(widget);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(WasDeleted(widget));
    EXPECT_EQ(ObGetObjectPointerCount(widget), 1);
    ObDereferenceObject(widget);
    // Counts the log entries instead of using WasDeleted, so a second deletion of the same object
    // would show.
    EXPECT_EQ(std::count(Log().deleted.begin(), Log().deleted.end(), static_cast<PVOID>(widget)), 1);
}

TEST_F(ObTest, HandleKeepsObjectAliveUntilClosedAndUnreferenced) {
    Widget* widget = nullptr;
    HANDLE handle = nullptr;
    // When a handle is returned, the creation reference belongs to it and the widget pointer is
    // only borrowed: closing the handle and dropping the one reference taken below is enough to
    // delete the object.
    ASSERT_EQ(CreateWidget(nullptr, OBJ_KERNEL_HANDLE, &widget, &handle), STATUS_SUCCESS);
    PVOID referenced = nullptr;
    ASSERT_EQ(ReferenceWidget(handle, KernelMode, &referenced), STATUS_SUCCESS);
    EXPECT_EQ(referenced, widget);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_FALSE(WasDeleted(widget)) << "the reference taken through the handle still holds it";
    ObDereferenceObject(referenced);
    EXPECT_TRUE(WasDeleted(widget));
}

// Checks the type first, which holds for kernel mode too, and then the granted access, which
// counts only for user mode.
TEST_F(ObTest, ReferenceByHandleChecksTypeAndUserModeAccess) {
    HANDLE handle = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &handle), STATUS_SUCCESS);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);

    // A handle granted only the read right (0x1).
    PVOID widget = nullptr;
    ASSERT_EQ(ReferenceWidget(handle, KernelMode, &widget), STATUS_SUCCESS);
    HANDLE readOnly = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(widget, 0, nullptr, 0x1, WidgetType(), KernelMode, &readOnly),
              STATUS_SUCCESS);
    // Each of the two handles holds the widget by itself, so the reference used for opening the
    // second can go.
    ObDereferenceObject(widget);
    // Asks for right 0x2 through a handle that has only 0x1.
    EXPECT_EQ(ObReferenceObjectByHandle(readOnly, 0x2, WidgetType(), UserMode, &object, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ObReferenceObjectByHandle(readOnly, 0x2, WidgetType(), KernelMode, &object, nullptr),
              STATUS_SUCCESS)
        << "kernel-mode callers are not access-checked";
    ObDereferenceObject(object);
    // Receives the rights the handle was granted, here the 0x1 it was opened with.
    OBJECT_HANDLE_INFORMATION information{};
    ASSERT_EQ(ObReferenceObjectByHandle(readOnly, 0x1, WidgetType(), UserMode, &object, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information.GrantedAccess, 0x1u);
    ObDereferenceObject(object);
    EXPECT_EQ(ZwClose(readOnly), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// Each handle is closed before the next one is made, so a table that hands out its most recently
// freed entry first would repeat a value and fail here.
TEST_F(ObTest, HandleValuesAreNonZeroMultiplesOfFourAndNotReusedAtOnce) {
    std::set<HANDLE> seen;
    HANDLE previous = nullptr;
    for (int i = 0; i < 8; ++i) {
        HANDLE handle = nullptr;
        ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &handle), STATUS_SUCCESS);
        const auto value = reinterpret_cast<ULONG_PTR>(handle);
        EXPECT_NE(value, 0u);
        EXPECT_EQ(value % 4, 0u);
        EXPECT_TRUE(seen.insert(handle).second) << "a closed handle's value came back at once";
        if (previous) {
            EXPECT_NE(handle, previous);
        }
        ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
        previous = handle;
    }
}

// The first 1024 handle values of a table are kept apart from the rest: handles
// on both sides of that boundary (and far beyond it) name their own objects,
// and a closed one names nothing.
TEST_F(ObTest, HandlesOnEitherSideOfTheFirstThousandValuesNameTheirOwnObjects) {
    // Values advance in steps of 4, so 1024 of them span 4096. 2100 handles reach at least about
    // 2100 * 4 = 8400, past 8192 and so into the third group of 1024.
    constexpr int kHandles = 2100;
    std::vector<HANDLE> handles(kHandles);
    // Borrowed pointers: each is good as long as the handle at the same index is open.
    std::vector<Widget*> widgets(kHandles);
    for (int i = 0; i < kHandles; ++i)
        ASSERT_EQ(CreateWidget(nullptr, 0, &widgets[i], &handles[i]), STATUS_SUCCESS);
    // Drops bit 31 and those above it, so only the position within the table is compared with the
    // boundaries.
    const auto valueOf = [](HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle) & 0x7FFFFFFFu; };
    ASSERT_LT(valueOf(handles.front()), 4096u) << "the handles start among the first 1024 values";
    ASSERT_GT(valueOf(handles.back()), 2 * 4096u) << "the handles reach into a third page of values";
    for (int i = 0; i < kHandles; ++i) {
        PVOID object = nullptr;
        ASSERT_EQ(ReferenceWidget(handles[i], KernelMode, &object), STATUS_SUCCESS) << "handle " << i;
        EXPECT_EQ(object, widgets[i]) << "handle " << i;
        ObDereferenceObject(object);
    }
    // Closes every second handle, so each one that stays open has closed neighbours and an entry
    // disturbed by a neighbour's close would show in the next loop.
    for (int i = 0; i < kHandles; i += 2)
        ASSERT_EQ(ZwClose(handles[i]), STATUS_SUCCESS);
    for (int i = 0; i < kHandles; ++i) {
        PVOID object = nullptr;
        const NTSTATUS status = ReferenceWidget(handles[i], KernelMode, &object);
        if (i % 2 == 0) {
            EXPECT_EQ(status, STATUS_INVALID_HANDLE) << "closed handle " << i;
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << "handle " << i;
        EXPECT_EQ(object, widgets[i]) << "handle " << i;
        ObDereferenceObject(object);
    }
    // The odd handles are still open; closing them releases the remaining widgets.
    for (int i = 1; i < kHandles; i += 2)
        ASSERT_EQ(ZwClose(handles[i]), STATUS_SUCCESS);
}

namespace {

// An object that tells whether it is still alive: its delete routine marks it.
struct Tracked {
    // Atomic because lookup threads read it while the creating thread or the delete routine may
    // store to it.
    std::atomic<ULONG64> Magic;
};
// The lookup test treats anything other than this mark as a dead object, including memory that was
// freed and reused.
constexpr ULONG64 kAlive = 0x414C495645414C49ull;
constexpr ULONG64 kDeleted = 0x44454C4554454421ull;
// Runs on across tests and is not reset, so a test has to compare it with the value it had at its
// own start.
std::atomic<ULONG> g_trackedDeletes{0};

// The type is made on the first call and the same pointer is returned afterwards; initialization
// of a function-local static is thread-safe.
POBJECT_TYPE TrackedType() {
    static POBJECT_TYPE type = [] {
        OBJECT_TYPE_INITIALIZER routines{};
        // Marks the object before counting it, so a thread that wrongly still has the pointer can
        // see that it is dead.
        routines.DeleteProcedure = [](PVOID object) {
            static_cast<Tracked*>(object)->Magic.store(kDeleted);
            g_trackedDeletes.fetch_add(1);
        };
        return CreateTestType(u"TrackedThing", routines);
    }();
    return type;
}

} // namespace

// Handles are looked up on several threads while another thread opens and
// closes them as fast as it can: a lookup that races the close of the handle
// gets the object with a reference of its own (alive until it drops it, also
// when its drop is the last) or STATUS_INVALID_HANDLE, never an object that
// is gone; every object is deleted exactly once.
TEST_F(ObTest, LookupRacingACloseGetsAReferencedObjectOrNothing) {
    constexpr int kObjects = 20000;
    constexpr int kLookers = 4;
    POBJECT_TYPE type = TrackedType();
    const ULONG deletesBefore = g_trackedDeletes.load();
    // Holds the newest handle. It is deliberately not cleared before the close, so lookups also
    // use a value that is being closed or is already closed.
    std::atomic<HANDLE> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<ULONG> found{0};
    std::atomic<ULONG> deadFound{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < kLookers; ++t)
        lookers.emplace_back([&] {
            while (!done.load()) {
                PVOID object = nullptr;
                // A failure is a normal result here: no handle has been published yet, or the
                // current one has just been closed.
                if (!NT_SUCCESS(
                        ObReferenceObjectByHandle(current.load(), 0, type, KernelMode, &object, nullptr)))
                    continue;
                found.fetch_add(1);
                // Read while the lookup's own reference is held, so the object has to be alive
                // even if its handle was closed in the meantime.
                if (static_cast<Tracked*>(object)->Magic.load() != kAlive)
                    deadFound.fetch_add(1);
                // If the handle is already closed, this may be the last reference, and the delete
                // routine then runs on this thread.
                ObDereferenceObject(object);
            }
        });
    for (int i = 0; i < kObjects; ++i) {
        PVOID object = nullptr;
        Attributes oa(nullptr, OBJ_KERNEL_HANDLE);
        ASSERT_EQ(ObCreateObject(KernelMode, type, oa.get(), KernelMode, nullptr, sizeof(Tracked), 0, 0, &object),
                  STATUS_SUCCESS);
        // Marked before the insertion, because a lookup can reach the object as soon as it has a
        // handle; later, a sound object could be reported as dead.
        static_cast<Tracked*>(object)->Magic.store(kAlive);
        HANDLE handle = nullptr;
        // The creation reference becomes the handle's: closing it drops the last one
        // unless a lookup holds the object.
        ASSERT_EQ(ObInsertObject(object, nullptr, 0x1F0007, 0, nullptr, &handle), STATUS_SUCCESS);
        current.store(handle);
        // A short pause between publishing and closing gives the lookups a chance to meet the
        // handle open. Without it the check on found could fail, and with a long one few lookups
        // would meet the close.
        for (int spin = 0; spin < 20; ++spin)
            YieldProcessor();
        ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    // The threads are joined before the totals are read, since one of them may still hold the last
    // reference to an object and delete it after the loop has ended.
    done.store(true);
    for (auto& looker : lookers)
        looker.join();
    EXPECT_EQ(deadFound.load(), 0u) << "a lookup got an object that was deleted";
    EXPECT_GT(found.load(), 0u) << "the lookups never met an open handle";
    // Exactly 20000 more deletions than at the start: fewer would mean a leaked object, more would
    // mean one deleted twice.
    EXPECT_EQ(g_trackedDeletes.load() - deletesBefore, static_cast<ULONG>(kObjects));
    EXPECT_EQ(ntemu::CountObjects(u"TrackedThing"), 0u);
}

// The header of an object its caller holds is found without a lock while
// other objects come and go on another thread (their headers are entered,
// moved up when an entry before them goes, and copied into bigger tables):
// type queries and reference counting of the held objects never miss them.
TEST_F(ObTest, HeldObjectsAreFoundWhileOthersAreCreatedAndDeleted) {
    // 2000 objects stay alive throughout while 20000 others come and go around them.
    constexpr int kHeld = 2000;
    constexpr int kChurn = 20000;
    POBJECT_TYPE type = TrackedType();
    std::vector<PVOID> held(kHeld);
    // Created without a handle, so the array itself owns the one creation reference of each
    // object.
    for (PVOID& object : held)
        ASSERT_EQ(ObCreateObject(KernelMode, type, nullptr, KernelMode, nullptr, sizeof(Tracked), 0, 0, &object),
                  STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<ULONG> wrongType{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load())
                for (PVOID object : held) {
                    // The type is found through the header, so another object's header would give
                    // the widget type or none.
                    if (ObGetObjectType(object) != type)
                        wrongType.fetch_add(1);
                    ObReferenceObject(object);
                    ObDereferenceObject(object);
                }
        });
    std::vector<PVOID> churn;
    for (int i = 0; i < kChurn; ++i) {
        // Of another type, so that a lookup handed a moving entry's neighbour shows.
        Widget* object = nullptr;
        ASSERT_EQ(CreateWidget(nullptr, 0, &object, nullptr), STATUS_SUCCESS);
        churn.push_back(object);
        // Up to a few hundred alive at once, dropped oldest and newest in turn.
        if (churn.size() > 300 || i % 7 == 0) {
            // Dropping the oldest takes out an entry that others were added after, dropping the
            // newest takes out the last one. After each round at most 300 remain; at i = 0 the
            // only one is dropped at once.
            const bool oldest = i % 2 == 0;
            ObDereferenceObject(oldest ? churn.front() : churn.back());
            churn.erase(oldest ? churn.begin() : churn.end() - 1);
        }
    }
    done.store(true);
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrongType.load(), 0u);
    for (PVOID object : churn)
        ObDereferenceObject(object);
    // A reference or dereference that had gone to another header would leave a count other than 1
    // here.
    for (PVOID object : held) {
        EXPECT_EQ(ObGetObjectPointerCount(object), 1);
        ObDereferenceObject(object);
    }
    EXPECT_EQ(ntemu::CountObjects(u"TrackedThing"), 0u);
}

// Covers null, a value closed before, one that is not a multiple of four, one that was not handed
// out here, and the pseudo handle, which names a process but has no table entry to close.
TEST_F(ObTest, ClosingAnInvalidHandleFails) {
    HANDLE closed = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &closed), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);
    const HANDLE cases[] = {nullptr, closed, reinterpret_cast<HANDLE>(0x1235),
                            reinterpret_cast<HANDLE>(0x7FFC), NtCurrentProcess()};
    for (HANDLE handle : cases)
        EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE) << handle;
}

// A handle value is an index into one process's table. The same value is tried in its owner, in
// another process and in the system process, and only the owner may resolve it.
TEST_F(ObTest, UserHandleIsValidOnlyInItsOwnProcess) {
    PEPROCESS first = ntemu::CreateUserProcess({.imageName = "first.exe"});
    PEPROCESS second = ntemu::CreateUserProcess({.imageName = "second.exe"});
    HANDLE handle = nullptr;
    ntemu::RunInProcess(first, [&] {
        ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &handle), STATUS_SUCCESS);
        PVOID object = nullptr;
        ASSERT_EQ(ReferenceWidget(handle, UserMode, &object), STATUS_SUCCESS);
        ObDereferenceObject(object);
    });
    ASSERT_NE(handle, nullptr);
    ntemu::RunInProcess(second, [&] {
        PVOID object = nullptr;
        EXPECT_EQ(ReferenceWidget(handle, UserMode, &object), STATUS_INVALID_HANDLE);
        // Kernel mode skips the access check but not the table: the value is still looked up in
        // the current process.
        EXPECT_EQ(ReferenceWidget(handle, KernelMode, &object), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    });
    PVOID object = nullptr;
    EXPECT_EQ(ReferenceWidget(handle, KernelMode, &object), STATUS_INVALID_HANDLE)
        << "nor in the system process";
    // The refused close from the second process left the owner's handle in place.
    EXPECT_EQ(ntemu::CountProcessHandles(first), 1u);
    ntemu::EndProcess(first, STATUS_SUCCESS);
    ntemu::EndProcess(second, STATUS_SUCCESS);
}

// The handle is made in the system process and then used from a user process: kernel mode may
// resolve it there, while user mode may neither resolve nor close it.
TEST_F(ObTest, KernelHandleIsValidInEveryProcessButOnlyForKernelMode) {
    HANDLE handle = nullptr;
    Widget* widget = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, OBJ_KERNEL_HANDLE, &widget, &handle), STATUS_SUCCESS);
    PEPROCESS user = ntemu::CreateUserProcess({});
    ntemu::RunInProcess(user, [&] {
        PVOID object = nullptr;
        ASSERT_EQ(ReferenceWidget(handle, KernelMode, &object), STATUS_SUCCESS);
        EXPECT_EQ(object, widget);
        ObDereferenceObject(object);
        EXPECT_EQ(ReferenceWidget(handle, UserMode, &object), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ObCloseHandle(handle, UserMode), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ntemu::CountProcessHandles(user), 0u)
            << "kernel handles live in the system process's table";
    });
    // Closing works from here as well, since the handle is not bound to the process that used it.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ntemu::EndProcess(user, STATUS_SUCCESS);
}

// Opens three handles to one widget, two in the user's table and one in the kernel's, and closes
// them in the order second, first, kernel. The counts passed to the close routine still include
// the handle being closed, so the system-wide count runs 3, 2, 1 and the user's runs 2, 1.
TEST_F(ObTest, CloseRoutineSeesTheProcessAndTheHandleCountsBeforeTheClose) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    Widget* widget = nullptr;
    ntemu::RunInProcess(user, [&] {
        HANDLE first = nullptr;
        ASSERT_EQ(CreateWidget(nullptr, 0, &widget, &first), STATUS_SUCCESS);
        HANDLE second = nullptr;
        ASSERT_EQ(ObOpenObjectByPointer(widget, 0, nullptr, 0x1, WidgetType(), KernelMode, &second),
                  STATUS_SUCCESS);
        HANDLE kernel = nullptr;
        ASSERT_EQ(
            ObOpenObjectByPointer(widget, OBJ_KERNEL_HANDLE, nullptr, 0x1, WidgetType(), KernelMode, &kernel),
            STATUS_SUCCESS);
        ASSERT_EQ(ZwClose(second), STATUS_SUCCESS);
        ASSERT_EQ(ZwClose(first), STATUS_SUCCESS);
        ASSERT_EQ(ZwClose(kernel), STATUS_SUCCESS);
    });
    ASSERT_EQ(Log().closed.size(), 3u);
    EXPECT_EQ(Log().closed[0].process, user);
    EXPECT_EQ(Log().closed[0].processHandles, 2u);
    EXPECT_EQ(Log().closed[0].systemHandles, 3u);
    EXPECT_EQ(Log().closed[1].processHandles, 1u);
    EXPECT_EQ(Log().closed[1].systemHandles, 2u);
    // The close was called from the user process, yet the routine is told the process whose table
    // held the handle.
    EXPECT_EQ(Log().closed[2].process, PsInitialSystemProcess());
    EXPECT_EQ(Log().closed[2].systemHandles, 1u);
    EXPECT_TRUE(WasDeleted(widget));
    ntemu::EndProcess(user);
}

// A refused close must leave the handle fully usable, which the lookup after it shows.
TEST_F(ObTest, HandleThatMayNotBeClosedStaysOpen) {
    HANDLE handle = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &handle), STATUS_SUCCESS);
    Log().refuseClose = true;
    EXPECT_EQ(ZwClose(handle), STATUS_HANDLE_NOT_CLOSABLE);
    PVOID object = nullptr;
    ASSERT_EQ(ReferenceWidget(handle, KernelMode, &object), STATUS_SUCCESS);
    ObDereferenceObject(object);
    // Lifted again so that the handle can be closed and the widget released.
    Log().refuseClose = false;
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// A thread that is running kernel code when its process is ended (here: a
// service that takes a while before it closes one of the process's handles)
// finishes that code before the process's handles go.
TEST_F(ObTest, AProcessEndsOnlyOnceItsThreadsInsideTheKernelHaveLeftIt) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    std::atomic<bool> inside{false}, finished{false};
    // A value the close is not expected to return, so the last check also shows that the thread
    // got as far as the close.
    NTSTATUS closed = STATUS_PENDING;
    auto body = [&] {
        HANDLE handle = nullptr;
        ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &handle), STATUS_SUCCESS);
        // Set only once the handle exists; the 50 ms loop after it keeps the thread in this code
        // while the main thread starts to end the process.
        inside = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        closed = ZwClose(handle);
        finished = true;
    };
    ntemu::EmulatedThread thread(user, body, "in the kernel");
    // Without this wait the process could be ended before the thread had entered the code at all.
    while (!inside)
        std::this_thread::yield();
    ntemu::EndProcess(user, STATUS_SUCCESS);
    // Checked before the join, because after it the flag would be set whether or not EndProcess
    // had waited.
    EXPECT_TRUE(finished.load()) << "the end waited for the thread";
    thread.join();
    EXPECT_EQ(closed, STATUS_SUCCESS) << "the handle was still the process's";
}

// Leaves two handles open on purpose and ends the process; both have to go through the close
// routine with that process as their owner.
TEST_F(ObTest, EndingAProcessClosesItsHandlesThroughTheCloseRoutine) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    Widget* widget = nullptr;
    ntemu::RunInProcess(user, [&] {
        HANDLE handle = nullptr;
        ASSERT_EQ(CreateWidget(nullptr, 0, &widget, &handle), STATUS_SUCCESS);
        HANDLE another = nullptr;
        ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &another), STATUS_SUCCESS);
    });
    // Leaving the process's context alone closes nothing.
    ASSERT_TRUE(Log().closed.empty());
    ntemu::EndProcess(user, STATUS_ACCESS_DENIED);
    EXPECT_EQ(PsGetProcessExitStatus(user), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Log().closed.size(), 2u);
    for (const auto& close : Log().closed)
        EXPECT_EQ(close.process, user);
    EXPECT_TRUE(WasDeleted(widget));
    EXPECT_EQ(ntemu::CountProcessHandles(user), 0u);
}

// Moves a handle from the user's table to the kernel's in one call. The widget has to survive the
// move, because the copy holds it when the source is closed.
TEST_F(ObTest, DuplicateCopiesAHandleIntoTheKernelTableAndCanCloseTheSource) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    Widget* widget = nullptr;
    HANDLE source = nullptr;
    HANDLE copy = nullptr;
    ntemu::RunInProcess(user, [&] {
        ASSERT_EQ(CreateWidget(nullptr, 0, &widget, &source), STATUS_SUCCESS);
        // With DUPLICATE_SAME_ACCESS the requested access of 0 is ignored and the copy gets the
        // rights of the source; OBJ_KERNEL_HANDLE selects the table it goes into.
        ASSERT_EQ(ZwDuplicateObject(NtCurrentProcess(), source, NtCurrentProcess(), &copy, 0,
                                    OBJ_KERNEL_HANDLE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ReferenceWidget(source, KernelMode, &object), STATUS_INVALID_HANDLE);
    });
    EXPECT_EQ(ntemu::CountProcessHandles(user), 0u);
    PVOID object = nullptr;
    ASSERT_EQ(ReferenceWidget(copy, KernelMode, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, widget);
    ObDereferenceObject(object);
    EXPECT_EQ(ZwClose(copy), STATUS_SUCCESS);
    // The copy was the last handle, so its close deletes the widget; a source that had stayed open
    // would have kept it.
    EXPECT_TRUE(WasDeleted(widget));
    ntemu::EndProcess(user);
}

// The pseudo handle is a constant that is resolved against the current process at the time of the
// call, so it gives the user process only inside RunInProcess.
TEST_F(ObTest, CurrentProcessPseudoHandleNamesTheCallersProcess) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    ntemu::RunInProcess(user, [&] {
        PVOID process = nullptr;
        ASSERT_EQ(
            ObReferenceObjectByHandle(NtCurrentProcess(), 0, *PsProcessType, KernelMode, &process, nullptr),
            STATUS_SUCCESS);
        EXPECT_EQ(process, user);
        EXPECT_EQ(PsGetCurrentProcess(), user);
        ObDereferenceObject(process);
    });
    PEPROCESS found = nullptr;
    // A successful lookup by id returns the process with a reference, which is dropped below.
    ASSERT_EQ(PsLookupProcessByProcessId(PsGetProcessId(user), &found), STATUS_SUCCESS);
    EXPECT_EQ(found, user);
    ObDereferenceObject(found);
    // An id that belongs to no process here; nothing is referenced, so there is nothing to drop.
    EXPECT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(0x7FF0), &found), STATUS_INVALID_PARAMETER);
    ntemu::EndProcess(user, STATUS_SUCCESS);
}

// Compares an administrator, an ordinary user and the system process, which counts as an
// administrator under the name SYSTEM.
TEST_F(ObTest, PrimaryTokenTellsWhetherTheAccountIsAnAdministrator) {
    PEPROCESS admin = ntemu::CreateUserProcess({.userName = u"Administrator", .isAdministrator = true});
    PEPROCESS user = ntemu::CreateUserProcess({.userName = u"user", .isAdministrator = false});
    struct Case {
        PEPROCESS process;
        bool admin;
        std::u16string name;
    } cases[] = {
        {admin, true, u"Administrator"}, {user, false, u"user"}, {PsInitialSystemProcess(), true, u"SYSTEM"}};
    for (const Case& c : cases) {
        // The token comes with a reference, which each round has to give back once the name has
        // been compared.
        PACCESS_TOKEN token = PsReferencePrimaryToken(c.process);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(SeTokenIsAdmin(token), c.admin ? TRUE : FALSE);
        EXPECT_EQ(std::u16string(SeTokenUserName(token)), c.name);
        PsDereferencePrimaryToken(token);
    }
    ntemu::EndProcess(admin, STATUS_SUCCESS);
    ntemu::EndProcess(user, STATUS_SUCCESS);
}

TEST_F(ObTest, ProcessScopeRunsTheCallerInTheProcessAndBack) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    HANDLE handle = nullptr;
    {
        // The current process is the user's until the end of this block; the handle made in it
        // therefore lands in the user's table and outlives the scope.
        ntemu::ProcessScope scope(user);
        EXPECT_EQ(PsGetCurrentProcess(), user);
        ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(PsGetCurrentProcess(), PsInitialSystemProcess());
    // Back in the system process the same value is looked up in a different table, so the close
    // fails and the user's handle stays open until the process ends.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE) << "the handle is in the user's table";
    EXPECT_EQ(ntemu::CountProcessHandles(user), 1u);
    ntemu::EndProcess(user);
    EXPECT_EQ(ntemu::CountProcessHandles(user), 0u);
    EXPECT_TRUE(PsGetProcessExitProcessCalled(user));
    // A process object becomes signalled when the process ends, so a wait that does not block is
    // enough to see it.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(user, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0)
        << "an ended process is signalled";
}

namespace {

int g_rundowns = 0;
// The rundown routine is what the kernel calls for a queued APC that will no longer be delivered,
// so the counter shows how many were run down.
VOID CountRundown(PKAPC) {
    ++g_rundowns;
}
VOID IgnoreKernelRoutine(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {}
VOID IgnoreNormalRoutine(PVOID, PVOID, PVOID) {}

} // namespace

// Queues a user-mode APC that is not delivered, since the thread does not wait alertably, and ends
// the process while it is pending. The rundown routine has to run once and the APC has to leave
// the queue.
TEST_F(ObTest, EndingAProcessRunsDownItsThreadsPendingUserApcs) {
    g_rundowns = 0;
    PEPROCESS user = ntemu::CreateUserProcess({});
    // Puts the calling thread into the user process, so that KeGetCurrentThread below gives a
    // thread whose APCs the end of that process has to clear.
    ntemu::ProcessScope scope(user);
    // Lives on the stack, so it must be off the queue before the test returns; the last check
    // confirms that.
    KAPC apc;
    KeInitializeApc(&apc, KeGetCurrentThread(), OriginalApcEnvironment, IgnoreKernelRoutine, CountRundown,
                    IgnoreNormalRoutine, UserMode, nullptr);
    ASSERT_TRUE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
    ntemu::EndProcess(user);
    EXPECT_EQ(g_rundowns, 1);
    EXPECT_FALSE(KeRemoveQueueApc(&apc)) << "the APC is no longer queued";
}
