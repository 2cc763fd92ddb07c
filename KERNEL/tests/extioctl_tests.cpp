// Tests of the extension request table: order of handlers, claims, removal,
// and removal while a request runs in the handler.
#include "kernel_test.h"
#include "extioctl.h"

#include <atomic>
#include <vector>

namespace {

// Registers small handlers under control codes, sends requests through DispatchExtIoctl and checks
// which handlers ran, which result came back and what information value was reported. The template
// handlers append their Id to the shared calls vector, so its order is the order in which the
// table asked them. The fixture creates the table before each test and frees it afterwards, then
// looks for pool blocks left behind. The removal test uses two events instead, to hold a request
// inside a handler while a second thread unregisters it.
constexpr ULONG ReadParameter = 0xC210E048;

// What the handlers saw, in call order.
std::vector<int> calls;

// Each set of template arguments gives a separate plain function, so handlers can be told apart
// without a context argument. Handler<1, true, 0> logs 1, claims the request, reports 101 and
// returns 0.
template <int Id, bool Claims, LONG Result>
LONG Handler(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG_PTR information, PULONG claimed) {
    calls.push_back(Id);
    if (Claims) {
        *claimed = 1;
        *information = 100 + Id;
    }
    return Result;
}

class ExtIoctlTest : public KernelTest {
protected:
    void SetUp() override {
        // The vector outlives a single test, so entries of the previous one must go first.
        calls.clear();
        ASSERT_EQ(CreateExtIoctlTable(), 1u);
    }
    void TearDown() override {
        // The table goes before the leak check because it and any handlers still in it are pool
        // blocks too. Tests that have already freed the table reach this call a second time, so
        // freeing must accept a missing table.
        FreeExtIoctlTable();
        EXPECT_TRUE(NoServiceBlocksLeft());
    }
    LONG Dispatch(ULONG code) {
        // A nonzero start value proves that the dispatcher clears the length itself: a test that
        // expects 0 would otherwise read 0xDEAD.
        information_ = 0xDEAD;
        return DispatchExtIoctl(code, buffer_, sizeof(buffer_), buffer_, sizeof(buffer_), &information_);
    }

