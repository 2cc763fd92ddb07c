// Tests of the TDM bus usage registry: claims, ownership, stale keys and
// failed reads that must not cost another card its claim.
#include "kernel_test.h"
#include "tdmusage.h"

#include <ntemu/registry.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Drives claim, check and release of TDM channels against an emulated registry and judges them by
// both the returned status and the keys left behind. Claims come either from the code under test
// or from values written by hand, which stand for what another driver instance left; reading back
// uses the registry calls directly. Every test starts from an emptied registry, so a usage key
// exists only once a claim or a hand-written value has made it. The ownership result is usually
// preset to 7, which neither answer equals, so a check that leaves it unwritten fails.
const std::u16string UsagePath = TDM_USAGE_KEY_PATH;

std::u16string ChannelPath(ULONG channel) {
    // Holds for one digit only: channel 3 gives "usage-chn3", but 12 would give the character '<',
    // so a test of a larger channel must spell its path out.
    return UsagePath + u"\\usage-chn" + std::u16string(1, static_cast<char16_t>(u'0' + channel));
}

bool KeyExists(const std::u16string& path) {
    // The registry call takes a non-const string, hence the copy. Any failure status counts as "no
    // key", not just a missing one.
    std::u16string copy = path;
    return NT_SUCCESS(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, copy.data()));
}

// Writes a value as another driver instance or an earlier run might have left it.
void WriteValue(const std::u16string& path, const char16_t* name, ULONG type, const void* data,
                ULONG length) {
    std::u16string parent = UsagePath;
    // Only the parent is created here; the channel key itself comes into being with the value
    // write below.
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, parent.data());
    // A fatal assertion leaves only this helper, so the calling test still runs on after a failed
    // write.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path.c_str(), name, type, const_cast<void*>(data),
                                    length),
              STATUS_SUCCESS);
}

void WriteProduct(const std::u16string& path, const std::u16string& product) {
    // The length is in bytes and includes the NUL: 12 characters give (12 + 1) * 2 = 26.
    WriteValue(path, u"Product", REG_SZ, product.c_str(),
               static_cast<ULONG>((product.size() + 1) * sizeof(char16_t)));
}

void WriteCardNumber(const std::u16string& path, ULONG card) {
    WriteValue(path, u"CardNumber", REG_DWORD, &card, sizeof(card));
}

// Type 0 with no data means the value could not be read, so a comparison with REG_SZ or REG_DWORD
// fails for a missing value.
struct StoredValue {
    ULONG type = 0;
    std::vector<UCHAR> data;
};

StoredValue ReadValue(const std::u16string& path, const char16_t* name) {
    StoredValue value;
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return value;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Aligned because it is read as a structure. The header before the data takes 12 bytes, so up
    // to 244 bytes of data fit; a longer value fails the query and comes back as unread.
    alignas(8) UCHAR buffer[256];
    ULONG length = 0;
    if (NT_SUCCESS(
            ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        value.type = info->Type;
        value.data.assign(info->Data, info->Data + info->DataLength);
    }
    // Reached whether or not the query succeeded, so the handle is closed on both paths.
    ZwClose(key);
    return value;
}

class TdmUsageTest : public KernelTest {
protected:
    void SetUp() override {
        ntemu::ResetRegistry();
        // Only the Control key is put back, not the usage key, whose absence the first-claim test
        // relies on.
        std::u16string control = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, control.data()), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Disarms an allocation failure still set when a test ends, so that it cannot hit later
        // code.
        ntemu::PoolClearFailureInjection();
        EXPECT_TRUE(NoServiceBlocksLeft());
    }

    static LONG Check(ULONG card, ULONG channel, ULONG* owned) {
        return CheckTdmChannelOwner(card, channel, owned);
    }
};

TEST_F(TdmUsageTest, ReleasingAChannelNobodyClaimedSucceedsAndCreatesNothing) {
    EXPECT_EQ(ReleaseTdmChannel(0, 2), TDM_STATUS_OK);
    EXPECT_FALSE(KeyExists(UsagePath));
}

