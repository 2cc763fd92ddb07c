// Heap use of the machine clock's device events: a device that schedules its next event from each
// event (a card's block events, thousands a second) must not go to the heap per event once the
// clock's queue has warmed up. This program links the counting operator new and counts the
// allocations made on the counting thread, so it is a test program of its own.
#include "../ke/kernel_fixture.h"

#include <base/allocation_counting.h>
#include <ntemu/interrupts.h>

namespace {

// Allocations made on this thread while `body` runs.
template <typename Body>
unsigned long long AllocationsDuring(Body&& body) {
    const unsigned long long before = allocation_counting::ThreadAllocations();
    body();
    return allocation_counting::ThreadAllocations() - before;
}

// A device that keeps one event pending: each event schedules the next one `period` later (and,
// when `cancelOne` is set, first schedules and cancels another, as a card does when its next event
// tick moves). The callback carries only a pointer, as a device's callback carrying a handle does.
struct PeriodicDevice {
    ULONGLONG period = 0;
    bool cancelOne = false;
    ULONGLONG fired = 0;
    ntemu::DeviceEventId pending = 0;

    ntemu::DeviceEventId ScheduleAt(ULONGLONG due) {
        PeriodicDevice* self = this;
        return ntemu::ScheduleDeviceEvent(due, [self] { self->Fire(); });
    }
    void Fire() {
        ++fired;
        const ULONGLONG next = ntemu::Now() + period;
        if (cancelOne) {
            EXPECT_TRUE(ntemu::CancelDeviceEvent(ScheduleAt(next + 1)));
        }
        pending = ScheduleAt(next);
    }
    void Stop() { EXPECT_TRUE(ntemu::CancelDeviceEvent(pending)); }
};

class DeviceEventAllocTest : public KernelTest {};

TEST_F(DeviceEventAllocTest, RescheduledDeviceEventsDoNotAllocateOnceWarm) {
    struct Case {
        const char* name;
        bool cancelOne;
        std::size_t devices;
    };
    const Case cases[] = {
        {"one device rescheduling", false, 1},
        {"one device moving its event", true, 1},
        {"four devices rescheduling", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PeriodicDevice> devices(c.devices);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            devices[i].period = 833 + i; // a block of 16 frames at 192 kHz, 100 ns units
            devices[i].cancelOne = c.cancelOne;
            devices[i].pending = devices[i].ScheduleAt(ntemu::Now() + devices[i].period);
        }
        ntemu::AdvanceClock(10 * kMillisecond); // warms the queue's spare nodes
        const ULONGLONG firedBefore = devices[0].fired;
        const unsigned long long made = AllocationsDuring([] { ntemu::AdvanceClock(100 * kMillisecond); });
        EXPECT_GT(devices[0].fired - firedBefore, 100u);
        EXPECT_EQ(made, 0u);
        for (PeriodicDevice& device : devices)
            device.Stop();
    }
}

} // namespace

namespace {

constexpr ULONG kLineVector = 0x63;
constexpr KIRQL kLineIrql = 7;

// A device whose events raise its interrupt line; the service routine lowers it and queues the
// device's DPC, as a card's does. With `raised`, the event asserts the line while it runs above
// DISPATCH_LEVEL, so that the interrupt waits for the IRQL to drop.
struct InterruptingDevice {
    bool raised = false;
    ULONGLONG serviced = 0;
    KDPC dpc;
    PKINTERRUPT interrupt = nullptr;
    ntemu::DeviceEventId pending = 0;

    static BOOLEAN Service(PKINTERRUPT, PVOID context) {
        auto* self = static_cast<InterruptingDevice*>(context);
        ++self->serviced;
        ntemu::DeassertInterruptLine(kLineVector);
        KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
        return TRUE;
    }
    void Schedule() {
        InterruptingDevice* self = this;
        pending = ntemu::ScheduleDeviceEvent(ntemu::Now() + 833, [self] { self->Fire(); });
    }
    void Fire() {
        if (raised) {
            KIRQL old;
            KeRaiseIrql(kLineIrql + 1, &old);
            ntemu::AssertInterruptLine(kLineVector);
            KeLowerIrql(old);
        } else {
            ntemu::AssertInterruptLine(kLineVector);
        }
        Schedule();
    }
};

} // namespace

TEST_F(DeviceEventAllocTest, InterruptsRaisedByDeviceEventsDoNotAllocateOnceWarm) {
    struct Case {
        const char* name;
        bool raised;
    };
    const Case cases[] = {
        {"line asserted at PASSIVE_LEVEL", false},
        {"line asserted above DISPATCH_LEVEL, serviced when the IRQL drops", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InterruptingDevice device;
        device.raised = c.raised;
        KeInitializeDpc(&device.dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
        ASSERT_EQ(IoConnectInterrupt(&device.interrupt, InterruptingDevice::Service, &device, nullptr, kLineVector,
                                     kLineIrql, kLineIrql, LevelSensitive, FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        device.Schedule();
        ntemu::AdvanceClock(10 * kMillisecond); // warms the queues
        const ULONGLONG servicedBefore = device.serviced;
        const unsigned long long made = AllocationsDuring([] { ntemu::AdvanceClock(100 * kMillisecond); });
        EXPECT_GT(device.serviced - servicedBefore, 100u);
        EXPECT_EQ(made, 0u);
        EXPECT_TRUE(ntemu::CancelDeviceEvent(device.pending));
        IoDisconnectInterrupt(device.interrupt);
        KeFlushQueuedDpcs();
    }
}
