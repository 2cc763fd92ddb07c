// Fixture of the card-engine tests against the simulated card: an emulated PC with
// cards in its slots and no driver installed, so that each test builds the card
// objects itself over the mapped register windows and DMA common buffers, with a
// small interrupt routine that counts the card's block interrupts and raises
// BlockFlag.
#pragma once

#include "cardobj.h"
#include "cardregs.h"
#include "cardunits.h"
#include "dmabuf.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "settings.h"
#include "NT/driverrec.h"

#include <machine/machine.h>
#include <ntemu/clock.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

// A test calls StartMachine once and then reaches the objects of each slot by index through Card,
// Sim, Observe, Channel and Source. StartMachine boots the machine and has BuildSlot fill the
// slots in order, and TearDown takes them apart again. The slots are shared with TestIsr, which
// gets a slot's address as its context and records there what it saw, so slots_ must keep its size
// and place while interrupts are connected.
class EngineCardTest : public ::testing::Test {
protected:
    // Null defaults let TearDown see how far a slot was built. The address of a slot must not
    // change after BuildSlot, since the interrupt context and the links between the records point
    // into it.
    struct Slot {
        machine::SlotStatus status;
        PVOID window = nullptr;
        PDMA_ADAPTER adapter = nullptr;
        PHYSICAL_ADDRESS physical{};
        PVOID kernel = nullptr;
        TCardObject* card = nullptr;
        PKINTERRUPT interrupt = nullptr;
        CardRecord record{};
        // What the interrupt routine saw: the time and status of each block interrupt.
        std::vector<ULONGLONG> blockTimes;
        std::vector<ULONG> blockStatus;
    };

    void TearDown() override {
        for (Slot& slot : slots_) {
            // The interrupt goes first because TestIsr uses the card object and reads its status
            // register through the window. The card object follows, before the DMA buffer and the
            // window it was built over.
            if (slot.interrupt)
                IoDisconnectInterrupt(slot.interrupt);
            DestroyCardObject(&slot.card);
            FreeCommonDmaBuffer(CARD_DMA_BUFFER_BYTES, slot.adapter, slot.physical, slot.kernel);
            if (slot.window)
                MmUnmapIoSpace(slot.window, WindowBytes);
        }
        slots_.clear();
        // The global points at a member of this fixture, which ends with the test.
        TheDriverRecord = nullptr;
        FreeExtIoctlTable();
        // There is no machine if the test ended before StartMachine created one.
        if (machine_) {
            machine::ShutdownReport report = machine_->Shutdown();
            EXPECT_TRUE(report.Clean()) << report.Describe();
        }
        // The overload with an error code does not throw, so a directory that can't be removed
        // does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(stateDirectory_, ignored);
    }

