// Booting and shutting down the machine: the registry of the state
// directory (a damaged one stops the boot with its line), the installation
// of the driver's service key on the first boot and its persistence, the
// checked path of the driver library, and the leak check at shutdown.
#include "driver_service.h"
#include "machine_fixture.h"

#include <ntemu/registry.h>

#include <dlfcn.h>

#include <fstream>
#include <vector>

namespace machine::testing {
namespace {

namespace fs = std::filesystem;

// Boots real machines on a state directory, changes the registry, the driver file or the
// configuration between boots, and checks what the next boot makes of it. Most tests go through
// the fixture's Boot and the Restart helper, which demands a clean shutdown before booting again.
// Results are read from the slot status, the plug-and-play log, the service key and the shutdown
// report. Other cases call the library check and the ImagePath mapping directly, without a
// machine.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ReadFile(const fs::path& path) {
    // Binary mode keeps the bytes as saved. A missing file reads as an empty string, so searches
    // in it fail.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BootTest : public MachineTest {
protected:
    // Opened with full access because tests also write through it. Used as a temporary, the key
    // closes at the end of the statement, before any shutdown that follows.
    RegistryKey ServiceKey() {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::Open(kTestServiceKey, &key, KEY_ALL_ACCESS), STATUS_SUCCESS);
        return key;
    }
    // The shutdown saves the registry and the next boot loads it, so edits made through
    // ServiceKey() before this call are what the new configuration meets.
    void Restart(MachineConfig config) {
        const ShutdownReport report = M().Shutdown();
        ASSERT_TRUE(report.Clean()) << report.Describe();
        Boot(std::move(config));
    }
};

TEST_F(BootTest, ADamagedRegistryStopsTheBootWithTheLineAtFault) {
    WriteFile(stateDirectory_ / ntemu::kRegistryFileName,
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\r\n"
              "\"Value\"=dword:zz\r\n");
    // A machine of the test's own, since this boot is expected to fail and its result is examined.
    Machine machine(Config(1));
    const BootResult result = machine.Boot();
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.registryError);
    EXPECT_EQ(result.registryError->line, 4u);
    EXPECT_NE(result.error.find("line 4"), std::string::npos) << result.error;
    EXPECT_FALSE(machine.Running());
    EXPECT_FALSE(ntemu::IsBooted());
    // The damaged file has been moved away rather than overwritten: it is gone from its usual name
    // and exists under `keptAsideAs`.
    EXPECT_FALSE(fs::exists(stateDirectory_ / ntemu::kRegistryFileName)) << "nothing was saved over it";
    EXPECT_TRUE(fs::exists(result.registryError->keptAsideAs));
}

