// DMA adapters of the cards: a common buffer in machine RAM that the card
// reaches by its physical address, the operation table, the bus's options
// that remove operations or refuse buffers, the checks of what a driver
// gives back, and the shutdown's report of what it kept.
#include "machine_fixture.h"

#include <ntemu/hal.h>
#include <ntemu/memory.h>

#include <cstring>

namespace machine::testing {
namespace {

// Takes the driver's part by hand: each test boots a machine whose driver list is emptied, asks
// for slot 0's adapter through its PDO, and then calls through the adapter's operation table.
// Options or card resources that shape the outcome are set before the adapter is requested. A
// buffer goes back before the adapter it came from, and both go back before the test ends, except
// where the kept objects are the subject. Passing false here asks for a device that reaches only
// 24-bit addresses.
DEVICE_DESCRIPTION BusMasterDescription(bool addresses32 = true) {
    DEVICE_DESCRIPTION description = {};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.Dma32BitAddresses = addresses32;
    description.InterfaceType = PCIBus;
    return description;
}

class DmaTest : public MachineTest {
protected:
    // With the driver list cleared, no driver holds an adapter, buffer or mapping of its own, so
    // what is counted or reported belongs to the test.
    void BootWithoutDriver(MachineConfig config) {
        config.drivers.clear();
        Boot(std::move(config));
    }
    // Hands back whatever IoGetDmaAdapter returns, null included, because one test expects null.
    // The count starts at 0, so a 1 seen by the caller was written by the call.
    PDMA_ADAPTER Adapter(ULONG* mapRegisters = nullptr, bool addresses32 = true) {
        DEVICE_DESCRIPTION description = BusMasterDescription(addresses32);
        ULONG registers = 0;
        PDMA_ADAPTER adapter = IoGetDmaAdapter(M().Status(0).pdo, &description, &registers);
        if (mapRegisters)
            *mapRegisters = registers;
        return adapter;
    }
};

TEST_F(DmaTest, ACommonBufferIsMachineRamTheCardReachesByItsPhysicalAddress) {
    BootWithoutDriver(Config(1));
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = Adapter(&mapRegisters);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(mapRegisters, 1u);
    PDMA_OPERATIONS operations = adapter->DmaOperations;
    PHYSICAL_ADDRESS physical{};
    constexpr ULONG kBytes = card::kDmaCommonBufferBytes;
    auto* buffer = static_cast<UCHAR*>(operations->AllocateCommonBuffer(adapter, kBytes, &physical, FALSE));
    ASSERT_NE(buffer, nullptr);
    // The description claims 32-bit addressing, so the whole buffer has to lie under 4 GiB, not
    // just its first byte.
    EXPECT_LT(static_cast<ULONG64>(physical.QuadPart) + kBytes, 0x100000000ULL);
    EXPECT_EQ(physical.QuadPart % PAGE_SIZE, 0);

    std::memset(buffer, 0x5A, kBytes);
    UCHAR seen[16] = {};
    // Reads the last 16 bytes of the range, starting at base + kBytes - 16, so a buffer backed by
    // RAM only at its start would fail here.
    ASSERT_EQ(ntemu::ReadPhysical(static_cast<ULONG64>(physical.QuadPart) + kBytes - sizeof seen, seen,
                                  sizeof seen),
              STATUS_SUCCESS);
    EXPECT_EQ(seen[0], 0x5A);
    // The card's bus-master view of the range is the driver's buffer, both ways.
    auto* view = static_cast<UCHAR*>(ntemu::PhysicalToHost(static_cast<ULONG64>(physical.QuadPart), kBytes));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[kBytes / 2], 0x5A);
    // A value other than the 0x5A fill, so the next check can pass only if this write reached the
    // driver's buffer.
    view[0] = 0xA5;
    EXPECT_EQ(buffer[0], 0xA5);

    // The free repeats the length and both addresses of the allocation; a differing length stops
    // the machine, as a later test shows.
    operations->FreeCommonBuffer(adapter, kBytes, physical, buffer, FALSE);
    operations->PutDmaAdapter(adapter);
}

TEST_F(DmaTest, TheOperationTableHasItsSizeAndNullsWhereUnused) {
    BootWithoutDriver(Config(1));
    PDMA_ADAPTER adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Size, sizeof(DMA_ADAPTER));
    PDMA_OPERATIONS operations = adapter->DmaOperations;
    EXPECT_EQ(operations->Size, sizeof(DMA_OPERATIONS));
    EXPECT_NE(operations->PutDmaAdapter, nullptr);
    EXPECT_NE(operations->AllocateCommonBuffer, nullptr);
    EXPECT_NE(operations->FreeCommonBuffer, nullptr);
    // Unused entries are null while the table keeps its full size, so a driver has to test an
    // entry before calling it.
    EXPECT_EQ(operations->AllocateAdapterChannel, nullptr);
    EXPECT_EQ(operations->MapTransfer, nullptr);
    EXPECT_EQ(operations->GetScatterGatherList, nullptr);
    operations->PutDmaAdapter(adapter);
}

TEST_F(DmaTest, TheBusCanWithholdTheAdapterOrItsOperations) {
    BootWithoutDriver(Config(1));
    ntemu::DmaAdapterOptions options;
    options.offerAllocateCommonBuffer = false;
    // Set before the adapter is requested, so that the table handed out already lacks the entry.
    ASSERT_EQ(M().SetDmaOptions(0, options), STATUS_SUCCESS);
    PDMA_ADAPTER adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->DmaOperations->AllocateCommonBuffer, nullptr);
    // Only the allocation entry is withdrawn; the one for freeing stays.
    EXPECT_NE(adapter->DmaOperations->FreeCommonBuffer, nullptr);
    adapter->DmaOperations->PutDmaAdapter(adapter);

    // Back to defaults first, so the null adapter below comes from adapterAvailable alone and not
    // from the earlier option.
    options = {};
    options.adapterAvailable = false;
    M().SetDmaOptions(0, options);
    EXPECT_EQ(Adapter(), nullptr);
}

