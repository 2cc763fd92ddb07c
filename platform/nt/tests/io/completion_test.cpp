// Completion up a device stack: completion routines from the bottom up with
// their driver's device, the invoke flags, STATUS_MORE_PROCESSING_REQUIRED,
// and the bug checks for a packet completed twice or sent too deep.
#include "io_fixture.h"

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A filter driver whose devices pass every request down; on device control
// each sets a completion routine that records its call.
struct FilterDevice {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    const char* name = "";
    BOOLEAN invokeOnSuccess = TRUE;
    BOOLEAN invokeOnError = TRUE;
    bool holdCompletion = false; // answer STATUS_MORE_PROCESSING_REQUIRED and keep the IRP
};

struct RoutineCall {
    std::string filter;
    PDEVICE_OBJECT device;
};

struct FilterState {
    std::vector<FilterDevice*> devices;
    std::vector<RoutineCall> calls;
    PIRP held = nullptr;
    // The creates, cleanups and closes each filter passed on ("A close"),
    // and the driver's unload ("unload"), in order.
    std::vector<std::string> fileRequests;
};
FilterState g_filter;

FilterDevice* FilterOf(PDEVICE_OBJECT device) {
    return *static_cast<FilterDevice**>(device->DeviceExtension);
}

NTSTATUS FilterCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* filter = static_cast<FilterDevice*>(context);
    g_filter.calls.push_back({filter->name, device});
    if (filter->holdCompletion) {
        g_filter.held = irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

const char* FileRequestName(UCHAR major) {
    switch (major) {
    case IRP_MJ_CREATE:
        return "create";
    case IRP_MJ_CLEANUP:
        return "cleanup";
    case IRP_MJ_CLOSE:
        return "close";
    default:
        return nullptr;
    }
}

NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
    FilterDevice* filter = FilterOf(device);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (const char* name = FileRequestName(major))
        g_filter.fileRequests.push_back(std::string(filter->name) + " " + name);
    if (major != IRP_MJ_DEVICE_CONTROL) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(filter->lower, irp);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FilterCompletion, filter, filter->invokeOnSuccess, filter->invokeOnError,
                           TRUE);
    if (filter->holdCompletion) {
        // This driver finishes the request later, from its completion routine's hold.
        IoMarkIrpPending(irp);
        IoCallDriver(filter->lower, irp);
        return STATUS_PENDING;
    }
    return IoCallDriver(filter->lower, irp);
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = FilterDispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT self) {
        g_filter.fileRequests.push_back("unload");
        while (self->DeviceObject) {
            IoDetachDevice(FilterOf(self->DeviceObject)->lower);
            IoDeleteDevice(self->DeviceObject);
        }
    };
    return STATUS_SUCCESS;
}

// The test device with filter B attached on it and filter A on top of B.
class CompletionTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        g_filter = FilterState{};
        middle_.name = "B";
        top_.name = "A";
        ASSERT_EQ(ntemu::IoLoadDriver(u"iofilter", u"", FilterEntry, &filterDriver_), STATUS_SUCCESS);
        Attach(middle_);
        Attach(top_);
    }

    void TearDown() override {
        if (process_)
            ntemu::EndProcess(process_, STATUS_SUCCESS);
        process_ = nullptr;
        if (filterDriver_)
            UnloadDriver(filterDriver_); // the filters come off the stack first
        IoTest::TearDown();
    }

    void Attach(FilterDevice& filter) {
        ASSERT_EQ(IoCreateDevice(filterDriver_, sizeof(FilterDevice*), nullptr, iotest::kDeviceType, 0, FALSE,
                                 &filter.device),
                  STATUS_SUCCESS);
        *static_cast<FilterDevice**>(filter.device->DeviceExtension) = &filter;
        filter.lower = IoAttachDeviceToDeviceStack(filter.device, iotest::State().device);
        ASSERT_NE(filter.lower, nullptr);
        filter.device->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    // What a function driver does at its device's removal: off the stack, deleted.
    static void Remove(FilterDevice& filter) {
        IoDetachDevice(filter.lower);
        IoDeleteDevice(filter.device);
    }

    NTSTATUS Echo(UserHandle file, ULONG code, IO_STATUS_BLOCK* iosb) {
        return Control(file, code, nullptr, 0, output_.data(), 4, iosb);
    }

    PDRIVER_OBJECT filterDriver_ = nullptr;
    FilterDevice middle_;
    FilterDevice top_;
    std::array<UCHAR, 4> output_{};
};

