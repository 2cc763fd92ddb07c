// The card notification thread against the real driver: cards pulled and
// inserted while the library is enabled, a card that comes after an
// enabling that found none, the streams of closed cards, and the thread's
// stop.
#include "library_fixture.h"

#include "cardnotify.h"
#include "streams.h"

#include <ntemu/clock.h>

#include <cstring>

namespace hcxeusr_test {
namespace {

using hcxeusr::HandleDriverMessage;

constexpr ULONGLONG kSecond = 10'000'000ULL;

LRESULT Send(UINT message) {
    return HandleDriverMessage(1, nullptr, message, 0, 0);
}

std::vector<std::int32_t> RowSlots() {
    std::vector<std::int32_t> slots;
    for (std::int32_t row = 0; row < hcxeusr::OpenCardRows().OpenCards; ++row)
        slots.push_back(hcxeusr::SlotOfCardRow(row));
    return slots;
}

// A card of a firmware generation the driver does not run: it starts, so the
// driver loads, but it is no running card (-38).
machine::CardSettings CardNeedingFirmware() {
    machine::CardSettings settings;
    settings.revision = 0x05;
    return settings;
}

class CardNotifyTest : public LibraryTest {
protected:
    // Changes the card set and answers the machine time it took. The driver
    // waits up to 5 s for each of its two notices when a client does not
    // acknowledge.
    template <typename Change> ULONGLONG Timed(Change change) {
        const ULONGLONG before = ntemu::Now();
        change();
        return ntemu::Now() - before;
    }
};

TEST_F(CardNotifyTest, CardsPulledAndInsertedWhileEnabledAreDroppedAndOpenedAgain) {
    Boot(2);
    AsUserProgram([this] {
        ASSERT_EQ(Send(DRV_ENABLE), 1);
        ASSERT_TRUE(hcxeusr::CardNotificationThreadRunning());
        EXPECT_NE(hcxeusr::CardNotificationRegistration(), 0u);
        ASSERT_EQ(RowSlots(), (std::vector<std::int32_t>{0, 1}));

        EXPECT_LT(Timed([this] { machine_->PullCard(0); }), kSecond) << "both notices were acknowledged";
        EXPECT_EQ(RowSlots(), (std::vector<std::int32_t>{1})) << "row 0 now holds the card of slot 1";
        EXPECT_TRUE(RowOpen(0));
        EXPECT_FALSE(RowOpen(1));
        EXPECT_EQ(hcxeusr::Library().EnumerationStatus, 1);

        EXPECT_LT(Timed([this] { ASSERT_EQ(machine_->InsertCard(machine::CardSettings{}, 0), 0); }), kSecond);
        EXPECT_EQ(RowSlots(), (std::vector<std::int32_t>{0, 1})) << "the same rows as before the pull";
        EXPECT_TRUE(RowOpen(0));
        EXPECT_TRUE(RowOpen(1));
    });
}

TEST_F(CardNotifyTest, WithNoRunningCardAtEnablingALateCardAppearsWithItsMessageSettings) {
    MachineTest::Boot({CardNeedingFirmware()});
    AsUserProgram([this] {
        EXPECT_EQ(Send(DRV_ENABLE), 0) << "no card runs";
        EXPECT_EQ(hcxeusr::OpenCardRows().OpenCards, 0);
        ASSERT_TRUE(hcxeusr::CardNotificationThreadRunning()) << "the driver is open and speaks the version";

        ASSERT_EQ(machine_->InsertCard(machine::CardSettings{}, 1), 1);
        EXPECT_EQ(RowSlots(), (std::vector<std::int32_t>{1}));
        EXPECT_TRUE(RowOpen(0));
        EXPECT_EQ(hcxeusr::Library().EnumerationStatus, 1);

        // The copy is the driver's block with the late card's entry in it.
        drvdefs::SettingsBlock driver{};
        ASSERT_TRUE(hcxeusr::ReadDriverSettings(driver));
        drvdefs::CardSettings none{};
        ASSERT_NE(std::memcmp(&driver.Cards[1], &none, sizeof none), 0) << "the card has settings of its own";
        std::lock_guard lock(hcxeusr::SettingsLock());
        EXPECT_EQ(std::memcmp(&hcxeusr::Library().Settings.Cards[1], &driver.Cards[1], sizeof none), 0);
    });
}

TEST_F(CardNotifyTest, StreamsOfTheCardsInTheTablesAreDeadAfterACardChange) {
    Boot(2);
    AsUserProgram([this] {
        ASSERT_EQ(Send(DRV_ENABLE), 1);
        const hcxeusr::StreamCardTie onFirst = hcxeusr::TieStreamToCardRow(0);
        const hcxeusr::StreamCardTie onSecond = hcxeusr::TieStreamToCardRow(1);
        EXPECT_EQ(onFirst.Slot, 0);
        EXPECT_EQ(onSecond.Slot, 1);
        EXPECT_FALSE(hcxeusr::StreamCardGone(onFirst));
        EXPECT_FALSE(hcxeusr::StreamCardGone(onSecond));
        EXPECT_TRUE(hcxeusr::StreamCardGone(hcxeusr::TieStreamToCardRow(2))) << "a row not in use";

        machine_->PullCard(0);
        EXPECT_TRUE(hcxeusr::StreamCardGone(onFirst)) << "its card went";
        EXPECT_TRUE(hcxeusr::StreamCardGone(onSecond))
            << "its device handle closed with the card change; row 0 holds its card now, row 1 none";
        const hcxeusr::StreamCardTie afterPull = hcxeusr::TieStreamToCardRow(0);
        EXPECT_EQ(afterPull.Slot, 1);
        EXPECT_FALSE(hcxeusr::StreamCardGone(afterPull));

        ASSERT_EQ(machine_->InsertCard(machine::CardSettings{}, 0), 0);
        EXPECT_TRUE(hcxeusr::StreamCardGone(afterPull));
        EXPECT_TRUE(hcxeusr::StreamCardGone(onFirst)) << "the same slot filled again is another card";
    });
}

TEST_F(CardNotifyTest, TheStoppedThreadHasWithdrawnItsRegistrationAndIsNotToldOfChanges) {
    Boot(2);
    AsUserProgram([this] {
        ASSERT_EQ(Send(DRV_ENABLE), 1);
        hcxeusr::StopCardNotificationThread();
        EXPECT_FALSE(hcxeusr::CardNotificationThreadRunning());
        EXPECT_EQ(hcxeusr::CardNotificationRegistration(), 0u);
        hcxeusr::StopCardNotificationThread(); // a second stop does nothing

        EXPECT_LT(Timed([this] { machine_->PullCard(1); }), kSecond) << "no client left to wait for";
        EXPECT_EQ(RowSlots(), (std::vector<std::int32_t>{0, 1})) << "nobody closed the rows";

        EXPECT_EQ(hcxeusr::StartCardNotificationThread(), 1);
        machine_->PullCard(0);
        EXPECT_TRUE(RowSlots().empty()) << "a thread started again hears of changes";
    });
}

} // namespace
} // namespace hcxeusr_test