TEST_F(TdmUsageTest, FirstClaimCreatesTheUsageKeyWithProductAndCardNumber) {
    ASSERT_FALSE(KeyExists(UsagePath));
    // Card and channel differ on purpose: if they were swapped, the claim would land in usage-chn3
    // and the reads of usage-chn1 would find nothing.
    ASSERT_EQ(ClaimTdmChannel(3, 1), TDM_STATUS_OK);

    const StoredValue product = ReadValue(ChannelPath(1), u"Product");
    EXPECT_EQ(product.type, static_cast<ULONG>(REG_SZ));
    const std::u16string expected = u"Halyx CX 824";
    ASSERT_EQ(product.data.size(), (expected.size() + 1) * sizeof(char16_t)); // with its NUL
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(product.data.data()), expected.size()),
              expected);
    const StoredValue card = ReadValue(ChannelPath(1), u"CardNumber");
    EXPECT_EQ(card.type, static_cast<ULONG>(REG_DWORD));
    // The size must be settled before indexing. The DWORD is little-endian, so its low byte holds
    // the 3.
    ASSERT_EQ(card.data.size(), sizeof(ULONG));
    EXPECT_EQ(card.data[0], 3);
}

TEST_F(TdmUsageTest, AChannelClaimedByOneCardIsForeignToAnotherUntilItsOwnerReleasesIt) {
    ASSERT_EQ(ClaimTdmChannel(1, 2), TDM_STATUS_OK);

    ULONG owned = 7;
    EXPECT_EQ(Check(0, 2, &owned), TDM_STATUS_OTHER_OWNER);
    EXPECT_EQ(owned, 0u);
    // Releasing a foreign channel reports success yet changes nothing, so only the surviving key
    // shows that the claim was kept.
    EXPECT_EQ(ReleaseTdmChannel(0, 2), TDM_STATUS_OK);
    EXPECT_TRUE(KeyExists(ChannelPath(2)));

    EXPECT_EQ(Check(1, 2, &owned), TDM_STATUS_OK);
    EXPECT_EQ(owned, 1u);
    EXPECT_EQ(ReleaseTdmChannel(1, 2), TDM_STATUS_OK);
    EXPECT_FALSE(KeyExists(ChannelPath(2)));
    // A free channel and an owned one both give TDM_STATUS_OK; only the ownership result tells
    // them apart.
    EXPECT_EQ(Check(0, 2, &owned), TDM_STATUS_OK);
    EXPECT_EQ(owned, 0u);
}