TEST_F(CompletionTest, RequestsGoToTheTopOfTheStackThatGrowsOneLocationPerDevice) {
    AsUser([&] {
        EXPECT_EQ(middle_.lower, iotest::State().device);
        EXPECT_EQ(top_.lower, middle_.device);
        EXPECT_EQ(top_.device->StackSize, 3);
        EXPECT_EQ(IoGetAttachedDevice(iotest::State().device), top_.device);
        PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(iotest::State().device);
        EXPECT_EQ(referenced, top_.device);
        ObDereferenceObject(referenced);
        UserHandle file = Open();
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Echo(file, iotest::IOCTL_TEST_ECHO, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
    });
}

TEST_F(CompletionTest, CompletionRoutinesRunBottomUpWithTheDeviceOfTheDriverThatSetThem) {
    AsUser([&] {
        UserHandle file = Open();
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(Echo(file, iotest::IOCTL_TEST_ECHO, &iosb), STATUS_SUCCESS);
        ASSERT_EQ(g_filter.calls.size(), 2u);
        EXPECT_EQ(g_filter.calls[0].filter, "B");
        EXPECT_EQ(g_filter.calls[0].device, middle_.device);
        EXPECT_EQ(g_filter.calls[1].filter, "A");
        EXPECT_EQ(g_filter.calls[1].device, top_.device);
    });
}

TEST_F(CompletionTest, ARoutineRunsOnlyForTheOutcomeItAskedFor) {
    AsUser([&] {
        struct Case {
            ULONG code;
            BOOLEAN onSuccess;
            BOOLEAN onError;
            bool called;
        };
        const Case cases[] = {
            {iotest::IOCTL_TEST_ECHO, TRUE, FALSE, true},
            {iotest::IOCTL_TEST_ECHO, FALSE, TRUE, false},
            {iotest::IOCTL_TEST_FAIL, FALSE, TRUE, true},
            {iotest::IOCTL_TEST_FAIL, TRUE, FALSE, false},
        };
        UserHandle file = Open();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.code << " success " << int(c.onSuccess) << " error " << int(c.onError));
            g_filter.calls.clear();
            middle_.invokeOnSuccess = c.onSuccess;
            middle_.invokeOnError = c.onError;
            IO_STATUS_BLOCK iosb{};
            Echo(file, c.code, &iosb);
            const bool middleCalled = !g_filter.calls.empty() && g_filter.calls.front().filter == "B";
            EXPECT_EQ(middleCalled, c.called);
            EXPECT_EQ(g_filter.calls.back().filter, "A") << "the routine above runs either way";
        }
    });
}

TEST_F(CompletionTest, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain) {
    AsUser([&] {
        middle_.holdCompletion = true;
        UserHandle file = Open();
        UserHandle event = CreateEvent();
        IO_STATUS_BLOCK iosb = {{STATUS_PENDING}, 0};
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, output_.data(), 4, &iosb, event),
                  STATUS_PENDING);
        ASSERT_EQ(g_filter.calls.size(), 1u);
        EXPECT_EQ(g_filter.calls[0].filter, "B");
        EXPECT_EQ(iosb.Status, STATUS_PENDING);
        EXPECT_FALSE(IsSignalled(event));
        ASSERT_NE(g_filter.held, nullptr);

        IoCompleteRequest(g_filter.held, IO_NO_INCREMENT);
        ASSERT_EQ(g_filter.calls.size(), 2u);
        EXPECT_EQ(g_filter.calls[1].filter, "A");
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_TRUE(IsSignalled(event));
    });
}

