// The parameter interface and the mixer and meter interface as the manager
// uses them, against the real driver on the emulated PC: what each operation
// answers, what it copies back into the caller's buffer, and what it gives
// when the device request fails.
#include "connection_fixture.h"
#include "drvconn.h"
#include "mxdrvifc.h"
#include "zvdrvifc.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

using connection_test::ConnectionTest;

constexpr std::int32_t kClockStatus = 8;     // a 112-byte block per card
constexpr std::int32_t kGlobalFlag = 100;    // a write the driver takes from anyone
constexpr std::int32_t kDirectRegister = 1;  // RegisterAccess.Op: the hardware word at the offset
constexpr std::int32_t kInvalidAddress = -10;
constexpr std::uint8_t kSentinel = 0xEE;

class InterfacesTest : public ConnectionTest {};

TEST_F(InterfacesTest, WithoutTheControlHandleEveryParameterOperationFailsCleanly) {
    Boot(1);
    AsUserProgram([] {
        std::array<std::uint8_t, 16> buffer;
        buffer.fill(kSentinel);
        EXPECT_EQ(zvdrvifc::ReadParameter(0, kClockStatus, buffer.data(), 16), zvdrvifc::StatusRequestFailed);
        EXPECT_EQ(zvdrvifc::WriteParameter(0, kGlobalFlag, buffer.data(), 16), zvdrvifc::StatusRequestFailed);
        EXPECT_EQ(zvdrvifc::SetParameter(0, kGlobalFlag, buffer.data(), 16), zvdrvifc::StatusRequestFailed);
        for (std::uint8_t byte : buffer)
            ASSERT_EQ(byte, kSentinel) << "a failed request copies nothing";
        std::int32_t value = 0x5555;
        EXPECT_EQ(zvdrvifc::ReadRegister(0, 0, value), zvdrvifc::StatusRequestFailed);
        EXPECT_EQ(value, 0) << "a failed register read gives 0";
        EXPECT_EQ(zvdrvifc::WriteRegister(0, 0, 1), zvdrvifc::StatusRequestFailed);
        EXPECT_EQ(zvdrvifc::ReadCardCount(), -1);
        try {
            zvdrvifc::Configurable();
            ADD_FAILURE() << "Configurable did not throw";
        } catch (const drvconn::EInOutError& error) {
            EXPECT_STREQ(error.what(), "zvdrvifc_Configurable: Kernel Driver Communication FAILED.");
        }
    });
}

TEST_F(InterfacesTest, ParametersComeBackIntoTheCallersBufferUpToItsSize) {
    Boot(2);
    AsUserProgram([] {
        ASSERT_TRUE(drvconn::OpenControlDevice());
        EXPECT_EQ(zvdrvifc::ReadCardCount(), 2);
        EXPECT_NE(zvdrvifc::Configurable(), 0u) << "no card is busy";

        // The clock status is 112 bytes: a buffer of exactly that size and a
        // larger one get the same bytes, and the larger one nothing past them.
        std::array<std::uint8_t, 112> exact;
        exact.fill(kSentinel);
        ASSERT_EQ(zvdrvifc::ReadParameter(1, kClockStatus, exact.data(), 112), 1);
        std::array<std::uint8_t, 200> larger;
        larger.fill(kSentinel);
        ASSERT_EQ(zvdrvifc::ReadParameter(1, kClockStatus, larger.data(), 200), 1);
        EXPECT_EQ(std::memcmp(exact.data(), larger.data(), 112), 0);
        for (size_t i = 112; i < larger.size(); ++i)
            ASSERT_EQ(larger[i], kSentinel) << i;
        // Too small a buffer for the block: the driver's refusal passes through.
        std::array<std::uint8_t, 4> small;
        small.fill(kSentinel);
        EXPECT_EQ(zvdrvifc::ReadParameter(1, kClockStatus, small.data(), 4), kInvalidAddress);
        EXPECT_EQ(small[0], kSentinel);

        // A write the driver accepts; SetParameter leaves the buffer as it was.
        std::array<std::uint8_t, 300> payload;
        payload.fill(kSentinel);
        EXPECT_EQ(zvdrvifc::WriteParameter(0, kGlobalFlag, payload.data(), 300), 1);
        EXPECT_EQ(zvdrvifc::SetParameter(0, kGlobalFlag, payload.data(), 300), 1);
        for (std::uint8_t byte : payload)
            ASSERT_EQ(byte, kSentinel);
        drvconn::CloseControlDevice();
    });
}

TEST_F(InterfacesTest, RegistersAreReadAndARefusedAccessGivesZero) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_TRUE(drvconn::OpenControlDevice());
        std::int32_t direct = 0;
        EXPECT_EQ(zvdrvifc::AccessRegister(0, kDirectRegister, 0, direct), 1);
        std::int32_t again = 0;
        EXPECT_EQ(zvdrvifc::ReadRegister(0, 0, again), 1) << "ReadRegister reads the hardware word";
        EXPECT_EQ(again, direct);
        // Outside the window: refused, and the value is not what was sent.
        std::int32_t value = 0x5555;
        EXPECT_EQ(zvdrvifc::ReadRegister(0, 0x7FFFFFF0, value), kInvalidAddress);
        EXPECT_EQ(value, 0);
        // No card 3: refused the same way.
        value = 0x5555;
        EXPECT_EQ(zvdrvifc::ReadRegister(3, 0, value), kInvalidAddress);
        EXPECT_EQ(value, 0);
        // Writing a register is for administrators.
        EXPECT_EQ(zvdrvifc::WriteRegister(0, 0, 1), kInvalidAddress);
        drvconn::CloseControlDevice();
    });
}

