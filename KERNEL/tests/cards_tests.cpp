// Tests of the walk over the driver's card list.
#include "kernel_test.h"
#include "cardobj.h"
#include "NT/driverrec.h"

#include <vector>

namespace {

// Three card records, numbers 0, 1 and 3; card 1 has no card object.
class CardWalkTest : public ::testing::Test {
protected:
    // Links the records in both directions by hand. Record 1 gets no CardObject although
    // objects_[1] is filled in, so a walk has to go by the record's pointer.
    void SetUp() override {
        CardRecord* previous = nullptr;
        for (ULONG i = 0; i < 3; ++i) {
            records_[i].CardNumber = numbers_[i];
            records_[i].PrevCard = previous;
            if (previous)
                previous->NextCard = &records_[i];
            previous = &records_[i];
            objects_[i].Number = numbers_[i];
            objects_[i].CardRecord = &records_[i];
        }
        records_[0].CardObject = &objects_[0];
        records_[2].CardObject = &objects_[2];
        driver_.CardList = &records_[0];
        TheDriverRecord = &driver_;
    }
    // The global points into this test's own driver_, which is gone after the test, so it must not
    // stay set.
    void TearDown() override { TheDriverRecord = nullptr; }

    // The gap at 2 keeps the number apart from the position: number 3 is at index 2.
    const ULONG numbers_[3] = {0, 1, 3};
    DriverRecord driver_{};
    CardRecord records_[3]{};
    TCardObject objects_[3]{};
};

TEST_F(CardWalkTest, WalkVisitsOnlyRecordsWithACardObject) {
    std::vector<ULONG> seen;
    for (CardRecord* record = NextCardRecord(nullptr); record; record = NextCardRecord(record))
        seen.push_back(record->CardNumber);
    EXPECT_EQ(seen, (std::vector<ULONG>{0, 3}));

    // Null starts the walk and comes back after the last card.
    EXPECT_EQ(NextCardObject(nullptr), &objects_[0]);
    EXPECT_EQ(NextCardObject(&objects_[0]), &objects_[2]);
    EXPECT_EQ(NextCardObject(&objects_[2]), nullptr);
}

TEST_F(CardWalkTest, LookupByNumberFindsTheRecordEvenWithoutACardObject) {
    EXPECT_EQ(CardRecordByNumber(1), &records_[1]);
    EXPECT_EQ(CardObjectByNumber(1), nullptr);
    EXPECT_EQ(CardObjectByNumber(3), &objects_[2]);
    // 2 lies in the gap between the numbers and 7 past the last one; both searches end with null.
    EXPECT_EQ(CardRecordByNumber(2), nullptr);
    EXPECT_EQ(CardObjectByNumber(7), nullptr);
}

TEST_F(CardWalkTest, NoDriverRecordMeansNoCards) {
    // The list itself is still intact, so the null results come from the missing driver record
    // alone.
    TheDriverRecord = nullptr;
    EXPECT_EQ(NextCardRecord(nullptr), nullptr);
    EXPECT_EQ(NextCardObject(nullptr), nullptr);
    EXPECT_EQ(CardRecordByNumber(0), nullptr);
    EXPECT_EQ(CardObjectByNumber(0), nullptr);
}

} // namespace
