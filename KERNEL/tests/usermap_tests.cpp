// Tests of the user-mode side services: views of driver memory in a process,
// user-mode APCs, the clients' named events and the stream message delivery.
#include "holding_driver.h"
#include "kernel_test.h"
#include "usermap.h"

#include <ntemu/clock.h>
#include <ntemu/io.h>
#include <ntemu/memory.h>
#include <ntemu/objects.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>
#include <string>

namespace {

// ---- views ---------------------------------------------------------------------------------

class UserViewTest : public KernelTest {
protected:
    // The scope puts the test inside the new process, so NtCurrentProcess() in the tests means
    // process_, the same process whose views ProcessViews lists.
    void SetUp() override {
        process_ = ntemu::CreateUserProcess({});
        scope_.emplace(process_);
    }
    // The scope is left before the process it refers to is ended. FreeContiguous also runs with a
    // null pointer here, for tests that allocated nothing or freed the memory themselves.
    void TearDown() override {
        scope_.reset();
        ntemu::EndProcess(process_);
        FreeContiguous(&memory_);
    }

    PEPROCESS process_ = nullptr;
    // Optional, because it can be built only once the process exists and must be ended before
    // EndProcess, not when the fixture is destroyed.
    std::optional<ntemu::ProcessScope> scope_;
    PVOID memory_ = nullptr;
};

TEST_F(UserViewTest, ABufferStartingInsideAPageKeepsItsOffsetAndOnlyItsPagesAreMapped) {
    memory_ = AllocContiguous(4 * PAGE_SIZE);
    ASSERT_NE(memory_, nullptr);
    // The buffer starts 0x234 bytes into the second of four pages. 0x234 + 0x1000 = 0x1234 bytes
    // reach into the third page, so the first and the fourth must stay out of the view.
    PUCHAR buffer = static_cast<PUCHAR>(memory_) + PAGE_SIZE + 0x234;
    const ULONG length = 0x1000; // spans two pages
    buffer[0] = 0x5A;

    auto* user = static_cast<PUCHAR>(MapToProcess(buffer, length, NtCurrentProcess(), PAGE_READWRITE));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, buffer);
    EXPECT_EQ(BYTE_OFFSET(user), 0x234u);
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(user), 0x100000000ULL) << "fits a 32-bit field";
    EXPECT_EQ(user[0], 0x5A);
    // The last byte lies at 0x234 + 0xFFF = 0x1233 from the start of the view, in its second page.
    // Reading it back through the kernel address shows that both addresses reach the same memory
    // there too.
    user[length - 1] = 0xA5;
    EXPECT_EQ(buffer[length - 1], 0xA5);

    const auto views = ntemu::ProcessViews(process_);
    ASSERT_EQ(views.size(), 1u);
    // The view itself starts on the page boundary, one page into the allocation, and only the
    // returned address carries the offset 0x234.
    EXPECT_EQ(views[0].Physical, static_cast<ULONG64>(MmGetPhysicalAddress(memory_).QuadPart) + PAGE_SIZE);
    EXPECT_EQ(views[0].Length, 2u * PAGE_SIZE);

    // Unmapping takes the address as the caller got it, offset included, and clears the caller's
    // pointer. With the pointer null, a second call still returns 1, so a cleanup path can repeat
    // it.
    PVOID view = user;
    EXPECT_EQ(UnmapFromProcess(&view, NtCurrentProcess()), 1u);
    EXPECT_EQ(view, nullptr);
    EXPECT_TRUE(ntemu::ProcessViews(process_).empty());
    EXPECT_EQ(UnmapFromProcess(&view, NtCurrentProcess()), 1u) << "nothing mapped";
}

TEST_F(UserViewTest, MemoryTheDriverDoesNotOwnWholeIsNeverMapped) {
    // Two pages are the whole allocation: the request below that starts at the second page and
    // asks for two would end one page past it.
    memory_ = AllocContiguous(2 * PAGE_SIZE);
    ASSERT_NE(memory_, nullptr);
    // A view consists of whole pages, so one of a 64-byte pool block would also show whatever else
    // lies in the block's page.
    PVOID pool = AllocPool(64, 0);
    ASSERT_NE(pool, nullptr);

    EXPECT_EQ(MapToProcess(pool, 64, NtCurrentProcess(), PAGE_READWRITE), nullptr);
    // Running past the allocation would show the memory behind it.
    EXPECT_EQ(MapToProcess(static_cast<PUCHAR>(memory_) + PAGE_SIZE, 2 * PAGE_SIZE, NtCurrentProcess(),
                           PAGE_READWRITE),
              nullptr);
    EXPECT_EQ(MapToProcess(memory_, 0, NtCurrentProcess(), PAGE_READWRITE), nullptr);
    EXPECT_TRUE(ntemu::ProcessViews(process_).empty());
    FreePoolPtr(&pool);
}

