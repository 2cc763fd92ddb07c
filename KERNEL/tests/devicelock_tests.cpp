// Tests of the driver-wide device lock with card reservations: a wave request
// that waits aside the lock lets only other cards' requests in, and a wait
// that may not let the lock go holds it throughout (virtual clock).
#include "kernel_test.h"
#include "cardobj.h"
#include "NT/driverrec.h"

#include <atomic>
#include <memory>

namespace {

class DeviceLockTest : public KernelTest {
protected:
    void SetUp() override {
        InitDeviceLock(&driver_);
        TheDriverRecord = &driver_;
        for (int i = 0; i < 2; ++i) {
            cards_[i] = std::make_unique<TCardObject>();
            cards_[i]->CardRecord = &records_[i];
        }
    }
    void TearDown() override { TheDriverRecord = nullptr; }

    DriverRecord driver_{};
    CardRecord records_[2]{};
    std::unique_ptr<TCardObject> cards_[2];
};

// A holder waits 100 ms on card 0; meanwhile (the test kernel's timer steps
// are 15.625 ms) another request takes the lock. It gets the lock during
// the wait only when the holder is a request of card 0 alone, holding the lock
// once at PASSIVE_LEVEL, and the other request is not one of card 0 or of
// every card.
TEST_F(DeviceLockTest, OnlyAnotherCardsRequestGoesOnWhileACardsRequestWaitsAsideTheLock) {
    struct Case {
        const char* what;
        int holderScope; // -1: every card
        bool holdsTwice;
        bool atDispatch;
        bool poll; // the wait of PollDelayWithCardReserved
        int otherScope;
        bool otherGoesOn;
    };
    const Case cases[] = {
        {"another card's request", 0, false, false, false, 1, true},
        {"another card's request, polling wait", 0, false, false, true, 1, true},
        {"a request of the same card", 0, false, false, false, 0, false},
        {"a request on every card", 0, false, false, false, -1, false},
        {"the holder is a request on every card", -1, false, false, false, 1, false},
        {"the holder is a request of the other card", 1, false, false, false, 1, false},
        {"the holder holds the lock twice", 0, true, false, false, 1, false},
        {"the holder waits at DISPATCH_LEVEL", 0, false, true, false, 1, false},
    };
    const auto scope = [&](int index) { return index < 0 ? nullptr : &records_[index]; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> waiting{false};
        std::atomic<ULONGLONG> waitEnded{0}, released{0}, otherTook{0};
        std::atomic<bool> ownedAfterWait{false};
        // The test's own steps run as an emulated thread too, so that the
        // virtual clock counts their waits.
        ntemu::EmulatedThread steps(nullptr, [&] {
            ntemu::EmulatedThread holder(
                nullptr,
                [&] {
                    AcquireDeviceLock(scope(c.holderScope));
                    if (c.holdsTwice)
                        AcquireDeviceLock(scope(c.holderScope));
                    waiting = true;
                    if (c.atDispatch) {
                        AtDispatchLevel dispatch;
                        DelayWithCardReserved(cards_[0].get(), 100);
                    } else if (c.poll) {
                        PollDelayWithCardReserved(cards_[0].get(), 100);
                    } else {
                        DelayWithCardReserved(cards_[0].get(), 100);
                    }
                    waitEnded = KeQueryInterruptTime();
                    // The holder has the lock again: its state is its own.
                    ownedAfterWait = driver_.DeviceLockOwner == KeGetCurrentThread() && KeReadStateMutex(&driver_.DeviceLock) <= 0;
                    if (c.holdsTwice)
                        ReleaseDeviceLock();
                    released = KeQueryInterruptTime();
                    ReleaseDeviceLock();
                },
                "holder");
            while (!waiting)
                PollDelayMs(1);
            PollDelayMs(1); // the holder is in its wait now
            ntemu::EmulatedThread other(
                nullptr,
                [&] {
                    AcquireDeviceLock(scope(c.otherScope));
                    otherTook = KeQueryInterruptTime();
                    ReleaseDeviceLock();
                },
                "other request");
        }, "test steps");
        steps.join();
        EXPECT_TRUE(ownedAfterWait);
        if (c.otherGoesOn)
            EXPECT_LT(otherTook.load(), waitEnded.load()) << "the other request waited for the holder";
        else
            EXPECT_GE(otherTook.load(), released.load()) << "the other request got in during the wait";
        // Nothing stays reserved or held.
        EXPECT_EQ(driver_.DeviceLockOwner, nullptr);
        EXPECT_EQ(driver_.DeviceLockDepth, 0);
        for (const DeviceLockReservation& reservation : driver_.Reservations)
            EXPECT_EQ(reservation.Card, nullptr);
        EXPECT_EQ(KeReadStateMutex(&driver_.DeviceLock), 1);
    }
}

// Two cards' requests wait aside the lock at the same time; a request on
// every card gets in only once both have let it go for good.
TEST_F(DeviceLockTest, ARequestOnEveryCardWaitsForEveryReservation) {
    std::atomic<int> waiting{0};
    std::atomic<ULONGLONG> lastRelease{0}, everyCardTook{0};
    const auto holder = [&](int card, ULONG milliseconds) {
        return [&, card, milliseconds] {
            AcquireDeviceLock(&records_[card]);
            ++waiting;
            DelayWithCardReserved(cards_[card].get(), milliseconds);
            ULONGLONG now = KeQueryInterruptTime();
            if (now > lastRelease)
                lastRelease = now;
            ReleaseDeviceLock();
        };
    };
    ntemu::EmulatedThread steps(nullptr, [&] {
        ntemu::EmulatedThread first(nullptr, holder(0, 20), "card 0's request");
        ntemu::EmulatedThread second(nullptr, holder(1, 60), "card 1's request");
        while (waiting < 2)
            PollDelayMs(1);
        ntemu::EmulatedThread everyCard(
            nullptr,
            [&] {
                AcquireDeviceLock(nullptr);
                everyCardTook = KeQueryInterruptTime();
                ReleaseDeviceLock();
            },
            "request on every card");
    }, "test steps");
    steps.join();
    EXPECT_GE(everyCardTook.load(), lastRelease.load());
    EXPECT_GE(lastRelease.load(), 60ULL * 10000) << "card 1's request waited its 60 ms";
}

} // namespace
