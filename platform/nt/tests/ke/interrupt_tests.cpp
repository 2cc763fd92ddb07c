// Interrupt objects and lines: service routines run at their IRQL under
// their lock when a device asserts a line, shared vectors, storms,
// disconnection and synchronisation with the service routine.
#include "kernel_fixture.h"

#include <ntemu/interrupts.h>

#include <vector>

using InterruptTest = KernelTest;

namespace {

// Line shared by the tests here that drive one vector; tests with other lines overwrite
// Device::vector after SetUpDevice and before connecting.
constexpr ULONG kVector = 0x51;
// Must lie above DISPATCH_LEVEL, since a connection at DISPATCH_LEVEL itself is refused with
// STATUS_INVALID_PARAMETER.
constexpr KIRQL kDeviceIrql = 9;

// One simulated device, plus the record of what its service routine saw. The interrupt object and
// the DPC both hold a raw pointer to it, so it must stay at its address until Finish has
// disconnected the one and flushed the other.
struct Device {
    ULONG vector = kVector;
    // When false, the routine returns before it touches the line or the DPC, so a level line stays
    // raised.
    bool claims = true;
    bool deassertsWhenServiced = true;
    std::vector<KIRQL> irqls;
    std::vector<bool> lockHeld;
    // Only looked at by the routine to see whether it is held. It has to be the same lock that is
    // given to the connection; when null, lockHeld records false.
    PKSPIN_LOCK lock = nullptr;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    KEVENT dpcRan;
    int calls = 0;
};

// Records its surroundings first, so that even an unclaimed call is counted, and then acts as the
// device's flags say. A claimed call usually lowers the line and leaves the signalling to the DPC.
BOOLEAN ServiceDevice(PKINTERRUPT, PVOID context) {
    auto* device = static_cast<Device*>(context);
    ++device->calls;
    device->irqls.push_back(KeGetCurrentIrql());
    // KeTestSpinLock returns TRUE for a free lock, so the negation means held.
    device->lockHeld.push_back(device->lock && !KeTestSpinLock(device->lock));
    if (!device->claims)
        return FALSE;
    // A level line is serviced again for as long as it is raised; lowering it here is what ends
    // the rounds.
    if (device->deassertsWhenServiced)
        ntemu::DeassertInterruptLine(device->vector);
    // KeSetEvent may not be called above DISPATCH_LEVEL, so the event is set from a DPC. Inserting
    // a DPC that is still queued does nothing, so two interrupts in quick succession may lead to
    // one run; count interrupts by calls, not by dpcRan.
    KeInsertQueueDpc(&device->dpc, nullptr, nullptr);
    return TRUE;
}

// Has to come before the connection: connecting to a line that is already raised runs the routine
// at once, and that queues this DPC.
void SetUpDevice(Device& device, PKSPIN_LOCK lock = nullptr) {
    KeInitializeEvent(&device.dpcRan, NotificationEvent, FALSE);
    KeInitializeDpc(
        &device.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            KeSetEvent(&static_cast<Device*>(context)->dpcRan, 0, FALSE);
        },
        &device);
    device.lock = lock;
}

// Returns the status instead of asserting success, so that refused connections can be tested too.
// With a null lock the interrupt object uses a lock of its own.
NTSTATUS Connect(Device& device, BOOLEAN share = FALSE, PKSPIN_LOCK lock = nullptr) {
    return IoConnectInterrupt(&device.interrupt, ServiceDevice, &device, lock, device.vector, kDeviceIrql,
                              kDeviceIrql, LevelSensitive, share, 1, FALSE);
}

// Disconnects and lets the DPCs the routine queued run before the device goes.
void Finish(Device& device) {
    // The order matters: once disconnected, the routine can queue no further DPC, so the flush
    // covers the last one that points at the device.
    IoDisconnectInterrupt(device.interrupt);
    KeFlushQueuedDpcs();
}

} // namespace

