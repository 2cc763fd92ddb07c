// The test machine the card's tests run on: events in time order, cancellation, RAM bounds,
// level-sensitive lines that rerun their handlers while asserted and count unclaimed passes.
#include "card/test_host.h"

#include <gtest/gtest.h>

#include <vector>

namespace card {
namespace {

// The two events at 10 must run in the order they were scheduled. The event at 30 stays queued,
// yet the clock still moves on to 25 instead of stopping at the last event run.
TEST(TestMachineTest, EventsRunInTimeOrderThenInSchedulingOrder) {
    TestMachine machine(4096);
    std::vector<int> order;
    machine.schedule_at(30, [&] { order.push_back(3); });
    machine.schedule_at(10, [&] { order.push_back(1); });
    machine.schedule_at(10, [&] { order.push_back(2); });
    machine.run_until(25);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(machine.now(), 25);
    // The end of a run is inclusive: an event due exactly at 30 runs in run_until(30).
    machine.run_until(30);
    EXPECT_EQ(order.back(), 3);
}

TEST(TestMachineTest, EventSeesItsOwnInstantAndMayScheduleAnother) {
    TestMachine machine(4096);
    std::vector<Ticks> seen;
    machine.schedule_at(5, [&] {
        seen.push_back(machine.now());
        // The inner event falls due at 10, so the same run_until(100) must pick it up although it
        // was added while that run was under way.
        machine.schedule_at(machine.now() + 5, [&] { seen.push_back(machine.now()); });
    });
    machine.run_until(100);
    EXPECT_EQ(seen, (std::vector<Ticks>{5, 10}));
}

TEST(TestMachineTest, CancelledEventNeverRuns) {
    TestMachine machine(4096);
    bool ran = false;
    const EventHandle event = machine.schedule_at(10, [&] { ran = true; });
    machine.cancel(event);
    // A second cancel with the same handle must do no harm and must not lower the pending count
    // twice.
    machine.cancel(event);
    machine.run_until(20);
    EXPECT_FALSE(ran);
    EXPECT_EQ(machine.pending_events(), 0u);
}

TEST(TestMachineTest, RamAccessOutsideItsRangeFails) {
    TestMachine machine(4096, 0x10000);
    CardHost& host = machine.slot(0);
    std::uint32_t word = 0x11223344;
    // Four bytes at offset 4092 end exactly at 4096, the last that fit. At offset 4094 they would
    // run two bytes over, and 0xFFFC lies wholly below the base.
    EXPECT_TRUE(host.write_ram(0x10000 + 4092, &word, 4));
    EXPECT_FALSE(host.write_ram(0x10000 + 4094, &word, 4));
    EXPECT_FALSE(host.read_ram(0xFFFC, &word, 4));
    EXPECT_EQ(host.map_ram(0x10000, 4097), nullptr);
    // The refused write at offset 4094 overlapped this word, so the intact value also shows that
    // no part of it was stored.
    EXPECT_EQ(machine.read32(0x10000 + 4092), 0x11223344u);
}

TEST(TestMachineTest, AssertedLineRunsHandlersUntilReleased) {
    TestMachine machine(4096);
    CardHost& host = machine.slot(3);
    int calls = 0;
    machine.connect_interrupt(3, [&] {
        ++calls;
        // The first pass claims the interrupt but leaves the line up, which brings the second
        // pass; that one lowers the line and ends the loop.
        if (calls == 2)
            host.set_interrupt_line(false);
        return true;
    });
    host.set_interrupt_line(true);
    // No run_until is needed: both passes happen inside set_interrupt_line(true).
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(machine.line_asserted(3));
}

TEST(TestMachineTest, LineSharedBySlotsStaysAssertedWhileAnyAsserts) {
    TestMachine machine(4096);
    CardHost& a = machine.slot(1);
    CardHost& b = machine.slot(1);
    int unclaimed_calls = 0;
    machine.connect_interrupt(1, [&] {
        ++unclaimed_calls;
        return false;
    });
    a.set_interrupt_line(true);
    b.set_interrupt_line(true);
    a.set_interrupt_line(false);
    EXPECT_TRUE(machine.line_asserted(1));
    b.set_interrupt_line(false);
    EXPECT_FALSE(machine.line_asserted(1));
    // The number of passes is left open. What counts is that each pass whose handler returned
    // false is recorded as unclaimed.
    EXPECT_EQ(machine.unclaimed_interrupts(1), std::uint64_t(unclaimed_calls));
}

} // namespace
} // namespace card