TEST_F(IoTest, CompletingARequestASecondTimeStopsTheMachine) {
    AsUser([&] {
        UserHandle file = Open();
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &iosb), STATUS_PENDING);
        PIRP completed = iotest::CompleteOldestPending(STATUS_SUCCESS, 0);
        ASSERT_NE(completed, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        ExpectBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS,
                       [&] { IoCompleteRequest(completed, IO_NO_INCREMENT); });
    });
}

TEST_F(IoTest, CompletingADriversOwnPacketASecondTimeStopsTheMachine) {
    PDEVICE_OBJECT device = iotest::State().device;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = iotest::IOCTL_TEST_ECHO;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    ExpectBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, [&] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
    IoFreeIrp(irp);
}

// A freed packet is handed out again only after 64 later frees, so a driver that
// completes a packet it already freed meets a freed packet, not another request:
// also when the packet was freed on a thread that has ended since, and for both
// sizes of packet the I/O manager keeps.
TEST_F(IoTest, AFreedPacketIsNotHandedOutAgainWithinTheNextSixtyFourFrees) {
    struct Case {
        const char* name;
        CCHAR stackSize;
        bool freedOnAnotherThread;
    };
    const Case cases[] = {
        {"small, freed here", 1, false},
        {"small, freed on a thread that ended", 2, true},
        {"large, freed here", 6, false},
        {"large, freed on a thread that ended", 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PIRP freed = nullptr;
        auto allocateAndFree = [&] {
            freed = IoAllocateIrp(c.stackSize, FALSE);
            ASSERT_NE(freed, nullptr);
            IoFreeIrp(freed);
        };
        // Fresh threads, whose own freed packets cannot stand in for the shared ones.
        std::thread([&] {
            if (c.freedOnAnotherThread)
                std::thread(allocateAndFree).join();
            else
                allocateAndFree();
            ExpectBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, [&] { IoCompleteRequest(freed, IO_NO_INCREMENT); });
            for (int later = 0; later < 64; ++later) {
                PIRP irp = IoAllocateIrp(c.stackSize, FALSE);
                ASSERT_NE(irp, nullptr);
                ASSERT_NE(irp, freed) << "handed out again after " << later << " later frees";
                IoFreeIrp(irp);
            }
        }).join();
    }
}

// A thread that only allocates packets while another thread frees them (a
// caller whose requests a worker completes) gets them through the shared
// list, in batches; the quarantine still holds for every packet.
TEST_F(IoTest, PacketsFreedOnOneThreadAndAllocatedOnAnotherWaitOutTheQuarantine) {
    for (CCHAR stackSize : {CCHAR{1}, CCHAR{7}}) {
        SCOPED_TRACE(static_cast<int>(stackSize));
        std::mutex lock;
        std::condition_variable changed;
        PIRP handed = nullptr;
        bool done = false;
        unsigned long long frees = 0;
        std::map<PIRP, unsigned long long> freedAt; // the free count after each packet's last free
        std::thread freer([&] {
            std::unique_lock guard(lock);
            for (;;) {
                changed.wait(guard, [&] { return handed || done; });
                if (!handed)
                    return;
                IoFreeIrp(handed);
                freedAt[handed] = ++frees;
                handed = nullptr;
                changed.notify_all();
            }
        });
        std::thread allocator([&] {
            for (int i = 0; i < 3000; ++i) {
                PIRP irp = IoAllocateIrp(stackSize, FALSE);
                ASSERT_NE(irp, nullptr);
                std::unique_lock guard(lock);
                const auto found = freedAt.find(irp);
                if (found != freedAt.end()) {
                    ASSERT_GE(frees - found->second, 64u) << "handed out again after " << frees - found->second
                                                          << " later frees";
                }
                handed = irp;
                changed.notify_all();
                changed.wait(guard, [&] { return !handed; });
            }
        });
        allocator.join();
        {
            std::lock_guard guard(lock);
            done = true;
        }
        changed.notify_all();
        freer.join();
        EXPECT_EQ(frees, 3000u);
        EXPECT_LT(freedAt.size(), 3000u) << "freed packets were handed out again";

        // The last 64 packets of a thread that ended are the youngest of the
        // shared list: a thread that takes the list's older packets in
        // batches, and then new ones, never gets them while nothing else is
        // freed.
        std::set<PIRP> lastOfEnded;
        std::thread([&] {
            std::vector<PIRP> packets;
            for (int i = 0; i < 64; ++i)
                packets.push_back(IoAllocateIrp(stackSize, FALSE));
            for (PIRP irp : packets) {
                lastOfEnded.insert(irp);
                IoFreeIrp(irp);
            }
        }).join();
        std::thread([&] {
            std::vector<PIRP> taken;
            for (int i = 0; i < 5000; ++i) {
                taken.push_back(IoAllocateIrp(stackSize, FALSE));
                ASSERT_NE(taken.back(), nullptr);
                ASSERT_EQ(lastOfEnded.count(taken.back()), 0u) << "handed out with no later free, as packet " << i;
            }
            for (PIRP irp : taken)
                IoFreeIrp(irp);
        }).join();
    }
}