TEST_F(BootTest, TheFirstBootInstallsTheServiceKeyAndTheDriverFile) {
    Boot(Config(0));
    RegistryKey key = ServiceKey();
    EXPECT_EQ(key.QueryDword(u"Type"), 1u);
    EXPECT_EQ(key.QueryDword(u"Start"), 3u);
    // The type is checked besides the text, because QueryString accepts a plain REG_SZ too.
    const auto value = key.Query(u"ImagePath");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->first, REG_EXPAND_SZ);
    EXPECT_EQ(key.QueryString(u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\hcxtest.sys");
    EXPECT_TRUE(
        fs::is_regular_file(stateDirectory_ / "C" / "WINDOWS" / "System32" / "drivers" / "hcxtest.sys"));
}

TEST_F(BootTest, AnImagePathOfAnEarlierMachineIsBroughtToTheWindowsForm) {
    Boot(Config(0));
    // Puts the library's host path where the installation had written the Windows form. The next
    // boot must both start the device and restore that form, without being asked to reinstall.
    ServiceKey().SetString(u"ImagePath",
                           Widen((MachineLibraryDirectory() / "libmachine_test_driver.so").string()),
                           REG_EXPAND_SZ);
    Restart(Config(1));
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
    EXPECT_EQ(ServiceKey().QueryString(u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\hcxtest.sys");
}

// Another build's library runs for the installed driver file without a
// new installation: the state folder binds no library.
TEST_F(BootTest, TheInstalledDriverRunsTheLibraryTheMachineWasStartedWith) {
    Boot(Config(0));
    const fs::path otherBuild = FreshStateDirectory("machine-test");
    fs::create_directories(otherBuild);
    // The copy has another name and folder, so a start cannot come from a library path remembered
    // by the first boot.
    fs::copy_file(MachineLibraryDirectory() / "libmachine_test_driver.so", otherBuild / "libcopy.so");
    MachineConfig config = Config(1);
    config.drivers[0].image = otherBuild / "libcopy.so";
    Restart(std::move(config));
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
    EXPECT_EQ(ServiceKey().QueryString(u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\hcxtest.sys");
    // Shuts down the machine that runs the copied library before its folder is deleted.
    Restart(Config(0));
    fs::remove_all(otherBuild);
}

// The failed load says why, by the status's name.
std::string DriverEntryStep(Machine& machine) {
    // Takes the first log entry that begins with "DriverEntry", followed by the name of its
    // status. Without such an entry the result is empty, and the callers' searches fail.
    for (const auto& event : machine.PnpLog())
        if (event.step.rfind("DriverEntry", 0) == 0)
            return event.step + " " + NtStatusName(event.status);
    return {};
}

TEST_F(BootTest, ADriverFileMissingFromTheSystemDriveIsNotFound) {
    Boot(Config(0));
    // Shutdown and boot are separate here, not a Restart, because the file has to go between them.
    // The service key survives, so the second boot does not install the file again.
    const ShutdownReport report = M().Shutdown();
    ASSERT_TRUE(report.Clean()) << report.Describe();
    fs::remove(stateDirectory_ / "C" / "WINDOWS" / "System32" / "drivers" / "hcxtest.sys");
    Boot(Config(1));
    EXPECT_EQ(M().Status(0).state, DeviceState::DriverFailed);
    EXPECT_EQ(M().Status(0).lastStatus, STATUS_DLL_NOT_FOUND);
    EXPECT_NE(DriverEntryStep(M()).find("STATUS_DLL_NOT_FOUND"), std::string::npos) << DriverEntryStep(M());
}

TEST_F(BootTest, AnImagePathNamingAnotherFileOfTheSystemDriveRunsNoLibrary) {
    Boot(Config(0));
    // The file exists, so the failure cannot be a missing file: the path is valid but leads to no
    // library the configuration names.
    WriteFile(stateDirectory_ / "C" / "WINDOWS" / "System32" / "drivers" / "other.sys", "x");
    ServiceKey().SetString(u"ImagePath", u"\\SystemRoot\\System32\\drivers\\other.sys", REG_EXPAND_SZ);
    Restart(Config(1));
    EXPECT_EQ(M().Status(0).state, DeviceState::DriverFailed);
    EXPECT_NE(DriverEntryStep(M()).find("no driver library"), std::string::npos) << DriverEntryStep(M());
}

// A driver library cut short is refused before the loader maps it, and the
// machine goes on without the driver.
TEST_F(BootTest, ATruncatedDriverLibraryIsRefusedBeforeItIsLoaded) {
    const fs::path copies = FreshStateDirectory("machine-test");
    fs::create_directories(copies);
    const fs::path whole = MachineLibraryDirectory() / "libmachine_test_driver.so";
    const auto size = fs::file_size(whole);
    // From an empty file to one that lacks only its last byte, so a check of the file's beginning
    // alone would not pass this test.
    for (const std::uintmax_t length :
         {std::uintmax_t{0}, std::uintmax_t{20}, std::uintmax_t{64}, size / 2, size - 1}) {
        const fs::path cut = copies / ("libcut" + std::to_string(length) + ".so");
        fs::copy_file(whole, cut);
        fs::resize_file(cut, length);
        std::string error;
        EXPECT_FALSE(CheckDriverLibrary(cut, &error)) << length;
        EXPECT_NE(error.find("not a driver library of this host"), std::string::npos) << error;
    }
    std::string error;
    // The uncut library passes, which shows that the refusals above come from the cutting.
    EXPECT_TRUE(CheckDriverLibrary(whole, &error)) << error;
    WriteFile(copies / "libtext.so", "not a library at all\n");
    EXPECT_FALSE(CheckDriverLibrary(copies / "libtext.so", &error));
    EXPECT_FALSE(CheckDriverLibrary(copies, &error)) << "a folder";

    // The same refusal seen through a boot: the slot ends in DriverFailed and the log gives the
    // reason, while the machine itself comes up and keeps running.
    MachineConfig config = Config(1);
    config.drivers[0].image = copies / ("libcut" + std::to_string(size / 2) + ".so");
    Boot(std::move(config));
    EXPECT_EQ(M().Status(0).state, DeviceState::DriverFailed);
    EXPECT_EQ(M().Status(0).lastStatus, STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_NE(DriverEntryStep(M()).find("cut short"), std::string::npos) << DriverEntryStep(M());
    M().RunFor(10'000);
    EXPECT_TRUE(M().Running());
    fs::remove_all(copies);
}

TEST_F(BootTest, TheRegistryIsSavedAtShutdownAndTheServiceKeyPersists) {
    Boot(Config(1));
    // 42 is 0x2a, the form looked for in the saved file below.
    ServiceKey().SetDword(u"Marker", 42);
    const ShutdownReport report = M().Shutdown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    const std::string saved = ReadFile(stateDirectory_ / ntemu::kRegistryFileName);
    EXPECT_NE(saved.find("\\Services\\hcxtest]"), std::string::npos);
    EXPECT_NE(saved.find("\"Marker\"=dword:0000002a"), std::string::npos) << saved;

    MachineConfig second = Config(1);
    // With an installation present, the configured 7 must not replace the stored 42.
    second.drivers[0].parameterDwords = {{u"Marker", 7}}; // an installation exists: it is kept
    Boot(std::move(second));
    EXPECT_EQ(ServiceKey().QueryDword(u"Marker"), 42u);
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

TEST_F(BootTest, ReinstallingRewritesTheImagePath) {
    Boot(Config(0));
    // The key already exists, so only `reinstallDrivers` asks for it to be written anew. The test
    // judges by the device starting and does not read the path back.
    ServiceKey().SetString(u"ImagePath", u"stale.so", REG_EXPAND_SZ);
    MachineConfig config = Config(1);
    config.reinstallDrivers = true;
    Restart(std::move(config));
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

TEST_F(BootTest, ThePoolBlocksADriverLeavesAreReportedAtShutdown) {
    // The parameter makes the test driver leave a pool block behind. This shutdown must therefore
    // not be clean, and "Leak" must show up in the report of the pool.
    Boot(Config(1, {{u"LeakPool", 1}}));
    const ShutdownReport report = M().Shutdown();
    EXPECT_NE(report.poolLeaks.find("Leak"), std::string::npos) << report.Describe();
    EXPECT_FALSE(report.Clean());
}

TEST_F(BootTest, ARegistryThatCannotBeSavedIsReported) {
    Boot(Config(0));
    // Set after the boot, so that it is the save at shutdown that meets the fault.
    ntemu::InjectRegistrySaveFault(10);
    const ShutdownReport report = M().Shutdown();
    EXPECT_EQ(report.registrySave, STATUS_REGISTRY_IO_FAILED);
    EXPECT_FALSE(report.registrySaveError.empty());
}

// For the fuzz targets a driver's library stays mapped after its unload;
// otherwise the unload unmaps it.
TEST_F(BootTest, AKeptImageStaysMappedAfterTheDriversUnload) {
    const std::string library = (MachineLibraryDirectory() / "libmachine_test_driver.so").string();
    // A kept image stays for the rest of the process, so once an earlier run
    // in this process (a repeat) kept it, only the kept case can be seen.
    void* before = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD maps nothing new, but a handle it returns counts as a reference. Without the
    // dlclose the probe itself would keep the library mapped.
    if (before)
        dlclose(before);
    // The unmapped case must run first: once an image has been kept, it stays mapped and the other
    // case could no longer be seen.
    const std::vector<bool> cases = before ? std::vector<bool>{true} : std::vector<bool>{false, true};
    for (const bool keep : cases) {
        MachineConfig config = Config(1);
        config.keepDriverImagesMapped = keep;
        Boot(std::move(config));
        ASSERT_TRUE(M().DriverLoaded(kTestService));
        // Removing the device leaves the driver without a user, which unloads it while the machine
        // still runs. The probe below thus sees the effect of the unload and not of a shutdown.
        M().PullCard(0);
        ASSERT_FALSE(M().DriverLoaded(kTestService));
        void* mapped = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(mapped != nullptr, keep);
        if (mapped)
            dlclose(mapped);
        const ShutdownReport report = M().Shutdown();
        EXPECT_TRUE(report.Clean()) << report.Describe();
    }
}

// The forms of ImagePath Windows' loader takes, mapped onto the system
// drive ignoring case; anything that is no path of C:, or that climbs out
// of it, is refused.
struct ImagePathCase {
    // Becomes the suffix of the test's name, so it may hold only characters GoogleTest allows
    // there and must be unique.
    const char* name;
    std::u16string imagePath;
    // Accepted forms must all lead to the same file; refused ones must give an empty path and an
    // error that mentions ImagePath.
    bool accepted;
};

class ImagePathTest : public ::testing::TestWithParam<ImagePathCase> {};

TEST_P(ImagePathTest, OnlyPathsOfTheSystemDriveAreTaken) {
    // The drive is a folder inside the fresh directory, which is why the cleanup removes its
    // parent.
    const fs::path drive = FreshStateDirectory("machine-test") / "C";
    // Only the folders are made, not hcxtest.sys: the mapping must work without the file. The
    // result is expected in the spelling of these folders, even where the input says "windows" or
    // "DRIVERS".
    fs::create_directories(drive / "WINDOWS" / "System32" / "drivers");
    std::string error;
    const fs::path file = SystemDriveFile(GetParam().imagePath, drive, &error);
    if (GetParam().accepted) {
        EXPECT_EQ(file, drive / "WINDOWS" / "System32" / "drivers" / "hcxtest.sys") << error;
    } else {
        EXPECT_TRUE(file.empty()) << file;
        EXPECT_NE(error.find("ImagePath"), std::string::npos) << error;
    }
    fs::remove_all(drive.parent_path());
}

// Four spellings of one file are taken. The refused ones are a host path, one with more ".." than
// there are folders up to the drive, another drive, a device path, and one with an empty name
// between two backslashes.
INSTANTIATE_TEST_SUITE_P(
    Paths, ImagePathTest,
    ::testing::Values(
        ImagePathCase{"AsWindowsStoresIt", u"\\SystemRoot\\System32\\drivers\\hcxtest.sys", true},
        ImagePathCase{"BelowTheSystemRootIgnoringCase", u"system32\\DRIVERS\\hcxtest.sys", true},
        ImagePathCase{"TheExpandableForm", u"%SystemRoot%\\System32\\drivers\\hcxtest.sys", true},
        ImagePathCase{"ADosPath", u"\\??\\C:\\windows\\System32\\drivers\\hcxtest.sys", true},
        ImagePathCase{"AHostPath", u"/usr/lib/libhcx824.so", false},
        ImagePathCase{"ClimbingOut", u"\\SystemRoot\\..\\..\\..\\etc\\hcxtest.sys", false},
        ImagePathCase{"AnotherDrive", u"D:\\drivers\\hcxtest.sys", false},
        ImagePathCase{"ADevicePath", u"\\Device\\HarddiskVolume1\\hcxtest.sys", false},
        ImagePathCase{"AnEmptyName", u"\\SystemRoot\\System32\\\\hcxtest.sys", false}),
    [](const ::testing::TestParamInfo<ImagePathCase>& info) { return info.param.name; });

} // namespace
} // namespace machine::testing

namespace machine::testing {
namespace {

struct ReportedVersion {
    ULONG major = 0, minor = 0, build = 0;
    std::u16string servicePack;
};

ReportedVersion KernelVersion() {
    ReportedVersion version;
    WCHAR text[64] = {};
    // Starts with length 0 and the buffer's size in bytes as its maximum. PsGetVersion writes the
    // text and sets Length, again in bytes, hence the division below.
    UNICODE_STRING servicePack{0, sizeof text, text};
    PsGetVersion(&version.major, &version.minor, &version.build, &servicePack);
    version.servicePack.assign(text, servicePack.Length / sizeof(WCHAR));
    return version;
}

TEST_F(BootTest, TheKernelReportsTheWindowsVersionTheMachineWasBootedWith) {
    Boot(Config(0));
    ReportedVersion version = KernelVersion();
    EXPECT_EQ(version.major, 5u) << "Windows XP unless set";
    EXPECT_EQ(version.minor, 1u);
    EXPECT_EQ(version.build, 2600u);
    EXPECT_EQ(version.servicePack, u"Service Pack 3");

    // Boots the same state directory again with another version, so the answer has to follow the
    // configuration and not what the first boot left in the registry.
    MachineConfig vista = Config(0);
    vista.windows = {6, 0, 6002, u"Service Pack 2"};
    Restart(std::move(vista));
    version = KernelVersion();
    EXPECT_EQ(version.major, 6u);
    EXPECT_EQ(version.minor, 0u);
    EXPECT_EQ(version.build, 6002u);
    EXPECT_EQ(version.servicePack, u"Service Pack 2");
}

} // namespace
} // namespace machine::testing