TEST_F(DmaTest, ARefusedCommonBufferIsRefusedOnceAndThenGiven) {
    BootWithoutDriver(Config(1));
    ntemu::DmaAdapterOptions options;
    // A count of refusals, not a switch: with 1, the first allocation returns null and the second
    // one succeeds on the same adapter.
    options.failCommonBuffers = 1;
    M().SetDmaOptions(0, options);
    PDMA_ADAPTER adapter = Adapter();
    PHYSICAL_ADDRESS physical{};
    EXPECT_EQ(adapter->DmaOperations->AllocateCommonBuffer(adapter, PAGE_SIZE, &physical, FALSE), nullptr);
    PVOID buffer = adapter->DmaOperations->AllocateCommonBuffer(adapter, PAGE_SIZE, &physical, FALSE);
    ASSERT_NE(buffer, nullptr);
    adapter->DmaOperations->FreeCommonBuffer(adapter, PAGE_SIZE, physical, buffer, FALSE);
    adapter->DmaOperations->PutDmaAdapter(adapter);
}

TEST_F(DmaTest, ACardWithoutCommonBufferGetsNone) {
    MachineConfig config = Config(1);
    // Here the refusal comes from the card's own resources rather than from the bus's options. The
    // adapter is still given; only the allocation returns null.
    config.cards[0].resources.common_buffer_available = false;
    BootWithoutDriver(std::move(config));
    PDMA_ADAPTER adapter = Adapter();
    PHYSICAL_ADDRESS physical{};
    EXPECT_EQ(adapter->DmaOperations->AllocateCommonBuffer(adapter, PAGE_SIZE, &physical, FALSE), nullptr);
    adapter->DmaOperations->PutDmaAdapter(adapter);
}

TEST_F(DmaTest, ADeviceOf24BitAddressesGetsNoBufferBeyondItsReach) {
    BootWithoutDriver(Config(1));
    // 24 bits reach up to 0xFFFFFF, one byte short of 16 MiB. With RAM starting at 0x1000000 or
    // higher no page is within reach, so null is the only right answer; with lower RAM the test
    // would prove nothing.
    ASSERT_GE(ntemu::PhysicalMemoryBase(), 0x1000000u) << "the machine's RAM lies above 16 MiB";
    PDMA_ADAPTER adapter = Adapter(nullptr, false);
    PHYSICAL_ADDRESS physical{};
    EXPECT_EQ(adapter->DmaOperations->AllocateCommonBuffer(adapter, PAGE_SIZE, &physical, FALSE), nullptr);
    adapter->DmaOperations->PutDmaAdapter(adapter);
}

TEST_F(DmaTest, GivingBackWhatDoesNotMatchStopsTheMachine) {
    BootWithoutDriver(Config(1));
    PDMA_ADAPTER adapter = Adapter();
    PDMA_OPERATIONS operations = adapter->DmaOperations;
    PHYSICAL_ADDRESS physical{};
    PVOID buffer = operations->AllocateCommonBuffer(adapter, 2 * PAGE_SIZE, &physical, FALSE);
    ASSERT_NE(buffer, nullptr);
    // Two pages were allocated and one is given back: the addresses match but the length does not.
    EXPECT_BUGCHECK(DRIVER_VERIFIER_DMA_VIOLATION,
                    operations->FreeCommonBuffer(adapter, PAGE_SIZE, physical, buffer, FALSE));
    // The buffer is still outstanding, so the adapter may not go yet.
    EXPECT_BUGCHECK(DRIVER_VERIFIER_DMA_VIOLATION, operations->PutDmaAdapter(adapter));
    // Neither rejected call may have released anything, since the buffer and the adapter are given
    // back properly here, in that order.
    operations->FreeCommonBuffer(adapter, 2 * PAGE_SIZE, physical, buffer, FALSE);
    operations->PutDmaAdapter(adapter);
}

TEST_F(DmaTest, TheShutdownReportsWhatADriverKept) {
    BootWithoutDriver(Config(1));
    PDMA_ADAPTER adapter = Adapter();
    PHYSICAL_ADDRESS physical{};
    // The pointer is only checked and then dropped: the buffer, the adapter and the mapping below
    // stay held on purpose until the shutdown.
    ASSERT_NE(adapter->DmaOperations->AllocateCommonBuffer(adapter, PAGE_SIZE, &physical, FALSE), nullptr);
    PHYSICAL_ADDRESS registers;
    registers.QuadPart = static_cast<LONGLONG>(M().Status(0).registerBase);
    ASSERT_NE(MmMapIoSpace(registers, 0x100, MmNonCached), nullptr);

    // Shut down by the test itself, because the report is this call's return value.
    const ShutdownReport report = M().Shutdown();
    EXPECT_FALSE(report.Clean());
    const std::string text = report.Describe();
    EXPECT_NE(text.find("common buffer"), std::string::npos) << text;
    EXPECT_NE(text.find("register mapping"), std::string::npos) << text;
    EXPECT_NE(text.find("DMA adapter"), std::string::npos) << text;
    // The pool leaks are a field of their own, searched by pool tag, apart from the text that
    // Describe gives.
    EXPECT_NE(report.poolLeaks.find("DmaA"), std::string::npos) << report.poolLeaks;
}

} // namespace
} // namespace machine::testing
