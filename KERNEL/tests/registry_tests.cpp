// Tests of numbered names, device-name publication under the volatile
// "Devices" keys, and the card's single registry values.
#include "kernel_test.h"
#include "kregistry.h"
#include "NT/driverrec.h"

#include <ntemu/registry.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The three paths build on each other, so their definitions must stay in this order: each is
// initialised from the one above it.
const std::u16string ServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hcx824";
const std::u16string ParametersKey = ServiceKey + u"\\Parameters";
const std::u16string CardKey = ParametersKey + u"\\Card0";

// The result borrows the characters of the text instead of copying them, so the text must outlive
// it. Pass a named string, not a temporary such as a concatenation.
UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text.c_str());
    return string;
}

// Length counts bytes, so 32 bytes give 16 characters. The terminator is not needed here.
std::u16string TextOf(const UNICODE_STRING& string) {
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

class RegistryTest : public KernelTest {
protected:
    void SetUp() override {
        ntemu::ResetRegistry();
        CreateKey(ServiceKey);
        CreateKey(ParametersKey);
    }
    void TearDown() override {
        // The global points into this fixture, so it is cleared before the fixture goes away. The
        // key path has to be freed before the leak check, which would otherwise count it. In tests
        // that never call AddCard the path is still all zero.
        TheDriverRecord = nullptr;
        FreeUnicodeString(&card_.KeyPath);
        EXPECT_TRUE(NoServiceBlocksLeft());
    }
    // The path is taken by value because the registry call wants a writable pointer. A failed
    // ASSERT leaves only this helper, so the calling test goes on and fails at a later step.
    static void CreateKey(std::u16string path) {
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, path.data()), STATUS_SUCCESS);
    }
    // Card 0's record, its settings key at CardKey.
    void AddCard() {
        CreateKey(CardKey);
        // RtlCopyUnicodeString cuts off silently whatever exceeds MaximumLength. The card path is
        // 75 characters or 150 bytes, so it fits in 255; a much longer key would be truncated
        // without an error.
        ASSERT_EQ(AllocUnicodeString(&card_.KeyPath, 255), STATUS_SUCCESS);
        UNICODE_STRING path = Counted(CardKey);
        RtlCopyUnicodeString(&card_.KeyPath, &path);
        // This is the only record in the list, so card 0 is found and cards 1 and 2 are not.
        driver_.CardList = &card_;
        TheDriverRecord = &driver_;
    }
    // Reads the registry directly instead of through the card functions, so that a test can check
    // what they wrote independently. The caller's variable changes only on success.
    static bool QueryDword(const std::u16string& key, const std::u16string& name, ULONG* value) {
        ULONG data = 0;
        // The second, zeroed entry ends the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        // DIRECT stores the data straight into EntryContext. REQUIRED turns an absent value into a
        // failure; without it the query would succeed and report 0.
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
        std::u16string valueName = name;
        table[0].Name = valueName.data();
        table[0].EntryContext = &data;
        if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), table, nullptr, nullptr)))
            return false;
        *value = data;
        return true;
    }

    DriverRecord driver_{};
    CardRecord card_{};
};

// The index is padded to at least three digits and never cut: 7 gives 007 and 1234 stays 1234.
// NO_NAME_INDEX adds no digits at all.
TEST_F(RegistryTest, IndexedNamesCarryThreeDigitsUnless255) {
    struct Case {
        const char16_t* prefix;
        const char16_t* name;
        ULONG index;
        std::u16string expected;
    } cases[] = {
        {u"", u"hcx824WaveOut", 7, u"hcx824WaveOut007"},
        {u"\\Device\\", u"hcx824Crd", 42, u"\\Device\\hcx824Crd042"},
        {u"\\DosDevices\\", u"hcx824Sys", 0, u"\\DosDevices\\hcx824Sys000"},
        {u"grp", u"_RemoveDc", NO_NAME_INDEX, u"grp_RemoveDc"},
        {u"x", u"", 999, u"x999"},
        {u"x", u"", 1234, u"x1234"},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name;
        ASSERT_EQ(BuildIndexedName(c.prefix, c.name, c.index, &name), STATUS_SUCCESS);
        EXPECT_EQ(TextOf(name), c.expected);
        // The terminator lies just past Length but is counted in MaximumLength. For
        // hcx824WaveOut007, Length is 32 and MaximumLength must be at least 34.
        EXPECT_EQ(name.Buffer[name.Length / sizeof(WCHAR)], 0) << "not NUL-terminated";
        EXPECT_GE(name.MaximumLength, name.Length + sizeof(WCHAR));
        FreeUnicodeString(&name);
    }
}

