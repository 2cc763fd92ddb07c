// Tests of driver entry, set-up and unload: what the driver creates and
// publishes, and that unload and every failed set-up leave nothing behind.
#include "driver_test.h"

#include <ntemu/clock.h>

namespace {

// Loads and unloads the driver through the emulated I/O manager and compares what exists
// afterwards: devices, links, registry values, the driver record and pool blocks. Failed loads are
// provoked by injected allocation failures, occupied device names and an overlong registry path.
// Most leak checks go through NothingLeftBehind, which measures the pool against checkpoint_,
// taken in SetUp before the driver loads. Load stores driver_ only on success, so Unload may be
// called only after a load that succeeded.
TEST_F(DriverTest, LoadCreatesBothDevicesAndPublishesTheDriverWideNameFirst) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_NE(TheDriverRecord, nullptr);
    EXPECT_EQ(TheDriverRecord->DriverObject, driver_);
    EXPECT_EQ(TheDriverRecord->OsMajorVersion, 5u);
    EXPECT_EQ(TheDriverRecord->OsMinorVersion, 1u);
    EXPECT_EQ(TheDriverRecord->OsBuildNumber, 2600u);
    EXPECT_EQ(std::u16string(TheDriverRecord->ParametersPath.Buffer,
                             TheDriverRecord->ParametersPath.Length / sizeof(WCHAR)),
              ParametersKeyPath);
    EXPECT_TRUE(KeyExists(ParametersKeyPath));

    const std::vector<PublishedName> names = PublishedNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, u"hcx824Sys000");
    EXPECT_EQ(names[0].type, REG_DWORD);
    EXPECT_EQ(names[0].data, 0xC210u);
    EXPECT_EQ(names[1].name, u"hcx824Asio000");
    EXPECT_EQ(names[1].data, 0xC216u);

    for (const char16_t* name : {u"\\Device\\hcx824Sys000", u"\\Device\\hcx824Asio000",
                                 u"\\DosDevices\\hcx824Sys000", u"\\DosDevices\\hcx824Asio000"})
        EXPECT_TRUE(ntemu::NameExists(name)) << Narrow(name);
}

TEST_F(DriverTest, EntryWithoutThePortClassDriverSetsTheDriverUp) {
    // Passing DriverEntry replaces the default DriverSetup, so the port class registration is
    // attempted on this path too.
    ASSERT_EQ(Load(DriverEntry), STATUS_SUCCESS);
    EXPECT_NE(TheDriverRecord, nullptr);
    EXPECT_EQ(driver_->DriverUnload, DriverUnload);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchCommon);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_CLEANUP], DispatchCommon);
}

TEST_F(DriverTest, UnloadLeavesNoDeviceLinkNameKeyOrPoolBlock) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // On failure the message names the first entry that Unload collected in leftovers_.
    ASSERT_EQ(Unload(), STATUS_SUCCESS) << (leftovers_.empty() ? "" : Narrow(leftovers_.front()));
    EXPECT_TRUE(NothingLeftBehind());
    // The persistent parameters key stays for the next load.
    EXPECT_TRUE(KeyExists(ParametersKeyPath));
}

// The unload removes the "Devices" key, so the second load builds the order anew. Alphabetical
// order would put the ASIO name first, hence the check on positions.
TEST_F(DriverTest, SecondLoadAfterAnUnloadPublishesTheDriverWideNameFirstAgain) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_EQ(Unload(), STATUS_SUCCESS);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::vector<PublishedName> names = PublishedNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, u"hcx824Sys000");
    EXPECT_EQ(names[1].name, u"hcx824Asio000");
}

// Fails every allocation in turn, from the first one the load makes to the
// first load that succeeds untouched.
TEST_F(DriverTest, EveryAllocationFailureDuringSetupLeavesNothingBehind) {
    // A load that makes 12 allocations, for example, is tried with failures at 1 to 12 and ends at
    // 13, where nothing was injected. A load that survives an injected failure is unloaded and
    // checked, and the loop goes on.
    for (ULONGLONG n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ntemu::PoolResetForTests();
        ntemu::PoolFailNthAllocation(n);
        const NTSTATUS status = Load();
        // The count is read before the injection is cleared, and the clearing comes before Unload
        // so that the unload runs with a working pool.
        const bool injected = ntemu::PoolInjectedFailures() > 0;
        ntemu::PoolClearFailureInjection();
        if (NT_SUCCESS(status)) {
            ASSERT_EQ(Unload(), STATUS_SUCCESS);
            ASSERT_TRUE(NothingLeftBehind());
            if (!injected)
                break;
            continue;
        }
        ASSERT_TRUE(injected) << "the load failed without an injected failure: " << std::hex << status;
        ASSERT_TRUE(NothingLeftBehind());
        // The bound ends the loop when the load keeps failing at each new position.
        ASSERT_LT(n, 500u) << "the load never succeeded";
    }
}

