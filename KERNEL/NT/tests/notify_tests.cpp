// Tests of client notification: user threads registered through the
// driver-wide device are told before and after a card change by a user-mode
// APC at their alertable wait, and the driver waits for their
// acknowledgements at most 5 seconds of the machine's clock.
#include "card_test.h"

#include "notify.h"
#include "sysioctl.h"

#include <atomic>
#include <thread>

namespace {

// Clock readings and intervals are in units of 100 ns, so 10,000,000 of them make one second, and
// 5 * kSecond is 50,000,000.
constexpr ULONGLONG kSecond = 10'000'000ULL;

// One notified client: a user thread with its own handle on the driver-wide
// device, waiting alertably until told to end.
struct NotifiedClient {
    // How a client reacts inside its notice routine. FirstLateThenNever answers only its first
    // notice, after 6 seconds; CloseHandleOnBefore never acknowledges but gives up its handle
    // instead.
    enum class Answer { Always, Twice, Never, FirstLateThenNever, CloseHandleOnBefore };

    Answer answer = Answer::Always;
    std::atomic<bool> registered{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> endThread{false};
    std::vector<ULONG> codes; // written by the client's thread only
    std::atomic<int> notices{0};
    UserHandle sys = 0;
    ULONG handle = 0;

    // The notice routine gets no pointer to its client, only the code, so it finds the client
    // through this per-thread pointer. Run must set it before registering, since a notice may come
    // at any alertable wait after that.
    static thread_local NotifiedClient* current;

    void Acknowledge() {
        IO_STATUS_BLOCK iosb{};
        ULONG word = handle;
        ntdll::NtDeviceIoControlFile(sys, 0, nullptr, nullptr, &iosb, IOCTL_SYS_ACK_NOTIFICATION, &word,
                                     sizeof(word), nullptr, 0);
    }

    // Runs on the client's own thread, from within the alertable delay in Run, which is why codes
    // needs no lock while it is appended to.
    static VOID Routine(PVOID code, PVOID, PVOID) {
        NotifiedClient* client = current;
        client->codes.push_back(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(code)));
        const int notice = ++client->notices;
        switch (client->answer) {
        case Answer::Always:
            client->Acknowledge();
            break;
        case Answer::Twice:
            client->Acknowledge();
            client->Acknowledge();
            break;
        case Answer::Never:
            break;
        case Answer::FirstLateThenNever:
            if (notice == 1) {
                LARGE_INTEGER late;
                // Negative means relative: 60,000,000 units, one second past the driver's limit of
                // 5 seconds. The delay is not alertable, so a second notice cannot nest inside
                // this one and is taken only once Run waits alertably again.
                late.QuadPart = -static_cast<LONGLONG>(6 * kSecond);
                ntdll::NtDelayExecution(FALSE, &late);
                client->Acknowledge();
            }
            break;
        case Answer::CloseHandleOnBefore:
            if (reinterpret_cast<ULONG_PTR>(code) == NOTIFY_BEFORE_CARD_CHANGE && client->sys) {
                ntdll::NtClose(client->sys);
                // Cleared so that neither a later notice nor the end of Run closes the same handle
                // twice.
                client->sys = 0;
            }
            break;
        }
    }

    void Run() {
        current = this;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\??\\hcx824Sys000");
        IO_STATUS_BLOCK iosb{};
        if (!NT_SUCCESS(ntdll::NtCreateFile(&sys, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE,
                                            &iosb, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0)))
            return;
        ULONG routine = ntdll::UserRoutineAddress(&NotifiedClient::Routine);
        ntdll::NtDeviceIoControlFile(sys, 0, nullptr, nullptr, &iosb, IOCTL_SYS_REGISTER_CLIENT, &routine,
                                     sizeof(routine), &handle, sizeof(handle));
        registered = true;
        // Two ways out: stop closes the handle on leaving, while endThread alone ends the thread
        // with its handle, and so its registration, still open.
        while (!stop && !endThread) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10'000; // 1 ms, alertable: the notices come here
            ntdll::NtDelayExecution(TRUE, &interval);
        }
        if (stop && sys)
            ntdll::NtClose(sys);
    }
};

thread_local NotifiedClient* NotifiedClient::current = nullptr;

class NotifyTest : public CardLifeTest {
protected:
    // The order matters. The flags must be set first because clearing threads_ joins the threads,
    // and a client loops until it is told to end; the base class then tears down with no client
    // still running.
    void TearDown() override {
        for (auto& client : clients_)
            client->stop = true;
        threads_.clear();
        CardLifeTest::TearDown();
    }