TEST_F(InterruptTest, AssertedLineRunsTheServiceRoutineAtDeviceIrqlUnderItsLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Device device;
    SetUpDevice(device, &lock);
    ASSERT_EQ(Connect(device, FALSE, &lock), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::InterruptConnectionCount(kVector), 1u);
    // The line goes up 3 ms ahead on the virtual clock, which gets there only while this thread
    // waits. Time then reads 30000 units of 100 ns and not the full second of the timeout.
    ntemu::ScheduleDeviceEvent(3 * kMillisecond, [] { ntemu::AssertInterruptLine(kVector); });
    EXPECT_EQ(WaitFor(&device.dpcRan, kSecond), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::Now(), static_cast<ULONGLONG>(3 * kMillisecond));
    // Comparing whole vectors also proves that the routine ran exactly once.
    EXPECT_EQ(device.irqls, std::vector<KIRQL>{kDeviceIrql});
    EXPECT_EQ(device.lockHeld, std::vector<bool>{true});
    EXPECT_FALSE(ntemu::InterruptLineAsserted(kVector));
    Finish(device);
}

TEST_F(InterruptTest, SharedVectorCallsRoutinesInConnectionOrderUntilTheLineDrops) {
    Device quiet, loud;
    SetUpDevice(quiet);
    SetUpDevice(loud);
    // The routine connected first declines, so the round has to go on to the second one, which
    // lowers the line.
    quiet.claims = false;
    ASSERT_EQ(Connect(quiet, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(Connect(loud, TRUE), STATUS_SUCCESS);
    ntemu::AssertInterruptLine(kVector);
    EXPECT_EQ(quiet.calls, 1);
    EXPECT_EQ(loud.calls, 1);
    // One call of each routine makes 2. Another round after the line had dropped would make it
    // more.
    EXPECT_EQ(ntemu::InterruptServiceCount(kVector), 2u);
    // The quiet device never claimed an interrupt and so queued no DPC; disconnecting it is
    // enough.
    IoDisconnectInterrupt(quiet.interrupt);
    Finish(loud);
}

TEST_F(InterruptTest, VectorTakenWithoutSharingIsRefused) {
    Device first, second;
    SetUpDevice(first);
    SetUpDevice(second);
    ASSERT_EQ(Connect(first, FALSE), STATUS_SUCCESS);
    // Sharing needs the consent of both sides: the newcomer offers it, but the first connection
    // was made without it.
    EXPECT_EQ(Connect(second, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second.interrupt, nullptr);
    // Nothing is connected to 0x60, so here the IRQL is the reason for the refusal and not a
    // vector already taken.
    EXPECT_EQ(IoConnectInterrupt(&second.interrupt, ServiceDevice, &second, nullptr, 0x60, DISPATCH_LEVEL,
                                 DISPATCH_LEVEL, LevelSensitive, FALSE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    Finish(first);
}

TEST_F(InterruptTest, LineNobodyClaimsIsAnInterruptStorm) {
    Device device;
    SetUpDevice(device);
    device.claims = false;
    ASSERT_EQ(Connect(device), STATUS_SUCCESS);
    // The only routine declines and leaves the line raised, so every round calls it once more,
    // until the limit of rounds turns into a bug check. That is why calls equals
    // kInterruptStormRounds below.
    auto report = ntemu::CatchBugCheck([] { ntemu::AssertInterruptLine(kVector); });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, HARDWARE_INTERRUPT_STORM);
    EXPECT_EQ(report->parameters[0], kVector);
    EXPECT_EQ(report->parameters[3], 1u);
    EXPECT_EQ(device.calls, static_cast<int>(ntemu::kInterruptStormRounds));
    // The line is still raised after the caught bug check, because the routine never lowered it.
    ntemu::DeassertInterruptLine(kVector);
    Finish(device);
}

TEST_F(InterruptTest, NoServiceRoutineRunsAfterDisconnect) {
    Device device;
    SetUpDevice(device);
    ASSERT_EQ(Connect(device), STATUS_SUCCESS);
    IoDisconnectInterrupt(device.interrupt);
    // With no routine connected the line simply stays raised, which the second half of the test
    // builds on.
    ntemu::AssertInterruptLine(kVector);
    EXPECT_EQ(device.calls, 0);
    EXPECT_EQ(ntemu::InterruptConnectionCount(kVector), 0u);
    // Connecting to the still asserted line services it at once.
    ASSERT_EQ(Connect(device), STATUS_SUCCESS);
    // The routine ran before the connect call returned, and it lowered the line, so there is one
    // call and no further round.
    EXPECT_EQ(device.calls, 1);
    Finish(device);
}

TEST_F(InterruptTest, InterruptDuringSynchronizedCodeWaitsUntilItEnds) {
    Device device;
    SetUpDevice(device);
    ASSERT_EQ(Connect(device), STATUS_SUCCESS);
    struct Sync {
        Device* device;
        // Stays -1 if the callback never runs, which the check for 0 would then catch.
        int callsInside = -1;
        KIRQL irql = PASSIVE_LEVEL;
    } sync{&device};
    // Runs the callback at the device's IRQL with the interrupt's lock held, so the service
    // routine can't get in between. The line raised inside stays pending: calls is 0 when read
    // there and 1 once this function has returned.
    BOOLEAN result = KeSynchronizeExecution(
        device.interrupt,
        [](PVOID context) -> BOOLEAN {
            auto* sync = static_cast<Sync*>(context);
            sync->irql = KeGetCurrentIrql();
            ntemu::AssertInterruptLine(kVector); // the device raises its line meanwhile
            sync->callsInside = sync->device->calls;
            return TRUE;
        },
        &sync);
    EXPECT_TRUE(result);
    EXPECT_EQ(sync.irql, kDeviceIrql);
    EXPECT_EQ(sync.callsInside, 0);
    EXPECT_EQ(device.calls, 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    Finish(device);
}

TEST_F(InterruptTest, LatchedInterruptRunsOneRound) {
    Device device;
    SetUpDevice(device);
    // A level line left raised like this would end in a storm. A latched interrupt is used up by
    // its round, so two signals give two calls without the line being lowered.
    device.deassertsWhenServiced = false;
    ASSERT_EQ(IoConnectInterrupt(&device.interrupt, ServiceDevice, &device, nullptr, kVector, kDeviceIrql,
                                 kDeviceIrql, Latched, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    ntemu::SignalLatchedInterrupt(kVector);
    ntemu::SignalLatchedInterrupt(kVector);
    EXPECT_EQ(device.calls, 2);
    Finish(device);
}

namespace {

// The order in which service routines of several lines ran.
std::vector<ULONG>* g_servicedOrder = nullptr;

// Notes the vector before servicing, so the list shows the order in which routines were entered.
// The list is reached through a global because the context pointer already carries the device.
BOOLEAN ServiceAndRecord(PKINTERRUPT interrupt, PVOID context) {
    auto* device = static_cast<Device*>(context);
    if (g_servicedOrder)
        g_servicedOrder->push_back(device->vector);
    (void)interrupt;
    return ServiceDevice(interrupt, context);
}

} // namespace

// Interrupts that come while the processor runs above DISPATCH_LEVEL wait for
// the IRQL to drop; then every line is serviced in the order it was raised,
// a level line until it drops and a latched one once per signal, however
// many lines wait and however often each was raised.
TEST_F(InterruptTest, InterruptsRaisedAboveDispatchLevelAreServicedWhenTheIrqlDrops) {
    // Raising a level line that is already up changes nothing, so three raises give one call;
    // latched signals are counted, so three give three.
    struct Case {
        const char* name;
        ULONG lines;
        KINTERRUPT_MODE mode;
        int raisesPerLine;
        int expectedCalls; // per line
    };
    const Case cases[] = {
        {"one level line raised once", 1, LevelSensitive, 1, 1},
        {"one level line raised three times", 1, LevelSensitive, 3, 1},
        {"one latched line signalled three times", 1, Latched, 3, 3},
        {"three lines, each raised twice", 3, LevelSensitive, 2, 1},
        {"more lines than a processor keeps at hand", 40, LevelSensitive, 1, 1},
        {"as many latched lines, signalled twice each", 40, Latched, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized once and never grown: the connections and DPCs keep pointers to the elements,
        // which a reallocation would leave dangling.
        std::vector<Device> devices(c.lines);
        std::vector<ULONG> order;
        g_servicedOrder = &order;
        for (ULONG i = 0; i < c.lines; ++i) {
            Device& device = devices[i];
            SetUpDevice(device);
            // Gives each device a line of its own; 40 lines take 0x80 to 0xA7.
            device.vector = 0x80 + i;
            device.deassertsWhenServiced = c.mode == LevelSensitive;
            ASSERT_EQ(IoConnectInterrupt(&device.interrupt, ServiceAndRecord, &device, nullptr, device.vector,
                                         kDeviceIrql, kDeviceIrql, c.mode, FALSE, 1, FALSE),
                      STATUS_SUCCESS);
        }
        KIRQL old;
        // One level above the devices' IRQL, so that none of their interrupts can be delivered
        // yet.
        KeRaiseIrql(kDeviceIrql + 1, &old);
        // Raises all lines once before raising any again. Two latched signals on each line thus
        // arrive as 0x80, 0x81, ... 0x80, 0x81, ..., but are expected to be serviced as 0x80,
        // 0x80, 0x81, 0x81: the first raise fixes a line's place.
        for (int round = 0; round < c.raisesPerLine; ++round)
            for (Device& device : devices) {
                if (c.mode == Latched)
                    ntemu::SignalLatchedInterrupt(device.vector);
                else
                    ntemu::AssertInterruptLine(device.vector);
            }
        int callsWhileRaised = 0;
        for (const Device& device : devices)
            callsWhileRaised += device.calls;
        EXPECT_EQ(callsWhileRaised, 0);
        // The pending routines run before this call returns, so the checks below need no wait.
        KeLowerIrql(old);
        std::vector<ULONG> expectedOrder;
        for (ULONG i = 0; i < c.lines; ++i)
            for (int call = 0; call < c.expectedCalls; ++call)
                expectedOrder.push_back(0x80 + i);
        EXPECT_EQ(order, expectedOrder);
        for (const Device& device : devices) {
            EXPECT_EQ(device.calls, c.expectedCalls) << "line " << device.vector;
            EXPECT_FALSE(ntemu::InterruptLineAsserted(device.vector));
        }
        // The list belongs to this case alone, so the global must not point to it any longer.
        g_servicedOrder = nullptr;
        for (Device& device : devices)
            Finish(device);
    }
}

// A line left raised, or with latched signals nobody took, when the machine
// shut down is lowered and empty in the next session: connecting a routine
// there runs nothing until the line is raised anew.
TEST(InterruptLinesAcrossSessionsTest, ANewSessionStartsWithEveryLineLoweredAndNoRoutine) {
    constexpr ULONG kLeftRaised = 0x5A, kLeftLatched = 0x5B, kHighLeftRaised = 0x1234;
    {
        ntemu::KernelSession session{ntemu::KernelConfig{}};
        // No routine is connected in this session, so nothing lowers the lines or takes the signal
        // before the session ends.
        ntemu::AssertInterruptLine(kLeftRaised);
        ntemu::AssertInterruptLine(kHighLeftRaised);
        ntemu::SignalLatchedInterrupt(kLeftLatched);
        EXPECT_TRUE(ntemu::InterruptLineAsserted(kLeftRaised));
        EXPECT_TRUE(ntemu::InterruptLineAsserted(kHighLeftRaised));
    }
    ntemu::KernelSession session{ntemu::KernelConfig{}};
    struct Case {
        ULONG vector;
        KINTERRUPT_MODE mode;
    };
    for (const Case c : {Case{kLeftRaised, LevelSensitive}, Case{kHighLeftRaised, LevelSensitive},
                         Case{kLeftLatched, Latched}}) {
        SCOPED_TRACE(c.vector);
        EXPECT_FALSE(ntemu::InterruptLineAsserted(c.vector));
        EXPECT_EQ(ntemu::InterruptConnectionCount(c.vector), 0u);
        Device device;
        SetUpDevice(device);
        device.vector = c.vector;
        ASSERT_EQ(IoConnectInterrupt(&device.interrupt, ServiceDevice, &device, nullptr, c.vector, kDeviceIrql,
                                     kDeviceIrql, c.mode, FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        // Within one session, connecting to a raised line services it at once, so 0 calls here
        // shows that no raise or signal was carried over.
        EXPECT_EQ(device.calls, 0);
        if (c.mode == Latched)
            ntemu::SignalLatchedInterrupt(c.vector);
        else
            ntemu::AssertInterruptLine(c.vector);
        // Shows that the line still works after the restart, and that the new signal isn't added
        // to an old one.
        EXPECT_EQ(device.calls, 1);
        Finish(device);
    }
}