// Another driver holds every ASIO device name, so the ASIO device cannot be
// created after the driver-wide device was created and published.
NTSTATUS TakeEveryAsioName(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT self) {
        // IoDeleteDevice takes the device off the driver's list, so the head moves on until the
        // list is empty.
        while (self->DeviceObject)
            IoDeleteDevice(self->DeviceObject);
    };
    for (int n = 0; n < 1000; ++n) {
        std::u16string name = u"\\Device\\hcx824Asio";
        // The digits are built by hand to get three places: 427 gives 427 / 100 = 4, 42 % 10 = 2
        // and 427 % 10 = 7.
        name += static_cast<char16_t>(u'0' + n / 100);
        name += static_cast<char16_t>(u'0' + n / 10 % 10);
        name += static_cast<char16_t>(u'0' + n % 10);
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, name.c_str());
        PDEVICE_OBJECT device;
        NTSTATUS status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

TEST_F(DriverTest, FailedAsioDeviceLeavesNeitherTheDriverWideDeviceNorItsLinkNameOrKey) {
    PDRIVER_OBJECT squatter = nullptr;
    ASSERT_EQ(ntemu::IoLoadDriver(u"squatter",
                                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\squatter",
                                  TakeEveryAsioName, &squatter),
              STATUS_SUCCESS);
    // The new checkpoint is taken after the other driver's 1000 devices exist, so their memory
    // does not count as a leak of the driver under test.
    checkpoint_.emplace();
    EXPECT_EQ(Load(), STATUS_OBJECT_NAME_COLLISION);
    // NothingLeftBehind cannot be used here, because it would report "\Device\hcx824Asio000",
    // which the other driver rightly holds. Its remaining checks are made one by one.
    EXPECT_FALSE(ntemu::NameExists(u"\\Device\\hcx824Sys000"));
    EXPECT_FALSE(ntemu::NameExists(u"\\DosDevices\\hcx824Sys000"));
    EXPECT_FALSE(KeyExists(DevicesKeyPath));
    EXPECT_EQ(TheDriverRecord, nullptr);
    EXPECT_TRUE(ntemu::NoPoolLeaks(*checkpoint_, {DDK_POOL_TAG, WDM_POOL_TAG}));
    // TearDown knows only driver_, so the test unloads the other driver itself.
    EXPECT_EQ(ntemu::IoUnloadDriver(squatter), STATUS_SUCCESS);
}

TEST_F(DriverTest, RegistryPathTooLongForTheParametersPathFailsCleanly) {
    // 240 bytes leave no room for "\Parameters" in 255; 260 do not fit at all.
    for (size_t characters : {120, 130}) {
        SCOPED_TRACE(characters);
        std::u16string longPath = ServiceKeyPath;
        // Padding with "x" gives 120 characters or 240 bytes. The 11 characters of "\Parameters"
        // add 22, making 262, which is over 255.
        longPath.resize(characters, u'x');
        EXPECT_EQ(Load(DriverSetup, longPath), STATUS_BUFFER_TOO_SMALL);
        EXPECT_TRUE(NothingLeftBehind());
    }
}

// A timer left running would fire into the freed record.
TEST_F(DriverTest, UnloadStopsThePollingTimerBeforeTheRecordGoes) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    LARGE_INTEGER due;
    due.QuadPart = -2500; // 250 microseconds
    // The period is 1 millisecond, so the 20 milliseconds below let the timer fire repeatedly
    // before the unload.
    KeSetTimerEx(&TheDriverRecord->PollTimer, due, 1, &TheDriverRecord->PollDpc);
    ntemu::AdvanceClock(20 * 10000);
    ASSERT_EQ(Unload(), STATUS_SUCCESS);
    // Another 100 milliseconds pass after the record is freed. A timer still queued would fire in
    // that time and show up as a bug check.
    auto report = ntemu::CatchBugCheck([] { ntemu::AdvanceClock(100 * 10000); });
    EXPECT_FALSE(report) << report->Format();
    EXPECT_TRUE(NothingLeftBehind());
}

} // namespace