TEST_F(CompletionTest, PassingAPacketBelowItsLastStackLocationStopsTheMachine) {
    PIRP irp = IoAllocateIrp(1, FALSE); // the stack needs three
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    ExpectBugCheck(NO_MORE_IRP_STACK_LOCATIONS, [&] { IoCallDriver(top_.device, irp); });
    IoFreeIrp(irp);
}

TEST_F(IoTest, IoCancelIrpCallsTheCancelRoutineOnceWithTheCancelLockHeld) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    static int calls;
    static KIRQL irqlInRoutine;
    calls = 0;
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
        calls++;
        irqlInRoutine = KeGetCurrentIrql();
        IoReleaseCancelSpinLock(cancelled->CancelIrql);
    });
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(irqlInRoutine, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(IoCancelIrp(irp)) << "the routine is taken by the first cancel";
    EXPECT_EQ(calls, 1);
    IoFreeIrp(irp);
}

// A file opened by the name of the device at the bottom of a stack sends its
// requests, its close too, to the filter driver at the top: that driver's
// unload waits for the file, so its code is still there when the close comes.
TEST_F(CompletionTest, AFilterDriversUnloadWaitsForAFileOpenedBelowIt) {
    ObReferenceObject(filterDriver_);
    AsUser([&] {
        UserHandle file = Open();
        ASSERT_NE(file, 0u);
        EXPECT_EQ(ntemu::IoUnloadDriver(filterDriver_), STATUS_PENDING);
        EXPECT_TRUE(ntemu::IoDriverUnloadWaitsForFiles(filterDriver_));
        EXPECT_EQ(IoGetAttachedDevice(iotest::State().device), top_.device) << "the filters are still attached";
        ASSERT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
    EXPECT_EQ(ntemu::IoWaitForDriverUnload(filterDriver_), STATUS_SUCCESS);
    EXPECT_EQ(IoGetAttachedDevice(iotest::State().device), iotest::State().device);
    ObDereferenceObject(filterDriver_);
    filterDriver_ = nullptr;
}

// A file's cleanup and close go to the device its create went to, the top
// of the stack at the open, whatever happened to the stack since: a function
// driver whose device was removed while the file was open still gets them
// (and frees what the file holds), a filter attached later never sees them.
struct StackChangeCase {
    const char* name;
    // Changes the stack; the handle is closed before or after, and the
    // file's last reference dropped after.
    enum class Change { RemoveTop, DetachTopOnly, AttachAnotherOnTop } change;
    bool afterTheHandleCloses; // else with the handle still open
};

void PrintTo(const StackChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class FileRequestsAfterAStackChangeTest : public CompletionTest,
                                          public testing::WithParamInterface<StackChangeCase> {
protected:
    void Change(StackChangeCase::Change change) {
        switch (change) {
        case StackChangeCase::Change::RemoveTop:
            Remove(top_);
            break;
        case StackChangeCase::Change::DetachTopOnly:
            IoDetachDevice(top_.lower);
            break;
        case StackChangeCase::Change::AttachAnotherOnTop:
            later_.name = "C";
            Attach(later_);
            break;
        }
    }

    FilterDevice later_;
};

TEST_P(FileRequestsAfterAStackChangeTest, GoToTheDeviceTheCreateWentTo) {
    const StackChangeCase& c = GetParam();
    PVOID file = nullptr;
    AsUser([&] {
        UserHandle handle = Open();
        ASSERT_NE(handle, 0u);
        // The kernel's own reference keeps the file past its handle.
        const HANDLE kernelHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(handle)));
        ASSERT_EQ(ObReferenceObjectByHandle(kernelHandle, 0, *IoFileObjectType, KernelMode, &file, nullptr),
                  STATUS_SUCCESS);
        if (!c.afterTheHandleCloses)
            Change(c.change);
        ASSERT_EQ(ntdll::NtClose(handle), STATUS_SUCCESS);
        if (c.afterTheHandleCloses)
            Change(c.change);
    });
    ASSERT_NE(file, nullptr);
    ObDereferenceObject(file);
    const std::vector<std::string> expected = {"A create", "B create", "A cleanup",
                                               "B cleanup", "A close", "B close"};
    EXPECT_EQ(g_filter.fileRequests, expected);
    const std::vector<std::string> bottom = iotest::LoggedCalls();
    ASSERT_GE(bottom.size(), 2u);
    EXPECT_EQ(bottom[bottom.size() - 2], "cleanup");
    EXPECT_EQ(bottom.back(), "close");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FileRequestsAfterAStackChangeTest,
    testing::Values(StackChangeCase{"TopRemovedWithTheHandleOpen", StackChangeCase::Change::RemoveTop, false},
                    StackChangeCase{"TopRemovedAfterTheHandleClosed", StackChangeCase::Change::RemoveTop, true},
                    StackChangeCase{"TopDetachedButNotDeleted", StackChangeCase::Change::DetachTopOnly, false},
                    StackChangeCase{"FilterAttachedAfterTheOpen", StackChangeCase::Change::AttachAnotherOnTop,
                                    false}),
    [](const testing::TestParamInfo<StackChangeCase>& info) { return std::string(info.param.name); });

// The whole filter stack removed while a file is open on the device below:
// the filter driver's unload waits, the file's cleanup and close still run
// through its deleted devices, and only then does its unload routine run.
TEST_F(CompletionTest, AFilterDriverWhoseDevicesWereRemovedStaysLoadedUntilItsFileCloses) {
    ObReferenceObject(filterDriver_);
    UserHandle handle = 0;
    AsUser([&] { handle = Open(); });
    ASSERT_NE(handle, 0u);
    Remove(top_);
    Remove(middle_);
    EXPECT_EQ(filterDriver_->DeviceObject, nullptr) << "the driver has no devices left";
    EXPECT_EQ(ntemu::IoUnloadDriver(filterDriver_), STATUS_PENDING);
    AsUser([&] { EXPECT_EQ(ntdll::NtClose(handle), STATUS_SUCCESS); });
    EXPECT_EQ(ntemu::IoWaitForDriverUnload(filterDriver_), STATUS_SUCCESS);
    const std::vector<std::string> expected = {"A create", "B create", "A cleanup", "B cleanup",
                                               "A close",  "B close",  "unload"};
    EXPECT_EQ(g_filter.fileRequests, expected);
    ObDereferenceObject(filterDriver_);
    filterDriver_ = nullptr;
}

} // namespace
