// Tests of the mutex, spin-lock and IrqlLock objects and of register writes
// under the card's interrupt lock.
#include "kernel_test.h"
#include "cardobj.h"
#include "NT/driverrec.h"

#include <ntemu/interrupts.h>

#include <atomic>

namespace {

using LockTest = KernelTest;

TEST_F(LockTest, IrqlLockRunsAtDispatchLevelAndGivesTheCallersIrqlBack) {
    PIRQL_LOCK lock = nullptr;
    ASSERT_EQ(NewIrqlLock(&lock), 1u);
    // LockWord is 0 while the lock is free and 1 while it is held, so it is read before, during
    // and after the hold.
    EXPECT_EQ(lock->LockWord, 0);

    AcquireIrqlLock(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock->LockWord, 1);
    ReleaseIrqlLock(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock->LockWord, 0);

    {
        // The same pair again with the caller already raised: a release that went to PASSIVE_LEVEL
        // whatever the caller's level would pass the first half and fail here.
        AtDispatchLevel dispatch;
        AcquireIrqlLock(lock);
        ReleaseIrqlLock(lock);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    }
    FreeIrqlLock(&lock);
    EXPECT_EQ(lock, nullptr);
    EXPECT_TRUE(NoServiceBlocksLeft());
}

// A release that reads the saved IRQL after freeing the lock word picks up
// the next holder's IRQL: the passive thread would stay at DISPATCH_LEVEL,
// or the DPC-level thread would drop to PASSIVE_LEVEL.
TEST_F(LockTest, EachIrqlLockHolderReturnsToItsOwnIrqlUnderContention) {
    PIRQL_LOCK lock = nullptr;
    ASSERT_EQ(NewIrqlLock(&lock), 1u);
    // The window between freeing the lock word and reading the saved IRQL is a few instructions
    // wide, so it takes many rounds for the other thread to land in it.
    constexpr int rounds = 200000;
    std::atomic<int> wrongIrql{0};
    std::atomic<bool> go{false};
    auto contend = [&](KIRQL callerIrql) {
        KIRQL old;
        // Raised before the wait for go, so that the first acquire already saves DISPATCH_LEVEL.
        // The old level is not needed, since the end of the body lowers to PASSIVE_LEVEL by name.
        if (callerIrql == DISPATCH_LEVEL)
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Both threads spin here until both exist; otherwise the first could run many of its
        // rounds without contention.
        while (!go)
            YieldProcessor();
        for (int round = 0; round < rounds; ++round) {
            AcquireIrqlLock(lock);
            ReleaseIrqlLock(lock);
            // One wrong level ends the loop, because each later acquire would save that level as
            // the caller's own. wrongIrql therefore counts threads that went wrong, at most 2, and
            // not rounds.
            if (KeGetCurrentIrql() != callerIrql) {
                ++wrongIrql;
                break;
            }
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            KeLowerIrql(PASSIVE_LEVEL);
    };
    {
        // The inner block destroys both thread objects before wrongIrql is read and the lock is
        // freed; both steps rely on the thread bodies having ended by then.
        ntemu::EmulatedThread passive(
            nullptr, [&] { contend(PASSIVE_LEVEL); }, "passive holder");
        ntemu::EmulatedThread dispatch(
            nullptr, [&] { contend(DISPATCH_LEVEL); }, "dispatch holder");
        go = true;
    }
    EXPECT_EQ(wrongIrql, 0);
    FreeIrqlLock(&lock);
}

TEST_F(LockTest, IrqlLockKeepsHoldersApart) {
    PIRQL_LOCK lock = nullptr;
    ASSERT_EQ(NewIrqlLock(&lock), 1u);
    constexpr int rounds = 50000;
    long counter = 0; // deliberately not atomic: only the lock protects it
    auto add = [&] {
        for (int round = 0; round < rounds; ++round) {
            AcquireIrqlLock(lock);
            // Read and write-back are separate steps, so two holders at once would lose additions:
            // both read 41, both store 42, and the total ends below 100000.
            counter = counter + 1;
            ReleaseIrqlLock(lock);
        }
    };
    {
        ntemu::EmulatedThread first(nullptr, add, "adder 1");
        ntemu::EmulatedThread second(nullptr, add, "adder 2");
    }
    EXPECT_EQ(counter, 2L * rounds);
    FreeIrqlLock(&lock);
}

TEST_F(LockTest, SpinLockObjectGivesTheCallersIrqlBack) {
    // Unlike the mutex and IrqlLock creators, which return 1 or 0 and fill a pointer, this one
    // returns the object itself, or null on failure.
    PSPIN_LOCK_OBJECT spinLock = CreateSpinLockObject();
    ASSERT_NE(spinLock, nullptr);
    AcquireSpinLockObject(spinLock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(spinLock->OldIrql, PASSIVE_LEVEL);
    ReleaseSpinLockObject(spinLock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    FreeSpinLockObject(&spinLock);
    EXPECT_EQ(spinLock, nullptr);
    EXPECT_TRUE(NoServiceBlocksLeft());
}

TEST_F(LockTest, MutexObjectIsOwnedBetweenWaitAndRelease) {
    PKMUTEX mutex = nullptr;
    ASSERT_EQ(CreateMutexObject(&mutex), 1u);
    // The state of a kernel mutex is 1 while it is free and 0 while it is owned.
    EXPECT_EQ(KeReadStateMutex(mutex), 1);
    WaitMutexObject(mutex);
    EXPECT_EQ(KeReadStateMutex(mutex), 0);
    ReleaseMutexObject(mutex);
    EXPECT_EQ(KeReadStateMutex(mutex), 1);
    // Both calls accept null and must return without waiting or faulting.
    WaitMutexObject(nullptr);
    ReleaseMutexObject(nullptr);
    FreeMutexObject(&mutex);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_TRUE(NoServiceBlocksLeft());
}

TEST_F(LockTest, LockObjectsReportAnExhaustedPool) {
    ntemu::PoolFailAllocationsOfTag(DDK_POOL_TAG);
    // The pointer starts as a non-null dummy, so the null check below proves that a failed
    // creation clears it. The IrqlLock is checked in the same way.
    PKMUTEX mutex = reinterpret_cast<PKMUTEX>(1);
    EXPECT_EQ(CreateMutexObject(&mutex), 0u);
    EXPECT_EQ(mutex, nullptr);
    PIRQL_LOCK lock = reinterpret_cast<PIRQL_LOCK>(1);
    EXPECT_EQ(NewIrqlLock(&lock), 0u);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(CreateSpinLockObject(), nullptr);
    // Injection is switched off again so that allocations made after this test do not fail.
    ntemu::PoolClearFailureInjection();
}

// ---- register writes under the interrupt lock ---------------------------------------------

class InterruptSyncTest : public KernelTest {
protected:
    static constexpr ULONG Vector = 0x41;
    static constexpr KIRQL DeviceIrql = 6;

    void SetUp() override {
        // The lock is initialised before Connect hands it to IoConnectInterrupt. InterruptObject
        // stays null until then, which is how TearDown knows whether there is anything to
        // disconnect.
        KeInitializeSpinLock(&record_.InterruptLock);
        card_.CardRecord = &record_;
    }
    void TearDown() override {
        if (record_.InterruptObject)
            IoDisconnectInterrupt(record_.InterruptObject);
    }
    void Connect() {
        ASSERT_EQ(IoConnectInterrupt(&record_.InterruptObject, Isr, this, &record_.InterruptLock, Vector,
                                     DeviceIrql, DeviceIrql, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
    }
    // Reads the register pair as the card's interrupt routine would.
    static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
        auto* self = static_cast<InterruptSyncTest*>(context);
        // The writer changes both values as one step under the interrupt lock, so unequal values
        // mean the routine ran between the two stores.
        if (self->shadow_ != self->register_)
            ++self->tornReads_;
        // The interrupt is level-sensitive: with its line still asserted it would be delivered
        // again as soon as the routine returned.
        ntemu::DeassertInterruptLine(Vector);
        return TRUE;
    }

    CardRecord record_{};
    TCardObject card_{};
    volatile ULONG register_ = 0;
    ULONG shadow_ = 0;
    std::atomic<int> tornReads_{0};
};

TEST_F(InterruptSyncTest, WriteWithoutConnectedInterruptGoesStraightToShadowAndRegister) {
    RegisterWriteRecord write{&register_, &shadow_, 0x1234};
    EXPECT_TRUE(SyncWithInterrupt(&card_, &write));
    EXPECT_EQ(shadow_, 0x1234u);
    EXPECT_EQ(register_, 0x1234u);
    EXPECT_FALSE(SyncWithInterrupt(&card_, nullptr));
}

TEST_F(InterruptSyncTest, WriteWithConnectedInterruptNeverShowsTheRoutineAHalfWrittenPair) {
    Connect();
    constexpr ULONG rounds = 20000;
    std::atomic<bool> done{false};
    ntemu::EmulatedThread device(
        nullptr,
        [&] {
            while (!done)
                ntemu::AssertInterruptLine(Vector);
        },
        "interrupting device");
    // Each value differs from the one before, so a half-done write shows: shadow 5 beside register
    // 4, for example. Writing a constant would hide it.
    for (ULONG value = 1; value <= rounds; ++value) {
        RegisterWriteRecord write{&register_, &shadow_, value};
        ASSERT_TRUE(SyncWithInterrupt(&card_, &write));
    }
    done = true;
    // Joined before the final reads and before TearDown disconnects the interrupt, so the device
    // no longer asserts the line or uses the locals it captured.
    device.join();
    EXPECT_EQ(register_, rounds);
    EXPECT_EQ(shadow_, rounds);
    EXPECT_EQ(tornReads_, 0);
}

} // namespace
