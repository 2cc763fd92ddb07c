// A TDM output put on the TDM bus and taken off against the simulated card and
// the TDM usage registry: the bus channel's claim, the card's clock from the
// sync bus or as the sync-bus master, the output's enable bit, what a refused
// claim leaves, and a change asked for while the poll lock is held directly.
#include "engine_card_test.h"

#include "cardup.h"
#include "mixer.h"
#include "tdmusage.h"

#include <card/card_registers.h>
#include <ntemu/pool.h>

namespace {

std::u16string ChannelKey(LONG channel) {
    return std::u16string(TDM_USAGE_KEY_PATH) + u"\\usage-chn" + static_cast<char16_t>(u'0' + channel);
}

bool Claimed(LONG channel) {
    std::u16string path = ChannelKey(channel);
    return NT_SUCCESS(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, path.data()));
}

class TdmOutputOnTheCardTest : public EngineCardTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}, machine::CardSettings{}}));
        for (size_t i = 0; i < 2; ++i)
            ASSERT_EQ(InitCardHardware(Card(i)), 1);
    }

    TChannel* TdmOutput(size_t card, LONG index) { return Channel(card, 3, CHANNEL_OUTPUT, index); }
    ULONG TdmEnables(size_t card) { return Observe(card).register_value(card::reg::kTdmOutputEnable); }
    bool DrivesSyncBus(size_t card) {
        return (Observe(card).register_value(card::reg::kSyncControl) & card::reg::kSyncDriveBus) != 0;
    }
};

TEST_F(TdmOutputOnTheCardTest, AnOutputGoesOnTheBusOnceAndOffAgainWithItsClaim) {
    TChannel* output = TdmOutput(0, 2);
    Card()->ClockDomain->ClockSwitchMode = 1;
    Source(0, CLOCK_SOURCE_SYNC_BUS)->Invalid = 0;
    ASSERT_EQ(SetTdmOutput(output, 1), 1);
    EXPECT_TRUE(Claimed(2));
    EXPECT_EQ(output->OnTdmBus, 1);
    EXPECT_EQ(output->TdmClockUser, 1) << "a card on the sync bus uses its clock";
    EXPECT_EQ(TdmEnables(0), 1u << 2);
    EXPECT_EQ(SetTdmOutput(output, 1), 1) << "already on the bus";
    EXPECT_EQ(TdmEnables(0), 1u << 2);
    ASSERT_EQ(SetTdmOutput(output, 0), 1);
    EXPECT_FALSE(Claimed(2));
    EXPECT_EQ(output->OnTdmBus, 0);
    EXPECT_EQ(output->TdmClockUser, 0);
    EXPECT_EQ(TdmEnables(0), 0u);
    EXPECT_EQ(SetTdmOutput(output, 0), 1) << "already off";
    // Only TDM outputs go on the TDM bus.
    EXPECT_EQ(SetTdmOutput(Channel(0, 2, CHANNEL_OUTPUT, 0), 1), -10);
    EXPECT_EQ(SetTdmOutput(Channel(0, 3, CHANNEL_INPUT, 0), 1), -10);
}

TEST_F(TdmOutputOnTheCardTest, WithoutASyncBusTheCardBecomesItsMasterOnlyOnceTheClaimHolds) {
    TChannel* output = TdmOutput(0, 1);
    Card()->ClockDomain->ClockSwitchMode = 1;
    Source(0, CLOCK_SOURCE_SYNC_BUS)->Invalid = 1;
    // Card 1 holds the bus channel: the claim is refused and nothing changed.
    ASSERT_EQ(SetTdmOutput(TdmOutput(1, 1), 1), 1);
    EXPECT_EQ(SetTdmOutput(output, 1), TDM_STATUS_OTHER_OWNER);
    EXPECT_EQ(Card()->SyncBusMaster, 0);
    EXPECT_EQ(+DriverSettings.Cards[0].SyncBusMaster, 0u);
    EXPECT_FALSE(DrivesSyncBus(0));
    EXPECT_EQ(output->OnTdmBus, 0);
    EXPECT_EQ(output->TdmClockUser, 0);
    EXPECT_EQ(TdmEnables(0), 0u);
    // Once the channel is free the card takes it and drives the sync bus itself.
    ASSERT_EQ(SetTdmOutput(TdmOutput(1, 1), 0), 1);
    ASSERT_EQ(SetTdmOutput(output, 1), 1);
    EXPECT_EQ(Card()->SyncBusMaster, 1);
    EXPECT_EQ(+DriverSettings.Cards[0].SyncBusMaster, 1u);
    EXPECT_TRUE(DrivesSyncBus(0));
    EXPECT_EQ(output->TdmClockUser, 0) << "the master takes no clock from the bus";
    EXPECT_EQ(TdmEnables(0), 1u << 1);
}

TEST_F(TdmOutputOnTheCardTest, AChangeAskedForUnderThePollLockHeldDirectlyIsRefusedAndTouchesNothing) {
    TChannel* output = TdmOutput(0, 0);
    AcquireIrqlLock(Card()->PollLock);
    const LONG result = SetTdmOutput(output, 1);
    ReleaseIrqlLock(Card()->PollLock);
    EXPECT_EQ(result, TDM_STATUS_REGISTRY);
    EXPECT_FALSE(Claimed(0));
    EXPECT_EQ(output->OnTdmBus, 0);
    EXPECT_EQ(TdmEnables(0), 0u);
    // Under the nested lock the registry is reached with the lock given up.
    EnterPollLock(Card());
    EXPECT_EQ(SetTdmOutput(output, 1), 1);
    EXPECT_EQ(Card()->PollLockDepth, 1);
    LeavePollLock(Card());
    EXPECT_TRUE(Claimed(0));
    EXPECT_EQ(SetTdmOutput(output, 0), 1);
}

// Whatever step of the check or the claim fails, the refused switch-on leaves
// the card's clock, its clock users and the bus as they were.
TEST_F(TdmOutputOnTheCardTest, ASwitchOnThatFailsAnywhereLeavesTheCardAsItWas) {
    TChannel* output = TdmOutput(0, 3);
    Card()->ClockDomain->ClockSwitchMode = 1;
    Source(0, CLOCK_SOURCE_SYNC_BUS)->Invalid = 1;
    LONG failures = 0;
    for (ULONG n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        ntemu::PoolFailNthAllocation(n, DDK_POOL_TAG);
        const LONG result = SetTdmOutput(output, 1);
        ntemu::PoolClearFailureInjection();
        if (result == 1) {
            ASSERT_EQ(SetTdmOutput(output, 0), 1);
            Card()->SyncBusMaster = 0;
            SetSyncBusDrive(Card());
            continue;
        }
        ++failures;
        EXPECT_EQ(Card()->SyncBusMaster, 0);
        EXPECT_FALSE(DrivesSyncBus(0));
        EXPECT_EQ(output->OnTdmBus, 0);
        EXPECT_EQ(output->TdmClockUser, 0);
        EXPECT_EQ(TdmEnables(0), 0u);
        EXPECT_FALSE(Claimed(3));
    }
    EXPECT_GT(failures, 1) << "both the check and the claim were made to fail";
}

} // namespace