    UCHAR buffer_[16] = {};
    ULONG_PTR information_ = 0;
};

TEST_F(ExtIoctlTest, CodesMapToTheirListNumbers) {
    EXPECT_EQ(ExtIoctlIndex(0xC210E040), 0);
    EXPECT_EQ(ExtIoctlIndex(0xC210E044), 1);
    // Codes step by 4, since the low two bits of a Windows control code hold the transfer method:
    // 0xC210E05C lies 0x1C = 28 above the first code, and 28 / 4 = 7.
    EXPECT_EQ(ExtIoctlIndex(0xC210E05C), 7);
    // A code above the last usable list still gets its number, not -1, so callers have to check
    // the upper bound themselves.
    EXPECT_EQ(ExtIoctlIndex(0xC210E060), 8);
    EXPECT_EQ(ExtIoctlIndex(0xC210E03C), -1);
}

TEST_F(ExtIoctlTest, LaterRegisteredHandlerIsAskedFirstAndTheFirstClaimWins) {
    TExtIoctlHandler* earlier = RegisterExtIoctl(ReadParameter, Handler<1, true, 0>);
    TExtIoctlHandler* later = RegisterExtIoctl(ReadParameter, Handler<2, false, 5>);
    ASSERT_NE(earlier, nullptr);
    ASSERT_NE(later, nullptr);
    // Handler 2 is asked first and returns 5 without a claim, so the search goes on to handler 1,
    // whose claim decides both the result and the length.
    EXPECT_EQ(Dispatch(ReadParameter), 0);
    EXPECT_EQ(calls, (std::vector<int>{2, 1}));
    EXPECT_EQ(information_, 101u);

    calls.clear();
    TExtIoctlHandler* claimer = RegisterExtIoctl(ReadParameter, Handler<3, true, 7>);
    EXPECT_EQ(Dispatch(ReadParameter), 7);
    EXPECT_EQ(calls, (std::vector<int>{3}));
    UnregisterExtIoctl(claimer);
    UnregisterExtIoctl(later);
    UnregisterExtIoctl(earlier);
}

TEST_F(ExtIoctlTest, RequestNoHandlerClaimsGivesTheLastResultAndNoData) {
    TExtIoctlHandler* a = RegisterExtIoctl(ReadParameter, Handler<1, false, 9>);
    TExtIoctlHandler* b = RegisterExtIoctl(ReadParameter, Handler<2, false, 4>);
    // The order is 2, then 1, so the 4 of the first answer is replaced by the 9 of the second.
    EXPECT_EQ(Dispatch(ReadParameter), 9);
    EXPECT_EQ(information_, 0u);
    UnregisterExtIoctl(a);
    UnregisterExtIoctl(b);
}

TEST_F(ExtIoctlTest, EmptyListUnknownCodeAndMissingTableGiveOne) {
    TExtIoctlHandler* handler = RegisterExtIoctl(0xC210E040, Handler<1, true, 0>);
    EXPECT_EQ(Dispatch(0xC210E044), 1);
    EXPECT_EQ(information_, 0u);
    EXPECT_EQ(Dispatch(0xC210E060), 1);
    // The handler goes before the table, because freeing the table also frees the handlers in it
    // and would leave this pointer dangling.
    UnregisterExtIoctl(handler);
    FreeExtIoctlTable();
    EXPECT_EQ(Dispatch(0xC210E040), 1);
    EXPECT_EQ(information_, 0u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ExtIoctlTest, RemovingTheMiddleHandlerKeepsTheOthersInOrder) {
    TExtIoctlHandler* first = RegisterExtIoctl(ReadParameter, Handler<1, false, 1>);
    TExtIoctlHandler* middle = RegisterExtIoctl(ReadParameter, Handler<2, false, 1>);
    TExtIoctlHandler* last = RegisterExtIoctl(ReadParameter, Handler<3, false, 1>);
    // The middle entry is neither head nor tail, so its newer neighbour has to be linked to its
    // older one.
    UnregisterExtIoctl(middle);
    Dispatch(ReadParameter);
    EXPECT_EQ(calls, (std::vector<int>{3, 1}));

    calls.clear();
    UnregisterExtIoctl(last); // the head moves on
    Dispatch(ReadParameter);
    EXPECT_EQ(calls, (std::vector<int>{1}));
    UnregisterExtIoctl(first);
}

TEST_F(ExtIoctlTest, RegistrationIsRefusedForBadCodesAndNullRoutines) {
    EXPECT_EQ(RegisterExtIoctl(0xC210E060, Handler<1, true, 0>), nullptr);
    EXPECT_EQ(RegisterExtIoctl(0xC210E03C, Handler<1, true, 0>), nullptr);
    EXPECT_EQ(RegisterExtIoctl(ReadParameter, nullptr), nullptr);
    ntemu::PoolFailAllocationsOfTag(DDK_POOL_TAG);
    EXPECT_EQ(RegisterExtIoctl(ReadParameter, Handler<1, true, 0>), nullptr);
    // Cleared before the last check, so that the refusal there comes from the missing table and
    // not from the failing pool.
    ntemu::PoolClearFailureInjection();
    FreeExtIoctlTable();
    EXPECT_EQ(RegisterExtIoctl(ReadParameter, Handler<1, true, 0>), nullptr);
}

TEST_F(ExtIoctlTest, HandlersLeftAtTheEndAreFreedWithTheTable) {
    RegisterExtIoctl(0xC210E040, Handler<1, true, 0>);
    RegisterExtIoctl(0xC210E05C, Handler<2, true, 0>);
    // TearDown frees the table and finds no block left.
}

// A card that goes away removes its handler while a client's request may be
// running in it; the removal must wait for that request, and no later
// request may reach the handler.
KEVENT handlerEntered;
KEVENT handlerMayReturn;
std::atomic<int> blockingCalls{0};

LONG BlockingHandler(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG_PTR information, PULONG claimed) {
    ++blockingCalls;
    KeSetEvent(&handlerEntered, 0, FALSE);
    KeWaitForSingleObject(&handlerMayReturn, Executive, KernelMode, FALSE, nullptr);
    *claimed = 1;
    *information = 0;
    return 0;
}

TEST_F(ExtIoctlTest, RemovalWaitsForTheRequestRunningInTheHandlerAndStopsLaterOnes) {
    // Notification events stay signalled once set, so a handler that enters before the test starts
    // to wait is not missed.
    KeInitializeEvent(&handlerEntered, NotificationEvent, FALSE);
    KeInitializeEvent(&handlerMayReturn, NotificationEvent, FALSE);
    blockingCalls = 0;
    TExtIoctlHandler* handler = RegisterExtIoctl(ReadParameter, BlockingHandler);
    ASSERT_NE(handler, nullptr);

    ntemu::EmulatedThread client(
        nullptr,
        [&] {
            ULONG_PTR information;
            DispatchExtIoctl(ReadParameter, nullptr, 0, nullptr, 0, &information);
        },
        "client");
    // Removal may start only once the request is inside the handler; an earlier removal would find
    // nothing to wait for.
    KeWaitForSingleObject(&handlerEntered, Executive, KernelMode, FALSE, nullptr);

    std::atomic<bool> removed{false};
    ntemu::EmulatedThread removal(
        nullptr,
        [&] {
            UnregisterExtIoctl(handler);
            removed = true;
        },
        "card removal");
    LARGE_INTEGER a_while;
    a_while.QuadPart = -100 * 10000LL; // 100 ms of machine time
    KeDelayExecutionThread(KernelMode, FALSE, &a_while);
    EXPECT_FALSE(removed) << "the handler was removed while a request ran in it";

    // This has to come before the joins: the client waits for this event and the removal waits for
    // the client.
    KeSetEvent(&handlerMayReturn, 0, FALSE);
    client.join();
    removal.join();
    EXPECT_TRUE(removed);
    // The result 1 is that of an empty list, and the call count shows that this second request did
    // not enter the handler.
    EXPECT_EQ(Dispatch(ReadParameter), 1);
    EXPECT_EQ(blockingCalls, 1);
}

} // namespace
