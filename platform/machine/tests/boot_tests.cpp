// Booting and shutting down the machine: the registry of the state
// directory (a damaged one stops the boot with its line), the installation
// of the driver's service key on the first boot and its persistence, the
// checked path of the driver library, and the leak check at shutdown.
#include "driver_service.h"
#include "machine_fixture.h"

#include <ntemu/registry.h>

#include <fstream>

namespace machine::testing {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BootTest : public MachineTest {
protected:
    RegistryKey ServiceKey() {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::Open(kTestServiceKey, &key, KEY_ALL_ACCESS), STATUS_SUCCESS);
        return key;
    }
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
    Machine machine(Config(1));
    const BootResult result = machine.Boot();
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.registryError);
    EXPECT_EQ(result.registryError->line, 4u);
    EXPECT_NE(result.error.find("line 4"), std::string::npos) << result.error;
    EXPECT_FALSE(machine.Running());
    EXPECT_FALSE(ntemu::IsBooted());
    EXPECT_FALSE(fs::exists(stateDirectory_ / ntemu::kRegistryFileName)) << "nothing was saved over it";
    EXPECT_TRUE(fs::exists(result.registryError->keptAsideAs));
}

TEST_F(BootTest, TheFirstBootInstallsTheServiceKey) {
    Boot(Config(0));
    RegistryKey key = ServiceKey();
    EXPECT_EQ(key.QueryDword(u"Type"), 1u);
    EXPECT_EQ(key.QueryDword(u"Start"), 3u);
    const auto value = key.Query(u"ImagePath");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->first, REG_EXPAND_SZ);
    EXPECT_EQ(fs::path(Narrow(*key.QueryString(u"ImagePath"))),
              MachineLibraryDirectory() / "libmachine_test_driver.so");
}

TEST_F(BootTest, TheRegistryIsSavedAtShutdownAndTheServiceKeyPersists) {
    Boot(Config(1));
    ServiceKey().SetDword(u"Marker", 42);
    const ShutdownReport report = M().Shutdown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    const std::string saved = ReadFile(stateDirectory_ / ntemu::kRegistryFileName);
    EXPECT_NE(saved.find("\\Services\\hcxtest]"), std::string::npos);
    EXPECT_NE(saved.find("\"Marker\"=dword:0000002a"), std::string::npos) << saved;

    MachineConfig second = Config(1);
    second.drivers[0].image = "/elsewhere/libother.so"; // an installation exists: it is kept
    Boot(std::move(second));
    EXPECT_EQ(ServiceKey().QueryDword(u"Marker"), 42u);
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

TEST_F(BootTest, ReinstallingRewritesTheImagePath) {
    Boot(Config(0));
    ServiceKey().SetString(u"ImagePath", u"stale.so", REG_EXPAND_SZ);
    MachineConfig config = Config(1);
    config.reinstallDrivers = true;
    Restart(std::move(config));
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

TEST_F(BootTest, AnImagePathOutsideTheDriverDirectoriesIsNotLoaded) {
    const fs::path elsewhere = stateDirectory_ / "libmachine_test_driver.so";
    fs::create_directories(stateDirectory_);
    fs::copy_file(MachineLibraryDirectory() / "libmachine_test_driver.so", elsewhere);
    Boot(Config(0));
    ServiceKey().SetString(u"ImagePath", Widen(elsewhere.string()), REG_EXPAND_SZ);
    Restart(Config(1));
    EXPECT_EQ(M().Status(0).state, DeviceState::DriverFailed);
    bool reported = false;
    for (const auto& event : M().PnpLog())
        reported = reported || event.step.find("outside the driver directories") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(BootTest, ThePoolBlocksADriverLeavesAreReportedAtShutdown) {
    Boot(Config(1, {{u"LeakPool", 1}}));
    const ShutdownReport report = M().Shutdown();
    EXPECT_NE(report.poolLeaks.find("Leak"), std::string::npos) << report.Describe();
    EXPECT_FALSE(report.Clean());
}

TEST_F(BootTest, ARegistryThatCannotBeSavedIsReported) {
    Boot(Config(0));
    ntemu::InjectRegistrySaveFault(10);
    const ShutdownReport report = M().Shutdown();
    EXPECT_EQ(report.registrySave, STATUS_REGISTRY_IO_FAILED);
    EXPECT_FALSE(report.registrySaveError.empty());
}

struct ImageCase {
    const char* name;
    std::function<std::u16string(const fs::path& libraries, const fs::path& extra, const fs::path& outside)>
        path;
    bool accepted;
};

class DriverImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DriverImageTest, OnlyLibrariesInTheDriverDirectoriesAreAccepted) {
    const fs::path root = FreshStateDirectory();
    const fs::path extra = root / "drivers";
    const fs::path outside = root / "outside";
    fs::create_directories(extra);
    fs::create_directories(outside);
    WriteFile(extra / "libgood.so", "x");
    WriteFile(outside / "libevil.so", "x");
    fs::create_symlink(outside / "libevil.so", extra / "liblink.so");
    fs::create_directory(extra / "libdir.so");

    const std::vector<fs::path> allowed = {MachineLibraryDirectory(), extra};
    std::string error;
    const fs::path image =
        ResolveDriverImage(GetParam().path(MachineLibraryDirectory(), extra, outside), allowed, &error);
    EXPECT_EQ(!image.empty(), GetParam().accepted) << error;
    EXPECT_EQ(error.empty(), GetParam().accepted);
    fs::remove_all(root);
}

std::u16string Path(const fs::path& path) {
    return Widen(path.string());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DriverImageTest,
    ::testing::Values(
        ImageCase{"NameInTheLibraryDirectory",
                  [](auto&, auto&, auto&) { return u"libmachine_test_driver.so"; }, true},
        ImageCase{"AbsoluteInAConfiguredDirectory",
                  [](auto&, auto& extra, auto&) { return Path(extra / "libgood.so"); }, true},
        ImageCase{"Empty", [](auto&, auto&, auto&) { return u""; }, false},
        ImageCase{"Missing", [](auto&, auto&, auto&) { return u"libnothing.so"; }, false},
        ImageCase{"OutsideEveryDirectory",
                  [](auto&, auto&, auto& outside) { return Path(outside / "libevil.so"); }, false},
        ImageCase{"ClimbingOutOfTheDirectory",
                  [](auto& libraries, auto&, auto& outside) {
                      return Path(libraries / ".." / fs::relative(outside, libraries.parent_path()) /
                                  "libevil.so");
                  },
                  false},
        ImageCase{"ALinkToALibraryOutside",
                  [](auto&, auto& extra, auto&) { return Path(extra / "liblink.so"); }, false},
        ImageCase{"ADirectory", [](auto&, auto& extra, auto&) { return Path(extra / "libdir.so"); }, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

} // namespace
} // namespace machine::testing
