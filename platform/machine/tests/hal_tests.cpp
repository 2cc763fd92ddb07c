// The card's registers and interrupt as a driver reaches them: mappings of
// its memory range that fault on direct access, the register routines that
// go to the card, what a pulled card answers, and its interrupt line reaching
// connected service routines at device IRQL.
#include "machine_fixture.h"

#include <ntemu/hal.h>
#include <ntemu/memory.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace machine::testing {
namespace {

// Plays the driver against cards that have none: a test maps a slot's register range, goes through
// the register routines, and compares the result with what the card itself observes. Interrupt
// tests connect a recording service routine, make the card raise status events, and check who was
// called, at which IRQL, and whether the line was released. Mappings must outlive the service
// routines that read through them, so a test disconnects before it unmaps. Where an access is
// meant to fault, it runs in a child process.
class HalTest : public MachineTest {
protected:
    // Cards without a driver: the test is the driver.
    void BootWithoutDriver(unsigned cards, std::optional<unsigned> sharedLine = std::nullopt) {
        MachineConfig config = Config(cards);
        config.drivers.clear();
        // The same number for all cards puts them on one line; an empty optional sets no line.
        for (auto& card : config.cards)
            card.interruptLine = sharedLine;
        Boot(std::move(config));
    }
    // Passes a null mapping on to the caller, which asserts on it where that matters.
    volatile ULONG* Map(int slot, ULONG length = card::kPciBar0Size) {
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = static_cast<LONGLONG>(M().Status(slot).registerBase);
        return static_cast<volatile ULONG*>(MmMapIoSpace(physical, length, MmNonCached));
    }
    // The length has to be the one given to Map.
    void Unmap(volatile ULONG* registers, ULONG length = card::kPciBar0Size) {
        MmUnmapIoSpace(const_cast<ULONG*>(registers), length);
    }
};

TEST_F(HalTest, AMappedRegisterFaultsWhenDereferencedDirectly) {
    BootWithoutDriver(1);
    volatile ULONG* registers = Map(0);
    ASSERT_NE(registers, nullptr);
    EXPECT_TRUE(ntemu::IsIoSpaceAddress(const_cast<ULONG*>(registers)));
    // The fault kills only the child; the parent reads the cause of death from its wait status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGSEGV, SIG_DFL);    // no sanitizer report: the fault itself is the answer
        const ULONG value = registers[1]; // bypasses READ_REGISTER_ULONG
        // Reached only if the read did not fault. The child then exits normally, with 3 or 0, and
        // the parent's check for a signal fails. _exit skips the cleanup that belongs to the
        // parent process.
        _exit(value == 0x5EED ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    Unmap(registers);
}

TEST_F(HalTest, RegisterRoutinesReachTheCardsRegistersAtTheirOffsets) {
    BootWithoutDriver(1);
    volatile ULONG* registers = Map(0);
    card::Card& card = *M().CardIn(0);
    // The pointer counts ULONGs, so one step is byte offset 0x04.
    WRITE_REGISTER_ULONG(registers + 1, 0x12345678);
    EXPECT_EQ(card.observe().register_value(0x04), 0x12345678u);
    EXPECT_EQ(READ_REGISTER_ULONG(registers + 1), 0x12345678u);
    // The register's bytes at offsets 4 to 7 are 78 56 34 12 in little-endian order, so byte 5 is
    // 0x56.
    EXPECT_EQ(READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(registers) + 5), 0x56);
    // Three USHORT steps are byte offset 6, the upper half of the register: 0x1234.
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(registers) + 3), 0x1234);
    const auto last = card.observe().last_write(0x04);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value, 0x12345678u);

    ULONG values[2] = {0x10, 0x20};
    WRITE_REGISTER_BUFFER_ULONG(registers + 2, values, 2); // offsets 0x08 and 0x0C
    EXPECT_EQ(card.observe().register_value(0x08), 0x10u);
    EXPECT_EQ(card.observe().register_value(0x0C), 0x20u);
    Unmap(registers);
}

TEST_F(HalTest, RegisterAccessesAreLoggedOnRequest) {
    BootWithoutDriver(1);
    const ULONG64 base = M().Status(0).registerBase;
    volatile ULONG* registers = Map(0);
    // Logging is chosen by the physical base of the range, not by the mapped address.
    ntemu::SetRegisterAccessLogging(base, true);
    WRITE_REGISTER_ULONG(registers + 3, 48);
    READ_REGISTER_ULONG(registers + 3);
    const auto log = ntemu::RegisterAccessLog(base);
    // An assertion, because the entries are indexed next: exactly one for the write and one for
    // the read, in that order.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].offset, 0x0Cu);
    EXPECT_EQ(log[0].value, 48u);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].value, 48u);
    EXPECT_EQ(log[1].physical, base + 0x0C);
    Unmap(registers);
}

