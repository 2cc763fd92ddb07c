// A test fixture for user-mode code that needs the emulated PC's registry: a
// machine without cards or drivers in a fresh state directory, whose test bodies
// run as the main thread of a user process of a standard user, and which can be
// restarted with the registry it saved. Also a fresh temporary directory for files.
#pragma once

#include <machine/machine.h>
#include <machine/testing.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace vcltest {

inline std::filesystem::path FreshDirectory(const std::string& purpose) {
    return machine::testing::FreshStateDirectory(purpose, true);
}

class UserMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        stateDirectory_ = FreshDirectory("vcl-machine");
        Boot();
    }

    void TearDown() override {
        ShutDown();
        std::filesystem::remove_all(stateDirectory_);
    }

    // Runs body as the main thread of a fresh user process (of an
    // administrator when asked); an exception that escapes the body fails the test.
    void AsUser(const std::function<void()>& body, bool administrator = false) {
        ntemu::ProcessOptions options;
        options.isAdministrator = administrator;
        machine::testing::RunAsUserProcess(options, [&body] {
            try {
                body();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "exception in the user program: " << e.what();
            }
        });
    }

    // Shuts the machine down (saving its registry) and boots it again.
    void Restart() {
        ShutDown();
        Boot();
    }

    const std::filesystem::path& StateDirectory() const { return stateDirectory_; }

private:
    void Boot() {
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.drivers.clear();
        machine::testing::BootMachine(machine_, std::move(config));
    }

    void ShutDown() { machine::testing::ShutDownMachine(machine_); }

    std::filesystem::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
};

} // namespace vcltest
