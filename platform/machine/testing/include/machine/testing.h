// What the tests of every layer need of the emulated PC: a fresh state
// directory of the test's own, a boot that fails the test when the machine
// does not come up, a shutdown that checks nothing was left behind, and test
// bodies run as the main thread of a fresh user process.
#pragma once

#include <machine/machine.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace machine::testing {

// A directory no other test run uses (the process id and a counter name it),
// empty; created when asked.
inline std::filesystem::path FreshStateDirectory(const std::string& purpose, bool create = false) {
    static std::atomic<int> counter{0};
    const auto directory = std::filesystem::temp_directory_path() /
                           ("hcx824-" + purpose + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++counter));
    std::filesystem::remove_all(directory);
    if (create)
        std::filesystem::create_directories(directory);
    return directory;
}

// Boots a machine of the given configuration into `machine`; the test fails
// (and returns) when it does not come up.
inline void BootMachine(std::unique_ptr<Machine>& machine, MachineConfig config) {
    machine = std::make_unique<Machine>(std::move(config));
    const BootResult result = machine->Boot();
    ASSERT_TRUE(result.ok) << result.error;
}

// Shuts a running machine down (its registry is saved) and checks that the
// drivers left nothing behind; the machine object goes either way.
inline void ShutDownMachine(std::unique_ptr<Machine>& machine) {
    if (machine && machine->Running()) {
        const ShutdownReport report = machine->Shutdown();
        EXPECT_TRUE(report.Clean()) << report.Describe();
    }
    machine.reset();
}

// Runs body as the main thread of a fresh user process, which ends after it.
// A fault that ended the body's process fails the test: the checks the body
// would have made after it never ran, so the test must not pass on them.
template <typename Body> void RunAsUserProcess(const ntemu::ProcessOptions& options, Body&& body) {
    const size_t faultsBefore = ntemu::UserFaults().size();
    PEPROCESS process = ntemu::CreateUserProcess(options);
    const ULONG processId = ntemu::ProcessIdOf(process);
    {
        ntemu::EmulatedThread user(process, std::forward<Body>(body));
        user.join();
    }
    ntemu::EndProcess(process, STATUS_SUCCESS);
    const std::vector<ntemu::UserFault> faults = ntemu::UserFaults();
    for (size_t i = faultsBefore; i < faults.size(); ++i)
        if (faults[i].processId == processId)
            ADD_FAILURE() << "the user program faulted: " << faults[i].Describe();
}

} // namespace machine::testing