    // Starts a client in the one user process they share, made at the first call, and returns once
    // the client has registered. The client is held by unique_ptr so that the returned reference
    // and the pointer used by its thread stay valid when clients_ grows.
    NotifiedClient& StartClient(NotifiedClient::Answer answer = NotifiedClient::Answer::Always) {
        if (!process_)
            process_ = ntemu::CreateUserProcess({});
        clients_.push_back(std::make_unique<NotifiedClient>());
        NotifiedClient* client = clients_.back().get();
        client->answer = answer;
        threads_.emplace_back(
            process_, [client] { client->Run(); }, "client");
        while (!client->registered) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10'000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        return *client;
    }

    // Lets the clients' threads run until they are idle again.
    static void Settle() {
        LARGE_INTEGER interval;
        // 10 ms, about ten rounds of a client's 1 ms wait.
        interval.QuadPart = -100'000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    std::vector<std::unique_ptr<NotifiedClient>> clients_;
    std::vector<ntemu::EmulatedThread> threads_;
};

TEST_F(NotifyTest, WithNoClientTheBroadcastSucceedsAtOnce) {
    const ULONGLONG before = ntemu::Now();
    EXPECT_EQ(BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE), STATUS_SUCCESS);
    // Exact equality: the clock must not advance at all, so even a short wait would fail the test.
    EXPECT_EQ(ntemu::Now(), before);
}

TEST_F(NotifyTest, AClientIsToldBeforeAndAfterACardStartAndRemovalAtItsAlertableWait) {
    NotifiedClient& client = StartClient();
    Plug();
    const ULONGLONG before = ntemu::Now();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    EXPECT_LT(ntemu::Now() - before, 5 * kSecond) << "every notice was acknowledged";
    Pull(0);
    Settle();
    // 0 is the notice before a change and 1 the one after it; the card start gives the first pair
    // and the removal the second.
    EXPECT_EQ(client.codes, (std::vector<ULONG>{0, 1, 0, 1}));
}

TEST_F(NotifyTest, ABroadcastWaitsFiveSecondsForAClientThatNeverAcknowledges) {
    NotifiedClient& answering = StartClient();
    NotifiedClient& silent = StartClient(NotifiedClient::Answer::Never);
    const ULONGLONG before = ntemu::Now();
    EXPECT_EQ(BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE), STATUS_UNSUCCESSFUL);
    const ULONGLONG waited = ntemu::Now() - before;
    EXPECT_GE(waited, 5 * kSecond);
    // Allows a tenth of a second of slack, so the wait must last from 50,000,000 to just under
    // 51,000,000 units.
    EXPECT_LT(waited, 5 * kSecond + kSecond / 10);
    Settle();
    EXPECT_EQ(answering.codes, std::vector<ULONG>{0});
    EXPECT_EQ(silent.codes, std::vector<ULONG>{0});
}

TEST_F(NotifyTest, ARepeatedAcknowledgementCountsOnce) {
    // Two clients and two acknowledgements, both from the same client. If the driver merely
    // counted answers, these would stand in for the silent client and the broadcast would end
    // early with success.
    StartClient(NotifiedClient::Answer::Twice);
    StartClient(NotifiedClient::Answer::Never);
    const ULONGLONG before = ntemu::Now();
    EXPECT_EQ(BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE), STATUS_UNSUCCESSFUL);
    EXPECT_GE(ntemu::Now() - before, 5 * kSecond) << "the silent client was still waited for";
}

TEST_F(NotifyTest, ALateAcknowledgementDoesNotCountForTheNextBroadcast) {
    StartClient();
    // The first broadcast gives up at about 5 seconds and the late answer is sent at about 6, one
    // second into the second broadcast. Counted there, it would complete the answers together with
    // the prompt client's, and the wait would end well short of 5 seconds.
    NotifiedClient& late = StartClient(NotifiedClient::Answer::FirstLateThenNever);
    EXPECT_EQ(BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE), STATUS_UNSUCCESSFUL);
    // The late answer to the first notice comes while the second broadcast waits.
    const ULONGLONG before = ntemu::Now();
    EXPECT_EQ(BroadcastNotification(NOTIFY_AFTER_CARD_CHANGE), STATUS_UNSUCCESSFUL);
    EXPECT_GE(ntemu::Now() - before, 5 * kSecond);
    Settle();
    EXPECT_EQ(late.codes, (std::vector<ULONG>{0, 1}));
}