TEST_F(UserViewTest, UnmappingAnAddressThatIsNoViewFailsAndKeepsTheAddress) {
    // A local variable is valid memory but no view. Unlike a null pointer this returns 0, and the
    // caller's pointer is left as it was.
    UCHAR local = 0;
    PVOID address = &local;
    EXPECT_EQ(UnmapFromProcess(&address, NtCurrentProcess()), 0u);
    EXPECT_EQ(address, &local);
}

TEST_F(UserViewTest, ContiguousMemoryIsZeroedAndBelowFourGigabytes) {
    memory_ = AllocContiguous(PAGE_SIZE);
    ASSERT_NE(memory_, nullptr);
    const auto* bytes = static_cast<const UCHAR*>(memory_);
    for (ULONG i = 0; i < PAGE_SIZE; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_LT(MmGetPhysicalAddress(memory_).QuadPart, 0x100000000LL);
    // Freeing clears the pointer, which is what keeps TearDown from freeing the same block again.
    FreeContiguous(&memory_);
    EXPECT_EQ(memory_, nullptr);
}

// ---- user-mode APCs ---------------------------------------------------------------------------

struct ApcCall {
    // The fields are atomic because the routine runs in the emulated thread while the test reads
    // them from its own.
    std::atomic<int> calls{0};
    std::atomic<PVOID> context{nullptr};
    // Starts as a non-null marker, so that a recorded null shows the routine really received null.
    std::atomic<PVOID> argument1{reinterpret_cast<PVOID>(1)};
};
// Global because RecordApc is a plain function and has no fixture to write to.
ApcCall apcCall;

VOID RecordApc(PVOID context, PVOID argument1, PVOID) {
    apcCall.calls++;
    apcCall.context = context;
    apcCall.argument1 = argument1;
}

class UserApcTest : public KernelTest {
protected:
    void SetUp() override {
        // The record outlives the single test, so the count has to start from zero each time.
        apcCall.calls = 0;
        process_ = ntemu::CreateUserProcess({});
        KeInitializeEvent(&started_, NotificationEvent, FALSE);
    }
    // The block check is how the tests see that an APC was freed, whether it ran, was refused or
    // was still queued when its thread ended.
    void TearDown() override {
        ntemu::EndProcess(process_);
        EXPECT_TRUE(NoServiceBlocksLeft());
    }

    // A user thread that waits alertably once for up to a second.
    void StartWaitingThread() {
        thread_ = ntemu::EmulatedThread(process_, [this] {
            // The thread stores its own address before it sets the event, so client_ is valid as
            // soon as the wait on started_ returns.
            client_ = KeGetCurrentThread();
            KeSetEvent(&started_, 0, FALSE);
            LARGE_INTEGER interval;
            // A negative interval is relative, in units of 100 ns: 10,000,000 of them are one
            // second.
            interval.QuadPart = -10LL * 1000 * 1000;
            // A user-mode APC is delivered only to a wait that is both UserMode and alertable; it
            // ends the delay early with STATUS_USER_APC.
            waitResult_ = KeDelayExecutionThread(UserMode, TRUE, &interval);
        });
        KeWaitForSingleObject(&started_, Executive, KernelMode, FALSE, nullptr);
    }

    PEPROCESS process_ = nullptr;
    KEVENT started_;
    ntemu::EmulatedThread thread_;
    std::atomic<PKTHREAD> client_{nullptr};
    // STATUS_SUCCESS is also what a delay returns when it simply runs out, so only STATUS_USER_APC
    // proves that the APC ended the wait.
    std::atomic<NTSTATUS> waitResult_{STATUS_SUCCESS};
};

TEST_F(UserApcTest, TheRoutineRunsInTheThreadsAlertableWaitWithItsArgumentAndTheApcIsFreed) {
    StartWaitingThread();
    // The context 1 is a mere marker that the routine must get back unchanged. The null last
    // parameter is the record, which arrives as argument1.
    ASSERT_EQ(QueueUserApc(reinterpret_cast<PVOID>(RecordApc), reinterpret_cast<PVOID>(1), client_, nullptr),
              1u);
    thread_.join();
    EXPECT_EQ(waitResult_, STATUS_USER_APC);
    EXPECT_EQ(apcCall.calls, 1);
    EXPECT_EQ(apcCall.context, reinterpret_cast<PVOID>(1));
    EXPECT_EQ(apcCall.argument1, nullptr) << "no record was given";
}

TEST_F(UserApcTest, AThreadThatHasEndedGetsNoApcAndNothingIsLeftAllocated) {
    StartWaitingThread();
    ntemu::EmulatedThread waker(process_, [] {}); // nothing wakes the waiter but its time-out
    waker.join();
    thread_.join();
    // client_ still holds the address of the ended thread. The call must report 0, and TearDown
    // checks that no block stays behind.
    EXPECT_EQ(QueueUserApc(reinterpret_cast<PVOID>(RecordApc), nullptr, client_, nullptr), 0u);
    EXPECT_EQ(apcCall.calls, 0);
}

TEST_F(UserApcTest, AnApcStillQueuedWhenItsThreadEndsIsFreedWithoutRunning) {
    thread_ = ntemu::EmulatedThread(process_, [this] {
        client_ = KeGetCurrentThread();
        KeSetEvent(&started_, 0, FALSE);
        LARGE_INTEGER interval;
        interval.QuadPart = -10LL * 1000 * 1000;
        // With KernelMode and no alert the delay can't be broken by a user APC, so the one queued
        // below stays in the queue until the thread ends.
        KeDelayExecutionThread(KernelMode, FALSE, &interval); // not alertable
    });
    KeWaitForSingleObject(&started_, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(QueueUserApc(reinterpret_cast<PVOID>(RecordApc), nullptr, client_, nullptr), 1u);
    thread_.join();
    EXPECT_EQ(apcCall.calls, 0);
}

// ---- named events -----------------------------------------------------------------------------

class NamedEventTest : public KernelTest {
protected:
    void TearDown() override {
        for (HANDLE handle : handles_)
            ZwClose(handle);
        EXPECT_TRUE(NoServiceBlocksLeft());
    }

    // Creates the event as a client would, under \BaseNamedObjects, and returns the object itself
    // so that a test can compare it with what OpenNamedEvent finds.
    PKEVENT MakeEvent(const std::u16string& name, bool signalled) {
        std::u16string path = u"\\BaseNamedObjects\\" + name;
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        HANDLE handle = nullptr;
        EXPECT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, &attributes, SynchronizationEvent, signalled),
                  STATUS_SUCCESS);
        handles_.push_back(handle);
        PVOID object = nullptr;
        ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr);
        // The reference can go at once: the handle kept in handles_ holds the object until
        // TearDown, so the returned pointer stays valid for the whole test.
        ObDereferenceObject(object);
        return static_cast<PKEVENT>(object);
    }

    // The name as it comes from user mode: a zero-filled field of 64 characters.
    static std::u16string Field(const std::u16string& name) {
        std::u16string field(USER_EVENT_NAME_CHARS, u'\0');
        // The field keeps its length of 64: "inner" replaces five characters and leaves 59 zeros.
        // A name of 64 or more characters fills it and leaves no terminator.
        field.replace(0, std::min<size_t>(name.size(), field.size()), name.substr(0, field.size()));
        return field;
    }

    std::vector<HANDLE> handles_;
};

