// Tests of a started card's adapter common object: its power management
// holds and lets go the card's real polling in every order of device states,
// and it answers only its own interfaces.
#include "card_test.h"
#include "adaptercommon.h"
#include "cardpoll.h"

#include <string>
#include <vector>

namespace {

constexpr LONGLONG kOneMillisecond = 10000; // 100-ns units

class AdapterCommonTest : public CardLifeTest {
protected:
    void SetUp() override {
        CardLifeTest::SetUp();
        // The counts are global and outlive a test, so they are cleared before the card is
        // started.
        for (TCardPollCounts& counts : CardPollCounts)
            counts = TCardPollCounts{};
        Plug();
        ASSERT_EQ(Insert(0), STATUS_SUCCESS);
        // The pointer is borrowed from the card's record: the fixture takes no reference and must
        // not release it.
        adapter_ = static_cast<CAdapterCommon*>(RecordOf(0)->AdapterCommon);
        ASSERT_NE(adapter_, nullptr);
    }
    static void Wait(ULONG milliseconds) {
        LARGE_INTEGER interval;
        // A negative interval is relative to now: 10 ms becomes -100000 units.
        interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * kOneMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    static LONG Ticks() { return CardPollCounts[0].Ticks; }
    // Takes the raw DEVICE_POWER_STATE value, which is one above the state's name: 1 is D0 and 4
    // is D3.
    void SetPower(LONG state) {
        POWER_STATE power{};
        power.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
        adapter_->PowerChangeState(power);
    }
    // True when the card's polling ran through the next 10 ms.
    bool Polled() {
        const LONG before = Ticks();
        Wait(10);
        // Nine ticks in 10 ms leave room for one lost at the edge of the wait. A false result
        // means fewer than nine, not necessarily none.
        return Ticks() - before >= 9;
    }

    CAdapterCommon* adapter_ = nullptr;
};

TEST_F(AdapterCommonTest, ThePollingStopsInD2AndD3AndRunsAgainAfterEveryReturnToD0) {
    // Each order ends in 1, so the next one starts from D0 with the polling running.
    const std::vector<std::vector<LONG>> orders = {
        {4, 1}, {3, 1}, {2, 1}, {4, 2, 1}, {3, 4, 1}, {4, 3, 2, 1}, {2, 3, 2, 4, 1}, {4, 1, 3, 1},
    };
    ASSERT_TRUE(Polled());
    for (const std::vector<LONG>& order : orders) {
        std::string trace;
        for (LONG state : order)
            trace += "D" + std::to_string(state - 1) + " ";
        SCOPED_TRACE(trace);
        // Once D2 or D3 has been entered, going up to D1 is not expected to resume the polling. In
        // {4, 2, 1} the D1 step must find it stopped, while in {2, 1} the same state must find it
        // running. The flag starts afresh with each order.
        bool slept = false;
        for (LONG state : order) {
            SetPower(state);
            slept = slept || state >= 3;
            // D0 is left out here because slept stays set after a return to it; the check after
            // the loop covers the final D0.
            if (state != 1) {
                EXPECT_EQ(Polled(), !slept) << "in D" << state - 1;
            }
        }
        EXPECT_EQ(adapter_->DevicePowerState(), 1);
        EXPECT_TRUE(Polled()) << "polled again in D0";
    }
}

TEST_F(AdapterCommonTest, QueriesAcceptD0ToD3AndTheObjectAnswersItsOwnInterfacesOnly) {
    for (LONG state = 1; state <= 4; ++state) {
        POWER_STATE power{};
        power.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
        EXPECT_EQ(adapter_->QueryPowerChangeState(power), STATUS_SUCCESS);
    }
    POWER_STATE other{};
    // 5 is the first value past D3.
    other.DeviceState = static_cast<DEVICE_POWER_STATE>(5);
    EXPECT_EQ(adapter_->QueryPowerChangeState(other), STATUS_NOT_IMPLEMENTED);
    PVOID object = nullptr;
    EXPECT_EQ(adapter_->QueryInterface(IID_IAdapterPowerManagement, &object), STATUS_SUCCESS);
    ASSERT_NE(object, nullptr);
    // A successful query adds a reference, which is given back here.
    static_cast<PUNKNOWN>(object)->Release();
    // The service group is refused as an interface although the object has one, as the accessor on
    // the next line shows.
    EXPECT_EQ(adapter_->QueryInterface(IID_IServiceGroup, &object), STATUS_INVALID_PARAMETER);
    EXPECT_NE(adapter_->ServiceGroup(), nullptr);
}

// The REG_SZ value of an open key; empty when absent or of another type.
std::u16string StringValue(HANDLE key, const char16_t* name) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    std::vector<UCHAR> buffer(512);
    ULONG needed = 0;
    // A value that does not fit the 512 bytes together with its header also fails here and reads
    // as empty.
    if (!NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), &needed)))
        return {};
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    if (info->Type != REG_SZ || info->DataLength < sizeof(WCHAR))
        return {};
    // DataLength counts bytes including the terminator: "AB" is stored in 6 bytes, giving 3 - 1 =
    // 2 characters. The length check above keeps this subtraction from wrapping.
    return std::u16string(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / sizeof(WCHAR) - 1);
}

TEST_F(AdapterCommonTest, EverySubdevicesInterfacesCarryTheFilterClassAndTheChannelsName) {
    PDEVICE_OBJECT pdo = cards_[0].pdo;
    const struct {
        const GUID* category;
        // Every subdevice has an audio interface, so 8 audio and 8 render mean that each pair has
        // an output, and 6 of them an input as well.
        ULONG interfaces; // one per channel pair with such a pin
    } categories[] = {{&KSCATEGORY_AUDIO, 8}, {&KSCATEGORY_RENDER, 8}, {&KSCATEGORY_CAPTURE, 6}};
    for (const auto& c : categories) {
        PWSTR links = nullptr;
        ASSERT_EQ(IoGetDeviceInterfaces(c.category, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links), STATUS_SUCCESS);
        ULONG count = 0;
        // The links are zero-terminated strings laid end to end, and an empty one closes the list.
        for (PWSTR link = links; *link; link += std::char_traits<char16_t>::length(link) + 1) {
            ++count;
            UNICODE_STRING linkName;
            RtlInitUnicodeString(&linkName, link);
            HANDLE key = nullptr;
            ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&linkName, KEY_READ, &key), STATUS_SUCCESS);
            // Must stay equal to WaveFilterClassId in subdevices.cpp, which registration writes
            // into each of these keys.
            EXPECT_EQ(StringValue(key, u"CLSID"), u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}") << Narrow(link);
            const std::u16string friendly = StringValue(key, u"FriendlyName");
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix and leaves the channel's part of the name open.
            EXPECT_EQ(friendly.rfind(u"Halyx CX 824 ", 0), 0u) << Narrow(link);
            ZwClose(key);
        }
        ExFreePool(links);
        // Without the count, an empty list would pass, since the loop would check nothing.
        EXPECT_EQ(count, c.interfaces);
    }
}

} // namespace