TEST_F(HalTest, AnAccessThroughAnUnmappedAddressStopsTheMachine) {
    BootWithoutDriver(1);
    volatile ULONG* registers = Map(0);
    Unmap(registers);
    // The address was valid a moment ago; the unmapping alone has to make the register routine
    // reject it.
    EXPECT_BUGCHECK(PAGE_FAULT_IN_NONPAGED_AREA, READ_REGISTER_ULONG(registers));
}

TEST_F(HalTest, APulledCardReadsAllOnesThroughAMappingThatStaysValid) {
    BootWithoutDriver(1);
    volatile ULONG* registers = Map(0);
    // The mapping belongs to the driver, not to the card, so it survives the pull and still has to
    // be unmapped.
    M().PullCard(0);
    EXPECT_EQ(READ_REGISTER_ULONG(registers + 1), 0xFFFFFFFFu);
    // All ones at the width of the access: a byte read gives 0xFF.
    EXPECT_EQ(READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(registers)), 0xFF);
    WRITE_REGISTER_ULONG(registers + 1, 1); // goes nowhere
    Unmap(registers);
}

// Reads from other host threads while the card leaves: each one either
// reaches the card (the value written) or, once the card is gone, reads all
// ones, and never a card half gone (the address sanitizer sees a use after
// the card is freed).
TEST_F(HalTest, ReadsUnderWayWhenACardIsPulledFinishWithTheCardOrReadAllOnes) {
    BootWithoutDriver(1);
    volatile ULONG* registers = Map(0);
    WRITE_REGISTER_ULONG(registers + 1, 0x1234);
    constexpr int kReaders = 3;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // One string per reader, sized before the threads start, so each thread writes only its own
    // and no lock is needed.
    std::vector<std::string> faults(kReaders);
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            // Remembers that this reader has seen all ones, so a card that seems to come back is
            // caught.
            bool gone = false;
            started.fetch_add(1);
            while (!stop.load()) {
                const ULONG value = READ_REGISTER_ULONG(registers + 1);
                // Reading 0x1234, 0xFFFFFFFF, 0x1234 records a fault at the third read, although
                // the value itself is one of the two allowed.
                if (value == 0xFFFFFFFFu)
                    gone = true;
                else if (value != 0x1234u || gone)
                    faults[r] = "read " + std::to_string(value) + (gone ? " after the card was gone" : "");
            }
        });
    // The pull has to wait for all readers, or it could happen before a slow thread has begun to
    // read.
    while (started.load() < kReaders)
        std::this_thread::yield();
    // Gives the readers time to be in the middle of their loops when the card goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    M().PullCard(0);
    // Once PullCard has returned, a new read may no longer see the old value.
    EXPECT_EQ(READ_REGISTER_ULONG(registers + 1), 0xFFFFFFFFu);
    // The readers loop until told to stop, so this comes before the joins; after the joins their
    // strings can be read without a race.
    stop.store(true);
    for (auto& reader : readers)
        reader.join();
    for (const std::string& fault : faults)
        EXPECT_EQ(fault, "");
    Unmap(registers);
}

TEST_F(HalTest, OnlyADevicesMemoryRangeCanBeMapped) {
    BootWithoutDriver(1);
    const ULONG64 base = M().Status(0).registerBase;
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(ntemu::PhysicalMemoryBase());
    EXPECT_EQ(MmMapIoSpace(physical, 0x100, MmNonCached), nullptr) << "RAM is no device memory";
    // Starts inside the range, but 0x80 + 0x100 runs past its end. The same start with a length of
    // 0x80 is accepted below, so it is the end that counts, not the start.
    physical.QuadPart = static_cast<LONGLONG>(base + 0x80);
    EXPECT_EQ(MmMapIoSpace(physical, 0x100, MmNonCached), nullptr) << "beyond the end of the range";

    auto* upper = static_cast<volatile ULONG*>(MmMapIoSpace(physical, 0x80, MmNonCached));
    ASSERT_NE(upper, nullptr);
    // Four ULONGs are 0x10 bytes, added to the mapping's own start at 0x80: offsets follow the
    // card's range, not the mapping.
    WRITE_REGISTER_ULONG(upper + 4, 3); // offset 0x90 of the range
    EXPECT_EQ(M().CardIn(0)->observe().register_value(0x90), 3u);
    MmUnmapIoSpace(const_cast<ULONG*>(upper), 0x80);
}

