// The machine's state folder: locked while a machine runs (a second one is
// refused at once, naming the folder and the holder), checked for writing
// at boot, an unreadable registry file left as it is, and registry files
// imported at boot with their effect on the registry the driver reads.
#include "machine_fixture.h"

#include <ntemu/registry.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

namespace machine::testing {
namespace {

namespace fs = std::filesystem;

// Adds a check for boots that must be refused to the fixture that supplies the state folder,
// Config and Boot.
class StateFolderTest : public MachineTest {
protected:
    // The machine is a local object, so it is destroyed before the caller looks at the result and
    // holds nothing when the same test boots again. A refused boot has to show in three places:
    // the result, the machine itself, and ntemu's own state, which sits outside the machine.
    BootResult BootExpectingFailure(MachineConfig config) {
        Machine machine(std::move(config));
        const BootResult result = machine.Boot();
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(machine.Running());
        EXPECT_FALSE(ntemu::IsBooted());
        return result;
    }
};

// The lock as another process holds it: flock on its own open file.
class HeldLock {
public:
    // Creates the folder first, so the lock can be tried before a machine has ever made it. An
    // flock belongs to the open file and not to the process, so this second open conflicts with a
    // machine in the same process just as another process would. LOCK_NB makes a taken lock an
    // immediate failure instead of a wait.
    explicit HeldLock(const fs::path& directory) {
        fs::create_directories(directory);
        fd_ = ::open((directory / kStateLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() {
        // Closing the descriptor gives up the lock too. It also runs when the lock was refused,
        // since the file is open even then.
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

TEST_F(StateFolderTest, ASecondMachineOnTheStateFolderIsRefusedAtOnceNamingItAndTheHolder) {
    Boot(Config(0));
    // The temporary lives only to the end of this statement, so the probe leaves no descriptor
    // open.
    EXPECT_FALSE(HeldLock(stateDirectory_).Locked()) << "the running machine holds the folder";
    const ShutdownReport report = M().Shutdown();
    ASSERT_TRUE(report.Clean()) << report.Describe();
    {
        // The inner scope ends this lock before the last Boot, which needs the folder free again.
        HeldLock other(stateDirectory_);
        ASSERT_TRUE(other.Locked()) << "the lock goes with the machine";
        // flock is advisory, so this separate stream can write the holder's number while the lock
        // is held. The refusal below must quote that number from the file.
        std::ofstream(stateDirectory_ / kStateLockFileName) << ::getpid() << "\n";
        const BootResult result = BootExpectingFailure(Config(0));
        EXPECT_EQ(result.failure, BootFailure::StateFolderInUse);
        EXPECT_NE(result.error.find(stateDirectory_.string()), std::string::npos) << result.error;
        EXPECT_NE(result.error.find("process " + std::to_string(::getpid())), std::string::npos)
            << result.error;
    }
    Boot(Config(0));
}

TEST_F(StateFolderTest, AStateFolderThatCannotTakeTheSaveIsFoundAtBoot) {
    // Where the save writes its new file stands a folder: no save could succeed.
    fs::create_directories(stateDirectory_ / "registry.reg.new");
    const BootResult result = BootExpectingFailure(Config(0));
    EXPECT_EQ(result.failure, BootFailure::StateFolderUnusable);
    EXPECT_NE(result.error.find("cannot be written"), std::string::npos) << result.error;
    EXPECT_FALSE(fs::exists(stateDirectory_ / ntemu::kRegistryFileName)) << "nothing was saved";
}

TEST_F(StateFolderTest, AnUnreadableRegistryFileStopsTheBootAndIsLeftAsItIs) {
    // A folder with something in it stands where the registry file belongs. The entry inside shows
    // afterwards that the folder was neither emptied nor replaced.
    fs::create_directories(stateDirectory_ / ntemu::kRegistryFileName / "inside");
    const BootResult result = BootExpectingFailure(Config(0));
    EXPECT_EQ(result.failure, BootFailure::RegistryUnreadable);
    ASSERT_TRUE(result.registryError);
    EXPECT_EQ(result.registryError->kind, ntemu::RegistryLoadError::Kind::Unreadable);
    EXPECT_NE(result.error.find("a folder is in its place"), std::string::npos) << result.error;
    EXPECT_TRUE(fs::exists(stateDirectory_ / ntemu::kRegistryFileName / "inside")) << "touched nothing";
    // A ".damaged" name would mean the boot had set the file aside, which must not happen to one
    // it merely could not read.
    for (const auto& entry : fs::directory_iterator(stateDirectory_))
        EXPECT_EQ(entry.path().filename().string().find(".damaged"), std::string::npos) << entry.path();
}

constexpr char kImport[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcxtest\\Parameters]\r\n"
    "\"Imported\"=dword:00000005\r\n";

TEST_F(StateFolderTest, AnImportedFileReachesTheRegistryBeforePlugAndPlayAndIsSaved) {
    // Appending to the folder's name puts the file beside the state folder and not in it, so the
    // test removes it itself at the end.
    const fs::path file = stateDirectory_.string() + ".reg";
    std::ofstream(file, std::ios::binary) << kImport;
    MachineConfig config = Config(1);
    config.registryImports = {file};
    Boot(std::move(config));
    RegistryKey parameters;
    ASSERT_EQ(RegistryKey::Open(std::u16string(kTestServiceKey) + u"\\Parameters", &parameters),
              STATUS_SUCCESS);
    EXPECT_EQ(parameters.QueryDword(u"Imported"), 5u);
    // Lets go of the key before Shutdown, so that the test holds none of the first machine's
    // registry while the report is made.
    parameters = RegistryKey();
    const ShutdownReport report = M().Shutdown();
    ASSERT_TRUE(report.Clean()) << report.Describe();
    // This configuration names no import, so the 5 read below can only come from what the first
    // machine saved.
    Boot(Config(0));
    ASSERT_EQ(RegistryKey::Open(std::u16string(kTestServiceKey) + u"\\Parameters", &parameters),
              STATUS_SUCCESS);
    EXPECT_EQ(parameters.QueryDword(u"Imported"), 5u) << "kept in the state folder";
    fs::remove(file);
}

TEST_F(StateFolderTest, ARefusedImportStopsTheBootAndChangesNothing) {
    // A complete run first, so that there is a saved registry to compare with byte for byte.
    Boot(Config(0));
    ASSERT_TRUE(M().Shutdown().Clean());
    const fs::path registry = stateDirectory_ / ntemu::kRegistryFileName;
    std::ifstream in(registry, std::ios::binary);
    const std::string before{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const fs::path file = stateDirectory_.string() + ".reg";
    std::ofstream(file, std::ios::binary) << kImport << "\"Broken\"=dword:xyz\r\n";
    MachineConfig config = Config(1);
    config.registryImports = {file};
    const BootResult result = BootExpectingFailure(std::move(config));
    EXPECT_EQ(result.failure, BootFailure::ImportRefused);
    EXPECT_NE(result.error.find("line 5"), std::string::npos) << result.error;
    std::ifstream after(registry, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), std::istreambuf_iterator<char>()), before);
    fs::remove(file);
}

} // namespace
} // namespace machine::testing
