// The device tables: numbering by card row and channel bank, and a rebuild
// that forgets every name and handle.
#include "devtab.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

// Builds the wave-in and wave-out tables and checks that a record's place follows from its card
// row and channel. The bank capabilities give the channel counts behind that numbering, and the
// record accessors must reach the same entries as the flat tables. The last test changes two
// records and builds again through references it already holds, so it relies on the build reusing
// the records in place.
TEST(DeviceTables, RecordsAreNumberedBankByBankAndOnAcrossCardRows) {
    ASSERT_TRUE(devtab::BuildDeviceTables());
    struct Case {
        bool out;
        int record;
        int bank;
    };
    // A card row has 1, 1, 0 and 4 inputs in banks 0 to 3, and 1, 1, 2 and 4 outputs. Input 9 is
    // therefore 6 + 3, the second card's fourth input, in bank 3.
    const Case cases[] = {
        {false, 0, 0},  {false, 1, 1}, {false, 2, 3}, {false, 5, 3}, {false, 6, 0}, {false, 9, 3},
        {false, 23, 3}, {true, 0, 0},  {true, 1, 1},  {true, 2, 2},  {true, 3, 2},  {true, 4, 3},
        {true, 8, 0},   {true, 10, 2}, {true, 12, 3}, {true, 31, 3},
    };
    for (const Case& c : cases) {
        const devtab::DeviceRecord& record =
            c.out ? devtab::WaveOutTable()[c.record] : devtab::WaveInTable()[c.record];
        SCOPED_TRACE((c.out ? "wave-out " : "wave-in ") + std::to_string(c.record));
        EXPECT_EQ(record.Direction, c.out ? devtab::DirectionOut : devtab::DirectionIn);
        EXPECT_EQ(record.Bank, c.bank);
        EXPECT_EQ(record.Index, c.record);
        EXPECT_TRUE(record.Streams.empty());
    }
    EXPECT_EQ(&devtab::WaveInRecord(1, 3), &devtab::WaveInTable()[9]);
    EXPECT_EQ(&devtab::WaveOutRecord(2, 5), &devtab::WaveOutTable()[21]);
}

TEST(DeviceTables, BankCountsGiveSixInAndEightOutPerCard) {
    int in = 0;
    int out = 0;
    for (const devtab::BankCapability& bank : devtab::BankCapabilities()) {
        in += bank.WaveInCount;
        out += bank.WaveOutCount;
        EXPECT_EQ(bank.WaveOut->Support & devtab::SupportVolume, devtab::SupportVolume);
    }
    EXPECT_EQ(in, devtab::WaveInPerCard);
    EXPECT_EQ(out, devtab::WaveOutPerCard);
    // Only bank 0's input takes volume messages.
    EXPECT_NE(devtab::BankCapabilities()[0].WaveIn->Support & devtab::SupportVolume, 0u);
    EXPECT_EQ(devtab::BankCapabilities()[3].WaveIn->Support & devtab::SupportVolume, 0u);
}

TEST(DeviceTables, ARebuildClearsNamesAndHandles) {
    ASSERT_TRUE(devtab::BuildDeviceTables());
    devtab::DeviceRecord& in = devtab::WaveInRecord(0, 2);
    devtab::DeviceRecord& out = devtab::WaveOutRecord(3, 7);
    in.Name[0] = 3;
    in.Name[1] = 'a';
    // Any non-null number will do, as the handles are only compared with null afterwards.
    in.Handle = reinterpret_cast<HANDLE>(0x44);
    out.Handle = reinterpret_cast<HANDLE>(0x48);
    out.FormatSet = -1;
    ASSERT_TRUE(devtab::BuildDeviceTables());
    EXPECT_EQ(in.Name, decltype(in.Name){});
    EXPECT_EQ(in.Handle, nullptr);
    EXPECT_EQ(out.Handle, nullptr);
    EXPECT_EQ(out.FormatSet, 0);
    // The number is the record's place, 3 * 8 + 7, and survives the rebuild.
    EXPECT_EQ(out.Index, 31);
}

} // namespace