// Handed to the service routine as its context, so it has to outlive the connection, and registers
// must be set before connecting. A null order means that the sequence of calls is not recorded.
struct IsrRecord {
    volatile ULONG* registers = nullptr;
    std::vector<int>* order = nullptr;
    int id = 0;
    int calls = 0;
    KIRQL irql = 0;
    ULONG status = 0;
};

BOOLEAN RecordingIsr(PKINTERRUPT, PVOID context) {
    auto* record = static_cast<IsrRecord*>(context);
    ++record->calls;
    record->irql = KeGetCurrentIrql();
    // The line is level-sensitive, so it has to be released at the card before the routine
    // returns, or it would stay raised.
    record->status = READ_REGISTER_ULONG(record->registers); // clears the latched events
    if (record->order)
        record->order->push_back(record->id);
    // TRUE claims the interrupt. FALSE says this card did not raise it, and the next routine on
    // the line gets its turn.
    return (record->status & 0x100) != 0;
}

// Connects as shareable, which each routine on a common line has to agree to. With no spin lock
// given, the interrupt uses its own, and the slot's IRQL serves for both the routine and its
// synchronization.
NTSTATUS Connect(const SlotStatus& slot, IsrRecord& record, PKINTERRUPT* interrupt) {
    return IoConnectInterrupt(interrupt, RecordingIsr, &record, nullptr, slot.vector, slot.irql, slot.irql,
                              LevelSensitive, TRUE, KeQueryActiveProcessors(), FALSE);
}

TEST_F(HalTest, TheCardsInterruptReachesItsServiceRoutineAtDeviceIrqlAndNotAfterDisconnect) {
    BootWithoutDriver(1);
    IsrRecord record;
    record.registers = Map(0);
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(M().Status(0), record, &interrupt), STATUS_SUCCESS);
    card::Card& card = *M().CardIn(0);

    // The routine runs before this call returns, so its record can be checked at once without
    // waiting.
    card.knobs().inject_status_events(0x100);
    EXPECT_EQ(record.calls, 1) << "the status read released the line";
    EXPECT_EQ(record.irql, M().Status(0).irql);
    EXPECT_GT(record.irql, DISPATCH_LEVEL);
    EXPECT_NE(record.status & 0x100, 0u);
    EXPECT_FALSE(card.observe().interrupt_line());

    IoDisconnectInterrupt(interrupt);
    // The event is still latched at the card, but the routine is no longer called, so nothing
    // reads the status and the line stays raised.
    card.knobs().inject_status_events(0x100);
    EXPECT_EQ(record.calls, 1);
    EXPECT_TRUE(card.observe().interrupt_line()) << "nobody serviced it";
    Unmap(record.registers);
}

TEST_F(HalTest, CardsSharingALineAreServicedInConnectionOrder) {
    BootWithoutDriver(2, 20);
    // Without a common vector the order below would say nothing about sharing.
    ASSERT_EQ(M().Status(0).vector, M().Status(1).vector);
    std::vector<int> order;
    IsrRecord first, second;
    first = {Map(0), &order, 0};
    second = {Map(1), &order, 1};
    PKINTERRUPT firstInterrupt = nullptr, secondInterrupt = nullptr;
    ASSERT_EQ(Connect(M().Status(0), first, &firstInterrupt), STATUS_SUCCESS);
    ASSERT_EQ(Connect(M().Status(1), second, &secondInterrupt), STATUS_SUCCESS);

    // The second card raises the line, so the routine connected first has to be passed over before
    // the right one is reached.
    M().CardIn(1)->knobs().inject_status_events(0x100);
    // Routine 0 reads its own card's status, finds bit 0x100 clear and returns FALSE; routine 1
    // finds it set and releases the line. A third entry would mean that the line was served again.
    EXPECT_EQ(order, (std::vector<int>{0, 1})) << "one round: the first routine declines, the second claims";
    EXPECT_NE(second.status & 0x100, 0u);
    EXPECT_FALSE(M().CardIn(1)->observe().interrupt_line());

    // Both routines are disconnected before the mappings they read through are taken away.
    IoDisconnectInterrupt(secondInterrupt);
    IoDisconnectInterrupt(firstInterrupt);
    Unmap(first.registers);
    Unmap(second.registers);
}

} // namespace
} // namespace machine::testing