TEST_F(NamedEventTest, AClientsUnsignalledEventOpensAndIsTheSameEvent) {
    PKEVENT made = MakeEvent(u"usrEvRdyhcx824000", false);
    const std::u16string field = Field(u"usrEvRdyhcx824000");
    PKEVENT event = nullptr;
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenNamedEvent(field.data(), USER_EVENT_NAME_CHARS, &event, &handle), USER_CHANNEL_OK);
    EXPECT_EQ(event, made);
    CloseNamedEvent(&event, &handle);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(handle, nullptr);
}

// Every wave request of every card waits while a stream opens its client's
// events: the test that an event is not signalled must not wait for the clock.
TEST_F(NamedEventTest, OpeningAClientsEventTakesNoTime) {
    MakeEvent(u"usrEvRdyhcx824002", false);
    MakeEvent(u"usrEvAckhcx824002", true);
    const std::u16string ready = Field(u"usrEvRdyhcx824002");
    const std::u16string signalled = Field(u"usrEvAckhcx824002");
    PKEVENT event = nullptr;
    HANDLE handle = nullptr;
    // The time is compared for equality, not against a limit, so even a short wait that moves the
    // clock fails the test.
    const ULONGLONG before = KeQueryInterruptTime();
    ASSERT_EQ(OpenNamedEvent(ready.data(), USER_EVENT_NAME_CHARS, &event, &handle), USER_CHANNEL_OK);
    EXPECT_EQ(KeQueryInterruptTime(), before) << "the open waited";
    CloseNamedEvent(&event, &handle);
    // A signalled event is still refused, as promptly.
    EXPECT_EQ(OpenNamedEvent(signalled.data(), USER_EVENT_NAME_CHARS, &event, &handle), USER_CHANNEL_EVENT_SIGNALLED);
    EXPECT_EQ(KeQueryInterruptTime(), before) << "the refusal waited";
}