// Keys whose two values cannot both be read are leftovers: the check deletes
// them and reports the channel free.
TEST_F(TdmUsageTest, KeysWithoutBothReadableValuesAreDeletedAsStale) {
    // The cases capture these two by reference, so they must live until the loop has run.
    const ULONG dword = 0;
    const std::u16string cardText = u"0";
    struct Case {
        const char* what;
        std::function<void(const std::u16string&)> write;
    };
    // Each card number written is 0 and card 0 asks, so a check that overlooked the defect would
    // report the channel as owned.
    const std::vector<Case> cases = {
        {"only Product", [](const std::u16string& path) { WriteProduct(path, u"Halyx CX 824"); }},
        {"only CardNumber", [](const std::u16string& path) { WriteCardNumber(path, 0); }},
        {"Product as a number",
         [&](const std::u16string& path) {
             WriteValue(path, u"Product", REG_DWORD, &dword, sizeof(dword));
             WriteCardNumber(path, 0);
         }},
        {"CardNumber as text",
         [&](const std::u16string& path) {
             WriteProduct(path, u"Halyx CX 824");
             WriteValue(path, u"CardNumber", REG_SZ, cardText.c_str(),
                        static_cast<ULONG>((cardText.size() + 1) * sizeof(char16_t)));
         }},
        {"CardNumber of eight bytes",
         [](const std::u16string& path) {
             WriteProduct(path, u"Halyx CX 824");
             // The first four bytes alone would read as card 0, so a read cut to a DWORD would
             // wrongly match.
             const ULONGLONG wide = 0;
             WriteValue(path, u"CardNumber", REG_BINARY, &wide, sizeof(wide));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one key and depend on the previous check having deleted it; a Product
        // left over from the first case would complete the second.
        c.write(ChannelPath(0));
        ULONG owned = 7;
        EXPECT_EQ(Check(0, 0, &owned), TDM_STATUS_OK);
        EXPECT_EQ(owned, 0u);
        EXPECT_FALSE(KeyExists(ChannelPath(0)));
    }
}

// The product name is compared whole and case-sensitively, however long the stored text is.
TEST_F(TdmUsageTest, OnlyTheExactProductNameCountsAsThisProduct) {
    // 312 characters beginning with the exact name, so a prefix comparison or a read cut short
    // would wrongly match.
    const std::u16string longName = u"Halyx CX 824" + std::u16string(300, u'x');
    struct Case {
        std::u16string product;
        LONG expected;
    };
    for (const Case& c : std::vector<Case>{{u"Halyx CX 824", TDM_STATUS_OK},
                                           {u"halyx cx 824", TDM_STATUS_OTHER_OWNER},
                                           {u"Halyx CX 82", TDM_STATUS_OTHER_OWNER},
                                           {longName, TDM_STATUS_OTHER_OWNER}}) {
        SCOPED_TRACE(
            std::string(c.product.begin(), c.product.begin() + std::min<size_t>(c.product.size(), 20)));
        WriteProduct(ChannelPath(3), c.product);
        WriteCardNumber(ChannelPath(3), 2);
        ULONG owned = 7;
        EXPECT_EQ(Check(2, 3, &owned), c.expected);
        EXPECT_EQ(owned, c.expected == TDM_STATUS_OK ? 1u : 0u);
        EXPECT_TRUE(KeyExists(ChannelPath(3))) << "a readable claim is never deleted";
    }
}

TEST_F(TdmUsageTest, ProductStoredWithoutItsTerminatorStillMatches) {
    const std::u16string product = u"Halyx CX 824";
    // 24 bytes with no NUL: the text's end has to come from the stored length.
    WriteValue(ChannelPath(0), u"Product", REG_SZ, product.c_str(),
               static_cast<ULONG>(product.size() * sizeof(char16_t)));
    WriteCardNumber(ChannelPath(0), 1);
    ULONG owned = 0;
    EXPECT_EQ(Check(1, 0, &owned), TDM_STATUS_OK);
    EXPECT_EQ(owned, 1u);
}

// Whatever allocation of a check or a release fails, another card's claim
// survives it: a failed read is not a stale key.
TEST_F(TdmUsageTest, AFailedReadNeverDeletesAnotherCardsClaim) {
    ASSERT_EQ(ClaimTdmChannel(1, 0), TDM_STATUS_OK);
    // A call may make fewer than n allocations; it then completes normally, which is why both
    // outcomes are accepted below.
    for (ULONG n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ntemu::PoolFailNthAllocation(n, DDK_POOL_TAG);
        ULONG owned = 7;
        const LONG checked = Check(0, 0, &owned);
        ntemu::PoolClearFailureInjection();
        // TDM_STATUS_OK is not accepted here, since it would report the other card's channel as
        // free.
        EXPECT_TRUE(checked == TDM_STATUS_OTHER_OWNER || checked == TDM_STATUS_NO_MEMORY) << checked;
        EXPECT_EQ(owned, 0u);

        // Armed anew, so that the release meets its own nth failure rather than what the check
        // left of the count.
        ntemu::PoolFailNthAllocation(n, DDK_POOL_TAG);
        const LONG released = ReleaseTdmChannel(0, 0);
        ntemu::PoolClearFailureInjection();
        EXPECT_TRUE(released == TDM_STATUS_OK || released == TDM_STATUS_NO_MEMORY) << released;

        // Asked with injection off and by the owner, so a lost claim shows as 0 in the ownership
        // result.
        ASSERT_EQ(Check(1, 0, &owned), TDM_STATUS_OK);
        EXPECT_EQ(owned, 1u) << "card 1's claim is intact";
    }
    // Proves that failures really were injected; otherwise the loop could pass without testing
    // any.
    EXPECT_GT(ntemu::PoolInjectedFailures(), 0u);
}

TEST_F(TdmUsageTest, AClaimOverwritesWhatTheKeyHeld) {
    WriteProduct(ChannelPath(1), u"Another Card");
    WriteCardNumber(ChannelPath(1), 3);
    // A claim does not refuse a channel held by another product, so finding a foreign owner is the
    // check's job, before claiming.
    ASSERT_EQ(ClaimTdmChannel(0, 1), TDM_STATUS_OK);
    ULONG owned = 0;
    EXPECT_EQ(Check(0, 1, &owned), TDM_STATUS_OK);
    EXPECT_EQ(owned, 1u);
}

TEST_F(TdmUsageTest, ChannelNumbersAboveNineGetTheirOwnKeys) {
    ASSERT_EQ(ClaimTdmChannel(0, 12), TDM_STATUS_OK);
    EXPECT_TRUE(KeyExists(UsagePath + u"\\usage-chn12"));
    // Shows that 12 is not cut to its first digit, which would collide with channel 1.
    EXPECT_FALSE(KeyExists(ChannelPath(1)));
    EXPECT_EQ(ReleaseTdmChannel(0, 12), TDM_STATUS_OK);
    EXPECT_FALSE(KeyExists(UsagePath + u"\\usage-chn12"));
}

} // namespace