    // Boots the PC with the cards, builds a card object for each (chained in slot
    // order) and connects the test interrupt routine.
    void StartMachine(std::vector<machine::CardSettings> cards) {
        machine::MachineConfig config;
        // Process id and test name keep the state of test runs in parallel processes apart.
        stateDirectory_ = std::filesystem::temp_directory_path() /
                          ("hcx824-cardengine-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        config.stateDirectory = stateDirectory_;
        config.drivers = {};
        config.cards = std::move(cards);
        machine_ = std::make_unique<machine::Machine>(config);
        machine::BootResult boot = machine_->Boot();
        ASSERT_TRUE(boot.ok) << boot.error;
        ASSERT_EQ(CreateExtIoctlTable(), 1u);
        // These globals outlive a test in the same process, so they are cleared before the first
        // card is built; otherwise a block size set by an earlier test would still be there.
        BlockSamples = 0;
        BlockBytes = 0;
        InitDeviceLock(&driver_);
        TheDriverRecord = &driver_;
        // The vector gets its full size before any slot is built, because growing it later would
        // move slots whose addresses are in use. The count comes from config.cards, as the
        // parameter has been moved from.
        slots_.resize(config.cards.size());
        // A failed ASSERT in BuildSlot leaves just that function, so the loop has to check for it
        // and stop.
        for (size_t i = 0; i < slots_.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(BuildSlot(static_cast<int>(i)));
    }

    TCardObject* Card(size_t i = 0) { return slots_[i].card; }
    card::Card& Sim(size_t i = 0) { return *machine_->CardIn(static_cast<int>(i)); }
    const card::CardObserver& Observe(size_t i = 0) { return Sim(i).observe(); }
    TChannel* Channel(size_t i, LONG bank, UCHAR direction, LONG index) {
        TChannelBank* b = Card(i)->Banks[bank];
        return direction == CHANNEL_INPUT ? b->Inputs[index] : b->Outputs[index];
    }
    TClockSource* Source(size_t i, LONG index) { return Card(i)->ClockSources[index]; }

    // The card runs on its internal clock at the rate.
    void RunOnInternalClock(size_t i, LONG rate) {
        TClockSource* internal = Source(i, CLOCK_SOURCE_INTERNAL);
        internal->SetRate(internal, rate);
        // The mask covers the TDM sync bit too, so the source's select code decides that bit along
        // with the clock selection. The rate is set beforehand, so the card switches to a clock
        // already set up.
        ModifyRegister(CardRegister(Card(i), REG_CLOCK_SELECT), CLOCK_SELECT_MASK | CLOCK_SELECT_TDM_SYNC,
                       static_cast<ULONG>(internal->SelectCode));
    }

    static void Wait(ULONG milliseconds) { DelayMs(milliseconds); }

    // Mapping, unmapping and the length given to the card object must agree, so all three use this
    // value.
    static constexpr ULONG WindowBytes = 0x100;

private:
    // Returns FALSE if the status shows none of this card's bits, which lets other routines on the
    // shared vector have their turn. InterruptCount counts every interrupt accepted,
    // BlockInterrupts just those with the block bit, so the first is at least as high as the
    // second.
    static BOOLEAN TestIsr(PKINTERRUPT, PVOID context) {
        auto* slot = static_cast<Slot*>(context);
        TCardObject* card = slot->card;
        const ULONG status = READ_REGISTER_ULONG(card->DmaStatus->Address);
        if ((status & card->StatusMasks[0]) == 0)
            return FALSE;
        InterlockedIncrement(&card->InterruptCount);
        if (status & card->StatusMasks[1]) {
            InterlockedExchange(&card->BlockFlag, 1);
            InterlockedIncrement(&card->BlockInterrupts);
            // Time and status are added as a pair, so the same index in both vectors means the
            // same block. Clearing just one of them breaks that match.
            slot->blockTimes.push_back(KeQueryInterruptTime());
            slot->blockStatus.push_back(status);
        }
        return TRUE;
    }

    // Results go into the slot as soon as they exist, so after an early return TearDown finds what
    // was already acquired.
    void BuildSlot(int index) {
        Slot& slot = slots_[index];
        slot.status = machine_->Status(index);
        ASSERT_NE(slot.status.pdo, nullptr);
        PHYSICAL_ADDRESS base;
        base.QuadPart = static_cast<LONGLONG>(slot.status.registerBase);
        slot.window = MmMapIoSpace(base, WindowBytes, MmNonCached);
        ASSERT_NE(slot.window, nullptr);
        ASSERT_EQ(AllocCommonDmaBuffer(slot.status.pdo, CARD_DMA_BUFFER_BYTES, &slot.adapter, &slot.physical,
                                       &slot.kernel),
                  STATUS_SUCCESS);
        slot.record.CardNumber = static_cast<ULONG>(index);
        TCardResources resources{};
        resources.ResourceWord = slot.status.vector;
        resources.Window = slot.window;
        resources.WindowLength = WindowBytes;
        resources.DmaPhysical = static_cast<ULONGLONG>(slot.physical.QuadPart);
        resources.DmaBuffer = slot.kernel;
        // Each card is chained to the one before it: slot 0 gets null, slot 2 gets the card of
        // slot 1. This is why slots are built in ascending order.
        TCardObject* previous = index > 0 ? slots_[index - 1].card : nullptr;
        ASSERT_EQ(CreateCardObject(&slot.card, previous, static_cast<ULONG>(index), &resources, &slot.record),
                  1u);
        slot.record.CardObject = slot.card;
        // The records form a second chain, linked both ways; with three cards it runs from
        // CardList through records 0, 1 and 2.
        if (index == 0) {
            driver_.CardList = &slot.record;
        } else {
            slots_[index - 1].record.NextCard = &slot.record;
            slot.record.PrevCard = &slots_[index - 1].record;
        }
        // Connecting comes last because TestIsr may run from here on and follows slot.card without
        // a null check.
        ASSERT_EQ(IoConnectInterrupt(&slot.interrupt, TestIsr, &slot, nullptr, slot.status.vector,
                                     slot.status.irql, slot.status.irql, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
    }

protected:
    std::unique_ptr<machine::Machine> machine_;
    std::vector<Slot> slots_;
    DriverRecord driver_{};
    std::filesystem::path stateDirectory_;
};