TEST_F(NotifyTest, AClientWhoseThreadEndedIsDroppedAndTheOthersAreStillTold) {
    NotifiedClient& gone = StartClient();
    gone.endThread = true;
    threads_.front() = ntemu::EmulatedThread(); // joins: the thread has ended, its handle stays open
    NotifiedClient& staying = StartClient();
    // The ended thread still counts here, because its open handle keeps it registered; the
    // broadcast is what drops it.
    EXPECT_EQ(TheDriverRecord->NotifyClientCount, 2);
    EXPECT_EQ(BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(staying.codes, std::vector<ULONG>{0});
    EXPECT_TRUE(gone.codes.empty());
    EXPECT_EQ(TheDriverRecord->NotifyClientCount, 1);
}

TEST_F(NotifyTest, ClosingTheRegisteringHandleRemovesOnlyItsOwnRegistration) {
    NotifiedClient& first = StartClient();
    StartClient();
    EXPECT_EQ(TheDriverRecord->NotifyClientCount, 2);
    first.stop = true;
    // Joining guarantees that the client has closed its handle before the count is read.
    threads_.front() = ntemu::EmulatedThread();
    EXPECT_EQ(TheDriverRecord->NotifyClientCount, 1);
    ASSERT_NE(TheDriverRecord->NotifyClients, nullptr);
}

TEST_F(NotifyTest, UnregisteringTheLastClientDestroysTheListAndTheNextRegistrationMakesANewOne) {
    NotifiedClient& client = StartClient();
    ASSERT_NE(TheDriverRecord->NotifyClients, nullptr);
    // The result is 0 here and also for the stale handle below, so the list and the count are what
    // show the effect.
    EXPECT_EQ(UnregisterNotifyClient(client.handle), 0u);
    EXPECT_EQ(TheDriverRecord->NotifyClients, nullptr);
    EXPECT_EQ(TheDriverRecord->NotifyClientCount, 0);
    // An unknown or stale handle changes nothing.
    EXPECT_EQ(UnregisterNotifyClient(client.handle), 0u);
    StartClient();
    EXPECT_NE(TheDriverRecord->NotifyClients, nullptr);
    EXPECT_EQ(TheDriverRecord->NotifyClientCount, 1);
}

TEST_F(NotifyTest, HandlesGivenToClientsAreNotKernelAddresses) {
    NotifiedClient& client = StartClient();
    ASSERT_NE(client.handle, 0u);
    PVOID item = FirstPoolItem(TheDriverRecord->NotifyClients);
    EXPECT_NE(static_cast<ULONG_PTR>(client.handle), reinterpret_cast<ULONG_PTR>(item));
    // Also rules out a truncated address: an item at 0xFFFFF80012345678 must not yield the handle
    // 0x12345678.
    EXPECT_NE(client.handle, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(item)));
}

// The manager polls the driver-wide device every 40 ms without registering;
// the wave library's client closes its handle when told a card goes.
TEST_F(NotifyTest, ACardPulledWhileClientsPollAndCloseLeavesNoRequestPendingAndNoPool) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // Started after the insertion, so the removal gives this client its first notice.
    StartClient(NotifiedClient::Answer::CloseHandleOnBefore);
    std::atomic<bool> polling{true};
    std::atomic<int> polls{0};
    // The lambda holds references to polling and polls, so this thread must be joined before the
    // test returns.
    threads_.emplace_back(process_, [&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        while (polling) {
            CardStatusBlock block{};
            IO_STATUS_BLOCK iosb{};
            Control(sys, IOCTL_SYS_GET_CARD_STATES, nullptr, 0, &block, sizeof(block), &iosb);
            ++polls;
            LARGE_INTEGER interval;
            interval.QuadPart = -400'000; // 40 ms
            ntdll::NtDelayExecution(FALSE, &interval);
        }
        ntdll::NtClose(sys);
    });
    LARGE_INTEGER interval;
    // 200 ms, used before and after the removal: about five polls each time, some ten in all,
    // which satisfies the check for more than 5.
    interval.QuadPart = -2'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    const ULONGLONG before = ntemu::Now();
    Pull(0);
    EXPECT_LT(ntemu::Now() - before, 5 * kSecond) << "a client that closed its handle is not waited for";
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    polling = false;
    for (auto& client : clients_)
        client->stop = true;
    // Joins the poller and the client, whose handles are closed by then, before their process is
    // ended and the driver unloaded.
    threads_.clear();
    EXPECT_GT(polls.load(), 5);
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
    ntemu::EndProcess(process_);
    process_ = nullptr;
    ASSERT_EQ(Unload(), STATUS_SUCCESS);
    EXPECT_TRUE(NothingLeftBehind());
}

} // namespace