TEST_F(NamedEventTest, ClientNamesThatAreSignalledMissingOrOutsideTheirFieldAreRefused) {
    MakeEvent(u"usrEvAckhcx824001", true);
    const std::u16string full(USER_EVENT_NAME_CHARS, u'e'); // no terminator inside the field
    // An event of this full name and one named "inner" really exist. The refusals below therefore
    // come from the check of the name, not from a missing object.
    MakeEvent(full, false);
    MakeEvent(u"inner", false);
    struct Case {
        const char* what;
        std::u16string field;
        LONG expected;
    };
    // Only the signalled event has a result of its own; the five other cases share
    // USER_CHANNEL_NO_EVENT.
    const std::vector<Case> cases = {
        {"signalled", Field(u"usrEvAckhcx824001"), USER_CHANNEL_EVENT_SIGNALLED},
        {"missing", Field(u"usrEvAckhcx824999"), USER_CHANNEL_NO_EVENT},
        {"unterminated", full, USER_CHANNEL_NO_EVENT},
        {"empty", Field(u""), USER_CHANNEL_NO_EVENT},
        {"leaves the directory", Field(u"..\\inner"), USER_CHANNEL_NO_EVENT},
        {"below a link", Field(u"Global\\inner"), USER_CHANNEL_NO_EVENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both start as non-null markers, which shows that a refusal clears them and leaves the
        // caller no stale pointer or handle.
        PKEVENT event = reinterpret_cast<PKEVENT>(1);
        HANDLE handle = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(OpenNamedEvent(c.field.data(), USER_EVENT_NAME_CHARS, &event, &handle), c.expected);
        EXPECT_EQ(event, nullptr);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(NamedEventTest, TheKernelEventGetsAFreshNumberedNameThatClientsCanOpenUnsignalled) {
    UserMessageClient first{};
    UserMessageClient second{};
    std::u16string firstName(USER_EVENT_NAME_CHARS, u'\0');
    std::u16string secondName(USER_EVENT_NAME_CHARS, u'\0');
    ASSERT_EQ(CreateNamedEvent(&first, firstName.data(), USER_EVENT_NAME_CHARS), USER_CHANNEL_OK);
    ASSERT_EQ(CreateNamedEvent(&second, secondName.data(), USER_EVENT_NAME_CHARS), USER_CHANNEL_OK);

    const std::u16string name = firstName.substr(0, firstName.find(u'\0'));
    ASSERT_EQ(name.rfind(u"krnlEvhcx824", 0), 0u) << std::string(name.begin(), name.end());
    // The prefix has 12 characters, so at most eight hexadecimal digits follow it.
    EXPECT_LE(name.size(), 20u);
    for (char16_t c : name.substr(12))
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    EXPECT_NE(firstName, secondName);
    EXPECT_EQ(firstName.back(), u'\0');
    // The name stands for no kernel address.
    const std::u16string address = [&] {
        char text[32];
        // Upper case without leading zeros, the same form as the digits of the name, so the search
        // below would find the address if it were used.
        std::snprintf(text, sizeof(text), "%llX",
                      static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(&first)));
        return std::u16string(text, text + std::strlen(text));
    }();
    EXPECT_EQ(name.find(address), std::u16string::npos);

    PKEVENT opened = nullptr;
    HANDLE handle = nullptr;
    // Opening by name also shows that the event was created unsignalled, since OpenNamedEvent
    // refuses a signalled one.
    ASSERT_EQ(OpenNamedEvent(firstName.data(), USER_EVENT_NAME_CHARS, &opened, &handle), USER_CHANNEL_OK);
    EXPECT_EQ(opened, first.KernelEvent);
    CloseNamedEvent(&opened, &handle);
    CloseKernelEvent(&first);
    CloseKernelEvent(&second);
    EXPECT_EQ(first.KernelEventHandle, nullptr);
}

TEST_F(NamedEventTest, AKernelEventNameThatDoesNotFitItsFieldIsRefused) {
    UserMessageClient client{};
    // Twelve characters hold just the prefix, with no room for a digit or the terminator. The
    // refusal must leave neither an event nor a partly written name.
    std::u16string name(12, u'\0');
    EXPECT_EQ(CreateNamedEvent(&client, name.data(), 12), USER_CHANNEL_NO_EVENT);
    EXPECT_EQ(client.KernelEvent, nullptr);
    EXPECT_EQ(name, std::u16string(12, u'\0'));
}

// ---- message delivery -------------------------------------------------------------------------

using holding::heldIrp;
using holding::holdingDevice;

class MessageDeliveryTest : public KernelTest {
protected:
    void SetUp() override {
        // This driver keeps the requests sent to it pending, so each one is completed by the
        // delivery under test and not by its own driver.
        ASSERT_EQ(holding::LoadHoldingDriver(u"msgholder", nullptr, &driver_), STATUS_SUCCESS);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        KeInitializeEvent(&ready_, SynchronizationEvent, FALSE);
        KeInitializeEvent(&ack_, SynchronizationEvent, FALSE);
        KeInitializeEvent(&kernel_, SynchronizationEvent, FALSE);
        KeInitializeMutex(&client_.ClientLock, 0);
        // The delivery works on event pointers, so the fixture's own events serve and no names or
        // handles are needed.
        client_.ReadyEvent = &ready_;
        client_.AckEvent = &ack_;
        client_.KernelEvent = &kernel_;
        client_.SharedArea = area_;
    }
    void TearDown() override {
        EXPECT_EQ(client_.PendingDeliveries, 0);
        EXPECT_EQ(ntemu::IoUnloadDriverWhenFilesClose(driver_), STATUS_SUCCESS);
        EXPECT_TRUE(NoServiceBlocksLeft());
    }

    // A message for a held request, allocated to be freed by its delivery.
    UserMessage* NewMessage(ULONG acknowledge) {
        // Cleared first, so that the pointer put into the message below can only come from this
        // request.
        heldIrp = nullptr;
        // Completing the request sets done_ and fills iosb_, which is where the tests read how the
        // delivery ended.
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, holdingDevice, nullptr, 0, nullptr, 0, FALSE,
                                                 &done_, &iosb_);
        EXPECT_EQ(IoCallDriver(holdingDevice, irp), STATUS_PENDING);
        auto* message = static_cast<UserMessage*>(AllocPool(sizeof(UserMessage), ALLOC_POOL_ZERO));
        // Each word gets a different value, so a word copied to the wrong place shows. The code
        // and acknowledge words are then overwritten.
        for (ULONG i = 0; i < USER_MESSAGE_WORDS; ++i)
            message->Words[i] = 0x100 + i;
        message->Words[USER_MESSAGE_CODE] = USER_MESSAGE_BUFFER_DONE;
        message->Words[USER_MESSAGE_ACKNOWLEDGE] = acknowledge;
        // The delivery frees the message, so a test must not touch it once it is queued.
        message->FreeAfterDelivery = 1;
        message->Client = &client_;
        message->Irp = heldIrp;
        // The request is counted by hand here; the delivery takes it off again, and tests check
        // that the count is back at 0.
        InterlockedIncrement(&client_.PendingRequests);
        return message;
    }

    // Queues the message and waits until its request is completed and the
    // delivery has ended; the times these took.
    struct Times {
        ULONGLONG completed;
        ULONGLONG ended;
    };
    Times Deliver(UserMessage* message) {
        const ULONGLONG start = ntemu::Now();
        QueueUserMessage(message);
        EXPECT_EQ(KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        const ULONGLONG completed = ntemu::Now() - start;
        // The request may complete well before the delivery ends, as when an acknowledgement is
        // awaited, so the two times are taken separately.
        EXPECT_EQ(WaitClientDeliveries(&client_), 1u);
        return {completed, ntemu::Now() - start};
    }

    PDRIVER_OBJECT driver_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK iosb_{};
    KEVENT ready_;
    KEVENT ack_;
    KEVENT kernel_;
    UserMessageClient client_{};
    // Longer than a message, so that a word written past the eight is seen.
    ULONG area_[105] = {};
};

// 500 * Ms is 5,000,000 units, half a second.
const ULONGLONG Ms = 10000; // 100 ns units

TEST_F(MessageDeliveryTest, AReadyClientGetsTheMessageWordsTheKernelEventAndItsCompletedRequest) {
    // Set before the message is queued, so the delivery finds the client ready and the request
    // completes with no time passed.
    KeSetEvent(&ready_, 0, FALSE);
    const Times took = Deliver(NewMessage(0));
    EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
    for (ULONG i = 0; i < USER_MESSAGE_WORDS; ++i)
        EXPECT_EQ(area_[i], i == USER_MESSAGE_CODE ? USER_MESSAGE_BUFFER_DONE : i == 7 ? 0 : 0x100 + i) << i;
    EXPECT_EQ(area_[USER_MESSAGE_WORDS], 0u) << "only the eight words";
    EXPECT_EQ(KeReadStateEvent(&kernel_), 1);
    EXPECT_EQ(took.completed, 0u);
    EXPECT_LT(took.ended, 100 * Ms) << "no acknowledgement is awaited";
    EXPECT_EQ(client_.PendingRequests, 0);
}

TEST_F(MessageDeliveryTest, AClientThatNeverGetsReadyHasItsRequestCancelledAfterHalfASecond) {
    // Nobody sets ready_, so the wait for the client runs out. The message is then dropped: the
    // area stays zero and the kernel event unsignalled.
    const Times took = Deliver(NewMessage(0));
    EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
    EXPECT_GE(took.completed, 500 * Ms);
    EXPECT_LT(took.completed, 750 * Ms);
    EXPECT_EQ(area_[USER_MESSAGE_CODE], 0u);
    EXPECT_EQ(KeReadStateEvent(&kernel_), 0);
    EXPECT_EQ(client_.PendingRequests, 0);
}

TEST_F(MessageDeliveryTest, AnAcknowledgedMessageWaitsForTheClientsAcknowledgementAtMostHalfASecond) {
    KeSetEvent(&ready_, 0, FALSE);
    // ack_ is never set, so the delivery waits its full time, but the request has already
    // succeeded by then.
    const Times took = Deliver(NewMessage(1));
    EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
    EXPECT_EQ(took.completed, 0u) << "the request completes before the wait";
    EXPECT_GE(took.ended, 500 * Ms);
    EXPECT_LT(took.ended, 750 * Ms);
}

TEST_F(MessageDeliveryTest, AClosingClientGetsNothingAndItsRequestIsCancelledAtOnce) {
    KeSetEvent(&ready_, 0, FALSE);
    // The client is ready and an acknowledgement is asked for, so only the closing flag can
    // explain the cancelled request and the missing waits.
    client_.Closing = 1;
    const Times took = Deliver(NewMessage(1));
    EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
    EXPECT_EQ(took.completed, 0u);
    EXPECT_LT(took.ended, 100 * Ms);
    EXPECT_EQ(area_[USER_MESSAGE_CODE], 0u);
}

TEST_F(MessageDeliveryTest, WaitingForDeliveriesAtDispatchLevelOnlyLooks) {
    // Counts a delivery that doesn't exist and so never ends, which makes both waits below fail.
    client_.PendingDeliveries = 1;
    {
        // A thread can't block at dispatch level, so the call must return its answer at once.
        AtDispatchLevel raised;
        EXPECT_EQ(WaitClientDeliveries(&client_), 0u);
    }
    const ULONGLONG start = ntemu::Now();
    // At the normal level the call does wait, but gives up with 0 after no less than 750 ms.
    EXPECT_EQ(WaitClientDeliveries(&client_), 0u);
    EXPECT_GE(ntemu::Now() - start, 750 * Ms);
    // With the count back at 0 the same call succeeds, and TearDown expects 0 as well.
    client_.PendingDeliveries = 0;
    EXPECT_EQ(WaitClientDeliveries(&client_), 1u);
}

} // namespace