TEST_F(RegistryTest, IndexedNameReportsAnExhaustedPool) {
    ntemu::PoolFailAllocationsOfTag(DDK_POOL_TAG);
    UNICODE_STRING name{};
    // The status differs from the STATUS_NO_MEMORY that AllocUnicodeString returns for the same
    // failure.
    EXPECT_EQ(BuildIndexedName(u"a", u"b", 1, &name), STATUS_INSUFFICIENT_RESOURCES);
    ntemu::PoolClearFailureInjection();
}

TEST_F(RegistryTest, PublishedNameIsADwordOfTheDeviceTypeInAVolatileDevicesKey) {
    ControlDeviceDescriptor sys{};
    sys.DeviceType = SYS_DEVICE_TYPE;
    sys.NamePrefix = u"\\Device\\hcx824Sys";
    sys.Instance = 0;
    UNICODE_STRING parameters = Counted(ParametersKey);
    ASSERT_EQ(RegisterDeviceName(&parameters, &sys), STATUS_SUCCESS);
    sys.DeviceType = ASIO_DEVICE_TYPE; // publishing again overwrites
    ASSERT_EQ(RegisterDeviceName(&parameters, &sys), STATUS_SUCCESS);

    ULONG type = 0;
    ASSERT_TRUE(QueryDword(ParametersKey + u"\\Devices", u"hcx824Sys000", &type));
    EXPECT_EQ(type, ULONG{ASIO_DEVICE_TYPE});

    // Saved, the registry keeps the parameters key but not its "Devices" key.
    const auto directory =
        std::filesystem::temp_directory_path() /
        ("hcx824-registry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // The directory name depends only on the test seed, so an earlier run with the same seed may
    // have left files in it.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    ntemu::StartFreshRegistry(directory);
    // The fresh registry needs the parent keys again, because publishing fails when the parameters
    // key does not exist.
    CreateKey(ServiceKey);
    CreateKey(ParametersKey);
    ASSERT_EQ(RegisterDeviceName(&parameters, &sys), STATUS_SUCCESS);
    // The flush has to come before the file is opened, as the checks below read the saved text.
    ASSERT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS);
    std::ifstream file(directory / ntemu::kRegistryFileName);
    std::stringstream saved;
    saved << file.rdbuf();
    ntemu::ShutdownRegistry();
    std::filesystem::remove_all(directory);
    // The closing bracket makes this match a key header that ends in Parameters, not one of a key
    // below it.
    EXPECT_NE(saved.str().find("hcx824\\Parameters]"), std::string::npos) << saved.str();
    EXPECT_EQ(saved.str().find("Devices"), std::string::npos) << saved.str();
}

// Here 255 is an ordinary number and must show up as digits, both in the published value name and
// in the built device name.
TEST_F(RegistryTest, DeviceNumber255IsPublishedWithItsDigits) {
    ControlDeviceDescriptor waveIn{};
    waveIn.DeviceType = WAVE_IN_DEVICE_TYPE;
    waveIn.NamePrefix = u"\\Device\\hcx824WaveIn";
    waveIn.Instance = 255;
    UNICODE_STRING parameters = Counted(ParametersKey);
    ASSERT_EQ(RegisterDeviceName(&parameters, &waveIn), STATUS_SUCCESS);
    ULONG type = 0;
    EXPECT_TRUE(QueryDword(ParametersKey + u"\\Devices", u"hcx824WaveIn255", &type));
    EXPECT_EQ(type, ULONG{WAVE_IN_DEVICE_TYPE});

    UNICODE_STRING name;
    ASSERT_EQ(BuildNumberedName(u"\\Device\\hcx824Crd", u"", 255, &name), STATUS_SUCCESS);
    EXPECT_EQ(TextOf(name), u"\\Device\\hcx824Crd255");
    FreeUnicodeString(&name);
}

