// Device properties of a card's physical device object and its registry
// keys: the hardware ids in their order, the buffer-size protocol, the bus
// location, the enumeration key and the device's own keys.
#include "machine_fixture.h"

#include <ntemu/registry.h>

#include <cstring>

namespace machine::testing {
namespace {

// Splits a list of null-terminated strings that ends with an empty one: A, null, B, null, null
// gives A and B. A plain string with its single terminator gives one entry, because the end of the
// text stops the loop too; Text relies on this.
std::vector<std::u16string> MultiString(const std::vector<UCHAR>& bytes) {
    std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
    std::vector<std::u16string> strings;
    std::size_t start = 0;
    while (start < text.size() && text[start] != u'\0') {
        const std::size_t end = text.find(u'\0', start);
        strings.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

class PropertyTest : public MachineTest {
protected:
    // The property read with a buffer of exactly the size the first call reports.
    std::vector<UCHAR> Property(DEVICE_REGISTRY_PROPERTY property, int slot = 0) {
        // The first call passes no buffer and must fail with the size needed; the second passes
        // exactly that size and must report the same length. A property the device lacks fails
        // these expectations, so tests of missing properties call IoGetDeviceProperty directly.
        ULONG needed = 0;
        EXPECT_EQ(IoGetDeviceProperty(M().Status(slot).pdo, property, 0, nullptr, &needed),
                  STATUS_BUFFER_TOO_SMALL);
        std::vector<UCHAR> buffer(needed);
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(M().Status(slot).pdo, property, needed, buffer.data(), &length),
                  STATUS_SUCCESS);
        EXPECT_EQ(length, needed);
        return buffer;
    }
    ULONG Number(DEVICE_REGISTRY_PROPERTY property) {
        std::vector<UCHAR> bytes = Property(property);
        ULONG value = 0;
        EXPECT_EQ(bytes.size(), sizeof value);
        // A wrong size is reported above, but the test goes on, so the copy is limited to the
        // smaller of both sizes. Two bytes would fill the low half and leave the rest zero.
        std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
        return value;
    }
    // Returns the first string without its terminator, or an empty string if the property holds
    // none.
    std::u16string Text(DEVICE_REGISTRY_PROPERTY property) {
        std::vector<std::u16string> strings = MultiString(Property(property));
        return strings.empty() ? u"" : strings.front();
    }
};

// The order is part of the check, because Windows ranks a driver match by the position of the id
// in this list. The second id drops the revision, and the last shortens CC_040100 to CC_0401.
TEST_F(PropertyTest, HardwareIdsComeMostSpecificFirst) {
    Boot(Config(1));
    EXPECT_EQ(MultiString(Property(DevicePropertyHardwareID)),
              (std::vector<std::u16string>{
                  u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06", u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE",
                  u"PCI\\VEN_1F3A&DEV_4444&CC_040100", u"PCI\\VEN_1F3A&DEV_4444&CC_0401"}));
}

// The revision is set before booting, since the ids are made from the card's configuration. It
// replaces the default 06 at the end of the first id.
TEST_F(PropertyTest, TheRevisionOfTheCardsFlashIsInTheFirstId) {
    MachineConfig config = Config(1);
    config.cards[0].revision = 0x07;
    Boot(std::move(config));
    EXPECT_EQ(MultiString(Property(DevicePropertyHardwareID)).front(),
              u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_07");
}

TEST_F(PropertyTest, ABufferTooSmallGetsTheSizeNeededAndIsLeftAlone) {
    Boot(Config(1));
    const PDEVICE_OBJECT pdo = M().Status(0).pdo;
    ULONG needed = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &needed),
              STATUS_BUFFER_TOO_SMALL);
    // The fill value makes a write visible, and a size one byte short is the closest one that must
    // still fail.
    std::vector<UCHAR> buffer(needed, 0xAB);
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed - 1, buffer.data(), &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer.front(), 0xAB) << "nothing is written into a buffer that is too small";
    // The sizes include both terminators of the list.
    std::size_t chars = 0;
    // Each id counts with its own null, and the one added below is the null that ends the list.
    // Ids of 3 and 5 characters would need (4 + 6 + 1) * 2 = 22 bytes.
    for (const auto& id : MultiString(Property(DevicePropertyHardwareID)))
        chars += id.size() + 1;
    EXPECT_EQ(needed, (chars + 1) * sizeof(char16_t));
}

TEST_F(PropertyTest, TheBusGivesTheDevicesPlaceAndNames) {
    Boot(Config(2));
    EXPECT_EQ(Number(DevicePropertyBusNumber), M().Config().pciBusNumber);
    // The address holds the device number in its high word and the function in its low word, so
    // device 8, function 0 is 0x00080000.
    EXPECT_EQ(Number(DevicePropertyAddress), 8u << 16) << "device 8, function 0";
    EXPECT_EQ(Number(DevicePropertyLegacyBusType), ULONG{PCIBus});
    EXPECT_EQ(Text(DevicePropertyEnumeratorName), u"PCI");
    EXPECT_EQ(Text(DevicePropertyLocationInformation), u"PCI bus 2, device 8, function 0");
    EXPECT_EQ(Text(DevicePropertyDriverKeyName), u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(Text(DevicePropertyClassName), u"MEDIA");
    // A prefix check, which leaves the rest of the object's name open.
    EXPECT_EQ(Text(DevicePropertyPhysicalDeviceObjectName).rfind(u"\\Device\\NTPNP_PCI", 0), 0u);
    EXPECT_EQ(Text(DevicePropertyDeviceDescription), u"PCI Multimedia Audio Device");

    // Number reads slot 0 alone, so the second card is asked directly with a buffer of the known
    // size.
    ULONG value = 0, length = 0;
    EXPECT_EQ(IoGetDeviceProperty(M().Status(1).pdo, DevicePropertyAddress, sizeof value, &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 9u << 16) << "the next slot is the next device";
}

// Two kinds of failure are kept apart: 99 is no property at all and makes the second parameter
// invalid, while the other two are real properties for which this device has no value.
TEST_F(PropertyTest, UnknownAndMissingPropertiesAreErrors) {
    Boot(Config(1));
    const PDEVICE_OBJECT pdo = M().Status(0).pdo;
    UCHAR buffer[64];
    ULONG length = 0;
    EXPECT_EQ(
        IoGetDeviceProperty(pdo, static_cast<DEVICE_REGISTRY_PROPERTY>(99), sizeof buffer, buffer, &length),
        STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBootConfiguration, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// On a started device `stackTop` is the driver's own object and not the PDO. The call must end in
// a bug check with this code instead of returning an error status.
TEST_F(PropertyTest, AskingTheDriversOwnDeviceInsteadOfThePdoStopsTheMachine) {
    Boot(Config(1));
    UCHAR buffer[256];
    ULONG length = 0;
    EXPECT_BUGCHECK(0xCA, IoGetDeviceProperty(M().Status(0).stackTop, DevicePropertyHardwareID, sizeof buffer,
                                              buffer, &length));
}

TEST_F(PropertyTest, TheEnumerationKeyHoldsTheIdsAndTheService) {
    Boot(Config(1));
    // The instance id already includes the enumerator, as in PCI\..., so appending it to Enum
    // gives the full path of the key.
    const std::u16string path =
        std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\") + M().Status(0).instanceId;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(path, &key), STATUS_SUCCESS);
    EXPECT_EQ(key.QueryMultiString(u"HardwareID"), M().Status(0).hardwareIds);
    EXPECT_EQ(key.QueryString(u"Service"), std::u16string(kTestService));
    EXPECT_EQ(key.QueryString(u"Driver"), u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(M().Status(0).instanceId, u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06\\3&2411e6f2&0&40");
}

// Both cards share the class part of the name, and the number after it tells them apart: 0000 for
// the first card, 0001 for the second.
TEST_F(PropertyTest, EachCardGetsItsOwnSoftwareKey) {
    Boot(Config(2));
    ULONG length = 0;
    WCHAR second[80] = {};
    // The size is passed in bytes, not characters: 80 WCHARs are 160 bytes.
    ASSERT_EQ(
        IoGetDeviceProperty(M().Status(1).pdo, DevicePropertyDriverKeyName, sizeof second, second, &length),
        STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(second), u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001");
}

// The value is written through the handle from IoOpenDeviceRegistryKey and read back by its full
// path, so it can be found only if both name the same key.
TEST_F(PropertyTest, TheDeviceKeyIsTheEnumerationKeysDeviceParameters) {
    Boot(Config(1));
    HANDLE handle = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(M().Status(0).pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &handle),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Marker");
    ULONG value = 5;
    ASSERT_EQ(ZwSetValueKey(handle, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    ZwClose(handle);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\") +
                                    M().Status(0).instanceId + u"\\Device Parameters",
                                &key),
              STATUS_SUCCESS);
    EXPECT_EQ(key.QueryDword(u"Marker"), 5u);
}

} // namespace
} // namespace machine::testing
