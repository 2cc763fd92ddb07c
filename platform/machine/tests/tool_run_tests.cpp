// The machine tool as a user runs it: each failure ends it with its own
// exit status and a message on standard error, the report stays on
// standard output.
#include "machine_fixture.h"

#include <ntemu/registry.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace machine::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so line ends arrive as written. A file that cannot be opened gives an empty
// string and no error.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The status stays -1 unless the tool ended by exiting, so it cannot be mistaken for one of the
// tool's own.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool on the virtual clock with the machine's test driver in
// place of the card's driver, in a state folder of the test's own.
ToolRun RunTool(const fs::path& stateDirectory, const std::vector<std::string>& arguments) {
    // The tool is found relative to the library folder, in the bin folder next to it.
    const fs::path tool = MachineLibraryDirectory().parent_path() / "bin" / "hcx824-machine";
    // From inside the state folder, so relative paths name its files.
    std::string command = "cd '" + stateDirectory.string() + "' && '" + tool.string() +
                          "' --virtual-clock --seconds 100ms --cards 0 --state-dir '" +
                          stateDirectory.string() + "' --driver '" +
                          (MachineLibraryDirectory() / "libmachine_test_driver.so").string() + "'";
    // Single quotes let an argument contain spaces, but it must not contain a single quote itself.
    // These come after the standard options, so a test can replace one of them: the case with the
    // cut driver gives a second --driver.
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    // Both files lie beside the state folder, so the tool does not find them among its own. The
    // folder must exist before the call, or the cd fails and the tool is never started.
    const fs::path out = stateDirectory.string() + ".out", err = stateDirectory.string() + ".err";
    command += " >'" + out.string() + "' 2>'" + err.string() + "'";
    ToolRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status and not the exit code, so the code has to be taken out of
    // it.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    fs::remove(out);
    fs::remove(err);
    return run;
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The prepare function gets the state folder after it was made and before the tool starts.
struct ExitCase {
    const char* name;
    std::function<void(const fs::path& state)> prepare;
    std::vector<std::string> arguments;
    int status;
    const char* says; // on standard error (standard output for a clean run)
};

// WithParamInterface adds the parameter to the machine fixture. TestWithParam would bring in a
// second ::testing::Test base.
class ToolExitTest : public MachineTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ToolExitTest, EachFailureHasItsOwnExitStatus) {
    fs::create_directories(stateDirectory_);
    GetParam().prepare(stateDirectory_);
    // The lock as another machine holds it, for the case that asks for it.
    int holder = -1;
    // The prepare function cannot keep a descriptor open past its return, so it leaves a file
    // named "hold" and the lock is taken here.
    if (fs::exists(stateDirectory_ / "hold")) {
        holder = ::open((stateDirectory_ / kStateLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        // The tool's message names the holder by the number in this file.
        std::ofstream(stateDirectory_ / kStateLockFileName) << ::getpid() << "\n";
    }
    const ToolRun run = RunTool(stateDirectory_, GetParam().arguments);
    // Closed only after the tool has ended. Any earlier and it would find the folder free.
    // O_CLOEXEC keeps the descriptor out of the tool's own process.
    if (holder >= 0)
        ::close(holder);
    EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
    const std::string& text = GetParam().status == 0 ? run.out : run.err;
    EXPECT_NE(text.find(GetParam().says), std::string::npos) << run.out << run.err;
    // Status 2 is a bad command line. It is refused before anything is reported, so standard
    // output stays empty and the error has exactly two lines.
    if (GetParam().status == 2) {
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2)
            << "one line and the hint: " << run.err;
    }
}

void Nothing(const fs::path&) {}

// The stream is a temporary, so the text is written out and the file closed when the statement
// ends, before the tool reads it.
void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolExitTest,
    ::testing::Values(
        ExitCase{"Clean", Nothing, {}, 0, "clean: the driver left nothing behind"},
        ExitCase{"ABadOption", Nothing, {"--frobnicate"}, 2, "unknown option --frobnicate\nTry"},
        ExitCase{"ACaptureFileThatCannotBeWritten",
                 Nothing,
                 {"--capture", "analog:/no/such/dir/x.wav"},
                 2,
                 "cannot write /no/such/dir/x.wav"},
        ExitCase{"ATruncatedDriver",
                 [](const fs::path& state) {
                     // Cuts a copy, since the other tests still need the whole library.
                     fs::copy_file(MachineLibraryDirectory() / "libmachine_test_driver.so",
                                   state / "libcut.so");
                     fs::resize_file(state / "libcut.so", 4096);
                 },
                 {"--driver=libcut.so"},
                 4,
                 "STATUS_INVALID_IMAGE_FORMAT"},
        ExitCase{"TheStateFolderInUse",
                 [](const fs::path& state) { Write(state / "hold", ""); },
                 {},
                 5,
                 "is in use by process"},
        ExitCase{"AStateFolderThatCannotBeWritten",
                 [](const fs::path& state) { fs::create_directories(state / "registry.reg.new"); },
                 {},
                 6,
                 "cannot be written"},
        ExitCase{"AnUnreadableRegistryFile",
                 [](const fs::path& state) { fs::create_directories(state / "registry.reg"); },
                 {},
                 7,
                 "a folder is in its place"},
        ExitCase{"ADamagedRegistryFile",
                 [](const fs::path& state) { Write(state / "registry.reg", "REGEDIT9\n"); },
                 {},
                 8,
                 "kept as"},
        ExitCase{"ARefusedImport",
                 [](const fs::path& state) { Write(state / "bad.reg", "REGEDIT4\r\nx\r\n"); },
                 {"--import", "bad.reg"},
                 9,
                 "bad.reg line 2"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// RunTool asks for 100ms, so a pull at 5s can never happen. That is worth a warning on standard
// error but must not change the exit status.
TEST_F(MachineTest, APullAfterTheEndIsAWarningAndTheRunGoesOn) {
    fs::create_directories(stateDirectory_);
    const ToolRun run = RunTool(stateDirectory_, {"--pull", "0@5s"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("warning: --pull 0@5.000s comes after the end"), std::string::npos) << run.err;
}

TEST_F(MachineTest, TheMachineRunsOnTheHostProcessorsAskedFor) {
    // The processors this process may use are also the limit for the tool, which inherits them
    // through the shell. Counting these and not the ones in the host keeps the test valid where
    // only some are allowed.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const unsigned mayUse = static_cast<unsigned>(CPU_COUNT(&allowed));
    // Asking for more than is allowed gives what there is: with one allowed processor, "2" lists
    // one, and 1024 lists each allowed one. With 0 the threads are not tied to any, so the line is
    // missing.
    struct Case {
        std::vector<std::string> arguments;
        unsigned listed; // host processors the tool names; 0: no line
    } cases[] = {{{}, 1}, {{"--host-processors", "0"}, 0}, {{"--host-processors", "1"}, 1},
                 {{"--host-processors", "2"}, std::min(2u, mayUse)}, {{"--host-processors=1024"}, mayUse}};
    for (const Case& c : cases) {
        // A new folder for each round, so that no run starts from the registry an earlier one
        // saved.
        fs::create_directories(stateDirectory_);
        const ToolRun run = RunTool(stateDirectory_, c.arguments);
        fs::remove_all(stateDirectory_);
        const std::string what = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(run.status, 0) << what << run.out << run.err;
        const std::size_t at = run.out.find("Its threads run on host processor");
        if (c.listed == 0) {
            EXPECT_EQ(at, std::string::npos) << what << run.out;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << what << run.out;
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        // Skips the words up to the first digit and splits the rest at commas. std::stoi passes
        // over a blank before a number and stops at whatever follows it, so "0, 1" counts as two.
        std::istringstream numbers(line.substr(line.find_first_of("0123456789")));
        unsigned listed = 0;
        for (std::string number; std::getline(numbers, number, ',');) {
            const int cpu = std::stoi(number);
            // The range is checked first because CPU_ISSET may only be asked about numbers below
            // CPU_SETSIZE.
            EXPECT_TRUE(cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) << line;
            ++listed;
        }
        EXPECT_EQ(listed, c.listed) << line;
    }
}

} // namespace
} // namespace machine::testing