TEST_F(InterfacesTest, MixerValuesAreSetAndReadAndAFailedRequestLeavesTheValue) {
    Boot(1);
    AsUserProgram([] {
        std::int32_t value = 0x5555;
        EXPECT_EQ(mxdrvifc::MixerGetValue(0, 0, 2, 1, 0, value), mxdrvifc::StatusRequestFailed);
        EXPECT_EQ(value, 0x5555);
        EXPECT_EQ(mxdrvifc::MixerSetValue(0, 0, 2, 1, 0, 0x3000), mxdrvifc::StatusRequestFailed);

        ASSERT_TRUE(drvconn::OpenMixerDevice());
        EXPECT_EQ(mxdrvifc::MixerSetValue(0, 0, 2, 1, 0, 0x3000), 1); // an input channel's gain
        EXPECT_EQ(mxdrvifc::MixerGetValue(0, 0, 2, 1, 0, value), 1);
        EXPECT_EQ(value, 0x3000);
        EXPECT_EQ(mxdrvifc::MixerSetValue(0, 2, 4, 3, 0, 0x2000), 1); // an output's right level
        EXPECT_EQ(mxdrvifc::MixerGetValue(0, 2, 4, 3, 0, value), 1);
        EXPECT_EQ(value, 0x2000);
        // An address of no card: the driver's status passes through.
        EXPECT_EQ(mxdrvifc::MixerGetValue(3, 0, 2, 1, 0, value), kInvalidAddress);
        EXPECT_EQ(mxdrvifc::MixerSetValue(3, 0, 2, 1, 0, 1), kInvalidAddress);
        drvconn::CloseMixerDevice();
    });
}

drvdefs::MeterImage ImageOf(std::int32_t card, std::int32_t refCount) {
    drvdefs::MeterImage image{};
    image.Card = card;
    for (drvdefs::MeterEntry& entry : image.Entries)
        entry.RefCount = refCount;
    return image;
}

TEST_F(InterfacesTest, AMeterImageIsAttachedReadAndReleasedInPlace) {
    Boot(1);
    AsUserProgram([] {
        drvdefs::MeterImage image = ImageOf(0, 1);
        EXPECT_EQ(mxdrvifc::MixerAttachMeters(image), mxdrvifc::StatusRequestFailed);
        EXPECT_EQ(image.Entries[0].State, 0) << "nothing came back";

        ASSERT_TRUE(drvconn::OpenMixerDevice());
        ASSERT_EQ(mxdrvifc::MixerAttachMeters(image), 1);
        for (const drvdefs::MeterEntry& entry : image.Entries)
            EXPECT_EQ(entry.State, 1);
        EXPECT_EQ(mxdrvifc::MixerReadMeters(image), 1);
        EXPECT_EQ(image.Entries[0].State, 1);
        ASSERT_EQ(mxdrvifc::MixerReleaseMeters(image), 1);
        for (const drvdefs::MeterEntry& entry : image.Entries) {
            EXPECT_EQ(entry.Client, 0u);
            EXPECT_EQ(entry.RefCount, 0);
        }
        // An image of a card that is not there comes back as it went.
        drvdefs::MeterImage absent = ImageOf(3, 1);
        absent.Status = 77;
        EXPECT_EQ(mxdrvifc::MixerReadMeters(absent), 77);
        EXPECT_EQ(mxdrvifc::MixerAttachMeters(absent), 77);
        drvconn::CloseMixerDevice();
    });
}

// What a reply gives the caller's buffer: its stated length, held to what
// the driver returned and to the buffer.
TEST(ReplyDataBytes, AReplysLengthIsHeldToTheBytesReturnedAndToTheBuffer) {
    struct Case {
        std::int32_t length;
        DWORD returned;
        std::int32_t size;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {172, 180, 4, 4},       // the buffer is the limit
        {172, 180, 200, 172},   // the stated length is
        {172, 20, 200, 12},     // the driver returned fewer bytes than it stated
        {2000, 1452, 2000, 1444}, // never more than a reply holds
        {-5, 100, 100, 0},      // a negative length gives nothing
        {10, 8, 10, 0},         // a header alone
        {10, 4, 10, 0},         // not even a header
        {10, 18, -1, 0},        // a negative size
        {0, 100, 100, 0},
    };
    for (const Case& c : cases) {
        drvdefs::ParamReply reply{};
        reply.Result = 1;
        reply.Length = c.length;
        EXPECT_EQ(zvdrvifc::ReplyDataBytes(reply, c.returned, c.size), c.expected)
            << c.length << " " << c.returned << " " << c.size;
    }
}

} // namespace