TEST_F(RegistryTest, PublishingBelowAMissingKeyFailsWithTheOpenStatus) {
    ControlDeviceDescriptor sys{};
    sys.DeviceType = SYS_DEVICE_TYPE;
    sys.NamePrefix = u"\\Device\\hcx824Sys";
    // Kept in a named variable because the counted string below points into it.
    const std::u16string missingPath = ParametersKey + u"\\Card3";
    UNICODE_STRING missing = Counted(missingPath);
    EXPECT_EQ(RegisterDeviceName(&missing, &sys), STATUS_OBJECT_NAME_NOT_FOUND);
    // The non-null dummy shows that the failing call resets the handle.
    HANDLE key = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(CreateDevicesKey(&missing, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, DeletedKeyIsGoneAndAMissingOneReportsTheOpenStatus) {
    CreateKey(CardKey);
    UNICODE_STRING card = Counted(CardKey);
    EXPECT_EQ(DeleteRegistryKey(&card), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(CardKey.c_str())),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(DeleteRegistryKey(&card), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, CardDwordIsWrittenToTheCardsKeyAndReadBack) {
    AddCard();
    EXPECT_EQ(WriteCardRegDword(0, "ClockMode", 3), 1u);
    ULONG stored = 0;
    ASSERT_TRUE(QueryDword(CardKey, u"ClockMode", &stored));
    EXPECT_EQ(stored, 3u);
    ULONG value = 0;
    EXPECT_EQ(ReadCardRegDword(0, "ClockMode", &value), 1u);
    EXPECT_EQ(value, 3u);
}

// A result of 1 does not mean that a value was found: an absent one also gives 1 and leaves the
// variable alone. Callers therefore set their default before the call.
TEST_F(RegistryTest, AbsentValueKeepsTheCallersDefault) {
    AddCard();
    ULONG value = 44100;
    EXPECT_EQ(ReadCardRegDword(0, "csrcDefaultRate0", &value), 1u);
    EXPECT_EQ(value, 44100u);
}

// Both type and size must match. Four bytes of REG_BINARY have the right size but the wrong type,
// and a two-byte REG_DWORD the reverse; both leave the default of 77 in place.
TEST_F(RegistryTest, DwordOfTheWrongTypeOrSizeCountsAsAbsent) {
    AddCard();
    const UCHAR eightBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const ULONG fourBytes = 9;
    const char16_t text[] = u"12345678901234567890";
    struct Case {
        const char* name;
        ULONG type;
        const void* data;
        ULONG length;
    } cases[] = {
        {"AsText", REG_SZ, text, sizeof(text)},
        {"AsLongBinary", REG_BINARY, eightBytes, sizeof(eightBytes)},
        {"AsShortBinary", REG_BINARY, eightBytes, 2},
        {"AsFourByteBinary", REG_BINARY, &fourBytes, sizeof(fourBytes)},
        {"AsShortDword", REG_DWORD, eightBytes, 2},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(WriteCardRegValue(0, c.name, const_cast<void*>(c.data), c.type, c.length), 1u) << c.name;
        // The destination sits between guards that must stay untouched.
        ULONG guarded[3] = {0xAAAAAAAA, 77, 0xBBBBBBBB};
        EXPECT_EQ(ReadCardRegDword(0, c.name, &guarded[1]), 1u) << c.name;
        EXPECT_EQ(guarded[0], 0xAAAAAAAAu) << c.name;
        EXPECT_EQ(guarded[1], 77u) << c.name;
        EXPECT_EQ(guarded[2], 0xBBBBBBBBu) << c.name;
    }
}

TEST_F(RegistryTest, BinaryValueOfTheAskedSizeIsRead) {
    AddCard();
    UCHAR written[6] = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(WriteCardRegValue(0, "mix", written, REG_BINARY, sizeof(written)), 1u);
    UCHAR read[6] = {};
    EXPECT_EQ(ReadCardRegValue(0, "mix", read, REG_BINARY, sizeof(read)), 1u);
    EXPECT_TRUE(RtlEqualMemory(read, written, sizeof(read)));
}

// A missing record gives 0, for an unknown card number as well as for no driver record at all, and
// the variable is left unchanged.
TEST_F(RegistryTest, CardWithoutARecordIsRefused) {
    AddCard();
    ULONG value = 5;
    EXPECT_EQ(WriteCardRegDword(1, "ClockMode", 1), 0u);
    EXPECT_EQ(ReadCardRegDword(2, "ClockMode", &value), 0u);
    EXPECT_EQ(value, 5u);
    // TearDown still frees the key path, since it goes through the fixture's own card and not
    // through this pointer.
    TheDriverRecord = nullptr;
    EXPECT_EQ(WriteCardRegDword(0, "ClockMode", 1), 0u);
}

// The record exists and only its key is gone, so this counts as an absent value with result 1, not
// as a refused card with result 0.
TEST_F(RegistryTest, ReadFromACardWhoseKeyIsMissingKeepsTheDefault) {
    AddCard();
    UNICODE_STRING card = Counted(CardKey);
    ASSERT_EQ(DeleteRegistryKey(&card), STATUS_SUCCESS);
    ULONG value = 16;
    EXPECT_EQ(ReadCardRegDword(0, "DmaNumBlocks", &value), 1u);
    EXPECT_EQ(value, 16u);
}

} // namespace
